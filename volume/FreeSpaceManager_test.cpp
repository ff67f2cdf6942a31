#include "volume/FreeSpaceManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "platform/FaultyFile.h"
#include "platform/FileSystem.h"
#include "volume/KSFSFile.h"

namespace kelo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// A start page whose extent lies before the volume: no hint.
constexpr std::int32_t kNoHint = -1000000;

std::unique_ptr<TPageFileManager> NewMemoryVolume(std::int32_t page_size, std::int32_t extent,
                                                  std::string_view password = "") {
    return std::make_unique<TPageFileManager>("memory.kvol", kFileModeCreate, password, "", "", true, page_size, extent,
                                              -1);
}

std::unique_ptr<TPageFileManager> OpenVolume(const std::string& path, std::uint32_t mode,
                                             std::string_view password = "") {
    return std::make_unique<TPageFileManager>(path, mode, password, "", "", false, 4096, 8, -1);
}

std::vector<std::int32_t> Take(TFreeSpaceManager& fsm, std::int32_t count, std::int32_t start, bool uniform) {
    TIntegerArray pages;
    EXPECT_TRUE(fsm.GetPages(count, start, uniform, pages));
    return pages.Items();
}

void Free(TFreeSpaceManager& fsm, std::vector<std::int32_t> list) {
    TIntegerArray pages;
    pages.Items() = std::move(list);
    fsm.FreePages(pages);
}

// Everything the manager and the header say about free space, to compare before and after.
struct FsmState {
    std::vector<bool> free_pages;
    std::vector<bool> free_extents;
    std::vector<bool> mixed_extents;
    std::int32_t free_count, mixed_count, extent_count, page_count;
    std::vector<std::int32_t> pfs_map, gam_map;
    std::int32_t total, pfs_pages, gam_pages;
    bool operator==(const FsmState&) const = default;
};

FsmState Capture(const TFreeSpaceManager& fsm, TPageFileManager& pfm) {
    FsmState s{{},
               {},
               {},
               fsm.FreeExtentCount(),
               fsm.MixedExtentCount(),
               fsm.ExtentCount(),
               fsm.PageCount(),
               fsm.GetPFSPageMap().Items(),
               fsm.GetGAMPageMap().Items(),
               pfm.Header().TOTALPageCount,
               pfm.Header().PFSPageCount,
               pfm.Header().GAMPageCount};
    for (std::int32_t p = 0; p < pfm.Header().TOTALPageCount; ++p) s.free_pages.push_back(fsm.IsPageFree(p));
    for (std::int32_t k = 0; k < fsm.ExtentCount(); ++k) {
        s.free_extents.push_back(fsm.IsExtentFree(k));
        s.mixed_extents.push_back(fsm.IsExtentMixed(k));
    }
    return s;
}

// Counters agree with the bits, system pages are in use, a free extent has only free pages.
void ExpectConsistent(const TFreeSpaceManager& fsm) {
    std::int32_t free_count = 0, mixed_count = 0;
    const std::int32_t e = fsm.ExtentPageCount();
    for (std::int32_t k = 0; k < fsm.ExtentCount(); ++k) {
        free_count += fsm.IsExtentFree(k) ? 1 : 0;
        mixed_count += fsm.IsExtentMixed(k) ? 1 : 0;
        EXPECT_FALSE(fsm.IsExtentFree(k) && fsm.IsExtentMixed(k)) << "extent " << k;
        if (!fsm.IsExtentFree(k)) continue;
        for (std::int32_t i = 0; i < e; ++i) EXPECT_TRUE(fsm.IsPageFree(1 + k * e + i)) << "extent " << k;
    }
    EXPECT_EQ(fsm.FreeExtentCount(), free_count);
    EXPECT_EQ(fsm.MixedExtentCount(), mixed_count);
    for (const std::int32_t p : fsm.GetPFSPageMap()) EXPECT_FALSE(fsm.IsPageFree(p)) << "PFS page " << p;
    for (const std::int32_t p : fsm.GetGAMPageMap()) {
        EXPECT_FALSE(fsm.IsPageFree(p)) << "GAM page " << p;
        EXPECT_FALSE(fsm.IsPageFree(p + 1)) << "SGAM page " << p + 1;
    }
}

// Rewrites a stored bitmap page through the page layer after edit changed its header or data.
void PatchPage(TPageFileManager& pfm, std::int32_t page_no, std::int32_t size,
               const std::function<void(TFFPage&)>& edit) {
    TFFPage page;
    pfm.AllocPageBuffer(page);
    ASSERT_TRUE(pfm.ReadPage(page, page_no, size, "", false));
    edit(page);
    ASSERT_TRUE(pfm.WritePage(page, page_no, size, ""));
}

void SetBit(TFFPage& page, std::int32_t bit, bool value) {
    auto& byte = page.Data[static_cast<std::size_t>(bit / 8)];
    const auto mask = static_cast<std::byte>(1u << (bit % 8));
    byte = value ? (byte | mask) : (byte & ~mask);
}

