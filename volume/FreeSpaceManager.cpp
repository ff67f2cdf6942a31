#include "volume/FreeSpaceManager.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>

#include "base/Exception.h"
#include "volume/KSFSFile.h"

namespace kelo {

namespace {

// Byte and mask of bit n in a bitmap made of slices of slice_bytes bytes that carry per_slice bits
// each, least significant bit first. When a slice's bytes hold exactly per_slice bits (every
// geometry whose extent size divides the bits of a page) this is the plain concatenation.
struct BitAddress {
    std::size_t byte;
    std::uint8_t mask;
};

BitAddress Locate(std::int64_t n, std::int64_t per_slice, std::int32_t slice_bytes) {
    const std::int64_t bit = n % per_slice;
    return {static_cast<std::size_t>((n / per_slice) * slice_bytes + bit / 8),
            static_cast<std::uint8_t>(1u << (bit % 8))};
}

std::int64_t CeilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

}  // namespace

// What one GetPages call changed, kept so that a failure can put everything back: sizes and
// counters at entry, and the bytes of every bitmap slice before its first change.
struct TFreeSpaceManager::Undo {
    std::size_t pfs_bytes = 0;
    std::size_t gam_bytes = 0;
    std::int32_t pfs_pages = 0;
    std::int32_t gam_pages = 0;
    std::int32_t free_extents = 0;
    std::int32_t mixed_extents = 0;
    std::int32_t extent_count = 0;
    std::int32_t page_count = 0;
    TSingleFileHeader header;
    std::vector<std::pair<std::int32_t, Bitmap>> pfs_slices;
    std::vector<std::tuple<std::int32_t, Bitmap, Bitmap>> gam_slices;
    bool appended = false;  // the byte file grew and the header in memory counts new pages
    bool saving = false;    // bitmap pages may already be written
};

// Dirty flags of one GetPages or FreePages call, one per PFS page and one per GAM page.
struct TFreeSpaceManager::Changes {
    std::vector<bool> pfs_dirty;
    std::vector<bool> gam_dirty;
    Undo* undo = nullptr;
};

TFreeSpaceManager::TFreeSpaceManager(TPageFileManager& pfm) : PFMHandle(pfm) {
    const TSingleFileHeader& header = pfm.Header();
    FPageSize = pfm.GetPageDataSize();
    FExtentPageCount = header.ExtentPageCount;
    const std::int64_t bits = 8 * static_cast<std::int64_t>(FPageSize);
    // An extent must fit the bits of one PFS page; page sizes beyond the largest the volume offers
    // would overflow the bit counts.
    if (FPageSize <= 0 || header.PageSize > kMaxPageSize || FExtentPageCount <= 0 ||
        (bits - bits % FExtentPageCount) / 8 * 8 / FExtentPageCount < 1)
        throw Exception("TFreeSpaceManager.Create - invalid geometry, PageSize = " + std::to_string(header.PageSize) +
                        ", ExtentPageCount = " + std::to_string(FExtentPageCount));
    FPFSPageSize = static_cast<std::int32_t>((bits - bits % FExtentPageCount) / 8);
    FPFSExtentsPerPage = 8 * FPFSPageSize / FExtentPageCount;
    FGAMPageSize = static_cast<std::int32_t>((bits - bits % FPFSExtentsPerPage) / 8);
    // Whole PFS spans, so that every GAM page starts where a PFS page does; equal to 8 * FGAMPageSize
    // whenever the extent size divides the bits of a page.
    FGAMExtentsPerPage = 8 * FGAMPageSize / FPFSExtentsPerPage * FPFSExtentsPerPage;

    // PFS, GAM and SGAM pages sit at fixed places counted from page 1.
    if (header.HDRPageCount != 1)
        throw Exception("TFreeSpaceManager.Create - HDRPageCount <> 1, HDRPageCount = " +
                        std::to_string(header.HDRPageCount));
    if (header.TOTALPageCount < header.HDRPageCount)
        throw Exception("TFreeSpaceManager.Create - TOTALPageCount < HDRPageCount, TOTALPageCount = " +
                        std::to_string(header.TOTALPageCount));
    FPageCount = header.TOTALPageCount - header.HDRPageCount;
    FExtentCount = FPageCount / FExtentPageCount;

    if (static_cast<std::int64_t>(header.PFSPageCount) * FPFSExtentsPerPage < FExtentCount)
        throw Exception("TFreeSpaceManager.Create - PFSPageCount * FPageSize < FExtentCount!");
    if (static_cast<std::int64_t>(header.GAMPageCount) * FGAMExtentsPerPage < FExtentCount)
        throw Exception("TFreeSpaceManager.Create - GAMPageCount * FPageSize < FExtentCount!");
    // The volume grows by whole extents and adds a PFS (GAM) page exactly when an extent is the first
    // one past the coverage, so any other count is damage.
    if (header.PFSPageCount != CeilDiv(FExtentCount, FPFSExtentsPerPage))
        throw Exception("TFreeSpaceManager.Create - PFSPageCount does not fit TOTALPageCount, PFSPageCount = " +
                        std::to_string(header.PFSPageCount));
    if (header.GAMPageCount != CeilDiv(FExtentCount, FGAMExtentsPerPage))
        throw Exception("TFreeSpaceManager.Create - GAMPageCount does not fit TOTALPageCount, GAMPageCount = " +
                        std::to_string(header.GAMPageCount));

    LoadPFS();
    LoadGAM();
    // Bits past the end of the volume describe nothing yet: a growth killed before it stored the
    // header that counts its pages may have left them changed. They read as new space does.
    for (std::int64_t r = FPageCount; r < PFSCoverage(); ++r) SetPFSBit(r, true);
    for (std::int64_t k = FExtentCount; k < GAMCoverage(); ++k) SetRawExtentBits(k, true, false);
    for (std::int32_t k = 0; k < FExtentCount; ++k) {
        FFreeExtentCount += GAMBit(k) ? 1 : 0;
        FMixedExtentCount += SGAMBit(k) ? 1 : 0;
    }
}

bool TFreeSpaceManager::ReadBitmapPage(std::int32_t page_no, std::int32_t size, PageType type, Bitmap& dest) {
    TFFPage page;
    PFMHandle.AllocPageBuffer(page);
    if (!PFMHandle.ReadPage(page, page_no, size, "", false)) {
        // A read-only volume whose byte file lost the part holding this page reads what is left:
        // every page the lost bitmap covers counts as in use.
        const bool lost = (std::int64_t{page_no} + 1) * PFMHandle.Header().PageSize > PFMHandle.File().Size();
        if (!PFMHandle.ReadOnly() || !lost) return false;
        dest.insert(dest.end(), static_cast<std::size_t>(size), 0);
        return true;
    }
    // A page of another type, an enciphered one or one whose header was never written is damage.
    if (page.Header.PageType != static_cast<std::uint8_t>(type) || page.Header.EncType != 0) return false;
    const auto* data = reinterpret_cast<const std::uint8_t*>(page.Data.data());
    dest.insert(dest.end(), data, data + size);
    return true;
}

bool TFreeSpaceManager::WriteBitmapPage(std::int32_t page_no, std::int32_t size, PageType type,
                                        const std::uint8_t* src, PageWrite how) {
    TFFPage page;
    PFMHandle.AllocPageBuffer(page);
    page.Header.PageType = static_cast<std::uint8_t>(type);
    std::memcpy(page.Data.data(), src, static_cast<std::size_t>(size));
    return PFMHandle.WritePage(page, page_no, size, "", how);
}

void TFreeSpaceManager::LoadPFS() {
    const std::int32_t count = PFMHandle.Header().PFSPageCount;
    const std::int64_t span = static_cast<std::int64_t>(FPFSExtentsPerPage) * FExtentPageCount;
    for (std::int32_t i = 0; i < count; ++i) {
        const auto page_no = static_cast<std::int32_t>(1 + i * span);
        if (!ReadBitmapPage(page_no, FPFSPageSize, PageType::PFS, PFS))
            throw Exception("TFreeSpaceManager.LoadPFS - can not load page, pageNo = " + std::to_string(page_no));
        PFSPageMap.Append(page_no);
    }
}

void TFreeSpaceManager::LoadGAM() {
    const std::int32_t count = PFMHandle.Header().GAMPageCount;
    const std::int64_t span = static_cast<std::int64_t>(FGAMExtentsPerPage) * FExtentPageCount;
    for (std::int32_t j = 0; j < count; ++j) {
        const auto page_no = static_cast<std::int32_t>(2 + j * span);
        if (!ReadBitmapPage(page_no, FGAMPageSize, PageType::GAM, GAM))
            throw Exception("TFreeSpaceManager.LoadGAM - can not load page, pageNo = " + std::to_string(page_no));
        if (!ReadBitmapPage(page_no + 1, FGAMPageSize, PageType::SGAM, SGAM))
            throw Exception("TFreeSpaceManager.LoadGAM - can not load SGAM page, pageNo = " + std::to_string(page_no));
        GAMPageMap.Append(page_no);
    }
}

void TFreeSpaceManager::SavePFS(const std::vector<bool>& pages, PageWrite how) {
    if (static_cast<std::int32_t>(pages.size()) != PFSPageMap.ItemCount())
        throw Exception("TFreeSpaceManager.SavePFS - pages.ItemCount <> PFSPageMap.ItemCount!");
    for (std::int32_t i = 0; i < PFSPageMap.ItemCount(); ++i) {
        if (!pages[static_cast<std::size_t>(i)]) continue;
        if (!WriteBitmapPage(PFSPageMap[i], FPFSPageSize, PageType::PFS,
                             &PFS[static_cast<std::size_t>(i) * static_cast<std::size_t>(FPFSPageSize)], how))
            throw Exception("TFreeSpaceManager.SavePFS - can not save page, pageNo = " + std::to_string(PFSPageMap[i]));
    }
}

void TFreeSpaceManager::SaveGAM(const std::vector<bool>& pages, bool sgam_first, PageWrite how) {
    if (static_cast<std::int32_t>(pages.size()) != GAMPageMap.ItemCount())
        throw Exception("TFreeSpaceManager.SaveGAM - pages.ItemCount <> GAMPageMap.ItemCount!");
    for (std::int32_t j = 0; j < GAMPageMap.ItemCount(); ++j) {
        if (!pages[static_cast<std::size_t>(j)]) continue;
        const std::size_t offset = static_cast<std::size_t>(j) * static_cast<std::size_t>(FGAMPageSize);
        const auto save_gam = [&] {
            if (!WriteBitmapPage(GAMPageMap[j], FGAMPageSize, PageType::GAM, &GAM[offset], how))
                throw Exception("TFreeSpaceManager.SaveGAM - can not save page, pageNo = " +
                                std::to_string(GAMPageMap[j]));
        };
        const auto save_sgam = [&] {
            if (!WriteBitmapPage(GAMPageMap[j] + 1, FGAMPageSize, PageType::SGAM, &SGAM[offset], how))
                throw Exception("TFreeSpaceManager.SaveGAM - can not save SGAM page, pageNo = " +
                                std::to_string(GAMPageMap[j]));
        };
        if (sgam_first) {
            save_sgam();
            save_gam();
        } else {
            save_gam();
            save_sgam();
        }
    }
}

std::int64_t TFreeSpaceManager::PFSCoverage() const {
    return static_cast<std::int64_t>(PFSPageMap.ItemCount()) * FPFSExtentsPerPage * FExtentPageCount;
}

std::int64_t TFreeSpaceManager::GAMCoverage() const {
    return static_cast<std::int64_t>(GAMPageMap.ItemCount()) * FGAMExtentsPerPage;
}

bool TFreeSpaceManager::PFSBit(std::int64_t r) const {
    const BitAddress a = Locate(r, static_cast<std::int64_t>(FPFSExtentsPerPage) * FExtentPageCount, FPFSPageSize);
    return (PFS[a.byte] & a.mask) != 0;
}

void TFreeSpaceManager::SetPFSBit(std::int64_t r, bool value) {
    const BitAddress a = Locate(r, static_cast<std::int64_t>(FPFSExtentsPerPage) * FExtentPageCount, FPFSPageSize);
    PFS[a.byte] = static_cast<std::uint8_t>(value ? (PFS[a.byte] | a.mask) : (PFS[a.byte] & ~a.mask));
}

bool TFreeSpaceManager::GAMBit(std::int64_t k) const {
    const BitAddress a = Locate(k, FGAMExtentsPerPage, FGAMPageSize);
    return (GAM[a.byte] & a.mask) != 0;
}

bool TFreeSpaceManager::SGAMBit(std::int64_t k) const {
    const BitAddress a = Locate(k, FGAMExtentsPerPage, FGAMPageSize);
    return (SGAM[a.byte] & a.mask) != 0;
}

void TFreeSpaceManager::SetRawExtentBits(std::int64_t k, bool gam, bool sgam) {
    const BitAddress a = Locate(k, FGAMExtentsPerPage, FGAMPageSize);
    GAM[a.byte] = static_cast<std::uint8_t>(gam ? (GAM[a.byte] | a.mask) : (GAM[a.byte] & ~a.mask));
    SGAM[a.byte] = static_cast<std::uint8_t>(sgam ? (SGAM[a.byte] | a.mask) : (SGAM[a.byte] & ~a.mask));
}

void TFreeSpaceManager::SetExtentBits(std::int64_t k, bool gam, bool sgam, Changes& changes) {
    MarkGAMDirty(static_cast<std::int32_t>(k / FGAMExtentsPerPage), changes);
    if (k < FExtentCount) {
        FFreeExtentCount += (gam ? 1 : 0) - (GAMBit(k) ? 1 : 0);
        FMixedExtentCount += (sgam ? 1 : 0) - (SGAMBit(k) ? 1 : 0);
    }
    SetRawExtentBits(k, gam, sgam);
    if ((gam || sgam) && k < FScanFrom) FScanFrom = static_cast<std::int32_t>(k);
}

void TFreeSpaceManager::MarkPFSDirty(std::int32_t index, Changes& changes) {
    if (changes.pfs_dirty[static_cast<std::size_t>(index)]) return;
    changes.pfs_dirty[static_cast<std::size_t>(index)] = true;
    if (changes.undo != nullptr && index < changes.undo->pfs_pages) {
        const auto first = PFS.begin() + static_cast<std::ptrdiff_t>(index) * FPFSPageSize;
        changes.undo->pfs_slices.emplace_back(index, Bitmap(first, first + FPFSPageSize));
    }
}

void TFreeSpaceManager::MarkGAMDirty(std::int32_t index, Changes& changes) {
    if (changes.gam_dirty[static_cast<std::size_t>(index)]) return;
    changes.gam_dirty[static_cast<std::size_t>(index)] = true;
    if (changes.undo != nullptr && index < changes.undo->gam_pages) {
        const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(index) * FGAMPageSize;
        changes.undo->gam_slices.emplace_back(index, Bitmap(GAM.begin() + offset, GAM.begin() + offset + FGAMPageSize),
                                              Bitmap(SGAM.begin() + offset, SGAM.begin() + offset + FGAMPageSize));
    }
}

bool TFreeSpaceManager::IsPageFree(std::int32_t page_no) const {
    const std::int64_t r = static_cast<std::int64_t>(page_no) - PFMHandle.Header().HDRPageCount;
    return page_no >= 1 && page_no < PFMHandle.Header().TOTALPageCount && r < PFSCoverage() && PFSBit(r);
}

bool TFreeSpaceManager::IsSystemPage(std::int32_t page_no) const {
    if (page_no < 1) return false;
    const std::int64_t pfs_span = static_cast<std::int64_t>(FPFSExtentsPerPage) * FExtentPageCount;
    if ((page_no - 1) % pfs_span == 0 && (page_no - 1) / pfs_span < PFSPageMap.ItemCount()) return true;
    if (page_no < 2) return false;
    const std::int64_t gam_span = static_cast<std::int64_t>(FGAMExtentsPerPage) * FExtentPageCount;
    return (page_no - 2) % gam_span <= 1 && (page_no - 2) / gam_span < GAMPageMap.ItemCount();
}

bool TFreeSpaceManager::IsExtentFree(std::int32_t extent) const {
    return extent >= 0 && extent < GAMCoverage() && GAMBit(extent);
}

bool TFreeSpaceManager::IsExtentMixed(std::int32_t extent) const {
    return extent >= 0 && extent < GAMCoverage() && SGAMBit(extent);
}

std::int32_t TFreeSpaceManager::LastUsedPage() const {
    const std::int32_t hdr = PFMHandle.Header().HDRPageCount;
    const std::int64_t span = static_cast<std::int64_t>(FPFSExtentsPerPage) * FExtentPageCount;
    for (std::int64_t r = std::min<std::int64_t>(FPageCount, PFSCoverage()) - 1; r >= 0; --r) {
        const BitAddress a = Locate(r, span, FPFSPageSize);
        // A byte of eight free pages inside one slice is passed at once.
        if (a.mask == 0x80 && PFS[a.byte] == 0xFF && r % span >= 7) {
            r -= 7;
            continue;
        }
        if ((PFS[a.byte] & a.mask) == 0) return static_cast<std::int32_t>(r + hdr);
    }
    return 0;
}

std::int64_t TFreeSpaceManager::GetFreePageCount() const {
    return static_cast<std::int64_t>(FFreeExtentCount) * FExtentPageCount * FPageSize;
}

void TFreeSpaceManager::TakeFromExtent(std::int32_t extent, std::int32_t page_count, bool uniform, TIntegerArray& pages,
                                       Changes& changes) {
    const std::int32_t hdr = PFMHandle.Header().HDRPageCount;
    const std::int32_t scan_from = FScanFrom;
    const std::int64_t first = static_cast<std::int64_t>(extent) * FExtentPageCount;
    for (std::int32_t i = 0; i < FExtentPageCount && pages.ItemCount() < page_count; ++i) {
        const std::int64_t r = first + i;
        // A map page marked free is damage; handing it out would let a file overwrite the maps.
        if (PFSBit(r) && !IsSystemPage(static_cast<std::int32_t>(r + hdr))) {
            MarkPFSDirty(extent / FPFSExtentsPerPage, changes);
            SetPFSBit(r, false);
            pages.Append(static_cast<std::int32_t>(r + hdr));
        }
        // A uniform extent leaves the free and mixed lists with its first page; a mixed one leaves
        // the mixed list with its last page.
        if (i == 0) SetExtentBits(extent, false, !uniform, changes);
        if (i == FExtentPageCount - 1) SetExtentBits(extent, false, false, changes);
    }
    // Bits set and cleared again on the way do not move the search hint; what is left does.
    FScanFrom = GAMBit(extent) || SGAMBit(extent) ? std::min(scan_from, extent) : scan_from;
}

std::int32_t TFreeSpaceManager::AddExtents(std::int32_t needed, bool uniform, Changes& changes) {
    TSingleFileHeader& header = PFMHandle.Header();
    const std::int32_t e = FExtentPageCount;
    std::int32_t gained = 0, s = 0;
    while (gained < needed) {
        const std::int64_t n = static_cast<std::int64_t>(FExtentCount) + s;
        const bool need_pfs = n == static_cast<std::int64_t>(FPFSExtentsPerPage) * header.PFSPageCount;
        const bool need_gam = n == static_cast<std::int64_t>(FGAMExtentsPerPage) * header.GAMPageCount;
        const std::int32_t c = need_gam ? 3 : (need_pfs ? 1 : 0);
        const std::int32_t d = c == 0 ? 1 : static_cast<std::int32_t>(CeilDiv(c, e));
        // Page numbers are 32-bit: the volume cannot grow past the largest one.
        if (header.TOTALPageCount + static_cast<std::int64_t>(s + d) * e > std::numeric_limits<std::int32_t>::max())
            break;
        if (c == 0) {
            // Plain free space: new extents already read GAM 1, SGAM 0 and PFS all ones.
            gained += e;
            ++FFreeExtentCount;
            s += 1;
            continue;
        }
        // The extent starts with system pages. Every GAM page starts a PFS span, so a GAM page always
        // comes with a PFS page.
        const std::int64_t pfs_span = static_cast<std::int64_t>(FPFSExtentsPerPage) * e;
        PFS.insert(PFS.end(), static_cast<std::size_t>(FPFSPageSize), 0xFF);
        PFSPageMap.Append(static_cast<std::int32_t>(PFSPageMap.ItemCount() == 0 ? 1 : PFSPageMap.Last() + pfs_span));
        changes.pfs_dirty.push_back(true);
        ++header.PFSPageCount;
        SetPFSBit(n * e, false);
        if (need_gam) {
            const std::int64_t gam_span = static_cast<std::int64_t>(FGAMExtentsPerPage) * e;
            GAM.insert(GAM.end(), static_cast<std::size_t>(FGAMPageSize), 0xFF);
            SGAM.insert(SGAM.end(), static_cast<std::size_t>(FGAMPageSize), 0x00);
            GAMPageMap.Append(
                static_cast<std::int32_t>(GAMPageMap.ItemCount() == 0 ? 2 : GAMPageMap.Last() + gam_span));
            changes.gam_dirty.push_back(true);
            ++header.GAMPageCount;
            SetPFSBit(n * e + 1, false);
            SetPFSBit(n * e + 2, false);
        }
        // Extents wholly filled by system pages are neither free nor mixed; the last touched one is
        // mixed when free pages remain in it.
        const std::int32_t rest = c % e;
        for (std::int32_t t = 0; t < d; ++t) {
            const bool mixed = t == d - 1 && rest != 0;
            MarkGAMDirty(static_cast<std::int32_t>((n + t) / FGAMExtentsPerPage), changes);
            SetRawExtentBits(n + t, false, mixed);
        }
        if (rest != 0) {
            ++FMixedExtentCount;
            if (!uniform) gained += e - rest;
        }
        s += d;
    }
    FExtentCount += s;
    return s;
}

bool TFreeSpaceManager::GetPagesInternal(std::int32_t page_count, std::int32_t start_page_no, bool uniform,
                                         TIntegerArray& pages, Changes& changes) {
    TSingleFileHeader& header = PFMHandle.Header();
    const std::int64_t hint = (static_cast<std::int64_t>(start_page_no) - header.HDRPageCount) / FExtentPageCount;
    if (hint >= 0 && hint < FExtentCount)
        TakeFromExtent(static_cast<std::int32_t>(hint), page_count, uniform, pages, changes);

    // Extents below FScanFrom are neither free nor mixed: the search starts there, so that taking
    // pages does not slow down as the volume fills.
    while (FScanFrom < FExtentCount && !GAMBit(FScanFrom) && !SGAMBit(FScanFrom)) ++FScanFrom;
    std::int32_t j = FScanFrom;
    const auto scan = [&] {
        for (; j < FExtentCount && pages.ItemCount() < page_count; ++j)
            if (GAMBit(j) || (SGAMBit(j) && !uniform)) TakeFromExtent(j, page_count, uniform, pages, changes);
    };
    if ((uniform && FFreeExtentCount > 0) || (!uniform && (FMixedExtentCount > 0 || FFreeExtentCount > 0))) scan();

    if (pages.ItemCount() < page_count) {
        const std::int32_t added = AddExtents(page_count - pages.ItemCount(), uniform, changes);
        if (added == 0) throw Exception("TFreeSpaceManager.GetPages - AddExtents does not append any extents.");
        // The header that counts the new pages (and new bitmap pages) is stored last, below.
        if (!PFMHandle.GrowFile(added * FExtentPageCount)) return false;
        changes.undo->appended = true;
        FPageCount = header.TOTALPageCount - header.HDRPageCount;
        scan();
        if (pages.ItemCount() < page_count)
            throw Exception("TFreeSpaceManager.GetPages - AddExtents appends too small pages.");
    }

    // Every page handed out lies in a whole extent below TOTALPageCount, so the volume never needs
    // pages beyond the appended extents. But FreePages cuts the byte file after the last page in
    // use: a page handed out past that end gets its room first, so that no page marked in use
    // ever lies past the end of the byte file (the volume opens read only when one does).
    const std::int64_t needed_end =
        pages.ItemCount() == 0 ? 0 : (std::int64_t{*std::max_element(pages.begin(), pages.end())} + 1) * header.PageSize;
    try {
        if (needed_end > PFMHandle.File().Size()) PFMHandle.File().SetSize(needed_end);
    } catch (const Exception&) {
        return false;  // no room: the disk is full
    }
    // New bitmap pages go out first, then the old ones are
    // rewritten in place, then the header counts the growth: a kill before the header leaves the
    // volume at its old size with at worst pages marked in use that nothing references.
    const auto only = [](std::vector<bool> dirty, std::size_t from, std::size_t to) {
        for (std::size_t i = 0; i < dirty.size(); ++i)
            if (i < from || i >= to) dirty[i] = false;
        return dirty;
    };
    const auto old_pfs = static_cast<std::size_t>(changes.undo->pfs_pages);
    const auto old_gam = static_cast<std::size_t>(changes.undo->gam_pages);
    changes.undo->saving = true;
    SaveGAM(only(changes.gam_dirty, old_gam, changes.gam_dirty.size()), false, PageWrite::Fresh);
    SavePFS(only(changes.pfs_dirty, old_pfs, changes.pfs_dirty.size()), PageWrite::Fresh);
    SaveGAM(only(changes.gam_dirty, 0, old_gam));
    SavePFS(only(changes.pfs_dirty, 0, old_pfs));
    if (changes.undo->appended) PFMHandle.SaveSFHeader();
    return true;
}

bool TFreeSpaceManager::GetPages(std::int32_t page_count, std::int32_t start_page_no, bool uniform,
                                 TIntegerArray& pages) {
    Undo undo;
    undo.pfs_bytes = PFS.size();
    undo.gam_bytes = GAM.size();
    undo.pfs_pages = PFSPageMap.ItemCount();
    undo.gam_pages = GAMPageMap.ItemCount();
    undo.free_extents = FFreeExtentCount;
    undo.mixed_extents = FMixedExtentCount;
    undo.extent_count = FExtentCount;
    undo.page_count = FPageCount;
    undo.header = PFMHandle.Header();
    Changes changes{std::vector<bool>(static_cast<std::size_t>(undo.pfs_pages), false),
                    std::vector<bool>(static_cast<std::size_t>(undo.gam_pages), false), &undo};
    pages.Clear();
    try {
        if (GetPagesInternal(page_count, start_page_no, uniform, pages, changes)) return true;
    } catch (...) {
        pages.Clear();
        Restore(undo);
        throw;
    }
    pages.Clear();
    Restore(undo);
    return false;
}

void TFreeSpaceManager::Restore(const Undo& undo) {
    for (const auto& [index, bytes] : undo.pfs_slices)
        std::copy(bytes.begin(), bytes.end(), PFS.begin() + static_cast<std::ptrdiff_t>(index) * FPFSPageSize);
    for (const auto& [index, gam, sgam] : undo.gam_slices) {
        const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(index) * FGAMPageSize;
        std::copy(gam.begin(), gam.end(), GAM.begin() + offset);
        std::copy(sgam.begin(), sgam.end(), SGAM.begin() + offset);
    }
    PFS.resize(undo.pfs_bytes);
    GAM.resize(undo.gam_bytes);
    SGAM.resize(undo.gam_bytes);
    PFSPageMap.SetSize(undo.pfs_pages);
    GAMPageMap.SetSize(undo.gam_pages);
    FFreeExtentCount = undo.free_extents;
    FMixedExtentCount = undo.mixed_extents;
    FScanFrom = 0;  // the restored maps may mark extents below it again
    FExtentCount = undo.extent_count;
    FPageCount = undo.page_count;
    // The stored header is written last, so it still counts the volume as it was. The file may
    // stay longer: pages past TOTALPageCount are nothing.
    PFMHandle.Header() = undo.header;

    // Best effort on disk, the failure itself being reported already: bitmap pages already
    // rewritten would otherwise keep pages in use that were never handed out.
    if (!undo.saving) return;
    for (const auto& [index, bytes] : undo.pfs_slices)
        WriteBitmapPage(PFSPageMap[index], FPFSPageSize, PageType::PFS, bytes.data());
    for (const auto& [index, gam, sgam] : undo.gam_slices) {
        if (WriteBitmapPage(GAMPageMap[index], FGAMPageSize, PageType::GAM, gam.data()))
            WriteBitmapPage(GAMPageMap[index] + 1, FGAMPageSize, PageType::SGAM, sgam.data());
    }
}

void TFreeSpaceManager::MarkExtentIfEmpty(std::int32_t extent, Changes& changes) {
    const std::int64_t first = static_cast<std::int64_t>(extent) * FExtentPageCount;
    for (std::int32_t i = 0; i < FExtentPageCount; ++i)
        if (!PFSBit(first + i)) return;
    SetExtentBits(extent, true, false, changes);
}

void TFreeSpaceManager::RefusePage(std::int32_t page_no, const std::string& reason) {
    FRefusedPages.Append(page_no);
    if (OnRefusePage) OnRefusePage(page_no, reason);
}

void TFreeSpaceManager::FreePages(TIntegerArray& pages) {
    const TSingleFileHeader& header = PFMHandle.Header();
    FRefusedPages.Clear();
    Changes changes{std::vector<bool>(static_cast<std::size_t>(PFSPageMap.ItemCount()), false),
                    std::vector<bool>(static_cast<std::size_t>(GAMPageMap.ItemCount()), false), nullptr};
    std::vector<std::int32_t> extents;  // ascending, each once

    const std::int32_t last = LastUsedPage();
    pages.Sort();
    std::int32_t bound = last;
    for (const std::int32_t p : pages) {
        const std::int64_t r = static_cast<std::int64_t>(p) - header.HDRPageCount;
        if (p < 1) {
            RefusePage(p, "page number below 1");
        } else if (p >= header.TOTALPageCount || r >= PFSCoverage()) {
            RefusePage(p, "page beyond the volume");
        } else if (IsSystemPage(p)) {
            RefusePage(p, "PFS, GAM or SGAM page");
        } else if (PFSBit(r)) {
            RefusePage(p, "page already free");
        } else {
            if (p >= bound) bound = p - 1;
            MarkPFSDirty(static_cast<std::int32_t>(r / FExtentPageCount / FPFSExtentsPerPage), changes);
            SetPFSBit(r, true);
            const auto extent = static_cast<std::int32_t>(r / FExtentPageCount);
            if (extents.empty() || extents.back() != extent) extents.push_back(extent);
        }
    }
    for (const std::int32_t extent : extents) MarkExtentIfEmpty(extent, changes);
    // The page bits go out before the extent bits that summarise them, and an extent leaves the
    // mixed list before it joins the free one (GetPages writes in the opposite orders), so a
    // crash between two writes never leaves an extent marked free that holds a page in use, nor
    // one marked both free and mixed.
    SavePFS(changes.pfs_dirty);
    SaveGAM(changes.gam_dirty, true);
    // The pages past the cut are free; TOTALPageCount stays and the byte file grows again when one
    // of them is written.
    if (bound < last) PFMHandle.File().SetSize(static_cast<std::int64_t>(bound + 1) * header.PageSize);
}

}  // namespace kelo
