/*
 * Tests the BLOB store of a table in two ways: the T.bif decoder and encoder run directly on a
 * hand-built image and on damaged copies of it, and values are written, read, deleted and moved
 * through TKeloDataManager on tables kept in temporary directories or in memory. BlobTable creates
 * a table once, then reopens it with a fresh file system object, so every check made after Reopen
 * reads what the files hold. Model maps and self-describing values record what was written. Reads
 * after reopens, after damage, after a simulated kill at each write of a flush, or after a forked
 * writer is killed by a signal, are compared against values known to have been written.
 */
#include "engine/BlobStore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/ByteOrder.h"
#include "base/Exception.h"
#include "engine/DataManager.h"
#include "engine/TableTestSupport.h"
#include "filestore/DiskFile.h"
#include "filestore/MemoryFile.h"
#include "platform/FileSystem.h"

namespace kelo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;

// Field numbers follow the order of BlobFields: field 0 is the string Name, so the memo, graphic
// and blob fields are 1, 2 and 3.
constexpr std::int32_t kNotes = 1, kPhoto = 2, kData = 3;
constexpr const char* kTable = "Fotos \xE4 Notizen";  // Latin-1 and a blank in the file names

// Three of the four fields are BLOB fields, which is why the decoder calls on real tables pass a
// BLOB field count of 3.
std::vector<FieldDefinition> BlobFields() {
    return {{"Name", ftString, 20}, {"Notes", ftMemo}, {"Photo", ftGraphic}, {"Data", ftBlob}};
}

// Deterministic test bytes: random ones from a Mersenne Twister seeded by seed, or, with text set,
// a cycle through the word string that starts at offset seed and compresses well. The same size
// and seed always give the same bytes, so tests rebuild an expected value by calling again. sizeof
// kWords - 1 leaves out the terminating zero.
std::vector<std::byte> Bytes(std::size_t size, std::uint32_t seed, bool text = false) {
    std::vector<std::byte> out(size);
    std::mt19937 random(seed);
    static const char kWords[] = "the quick brown fox jumps over a lazy dog and keeps records of BLOB values ";
    for (std::size_t i = 0; i < size; ++i)
        out[i] = text ? static_cast<std::byte>(kWords[(i + seed) % (sizeof kWords - 1)]) : static_cast<std::byte>(random());
    return out;
}

// A table of BLOB fields in a directory of its own, as another process reopens it.
class BlobTable {
public:
    // The table is created by a throwaway data manager and is encrypted exactly when a password is
    // given. The default block size of 512 is the one the run numbers of the allocation test
    // assume.
    explicit BlobTable(TCompressionLevel level = clNone, const std::string& password = "", std::int32_t block_size = 512)
        : password_(password) {
        // Reopen runs first so that files_ exists before the creating manager uses it.
        Reopen();
        TKeloDataManager dm(kTable, *files_);
        dm.SetPassword(password);
        dm.SetEncrypted(!password.empty());
        dm.SetBlobCompression(level);
        dm.SetBLOBBlockSize(block_size);
        dm.CreateTable(BlobFields(), {}, false, 1000);
    }

    // Drops the manager before the file system it refers to, then makes a new file system on the
    // same directory, so no state of the earlier objects carries over.
    void Reopen() {
        dm_.reset();
        files_.reset();
        files_ = std::make_unique<TDiskPlainFileSystem>(dir_.Path());
    }
    // Any open manager is dropped first, so two managers never hold the table together. A failed
    // open is reported through EXPECT_EQ, not thrown, so the manager returned may be one whose
    // open failed.
    TKeloDataManager& Open(bool read_only = false) {
        dm_.reset();
        dm_ = std::make_unique<TKeloDataManager>(kTable, *files_);
        dm_->SetPassword(password_);
        dm_->SetReadOnly(read_only);
        EXPECT_EQ(dm_->OpenTable(), kOpenOk) << dm_->LastOpenError();
        return *dm_;
    }
    // Opens the table and answers the open's result.
    std::int32_t TryOpen() {
        dm_.reset();
        dm_ = std::make_unique<TKeloDataManager>(kTable, *files_);
        dm_->SetPassword(password_);
        return dm_->OpenTable();
    }
    TKeloDataManager& Dm() { return *dm_; }
    void Close() { dm_.reset(); }
    std::string Path(const char* ext) const { return dir_.File(std::string(kTable) + ext); }

    // Appends a record with the given identifier; its BLOB record comes with it.
    void AddRecord(std::uint32_t id) {
        // A zero-filled record buffer sized by the table's geometry; only the identifier is set in
        // it.
        std::vector<std::byte> slot(static_cast<std::size_t>(dm_->Geometry().recInfoBufferSize));
        SetRecordId(slot.data(), dm_->Geometry(), id);
        dm_->ovAddRecord(slot.data(), 0);
    }
    std::vector<std::byte> Read(std::int32_t field, std::int32_t p) {
        // The buffer starts non-empty, so a read that comes back empty shows that the read cleared
        // it.
        std::vector<std::byte> value{std::byte{1}};
        dm_->ovReadBLOBValue(value, field, p);
        return value;
    }

private:
    std::string password_;
    // Each table gets its own temporary directory, so no two tests share files.
    TempDirectory dir_{"kelo-blob"};
    std::unique_ptr<TDiskPlainFileSystem> files_;
    std::unique_ptr<TKeloDataManager> dm_;
};

// Reads the whole file byte by byte; for a missing file the stream fails and the result is empty.
std::vector<std::byte> ReadFile(const std::string& path) {
    std::ifstream in(OsPath(path), std::ios::binary);
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> out(chars.size());
    std::transform(chars.begin(), chars.end(), out.begin(), [](char c) { return static_cast<std::byte>(c); });
    return out;
}

