/*
 * Keeps a volume's directory: a flat array of fixed-size records stored across a chain of
 * directory pages, in which each record names its folder by its parent's record number, -1 being
 * the root. TDIRArray holds the records in memory with two sorted indexes of the live ones, by
 * name and by parent, used for path lookup and folder listing. TDIRManager loads them from the
 * chain, writes each change to its page before memory, takes new pages from the free space
 * manager, and builds file, folder, rename, password and search operations on top. Deleted records
 * stay as free slots, so record numbers never move.
 */
#include "volume/DIRManager.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <unordered_set>
#include <utility>

#include "base/AnsiText.h"
#include "base/Exception.h"
#include "base/Wildcards.h"
#include "platform/Clock.h"
#include "volume/FreeSpaceManager.h"
#include "volume/PageFileManager.h"

namespace kelo {

namespace {

// Page count above which AddItemNo passes true as the third argument of GetPages; atomic, so it
// can be read and set from any thread.
std::atomic<std::int32_t> g_directory_extent_threshold{8};

constexpr std::uint8_t kDirectoryPageType = static_cast<std::uint8_t>(PageType::Directory);
// Record size in bytes; together with the page data size it fixes how many records fit in one
// directory page.
constexpr std::int32_t kElementSize = static_cast<std::int32_t>(TDirectoryElement::kSize);

// Backslash and slash both separate path components everywhere in this file.
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The root alone, "\" or "/"; callers turn it away before splitting, because splitting it leaves
// an empty name.
bool IsSingleSeparator(std::string_view path) { return path.size() == 1 && IsSeparator(path[0]); }

// Key comparison of two records for an index: name ignoring ASCII case, or ParentID; ties are
// ordered by record number when with_number is set.
int CompareKeys(const TDirectoryElement& a, std::int32_t a_no, const TDirectoryElement& b, std::int32_t b_no,
                bool by_name, bool with_number) {
    int c = 0;
    // Names compare through CompareText, so names equal ignoring ASCII case sit next to each other
    // in the name index, which FindFileByName relies on when it scans them as one run.
    if (by_name)
        c = CompareText(a.FileName, b.FileName);
    else
        c = a.ParentID < b.ParentID ? -1 : (a.ParentID > b.ParentID ? 1 : 0);
    if (c != 0 || !with_number) return c;
    // The record number makes every key unique, so an index position names exactly one record; a
    // lookup without it lands on the first of several equal keys.
    return a_no < b_no ? -1 : (a_no > b_no ? 1 : 0);
}

// Raises when name cannot be stored as a record's name.
}  // namespace

// The message joins the operation with NameProblem's text, e.g. "TDIRManager.CreateDir - invalid
// file name: empty".
void CheckNewName(const std::string& operation, std::string_view name) {
    const std::string problem = NameProblem(name);
    if (!problem.empty()) throw Exception(operation + " - invalid file name: " + problem);
}

namespace {

// A live file record in parent with its creation, modification and access times set to the same
// moment; callers add attributes, the folder flag or a password.
TDirectoryElement NewRecord(std::string_view name, std::int32_t parent) {
    TDirectoryElement e;
    e.FileName = std::string(name);
    e.ParentID = parent;
    e.CreationTime = e.LastModifiedTime = e.LastAccessTime = NowFileTime();
    return e;
}

}  // namespace

std::int32_t DirectoryExtentThreshold() { return g_directory_extent_threshold.load(); }
void SetDirectoryExtentThreshold(std::int32_t value) { g_directory_extent_threshold.store(value); }

// Splits at the last separator before the final character, so one trailing separator stays with
// the name and is then cut: "\a\b\" gives folder "\a" and name "b", "\a" gives folder "\" and name
// "a", and "a" gives an empty folder (the current one) and name "a".
void SplitFilePath(std::string_view path, std::string& folder, std::string& name) {
    folder.clear();
    name.clear();
    if (path.empty()) return;
    std::size_t sep = std::string_view::npos;
    // Starts at the second-to-last character; for a one-character path the loop does not run, so
    // "\" alone yields an empty folder and an empty name.
    for (std::size_t i = path.size() - 1; i-- > 0;) {
        if (IsSeparator(path[i])) {
            sep = i;
            break;
        }
    }
    std::string_view rest = path;
    if (sep != std::string_view::npos) {
        folder = sep == 0 ? std::string("\\") : std::string(path.substr(0, sep));
        rest = path.substr(sep + 1);
    }
    if (!rest.empty() && IsSeparator(rest.back())) rest.remove_suffix(1);
    name = std::string(rest);
}

// Used by Salvage on records read from a damaged directory: the flags must be 0 or 1, the parent
// the root or a number below record_count, size and map page not below 0 and -1, and only a
// deleted record may have an empty name.
bool IsPlausibleRecord(const TDirectoryElement& e, std::int32_t record_count) {
    return e.IsFolder <= 1 && e.IsDeleted <= 1 && e.EncMethod <= 1 && e.NameTerminated() && e.ParentID >= -1 &&
           e.ParentID < record_count && e.FileSize >= 0 && e.FirstMapPageNo >= -1 &&
           (e.IsDeleted != 0 || !e.FileName.empty());
}

// "*.*" matches every name, also one without a dot; other masks match * and ? with ASCII case
// ignored.
bool MatchesMask(std::string_view name, std::string_view mask) {
    if (mask == "*.*") return true;
    return WildcardMatch(name, mask, '*', '?', [](char a, char b) { return AsciiUpper(a) == AsciiUpper(b); });
}

// Returns an empty string when the name can be stored, else the first problem found; positions are
// 1-based, and characters are checked before length, so an over-long name holding a separator
// reports the separator.
std::string NameProblem(std::string_view name) {
    if (name.empty()) return "empty";
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F)
            return "control character #" + std::to_string(c) + " at position " + std::to_string(i + 1);
        if (IsSeparator(name[i])) return "path separator at position " + std::to_string(i + 1);
    }
    if (name.size() > TDirectoryElement::kMaxFileNameLength)
        return "longer than " + std::to_string(TDirectoryElement::kMaxFileNameLength) + " characters (" +
               std::to_string(name.size()) + ")";
    // A record named ".." could never be reached by a path, because FindFileByName reads that
    // component as the parent.
    if (name == "." || name == "..") return "\"" + std::string(name) + "\"";
    return {};
}