TEST(TFreeSpaceManager, GeometryOfTheThreeVolumeKinds) {
    struct Case {
        std::int32_t page_size, extent, pfs_extents, gam_extents;
    };
    for (const Case c : {Case{544, 2, 2048, 4096}, Case{4096, 8, 4064, 32512}, Case{8192, 16, 4080, 65280}}) {
        SCOPED_TRACE(c.page_size);
        auto pfm = NewMemoryVolume(c.page_size, c.extent);
        TFreeSpaceManager fsm(*pfm);
        EXPECT_EQ(fsm.PageDataSize(), c.page_size - 32);
        EXPECT_EQ(fsm.PFSPageSize(), c.page_size - 32);
        EXPECT_EQ(fsm.GAMPageSize(), c.page_size - 32);
        EXPECT_EQ(fsm.PFSExtentsPerPage(), c.pfs_extents);
        EXPECT_EQ(fsm.GAMExtentsPerPage(), c.gam_extents);
        EXPECT_EQ(fsm.ExtentCount(), 0);
        EXPECT_EQ(fsm.GetFreePageCount(), 0);
    }
}

// The first requests on a new volume, page for page.
TEST(TFreeSpaceManager, FirstRequestsOfNewVolume) {
    struct Case {
        std::int32_t page_size, extent;
        bool uniform;
        std::int32_t count;
        std::vector<std::int32_t> pages;
        std::int32_t total, free_extents, mixed_extents;
        std::vector<bool> mixed;  // SGAM bit of each extent
    };
    const Case cases[] = {
        // PFS, GAM and SGAM at 1, 2, 3; extent 0 stays mixed.
        {4096, 8, false, 1, {4}, 9, 0, 1, {true}},
        {4096, 8, false, 5, {4, 5, 6, 7, 8}, 9, 0, 0, {false}},
        {4096, 8, false, 6, {4, 5, 6, 7, 8, 9}, 17, 0, 1, {false, true}},
        // Uniform: never from the mixed extent 0; a whole free extent, its rest reachable by hint only.
        {4096, 8, true, 3, {9, 10, 11}, 17, 0, 1, {true, false}},
        {8192, 16, false, 1, {4}, 17, 0, 1, {true}},
        // E = 2: extent 0 is full of system pages, extent 1 holds SGAM and one free page.
        {544, 2, false, 1, {4}, 5, 0, 0, {false, false}},
        {544, 2, true, 1, {5}, 7, 0, 1, {false, true, false}},
        {544, 2, false, 2, {4, 5}, 7, 0, 1, {false, false, true}},
    };
    for (const Case& c : cases) {
        for (const std::string_view password : {"", "secret"}) {
            SCOPED_TRACE(std::to_string(c.page_size) + (c.uniform ? " uniform " : " mixed ") + std::to_string(c.count) +
                         " " + std::string(password));
            auto pfm = NewMemoryVolume(c.page_size, c.extent, password);
            TFreeSpaceManager fsm(*pfm);
            EXPECT_THAT(Take(fsm, c.count, 1, c.uniform), ElementsAreArray(c.pages));
            EXPECT_EQ(pfm->Header().TOTALPageCount, c.total);
            EXPECT_EQ(pfm->Header().PFSPageCount, 1);
            EXPECT_EQ(pfm->Header().GAMPageCount, 1);
            EXPECT_THAT(fsm.GetPFSPageMap().Items(), ElementsAre(1));
            EXPECT_THAT(fsm.GetGAMPageMap().Items(), ElementsAre(2));
            for (const std::int32_t p : {1, 2, 3}) EXPECT_TRUE(fsm.IsSystemPage(p));
            EXPECT_FALSE(fsm.IsSystemPage(4));
            EXPECT_EQ(fsm.FreeExtentCount(), c.free_extents);
            EXPECT_EQ(fsm.MixedExtentCount(), c.mixed_extents);
            for (std::size_t k = 0; k < c.mixed.size(); ++k)
                EXPECT_EQ(fsm.IsExtentMixed(static_cast<std::int32_t>(k)), c.mixed[k]) << "extent " << k;
            ExpectConsistent(fsm);
            // What was saved loads back the same.
            const FsmState before = Capture(fsm, *pfm);
            TFreeSpaceManager reloaded(*pfm);
            EXPECT_EQ(Capture(reloaded, *pfm), before);
        }
    }
}

