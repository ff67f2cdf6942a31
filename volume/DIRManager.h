// The directory of a volume: TDIRArray holds every directory record in memory with a name index
// and a parent index; TDIRManager loads the chain of directory pages, writes every change through
// to its page at once, resolves paths and offers the file and folder operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "volume/DirectoryFormat.h"
#include "volume/KSFSArrays.h"

namespace kelo {

class TPageFileManager;
class TFreeSpaceManager;

// File attribute bits of directory records and search records.
constexpr std::uint32_t faReadOnly = 0x01, faHidden = 0x02, faSysFile = 0x04, faVolumeID = 0x08, faDirectory = 0x10,
                        faArchive = 0x20, faAnyFile = 0x3F;

// Results of the search operations (0 = an entry was found).
constexpr std::int32_t kSearchFolderNotFound = -2, kSearchClosed = -4, kSearchNoMoreFiles = -5;
// FLastError when the volume cannot give a new directory page.
constexpr std::int32_t kDirectoryOutOfSpace = -17;

// The find data of a search record: the entry's attributes, file times, size and name.
struct TFindData {
    std::uint32_t Attributes = 0;
    std::int64_t CreationTime = 0;
    std::int64_t LastAccessTime = 0;
    std::int64_t LastWriteTime = 0;
    std::int64_t FileSize = 0;
    std::string FileName;
};

// The search record of FindFirst / FindNext / FindClose.
struct TSearchRec {
    std::int32_t Time = 0;  // local DOS date-time of the last modification (-1 when out of range)
    std::int64_t Size = 0;
    std::uint32_t Attr = 0;
    std::string Name;
    std::uint32_t ExcludeAttr = 0;
    std::int32_t FindHandle = -1;  // the search slot; -1 when no search is open
    TFindData FindData;
};

// Process-wide: new directory pages come from uniform extents once a directory has more than
// this many pages (initially 8; the database file store sets the volume's extent page count).
std::int32_t DirectoryExtentThreshold();
void SetDirectoryExtentThreshold(std::int32_t value);

// Splits a volume path into its folder part and its name: the last separator ('\' or '/') before
// the final character divides them and a trailing separator is dropped from the name. Without
// such a separator the folder part is empty; a separator at position 0 gives the root "\".
void SplitFilePath(std::string_view path, std::string& folder, std::string& name);

// Why name cannot be a record's name (empty, a control character or path separator, longer than
// the name field, "." or ".."); empty when it can. Names from callers and names read from disk
// obey the same rules: searches do not list a record whose name breaks them.
std::string NameProblem(std::string_view name);

// Whether a decoded record can be what it claims: flags of 0 or 1, a name ending in its field
// (and not empty when live), a parent and a first map page that can exist, a size not negative.
// Records deciphered with a wrong key, or torn, fail it with near certainty.
bool IsPlausibleRecord(const TDirectoryElement& e, std::int32_t record_count);

// How a directory is loaded: Strict raises on any damage; Salvage (for a repair) keeps the records
// that still read: a page that fails its checksum gives its plausible records, the chain ends at
// the first page that cannot be read or is no directory page, and what was lost is reported.
enum class DirectoryLoad : std::uint8_t { Strict, Salvage };

// Search-pattern matching of names: "*.*" matches every name, '*' any run, '?' one character,
// other characters ignoring ASCII case; the whole name must match.
bool MatchesMask(std::string_view name, std::string_view mask);

// The directory records in memory. Record numbers are positions in Items and never change while
// a record exists. NameIndex and ParentIndex list the live records, sorted by (name ignoring
// ASCII case, record number) and by (ParentID, record number).
class TDIRArray {
public:
    TDIRArray() = default;
    TDIRArray(const TDIRArray&) = delete;
    TDIRArray& operator=(const TDIRArray&) = delete;