// ---- TDIRArray ----

void TDIRArray::SetSize(std::int32_t new_size) {
    // AllocItemCount is the logical room AppendItem counts against, apart from the vector's
    // capacity; it may not drop below the records already held.
    if (new_size < ItemCount)
        throw Exception("TDIRArray.SetSize - newSize < itemCount error.  newSize = " + std::to_string(new_size) +
                        " itemCount = " + std::to_string(ItemCount));
    // The room grows at least by half, so that appending stays cheap in a directory of many files.
    if (static_cast<std::size_t>(new_size) > Items.capacity())
        Items.reserve(std::max(static_cast<std::size_t>(new_size), Items.capacity() + Items.capacity() / 2));
    AllocItemCount = new_size;
}

// Replaces all records and drops every search list: FoundItemCount becomes 0, so OpenSearch finds
// no slot for any handle handed out before.
void TDIRArray::Assign(std::vector<TDirectoryElement> items) {
    FoundItems.clear();
    FoundItemCount = 0;
    Items = std::move(items);
    ItemCount = static_cast<std::int32_t>(Items.size());
    AllocItemCount = ItemCount;
    BuildIndexes();
}

void TDIRArray::BuildIndexes() {
    // Both indexes hold exactly the live records, each sorted with the record number as last key,
    // which IndexInsert and IndexRemove rely on to find a single entry.
    NameIndex.Clear();
    for (std::int32_t i = 0; i < ItemCount; ++i)
        if (!Items[static_cast<std::size_t>(i)].IsDeleted) NameIndex.Append(i);
    ParentIndex = NameIndex;
    auto by = [this](bool by_name) {
        return [this, by_name](std::int32_t a, std::int32_t b) {
            return CompareKeys(Item(a), a, Item(b), b, by_name, true) < 0;
        };
    };
    std::sort(NameIndex.Items().begin(), NameIndex.Items().end(), by(true));
    std::sort(ParentIndex.Items().begin(), ParentIndex.Items().end(), by(false));
    // IndexElementsCount counts live records; FirstDeletedItem compares it with ItemCount to skip
    // its scan.
    IndexElementsCount = NameIndex.ItemCount();
}

// One binary search with three modes: insert returns where item_no's key belongs; first returns
// the position of the earliest entry whose key equals value's, record numbers ignored, or -1;
// otherwise the position of item_no's own entry at value's key, or -1 when the index does not hold
// it there.
std::int32_t TDIRArray::FindPositionForInsert(const TDirectoryElement& value, std::int32_t item_no, bool by_name,
                                              bool insert, bool first) const {
    const TIntegerArray& index = by_name ? NameIndex : ParentIndex;
    // Only a first lookup leaves the record number out, so lower_bound stops at the earliest equal
    // key, e.g. the first child of a folder in the parent index.
    const bool with_number = insert || !first;
    const auto it = std::lower_bound(index.begin(), index.end(), item_no, [&](std::int32_t entry, std::int32_t no) {
        return CompareKeys(Item(entry), entry, value, no, by_name, with_number) < 0;
    });
    const auto pos = static_cast<std::int32_t>(it - index.begin());
    if (insert) return pos;
    if (it == index.end()) return -1;
    if (first) return CompareKeys(Item(*it), *it, value, item_no, by_name, false) == 0 ? pos : -1;
    return *it == item_no ? pos : -1;
}

// Must run after the record at item_no holds its new content, because both positions are computed
// from Item(item_no).
void TDIRArray::IndexInsert(std::int32_t item_no) {
    const TDirectoryElement& e = Item(item_no);
    NameIndex.Insert(FindPositionForInsert(e, item_no, true, true, false), item_no);
    ParentIndex.Insert(FindPositionForInsert(e, item_no, false, true, false), item_no);
    ++IndexElementsCount;
}

// old must be the content the record had when it was indexed, since the entries are found by their
// old key; not finding one means the indexes disagree with the records, and that is raised.
void TDIRArray::IndexRemove(std::int32_t item_no, const TDirectoryElement& old) {
    const std::int32_t name_pos = FindPositionForInsert(old, item_no, true, false, false);
    if (name_pos < 0)
        throw Exception("TDIRArray.UpdateItem - old name position not found. Position = " +
                        std::to_string(FindPositionForInsert(old, item_no, true, true, false)) +
                        ", ItemCount = " + std::to_string(ItemCount) + ", FileName = \"" + old.FileName + "\"");
    const std::int32_t parent_pos = FindPositionForInsert(old, item_no, false, false, false);
    if (parent_pos < 0)
        throw Exception("TDIRArray.UpdateItem - old parentID position not found. Position = " +
                        std::to_string(FindPositionForInsert(old, item_no, false, true, false)) +
                        ", ItemCount = " + std::to_string(ItemCount) + ", ParentID = " + std::to_string(old.ParentID));
    NameIndex.Delete(name_pos);
    ParentIndex.Delete(parent_pos);
    --IndexElementsCount;
}

std::int32_t TDIRArray::AppendItem(const TDirectoryElement& item) {
    // The growth step doubles up to MaxAllocBy: with AllocBy at 16, the room grows by 16, then 32,
    // then 64, and so on.
    if (ItemCount == AllocItemCount) {
        SetSize(AllocItemCount + AllocBy);
        AllocBy = std::min(AllocBy * 2, MaxAllocBy);
    }
    Items.push_back(item);
    const std::int32_t item_no = ItemCount++;
    // A record appended as deleted stays out of both indexes, as in BuildIndexes.
    if (!item.IsDeleted) IndexInsert(item_no);
    return item_no;
}

