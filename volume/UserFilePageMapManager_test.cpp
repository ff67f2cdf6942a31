/*
 * Tests the page-map manager on real volumes. Files are grown and shrunk through SetSize, their
 * data pages are read back through GetPages, and the map chain is decoded straight from the pages
 * to check what is stored. Each Volume ties a page file, its free-space manager and a map manager
 * together. StoredDataPages reads through a second manager with empty caches, so comparing it with
 * DataPages shows that the cached lists agree with the chain on disk. Damage cases rewrite map
 * pages or the record and expect the exact exception texts, and the disk fixture makes writes fail
 * to check that files and the volume size stay as they were.
 */
#include "volume/UserFilePageMapManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "platform/FaultyFile.h"
#include "volume/KSFSFile.h"
#include "volume/PartHeader.h"

namespace kelo {
namespace {

using ::testing::ElementsAreArray;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr std::int32_t kPageSize = 4096;
constexpr std::int32_t kExtent = 8;
// Every page keeps 32 bytes for its header, so D = 4096 - 32 = 4064 bytes of file data per data
// page.
constexpr std::int64_t kData = kPageSize - 32;  // page data size D
// One map page covers 1016 * 4064 = 4,129,024 file bytes; one byte more needs a second map page.
constexpr std::int32_t kPerMap = kData / 4;     // 1016 entries per map page
constexpr std::uint8_t kMapType = 5;
constexpr std::uint8_t kDataType = 6;

// The damage cases compare with StrEq, so any change in the wording GetMaps raises breaks them.
const std::string kInvalidChain = "TUserFilePageMapManager.GetMaps - Invalid page No in map chain.";
const std::string kReadError = "TUserFilePageMapManager.GetMaps - Error on reading map page.";

// The name carries the test's own word, so on-disk cases of different tests never share a file.
std::string TempPath(const std::string& name) { return ::testing::TempDir() + "ufpm_" + name + ".kdb"; }

// A volume with 4096-byte pages and 8 pages per extent, its free space and its page maps.
struct Volume {
    // Members are built in declaration order: pfm before fsm and maps, which take references to
    // it. Reordering the fields would hand them unconstructed objects.
    explicit Volume(const std::string& path, bool in_memory = true, std::uint32_t mode = kFileModeCreate)
        : pfm(path, mode, "", "", "", in_memory, kPageSize, kExtent, -1), fsm(pfm), maps(pfm, fsm) {}

    // The tests use this count as the first page number outside the volume.
    std::int32_t Total() { return pfm.Header().TOTALPageCount; }

    // Resizes as the volume file system does: the page count first, then the record's size.
    void Resize(TDirectoryElement& rec, std::int64_t size) {
        // A failing ASSERT returns from this helper only: FileSize stays unchanged and the calling
        // test goes on.
        ASSERT_TRUE(maps.SetSize(rec, size, false)) << "LastError " << maps.LastError();
        rec.FileSize = size;
    }
    TDirectoryElement NewFile(std::int64_t size) {
        // A default record has no pages (FirstMapPageNo -1), as the allocation test checks before
        // growing one.
        TDirectoryElement rec;
        Resize(rec, size);
        return rec;
    }