TEST(TFreeSpaceManager, UniformSkipsMixedExtentsAndHintReachesTheRest) {
    auto pfm = NewMemoryVolume(4096, 8);
    TFreeSpaceManager fsm(*pfm);
    EXPECT_THAT(Take(fsm, 1, kNoHint, false), ElementsAre(4));         // extent 0 mixed, 5..8 free
    EXPECT_THAT(Take(fsm, 3, kNoHint, true), ElementsAre(9, 10, 11));  // a new uniform extent 1
    EXPECT_THAT(Take(fsm, 2, kNoHint, true), ElementsAre(17, 18));     // neither 5.. nor 12.. is offered
    EXPECT_THAT(Take(fsm, 2, kNoHint, false), ElementsAre(5, 6));      // the mixed extent serves mixed requests
    EXPECT_THAT(Take(fsm, 2, 12, false), ElementsAre(12, 13));         // the hint reaches extent 1
    EXPECT_THAT(Take(fsm, 1, 1, true), ElementsAre(7));                // and takes whatever its bits say
    // A hint outside the volume is no hint at all, however far out.
    for (const std::int32_t start : {-100, std::numeric_limits<std::int32_t>::min(), 25, 1 << 30}) {
        SCOPED_TRACE(start);
        auto copy = NewMemoryVolume(4096, 8);
        TFreeSpaceManager other(*copy);
        Take(other, 1, kNoHint, false);
        Take(other, 3, kNoHint, true);
        EXPECT_THAT(Take(other, 1, start, false), ElementsAre(5));
    }
    ExpectConsistent(fsm);
}

TEST(TFreeSpaceManager, CountersMoveOnlyWithTheBits) {
    auto pfm = NewMemoryVolume(4096, 8);
    TFreeSpaceManager fsm(*pfm);
    Take(fsm, 1, 1, false);
    Take(fsm, 1, 1, false);  // extent 0 was mixed already
    EXPECT_EQ(fsm.MixedExtentCount(), 1);
    Take(fsm, 1, 6, true);  // a uniform hint into the mixed extent takes it off the mixed list
    EXPECT_FALSE(fsm.IsExtentMixed(0));
    EXPECT_EQ(fsm.MixedExtentCount(), 0);
    ExpectConsistent(fsm);

    // An extent that GAM calls free while PFS still holds one page in use (damage): freeing that
    // page must not count the extent a second time.
    EXPECT_THAT(Take(fsm, 8, kNoHint, true), ElementsAre(9, 10, 11, 12, 13, 14, 15, 16));
    Free(fsm, {9, 10, 11, 12, 13, 14, 15, 16});
    EXPECT_TRUE(fsm.IsExtentFree(1));
    EXPECT_EQ(fsm.FreeExtentCount(), 1);
    PatchPage(*pfm, 1, fsm.PFSPageSize(), [](TFFPage& page) { SetBit(page, 12 - 1, false); });
    TFreeSpaceManager damaged(*pfm);
    EXPECT_EQ(damaged.FreeExtentCount(), 1);
    Free(damaged, {12});
    EXPECT_TRUE(damaged.RefusedPages().Items().empty());
    EXPECT_EQ(damaged.FreeExtentCount(), 1);
    EXPECT_EQ(damaged.GetFreePageCount(), 8 * 4064);
    ExpectConsistent(damaged);
}

TEST(TFreeSpaceManager, FreeingAWholeExtentMakesItFreeAgain) {
    for (const std::string_view password : {"", "secret"}) {
        SCOPED_TRACE(password);
        auto pfm = NewMemoryVolume(4096, 8, password);
        TFreeSpaceManager fsm(*pfm);
        Take(fsm, 1, 1, false);
        EXPECT_THAT(Take(fsm, 12, 1, false), ElementsAre(5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16));
        EXPECT_EQ(fsm.FreeExtentCount(), 0);
        Free(fsm, {12, 9, 10, 11});  // part of extent 1: nothing changes for the extent
        EXPECT_FALSE(fsm.IsExtentFree(1));
        Free(fsm, {16, 13, 15, 14});
        EXPECT_TRUE(fsm.IsExtentFree(1));
        EXPECT_EQ(fsm.FreeExtentCount(), 1);
        EXPECT_EQ(fsm.GetFreePageCount(), 8 * 4064);
        ExpectConsistent(fsm);
        const FsmState before = Capture(fsm, *pfm);
        TFreeSpaceManager reloaded(*pfm);
        EXPECT_EQ(Capture(reloaded, *pfm), before);
        // A uniform request takes the free extent again.
        EXPECT_THAT(Take(reloaded, 2, 1, true), ElementsAre(9, 10));
    }
}