void TDIRArray::UpdateItem(std::int32_t item_no, const TDirectoryElement& item) {
    if (item_no < 0 || item_no >= ItemCount)
        throw Exception("TDIRArray.UpdateItem - invalid itemNo = " + std::to_string(item_no));
    TDirectoryElement& slot = Items[static_cast<std::size_t>(item_no)];
    // The old entries are removed while the slot still holds the old key, and the new key is
    // inserted after the overwrite; the same steps drop a record being deleted from the indexes
    // and add back one being revived.
    if (!slot.IsDeleted) IndexRemove(item_no, slot);
    slot = item;
    if (!slot.IsDeleted) IndexInsert(item_no);
}

void TDIRArray::ReadItem(std::int32_t item_no, TDirectoryElement& item) const {
    if (item_no < 0 || item_no >= ItemCount)
        throw Exception("TDIRArray.ReadItem - invalid itemNo = " + std::to_string(item_no));
    item = Items[static_cast<std::size_t>(item_no)];
}

const TDirectoryElement& TDIRArray::Item(std::int32_t item_no) const {
    if (item_no < 0 || item_no >= ItemCount)
        throw Exception("TDIRArray.ReadItem - invalid itemNo = " + std::to_string(item_no));
    return Items[static_cast<std::size_t>(item_no)];
}

// When every record is indexed, none is deleted and the scan is skipped; otherwise it returns the
// lowest deleted slot.
std::int32_t TDIRArray::FirstDeletedItem() const {
    if (IndexElementsCount == ItemCount) return -1;
    for (std::int32_t i = 0; i < ItemCount; ++i)
        if (Items[static_cast<std::size_t>(i)].IsDeleted) return i;
    return -1;
}

// Resolves a path one component at a time from start_dir, or from the root after a leading
// separator. Results: a record number, -1 for the root, -2 for a malformed path or a name no
// record carries anywhere, -3 for a component missing from its folder; callers read >= -1 as
// found.
std::int32_t TDIRArray::FindFileByName(std::string_view file_name, std::int32_t start_dir) const {
    if (file_name.empty() || start_dir < -1 || start_dir >= ItemCount) return -2;
    if (IsSingleSeparator(file_name)) return -1;
    std::int32_t current = start_dir;
    std::size_t pos = 0;
    if (IsSeparator(file_name[0])) {
        current = -1;
        pos = 1;
    }
    TDirectoryElement key;
    while (true) {
        // sep is the next separator or the end: "docs\a.txt" gives the component "docs" with sep
        // 4, then "a.txt" from position 5.
        const std::size_t sep = std::min(file_name.find_first_of("\\/", pos), file_name.size());
        const std::string_view component = file_name.substr(pos, sep - pos);
        if (component.empty()) {
            if (sep == file_name.size()) break;  // one trailing separator
            return -2;                           // two separators in a row
        }
        // ".." climbs to the parent and stays at the root when already there; "." has no such
        // meaning and is looked up as an ordinary name.
        if (component == "..") {
            if (current >= ItemCount) return -3;
            if (current >= 0) current = Item(current).ParentID;
            if (current < -1) return -3;
        } else {
            if (component.size() > TDirectoryElement::kMaxFileNameLength) return -2;
            key.FileName.assign(component);
            // Finds the first record of that name in any folder; the loop below walks the run of
            // equal names, case ignored, for the one whose parent is the current folder.
            std::int32_t i = FindPositionForInsert(key, 0, true, false, true);
            if (i < 0) return -2;
            std::int32_t found = -3;
            for (; i < NameIndex.ItemCount() && SameText(Item(NameIndex[i]).FileName, component); ++i) {
                if (Item(NameIndex[i]).ParentID == current) {
                    found = NameIndex[i];
                    break;
                }
            }
            if (found < 0) return -3;
            current = found;
        }
        if (sep == file_name.size()) break;
        pos = sep + 1;
    }
    return current;
}

// Walks parents up from item_no and joins the names as "\a\b"; the step bound and the self-parent
// check end the walk on looping parent links. The root and any out-of-range number give "\".
std::string TDIRArray::GetFullFilePath(std::int32_t item_no) const {
    if (item_no < 0 || item_no >= ItemCount) return "\\";
    std::vector<const std::string*> names;
    std::int32_t current = item_no;
    for (std::int32_t steps = 0; steps < ItemCount && current >= 0 && current < ItemCount; ++steps) {
        const TDirectoryElement& e = Item(current);
        names.push_back(&e.FileName);
        if (e.ParentID == current) break;
        current = e.ParentID;
    }
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) path += "\\" + **it;
    return path;
}

// True when folder is item_no or lies below it, found by walking up from folder; with item_no -1
// every walk that reaches the root matches.
bool TDIRArray::IsInSubtree(std::int32_t folder, std::int32_t item_no) const {
    std::int32_t current = folder;
    for (std::int32_t steps = 0; steps <= ItemCount; ++steps) {
        if (current == item_no) return true;
        if (current < 0 || current >= ItemCount) return false;
        const std::int32_t parent = Item(current).ParentID;
        if (parent == current) return false;
        current = parent;
    }
    return false;
}

// Time is the local DOS date and time of the last modification; FindData carries the stored file
// times as they are.
void TDIRArray::PrepareSearchRecord(std::int32_t item_no, TSearchRec& F) const {
    const TDirectoryElement& e = Item(item_no);
    F.Attr = e.Attributes;
    F.Time = FileTimeToLocalDosDateTime(e.LastModifiedTime);
    F.Size = e.FileSize;
    F.Name = e.FileName;
    F.FindData.Attributes = e.Attributes;
    F.FindData.CreationTime = e.CreationTime;
    F.FindData.LastAccessTime = e.LastAccessTime;
    F.FindData.LastWriteTime = e.LastModifiedTime;
    F.FindData.FileSize = e.FileSize;
    F.FindData.FileName = e.FileName;
}