// trunc cuts away whatever a longer old file held past the new bytes.
void WriteFile(const std::string& path, const std::vector<std::byte>& bytes) {
    std::ofstream out(OsPath(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Compares the runs in order against (blockNumber, blockCount) pairs; a different run count is
// unequal.
bool Equal(const std::vector<TovBLOBPart>& runs, const std::vector<std::pair<std::int32_t, std::int32_t>>& expected) {
    if (runs.size() != expected.size()) return false;
    for (std::size_t i = 0; i < runs.size(); ++i)
        if (runs[i].blockNumber != expected[i].first || runs[i].blockCount != expected[i].second) return false;
    return true;
}

// ---- the stored form -----------------------------------------------------------------------------

// One record of two BLOB fields (a value of 600 bytes in blocks 3-4, an empty one) and one free run
// (blocks 0-2), block size 512, in the uncompressed image of tables below 1.249.
const char* kImage =
    "00 02 00 00  01 00 00 00  02 00 00 00  01 00 00 00  00 00 00 00 00 00 F0 3F"  // header, version 1.0
    "01 00 00 00  58 00 00 00  58 02 00 00  58 02 00 00"                          // 1 run at 88, 600 of 600
    "08 41 42 43 44 45 46 47  48 00 00 00 00 00 00 00"                            // checksum text "ABCDEFGH"
    "00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
    "03 00 00 00  02 00 00 00"   // the value's run: blocks 3 + 2
    "00 00 00 00  03 00 00 00";  // free run: blocks 0 + 3

// Checks the decoded image field by field, then requires the encoder to return the same bytes with
// one exception: the position of the empty second header. A bdf size of 5 * 512 holds blocks 0-4,
// enough for the value run 3-4 and the free run 0-2.
TEST(BlobStore, TheIndexImageFollowsItsLayoutInBothDirections) {
    const std::vector<std::byte> file = HexBytes(kImage);
    const BlobIndexImage image = DecodeBlobIndexFile(file, 1.0, 2, clNone, 5 * 512);
    EXPECT_EQ(image.header.blockSize, 512);
    EXPECT_EQ(image.header.recordCount, 1);
    ASSERT_EQ(image.headers.size(), 2u);
    EXPECT_EQ(image.headers[0].size, 600);
    EXPECT_EQ(image.headers[0].crc32[0], std::byte{8});
    EXPECT_TRUE(Equal(image.parts[0], {{3, 2}}));
    EXPECT_TRUE(image.parts[1].empty());
    EXPECT_TRUE(Equal(image.freeRuns, {{0, 3}}));
    // The empty header's position points after the runs before it; the old form is the image itself.
    std::vector<std::byte> expected = file;
    // Offset 24 + 32 + 4 is the position field of the second header: the file header takes 24
    // bytes, the first BLOB header 32, and position sits at offset 4 inside a header. Its value is
    // 88 plus the one 8-byte run of the first header, which gives 96.
    StoreLE<std::int32_t>(expected.data() + 24 + 32 + 4, 96);
    EXPECT_EQ(EncodeBlobIndexFile(image, 1.0), expected);

    // Current tables: the image's length, then the image compressed at clFastest.
    const std::vector<std::byte> packed = EncodeBlobIndexFile(image, kCurrentVersion);
    EXPECT_EQ(LoadLE<std::int32_t>(packed.data()), static_cast<std::int32_t>(expected.size()));
    std::vector<std::byte> unpacked;
    std::size_t size = expected.size();
    // size carries the expected uncompressed length into the decompressor, which must expand the
    // packed bytes to exactly the uncompressed image.
    ASSERT_TRUE(ovDecompressBuffer(packed.data() + 4, packed.size() - 4, unpacked, clFastest, size));
    EXPECT_EQ(unpacked, expected);
    EXPECT_EQ(DecodeBlobIndexFile(packed, kCurrentVersion, 2, clNone, 5 * 512).headers[0].size, 600);
}

// Each case changes one 4-byte field of kImage, or the length of the file, and the decoder must
// throw. The offsets are: 0 block size, 4 free run count, 8 field count, 12 record count; 24
// numParts, 28 position, 32 size and 36 trueSize of the first header; 56 on for the second header;
// 88 and 92 for the value's run; 96 and 100 for the free run.
TEST(BlobStore, ADamagedIndexIsRefusedBeforeItsCountsAreTrusted) {
    struct Case {
        const char* what;
        std::function<void(std::vector<std::byte>&)> damage;
        // The defaults are those of the decode test; only the cases that name a bdf size or a
        // level differ.
        std::int64_t bdf_size = 5 * 512;
        TCompressionLevel level = clNone;
    };
    const auto set = [](std::size_t at, std::int32_t value) {
        return [=](std::vector<std::byte>& b) { StoreLE<std::int32_t>(b.data() + at, value); };
    };
    // Worked cases: a size of 1025 exceeds the 2 * 512 bytes of its run. A run starting at block 2
    // covers blocks 2-3 and so shares block 2 with the free run 0-2. A free run of 6 blocks
    // reaches block 5 of a file of blocks 0-4. Three runs at 88 would end at 112, past the
    // 104-byte image. A stored size of 600 cannot expand to 0x7FFFFFFF at clFastest.
    const std::vector<Case> cases = {
        {"block size 0", set(0, 0)},
        {"negative block size", set(0, -512)},
        {"huge block size", set(0, kMaxBlobBlockSize + 1)},
        {"negative free runs", set(4, -1)},
        {"more free runs than bytes", set(4, 1000000)},
        {"field count of another table", set(8, 3)},
        {"negative record count", set(12, -1)},
        {"more records than bytes", set(12, 0x7FFFFFFF)},
        {"negative run count", set(24, -1)},
        {"runs past the lists", set(24, 3)},
        {"runs without bytes", set(32, 0)},
        {"position before the lists", set(28, 0)},
        {"position past the image", set(28, 0x7FFFFF00)},
        {"size past its runs", set(32, 1025)},
        {"true size other than stored without compression", set(36, 601)},
        {"negative size", set(32, -5)},
        {"run outside any file", set(88, 0x7FFFFFF0)},
        {"run of no block", set(92, 0)},
        {"runs of two values share a block", set(88, 2)},
        {"free run past the end of the data file", set(100, 6)},
        {"free run outside the data file", {}, 2 * 512},
        {"empty header with bytes", set(56 + 8, 10)},
        {"truncated image", [](std::vector<std::byte>& b) { b.resize(b.size() - 1); }},
        {"image shorter than its header", [](std::vector<std::byte>& b) { b.resize(20); }},
        {"true size no coder reaches", set(36, 0x7FFFFFFF), 5 * 512, clFastest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from a fresh copy of the intact image, so exactly one field is damaged
        // at a time.
        std::vector<std::byte> file = HexBytes(kImage);
        if (c.damage) c.damage(file);
        EXPECT_THROW(DecodeBlobIndexFile(file, 1.0, 2, c.level, c.bdf_size), Exception);
    }
    // The compressed form: a length that the compressed bytes cannot reach, or bytes that do not expand.
    const std::vector<std::byte> packed = EncodeBlobIndexFile(DecodeBlobIndexFile(HexBytes(kImage), 1.0, 2, clNone, 2560), 4.5);
    // Each byte of the compressed form is flipped in turn. The decoder may accept the result or
    // throw Exception, but any other exception, or a crash, fails the test.
    for (std::size_t at = 0; at < packed.size(); ++at) {
        std::vector<std::byte> damaged = packed;
        damaged[at] ^= std::byte{0x5A};
        try {
            DecodeBlobIndexFile(damaged, kCurrentVersion, 2, clNone, 2560);
        } catch (const Exception&) {
        }
    }
    // A length prefix that the compressed bytes cannot reach must be refused by its message,
    // before the length is used to size anything.
    std::vector<std::byte> claims = packed;
    StoreLE<std::int32_t>(claims.data(), 0x7FFFFFFF);
    EXPECT_THAT([&] { DecodeBlobIndexFile(claims, kCurrentVersion, 2, clNone, 2560); },
                ThrowsMessage<Exception>(HasSubstr("cannot hold")));
    // Three bytes cannot even hold the 4-byte length field.
    EXPECT_THROW(DecodeBlobIndexFile(std::vector<std::byte>(3), kCurrentVersion, 2, clNone, 0), Exception);
}

// Only 01 00 00 01, four free bytes and then "BM" count as a graphic header. A value cut after the
// first letter, a different first word, or a different second letter is refused.
TEST(BlobStore, OnlyAGraphicHeaderBeforeABitmapCounts) {
    EXPECT_TRUE(IsStreamGraphic(HexBytes("01 00 00 01 11 22 33 44 42 4D")));
    EXPECT_FALSE(IsStreamGraphic(HexBytes("01 00 00 01 11 22 33 44 42")));
    EXPECT_FALSE(IsStreamGraphic(HexBytes("01 00 00 02 11 22 33 44 42 4D")));
    EXPECT_FALSE(IsStreamGraphic(HexBytes("01 00 00 01 11 22 33 44 42 4E 00")));
}

// ---- values through the data manager -------------------------------------------------------------

TEST(BlobStore, ValuesOfEverySizeLiveAtEveryLevelPlainAndEncrypted) {
    // Every level is crossed with a plain and an encrypted table. The sizes sit one byte under, at
    // and over the 512-byte block, then span many blocks.
    for (TCompressionLevel level : {clNone, clFastest, clDefault, clMax}) {
        // The PPMd coder is slow on random bytes: 2 MB values go through it once, as text.
        std::vector<std::size_t> sizes = {1, 511, 512, 513, 5000, 70000};
        // Only the levels below clDefault get 2 MB random values.
        if (level < clDefault) sizes.push_back(2 * 1024 * 1024);
        for (const std::string password : {"", "table key"}) {
            SCOPED_TRACE("level " + std::to_string(level) + (password.empty() ? ", plain" : ", encrypted"));
            BlobTable t(level, password);
            std::map<std::pair<std::int32_t, std::int32_t>, std::vector<std::byte>> model;
            {
                TKeloDataManager& dm = t.Open();
                for (std::size_t i = 0; i < sizes.size(); ++i) {
                    t.AddRecord(static_cast<std::uint32_t>(i + 1));
                    const auto p = static_cast<std::int32_t>(i);
                    model[{kNotes, p}] = Bytes(sizes[i], static_cast<std::uint32_t>(i), true);
                    // The single large value seen by the slow coder replaces the 1-byte notes
                    // value of record 0, as text, in the plain table only.
                    if (level == clDefault && i == 0 && password.empty()) model[{kNotes, p}] = Bytes(2 * 1024 * 1024, 0, true);
                    model[{kData, p}] = Bytes(sizes[i], static_cast<std::uint32_t>(i));
                    dm.ovWriteBLOBValue(model[{kNotes, p}], kNotes, p);
                    dm.ovWriteBLOBValue(model[{kData, p}], kData, p);
                }
                // Reads made before any flush, while the writes still wait in the log, must also
                // return the values written.
                for (const auto& [at, value] : model) EXPECT_EQ(t.Read(at.first, at.second), value) << "before flush";
                // A field never written reads back empty.
                EXPECT_TRUE(t.Read(kPhoto, 0).empty());
            }
            // The values read after the reopen show that closing the manager put them on the disk.
            t.Reopen();
            TKeloDataManager& dm = t.Open();
            // ValueCount counts only values that hold bytes; every model entry holds at least one
            // byte, so the count equals the model's size.
            EXPECT_EQ(dm.Blobs()->ValueCount(), static_cast<std::int32_t>(model.size()));
            for (const auto& [at, value] : model) EXPECT_EQ(t.Read(at.first, at.second), value) << at.second;
            // An empty value frees the runs and reads back empty, also after a reopen.
            dm.ovWriteBLOBValue({}, kData, 1);
            EXPECT_TRUE(t.Read(kData, 1).empty());
            t.Reopen();
            t.Open();
            EXPECT_TRUE(t.Read(kData, 1).empty());
            // Emptying the data value of record 1 leaves the notes value of the same record
            // intact.
            EXPECT_EQ(t.Read(kNotes, 1), (model[{kNotes, 1}]));
        }
    }
}

// On a fresh uncompressed table with 512-byte blocks, allocation starts at block 0 and a value
// takes its size divided by 512, rounded up, in blocks. So 1024 bytes take 2 blocks (0-1) and 1025
// bytes take 3 (2-4).
TEST(BlobStore, ValuesTakeWholeBlocksAndReuseFreeRunsFromTheFront) {
    BlobTable t;
    TKeloDataManager& dm = t.Open();
    t.AddRecord(1);
    t.AddRecord(2);
    dm.ovWriteBLOBValue(Bytes(1024, 1), kData, 0);
    EXPECT_TRUE(Equal(dm.Blobs()->ValueRuns(kData, 0), {{0, 2}}));
    dm.ovWriteBLOBValue(Bytes(1025, 2), kData, 1);
    EXPECT_TRUE(Equal(dm.Blobs()->ValueRuns(kData, 1), {{2, 3}}));
    // The rewritten value's blocks are free once the index that no longer names them is written.
    dm.ovWriteBLOBValue(Bytes(5 * 512, 3), kNotes, 0);
    EXPECT_TRUE(Equal(dm.Blobs()->ValueRuns(kNotes, 0), {{5, 5}}));
    // The deleted value's blocks 5-9 stay pending until the index is written, so the 100-byte
    // value goes to the end, at block 10.
    dm.ovDeleteBLOBValue(kNotes, 0);
    dm.ovWriteBLOBValue(Bytes(100, 4), kNotes, 1);
    EXPECT_TRUE(Equal(dm.Blobs()->ValueRuns(kNotes, 1), {{10, 1}})) << "freed blocks wait for the index";
    // The flush writes a T.bif that no longer names blocks 5-9, which makes them the one reusable
    // free run.
    dm.FlushBuffers();
    EXPECT_TRUE(Equal(dm.Blobs()->FreeRunList(), {{5, 5}}));
    // A 2-block value takes the front of the free run (blocks 5-6) and leaves blocks 7-9 free.
    dm.ovWriteBLOBValue(Bytes(2 * 512, 5), kPhoto, 1);
    EXPECT_TRUE(Equal(dm.Blobs()->ValueRuns(kPhoto, 1), {{5, 2}}));
    EXPECT_TRUE(Equal(dm.Blobs()->FreeRunList(), {{7, 3}}));
    // A value larger than the free runs takes them whole and the rest at the end.
    dm.ovWriteBLOBValue(Bytes(5 * 512, 6), kPhoto, 0);
    EXPECT_TRUE(Equal(dm.Blobs()->ValueRuns(kPhoto, 0), {{7, 3}, {11, 2}}));
    EXPECT_EQ(t.Read(kPhoto, 0), Bytes(5 * 512, 6));
    t.Reopen();
    t.Open();
    EXPECT_EQ(t.Read(kPhoto, 0), Bytes(5 * 512, 6));
    EXPECT_EQ(t.Read(kData, 1), Bytes(1025, 2));
}

TEST(BlobStore, DeletingARecordMovesTheLastRecordsValuesIntoItsPlace) {
    // clFastest, so the values that move are stored compressed.
    BlobTable t(clFastest);
    TKeloDataManager& dm = t.Open();
    for (std::uint32_t id = 1; id <= 3; ++id) {
        t.AddRecord(id);
        dm.ovWriteBLOBValue(Bytes(700, id), kData, static_cast<std::int32_t>(id - 1));
    }
    // Deleting record 0 of three moves the values of record 2 into slot 0; slot 1 keeps its own
    // values.
    dm.ovDeleteRecord(0, 0);
    EXPECT_EQ(dm.Blobs()->RecordCount(), 2);
    EXPECT_EQ(t.Read(kData, 0), Bytes(700, 3));
    EXPECT_EQ(t.Read(kData, 1), Bytes(700, 2));
    t.Reopen();
    TKeloDataManager& again = t.Open();
    EXPECT_EQ(again.Blobs()->RecordCount(), 2);
    EXPECT_EQ(t.Read(kData, 0), Bytes(700, 3));
    EXPECT_EQ(t.Read(kData, 1), Bytes(700, 2));
    // Deleting the last slot first and then slot 0 empties the table.
    again.ovDeleteRecord(0, 1);
    again.ovDeleteRecord(0, 0);
    t.Reopen();
    // With no BLOB record left, the written index drops the free runs and T.bdf is cut to zero
    // bytes.
    EXPECT_EQ(t.Open().Blobs()->RecordCount(), 0);
    EXPECT_EQ(ReadFile(t.Path(".bdf")).size(), 0u) << "a table without records keeps no BLOB blocks";
}

TEST(BlobStore, OnlyGraphicFieldsLoseTheFrameworksHeader) {
    BlobTable t;
    TKeloDataManager& dm = t.Open();
    t.AddRecord(1);
    // An 8-byte graphic header followed by the start of a bitmap. Only the photo field reads it
    // back without the header; the memo and blob fields return it unchanged.
    const std::vector<std::byte> framed = HexBytes("01 00 00 01 2A 00 00 00 42 4D 36 00 00 00");
    dm.ovWriteBLOBValue(framed, kPhoto, 0);
    dm.ovWriteBLOBValue(framed, kData, 0);
    dm.ovWriteBLOBValue(framed, kNotes, 0);
    EXPECT_EQ(t.Read(kPhoto, 0), HexBytes("42 4D 36 00 00 00"));
    EXPECT_EQ(t.Read(kData, 0), framed);
    EXPECT_EQ(t.Read(kNotes, 0), framed);
}

TEST(BlobStore, AFailedInsertLeavesNoValueOnePlaceAway) {
    BlobTable t;
    TKeloDataManager& dm = t.Open();
    t.AddRecord(1);
    // The insert's BLOB record and value come first; the record is refused.
    dm.ovAddBLOBRecord();
    dm.ovWriteBLOBValue(Bytes(100, 7), kData, 1);
    std::vector<std::byte> slot(static_cast<std::size_t>(dm.Geometry().recInfoBufferSize));
    // An identifier that the add refuses, as the expected throw shows.
    SetRecordId(slot.data(), dm.Geometry(), 0x80000000u);
    EXPECT_THROW(dm.ovAddRecord(slot.data(), 0), Exception);
    EXPECT_EQ(dm.Blobs()->RecordCount(), 1);
    // The next insert starts clean: its value is its own, and a record added without values has none.
    dm.ovAddBLOBRecord();
    dm.ovWriteBLOBValue(Bytes(50, 8), kNotes, 1);
    t.AddRecord(2);
    t.AddRecord(3);
    EXPECT_EQ(dm.Blobs()->RecordCount(), 3);
    EXPECT_EQ(t.Read(kNotes, 1), Bytes(50, 8));
    // The data value of the refused insert did not carry over into record 1.
    EXPECT_TRUE(t.Read(kData, 1).empty());
    EXPECT_TRUE(t.Read(kNotes, 2).empty());
    t.Reopen();
    t.Open();
    EXPECT_EQ(t.Read(kNotes, 1), Bytes(50, 8));
}

// Random operations are checked against a model kept per physical record. 30% are adds; 50% are
// writes of a random BLOB field, a quarter of them empty and the rest under 3000 bytes, random or
// text; 20% are deletes. A delete moves the last row into the deleted one, in the table and in the
// model alike.
TEST(BlobStore, ARandomRunOfWritesRewritesAndDeletesMatchesAModelAcrossReopens) {
    for (TCompressionLevel level : {clNone, clFastest}) {
        SCOPED_TRACE(level);
        // The clFastest pass runs encrypted, and both passes use 256-byte blocks in place of the
        // default 512.
        BlobTable t(level, level == clFastest ? "key" : "", 256);
        std::vector<std::map<std::int32_t, std::vector<std::byte>>> rows;  // per physical record: field -> value
        std::mt19937 random(20261213);
        std::uint32_t next_id = 1;
        for (int round = 0; round < 6; ++round) {
            TKeloDataManager& dm = t.Open();
            for (int op = 0; op < 150; ++op) {
                const unsigned pick = random() % 10;
                if (rows.empty() || pick < 3) {
                    t.AddRecord(next_id++);
                    rows.emplace_back();
                } else if (pick < 8) {
                    const auto p = static_cast<std::int32_t>(random() % rows.size());
                    const std::int32_t field = kNotes + static_cast<std::int32_t>(random() % 3);
                    const std::size_t size = random() % 4 == 0 ? 0 : random() % 3000;
                    std::vector<std::byte> value = Bytes(size, random(), random() % 2 == 0);
                    dm.ovWriteBLOBValue(value, field, p);
                    rows[static_cast<std::size_t>(p)][field] = value;
                } else {
                    const auto p = static_cast<std::int32_t>(random() % rows.size());
                    dm.ovDeleteRecord(0, p);
                    rows[static_cast<std::size_t>(p)] = rows.back();
                    rows.pop_back();
                }
                // A flush at op 0, 50 and 100 makes freed runs reusable within a round; the later
                // changes wait for the reopen.
                if (op % 50 == 0) dm.FlushBuffers();
            }
            t.Reopen();
            TKeloDataManager& again = t.Open();
            // After the reopen, the record counts of the table and of the BLOB index both match
            // the model.
            ASSERT_EQ(again.tableHeader().recordCount, static_cast<std::int32_t>(rows.size()));
            ASSERT_EQ(again.Blobs()->RecordCount(), static_cast<std::int32_t>(rows.size()));
            for (std::size_t p = 0; p < rows.size(); ++p)
                for (std::int32_t field : {kNotes, kPhoto, kData}) {
                    const auto it = rows[p].find(field);
                    EXPECT_EQ(t.Read(field, static_cast<std::int32_t>(p)), it == rows[p].end() ? std::vector<std::byte>() : it->second)
                        << "round " << round << ", record " << p << ", field " << field;
                }
            // No block belongs to two runs, and no free run lies past the end of T.bdf.
            EXPECT_NO_THROW(DecodeBlobIndexFile(ReadFile(t.Path(".bif")), kCurrentVersion, 3, level,
                                                static_cast<std::int64_t>(ReadFile(t.Path(".bdf")).size())));
        }
    }
}

TEST(BlobStore, DamagedBlobFilesAreRefusedOrReportedNeverTrusted) {
    // Three text values of 3000 bytes, compressed at clFastest, give a compressed T.bif to damage.
    BlobTable t(clFastest);
    {
        TKeloDataManager& dm = t.Open();
        for (std::uint32_t id = 1; id <= 3; ++id) {
            t.AddRecord(id);
            dm.ovWriteBLOBValue(Bytes(3000, id, true), kNotes, static_cast<std::int32_t>(id - 1));
        }
        t.Close();
    }
    const std::vector<std::byte> bif = ReadFile(t.Path(".bif")), bdf = ReadFile(t.Path(".bdf"));
    // Any byte of T.bif changed: the open refuses the table with the message, or the index still
    // decodes into values that read back or fail their checks.
    for (std::size_t at = 0; at < bif.size(); ++at) {
        SCOPED_TRACE(at);
        std::vector<std::byte> damaged = bif;
        damaged[at] ^= std::byte{0x21};
        WriteFile(t.Path(".bif"), damaged);
        t.Reopen();
        // Only two results are accepted: a refusal of the BLOB index (kOpenBlobsFailed) or a
        // successful open.
        const std::int32_t result = t.TryOpen();
        if (result == kOpenBlobsFailed) {
            EXPECT_THAT(t.Dm().LastOpenError(),
                        StartsWith(std::string("Table is corrupted - blob headers cannot be decompressed. TableName = ") + kTable));
            // A refused open writes nothing back to T.bif.
            EXPECT_EQ(ReadFile(t.Path(".bif")), damaged) << "nothing is written";
            continue;
        }
        ASSERT_EQ(result, kOpenOk);
        for (std::int32_t p = 0; p < 3; ++p) {
            // A read through a damaged index may throw Exception; any other failure ends the test.
            try {
                t.Read(kNotes, p);
            } catch (const Exception&) {
            }
        }
    }
    // The intact T.bif is restored before T.bdf is damaged.
    WriteFile(t.Path(".bif"), bif);
    // A changed byte of a value fails its check; a cut T.bdf fails the read of what it lost.
    std::vector<std::byte> damaged = bdf;
    // Byte 10 lies in block 0, where the first value written to the fresh table was allocated.
    damaged[10] ^= std::byte{1};
    WriteFile(t.Path(".bdf"), damaged);
    t.Reopen();
    t.Open();
    EXPECT_THAT([&] { t.Read(kNotes, 0); },
                ThrowsMessage<Exception>(StartsWith("Error in TKeloDataManager.ovReadBLOBValue - ")));
    // The other values are not touched by the changed byte.
    EXPECT_EQ(t.Read(kNotes, 1), Bytes(3000, 2, true));
    std::vector<std::byte> cut = bdf;
    // If T.bdf held N whole blocks, the cut file holds N - 1 whole blocks and part of one more,
    // and the value stored in that last block can no longer be read. The last block number stays
    // N, so the partial block still counts as used.
    cut.resize(bdf.size() - 1);
    WriteFile(t.Path(".bdf"), cut);
    t.Reopen();
    TKeloDataManager& dm = t.Open();
    EXPECT_EQ(dm.Blobs()->LastBlockNumber(), static_cast<std::int32_t>(bdf.size() / 512));
    EXPECT_THROW(t.Read(kNotes, 2), Exception);
    EXPECT_EQ(t.Read(kNotes, 0), Bytes(3000, 1, true));
    // A new value never goes over the blocks of the cut one.
    dm.ovWriteBLOBValue(Bytes(10, 9), kData, 0);
    // The new value therefore starts at block N, past the partial block, instead of overwriting
    // it.
    EXPECT_EQ(dm.Blobs()->ValueRuns(kData, 0)[0].blockNumber, static_cast<std::int32_t>(bdf.size() / 512));
}

// Three stages: an index with fewer BLOB records than the table, opened read only and then
// writable; an index with more BLOB records that hold values; and the same extra records after a
// flush was interrupted.
TEST(BlobStore, AnIndexOfOtherRecordCountIsMadeToAgreeOnlyWhenWritableAndSaysSo) {
    BlobTable t;
    std::vector<std::byte> one_record_bif;
    {
        TKeloDataManager& dm = t.Open();
        t.AddRecord(1);
        dm.ovWriteBLOBValue(Bytes(900, 1), kData, 0);
        dm.FlushBuffers();
        // After the flush this T.bif names one record. Two more records are then added, and the
        // close writes an index of three.
        one_record_bif = ReadFile(t.Path(".bif"));
        t.AddRecord(2);
        t.AddRecord(3);
        dm.ovWriteBLOBValue(Bytes(900, 3), kData, 2);
        t.Close();
    }
    const std::vector<std::byte> three_record_bif = ReadFile(t.Path(".bif"));
    // Fewer BLOB records: read only, nothing changes on the disk.
    WriteFile(t.Path(".bif"), one_record_bif);
    t.Reopen();
    TKeloDataManager& reader = t.Open(true);
    ASSERT_EQ(reader.OpenWarnings().size(), 1u);
    EXPECT_THAT(reader.OpenWarnings()[0], HasSubstr("holds 1 records, the table 3; they are made to agree in memory only"));
    EXPECT_TRUE(t.Read(kData, 2).empty());
    t.Close();
    EXPECT_EQ(ReadFile(t.Path(".bif")), one_record_bif);
    // Writable: empty BLOB records are appended and written.
    t.Reopen();
    TKeloDataManager& writer = t.Open();
    ASSERT_EQ(writer.OpenWarnings().size(), 1u);
    EXPECT_THAT(writer.OpenWarnings()[0], HasSubstr("empty BLOB records were appended"));
    EXPECT_EQ(t.Read(kData, 0), Bytes(900, 1));
    t.Reopen();
    // The writable open already appended the BLOB records and wrote them, so the next open has
    // nothing to warn about.
    EXPECT_TRUE(t.Open().OpenWarnings().empty());

    // More BLOB records that hold values: never dropped on open; the table stays read only.
    TKeloDataManager& dm = t.Dm();
    // Deleting records 2 and 1 leaves one record. The three-record index put back below has values
    // in its extra records, since record 2 held one.
    dm.ovDeleteRecord(0, 2);
    dm.ovDeleteRecord(0, 1);
    t.Close();
    const std::vector<std::byte> dat = ReadFile(t.Path(".dat"));
    WriteFile(t.Path(".bif"), three_record_bif);
    t.Reopen();
    TKeloDataManager& held = t.Open();
    ASSERT_EQ(held.OpenWarnings().size(), 1u);
    EXPECT_THAT(held.OpenWarnings()[0], HasSubstr("open read only until it is repaired"));
    EXPECT_TRUE(held.ReadOnly());
    t.Close();
    EXPECT_EQ(ReadFile(t.Path(".bif")), three_record_bif);
    EXPECT_EQ(ReadFile(t.Path(".dat")), dat);

    // The same files after a flush killed between T.bif and the header that counts the records
    // (T.idx holds the complement of the stored state): the extra BLOB records belong to records
    // never counted. A reader sets them aside, a writer removes them.
    std::vector<std::byte> idx = ReadFile(t.Path(".idx"));
    // Complements the first 4 bytes of T.idx, which the test comment above ties to a flush
    // interrupted before the record count was written.
    StoreLE<std::int32_t>(idx.data(), ~LoadLE<std::int32_t>(idx.data()));
    WriteFile(t.Path(".idx"), idx);
    t.Reopen();
    TKeloDataManager& after_kill = t.Open(true);
    EXPECT_TRUE(after_kill.OpenWarnings().empty());
    // The two BLOB records beyond the counted one are set aside rather than reported as damage.
    EXPECT_EQ(after_kill.BlobRecordsOfAnInterruptedWrite(), 2);
    EXPECT_EQ(t.Read(kData, 0), Bytes(900, 1));
    t.Close();
    EXPECT_EQ(ReadFile(t.Path(".bif")), three_record_bif);
    t.Reopen();
    TKeloDataManager& mender = t.Open();
    ASSERT_EQ(mender.OpenWarnings().size(), 1u);
    EXPECT_THAT(mender.OpenWarnings()[0], HasSubstr("were left by an interrupted write and were removed"));
    EXPECT_FALSE(mender.ReadOnly());
    t.Reopen();
    EXPECT_TRUE(t.Open().OpenWarnings().empty());
    EXPECT_EQ(t.Read(kData, 0), Bytes(900, 1));
}

// A writer killed before any write of a flush of BLOB changes (values rewritten, a record with
// values deleted, records added with values, the index shrinking and growing) leaves a table that
// opens, whose every value reads back whole as one that was written, never a broken one. (Which
// record shows it can lag: the moved record slots of T.dat and T.bif are separate writes.)
TEST(BlobStore, AWriterKilledAtAnyWriteOfAFlushLeavesEveryValueWholeBeforeOrAfter) {
    for (const std::string password : {"", "key"}) {
        SCOPED_TRACE(password);
        // kill_at counts up from 0 until a session runs through its flush without being killed;
        // the break below ends the loop then.
        for (int kill_at = 0;; ++kill_at) {
            SCOPED_TRACE(kill_at);
            // Each kill point starts from a fresh in-memory store, so no run sees the files of
            // another.
            TMemoryPlainFileSystem store("MEMORY");
            // before holds the values after the first session; after holds the values read in the
            // damaged session before its flush. Both are keyed by record identifier, because
            // deletes move records.
            std::map<std::uint32_t, std::map<std::int32_t, std::vector<std::byte>>> before, after;
            const auto open = [&](TAbstractPlainFileSystem& files) {
                auto dm = std::make_unique<TKeloDataManager>("T", files);
                dm->SetPassword(password);
                EXPECT_EQ(dm->OpenTable(), kOpenOk) << dm->LastOpenError();
                return dm;
            };
            const auto add = [](TKeloDataManager& dm, std::uint32_t id) {
                std::vector<std::byte> slot(static_cast<std::size_t>(dm.Geometry().recInfoBufferSize));
                SetRecordId(slot.data(), dm.Geometry(), id);
                dm.ovAddRecord(slot.data(), 0);
            };
            const auto read_all = [](TKeloDataManager& dm) {
                std::map<std::uint32_t, std::map<std::int32_t, std::vector<std::byte>>> values;
                for (std::int32_t p = 0; p < dm.tableHeader().recordCount; ++p)
                    for (std::int32_t field : {kNotes, kData}) {
                        std::vector<std::byte> value;
                        dm.ovReadBLOBValue(value, field, p);
                        values[GetRecordId(dm.GetRecordDataPtr(p), dm.Geometry())][field] = value;
                    }
                return values;
            };
            {
                TKeloDataManager dm("T", store);
                dm.SetPassword(password);
                dm.SetEncrypted(!password.empty());
                dm.SetBlobCompression(clFastest);
                dm.CreateTable(BlobFields(), {}, false, 1000);
            }
            {
                auto dm = open(store);
                for (std::uint32_t id = 1; id <= 6; ++id) {
                    add(*dm, id);
                    dm->ovWriteBLOBValue(Bytes(1500 + id * 300, id), kNotes, static_cast<std::int32_t>(id - 1));
                    dm->ovWriteBLOBValue(Bytes(700, id + 50, true), kData, static_cast<std::int32_t>(id - 1));
                }
                before = read_all(*dm);
            }
            bool killed = false;
            {
                // The test expects the session to throw Exception exactly when files.Killed()
                // reports a kill.
                KilledFileSystem files(store, kill_at);
                auto dm = open(files);
                dm->DisableFlushes();
                // The changes listed in the comment above the test: two deletes of records with
                // values, a rewrite, an emptied value, and an added record with a 4000-byte value.
                dm->ovDeleteRecord(0, 1);
                dm->ovWriteBLOBValue(Bytes(100, 77), kNotes, 0);
                dm->ovWriteBLOBValue({}, kData, 2);
                dm->ovDeleteRecord(0, 3);
                add(*dm, 7);
                dm->ovWriteBLOBValue(Bytes(4000, 7), kData, dm->tableHeader().recordCount - 1);
                try {
                    after = read_all(*dm);  // reading sends the queued values to T.bdf first
                    dm->FlushBuffers();
                } catch (const Exception&) {
                    killed = true;
                }
                EXPECT_EQ(killed, files.Killed());
            }
            // written holds the empty value and every value of before and after; each value read
            // after the kill must be one of them.
            std::vector<std::vector<std::byte>> written = {{}};
            for (const auto* state : {&before, &after})
                for (const auto& [id, values] : *state)
                    for (const auto& [field, value] : values) written.push_back(value);
            auto dm = open(store);
            ASSERT_TRUE(dm->IsTableOpened());
            for (std::int32_t p = 0; p < dm->tableHeader().recordCount; ++p) {
                for (std::int32_t field : {kNotes, kData}) {
                    std::vector<std::byte> value;
                    ASSERT_NO_THROW(dm->ovReadBLOBValue(value, field, p)) << "record " << p << ", field " << field;
                    EXPECT_NE(std::find(written.begin(), written.end(), value), written.end()) << "record " << p << ", field " << field << " was never written";
                }
            }
            // Without a kill the flush finished, so the reopened table must match after exactly.
            if (!killed) {
                EXPECT_EQ(read_all(*dm), after);
                break;
            }
        }
    }
}

// A value that names itself: its first 4 bytes are the seed its size and its other bytes come from.
std::vector<std::byte> SelfValue(std::uint32_t seed) {
    // The size is 4 + seed % 3000, so between 4 and 3003 bytes, and even seeds give text. For
    // example, seed 3001 gives 5 random bytes that start with 3001.
    std::vector<std::byte> value = Bytes(4 + seed % 3000, seed, seed % 2 == 0);
    StoreLE<std::uint32_t>(value.data(), seed);
    return value;
}

bool IsSelfValue(const std::vector<std::byte>& value) {
    // An empty value counts as whole because the writer also writes empty values; any other value
    // must equal the value its first 4 bytes name.
    return value.empty() || (value.size() >= 4 && value == SelfValue(LoadLE<std::uint32_t>(value.data())));
}

// Another process writes, rewrites and deletes values with flushes between batches and is killed
// at a random moment: the table opens and every value reads back whole.
TEST(BlobStore, AWriterProcessKilledAtRandomMomentsLeavesEveryValueWhole) {
    // Eight rounds by default; KELO_CAMPAIGN_LONG raises this to 200.
    const int kills = std::getenv("KELO_CAMPAIGN_LONG") != nullptr ? 200 : 8;
    for (int round = 0; round < kills; ++round) {
        SCOPED_TRACE(round);
        const TCompressionLevel level = round % 2 == 0 ? clNone : clFastest;
        // Compression alternates between rounds, and every third round is encrypted.
        BlobTable t(level, round % 3 == 0 ? "key" : "");
        t.Open();
        t.Close();
        // The child writes forever, so only the parent's SIGKILL ends it. If its open fails it
        // exits with code 2, and the WIFSIGNALED assertion below then fails the round.
        const pid_t child = fork();
        if (child == 0) {
            TKeloDataManager& dm = t.Open();
            if (!dm.IsTableOpened()) _exit(2);
            dm.DisableFlushes();
            std::mt19937 random(static_cast<unsigned>(round));
            for (std::uint32_t op = 1;; ++op) {
                const std::int32_t count = dm.tableHeader().recordCount;
                const unsigned pick = random() % 10;
                if (count == 0 || pick < 3) {
                    t.AddRecord(op);
                    // The new record sits at position count, the old record count.
                    dm.ovWriteBLOBValue(SelfValue(random()), kNotes, count);
                } else if (pick < 9) {
                    dm.ovWriteBLOBValue(random() % 5 == 0 ? std::vector<std::byte>() : SelfValue(random()),
                                        random() % 2 == 0 ? kNotes : kData, static_cast<std::int32_t>(random() % static_cast<unsigned>(count)));
                } else {
                    dm.ovDeleteRecord(0, static_cast<std::int32_t>(random() % static_cast<unsigned>(count)));
                }
                if (op % 20 == 0) dm.FlushBuffers();
            }
        }
        // The delay is 20 + (round * 53) % 400 milliseconds; for example, round 1 waits 73 ms and
        // round 8 waits 44 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + round * 53 % 400));
        ::kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own: " << status;
        t.Reopen();
        // The table must open after the kill, and every value of the notes and data fields must
        // read back as empty or as a whole self-describing value.
        TKeloDataManager& dm = t.Open();
        ASSERT_TRUE(dm.IsTableOpened());
        for (std::int32_t p = 0; p < dm.tableHeader().recordCount; ++p)
            for (std::int32_t field : {kNotes, kData}) {
                std::vector<std::byte> value;
                ASSERT_NO_THROW(dm.ovReadBLOBValue(value, field, p)) << "record " << p << ", field " << field;
                EXPECT_TRUE(IsSelfValue(value)) << "record " << p << ", field " << field;
            }
    }
}

}  // namespace
}  // namespace kelo