TEST(TFreeSpaceManager, FreeingTheHighestPageCutsTheFileAndItIsWrittenAgain) {
    TempDirectory dir;
    const std::string path = dir.File("cut.kvol");
    auto pfm = std::make_unique<TPageFileManager>(path, kFileModeCreate, "", "", "", false, 4096, 8, -1);
    TFreeSpaceManager fsm(*pfm);
    EXPECT_THAT(Take(fsm, 2, 1, false), ElementsAre(4, 5));
    EXPECT_EQ(pfm->File().Size(), 9 * 4096);
    Free(fsm, {5});
    EXPECT_EQ(pfm->File().Size(), 5 * 4096);
    EXPECT_EQ(pfm->Header().TOTALPageCount, 9);
    Free(fsm, {4});
    EXPECT_EQ(pfm->File().Size(), 4 * 4096);  // the bitmap pages stay
    EXPECT_THAT(Take(fsm, 2, 1, false), ElementsAre(4, 5));
    TFFPage page;
    pfm->AllocPageBuffer(page);
    page.Header.PageType = static_cast<std::uint8_t>(PageType::FileData);
    std::memset(page.Data.data(), 0x5A, page.Data.size());
    EXPECT_TRUE(pfm->WritePage(page, 5, -1, ""));
    pfm.reset();

    auto reopened = OpenVolume(path, fmOpenReadWrite);
    TFreeSpaceManager again(*reopened);
    EXPECT_FALSE(again.IsPageFree(4));
    EXPECT_FALSE(again.IsPageFree(5));
    EXPECT_TRUE(again.IsPageFree(6));
    TFFPage read;
    reopened->AllocPageBuffer(read);
    ASSERT_TRUE(reopened->ReadPage(read, 5, -1, "", false));
    EXPECT_EQ(read.Data[100], std::byte{0x5A});
}

TEST(TFreeSpaceManager, FreePagesRefusesWhatIsNotInUse) {
    auto pfm = NewMemoryVolume(4096, 8);
    TFreeSpaceManager fsm(*pfm);
    std::vector<std::pair<std::int32_t, std::string>> reported;
    fsm.OnRefusePage = [&](std::int32_t page_no, const std::string& reason) { reported.emplace_back(page_no, reason); };
    // Nothing is in use yet: page 0 must not make the file shrink.
    const std::int64_t empty_size = pfm->File().Size();
    Free(fsm, {0});
    EXPECT_THAT(fsm.RefusedPages().Items(), ElementsAre(0));
    EXPECT_EQ(pfm->File().Size(), empty_size);

    Take(fsm, 3, 1, false);  // 4, 5, 6
    const FsmState before = Capture(fsm, *pfm);
    reported.clear();
    Free(fsm, {7, -5, 3, 0, 1, 2, 9, 1000});
    EXPECT_THAT(fsm.RefusedPages().Items(), ElementsAre(-5, 0, 1, 2, 3, 7, 9, 1000));
    const std::vector<std::pair<std::int32_t, std::string>> expected = {
        {-5, "page number below 1"},   {0, "page number below 1"},      {1, "PFS, GAM or SGAM page"},
        {2, "PFS, GAM or SGAM page"},  {3, "PFS, GAM or SGAM page"},    {7, "page already free"},
        {9, "page beyond the volume"}, {1000, "page beyond the volume"}};
    EXPECT_EQ(reported, expected);
    EXPECT_EQ(Capture(fsm, *pfm), before);
    EXPECT_EQ(pfm->File().Size(), 9 * 4096);

    // A page listed twice is freed once and refused once; the refused list is per call.
    Free(fsm, {5, 5});
    EXPECT_THAT(fsm.RefusedPages().Items(), ElementsAre(5));
    EXPECT_TRUE(fsm.IsPageFree(5));
    Free(fsm, {4});
    EXPECT_TRUE(fsm.RefusedPages().Items().empty());
    // The system pages were never handed out again.
    EXPECT_THAT(Take(fsm, 5, 1, false), ElementsAre(4, 5, 7, 8, 9));
    ExpectConsistent(fsm);
}

// A compact volume outgrows the coverage of its first PFS page at extent 2048 (page 4097) and of
// its first GAM page at extent 4096 (pages 8193, 8194, 8195).
TEST(TFreeSpaceManager, CompactVolumeGrowsNewBitmapPagesInPlace) {
    auto pfm = NewMemoryVolume(544, 2);
    TFreeSpaceManager fsm(*pfm);
    const auto first = Take(fsm, 4095, 1, false);
    EXPECT_EQ(first.front(), 4);
    EXPECT_EQ(first.back(), 4099);
    EXPECT_EQ(std::count(first.begin(), first.end(), 4097), 0);  // the second PFS page
    EXPECT_THAT(fsm.GetPFSPageMap().Items(), ElementsAre(1, 4097));
    EXPECT_THAT(fsm.GetGAMPageMap().Items(), ElementsAre(2));
    EXPECT_EQ(pfm->Header().PFSPageCount, 2);
    EXPECT_EQ(pfm->Header().TOTALPageCount, 4101);

    const auto second = Take(fsm, 4100, 1, false);
    EXPECT_EQ(second.front(), 4100);
    EXPECT_EQ(second.back(), 8202);
    for (const std::int32_t p : {8193, 8194, 8195}) {
        EXPECT_TRUE(fsm.IsSystemPage(p));
        EXPECT_EQ(std::count(second.begin(), second.end(), p), 0) << p;
    }
    EXPECT_THAT(fsm.GetPFSPageMap().Items(), ElementsAre(1, 4097, 8193));
    EXPECT_THAT(fsm.GetGAMPageMap().Items(), ElementsAre(2, 8194));
    EXPECT_EQ(pfm->Header().PFSPageCount, 3);
    EXPECT_EQ(pfm->Header().GAMPageCount, 2);
    EXPECT_FALSE(fsm.IsExtentMixed(4096));  // full of system pages
    ExpectConsistent(fsm);

    // Bits of the second PFS and GAM pages survive a reload; freeing there reaches the right slice.
    Free(fsm, {8196, 8197, 8198});
    const FsmState before = Capture(fsm, *pfm);
    TFreeSpaceManager reloaded(*pfm);
    EXPECT_EQ(Capture(reloaded, *pfm), before);
    EXPECT_TRUE(reloaded.IsExtentFree(4098));
    EXPECT_THAT(Take(reloaded, 2, 1, true), ElementsAre(8197, 8198));
}