std::int32_t TDIRArray::FindFirst(std::int32_t parent_id, std::string_view mask, std::uint32_t exclude_attr,
                                  TSearchRec& F) {
    // Takes the first slot not in use, or appends one; the handle is the slot's index, so it stays
    // valid when the list grows.
    auto slot = std::find_if(FoundItems.begin(), FoundItems.end(), [](const FoundList& f) { return !f.InUse; });
    if (slot == FoundItems.end()) {
        FoundItems.emplace_back();
        slot = FoundItems.end() - 1;
        FoundItemCount = static_cast<std::int32_t>(FoundItems.size());
    }
    FoundList& found = *slot;
    found.Records.Clear();
    TDirectoryElement key;
    key.ParentID = parent_id;
    // Starts at the first child of parent_id in the parent index; i is -1 for an empty folder and
    // the loop does not run.
    std::int32_t i = FindPositionForInsert(key, 0, false, false, true);
    for (; i >= 0 && i < ParentIndex.ItemCount() && Item(ParentIndex[i]).ParentID == parent_id; ++i) {
        const TDirectoryElement& e = Item(ParentIndex[i]);
        // A name read from disk that no caller could have given ("..", a separator) would lead a
        // reader that builds paths from it elsewhere, or round in a loop: it is not listed.
        if ((e.Attributes & exclude_attr) == 0 && MatchesMask(e.FileName, mask) && NameProblem(e.FileName).empty())
            found.Records.Append(ParentIndex[i]);
    }
    F.ExcludeAttr = exclude_attr;
    // With nothing found, the slot is left free and the handle set to -1, so no FindClose is
    // needed to release it.
    if (found.Records.ItemCount() == 0) {
        F.FindHandle = -1;
        return kSearchNoMoreFiles;
    }
    found.InUse = true;
    // The list is a snapshot of record numbers; FindNext reads each record again when it reports
    // it, with its name and times as they are then.
    found.Next = 1;
    F.FindHandle = static_cast<std::int32_t>(slot - FoundItems.begin());
    PrepareSearchRecord(found.Records[0], F);
    return 0;
}

TDIRArray::FoundList* TDIRArray::OpenSearch(const TSearchRec& F) {
    // nullptr for a negative, unknown or closed handle, which FindNext reports as kSearchClosed.
    if (F.FindHandle < 0 || F.FindHandle >= FoundItemCount) return nullptr;
    FoundList& found = FoundItems[static_cast<std::size_t>(F.FindHandle)];
    return found.InUse ? &found : nullptr;
}

std::int32_t TDIRArray::FindNext(TSearchRec& F) {
    FoundList* found = OpenSearch(F);
    if (found == nullptr) return kSearchClosed;
    // A record found earlier may have been deleted since; skip it.
    while (found->Next < found->Records.ItemCount()) {
        const std::int32_t item_no = found->Records[found->Next++];
        if (item_no < ItemCount && !Item(item_no).IsDeleted) {
            PrepareSearchRecord(item_no, F);
            return 0;
        }
    }
    // Reaching the end leaves the slot in use; only FindClose makes it available to another
    // FindFirst.
    return kSearchNoMoreFiles;
}

// Frees the slot and sets the handle to -1, so a second call finds no search and only resets the
// handle again.
void TDIRArray::FindClose(TSearchRec& F) {
    if (FoundList* found = OpenSearch(F)) {
        found->InUse = false;
        found->Records.Clear();
    }
    F.FindHandle = -1;
}

// ---- TDIRManager ----

TDIRManager::TDIRManager(TPageFileManager& pfm, TFreeSpaceManager& fsm, DirectoryLoad how)
    : FSMHandle(fsm),
      FDIRElementsPerPage(pfm.GetPageDataSize() / kElementSize),
      FDIRPageSize(FDIRElementsPerPage * kElementSize),
      PFMHandle(pfm) {
    // FDIRElementsPerPage is the page data size over the record size, rounded down (4000 bytes and
    // 300-byte records give 13, with FDIRPageSize 3900 bytes read and written). Strict passes
    // Load's errors on; otherwise an Exception from Load is put in the salvage report and the
    // directory is rebuilt from what still reads.
    if (how == DirectoryLoad::Strict) {
        Load();
        return;
    }
    try {
        Load();
    } catch (const Exception& e) {
        FSalvageReport = std::string("Directory damaged: ") + e.what() + "\r\n";
        Salvage();
    }
}

void TDIRManager::Salvage() {
    const TSingleFileHeader& h = PFMHandle.Header();
    // The header's counts are clamped to what the volume can hold: 5 pages of 13 records cap a
    // claimed 100 records at 65.
    const std::int32_t page_count = std::clamp(h.DIRPageCount, 0, h.TOTALPageCount);
    const auto count = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(h.DIRElementsCount, 0, std::int64_t{page_count} * FDIRElementsPerPage));
    std::vector<TDirectoryElement> records;
    TIntegerArray page_map;
    std::unordered_set<std::int32_t> seen;
    TFFPage page;
    PFMHandle.AllocPageBuffer(page);
    std::int32_t page_no = h.DIRFirstPageNo;
    for (std::int32_t i = 0; i < page_count && static_cast<std::int32_t>(records.size()) < count; ++i) {
        const bool whole = PFMHandle.ReadPage(page, page_no, FDIRPageSize, "", false);
        // A page that fails only its checksum still holds records that read (stored enciphered).
        const bool damaged = !whole && PFMHandle.LastError() == kChecksumMismatch;
        // A read failure other than the checksum, a page of another type or a page seen before
        // ends the walk; only the records gathered before it are kept.
        if ((!whole && !damaged) || page.Header.PageType != kDirectoryPageType || !seen.insert(page_no).second) {
            FSalvageReport += "Directory page " + std::to_string(page_no) + " cannot be read: the records from " +
                              std::to_string(records.size()) + " on are lost.\r\n";
            break;
        }
        if (damaged) PFMHandle.DecodeBuffer(page.Data.data(), FDIRPageSize, h.EncMethod, "");
        // last is how far this page takes the list: its records, but never past count.
        const auto last = std::min<std::size_t>(static_cast<std::size_t>(count), records.size() + FDIRElementsPerPage);
        std::int32_t dropped = 0;
        for (std::size_t n = 0; records.size() < last; ++n) {
            TDirectoryElement e = TDirectoryElement::DecodeFrom(
                std::span<const std::byte>(page.Data).subspan(n * kElementSize).first<TDirectoryElement::kSize>());
            // An implausible record, or one whose map page lies beyond the volume, becomes an
            // empty deleted record, so every later record keeps its number and parent links still
            // point at the right records.
            if (!IsPlausibleRecord(e, count) || e.FirstMapPageNo >= h.TOTALPageCount) {
                e = TDirectoryElement{};
                e.IsDeleted = 1;
                ++dropped;
            }
            records.push_back(std::move(e));
        }
        // Dropped records are reported only for pages that failed their checksum.
        if (damaged)
            FSalvageReport += "Directory page " + std::to_string(page_no) + " is damaged: " + std::to_string(dropped) +
                              " of its records were dropped.\r\n";
        page_map.Append(page_no);
        page_no = page.Header.NextPageNo;
    }
    // The header is left as it was, so FDIR may hold fewer records than DIRElementsCount when the
    // chain ended early.
    FDIR.Assign(std::move(records));
    DIRPageMap = std::move(page_map);
    // Every open count starts at zero and the root becomes the current folder, as after Load.
    FOpenedFiles.assign(static_cast<std::size_t>(FDIR.GetItemCount()), 0);
    CurrentDir = -1;
    CurrentPath.assign(1, '\\');
}