    // Reserves room for new_size records; fewer than ItemCount raises.
    void SetSize(std::int32_t new_size);
    // Replaces every record (open searches end) and builds the indexes.
    void Assign(std::vector<TDirectoryElement> items);
    // Rebuilds both indexes from the live records.
    void BuildIndexes();
    // Position in NameIndex (by_name) or ParentIndex of the entry for record item_no holding
    // value. insert: where the entry belongs. Otherwise with first: the first entry with value's
    // key (name or ParentID), whatever its record number; without first: the entry of item_no.
    // -1 when not found.
    std::int32_t FindPositionForInsert(const TDirectoryElement& value, std::int32_t item_no, bool by_name, bool insert,
                                       bool first) const;
    // Resolves a path from start_dir (-1 = root): a record number >= 0, -1 for the root, or -2 / -3
    // when not found (see TDIRManager).
    std::int32_t FindFileByName(std::string_view file_name, std::int32_t start_dir) const;
    // "\" for the root or a bad number; else "\a\b\name". An upward walk never takes more than
    // ItemCount steps, so a parent cycle cannot hang it.
    std::string GetFullFilePath(std::int32_t item_no) const;
    // True when folder is item_no or lies below it (bounded upward walk from folder).
    bool IsInSubtree(std::int32_t folder, std::int32_t item_no) const;
    void PrepareSearchRecord(std::int32_t item_no, TSearchRec& F) const;
    // Collects the live children of parent_id whose attributes avoid exclude_attr and whose names
    // match mask and pass NameProblem, in index order; fills F with the first. 0, or kSearchNoMoreFiles (slot freed).
    std::int32_t FindFirst(std::int32_t parent_id, std::string_view mask, std::uint32_t exclude_attr, TSearchRec& F);
    std::int32_t FindNext(TSearchRec& F);
    void FindClose(TSearchRec& F);
    // Appends a record (indexed when live); returns its record number.
    std::int32_t AppendItem(const TDirectoryElement& item);
    // Replaces a record and moves its index entries: a record that becomes deleted leaves the
    // indexes, one that comes back is inserted.
    void UpdateItem(std::int32_t item_no, const TDirectoryElement& item);
    void ReadItem(std::int32_t item_no, TDirectoryElement& item) const;
    const TDirectoryElement& Item(std::int32_t item_no) const;

    std::int32_t GetItemCount() const { return ItemCount; }
    std::int32_t GetIndexElementsCount() const { return IndexElementsCount; }
    const TIntegerArray& GetNameIndex() const { return NameIndex; }
    const TIntegerArray& GetParentIndex() const { return ParentIndex; }
    // Lowest deleted record number, -1 when none.
    std::int32_t FirstDeletedItem() const;

private:
    // One open search: the record numbers found and the next one to hand out.
    struct FoundList {
        bool InUse = false;
        std::int32_t Next = 0;
        TIntegerArray Records;
    };
    void IndexInsert(std::int32_t item_no);
    void IndexRemove(std::int32_t item_no, const TDirectoryElement& old);
    bool Less(std::int32_t a_no, const TDirectoryElement& a, std::int32_t b_no, bool by_name) const;
    FoundList* OpenSearch(const TSearchRec& F);

    std::int32_t AllocBy = 16;
    std::int32_t MaxAllocBy = 1024;
    std::int32_t AllocItemCount = 0;
    std::vector<FoundList> FoundItems;
    std::vector<TDirectoryElement> Items;
    TIntegerArray NameIndex;
    TIntegerArray ParentIndex;
    std::int32_t FoundItemCount = 0;
    std::int32_t ItemCount = 0;
    std::int32_t IndexElementsCount = 0;
};

// Names given to FileCreate, CreateDir, ForceDirectories and RenameFile must pass NameProblem;
// other names raise kelo::Exception saying why. Lookups of paths never raise for a bad name:
// what cannot exist is simply not found.
void CheckNewName(const std::string& operation, std::string_view name);

class TDIRManager {
public:
    // Loads the directory at once.
    TDIRManager(TPageFileManager& pfm, TFreeSpaceManager& fsm, DirectoryLoad how = DirectoryLoad::Strict);
    TDIRManager(const TDIRManager&) = delete;
    TDIRManager& operator=(const TDIRManager&) = delete;

    // Reads the chain of directory pages into memory. Damage (a page that cannot be read or is not
    // a directory page, a chain that repeats a page, a count the pages cannot hold, a name without
    // its zero, a parent that is not -1 or a live folder) raises and leaves the header untouched.
    void Load();
    // Salvage: what was damaged and lost, one line each ending CR LF; empty for a whole directory.
    const std::string& SalvageReport() const { return FSalvageReport; }
    // Stores a record in the first deleted slot or appends it (taking a new page when the last
    // one is full). false with FLastError kDirectoryOutOfSpace when the volume cannot grow.
    bool AddItem(const TDirectoryElement& item);
    void ReadItem(std::int32_t ItemNo, TDirectoryElement& item) const;
    void WriteItem(std::int32_t ItemNo, const TDirectoryElement& item);
    // Resolves a path relative to the current folder: >= 0 a record, -1 the root, below -1 not found.
    std::int32_t FindByName(std::string_view FileName) const;
    std::string GetFullFilePath(std::int32_t ItemNo) const;