    TPageFileManager pfm;
    TFreeSpaceManager fsm;
    TUserFilePageMapManager maps;
};

// All data pages of the file, in file order, as the given manager sees them.
std::vector<std::int32_t> DataPages(TUserFilePageMapManager& maps, TDirectoryElement& rec) {
    TIntegerArray pages;
    // With offset 0 and size FileSize the list ends at page FileSize div D. For a size that is a
    // multiple of D, that page is one past the end and is clipped, so exactly the file's pages
    // come back.
    EXPECT_TRUE(maps.GetPages(rec, 0, rec.FileSize, false, pages));
    return pages.Items();
}

// The same, read by a manager with empty caches: what a reopened volume finds on disk.
std::vector<std::int32_t> StoredDataPages(Volume& vol, TDirectoryElement& rec) {
    // Shares pfm and fsm but starts with empty caches, so the lists must be loaded from the map
    // chain on the pages.
    TUserFilePageMapManager fresh(vol.pfm, vol.fsm);
    return DataPages(fresh, rec);
}

struct MapPage {
    TPageHeader header;
    std::vector<std::int32_t> entries;  // all kPerMap of them
};

MapPage ReadMap(TPageFileManager& pfm, std::int32_t page_no) {
    TFFPage page;
    pfm.AllocPageBuffer(page);
    EXPECT_TRUE(pfm.ReadPage(page, page_no, -1, "", false)) << "page " << page_no;
    MapPage map{page.Header, {}};
    // Entry j sits at byte 4 * j as a little-endian int32, the layout the manager writes.
    for (std::int32_t j = 0; j < kPerMap; ++j) map.entries.push_back(LoadLE<std::int32_t>(page.Data.data() + 4 * j));
    return map;
}

void WriteMap(TPageFileManager& pfm, std::int32_t page_no, const MapPage& map) {
    TFFPage page;
    pfm.AllocPageBuffer(page);
    page.Header = map.header;
    for (std::size_t j = 0; j < map.entries.size(); ++j)
        StoreLE<std::int32_t>(page.Data.data() + 4 * j, map.entries[j]);
    // The header is written as given, NextPageNo and PageType included, so damage cases can plant
    // any link or type.
    ASSERT_TRUE(pfm.WritePage(page, page_no, -1, ""));
}

// The map page numbers from first along NextPageNo (at most max_pages of them).
std::vector<std::int32_t> Chain(TPageFileManager& pfm, std::int32_t first, std::size_t max_pages = 10) {
    std::vector<std::int32_t> chain;
    // The max_pages bound ends the walk on a chain that loops back on itself.
    for (std::int32_t p = first; p != -1 && chain.size() < max_pages; p = ReadMap(pfm, p).header.NextPageNo)
        chain.push_back(p);
    return chain;
}

std::vector<std::int32_t> Range(std::int32_t first, std::int32_t last) {
    // Both ends are included: Range(17, 34) holds 18 numbers.
    std::vector<std::int32_t> v(static_cast<std::size_t>(last - first + 1));
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(TUserFilePageMapManager, PageCountsFollowTheFileSize) {
    struct Case {
        std::int64_t size;
        std::size_t data_pages;
        std::size_t map_pages;
    };
    // Worked numbers: kData + 1 = 4065 bytes needs ceiling(4065 / 4064) = 2 data pages. 4064 *
    // 1016 + 1 bytes needs 1017 data pages and ceiling(1017 / 1016) = 2 map pages.
    const Case cases[] = {
        {1, 1, 1},
        {kData, 1, 1},
        {kData + 1, 2, 1},
        {kData * kPerMap, 1016, 1},
        {kData * kPerMap + 1, 1017, 2},  // the 1017th data page takes a second map page
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        Volume vol(TempPath("counts"));
        TDirectoryElement rec = vol.NewFile(c.size);
        const std::vector<std::int32_t> data = DataPages(vol.maps, rec);
        ASSERT_EQ(data.size(), c.data_pages);
        const std::vector<std::int32_t> chain = Chain(vol.pfm, rec.FirstMapPageNo);
        ASSERT_EQ(chain.size(), c.map_pages);

        // Each map page lists its share of the data pages in file order.
        for (std::size_t i = 0; i < chain.size(); ++i) {
            const MapPage map = ReadMap(vol.pfm, chain[i]);
            EXPECT_EQ(map.header.PageType, kMapType);
            // Map page i lists data pages from i * 1016 on. For 1017 pages the second map page
            // carries just one entry, so count is 1.
            const std::size_t from = i * kPerMap, count = std::min<std::size_t>(kPerMap, data.size() - from);
            EXPECT_TRUE(std::equal(data.begin() + static_cast<std::ptrdiff_t>(from),
                                   data.begin() + static_cast<std::ptrdiff_t>(from + count), map.entries.begin()));
        }
        std::set<std::int32_t> used(data.begin(), data.end());
        used.insert(chain.begin(), chain.end());
        // A page listed twice, among the data pages or as both a map and a data page, makes the
        // set smaller than the sum.
        EXPECT_EQ(used.size(), data.size() + chain.size()) << "a page is listed twice";
        for (const std::int32_t p : used) {
            EXPECT_FALSE(vol.fsm.IsPageFree(p)) << p;
            EXPECT_FALSE(vol.fsm.IsSystemPage(p)) << p;
        }
        EXPECT_EQ(StoredDataPages(vol, rec), data);
    }
}

TEST(TUserFilePageMapManager, GrowingPastAFullMapPageLinksASecondOne) {
    Volume vol(TempPath("link"));
    TDirectoryElement rec = vol.NewFile(kData * kPerMap);
    const std::int32_t first_map = rec.FirstMapPageNo;
    ASSERT_EQ(Chain(vol.pfm, first_map).size(), 1u);

    // One byte past a full map page needs data page index 1016, so a second map page must be
    // linked from the first while FirstMapPageNo stays.
    vol.Resize(rec, kData * kPerMap + 1);
    EXPECT_EQ(rec.FirstMapPageNo, first_map);
    const std::vector<std::int32_t> chain = Chain(vol.pfm, first_map);
    ASSERT_EQ(chain.size(), 2u);
    const std::vector<std::int32_t> data = DataPages(vol.maps, rec);
    ASSERT_EQ(data.size(), 1017u);
    // The first entry of the second map page is data page index 1016, the 1017th.
    EXPECT_EQ(ReadMap(vol.pfm, chain[1]).entries[0], data[1016]);
    EXPECT_EQ(ReadMap(vol.pfm, chain[1]).header.NextPageNo, -1);
    EXPECT_EQ(StoredDataPages(vol, rec), data);
}

TEST(TUserFilePageMapManager, GetPagesCoversTheByteRangeAsFarAsTheFileHasPages) {
    Volume vol(TempPath("range"));
    // 3 * 4064 - 10 = 12182 bytes, so 3 data pages with the last one not full.
    TDirectoryElement rec = vol.NewFile(3 * kData - 10);
    const std::vector<std::int32_t> data = DataPages(vol.maps, rec);
    ASSERT_EQ(data.size(), 3u);
    struct Case {
        std::int64_t offset, size;
        std::vector<std::int32_t> indexes;
    };
    // An end on a page boundary includes the next page; without allocation the list stops at the
    // file's last page.
    const Case cases[] = {
        {0, 0, {0}},        {0, kData - 1, {0}},  {0, kData, {0, 1}}, {kData, 1, {1}}, {kData + 5, 10 * kData, {1, 2}},
        {3 * kData, 1, {}}, {100 * kData, 5, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " size " + std::to_string(c.size));
        TIntegerArray pages;
        ASSERT_TRUE(vol.maps.GetPages(rec, c.offset, c.size, false, pages));
        std::vector<std::int32_t> expected;
        for (const std::int32_t i : c.indexes) expected.push_back(data[static_cast<std::size_t>(i)]);
        EXPECT_EQ(pages.Items(), expected);
    }
    // GetPages never touches FileSize, even when it was asked for a range past the end.
    EXPECT_EQ(rec.FileSize, 3 * kData - 10);
}

TEST(TUserFilePageMapManager, GetPagesAllocatesZeroedPagesWhenAllowed) {
    Volume vol(TempPath("alloc"));
    TDirectoryElement rec;
    TIntegerArray pages;
    // Without allocation a file with no pages gives an empty list and keeps FirstMapPageNo at -1.
    ASSERT_TRUE(vol.maps.GetPages(rec, 0, 100, false, pages));
    EXPECT_EQ(pages.ItemCount(), 0);
    EXPECT_EQ(rec.FirstMapPageNo, -1);

    // Grows the file to 100 + 4064 = 4164 bytes, so 2 pages. The list runs from 100 div D = 0 to
    // 4164 div D = 1.
    ASSERT_TRUE(vol.maps.GetPages(rec, 100, kData, true, pages));
    ASSERT_EQ(pages.ItemCount(), 2);
    EXPECT_NE(rec.FirstMapPageNo, -1);
    EXPECT_EQ(rec.FileSize, 0) << "the caller sets the size";
    for (const std::int32_t p : pages) {
        TFFPage page;
        vol.pfm.AllocPageBuffer(page);
        ASSERT_TRUE(vol.pfm.ReadPage(page, p, -1, "", false));
        EXPECT_EQ(page.Header.PageType, kDataType);
        EXPECT_TRUE(std::all_of(page.Data.begin(), page.Data.end(), [](std::byte b) { return b == std::byte{0}; }));
    }
    rec.FileSize = 100 + kData;
    // Growing an existing file through GetPages returns the old pages and the new ones.
    TIntegerArray grown;
    // The range ends at 3 * kData + 1, so the file grows to 4 pages. The list runs from page 1 to
    // page 3, three pages, and the first of them is the old pages[1].
    ASSERT_TRUE(vol.maps.GetPages(rec, kData, 2 * kData + 1, true, grown));
    ASSERT_EQ(grown.ItemCount(), 3);
    EXPECT_EQ(grown[0], pages[1]);
}

TEST(TUserFilePageMapManager, ShrinkingReturnsPagesAndCuttingToZeroReturnsAll) {
    Volume vol(TempPath("shrink"));
    // 1018 data pages: the first map page is full and the second lists two.
    TDirectoryElement rec = vol.NewFile(kData * kPerMap + 2 * kData);  // 1018 data pages, 2 map pages
    const std::vector<std::int32_t> data = DataPages(vol.maps, rec);
    const std::vector<std::int32_t> chain = Chain(vol.pfm, rec.FirstMapPageNo);
    ASSERT_EQ(chain.size(), 2u);

    // Keeps 1016 pages. The second map page and data pages 1016 and 1017 are returned, and the
    // first map page's link is cut to -1.
    vol.Resize(rec, kData * kPerMap);  // back to one full map page
    EXPECT_TRUE(vol.fsm.IsPageFree(chain[1]));
    EXPECT_TRUE(vol.fsm.IsPageFree(data[1016]));
    EXPECT_TRUE(vol.fsm.IsPageFree(data[1017]));
    EXPECT_FALSE(vol.fsm.IsPageFree(data[1015]));
    EXPECT_EQ(ReadMap(vol.pfm, chain[0]).header.NextPageNo, -1);
    EXPECT_EQ(StoredDataPages(vol, rec), std::vector<std::int32_t>(data.begin(), data.begin() + 1016));

    // kData + 1 bytes keeps 2 pages. The cached list and the stored chain must agree after the
    // shrink.
    vol.Resize(rec, kData + 1);
    EXPECT_EQ(DataPages(vol.maps, rec), std::vector<std::int32_t>(data.begin(), data.begin() + 2));
    EXPECT_EQ(StoredDataPages(vol, rec), DataPages(vol.maps, rec));

    // Size 0 returns every page, the first map page included, and the record again reads as having
    // no pages.
    vol.Resize(rec, 0);
    EXPECT_EQ(rec.FirstMapPageNo, -1);
    for (const std::int32_t p : data) EXPECT_TRUE(vol.fsm.IsPageFree(p)) << p;
    for (const std::int32_t p : chain) EXPECT_TRUE(vol.fsm.IsPageFree(p)) << p;
}

TEST(TUserFilePageMapManager, SmallFilesShareExtentsAndLargeFilesTakeWholeExtents) {
    Volume vol(TempPath("extents"));
    // The first request creates PFS, GAM and SGAM at pages 1 to 3; small files share extent 0.
    TDirectoryElement a = vol.NewFile(2 * kData);
    EXPECT_EQ(a.FirstMapPageNo, 4);
    EXPECT_THAT(DataPages(vol.maps, a), ElementsAreArray({5, 6}));
    TDirectoryElement b = vol.NewFile(2 * kData);
    EXPECT_EQ(b.FirstMapPageNo, 7);
    EXPECT_THAT(DataPages(vol.maps, b), ElementsAreArray({8, 9}));  // page 9 opens mixed extent 1

    // Past 8 data pages the request is uniform: whole free extents 2 to 4, not the rest of the
    // mixed extent 1.
    vol.Resize(a, 20 * kData);
    // 20 data pages in all: the 2 old ones followed by 18 new ones, pages 17 to 34.
    std::vector<std::int32_t> expected = {5, 6};
    for (const std::int32_t p : Range(17, 34)) expected.push_back(p);
    EXPECT_EQ(DataPages(vol.maps, a), expected);
    EXPECT_FALSE(vol.fsm.IsExtentMixed(2));

    // A small file grows next to its last page.
    vol.Resize(b, 4 * kData);
    // b's new pages 10 and 11 follow its last page 9 rather than opening a new extent.
    EXPECT_THAT(DataPages(vol.maps, b), ElementsAreArray({8, 9, 10, 11}));
}

TEST(TUserFilePageMapManager, ChainIsReadOnlyAsFarAsTheFileSizeNeeds) {
    Volume vol(TempPath("tolerant"));
    TDirectoryElement rec = vol.NewFile(3 * kData);
    const std::vector<std::int32_t> data = DataPages(vol.maps, rec);
    MapPage map = ReadMap(vol.pfm, rec.FirstMapPageNo);
    map.header.NextPageNo = 2;  // a stale link past the end (here to the GAM page)
    // Reading is bounded by FileSize: ceiling(3 / 1016) = 1 map page and 3 entries. Neither this
    // stale link nor these entries are ever read.
    std::fill(map.entries.begin() + 3, map.entries.end(), -5);
    WriteMap(vol.pfm, rec.FirstMapPageNo, map);
    EXPECT_EQ(StoredDataPages(vol, rec), data);
}

// Damage written into a file of 1017 data pages (two map pages); reading it must fail with the
// message, without following the damage.
TEST(TUserFilePageMapManager, DamagedMapsAreReportedNotFollowed) {
    using Damage = std::function<void(Volume&, TDirectoryElement&, const std::vector<std::int32_t>& chain)>;
    // Rewrites only the link of the first map page; its entries stay as they were.
    auto set_next = [](std::function<std::int32_t(Volume&, const std::vector<std::int32_t>&)> next) -> Damage {
        return [next](Volume& vol, TDirectoryElement&, const std::vector<std::int32_t>& chain) {
            MapPage map = ReadMap(vol.pfm, chain[0]);
            map.header.NextPageNo = next(vol, chain);
            WriteMap(vol.pfm, chain[0], map);
        };
    };
    // The first map page is full (1016 entries), so a change at any index lies inside what the
    // file size makes the manager read.
    auto set_entry =
        [](std::size_t index,
           std::function<std::int32_t(Volume&, const MapPage&, const std::vector<std::int32_t>&)> value) -> Damage {
        return [index, value](Volume& vol, TDirectoryElement&, const std::vector<std::int32_t>& chain) {
            MapPage map = ReadMap(vol.pfm, chain[0]);
            map.entries[index] = value(vol, map, chain);
            WriteMap(vol.pfm, chain[0], map);
        };
    };
    // Rewrites only the 32-byte header of the first map page.
    auto set_header = [](std::function<void(TPageHeader&)> change) -> Damage {
        return [change](Volume& vol, TDirectoryElement&, const std::vector<std::int32_t>& chain) {
            TFFPage page;
            page.Header = ReadMap(vol.pfm, chain[0]).header;
            change(page.Header);
            ASSERT_TRUE(vol.pfm.WritePage(page, chain[0], 0, ""));
        };
    };
    // Generic parameters let one lambda serve both the set_next and the set_entry callback
    // signatures.
    auto constant = [](std::int32_t v) { return [v](auto&&...) { return v; }; };
    auto total = [](Volume& vol, auto&&...) { return vol.Total(); };

    struct Case {
        const char* name;
        Damage damage;
        // The reference binds to the namespace-level message strings, which outlive the case
        // array.
        const std::string& message;
    };
    // In these cases a page number that can be rejected from its value alone gives kInvalidChain.
    // A number that only fails once its page is read gives kReadError.
    const Case cases[] = {
        {"chain ends early", set_next(constant(-1)), kInvalidChain},
        {"next map page 0", set_next(constant(0)), kInvalidChain},
        {"next map page beyond the volume", set_next(total), kInvalidChain},
        {"next map page is the GAM page", set_next(constant(2)), kInvalidChain},
        {"chain loops", set_next([](Volume&, const std::vector<std::int32_t>& chain) { return chain[0]; }),
         kInvalidChain},
        {"next map page never written",
         set_next([](Volume& vol, const std::vector<std::int32_t>&) { return vol.Total() - 1; }), kReadError},
        {"entry 0", set_entry(7, constant(0)), kInvalidChain},
        {"negative entry", set_entry(7, constant(-3)), kInvalidChain},
        {"entry beyond the volume", set_entry(1015, total), kInvalidChain},
        {"entry is the PFS page", set_entry(0, constant(1)), kInvalidChain},
        {"entry is the SGAM page", set_entry(0, constant(3)), kInvalidChain},
        {"entry repeats another", set_entry(1, [](Volume&, const MapPage& m, auto&) { return m.entries[0]; }),
         kInvalidChain},
        {"entry names a map page", set_entry(9, [](Volume&, const MapPage&, auto& chain) { return chain[1]; }),
         kInvalidChain},
        {"map page of another type", set_header([](TPageHeader& h) { h.PageType = kDataType; }), kReadError},
        {"map page marked enciphered", set_header([](TPageHeader& h) { h.EncType = 1; }), kReadError},
        {"map page checksum wrong", set_header([](TPageHeader& h) { h.CRC ^= 1; }), kReadError},
        {"map page never written (all zero)",
         [](Volume& vol, TDirectoryElement&, const std::vector<std::int32_t>& chain) {
             TFFPage page;
             vol.pfm.AllocPageBuffer(page);
             // An all-zero header, as a page that was never written carries.
             page.Header = TPageHeader{0, 0, 0, 0, 0};
             ASSERT_TRUE(vol.pfm.WritePage(page, chain[1], -1, ""));
         },
         kReadError},
        {"file size beyond the volume",
         [](Volume& vol, TDirectoryElement& rec, auto&) {
             // Total() data pages alone are more than the volume holds next to its map and system
             // pages.
             rec.FileSize = static_cast<std::int64_t>(vol.Total()) * kData;
         },
         kInvalidChain},
        {"huge file size",
         [](Volume&, TDirectoryElement& rec, auto&) { rec.FileSize = std::numeric_limits<std::int64_t>::max(); },
         kInvalidChain},
        {"negative file size", [](Volume&, TDirectoryElement& rec, auto&) { rec.FileSize = -1; }, kInvalidChain},
        {"first map page 0", [](Volume&, TDirectoryElement& rec, auto&) { rec.FirstMapPageNo = 0; }, kInvalidChain},
        {"first map page is the PFS page", [](Volume&, TDirectoryElement& rec, auto&) { rec.FirstMapPageNo = 1; },
         kInvalidChain},
        {"first map page negative", [](Volume&, TDirectoryElement& rec, auto&) { rec.FirstMapPageNo = -7; },
         kInvalidChain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Volume vol(TempPath("damage"));
        // 1017 data pages, so the damage can hit either a full first map page or a second one with
        // a single entry.
        TDirectoryElement rec = vol.NewFile(kData * kPerMap + 1);
        const std::vector<std::int32_t> chain = Chain(vol.pfm, rec.FirstMapPageNo);
        ASSERT_EQ(chain.size(), 2u);
        c.damage(vol, rec, chain);

        // A fresh manager has to read the damaged pages; vol.maps still caches the lists from
        // before the damage.
        TUserFilePageMapManager fresh(vol.pfm, vol.fsm);
        TIntegerArray pages;
        EXPECT_THAT([&] { fresh.GetPages(rec, 0, 1, false, pages); }, ThrowsMessage<Exception>(StrEq(c.message)));
        const std::int32_t first_map = rec.FirstMapPageNo;
        // Shrinking to 0 reads the map before it returns pages, so it raises too, and the record
        // keeps its first map page.
        EXPECT_THAT([&] { fresh.SetSize(rec, 0, false); }, ThrowsMessage<Exception>(StrEq(c.message)));
        EXPECT_EQ(rec.FirstMapPageNo, first_map);
    }
}

TEST(TUserFilePageMapManager, RefusesNegativeSizesAndRanges) {
    Volume vol(TempPath("args"));
    TDirectoryElement rec = vol.NewFile(10);
    TIntegerArray pages;
    const std::string range = "TUserFilePageMapManager.GetPages - Invalid offset or size.";
    EXPECT_THAT([&] { vol.maps.GetPages(rec, -1, 1, true, pages); }, ThrowsMessage<Exception>(StrEq(range)));
    EXPECT_THAT([&] { vol.maps.GetPages(rec, 0, -1, true, pages); }, ThrowsMessage<Exception>(StrEq(range)));
    // 10 + INT64_MAX overflows; the range is refused rather than wrapped.
    EXPECT_THAT([&] { vol.maps.GetPages(rec, 10, std::numeric_limits<std::int64_t>::max(), true, pages); },
                ThrowsMessage<Exception>(StrEq(range)));
    EXPECT_THAT([&] { vol.maps.SetSize(rec, -1, false); },
                ThrowsMessage<Exception>(StrEq("TUserFilePageMapManager.SetSize - NewSize < 0.")));
}

// More files than the caches keep: the caches are emptied, and no file loses pages it was given.
TEST(TUserFilePageMapManager, FilesKeepTheirPagesWhenTheCachesAreEmptied) {
    Volume vol(TempPath("cache"));
    std::vector<TDirectoryElement> files;
    // kMaxCachedFiles + 1 = 101 files, each with its own entry in both caches, so the limit is
    // passed.
    for (int i = 0; i <= TUserFilePageMapManager::kMaxCachedFiles; ++i) files.push_back(vol.NewFile(1));

    // With the caches over their limit, a new file allocated through GetPages gets its pages.
    TDirectoryElement extra;
    TIntegerArray pages;
    ASSERT_TRUE(vol.maps.GetPages(extra, 0, 2 * kData, true, pages));
    EXPECT_EQ(pages.ItemCount(), 2);
    extra.FileSize = 2 * kData;
    files.push_back(extra);

    // Each file grows by one data page. With at most 3 pages per file, each keeps a single map
    // page.
    for (TDirectoryElement& rec : files) vol.Resize(rec, rec.FileSize + kData);
    std::set<std::int32_t> seen;
    std::size_t count = 0;
    for (TDirectoryElement& rec : files) {
        const std::vector<std::int32_t> data = DataPages(vol.maps, rec);
        EXPECT_EQ(StoredDataPages(vol, rec), data);
        seen.insert(data.begin(), data.end());
        seen.insert(rec.FirstMapPageNo);
        // One map page per file: every file here has far fewer than 1016 data pages.
        count += data.size() + 1;
    }
    EXPECT_EQ(seen.size(), count) << "a page belongs to two files";
}

// Disk volumes for the failure cases; the file is removed afterwards.
class TUserFilePageMapManagerOnDisk : public ::testing::Test {
protected:
    // A failed remove, for example when no file was created, is ignored.
    void TearDown() override { std::remove(path_.c_str()); }
    std::unique_ptr<Volume> Create() { return std::make_unique<Volume>(path_, false); }
    std::unique_ptr<Volume> OpenReadOnly() {
        // The same file is opened for reading only, with sharing allowed.
        return std::make_unique<Volume>(path_, false, fmOpenRead | fmShareDenyNone);
    }
    // Each test gets a file named after itself.
    const std::string path_ = TempPath(::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(TUserFilePageMapManagerOnDisk, ReadOnlyVolumeLeavesFilesAsTheyWere) {
    TDirectoryElement a;
    {
        auto vol = Create();
        // The writing volume is destroyed at the end of this scope, before the same path is opened
        // read-only.
        a = vol->NewFile(2 * kData);
    }
    auto vol = OpenReadOnly();
    const std::vector<std::int32_t> data = DataPages(vol->maps, a);
    ASSERT_EQ(data.size(), 2u);
    const std::int32_t total = vol->Total();

    // Growing needs new extents, which a read-only volume cannot add.
    EXPECT_FALSE(vol->maps.SetSize(a, 20 * kData, true));
    // Running out of pages is reported through LastError as kNoFreePages, not raised.
    EXPECT_EQ(vol->maps.LastError(), TUserFilePageMapManager::kNoFreePages);
    // A new file would take free pages of extent 0, whose bitmaps cannot be written.
    TDirectoryElement b;
    EXPECT_THROW(vol->maps.SetSize(b, 1, true), Exception);
    EXPECT_EQ(b.FirstMapPageNo, -1);

    EXPECT_EQ(DataPages(vol->maps, a), data);
    EXPECT_EQ(StoredDataPages(*vol, a), data);
    // The volume did not grow by a single page.
    EXPECT_EQ(vol->Total(), total);
}

// Caps the size of files this process writes, so that the volume cannot grow.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
        // process. Only the soft limit is lowered, and the destructor restores both.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit capped = old_;
        capped.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &capped);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

TEST_F(TUserFilePageMapManagerOnDisk, FullVolumeGivesBackThePagesTakenForTheMaps) {
    auto vol = Create();
    TDirectoryElement c = vol->NewFile(kData);  // map page 4, data page 5; 6 to 8 stay free
    ASSERT_EQ(c.FirstMapPageNo, 4);
    const std::int32_t total = vol->Total();
    {
        // The cap is the header plus the current pages, so the volume file cannot take even one
        // more page.
        FileSizeLimit limit(static_cast<rlim_t>(PartHeader::kSize) + static_cast<rlim_t>(total) * kPageSize);
        // The map page comes from extent 0 (page 6), the data pages would need new extents.
        TDirectoryElement d;
        EXPECT_FALSE(vol->maps.SetSize(d, 10 * kData, true));
        EXPECT_EQ(vol->maps.LastError(), TUserFilePageMapManager::kNoFreePages);
        EXPECT_EQ(d.FirstMapPageNo, -1);
        // Page 6, taken for d's map page, was given back when the data pages could not be had.
        EXPECT_TRUE(vol->fsm.IsPageFree(6));

        // Growing c to a second map page: that map page goes back too.
        EXPECT_FALSE(vol->maps.SetSize(c, (kPerMap + 1) * kData, true));
        // The failed growth leaves c's first map page, its one data page and the volume size as
        // they were.
        EXPECT_EQ(c.FirstMapPageNo, 4);
        EXPECT_TRUE(vol->fsm.IsPageFree(6));
        EXPECT_THAT(DataPages(vol->maps, c), ElementsAreArray({5}));
        EXPECT_EQ(vol->Total(), total);
    }
    // With the limit lifted, the same growth succeeds and links the second map page.
    vol->Resize(c, (kPerMap + 1) * kData);
    EXPECT_EQ(Chain(vol->pfm, c.FirstMapPageNo).size(), 2u);
    EXPECT_EQ(StoredDataPages(*vol, c), DataPages(vol->maps, c));
}

TEST_F(TUserFilePageMapManagerOnDisk, FailedPageWriteRestoresTheFile) {
    auto vol = Create();
    TDirectoryElement c = vol->NewFile(kData);  // map page 4, data page 5
    ASSERT_EQ(c.FirstMapPageNo, 4);
    // The volume was created on disk, so its first part is a disk file whose handle can be
    // wrapped.
    auto& part = dynamic_cast<TKSFSDiskFile&>(vol->pfm.File().PartFile(0));
    FaultyFile* faulty = nullptr;
    // The OS handle is replaced by a FaultyFile wrapping it. The raw pointer is kept to switch
    // faults on and off while the part file owns the wrapper.
    part.WrapHandle([&](std::unique_ptr<OsFile> inner) {
        auto wrapper = std::make_unique<FaultyFile>(std::move(inner));
        faulty = wrapper.get();
        return wrapper;
    });
    // The new data pages 6 and 7 cannot be zeroed after the map page 4 was rewritten.
    faulty->FailWritesAt(static_cast<std::int64_t>(PartHeader::kSize) + 7 * kPageSize + 100);
    EXPECT_FALSE(vol->maps.SetSize(c, 3 * kData, true));
    // A negative code other than kNoFreePages: the page write failed, not the free-space request.
    EXPECT_LT(vol->maps.LastError(), 0);
    EXPECT_NE(vol->maps.LastError(), TUserFilePageMapManager::kNoFreePages);
    EXPECT_TRUE(vol->fsm.IsPageFree(6));
    EXPECT_TRUE(vol->fsm.IsPageFree(7));
    EXPECT_THAT(DataPages(vol->maps, c), ElementsAreArray({5}));
    const MapPage map = ReadMap(vol->pfm, 4);
    // The map page was written back as it was before, so the chain still ends after its one page.
    EXPECT_EQ(map.header.NextPageNo, -1);
    EXPECT_EQ(map.entries[1], 0) << "the map page was written back as it was";
    EXPECT_THAT(StoredDataPages(*vol, c), ElementsAreArray({5}));

    // Once writes pass again, the same resize succeeds, so the failure left nothing half-done
    // behind.
    faulty->Heal();
    vol->Resize(c, 3 * kData);
    EXPECT_THAT(StoredDataPages(*vol, c), ElementsAreArray({5, 6, 7}));
}

}  // namespace
}  // namespace kelo