// Reads the whole directory or raises; the header sizes, each page of the chain and the parent of
// every live record are checked before anything in memory changes.
void TDIRManager::Load() {
    const TSingleFileHeader& h = PFMHandle.Header();
    const std::int32_t page_count = h.DIRPageCount;
    const std::int32_t count = h.DIRElementsCount;
    // The product is formed in 64 bits so a damaged count cannot overflow it; 300000000 pages of
    // 13 records already exceed the 32-bit range.
    if (page_count < 0 || count < 0 || page_count > h.TOTALPageCount ||
        static_cast<std::int64_t>(count) > static_cast<std::int64_t>(page_count) * FDIRElementsPerPage)
        throw Exception("TDIRManager.Load - invalid directory size: DIRElementsCount = " + std::to_string(count) +
                        ", DIRPageCount = " + std::to_string(page_count) +
                        ", records per page = " + std::to_string(FDIRElementsPerPage));

    std::vector<TDirectoryElement> records;
    records.reserve(static_cast<std::size_t>(count));
    TIntegerArray page_map;
    std::unordered_set<std::int32_t> seen;
    TFFPage page;
    PFMHandle.AllocPageBuffer(page);
    std::int32_t page_no = h.DIRFirstPageNo;
    for (std::int32_t i = 0; i < page_count; ++i) {
        if (!PFMHandle.ReadPage(page, page_no, FDIRPageSize, "", false))
            throw Exception("TDIRManager.Load - can not load page, pageNo = " + std::to_string(page_no));
        // A page whose header was never written reads back as all zero: type 0, not a directory page.
        if (page.Header.PageType != kDirectoryPageType)
            throw Exception("TDIRManager.Load - not a directory page, pageNo = " + std::to_string(page_no));
        // A page reached twice means the chain loops back; the same records would otherwise be
        // decoded again as new ones.
        if (!seen.insert(page_no).second)
            throw Exception("TDIRManager.Load - directory chain repeats page, pageNo = " + std::to_string(page_no));
        // Record n sits on page n / FDIRElementsPerPage at slot n % FDIRElementsPerPage; with 30
        // records of 13 per page, pages 0 and 1 are full and page 2 is read for four slots only.
        const std::int32_t first = i * FDIRElementsPerPage;
        const std::int32_t last = std::min(count, first + FDIRElementsPerPage);
        for (std::int32_t n = first; n < last; ++n) {
            const auto offset = static_cast<std::size_t>((n - first) * kElementSize);
            records.push_back(TDirectoryElement::DecodeFrom(
                std::span<const std::byte>(page.Data).subspan(offset).first<TDirectoryElement::kSize>()));
        }
        page_map.Append(page_no);
        page_no = page.Header.NextPageNo;
    }

    // Names are checked on every record, deleted ones too; a live record's parent must be the root
    // or a live folder inside the array.
    for (std::int32_t n = 0; n < count; ++n) {
        const TDirectoryElement& e = records[static_cast<std::size_t>(n)];
        if (!e.NameTerminated())
            throw Exception("TDIRManager.Load - file name without terminating zero, itemNo = " + std::to_string(n));
        if (e.IsDeleted) continue;
        const std::int32_t parent = e.ParentID;
        const bool parent_ok =
            parent == -1 || (parent >= 0 && parent < count && !records[static_cast<std::size_t>(parent)].IsDeleted &&
                             records[static_cast<std::size_t>(parent)].IsFolder);
        if (!parent_ok)
            throw Exception("TDIRManager.Load - invalid parent folder, itemNo = " + std::to_string(n) +
                            ", ParentID = " + std::to_string(parent));
    }

    // Memory changes only after every check has passed.
    FDIR.Assign(std::move(records));
    DIRPageMap = std::move(page_map);
    FOpenedFiles.assign(static_cast<std::size_t>(count), 0);
    CurrentDir = -1;
    CurrentPath.assign(1, '\\');
}

// Writes page page_index from the records in memory, with replacement standing in for record
// replace_no and record_count records in all, so a caller can put a change on disk before memory
// holds it, as AddItemNo and WriteItem do.
void TDIRManager::SavePage(std::int32_t page_no, std::int32_t page_index, bool existing, std::int32_t replace_no,
                           const TDirectoryElement& replacement, std::int32_t record_count,
                           const std::string& operation) {
    TFFPage page;
    PFMHandle.AllocPageBuffer(page);
    // An existing page is read first so that its header, with the link to the next page, is kept;
    // a new page starts from a fresh buffer.
    if (existing) {
        if (!PFMHandle.ReadPage(page, page_no, 0, "", false))
            throw Exception(operation + " - can not load  page, pageNo = " + std::to_string(page_no));
        if (page.Header.PageType != kDirectoryPageType)
            throw Exception(operation + " - not a directory page, pageNo = " + std::to_string(page_no));
    }
    page.Header.PageType = kDirectoryPageType;
    page.Header.EncType = PFMHandle.Header().EncMethod;
    page.Header.CrcType = 0;
    const std::int32_t first = page_index * FDIRElementsPerPage;
    const std::int32_t last = std::min(record_count, first + FDIRElementsPerPage);
    for (std::int32_t n = first; n < last; ++n) {
        // When a record is appended, replace_no is the one number FDIR does not hold yet, so
        // FDIR.Item is never asked for it.
        const TDirectoryElement& e = n == replace_no ? replacement : FDIR.Item(n);
        const auto offset = static_cast<std::size_t>((n - first) * kElementSize);
        e.EncodeTo(std::span<std::byte>(page.Data).subspan(offset).first<TDirectoryElement::kSize>());
    }
    if (!PFMHandle.WritePage(page, page_no, FDIRPageSize, ""))
        throw Exception(operation + " - can not save page, pageNo = " + std::to_string(page_no));
}

