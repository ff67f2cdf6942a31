// TUserFilePageMapManager: the page maps of the files inside a volume. A file's data pages are
// listed, in file order, in a chain of map pages (PageType 5) starting at the directory record's
// FirstMapPageNo. Builds on TPageFileManager for the map pages and TFreeSpaceManager for the pages.
#pragma once

#include <cstdint>

#include "volume/DirectoryFormat.h"
#include "volume/FreeSpaceManager.h"
#include "volume/KSFSArrays.h"
#include "volume/PageFileManager.h"

namespace kelo {

// Map page data: PagesPerMapPage = (page data size) div 4 signed 32-bit little-endian page
// numbers; entry j of map page i is data page i * PagesPerMapPage + j of the file; entries past
// the file's data page count carry nothing. NextPageNo links the chain, -1 on the last map page.
// Data page n (PageType 6) holds the file bytes n * D to n * D + D - 1, D the page data size.
//
// The number of data pages is ceiling(FileSize / D), the number of map pages
// ceiling(data pages / PagesPerMapPage); FirstMapPageNo -1 means the file has no pages at all.
// The manager changes FileRec.FirstMapPageNo but never FileSize: the caller sets the size and
// saves the record after a successful SetSize or GetPages.
class TUserFilePageMapManager {
public:
    // FLastError after the free-space manager refused pages (the volume cannot grow).
    static constexpr std::int32_t kNoFreePages = -17;
    // Both caches are emptied when one of them holds more than this many files.
    static constexpr std::int32_t kMaxCachedFiles = 100;

    TUserFilePageMapManager(TPageFileManager& pfm, TFreeSpaceManager& fsm);
    TUserFilePageMapManager(const TUserFilePageMapManager&) = delete;
    TUserFilePageMapManager& operator=(const TUserFilePageMapManager&) = delete;

    // Fills pages with the data pages of the file that cover the bytes offset to offset + size;
    // with allocation allowed, first grows the file to offset + size (new pages are zeroed).
    // The list runs from page offset div D to (offset + size) div D inclusive, as far as the file
    // has pages. Returns false when growing failed (LastError() tells why); the file's pages,
    // FirstMapPageNo and the caches are then as before the call.
    bool GetPages(TDirectoryElement& FileRec, std::int64_t offset, std::int64_t size, bool is_allocate_allowed,
                  TIntegerArray& pages);
    // Makes the file's page count fit new_size bytes, appending or returning pages at the end.
    // With write_appended_pages every appended data page is written as zeros. Returns false when
    // the pages could not be taken (LastError() -17) or a page could not be written (LastError()
    // the page code), leaving the file as it was. Shrinking first ends the chain at the new last
    // map page and then returns the pages; a failure of that write is left in LastError() only
    // and the file keeps its pages (nothing past the caller's new size reads them).
    // A damaged map raises (see GetMaps in the .cpp for the texts).
    bool SetSize(TDirectoryElement& FileRec, std::int64_t new_size, bool write_appended_pages);

    std::int32_t LastError() const { return FLastError; }
    std::int32_t GetPagesPerMapPage() const { return PagesPerMapPage; }

private:
    // The cached map page list (chain order) and data page list (file order) of the file,
    // loaded from the chain when not cached. The pointers stay valid until the file loses all its
    // pages: caches are emptied only when a file that is not cached has to be loaded.
    void GetMaps(const TDirectoryElement& FileRec, TIntegerArray*& map_pages, TIntegerArray*& data_pages);
    bool AppendPages(TDirectoryElement& FileRec, std::int32_t page_count, bool write_appended_pages);
    void DeletePagesFromEOF(TDirectoryElement& FileRec, std::int32_t page_count);
    // Writes map page index (page page_no) listing data pages of the first data_count of the list.
    bool WriteMap(std::int32_t index, std::int32_t page_no, std::int32_t next_page_no, const TIntegerArray& data_pages,
                  std::int32_t data_count, PageWrite how);
    // Writes map pages first to first + count - 1 from the lists; false when a write fails.
    bool WriteMaps(std::int32_t first, std::int32_t count, const TIntegerArray& data_pages,
                   const TIntegerArray& map_pages, PageWrite how = PageWrite::InPlace);
    bool WriteZeroPages(const TIntegerArray& pages);
    bool IsValidMapEntry(std::int32_t page_no);
    void LoadMaps(const TDirectoryElement& FileRec, TIntegerArray& map_pages, TIntegerArray& data_pages);

    TPageFileManager& PFMHandle;  // not owned
    std::int32_t FLastError = 0;
    TFreeSpaceManager& FSMHandle;             // not owned
    TSortedPtrArray<TIntegerArray> UFPMMaps;  // FirstMapPageNo -> map page numbers
    TSortedPtrArray<TIntegerArray> UFMaps;    // FirstMapPageNo -> data page numbers
    std::int32_t PagesPerMapPage = 0;
    TIntegerArray TempPages;  // the pages of one request to the free-space manager
};

}  // namespace kelo