// A seeded run of requests and frees: no page is handed out twice, counters follow the bits,
// and what is saved reloads the same.
TEST(TFreeSpaceManager, RandomRunKeepsBitmapsSound) {
    struct Case {
        std::int32_t page_size, extent;
        const char* password;
    };
    for (const Case c : {Case{544, 2, ""}, Case{4096, 8, ""}, Case{4096, 8, "secret"}, Case{8192, 16, ""}}) {
        SCOPED_TRACE(std::to_string(c.page_size) + " " + c.password);
        auto pfm = NewMemoryVolume(c.page_size, c.extent, c.password);
        auto fsm = std::make_unique<TFreeSpaceManager>(*pfm);
        std::mt19937 random(20261212);
        std::set<std::int32_t> owned;
        TFFPage page;
        pfm->AllocPageBuffer(page);
        for (int step = 0; step < 400; ++step) {
            if (owned.empty() || random() % 3 != 0) {
                const auto count = static_cast<std::int32_t>(1 + random() % 40);
                std::int32_t hint = 1;
                if (!owned.empty() && random() % 2 == 0)
                    hint = *std::next(owned.begin(), static_cast<std::ptrdiff_t>(random() % owned.size()));
                TIntegerArray pages;
                ASSERT_TRUE(fsm->GetPages(count, hint, random() % 2 == 0, pages));
                ASSERT_EQ(pages.ItemCount(), count);
                for (const std::int32_t p : pages) {
                    ASSERT_TRUE(owned.insert(p).second) << "page " << p << " handed out twice";
                    ASSERT_FALSE(fsm->IsSystemPage(p));
                    ASSERT_FALSE(fsm->IsPageFree(p));
                    page.Header.PageType = static_cast<std::uint8_t>(PageType::FileData);
                    std::memset(page.Data.data(), p & 0xFF, page.Data.size());
                    ASSERT_TRUE(pfm->WritePage(page, p, -1, ""));
                }
            } else {
                TIntegerArray pages;
                for (auto it = owned.begin(); it != owned.end();) {
                    if (random() % 3 == 0) {
                        pages.Append(*it);
                        it = owned.erase(it);
                    } else {
                        ++it;
                    }
                }
                fsm->FreePages(pages);
                ASSERT_EQ(fsm->RefusedPages().ItemCount(), 0);
                for (const std::int32_t p : pages) ASSERT_TRUE(fsm->IsPageFree(p));
            }
            if (step % 40 == 39) {
                ExpectConsistent(*fsm);
                const FsmState before = Capture(*fsm, *pfm);
                fsm = std::make_unique<TFreeSpaceManager>(*pfm);
                ASSERT_EQ(Capture(*fsm, *pfm), before);
            }
        }
        // Cutting the file never took a page still in use.
        for (const std::int32_t p : owned) {
            ASSERT_TRUE(pfm->ReadPage(page, p, -1, "", false)) << "page " << p;
            EXPECT_EQ(page.Data[7], static_cast<std::byte>(p & 0xFF));
        }
    }
}

// The search for free space starts past the full extents at the front; an extent freed there
// later is still found first, before the volume grows.
TEST(TFreeSpaceManager, ExtentsFreedLowInAFullVolumeAreTakenBeforeGrowing) {
    auto pfm = NewMemoryVolume(4096, 8);
    TFreeSpaceManager fsm(*pfm);
    std::vector<std::int32_t> taken;
    for (int i = 0; i < 400; ++i) taken.push_back(Take(fsm, 1, kNoHint, false).at(0));
    const std::int32_t total = pfm->Header().TOTALPageCount;
    const auto extent_at = [&](std::int32_t k) {
        std::vector<std::int32_t> extent;
        for (std::int32_t i = 0; i < 8; ++i) extent.push_back(pfm->Header().HDRPageCount + k * 8 + i);
        for (const std::int32_t p : extent)
            EXPECT_NE(std::find(taken.begin(), taken.end(), p), taken.end()) << "page " << p << " was not in use";
        return extent;
    };
    const std::vector<std::int32_t> low = extent_at(20), lower = extent_at(10);
    Free(fsm, low);
    EXPECT_THAT(Take(fsm, 8, kNoHint, true), ElementsAreArray(low));
    Free(fsm, lower);
    EXPECT_THAT(Take(fsm, 1, kNoHint, false), ElementsAre(lower.front()));
    EXPECT_EQ(pfm->Header().TOTALPageCount, total);
}