bool TDIRManager::AddItem(const TDirectoryElement& item) { return AddItemNo(item) >= 0; }

// Returns the new record number, or -1 with FLastError kDirectoryOutOfSpace when no page can be
// had. A deleted slot is reused first; only when none exists is the record appended, on the last
// page or on a new one.
std::int32_t TDIRManager::AddItemNo(const TDirectoryElement& item) {
    const std::int32_t deleted = FDIR.FirstDeletedItem();
    if (deleted >= 0) {
        WriteItem(deleted, item);
        return deleted;
    }
    TSingleFileHeader& h = PFMHandle.Header();
    const std::int32_t item_no = FDIR.GetItemCount();
    // With 13 records per page and 26 records, the new record 26 opens page 2, which the map does
    // not hold yet.
    const std::int32_t page_index = item_no / FDIRElementsPerPage;
    const std::string operation = "TDIRManager.AddItem";
    if (page_index >= DIRPageMap.ItemCount()) {
        // The hint is the last directory page, or HDRPageCount while the directory has no page.
        const std::int32_t hint = DIRPageMap.ItemCount() > 0 ? DIRPageMap.Last() : h.HDRPageCount;
        TIntegerArray pages;
        if (!FSMHandle.GetPages(1, hint, h.DIRPageCount > DirectoryExtentThreshold(), pages) || pages.ItemCount() < 1) {
            FLastError = kDirectoryOutOfSpace;
            return -1;
        }
        const std::int32_t new_page = pages[0];
        // The new page is written before anything points at it, so a failure (or a crash) on the
        // way leaves at worst an unreferenced page, never a chain or count that names unwritten data.
        try {
            SavePage(new_page, page_index, false, item_no, item, item_no + 1, operation);
            if (DIRPageMap.ItemCount() > 0) {
                const std::int32_t last_page = DIRPageMap.Last();
                TFFPage link;
                if (!PFMHandle.ReadPage(link, last_page, 0, "", false))
                    throw Exception(operation + " - can not load last page, pageNo = " + std::to_string(last_page));
                link.Header.NextPageNo = new_page;
                if (!PFMHandle.WritePage(link, last_page, 0, ""))
                    throw Exception(operation + " - can not save last page, pageNo = " + std::to_string(last_page));
            }
        } catch (const Exception&) {
            // The page goes back to the free space manager before the error is passed on, as no
            // header field names it yet.
            FSMHandle.FreePages(pages);
            throw;
        }
        // The header fields change only after both pages are written, and SaveSFHeader at the end
        // stores them together with the new count.
        if (DIRPageMap.ItemCount() == 0) h.DIRFirstPageNo = new_page;
        DIRPageMap.Append(new_page);
        h.DIRPageCount = DIRPageMap.ItemCount();
    } else {
        // The last page has room: it is rewritten with the new record in its slot.
        SavePage(DIRPageMap[page_index], page_index, true, item_no, item, item_no + 1, operation);
    }
    h.DIRElementsCount = item_no + 1;
    FDIR.AppendItem(item);
    FOpenedFiles.push_back(0);
    PFMHandle.SaveSFHeader();
    return item_no;
}

void TDIRManager::ReadItem(std::int32_t ItemNo, TDirectoryElement& item) const { FDIR.ReadItem(ItemNo, item); }

void TDIRManager::WriteItem(std::int32_t ItemNo, const TDirectoryElement& item) {
    if (ItemNo < 0 || ItemNo >= FDIR.GetItemCount())
        throw Exception("TDIRArray.UpdateItem - invalid itemNo = " + std::to_string(ItemNo));
    // The page is written first: when that fails, memory still agrees with the disk.
    const std::int32_t page_index = ItemNo / FDIRElementsPerPage;
    SavePage(DIRPageMap[page_index], page_index, true, ItemNo, item, FDIR.GetItemCount(), "TDIRManager.WriteItem");
    FDIR.UpdateItem(ItemNo, item);
    // A deleted record's open count is cleared, so a record that later reuses the slot starts
    // unopened.
    if (item.IsDeleted) FOpenedFiles[static_cast<std::size_t>(ItemNo)] = 0;
}

// A name without a leading separator resolves from the current folder.
std::int32_t TDIRManager::FindByName(std::string_view FileName) const {
    return FDIR.FindFileByName(FileName, CurrentDir);
}

std::string TDIRManager::GetFullFilePath(std::int32_t ItemNo) const { return FDIR.GetFullFilePath(ItemNo); }

// The root counts as a folder; files and deleted folders do not.
bool TDIRManager::IsFolderOrRoot(std::int32_t item_no) const {
    if (item_no == -1) return true;
    if (item_no < 0 || item_no >= FDIR.GetItemCount()) return false;
    const TDirectoryElement& e = FDIR.Item(item_no);
    return e.IsFolder && !e.IsDeleted;
}

// An empty folder part, as SplitFilePath gives for a bare name, means the current folder.
std::int32_t TDIRManager::ResolveFolder(std::string_view folder) const {
    return folder.empty() ? CurrentDir : FindByName(folder);
}