    // Returns the new record number, or -1 when the folder is missing or the name exists.
    std::int32_t FileCreate(std::string_view FileName, std::string_view Password, std::string_view Question,
                            std::string_view Answer, std::uint32_t Attributes = 0);
    // Returns the record number (open count + 1) or -1 for a folder or a missing name. Key receives
    // the file's own key when it has a password (a wrong password gives a wrong key), else empty.
    // A writable volume records the access time, writing the record only when that time moved.
    std::int32_t FileOpen(std::string_view FileName, std::string_view Password, std::string& Key);
    void FileClose(std::int32_t ItemNo);
    // Writes the record once with its new name, parent and times. Refused: a missing or open
    // OldName, a NewName naming another entry, a folder moved into its own subtree.
    bool RenameFile(std::string_view OldName, std::string_view NewName);
    // The same, but the record takes Attributes in the same write and keeps its times: it puts
    // content in place under its name (see TKSingleFileSystem::CommitFileReplace).
    bool RenameFile(std::string_view OldName, std::string_view NewName, std::uint32_t Attributes);
    // The open count of a record, -1 for a bad number.
    std::int32_t GetOpenFiles(std::int32_t ItemNo) const;

    bool RestorePasswordByControlAnswer(std::string_view FileName, std::string_view Answer,
                                        std::string& Password) const;
    // True for a file without its own password; false for a missing file.
    bool IsPasswordValid(std::string_view FileName, std::string_view Password) const;
    std::string GetControlQuestion(std::string_view FileName) const;
    bool GetPasswordHeader(std::string_view FileName, TPasswordHeader& passHeader) const;
    bool SetPasswordHeader(std::string_view FileName, const TPasswordHeader& passHeader);
    bool IsFileEncrypted(std::string_view FileName) const;

    // 0 and F filled, kSearchFolderNotFound, or kSearchNoMoreFiles; after a failure F holds no
    // search. FindNext: 0, kSearchNoMoreFiles, or kSearchClosed.
    std::int32_t FindFirst(std::string_view Path, std::uint32_t Attr, TSearchRec& F);
    std::int32_t FindNext(TSearchRec& F);
    void FindClose(TSearchRec& F);
    const std::string& GetCurrentDir() const { return CurrentPath; }
    bool SetCurrentDir(std::string_view Dir);
    // Refuses a missing folder, a file, a folder that holds entries, and the current folder.
    bool RemoveDir(std::string_view Dir);
    bool CreateDir(std::string_view Dir);
    // Creates every missing folder of Dir; true when Dir is then a folder.
    bool ForceDirectories(std::string_view Dir);
    bool DirectoryExists(std::string_view Name);

    std::int32_t LastError() const { return FLastError; }
    std::int32_t ItemCount() const { return FDIR.GetItemCount(); }
    std::int32_t DIRElementsPerPage() const { return FDIRElementsPerPage; }
    std::int32_t DIRPageSize() const { return FDIRPageSize; }
    // Page numbers of the directory pages in chain order.
    const TIntegerArray& GetDIRPageMap() const { return DIRPageMap; }
    const TDIRArray& DIR() const { return FDIR; }

private:
    // Writes directory page page_index (page page_no) from the records in memory, with replacement
    // standing in for record replace_no, over record_count records; the header of an existing
    // page is read first and must be a directory page header.
    void SavePage(std::int32_t page_no, std::int32_t page_index, bool existing, std::int32_t replace_no,
                  const TDirectoryElement& replacement, std::int32_t record_count, const std::string& operation);
    // AddItem returning the record number used, -1 when out of space.
    std::int32_t AddItemNo(const TDirectoryElement& item);
    bool RenameItem(std::string_view OldName, std::string_view NewName, std::optional<std::uint32_t> attributes);
    std::int32_t ResolveFolder(std::string_view folder) const;
    std::int32_t DeepestExistingFolder(std::string_view folder) const;
    bool IsFolderOrRoot(std::int32_t item_no) const;

    TFreeSpaceManager& FSMHandle;  // not owned
    TIntegerArray DIRPageMap;
    std::int32_t FDIRElementsPerPage = 0;
    std::int32_t FDIRPageSize = 0;
    TPageFileManager& PFMHandle;  // not owned
    TDIRArray FDIR;
    std::vector<std::int32_t> FOpenedFiles;
    std::int32_t FLastError = 0;
    void Salvage();

    std::string FSalvageReport;
    std::string CurrentPath = "\\";
    std::int32_t CurrentDir = -1;
};

}  // namespace kelo
