// TFreeSpaceManager: which pages of a volume are free. Space is managed in extents of
// ExtentPageCount pages through three bitmaps stored in the volume: PFS (a bit per page, 1 = free),
// GAM (a bit per extent, 1 = wholly free) and SGAM (a bit per extent, 1 = mixed: shared, may hold
// free pages). Works through TPageFileManager, whose header counters it updates.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "volume/KSFSArrays.h"
#include "volume/PageFileManager.h"

namespace kelo {

class TFreeSpaceManager {
public:
    // Computes the geometry, checks that the PFS and GAM pages named by the header cover the
    // volume and loads them (their page reads and page types are checked; damage raises).
    explicit TFreeSpaceManager(TPageFileManager& pfm);
    TFreeSpaceManager(const TFreeSpaceManager&) = delete;
    TFreeSpaceManager& operator=(const TFreeSpaceManager&) = delete;

    // Fills pages with page_count page numbers taken from the free space, growing the volume when
    // needed. start_page_no hints the extent to take from first. Returns false when the volume
    // cannot grow (disk full); on false or on an exception the bitmaps, counters and the volume
    // header in memory are as they were at entry.
    bool GetPages(std::int32_t page_count, std::int32_t start_page_no, bool uniform, TIntegerArray& pages);
    // Returns the listed pages to the free space (sorts the list); when the highest page in use is
    // freed, the byte file is cut just before it (TOTALPageCount stays). Pages below 1, pages beyond the
    // volume, PFS / GAM / SGAM pages and pages already free are not freed: they are listed in
    // RefusedPages() and reported through OnRefusePage.
    void FreePages(TIntegerArray& pages);
    // Bytes in wholly free extents: FFreeExtentCount * ExtentPageCount * page data size.
    std::int64_t GetFreePageCount() const;

    // Pages refused by the last FreePages call, ascending.
    const TIntegerArray& RefusedPages() const { return FRefusedPages; }
    // Called once for every page FreePages refuses, with the page number and the reason.
    std::function<void(std::int32_t page_no, const std::string& reason)> OnRefusePage;

    // Read-only views for the integrity checker. Page numbers are absolute (page 0 = volume header).
    // True when page_no lies in [1, TOTALPageCount) and its PFS bit says free.
    bool IsPageFree(std::int32_t page_no) const;
    // True when page_no is one of the PFS, GAM or SGAM pages of the volume.
    bool IsSystemPage(std::int32_t page_no) const;
    // GAM / SGAM bit of extent k, for k within the coverage of the loaded GAM pages; false outside.
    bool IsExtentFree(std::int32_t extent) const;
    bool IsExtentMixed(std::int32_t extent) const;
    // The highest page number in use according to PFS, 0 when none.
    std::int32_t LastUsedPage() const;

    const TIntegerArray& GetPFSPageMap() const { return PFSPageMap; }
    const TIntegerArray& GetGAMPageMap() const { return GAMPageMap; }
    std::int32_t PageDataSize() const { return FPageSize; }
    std::int32_t PFSPageSize() const { return FPFSPageSize; }
    std::int32_t PFSExtentsPerPage() const { return FPFSExtentsPerPage; }
    std::int32_t GAMPageSize() const { return FGAMPageSize; }
    std::int32_t GAMExtentsPerPage() const { return FGAMExtentsPerPage; }
    std::int32_t ExtentPageCount() const { return FExtentPageCount; }
    std::int32_t ExtentCount() const { return FExtentCount; }
    std::int32_t PageCount() const { return FPageCount; }
    std::int32_t FreeExtentCount() const { return FFreeExtentCount; }
    std::int32_t MixedExtentCount() const { return FMixedExtentCount; }

private:
    using Bitmap = std::vector<std::uint8_t>;
    struct Undo;
    struct Changes;

    void LoadPFS();
    void LoadGAM();
    void SavePFS(const std::vector<bool>& pages, PageWrite how = PageWrite::InPlace);
    // Writes the dirty GAM pages and their SGAM pages; sgam_first when extents are being freed.
    void SaveGAM(const std::vector<bool>& pages, bool sgam_first = false, PageWrite how = PageWrite::InPlace);
    bool GetPagesInternal(std::int32_t page_count, std::int32_t start_page_no, bool uniform, TIntegerArray& pages,
                          Changes& changes);
    void TakeFromExtent(std::int32_t extent, std::int32_t page_count, bool uniform, TIntegerArray& pages,
                        Changes& changes);
    std::int32_t AddExtents(std::int32_t needed, bool uniform, Changes& changes);
    void MarkExtentIfEmpty(std::int32_t extent, Changes& changes);
    void Restore(const Undo& undo);
    void RefusePage(std::int32_t page_no, const std::string& reason);

    bool ReadBitmapPage(std::int32_t page_no, std::int32_t size, PageType type, Bitmap& dest);
    bool WriteBitmapPage(std::int32_t page_no, std::int32_t size, PageType type, const std::uint8_t* src,
                         PageWrite how = PageWrite::InPlace);

    // Bit access; r is a relative page index, k an extent.
    std::int64_t PFSCoverage() const;  // relative pages covered by the PFS pages
    std::int64_t GAMCoverage() const;  // extents covered by the GAM pages
    bool PFSBit(std::int64_t r) const;
    void SetPFSBit(std::int64_t r, bool value);
    bool GAMBit(std::int64_t k) const;
    bool SGAMBit(std::int64_t k) const;
    void SetRawExtentBits(std::int64_t k, bool gam, bool sgam);
    // Sets the GAM and SGAM bits of an extent of the volume, marks its GAM page dirty and moves the
    // counters by the bits that really change.
    void SetExtentBits(std::int64_t k, bool gam, bool sgam, Changes& changes);
    void MarkPFSDirty(std::int32_t index, Changes& changes);
    void MarkGAMDirty(std::int32_t index, Changes& changes);

    TPageFileManager& PFMHandle;  // not owned
    Bitmap PFS;
    Bitmap GAM;
    Bitmap SGAM;
    TIntegerArray PFSPageMap;
    TIntegerArray GAMPageMap;
    std::int32_t FPageSize = 0;
    std::int32_t FGAMPageSize = 0;
    std::int32_t FGAMExtentsPerPage = 0;
    std::int32_t FPFSExtentsPerPage = 0;
    std::int32_t FPFSPageSize = 0;
    std::int32_t FExtentPageCount = 0;
    std::int32_t FFreeExtentCount = 0;
    std::int32_t FMixedExtentCount = 0;
    std::int32_t FExtentCount = 0;
    std::int32_t FPageCount = 0;
    std::int32_t FScanFrom = 0;  // no extent below it is free or mixed (a search hint, in memory only)
    TIntegerArray FRefusedPages;
};

}  // namespace kelo