// A volume with one request done, on disk, to reopen in other modes.
std::string MakeVolumeFile(const TempDirectory& dir, std::string_view password) {
    const std::string path = dir.File("volume.kvol");
    auto pfm = std::make_unique<TPageFileManager>(path, kFileModeCreate, password, "", "", false, 4096, 8, -1);
    TFreeSpaceManager fsm(*pfm);
    EXPECT_THAT(Take(fsm, 3, 1, false), ElementsAre(4, 5, 6));
    return path;
}

TEST(TFreeSpaceManager, FailedRequestLeavesEverythingAsItWas) {
    for (const std::string_view password : {"", "secret"}) {
        SCOPED_TRACE(password);
        TempDirectory dir;
        const std::string path = MakeVolumeFile(dir, password);
        auto pfm = OpenVolume(path, fmOpenRead | fmShareDenyNone, password);
        TFreeSpaceManager fsm(*pfm);
        const FsmState before = Capture(fsm, *pfm);
        const TSingleFileHeader header = pfm->Header();
        TIntegerArray pages;
        // Growth fails: the volume cannot append pages.
        EXPECT_FALSE(fsm.GetPages(10, 1, false, pages));
        EXPECT_EQ(pages.ItemCount(), 0);
        EXPECT_EQ(Capture(fsm, *pfm), before);
        EXPECT_EQ(pfm->Header().TOTALPageCount, header.TOTALPageCount);
        // No growth needed, but the bitmap pages cannot be written.
        EXPECT_THAT([&] { fsm.GetPages(2, 1, false, pages); },
                    ThrowsMessage<Exception>(StrEq("TFreeSpaceManager.SaveGAM - can not save page, pageNo = 2")));
        EXPECT_EQ(pages.ItemCount(), 0);
        EXPECT_EQ(Capture(fsm, *pfm), before);
    }
    // A new volume whose first growth fails keeps no bitmap pages at all.
    TempDirectory dir;
    const std::string path = dir.File("empty.kvol");
    std::make_unique<TPageFileManager>(path, kFileModeCreate, "", "", "", false, 4096, 8, -1).reset();
    auto pfm = OpenVolume(path, fmOpenRead | fmShareDenyNone);
    TFreeSpaceManager fsm(*pfm);
    TIntegerArray pages;
    EXPECT_FALSE(fsm.GetPages(1, 1, true, pages));
    EXPECT_EQ(pfm->Header().PFSPageCount, 0);
    EXPECT_EQ(pfm->Header().GAMPageCount, 0);
    EXPECT_EQ(pfm->Header().TOTALPageCount, 1);
    EXPECT_EQ(fsm.GetPFSPageMap().ItemCount(), 0);
    EXPECT_EQ(fsm.ExtentCount(), 0);
    EXPECT_EQ(fsm.MixedExtentCount(), 0);
}

// Puts a FaultyFile under the first part file of the volume.
FaultyFile* WrapFirstPart(TPageFileManager& pfm) {
    FaultyFile* faulty = nullptr;
    dynamic_cast<TKSFSDiskFile&>(pfm.File().PartFile(0)).WrapHandle([&](std::unique_ptr<OsFile> inner) {
        auto wrapper = std::make_unique<FaultyFile>(std::move(inner));
        faulty = wrapper.get();
        return wrapper;
    });
    return faulty;
}

// The offset in the first part file of a logical offset of the volume: the part header lies before.
std::int64_t PartOffset(TPageFileManager& pfm, std::int64_t logical) {
    return pfm.File().PartFile(0).GetSize() - pfm.File().Size() + logical;
}

// A write of the PFS page fails after the GAM page was written: memory goes back, and what was
// written goes back on disk as far as the device lets it.
TEST(TFreeSpaceManager, FailedSaveIsUndoneOnDisk) {
    TempDirectory dir;
    const std::string path = MakeVolumeFile(dir, "");
    auto pfm = OpenVolume(path, fmOpenReadWrite);
    TFreeSpaceManager fsm(*pfm);
    const FsmState before = Capture(fsm, *pfm);
    FaultyFile* faulty = WrapFirstPart(*pfm);
    faulty->FailWritesAt(PartOffset(*pfm, 4096 + 32 + 10));  // inside the data of PFS page 1
    TIntegerArray pages;
    EXPECT_THAT([&] { fsm.GetPages(12, 1, false, pages); },  // fills extent 0 and grows
                ThrowsMessage<Exception>(StrEq("TFreeSpaceManager.SavePFS - can not save page, pageNo = 1")));
    EXPECT_EQ(Capture(fsm, *pfm), before);
    faulty->Heal();
    TFreeSpaceManager reloaded(*pfm);
    EXPECT_EQ(Capture(reloaded, *pfm), before);
    pfm.reset();
    auto reopened = OpenVolume(path, fmOpenReadWrite);
    TFreeSpaceManager again(*reopened);
    EXPECT_EQ(Capture(again, *reopened), before);
    EXPECT_THAT(Take(again, 2, 1, false), ElementsAre(7, 8));
}