// Drops trailing components until a path resolves: "a\b\c" with only "a" present yields "a"; an
// absolute path ends at the root through "\", a relative one at the current folder.
std::int32_t TDIRManager::DeepestExistingFolder(std::string_view folder) const {
    std::string path(folder), parent, name;
    while (true) {
        const std::int32_t found = FindByName(path);
        if (found >= -1) return found;
        SplitFilePath(path, parent, name);
        if (parent.empty()) return CurrentDir;
        path = parent;
    }
}

std::int32_t TDIRManager::FileCreate(std::string_view FileName, std::string_view Password, std::string_view Question,
                                     std::string_view Answer, std::uint32_t Attributes) {
    // Only AddItemNo sets FLastError, so after a -1 it tells a full volume from a refused name or
    // folder.
    FLastError = 0;
    if (IsSingleSeparator(FileName)) return -1;
    std::string folder, name;
    SplitFilePath(FileName, folder, name);
    // An invalid name raises instead of returning -1.
    CheckNewName("TDIRManager.FileCreate", name);
    const std::int32_t parent = ResolveFolder(folder);
    // Any record of that name in the folder, file or folder, blocks creation, case ignored.
    if (!IsFolderOrRoot(parent) || FDIR.FindFileByName(name, parent) >= 0) return -1;
    TDirectoryElement e = NewRecord(name, parent);
    // The directory attribute cannot be given to a file.
    e.Attributes |= Attributes & ~faDirectory;
    if (!Password.empty()) {
        e.EncMethod = 1;
        MakePasswordHeader(e.PasswordHeader, Password, Question, Answer);
    }
    return AddItemNo(e);
}

// Returns the record number as handle; each successful call raises the open count by one, which
// FileClose takes back and which blocks RenameItem while above zero.
std::int32_t TDIRManager::FileOpen(std::string_view FileName, std::string_view Password, std::string& Key) {
    const std::int32_t item_no = FindByName(FileName);
    if (item_no < 0) return -1;
    TDirectoryElement e = FDIR.Item(item_no);
    if (e.IsFolder) return -1;
    Key.clear();
    if (e.EncMethod) DecodeVolumeKey(e.PasswordHeader, Password, Key);
    // The access time has a 2-second step: an opening within the same step changes no byte, and
    // its page is not written again (which would touch the volume file's modification time).
    const std::int64_t now = NowFileTime();
    if (!PFMHandle.ReadOnly() && e.LastAccessTime != now) {
        e.LastAccessTime = now;
        WriteItem(item_no, e);
    }
    ++FOpenedFiles[static_cast<std::size_t>(item_no)];
    return item_no;
}

// Unknown numbers are ignored and the count never drops below zero, so an extra close changes
// nothing.
void TDIRManager::FileClose(std::int32_t ItemNo) {
    if (ItemNo < 0 || ItemNo >= FDIR.GetItemCount()) return;
    std::int32_t& count = FOpenedFiles[static_cast<std::size_t>(ItemNo)];
    if (count > 0) --count;
}

// -1 for a number outside the directory.
std::int32_t TDIRManager::GetOpenFiles(std::int32_t ItemNo) const {
    if (ItemNo < 0 || ItemNo >= FDIR.GetItemCount()) return -1;
    return FOpenedFiles[static_cast<std::size_t>(ItemNo)];
}

bool TDIRManager::RenameFile(std::string_view OldName, std::string_view NewName) {
    return RenameItem(OldName, NewName, std::nullopt);
}

bool TDIRManager::RenameFile(std::string_view OldName, std::string_view NewName, std::uint32_t Attributes) {
    return RenameItem(OldName, NewName, Attributes);
}

// Renames or moves a file or folder, creating NewName's folders when they are missing. Fails when
// the source is missing or open, or when the target path names another existing record.
bool TDIRManager::RenameItem(std::string_view OldName, std::string_view NewName, std::optional<std::uint32_t> attributes) {
    const std::int32_t item_no = FindByName(OldName);
    if (item_no < 0 || FOpenedFiles[static_cast<std::size_t>(item_no)] > 0) return false;
    const std::int32_t existing = FindByName(NewName);
    // The target may resolve to the item itself, which allows a change of case only, e.g. "a.txt"
    // to "A.TXT"; "\" resolves to the root and is refused.
    if (existing >= -1 && existing != item_no) return false;
    std::string folder, name;
    SplitFilePath(NewName, folder, name);
    CheckNewName("TDIRManager.RenameFile", name);
    const bool is_folder = FDIR.Item(item_no).IsFolder != 0;
    // Checked before any folder is created: new folders would all lie below the deepest existing one.
    if (is_folder && FDIR.IsInSubtree(folder.empty() ? CurrentDir : DeepestExistingFolder(folder), item_no))
        return false;
    // A folder part that does not resolve is created with ForceDirectories and then resolved
    // again.
    std::int32_t parent = ResolveFolder(folder);
    if (parent < -1) {
        if (!ForceDirectories(folder)) return false;
        parent = ResolveFolder(folder);
    }
    // The subtree check is repeated on the folder actually resolved.
    if (!IsFolderOrRoot(parent) || (is_folder && FDIR.IsInSubtree(parent, item_no))) return false;
    TDirectoryElement e = FDIR.Item(item_no);
    e.FileName = name;
    e.ParentID = parent;
    // Given attributes replace the old ones, with the directory bit kept matching the record, and
    // the times stay; without them the modification and access times become now.
    if (attributes)
        e.Attributes = (*attributes & ~faDirectory) | (e.IsFolder ? faDirectory : 0);
    else
        e.LastModifiedTime = e.LastAccessTime = NowFileTime();
    WriteItem(item_no, e);
    return true;
}

bool TDIRManager::RestorePasswordByControlAnswer(std::string_view FileName, std::string_view Answer,
                                                 std::string& Password) const {
    // Only an encrypted record has a control answer; others give false.
    const std::int32_t item_no = FindByName(FileName);
    if (item_no < 0 || !FDIR.Item(item_no).EncMethod) return false;
    return DecodePasswordByAnswer(FDIR.Item(item_no).PasswordHeader, Answer, Password);
}

