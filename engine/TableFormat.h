// The stored structures of a table: the table, field, index-file, index and BLOB-file headers in
// both layouts, the field type table, the version rules, and the checks and choices that turn a
// list of field definitions into the headers of a new table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compress/Compression.h"

namespace kelo {

// Field type codes: the ordinals of the dataset framework's field types.
enum TFieldType : std::uint8_t {
    ftUnknown, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat, ftCurrency, ftBCD, ftDate,
    ftTime, ftDateTime, ftBytes, ftVarBytes, ftAutoInc, ftBlob, ftMemo, ftGraphic, ftFmtMemo, ftParadoxOle,
    ftDBaseOle, ftTypedBinary, ftCursor, ftFixedChar, ftWideString, ftLargeint,
};

// Index options, one byte on disk; the flags combine with |.
enum TIndexOption : std::uint8_t {
    ixPrimary = 1, ixUnique = 2, ixDescending = 4, ixCaseInsensitive = 8, ixExpression = 16, ixNonMaintained = 32,
};

// One entry of the supported-type table (43 bytes each where it is stored: code, then the two
// names as short strings of 20).
struct TSupportedFieldType {
    TFieldType Type;
    const char* SqlName;
    const char* DisplayName;
};

// The 19 types a table can hold, in the order GetSupportedFieldTypes reports them.
std::span<const TSupportedFieldType> GetSupportedFieldTypes();
// The entry of a type, or none for a type a table cannot hold.
const TSupportedFieldType* FindSupportedFieldType(std::uint8_t type);
// Bytes a field of the type takes in a record: the fixed size, 0 for BLOB types and the
// sequence, -1 for the sized types (string, wide string, bytes).
std::int32_t FixedFieldSize(TFieldType type);
bool IsBlobFieldType(TFieldType type);
// Types whose fields can be index keys.
bool IsIndexableFieldType(TFieldType type);

constexpr double kCurrentVersion = 4.5;
// Tables below this version use the old (short-name) layouts of every header.
constexpr double kCurrentLayoutVersion = 4.49;
// Index headers of tables up to this version carry no options byte.
constexpr double kIndexOptionsVersion = 2.199;
// Tables below this version are converted when opened.
constexpr double kConvertBelowVersion = 2.199;

constexpr std::uint8_t kSequenceVisible = 240, kSequenceHidden = 252;

enum class HeaderLayout { Old, Current };
constexpr HeaderLayout LayoutOfVersion(double version) {
    return version < kCurrentLayoutVersion ? HeaderLayout::Old : HeaderLayout::Current;
}

// Table header at offset 0 of T.dat, little-endian.
//   current (284):  0 4 sequenceValue | 4 256 sequenceName (short string of 255) | 260 4 fieldCount |
//                   264 4 recordCount | 268 8 version (double) | 276 1 ShowAutoInc |
//                   277 1 blobCompressed | 278 1 cipherUsed | 279 1 filler | 280 4 state
//   old (56):       0 4 sequenceValue | 4 24 sequenceName (short string of 23) | 28 4 fieldCount |
//                   32 4 recordCount | 36 4 filler | 40 8 version | 48 1 ShowAutoInc |
//                   49 1 blobCompressed | 50 1 cipherUsed | 51 1 filler | 52 4 state
// Short strings are written zero-filled; a stored length past the field is clamped to it.
struct TableHeaderType {
    static constexpr std::size_t kCurrentSize = 284, kOldSize = 56;
    static constexpr std::size_t SizeOf(HeaderLayout layout) {
        return layout == HeaderLayout::Current ? kCurrentSize : kOldSize;
    }
    // Offsets of the version double in the two layouts.
    static constexpr std::size_t kOldVersionOffset = 40, kCurrentVersionOffset = 268;

    std::int32_t sequenceValue = 0;
    std::string sequenceName;
    std::int32_t fieldCount = 0;
    std::int32_t recordCount = 0;
    double version = kCurrentVersion;
    std::uint8_t ShowAutoInc = kSequenceHidden;
    TCompressionLevel blobCompressed = clNone;
    bool cipherUsed = false;
    std::int32_t state = 0;

    // out holds SizeOf(layout) bytes.
    void EncodeTo(std::span<std::byte> out, HeaderLayout layout) const;
    static TableHeaderType DecodeFrom(std::span<const std::byte> in, HeaderLayout layout);
};

// Field header, fieldCount of them right after the table header.
//   current (267):  0 256 name (short string of 255) | 256 1 type | 257 2 filler | 259 4 size |
//                   263 1 required | 264 3 filler
//   old (32):       0 21 name (short string of 20) | 21 1 type | 22 2 filler | 24 4 size |
//                   28 1 required | 29 3 filler
struct FieldHeaderType {
    static constexpr std::size_t kCurrentSize = 267, kOldSize = 32;
    static constexpr std::size_t SizeOf(HeaderLayout layout) {
        return layout == HeaderLayout::Current ? kCurrentSize : kOldSize;
    }

    std::string name;
    TFieldType type = ftUnknown;
    std::int32_t size = 0;  // bytes in a record
    bool required = false;

    void EncodeTo(std::span<std::byte> out, HeaderLayout layout) const;
    static FieldHeaderType DecodeFrom(std::span<const std::byte> in, HeaderLayout layout);
};

// Index file header at offset 0 of T.idx: 0 4 state | 4 4 indexCount | 8 8 version.
struct IndexFileHeaderType {
    static constexpr std::size_t kSize = 16;
    std::int32_t state = 0;
    std::int32_t indexCount = 0;
    double version = kCurrentVersion;

