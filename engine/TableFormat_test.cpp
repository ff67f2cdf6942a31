/*
 * Checks the stored formats and creation rules declared in TableFormat.h against fixed byte images
 * and expected messages. Each header type is encoded into a buffer prefilled with a marker byte
 * and compared byte for byte with a golden image built by Laid. The golden image is then decoded
 * back, so both directions are pinned to the offset tables. Further tests drive RecordGeometry and
 * HeaderSize with field counts and versions, and CheckDefinitionNames, CheckTableName and
 * BuildNewTableHeaders with accepted and refused inputs. DetectTableVersion is driven with the two
 * candidate version offsets set independently and a fits callback that answers always or never.
 */
#include "engine/TableFormat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "base/ByteOrder.h"
#include "base/Exception.h"
#include "engine/RecordSlots.h"
#include "engine/TableTestSupport.h"

namespace kelo {
namespace {

using ::testing::MatchesRegex;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// size zero bytes with the hex text placed at each offset.
std::vector<std::byte> Laid(std::size_t size, std::initializer_list<std::pair<std::size_t, const char*>> parts) {
    // Offsets not listed stay zero, which matches the zero fill the encoders write into filler and
    // short-string tails. Each part must end within size, because memcpy does not check the
    // bounds.
    std::vector<std::byte> out(size);
    for (const auto& [offset, hex] : parts) {
        const std::vector<std::byte> bytes = HexBytes(hex);
        std::memcpy(out.data() + offset, bytes.data(), bytes.size());
    }
    return out;
}

// Every member gets a distinct nonzero value, and the multi-byte ones have distinct bytes, so a
// swapped member or a wrong byte order shows up in the golden comparison.
TableHeaderType SampleTableHeader(double version) {
    TableHeaderType h;
    h.sequenceValue = 0x01020304;
    h.sequenceName = "id";
    h.fieldCount = 3;
    h.recordCount = 7;
    h.version = version;
    h.ShowAutoInc = kSequenceHidden;
    h.blobCompressed = clFastest;
    h.cipherUsed = true;
    h.state = 0x11223344;
    return h;
}

// TableHeaderType declares no equality operator, so the round trip is compared member by member,
// with the version compared exactly.
void ExpectSameTableHeader(const TableHeaderType& a, const TableHeaderType& b) {
    EXPECT_EQ(a.sequenceValue, b.sequenceValue);
    EXPECT_EQ(a.sequenceName, b.sequenceName);
    EXPECT_EQ(a.fieldCount, b.fieldCount);
    EXPECT_EQ(a.recordCount, b.recordCount);
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.ShowAutoInc, b.ShowAutoInc);
    EXPECT_EQ(a.blobCompressed, b.blobCompressed);
    EXPECT_EQ(a.cipherUsed, b.cipherUsed);
    EXPECT_EQ(a.state, b.state);
}

TEST(TableHeaderType, BothLayoutsMatchTheirOffsetTables) {
    struct Case {
        HeaderLayout layout;
        double version;
        std::vector<std::byte> golden;
    };
    // In both images the name "id" is a length byte followed by its characters. The three bytes
    // after the version are ShowAutoInc, blobCompressed and cipherUsed, per the header's offset
    // table. The old layout keeps four filler bytes at 36 before its version.
    const Case cases[] = {
        {HeaderLayout::Current, 4.5,
         Laid(284, {{0, "04 03 02 01"}, {4, "02 69 64"}, {260, "03 00 00 00"}, {264, "07 00 00 00"},
                    {268, "00 00 00 00 00 00 12 40"}, {276, "FC 01 01"}, {280, "44 33 22 11"}})},
        {HeaderLayout::Old, 2.1,
         Laid(56, {{0, "04 03 02 01"}, {4, "02 69 64"}, {28, "03 00 00 00"}, {32, "07 00 00 00"},
                   {40, "CD CC CC CC CC CC 00 40"}, {48, "FC 01 01"}, {52, "44 33 22 11"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        const TableHeaderType h = SampleTableHeader(c.version);
        // Prefilling with 0xEE makes the comparison prove that EncodeTo writes every byte, writing
        // filler and the unused tail of the name as zero.
        std::vector<std::byte> out(TableHeaderType::SizeOf(c.layout), std::byte{0xEE});
        h.EncodeTo(out, c.layout);
        EXPECT_EQ(out, c.golden);
        ExpectSameTableHeader(TableHeaderType::DecodeFrom(c.golden, c.layout), h);
    }
}

TEST(TableHeaderType, ShortStringsAreClampedAndZeroFilled) {
    // A stored length past the field is clamped to the field.
    std::vector<std::byte> old = Laid(56, {{4, "FF 41 42 43"}});
    EXPECT_EQ(TableHeaderType::DecodeFrom(old, HeaderLayout::Old).sequenceName.size(), 23u);
    // A long name written in the current layout does not reach offset 40 when it is short, and
    // stale bytes of a longer name never survive a rewrite.
    TableHeaderType h = SampleTableHeader(4.5);
    // Offset 40, the old layout's version offset, lies inside the 256-byte name field of the
    // current layout. The encoder must therefore zero it over the 0x40 fill, and
    // DetectTableVersion then finds no old-layout version there.
    std::vector<std::byte> out(284, std::byte{0x40});
    h.EncodeTo(out, HeaderLayout::Current);
    EXPECT_EQ(LoadDoubleLE(out.data() + 40), 0.0);
}

TEST(FieldHeaderType, BothLayoutsMatchTheirOffsetTables) {
    // Size 21 is what BuildNewTableHeaders stores for a string declared with 20, one byte more
    // than the declared length.
    const FieldHeaderType field{"Name", ftString, 21, true};
    const std::vector<std::byte> current =
        Laid(267, {{0, "04 4E 61 6D 65"}, {256, "01"}, {259, "15 00 00 00"}, {263, "01"}});
    const std::vector<std::byte> old = Laid(32, {{0, "04 4E 61 6D 65"}, {21, "01"}, {24, "15 00 00 00"}, {28, "01"}});
    for (const auto& [layout, golden] : {std::pair{HeaderLayout::Current, current}, std::pair{HeaderLayout::Old, old}}) {
        std::vector<std::byte> out(FieldHeaderType::SizeOf(layout), std::byte{0xEE});
        field.EncodeTo(out, layout);
        EXPECT_EQ(out, golden);
        const FieldHeaderType back = FieldHeaderType::DecodeFrom(golden, layout);
        EXPECT_EQ(back.name, "Name");
        EXPECT_EQ(back.type, ftString);
        EXPECT_EQ(back.size, 21);
        EXPECT_TRUE(back.required);
    }
    // Filler bytes are ignored when read; an overlong stored name is clamped to 20 characters.
    std::vector<std::byte> dirty = old;
    // A length of 200 exceeds the 20 characters of the old name field. Bytes 22, 23 and 29 are the
    // filler around type, size and required.
    dirty[0] = std::byte{200};
    dirty[22] = dirty[23] = dirty[29] = std::byte{0x77};
    const FieldHeaderType back = FieldHeaderType::DecodeFrom(dirty, HeaderLayout::Old);
    EXPECT_EQ(back.name.size(), 20u);
    EXPECT_EQ(back.size, 21);
}

TEST(IndexHeaders, FileHeaderIndexHeaderAndBlobHeaderMatchTheirOffsetTables) {
    IndexFileHeaderType file_header;
    file_header.state = 5;
    file_header.indexCount = 2;
    std::array<std::byte, 16> file_bytes{};
    file_header.EncodeTo(file_bytes);
    EXPECT_EQ(std::vector<std::byte>(file_bytes.begin(), file_bytes.end()),
              HexBytes("05 00 00 00 02 00 00 00 00 00 00 00 00 00 12 40"));
    EXPECT_EQ(IndexFileHeaderType::DecodeFrom(file_bytes).indexCount, 2);

    // Two keys: the sequence (-1) and field 3. Bit 0 of indexOrders marks key 0 ascending, and bit
    // 1 of indexCaseIns marks key 1 as compared without case.
    IndexHeaderType ix;
    ix.name = "ix";
    ix.indexFields = {-1, 3};
    ix.indexOrders = {0x01};
    ix.indexCaseIns = {0x02};
    ix.descending = true;
    ix.indexOptions = ixUnique | ixCaseInsensitive;
    struct Case {
        double version;
        std::vector<std::byte> golden;
    };
    // The current size 273 is 256 name bytes + 4 count + 2 x 4 field numbers + 1 order byte + 1
    // case byte + ignoreCase + descending + options. The options byte 0x0A is ixUnique (2) |
    // ixCaseInsensitive (8). The old image is 21 + 4 + 8 + 1 + 1 + 1 + 1 = 37 bytes, with no
    // options byte.
    const Case cases[] = {
        {4.5, Laid(273, {{0, "02 69 78"}, {256, "02 00 00 00 FF FF FF FF 03 00 00 00 01 02 00 01 0A"}})},
        // Old names of 21 bytes, and no options byte up to version 2.199.
        {2.1, Laid(37, {{0, "02 69 78"}, {21, "02 00 00 00 FF FF FF FF 03 00 00 00 01 02 00 01"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        std::vector<std::byte> out;
        ix.EncodeTo(out, c.version);
        EXPECT_EQ(out, c.golden);
        IndexHeaderType back;
        // The consumed byte count must equal the whole golden image, so decoding neither stops
        // early nor reads past the header.
        EXPECT_EQ(IndexHeaderType::DecodeFrom(c.golden, c.version, back), c.golden.size());
        EXPECT_EQ(back.indexFields, ix.indexFields);
        EXPECT_EQ(back.indexCaseIns, ix.indexCaseIns);
        EXPECT_TRUE(back.descending);
        // Up to version 2.199 no options byte is stored, so decoding yields 0 whatever was set
        // before encoding.
        EXPECT_EQ(back.indexOptions, c.version > 2.199 ? ix.indexOptions : 0);
        // Cut short anywhere, or with an impossible key count, nothing is read.
        EXPECT_EQ(IndexHeaderType::DecodeFrom(std::span(c.golden).first(c.golden.size() - 1), c.version, back), 0u);
        std::vector<std::byte> bad = c.golden;
        // The key count sits right after the name, at offset 256 or 21. A count of -1 is outside
        // 0..kMaxKeyFields.
        StoreLE<std::int32_t>(bad.data() + (c.version > 4.49 ? 256 : 21), -1);
        EXPECT_EQ(IndexHeaderType::DecodeFrom(bad, c.version, back), 0u);
    }

    BLOBIndexFileHeaderType blob;
    blob.numDeletedParts = 3;
    blob.fieldCount = 2;
    blob.recordCount = 7;
    std::array<std::byte, 24> blob_bytes{};
    blob.EncodeTo(blob_bytes);
    // blockSize was left at kDefaultBlockSize (512), which gives the first four bytes; version
    // also keeps its default.
    EXPECT_EQ(std::vector<std::byte>(blob_bytes.begin(), blob_bytes.end()),
              HexBytes("00 02 00 00 03 00 00 00 02 00 00 00 07 00 00 00 00 00 00 00 00 00 12 40"));
    EXPECT_EQ(BLOBIndexFileHeaderType::DecodeFrom(blob_bytes).recordCount, 7);
}

TEST(RecordGeometry, SizesFollowTheFieldCount) {
    const auto fields = [](int n, std::int32_t size) {
        return std::vector<FieldHeaderType>(static_cast<std::size_t>(n), FieldHeaderType{"f", ftInteger, size, false});
    };
    struct Case {
        int fields;
        double version;
        std::int32_t record, flags, info, slot;
    };
    const Case cases[] = {
        {3, 4.5, 12, 1, 32, 44},   // 1 + 17 = 18 raised to 32
        {200, 4.5, 800, 25, 42, 842},
        {3, 1.2, 12, 8, 32, 44},   // below 1.24 the flags take 8 bytes
        {0, 4.5, 0, 0, 32, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        // Every case uses 4-byte integer fields, so recordSize is 4 x fields. The other expected
        // columns pin the flag, info and slot sizes that the geometry derives from the field count
        // and version.
        const RecordGeometry g = RecordGeometry::Compute(fields(c.fields, 4), c.version);
        EXPECT_EQ(g.recordSize, c.record);
        EXPECT_EQ(g.fieldFlagsSize, c.flags);
        EXPECT_EQ(g.infoBufferSize, c.info);
        EXPECT_EQ(g.recInfoBufferSize, c.slot);
        // These expectations put 4 bytes between the end of the record and the null flags, and the
        // CRC right after the flags. They also require bufferSize to be 8 bytes past the slot.
        EXPECT_EQ(g.recNullOffset, c.record + 4);
        EXPECT_EQ(g.recCrcOffset, c.record + 4 + c.flags);
        EXPECT_EQ(g.bufferSize, c.slot + 8);
    }
    TableHeaders headers;
    headers.fields = fields(3, 4);
    // 284 table bytes + 3 x 267 field bytes = 1085 at the default version 4.5. At 2.1 the old
    // layout gives 56 + 96 = 152.
    EXPECT_EQ(headers.HeaderSize(), 1085);
    headers.table.version = 2.1;
    EXPECT_EQ(headers.HeaderSize(), 56 + 3 * 32);
}

TEST(CreateTableChecks, NamesAreCheckedWithTheirMessages) {
    const std::string invalid_tail =
        "\". Make sure that the name doen't contain a period (.),bracket ([]) leading or trailing space, or "
        "non-printable character such as a carriage return";
    struct Case {
        std::string field;
        std::string index;  // none when empty
        std::string message;  // accepted when empty
    };
    // 254 characters is one past the 253 limit that the messages name; exactly 253 is accepted.
    const std::string long_name(254, 'n');
    // A tab inside a name is accepted because only the ends are checked for blanks and control
    // characters. Non-ASCII bytes are accepted as well.
    const Case cases[] = {
        {std::string(253, 'f'), "", ""},
        {long_name, "", "Field name must have <= 253 chars. Please shorten field name \"" + long_name + "\""},
        {"f", long_name, "Index name must have <= 253 chars. Please shorten index name \"" + long_name + "\""},
        {"a.b", "", "Invalid field name \"a.b" + invalid_tail},
        {"a[1]", "", "Invalid field name \"a[1]" + invalid_tail},
        {"trailing ", "", "Invalid field name \"trailing " + invalid_tail},
        {"\tlead", "", "Invalid field name \"\tlead" + invalid_tail},
        {"in\tside", "", ""},
        {"f", " ix", "Invalid index name \" ix" + invalid_tail},
        {"Größe \xFC", "ix", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field + "/" + c.index);
        std::vector<IndexDefinition> indexes;
        if (!c.index.empty()) {
            indexes.emplace_back();
            indexes.back().Name = c.index;
        }
        // The definition has only a name and a type; the type plays no part in the name checks.
        const auto check = [&] { CheckDefinitionNames({{c.field, ftInteger}}, indexes); };
        if (c.message.empty()) EXPECT_NO_THROW(check());
        else EXPECT_THAT(check, ThrowsMessage<Exception>(StrEq(c.message)));
    }
    // A default IndexDefinition has an empty Name, which is refused as blank even when there are
    // no fields.
    EXPECT_THAT([] { CheckDefinitionNames({}, {IndexDefinition{}}); },
                ThrowsMessage<Exception>(StrEq("Index name cannot be not blank. Please set non-blank index name.")));
}

TEST(CreateTableChecks, TableNamesThatCannotNameFilesAreRefused) {
    for (const std::string& name :
         std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "c:d", "tab\tx", "bell\x07"}) {
        SCOPED_TRACE(name);
        EXPECT_THAT([&] { CheckTableName(name, "Error in TKeloDataManager.CreateTable"); },
                    ThrowsMessage<Exception>(StrEq("Error in TKeloDataManager.CreateTable - invalid table name \"" + name +
                                                   "\": a table name cannot be empty, \".\" or \"..\", nor contain "
                                                   "\"/\", \"\\\", \":\" or control characters")));
    }
    // A period is refused only when the whole name is "." or ".."; spaces and non-ASCII bytes
    // pass.
    for (const std::string& name : std::vector<std::string>{"my table", "Kunden\xFC", "Gr\xC3\xB6\xC3\x9F" "e", "a.b", "..x"}) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW(CheckTableName(name, "CreateTable"));
    }
}

TEST(CreateTableChecks, FieldsGetTheSizesOfTheTypeTable) {
    struct Case {
        TFieldType type;
        std::int32_t declared;
        std::int32_t size;        // stored size when accepted
        const char* message;      // the error otherwise
    };
    // Strings store the declared size plus one byte and wide strings plus two, so a declared size
    // of 0 still gives a 1-byte string, while ftBytes needs at least 1. Fixed types ignore the
    // declared size (ftInteger 99 gives 4), and BLOB types store 0. A size of 2147483647 trips the
    // kMaxRecordBytes limit of 67108864.
    const Case cases[] = {
        {ftString, 20, 21, nullptr},
        {ftString, 0, 1, nullptr},
        {ftString, -1, 0, "Error in TKeloDataManager.CreateTable - illegal string size !"},
        {ftWideString, 10, 12, nullptr},
        {ftWideString, -2, 0, "Error in TKeloDataManager.CreateTable - illegal wide string size !"},
        {ftBytes, 6, 6, nullptr},
        {ftBytes, 0, 0, "Error in TKeloDataManager.CreateTable - illegal ftBytes size !"},
        {ftInteger, 99, 4, nullptr},
        {ftBoolean, 0, 2, nullptr},
        {ftLargeint, 1, 8, nullptr},
        {ftMemo, 5, 0, nullptr},
        {ftVarBytes, 4, 0, "Error in TKeloDataManager.CreateTable - Unsupported DB type!"},
        {ftString, 2147483647, 0, "Error in TKeloDataManager.CreateTable - record size passes 67108864 bytes !"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.type} << " " << c.declared);
        // Each case builds a one-field table that is neither encrypted nor compressed, so only the
        // field's type and size decide the outcome.
        const auto build = [&] { return BuildNewTableHeaders({{"f", c.type, c.declared}}, false, clNone); };
        if (c.message != nullptr) {
            EXPECT_THAT(build, ThrowsMessage<Exception>(StrEq(c.message)));
        } else {
            const TableHeaders h = build();
            ASSERT_EQ(h.fields.size(), 1u);
            EXPECT_EQ(h.fields[0].size, c.size);
        }
    }
    // An empty field name gets its own message, which lacks the "Error in" prefix that the size
    // errors carry.
    EXPECT_THAT([] { BuildNewTableHeaders({{"", ftInteger}}, false, clNone); },
                ThrowsMessage<Exception>(StrEq("TKeloDataManager.CreateTable - field name is empty.")));
}

TEST(CreateTableChecks, TheFirstAutoIncFieldBecomesTheSequence) {
    // Three definitions give two stored fields. The first AutoInc, "Nr", leaves the field list and
    // names the sequence, which ShowAutoInc marks visible. The second AutoInc is kept as a plain
    // 4-byte ftInteger.
    const TableHeaders visible =
        BuildNewTableHeaders({{"Nr", ftAutoInc}, {"Name", ftString, 10}, {"Other", ftAutoInc}}, true, clMax);
    EXPECT_EQ(visible.table.sequenceName, "Nr");
    EXPECT_EQ(visible.table.ShowAutoInc, kSequenceVisible);
    ASSERT_EQ(visible.table.fieldCount, 2);
    EXPECT_EQ(visible.fields[1].name, "Other");
    EXPECT_EQ(visible.fields[1].type, ftInteger);
    EXPECT_EQ(visible.fields[1].size, 4);
    EXPECT_TRUE(visible.table.cipherUsed);
    EXPECT_EQ(visible.table.blobCompressed, clMax);
    EXPECT_EQ(visible.table.version, 4.5);

    // With no AutoInc field, the sequence gets a random name of "id" plus decimal digits and stays
    // hidden.
    const TableHeaders hidden = BuildNewTableHeaders({{"Name", ftString, 10}}, false, clNone);
    EXPECT_THAT(hidden.table.sequenceName, MatchesRegex("id[0-9]+"));
    EXPECT_EQ(hidden.table.ShowAutoInc, kSequenceHidden);
    EXPECT_EQ(hidden.table.fieldCount, 1);
}

TEST(DetectTableVersion, PicksTheLayoutFromEitherVersionOffset) {
    const auto head = [](double at40, double at268) {
        std::vector<std::byte> h(284);
        StoreDoubleLE(h.data() + 40, at40);
        StoreDoubleLE(h.data() + 268, at268);
        return h;
    };
    const auto never = [](double) { return false; };
    const auto always = [](double) { return true; };
    struct Case {
        double at40, at268;
        std::int64_t file_size;
        bool current_fits;
        double expected;
    };
    // The fits callback decides only when both offsets hold valid versions. A file of exactly 272
    // bytes is not longer than 272, so the current candidate is dropped and the fallback 2.1 is
    // returned.
    const Case cases[] = {
        {2.1, 0, 1000, false, 2.1},    // old layout
        {0, 4.5, 1000, false, 4.5},    // current layout, name short
        {0, 0, 1000, false, 2.1},      // neither: provisional old layout
        {1.11, 0, 1000, false, 2.1},   // bounds are exclusive
        {4.501, 0, 1000, false, 2.1},
        {0, 4.6, 1000, false, 4.6},    // a later version, refused by its own number
        {0, 4.5, 272, false, 2.1},     // too short for the current layout
        {3.0, 4.5, 1000, true, 4.5},   // both valid: the layout whose records fit the file wins
        {3.0, 4.5, 1000, false, 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.at40 << " " << c.at268 << " " << c.file_size);
        // The detected version is compared exactly, as == on doubles.
        EXPECT_EQ(DetectTableVersion(head(c.at40, c.at268), c.file_size, c.current_fits ? always : never)
                      == c.expected, true);
    }
}

}  // namespace
}  // namespace kelo