// Bits past the end of the volume (what a growth killed before it stored its header leaves)
// describe nothing: the growth that reaches them takes those pages as new space.
TEST(TFreeSpaceManager, BitsPastTheEndReadAsNewSpace) {
    TempDirectory dir;
    const std::string path = MakeVolumeFile(dir, "");
    {
        auto pfm = OpenVolume(path, fmOpenReadWrite);
        TFreeSpaceManager fsm(*pfm);
        // Pages of the not yet existing extent 1 marked in use.
        PatchPage(*pfm, 1, fsm.PFSPageSize(), [](TFFPage& page) {
            for (std::int32_t r = 8; r < 16; ++r) SetBit(page, r, false);
        });
    }
    auto pfm = OpenVolume(path, fmOpenReadWrite);
    TFreeSpaceManager fsm(*pfm);
    EXPECT_THAT(Take(fsm, 8, kNoHint, true), ElementsAre(9, 10, 11, 12, 13, 14, 15, 16));
    ExpectConsistent(fsm);
    const FsmState after = Capture(fsm, *pfm);
    pfm.reset();
    auto reopened = OpenVolume(path, fmOpenReadWrite);
    EXPECT_EQ(reopened->Header().TOTALPageCount, 17);
    TFreeSpaceManager again(*reopened);
    EXPECT_EQ(Capture(again, *reopened), after);
}

// Growth stores the header that counts the new pages last: a failure of any bitmap write leaves
// the header on disk as it was, also when a new PFS page was already written.
TEST(TFreeSpaceManager, GrowthStoresTheHeaderLast) {
    TempDirectory dir;
    const std::string path = dir.File("grow.kvol");
    std::make_unique<TPageFileManager>(path, kFileModeCreate, "", "", "", false, 544, 2, -1).reset();
    auto pfm = OpenVolume(path, fmOpenReadWrite);
    TFreeSpaceManager fsm(*pfm);
    Take(fsm, 4093, kNoHint, false);  // pages up to 4096 in use: the next extent needs PFS page 4097
    ASSERT_EQ(pfm->Header().TOTALPageCount, 4097);
    const FsmState before = Capture(fsm, *pfm);
    FaultyFile* faulty = WrapFirstPart(*pfm);
    faulty->FailWritesAt(PartOffset(*pfm, 2 * 544 + 32 + 1));  // GAM page 2, rewritten after the new PFS page
    TIntegerArray pages;
    EXPECT_THAT([&] { fsm.GetPages(2, kNoHint, true, pages); },
                ThrowsMessage<Exception>(StrEq("TFreeSpaceManager.SaveGAM - can not save page, pageNo = 2")));
    EXPECT_EQ(Capture(fsm, *pfm), before);
    faulty->Heal();
    pfm.reset();
    auto reopened = OpenVolume(path, fmOpenReadWrite);
    EXPECT_EQ(reopened->Header().TOTALPageCount, 4097);
    EXPECT_EQ(reopened->Header().PFSPageCount, 1);
    TFreeSpaceManager again(*reopened);
    EXPECT_EQ(Capture(again, *reopened), before);
    EXPECT_THAT(Take(again, 1, kNoHint, false), ElementsAre(4098));
    EXPECT_EQ(again.GetPFSPageMap().Last(), 4097);
}