// A record without encryption accepts any password; the decoded key is wiped at once and only the
// verdict kept.
bool TDIRManager::IsPasswordValid(std::string_view FileName, std::string_view Password) const {
    const std::int32_t item_no = FindByName(FileName);
    if (item_no < 0) return false;
    const TDirectoryElement& e = FDIR.Item(item_no);
    if (!e.EncMethod) return true;
    std::string key;
    const bool valid = DecodeVolumeKey(e.PasswordHeader, Password, key);
    SecureWipe(key);
    return valid;
}

// Empty for a missing or unencrypted record.
std::string TDIRManager::GetControlQuestion(std::string_view FileName) const {
    const std::int32_t item_no = FindByName(FileName);
    if (item_no < 0 || !FDIR.Item(item_no).EncMethod) return {};
    return DecodeControlQuestion(FDIR.Item(item_no).PasswordHeader);
}

// The header is copied even when the record is not encrypted.
bool TDIRManager::GetPasswordHeader(std::string_view FileName, TPasswordHeader& passHeader) const {
    const std::int32_t item_no = FindByName(FileName);
    if (item_no < 0) return false;
    passHeader = FDIR.Item(item_no).PasswordHeader;
    return true;
}

// Only the header is replaced; EncMethod stays as it was.
bool TDIRManager::SetPasswordHeader(std::string_view FileName, const TPasswordHeader& passHeader) {
    const std::int32_t item_no = FindByName(FileName);
    if (item_no < 0) return false;
    TDirectoryElement e = FDIR.Item(item_no);
    e.PasswordHeader = passHeader;
    WriteItem(item_no, e);
    return true;
}

bool TDIRManager::IsFileEncrypted(std::string_view FileName) const {
    const std::int32_t item_no = FindByName(FileName);
    return item_no >= 0 && FDIR.Item(item_no).EncMethod != 0;
}

std::int32_t TDIRManager::FindFirst(std::string_view Path, std::uint32_t Attr, TSearchRec& F) {
    // Hidden, system, volume and directory entries are listed only when Attr asks for them, and
    // other attributes never exclude: Attr = faDirectory drops hidden, system and volume entries
    // but lists folders.
    const std::uint32_t exclude = (faHidden | faSysFile | faVolumeID | faDirectory) & ~Attr;
    std::string folder, mask;
    // The last component is the mask: "\docs\*.txt" searches folder "\docs" for "*.txt".
    SplitFilePath(Path, folder, mask);
    const std::int32_t folder_no = ResolveFolder(folder);
    if (folder_no < -1) {
        F.FindHandle = -1;
        return kSearchFolderNotFound;
    }
    return FDIR.FindFirst(folder_no, mask, exclude, F);
}

std::int32_t TDIRManager::FindNext(TSearchRec& F) { return FDIR.FindNext(F); }

void TDIRManager::FindClose(TSearchRec& F) { FDIR.FindClose(F); }

bool TDIRManager::SetCurrentDir(std::string_view Dir) {
    // The path resolves from the current folder; "\" makes the root current with the path "\".
    const std::int32_t item_no = FindByName(Dir);
    if (!IsFolderOrRoot(item_no)) return false;
    CurrentDir = item_no;
    CurrentPath = GetFullFilePath(item_no);
    return true;
}

bool TDIRManager::RemoveDir(std::string_view Dir) {
    const std::int32_t item_no = FindByName(Dir);
    // Refuses the root, files, and any folder that is or holds the current folder.
    if (item_no < 0 || !IsFolderOrRoot(item_no) || FDIR.IsInSubtree(CurrentDir, item_no)) return false;
    TDirectoryElement key;
    key.ParentID = item_no;
    // The parent index holds live records only, so deleted children do not count as entries.
    if (FDIR.FindPositionForInsert(key, 0, false, false, true) >= 0) return false;  // holds entries
    TDirectoryElement e = FDIR.Item(item_no);
    // The record stays as a deleted slot, which AddItemNo reuses.
    e.IsDeleted = 1;
    e.LastModifiedTime = e.LastAccessTime = NowFileTime();
    WriteItem(item_no, e);
    return true;
}

bool TDIRManager::CreateDir(std::string_view Dir) {
    // Same checks as FileCreate; false covers a refused name or folder and, with FLastError
    // kDirectoryOutOfSpace, a full volume, while an invalid name raises.
    FLastError = 0;
    if (IsSingleSeparator(Dir)) return false;
    std::string folder, name;
    SplitFilePath(Dir, folder, name);
    CheckNewName("TDIRManager.CreateDir", name);
    const std::int32_t parent = ResolveFolder(folder);
    if (!IsFolderOrRoot(parent) || FDIR.FindFileByName(name, parent) >= 0) return false;
    TDirectoryElement e = NewRecord(name, parent);
    e.Attributes = faDirectory;
    e.IsFolder = 1;
    return AddItemNo(e) >= 0;
}

// Creates the missing folders of Dir outermost first, by recursion on the folder part, and returns
// whether Dir ends up as a folder; a parent that cannot be made raises instead of returning false.
bool TDIRManager::ForceDirectories(std::string_view Dir) {
    FLastError = 0;
    if (Dir.empty()) return false;
    if (IsSingleSeparator(Dir)) return true;
    std::string folder, name;
    SplitFilePath(Dir, folder, name);
    if (!folder.empty() && !ForceDirectories(folder))
        throw Exception("TDIRManager.ForceDirectories - ForceDirectories error!");
    const std::int32_t found = FindByName(Dir);
    // An existing path of any kind stops here, and a file of that name gives false.
    if (found >= -1) return IsFolderOrRoot(found);
    return CreateDir(Dir);
}

bool TDIRManager::DirectoryExists(std::string_view Name) {
    // The root under either separator and "." always exist.
    if (Name == "\\" || Name == "/" || Name == ".") return true;
    TSearchRec F;
    // Name's last component acts as the search mask, and only the first entry found is checked for
    // the directory bit; the search is closed also when nothing was found.
    const bool found = FindFirst(Name, faDirectory, F) == 0 && (F.Attr & faDirectory) != 0;
    FindClose(F);
    return found;
}

}  // namespace kelo