    void EncodeTo(std::span<std::byte, kSize> out) const;
    static IndexFileHeaderType DecodeFrom(std::span<const std::byte, kSize> in);
};

// One index header of T.idx, variable length, n = indexCount key fields:
//   name (256, short string of 255; old layout 21, short string of 20) | indexCount 4 |
//   indexFields n x 4 (field numbers, -1 = the sequence) | indexOrders (n+7)/8 (bit k: key k
//   ascending) | indexCaseIns (n+7)/8 (bit k: key k without case) | ignoreCase 1 | descending 1 |
//   indexOptions 1 (only above version 2.199). Bit k is bit k mod 8 of byte k div 8.
struct IndexHeaderType {
    // More key fields than a record could hold fields is damage.
    static constexpr std::int32_t kMaxKeyFields = 4096;

    std::string name;
    std::vector<std::int32_t> indexFields;
    std::vector<std::uint8_t> indexOrders;   // (n+7)/8 bytes
    std::vector<std::uint8_t> indexCaseIns;  // (n+7)/8 bytes
    bool ignoreCase = false;
    bool descending = false;
    std::uint8_t indexOptions = 0;

    static std::size_t EncodedSize(std::size_t key_count, double version);
    void EncodeTo(std::vector<std::byte>& out, double version) const;  // appends
    // Reads one header at the start of in; returns the bytes it took, 0 when in is too short
    // or the key count is outside 0..kMaxKeyFields.
    static std::size_t DecodeFrom(std::span<const std::byte> in, double version, IndexHeaderType& out);
};

// BLOB index file header, the first 24 bytes of the uncompressed T.bif image:
//   0 4 blockSize | 4 4 numDeletedParts | 8 4 fieldCount | 12 4 recordCount | 16 8 version.
struct BLOBIndexFileHeaderType {
    static constexpr std::size_t kSize = 24;
    static constexpr std::int32_t kDefaultBlockSize = 512;
    std::int32_t blockSize = kDefaultBlockSize;
    std::int32_t numDeletedParts = 0;
    std::int32_t fieldCount = 0;
    std::int32_t recordCount = 0;
    double version = kCurrentVersion;

    void EncodeTo(std::span<std::byte, kSize> out) const;
    static BLOBIndexFileHeaderType DecodeFrom(std::span<const std::byte, kSize> in);
};

// The headers of T.dat as one unit: what LoadTableHeaders reads and SaveTableHeaders writes.
struct TableHeaders {
    TableHeaderType table;
    std::vector<FieldHeaderType> fields;

    HeaderLayout Layout() const { return LayoutOfVersion(table.version); }
    // Bytes of the table and field headers: where the records start.
    std::int64_t HeaderSize() const;
    std::vector<std::byte> Encode() const;
};

// Largest record (data and information area) a table may declare; stored headers that add up
// to more are damage.
constexpr std::int64_t kMaxRecordBytes = 64 * 1024 * 1024;

// What the caller asks of a new table (the dataset framework's field and index definitions).
struct FieldDefinition {
    std::string Name;
    TFieldType DataType = ftUnknown;
    std::int32_t Size = 0;  // declared size of string, wide string and bytes fields
    bool Required = false;
};

struct IndexDefinition {
    std::string Name;
    std::string Fields;         // field names separated by ";"
    std::uint8_t Options = 0;   // TIndexOption flags
    std::string DescFields;     // fields sorted descending, separated by ";"
    std::string CaseInsFields;  // fields compared without case, separated by ";"
};

// prefix followed by a random decimal number from 0 to 2,147,483,646, drawn again while taken.
std::string RandomDecimalName(std::string_view prefix, const std::function<bool(const std::string& name)>& taken);

// Raises unless name can name a table's files: not empty, not "." or "..", no "/", "\", ":"
// and no control characters.
void CheckTableName(std::string_view table_name, std::string_view where);
// The checks on field and index names that CreateTable makes first (lengths, blank index
// names, periods, brackets, blanks and control characters at either end).
void CheckDefinitionNames(const std::vector<FieldDefinition>& fields, const std::vector<IndexDefinition>& indexes);
// The headers of a new table with the sequence chosen and every field sized; raises with the
// creation messages for a type or size that cannot be stored.
TableHeaders BuildNewTableHeaders(const std::vector<FieldDefinition>& fields, bool encrypted,
                                  TCompressionLevel compression);

// The version that selects the layout of a T.dat whose first bytes are head (up to
// TableHeaderType::kCurrentSize of them) and whose length is file_size. Candidates are the
// double at offset 40 (old layout; above 1.11 and below 4.501) and the one at 268 (current
// layout; above 4.499 and below 4.501, file longer than 272 bytes); with neither, 2.1. When both
// look valid, the current one wins if fits(it) says its headers fit the file, else the old one.
double DetectTableVersion(std::span<const std::byte> head, std::int64_t file_size,
                          const std::function<bool(double version)>& fits);

// Raises with a clear message unless the loaded headers describe a table this engine can hold:
// known field types with their fixed sizes, sized fields within range, record and header
// sizes within kMaxRecordBytes and the file.
void ValidateTableHeaders(const TableHeaders& headers, const std::string& table_name, std::int64_t file_size);

// A double in fixed notation with the given decimals and "." as separator ("4.50").
std::string FormatFixed(double value, int decimals);

}  // namespace kelo