TEST(TFreeSpaceManager, LoadRefusesDamagedBitmapPages) {
    struct Case {
        const char* name;
        std::function<void(TPageFileManager&)> damage;
        std::string message;
    };
    const auto retype = [](std::int32_t page_no, PageType type) {
        return [=](TPageFileManager& pfm) {
            PatchPage(pfm, page_no, 4064,
                      [=](TFFPage& page) { page.Header.PageType = static_cast<std::uint8_t>(type); });
        };
    };
    const auto raw_write = [](std::int32_t page_no, std::int32_t offset, std::vector<std::byte> bytes) {
        return [=](TPageFileManager& pfm) {
            pfm.File().Seek(static_cast<std::int64_t>(page_no) * 4096 + offset, SeekOrigin::Beginning);
            pfm.File().WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
        };
    };
    const Case cases[] = {
        {"PFS typed as GAM", retype(1, PageType::GAM), "TFreeSpaceManager.LoadPFS - can not load page, pageNo = 1"},
        {"GAM typed as SGAM", retype(2, PageType::SGAM), "TFreeSpaceManager.LoadGAM - can not load page, pageNo = 2"},
        {"SGAM typed as data", retype(3, PageType::FileData),
         "TFreeSpaceManager.LoadGAM - can not load SGAM page, pageNo = 2"},
        {"PFS header never written", raw_write(1, 0, std::vector<std::byte>(32)),
         "TFreeSpaceManager.LoadPFS - can not load page, pageNo = 1"},
        {"PFS marked enciphered", raw_write(1, 9, {std::byte{1}}),
         "TFreeSpaceManager.LoadPFS - can not load page, pageNo = 1"},
        {"GAM data flipped", raw_write(2, 32 + 5, {std::byte{0x77}}),
         "TFreeSpaceManager.LoadGAM - can not load page, pageNo = 2"},
        {"SGAM cut off", [](TPageFileManager& pfm) { pfm.File().SetSize(3 * 4096 + 40); },
         "TFreeSpaceManager.LoadGAM - can not load SGAM page, pageNo = 2"},
        {"too few PFS pages", [](TPageFileManager& pfm) { pfm.Header().PFSPageCount = 0; },
         "TFreeSpaceManager.Create - PFSPageCount * FPageSize < FExtentCount!"},
        {"too few GAM pages", [](TPageFileManager& pfm) { pfm.Header().GAMPageCount = 0; },
         "TFreeSpaceManager.Create - GAMPageCount * FPageSize < FExtentCount!"},
        {"too many PFS pages", [](TPageFileManager& pfm) { pfm.Header().PFSPageCount = 1 << 30; },
         "TFreeSpaceManager.Create - PFSPageCount does not fit TOTALPageCount, PFSPageCount = 1073741824"},
        {"too many GAM pages", [](TPageFileManager& pfm) { pfm.Header().GAMPageCount = 2; },
         "TFreeSpaceManager.Create - GAMPageCount does not fit TOTALPageCount, GAMPageCount = 2"},
        {"no extent size", [](TPageFileManager& pfm) { pfm.Header().ExtentPageCount = 0; },
         "TFreeSpaceManager.Create - invalid geometry, PageSize = 4096, ExtentPageCount = 0"},
        {"extent larger than a bitmap", [](TPageFileManager& pfm) { pfm.Header().ExtentPageCount = 32512 + 1; },
         "TFreeSpaceManager.Create - invalid geometry, PageSize = 4096, ExtentPageCount = 32513"},
        {"extent not whole in a bitmap", [](TPageFileManager& pfm) { pfm.Header().ExtentPageCount = 32511; },
         "TFreeSpaceManager.Create - invalid geometry, PageSize = 4096, ExtentPageCount = 32511"},
        {"page too large", [](TPageFileManager& pfm) { pfm.Header().PageSize = 1 << 30; },
         "TFreeSpaceManager.Create - invalid geometry, PageSize = 1073741824, ExtentPageCount = 8"},
        {"header pages", [](TPageFileManager& pfm) { pfm.Header().HDRPageCount = 2; },
         "TFreeSpaceManager.Create - HDRPageCount <> 1, HDRPageCount = 2"},
        {"no pages", [](TPageFileManager& pfm) { pfm.Header().TOTALPageCount = 0; },
         "TFreeSpaceManager.Create - TOTALPageCount < HDRPageCount, TOTALPageCount = 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pfm = NewMemoryVolume(4096, 8);
        {
            TFreeSpaceManager fsm(*pfm);
            Take(fsm, 3, 1, false);
        }
        c.damage(*pfm);
        EXPECT_THAT([&] { TFreeSpaceManager fsm(*pfm); }, ThrowsMessage<Exception>(StrEq(c.message)));
    }
}

// An extent size that does not divide the bits of a page: PFS pages cover whole extents and every
// GAM page starts a PFS span.
TEST(TFreeSpaceManager, OddExtentSizeKeepsPagesApart) {
    auto pfm = NewMemoryVolume(544, 3);
    TFreeSpaceManager fsm(*pfm);
    EXPECT_EQ(fsm.PFSPageSize(), 511);
    EXPECT_EQ(fsm.PFSExtentsPerPage(), 1362);
    EXPECT_EQ(fsm.GAMPageSize(), 510);
    EXPECT_EQ(fsm.GAMExtentsPerPage(), 2724);
    const auto pages = Take(fsm, 9000, 1, false);
    EXPECT_THAT(fsm.GetPFSPageMap().Items(), ElementsAre(1, 4087, 8173));
    EXPECT_THAT(fsm.GetGAMPageMap().Items(), ElementsAre(2, 8174));
    std::set<std::int32_t> distinct(pages.begin(), pages.end());
    EXPECT_EQ(distinct.size(), pages.size());
    for (const std::int32_t p : pages) ASSERT_FALSE(fsm.IsSystemPage(p)) << p;
    Free(fsm, {4090, 4091, 4092});
    ExpectConsistent(fsm);
    const FsmState before = Capture(fsm, *pfm);
    TFreeSpaceManager reloaded(*pfm);
    EXPECT_EQ(Capture(reloaded, *pfm), before);
    EXPECT_TRUE(reloaded.IsExtentFree(1363));
}

}  // namespace
}  // namespace kelo
