#include "volume/UserFilePageMapManager.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "base/Exception.h"

namespace kelo {

namespace {

constexpr std::uint8_t kMapPageType = static_cast<std::uint8_t>(PageType::PageMap);
constexpr std::uint8_t kDataPageType = static_cast<std::uint8_t>(PageType::FileData);

std::int64_t CeilDiv(std::int64_t value, std::int64_t divisor) {
    return value / divisor + (value % divisor != 0 ? 1 : 0);
}

[[noreturn]] void ThrowInvalidChain() {
    throw Exception("TUserFilePageMapManager.GetMaps - Invalid page No in map chain.");
}

}  // namespace

TUserFilePageMapManager::TUserFilePageMapManager(TPageFileManager& pfm, TFreeSpaceManager& fsm)
    : PFMHandle(pfm), FSMHandle(fsm), PagesPerMapPage(pfm.GetPageDataSize() / 4) {}

bool TUserFilePageMapManager::IsValidMapEntry(std::int32_t page_no) {
    return page_no >= 1 && page_no < PFMHandle.Header().TOTALPageCount && !FSMHandle.IsSystemPage(page_no);
}

void TUserFilePageMapManager::LoadMaps(const TDirectoryElement& FileRec, TIntegerArray& map_pages,
                                       TIntegerArray& data_pages) {
    // A file cannot own more pages than the volume has besides page 0: this bounds what a damaged
    // FileSize can make us allocate.
    if (FileRec.FileSize < 0) ThrowInvalidChain();
    const std::int64_t data_count = CeilDiv(FileRec.FileSize, PFMHandle.GetPageDataSize());
    const std::int64_t map_count = CeilDiv(data_count, PagesPerMapPage);
    if (data_count + std::max<std::int64_t>(map_count, 1) > PFMHandle.Header().TOTALPageCount - 1) ThrowInvalidChain();

    std::int32_t page_no = FileRec.FirstMapPageNo;
    if (map_count == 0) {
        if (!IsValidMapEntry(page_no)) ThrowInvalidChain();
        map_pages.Append(page_no);
        return;
    }
    map_pages.Items().reserve(static_cast<std::size_t>(map_count));
    data_pages.Items().reserve(static_cast<std::size_t>(data_count));
    TFFPage page;
    PFMHandle.AllocPageBuffer(page);
    // Exactly map_count pages are read: a chain that ends early, leaves the volume or loops is
    // caught by the page number checks below, never followed further.
    for (std::int64_t i = 0; i < map_count; ++i) {
        if (!IsValidMapEntry(page_no)) ThrowInvalidChain();
        // Map pages are never enciphered; a page of another type (or one never written, all
        // zero) is damage.
        if (!PFMHandle.ReadPage(page, page_no, -1, "", true) || page.Header.PageType != kMapPageType ||
            page.Header.EncType != 0)
            throw Exception("TUserFilePageMapManager.GetMaps - Error on reading map page.");
        map_pages.Append(page_no);
        const auto take =
            static_cast<std::int32_t>(std::min<std::int64_t>(PagesPerMapPage, data_count - data_pages.ItemCount()));
        for (std::int32_t j = 0; j < take; ++j) {
            const auto entry = LoadLE<std::int32_t>(page.Data.data() + 4 * static_cast<std::size_t>(j));
            if (!IsValidMapEntry(entry)) ThrowInvalidChain();
            data_pages.Append(entry);
        }
        page_no = page.Header.NextPageNo;
    }
    // A page listed twice (a looping chain, two entries for one page, an entry naming a map
    // page) would let the file overwrite itself.
    std::vector<std::int32_t> all(map_pages.begin(), map_pages.end());
    all.insert(all.end(), data_pages.begin(), data_pages.end());
    std::sort(all.begin(), all.end());
    if (std::adjacent_find(all.begin(), all.end()) != all.end()) ThrowInvalidChain();
}

void TUserFilePageMapManager::GetMaps(const TDirectoryElement& FileRec, TIntegerArray*& map_pages,
                                      TIntegerArray*& data_pages) {
    const std::int32_t key = FileRec.FirstMapPageNo;
    if (key == -1) throw Exception("TUserFilePageMapManager.GetMaps - Invalid parameter FileRec.FirstMapPageNo");
    map_pages = UFPMMaps.Find(key);
    data_pages = UFMaps.Find(key);
    if (map_pages == nullptr && data_pages == nullptr) {
        // Emptied together, and only on a miss, so that the lists of a file being worked on are
        // never dropped between the steps of one operation.
        if (UFPMMaps.ItemCount() > kMaxCachedFiles || UFMaps.ItemCount() > kMaxCachedFiles) {
            UFPMMaps.Clear();
            UFMaps.Clear();
        }
        auto maps = std::make_unique<TIntegerArray>();
        auto data = std::make_unique<TIntegerArray>();
        LoadMaps(FileRec, *maps, *data);
        map_pages = UFPMMaps.Insert(key, std::move(maps));
        try {
            data_pages = UFMaps.Insert(key, std::move(data));
        } catch (...) {
            UFPMMaps.Delete(key);
            throw;
        }
    }
    if (map_pages == nullptr) throw Exception("TUserFilePageMapManager.GetMaps - Cannot find UFPM page map");
    if (data_pages == nullptr) throw Exception("TUserFilePageMapManager.GetMaps - Cannot find user file page map");
    if (map_pages->ItemCount() == 0 || (*map_pages)[0] != key)
        throw Exception("TUserFilePageMapManager.GetMaps - UFPMMap.Items[0] <> FirstMapPageNo");
}

bool TUserFilePageMapManager::WriteMap(std::int32_t index, std::int32_t page_no, std::int32_t next_page_no,
                                       const TIntegerArray& data_pages, std::int32_t data_count, PageWrite how) {
    TFFPage page;
    PFMHandle.AllocPageBuffer(page);
    page.Header.PageType = kMapPageType;
    page.Header.NextPageNo = next_page_no;
    const std::int64_t from = static_cast<std::int64_t>(index) * PagesPerMapPage;
    const std::int64_t to = std::min<std::int64_t>(from + PagesPerMapPage, data_count);
    for (std::int64_t j = from; j < to; ++j)
        StoreLE<std::int32_t>(page.Data.data() + 4 * static_cast<std::size_t>(j - from),
                              data_pages[static_cast<std::int32_t>(j)]);
    return PFMHandle.WritePage(page, page_no, -1, "", how);
}

bool TUserFilePageMapManager::WriteMaps(std::int32_t first, std::int32_t count, const TIntegerArray& data_pages,
                                        const TIntegerArray& map_pages, PageWrite how) {
    for (std::int32_t i = first; i < first + count; ++i) {
        const std::int32_t next = i + 1 < map_pages.ItemCount() ? map_pages[i + 1] : -1;
        if (!WriteMap(i, map_pages[i], next, data_pages, data_pages.ItemCount(), how)) return false;
    }
    return true;
}

bool TUserFilePageMapManager::WriteZeroPages(const TIntegerArray& pages) {
    TFFPage page;
    PFMHandle.AllocPageBuffer(page);
    page.Header.PageType = kDataPageType;
    for (const std::int32_t page_no : pages)
        if (!PFMHandle.WritePage(page, page_no, -1, "", PageWrite::Fresh)) return false;
    return true;
}

bool TUserFilePageMapManager::AppendPages(TDirectoryElement& FileRec, std::int32_t page_count,
                                          bool write_appended_pages) {
    if (page_count <= 0) throw Exception("TUserFilePageMapManager.AppendPages - PageCount <= 0.");
    FLastError = 0;
    const bool had_pages = FileRec.FirstMapPageNo != -1;
    TIntegerArray* maps = nullptr;
    TIntegerArray* data = nullptr;
    if (had_pages) GetMaps(FileRec, maps, data);
    const std::int32_t old_map_count = had_pages ? maps->ItemCount() : 0;
    const std::int32_t old_data_count = had_pages ? data->ItemCount() : 0;
    TIntegerArray taken;  // every page taken in this call
    bool maps_written = false;

    // On failure the file is put back as it was: lists, FirstMapPageNo, the old last map page on
    // disk, and the pages taken return to the free space.
    auto restore = [&] {
        if (had_pages) {
            maps->SetSize(old_map_count);
            data->SetSize(old_data_count);
            // Best effort: if this write fails too, the stale link past the end is never followed,
            // since the chain is read only as far as the file size needs.
            if (maps_written) WriteMaps(old_map_count - 1, 1, *data, *maps);
        } else if (FileRec.FirstMapPageNo != -1) {
            const std::int32_t key = FileRec.FirstMapPageNo;
            if (UFPMMaps.Find(key) != nullptr) UFPMMaps.Delete(key);
            if (UFMaps.Find(key) != nullptr) UFMaps.Delete(key);
            FileRec.FirstMapPageNo = -1;
        }
        if (taken.ItemCount() > 0) FSMHandle.FreePages(taken);
    };
    auto refused = [&] {
        FLastError = kNoFreePages;
        restore();
        return false;
    };

    try {
        std::int32_t new_maps = 0;
        if (!had_pages) {
            new_maps = static_cast<std::int32_t>(CeilDiv(page_count, PagesPerMapPage));
            if (!FSMHandle.GetPages(new_maps, 1, false, TempPages)) return refused();
            taken.Append(TempPages);
            const std::int32_t key = TempPages[0];
            maps = UFPMMaps.Insert(key, std::make_unique<TIntegerArray>());
            FileRec.FirstMapPageNo = key;
            data = UFMaps.Insert(key, std::make_unique<TIntegerArray>());
            maps->Append(TempPages);
        } else {
            const std::int64_t more_maps =
                CeilDiv(static_cast<std::int64_t>(old_data_count) + page_count, PagesPerMapPage) - old_map_count;
            if (more_maps > 0) {
                if (!FSMHandle.GetPages(static_cast<std::int32_t>(more_maps), maps->Last() + 1, false, TempPages))
                    return refused();
                taken.Append(TempPages);
                maps->Append(TempPages);
                new_maps = static_cast<std::int32_t>(more_maps);
            }
        }

        // Small files share mixed extents; a file that outgrows one extent takes whole extents.
        const bool uniform = static_cast<std::int64_t>(data->ItemCount()) + page_count > FSMHandle.ExtentPageCount();
        const std::int32_t hint = data->ItemCount() > 0 ? data->Last() + 1 : 1;
        if (!FSMHandle.GetPages(page_count, hint, uniform, TempPages)) return refused();
        taken.Append(TempPages);
        data->Append(TempPages);

        // New pages first (the zeroed data pages, the new map pages), then the old last map page
        // that links them is rewritten in place: a kill in between leaves pages that nothing
        // references, never a map page that names a page that is not a map page yet.
        bool written = (!write_appended_pages || WriteZeroPages(TempPages)) &&
                       WriteMaps(maps->ItemCount() - new_maps, new_maps, *data, *maps, PageWrite::Fresh);
        if (written && had_pages) {
            maps_written = true;
            written = WriteMaps(old_map_count - 1, 1, *data, *maps);
        }
        if (!written) {
            FLastError = PFMHandle.LastError();
            restore();
            return false;
        }
        return true;
    } catch (...) {
        restore();
        throw;
    }
}

void TUserFilePageMapManager::DeletePagesFromEOF(TDirectoryElement& FileRec, std::int32_t page_count) {
    if (FileRec.FirstMapPageNo == -1)
        throw Exception("TUserFilePageMapManager.DeletePagesFromEOF - File map not exists.");
    TIntegerArray* maps = nullptr;
    TIntegerArray* data = nullptr;
    GetMaps(FileRec, maps, data);
    const std::int32_t remaining = data->ItemCount() - page_count;
    const auto map_count = static_cast<std::int32_t>(CeilDiv(remaining, PagesPerMapPage));

    TempPages.Clear();
    for (std::int32_t i = map_count; i < maps->ItemCount(); ++i) TempPages.Append((*maps)[i]);
    for (std::int32_t i = remaining; i < data->ItemCount(); ++i) TempPages.Append((*data)[i]);
    // The chain ends at the new last map page before the pages past it are freed, so no map page
    // ever links to a page that is free. When that write fails the file keeps its pages (the
    // caller's smaller size never reaches them) and the failure is left in LastError().
    if (map_count > 0 &&
        !WriteMap(map_count - 1, (*maps)[map_count - 1], -1, *data, remaining, PageWrite::InPlace)) {
        FLastError = PFMHandle.LastError();
        return;
    }
    // The lists change only once the pages are back in the free space, so a failure there leaves
    // the lists as the disk has them.
    FSMHandle.FreePages(TempPages);
    if (map_count == 0) {
        UFPMMaps.Delete(FileRec.FirstMapPageNo);
        UFMaps.Delete(FileRec.FirstMapPageNo);
        FileRec.FirstMapPageNo = -1;
        return;
    }
    maps->SetSize(map_count);
    data->SetSize(remaining);
}

bool TUserFilePageMapManager::SetSize(TDirectoryElement& FileRec, std::int64_t new_size, bool write_appended_pages) {
    if (new_size < 0) throw Exception("TUserFilePageMapManager.SetSize - NewSize < 0.");
    FLastError = 0;
    const std::int64_t needed = CeilDiv(new_size, PFMHandle.GetPageDataSize());
    std::int64_t have = 0;
    if (FileRec.FirstMapPageNo == -1) {
        if (new_size == 0) return true;
    } else {
        TIntegerArray* maps = nullptr;
        TIntegerArray* data = nullptr;
        GetMaps(FileRec, maps, data);
        if (new_size == FileRec.FileSize) return true;
        have = data->ItemCount();
        if (new_size < FileRec.FileSize) {
            if (have > needed) DeletePagesFromEOF(FileRec, static_cast<std::int32_t>(have - needed));
            return true;
        }
    }
    if (needed <= have) return true;
    // Page numbers are 32-bit: no volume can hold more.
    if (needed - have > std::numeric_limits<std::int32_t>::max()) {
        FLastError = kNoFreePages;
        return false;
    }
    return AppendPages(FileRec, static_cast<std::int32_t>(needed - have), write_appended_pages);
}

bool TUserFilePageMapManager::GetPages(TDirectoryElement& FileRec, std::int64_t offset, std::int64_t size,
                                       bool is_allocate_allowed, TIntegerArray& pages) {
    pages.Clear();
    if (offset < 0 || size < 0 || size > std::numeric_limits<std::int64_t>::max() - offset)
        throw Exception("TUserFilePageMapManager.GetPages - Invalid offset or size.");
    const std::int64_t end = offset + size;
    if (is_allocate_allowed && (FileRec.FirstMapPageNo == -1 || end > FileRec.FileSize) && !SetSize(FileRec, end, true))
        return false;
    if (FileRec.FirstMapPageNo == -1) return true;

    TIntegerArray* maps = nullptr;
    TIntegerArray* data = nullptr;
    GetMaps(FileRec, maps, data);
    const std::int64_t page_size = PFMHandle.GetPageDataSize();
    const std::int64_t last = std::min<std::int64_t>(end / page_size, data->ItemCount() - 1);
    for (std::int64_t i = offset / page_size; i <= last; ++i) pages.Append((*data)[static_cast<std::int32_t>(i)]);
    return true;
}

}  // namespace kelo
