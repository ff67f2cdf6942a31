/*
 * Encodes and decodes the on-disk headers of table, field, index and BLOB index files in
 * little-endian order, in two layouts that differ in the width of their name fields and in filler
 * bytes. It also checks table, field and index names, builds the headers of a new table from field
 * definitions, detects a table's version from the two places one can be stored, and validates
 * headers read from a file against its size. Encoders zero the whole record before writing, so
 * filler bytes are always zero. Decoders take the raw values as they are and leave judging them to
 * ValidateTableHeaders, DetectTableVersion's caller or the return value of
 * IndexHeaderType::DecodeFrom.
 */
#include "engine/TableFormat.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/AnsiText.h"
#include "base/ByteOrder.h"
#include "base/Exception.h"
#include "platform/Random.h"

namespace kelo {
namespace {

// Searched linearly by FindSupportedFieldType, so an entry's place in the list only decides the
// order GetSupportedFieldTypes gives; ftAutoInc is listed but ValidateTableHeaders refuses it in a
// stored field.
constexpr TSupportedFieldType kSupportedTypes[] = {
    {ftAutoInc, "AUTOINC", "AutoInc"},        {ftInteger, "INTEGER", "Integer"},
    {ftString, "STRING", "String"},           {ftWideString, "WIDESTRING", "Wide String"},
    {ftDate, "DATE", "Date"},                 {ftTime, "TIME", "Time"},
    {ftDateTime, "DATETIME", "DateTime"},     {ftCurrency, "CURRENCY", "Currency"},
    {ftBoolean, "LOGICAL", "Logical"},        {ftMemo, "MEMO", "Memo"},
    {ftFmtMemo, "FMTMEMO", "Formatted Memo"}, {ftGraphic, "GRAPHIC", "Graphic"},
    {ftBlob, "BLOB", "BLOB"},                 {ftSmallint, "SMALLINT", "Small Integer"},
    {ftWord, "WORD", "Word"},                 {ftFloat, "FLOAT", "Float"},
    {ftBCD, "BCD", "BCD"},                    {ftBytes, "BYTES", "Bytes"},
    {ftLargeint, "LARGEINT", "Large Integer"},
};

// Widths of the name fields, length byte included: the current layout uses 256 for every name, the
// old one 21 for field and index names and 24 for the sequence name, which hold at most 255, 20
// and 23 characters.
constexpr std::size_t kLongNameField = 256, kShortFieldName = 21, kShortSequenceName = 24;
// Keeps a field or index name within the 255 characters of a long name field with room to spare.
constexpr std::size_t kMaxDefinitionNameLength = 253;

// A short string of field_size - 1 characters: length byte, text, zeros to the end.
void EncodeShortString(std::byte* out, std::size_t field_size, std::string_view text) {
    // Longer text is cut: a 30-character name in a 21-byte field keeps its first 20 characters,
    // and the length of at most 255 always fits the one length byte.
    const std::size_t length = std::min(text.size(), field_size - 1);
    std::fill(out, out + field_size, std::byte{0});
    out[0] = static_cast<std::byte>(length);
    std::memcpy(out + 1, text.data(), length);
}

// Stored lengths past the field are clamped to it.
std::string DecodeShortString(const std::byte* in, std::size_t field_size) {
    // A length byte of 200 in a 21-byte field yields 20 characters, so decoding never reads past
    // the field.
    const std::size_t length = std::min<std::size_t>(std::to_integer<std::size_t>(in[0]), field_size - 1);
    return std::string(reinterpret_cast<const char*>(in + 1), length);
}

std::size_t NameFieldSize(HeaderLayout layout, bool sequence) {
    if (layout == HeaderLayout::Current) return kLongNameField;
    return sequence ? kShortSequenceName : kShortFieldName;
}

// Compared as unsigned so that bytes of 128 and above count as printable; everything up to and
// including the space does not.
bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

bool IsValidDefinitionName(std::string_view name) {
    if (name.find_first_of(".[]") != std::string_view::npos) return false;
    // An empty name passes here; empty index names are refused by CheckDefinitionNames and empty
    // field names by BuildNewTableHeaders.
    return name.empty() || (!IsBlankOrControl(name.front()) && !IsBlankOrControl(name.back()));
}

std::string HiddenSequenceName(const std::vector<FieldDefinition>& fields) {
    // Field names are compared with SameText, so the hidden name differs from every field name
    // whatever their case.
    return RandomDecimalName("id", [&](const std::string& name) {
        return std::any_of(fields.begin(), fields.end(), [&](const FieldDefinition& f) { return SameText(f.Name, name); });
    });
}

}  // namespace

std::string RandomDecimalName(std::string_view prefix, const std::function<bool(const std::string& name)>& taken) {
    // Draws until taken refuses no more, so it returns only once a free name is found; the
    // remainder gives 0 to 2147483646, e.g. "id" followed by up to ten digits.
    for (;;) {
        std::uint32_t random = 0;
        SecureRandomBytes(&random, sizeof random);
        std::string name = std::string(prefix) + std::to_string(random % 2147483647u);
        if (!taken(name)) return name;
    }
}

std::span<const TSupportedFieldType> GetSupportedFieldTypes() { return kSupportedTypes; }

const TSupportedFieldType* FindSupportedFieldType(std::uint8_t type) {
    for (const TSupportedFieldType& t : kSupportedTypes)
        if (t.Type == type) return &t;
    return nullptr;
}

// -1 marks the types whose size comes from the definition; callers tell them apart from the 0 of
// types that take no bytes in the record.
std::int32_t FixedFieldSize(TFieldType type) {
    switch (type) {
        case ftInteger: return 4;
        case ftSmallint:
        case ftWord:
        case ftBoolean: return 2;
        case ftDate:
        case ftTime:
        case ftDateTime:
        case ftCurrency:
        case ftFloat:
        case ftBCD:
        case ftLargeint: return 8;
        case ftString:
        case ftWideString:
        case ftBytes: return -1;
        default: return 0;  // the sequence and the BLOB types
    }
}

// Relies on the enumeration's order: every type from ftBlob to ftFmtMemo counts as a BLOB type.
bool IsBlobFieldType(TFieldType type) { return type >= ftBlob && type <= ftFmtMemo; }

bool IsIndexableFieldType(TFieldType type) {
    // Also relies on the enumeration's order: the range ftString to ftDateTime plus ftWideString
    // and ftLargeint.
    return (type >= ftString && type <= ftDateTime) || type == ftWideString || type == ftLargeint;
}

// In the current layout the offsets are sequenceValue 0, name 4, fieldCount 260, recordCount 264,
// version 268, ShowAutoInc 276, blobCompressed 277, cipherUsed 278 and state 280; in the old
// layout fieldCount is at 28, recordCount at 32 and version at 40.
void TableHeaderType::EncodeTo(std::span<std::byte> out, HeaderLayout layout) const {
    std::byte* p = out.data();
    // The zeroing covers the filler bytes and the unused byte between cipherUsed and state, so
    // they are always written as zero.
    std::fill(out.begin(), out.begin() + SizeOf(layout), std::byte{0});
    const std::size_t name_size = NameFieldSize(layout, true);
    StoreLE<std::int32_t>(p, sequenceValue);
    EncodeShortString(p + 4, name_size, sequenceName);
    std::size_t at = 4 + name_size;
    StoreLE<std::int32_t>(p + at, fieldCount);
    StoreLE<std::int32_t>(p + at + 4, recordCount);
    at += layout == HeaderLayout::Old ? 12 : 8;  // the old layout has 4 filler bytes here
    StoreDoubleLE(p + at, version);
    p[at + 8] = static_cast<std::byte>(ShowAutoInc);
    p[at + 9] = static_cast<std::byte>(blobCompressed);
    p[at + 10] = static_cast<std::byte>(cipherUsed ? 1 : 0);
    StoreLE<std::int32_t>(p + at + 12, state);
}

// Needs at least SizeOf(layout) bytes in the span and checks nothing itself; ReadLayout makes sure
// the bytes exist and ValidateTableHeaders judges the values.
TableHeaderType TableHeaderType::DecodeFrom(std::span<const std::byte> in, HeaderLayout layout) {
    const std::byte* p = in.data();
    const std::size_t name_size = NameFieldSize(layout, true);
    TableHeaderType h;
    h.sequenceValue = LoadLE<std::int32_t>(p);
    h.sequenceName = DecodeShortString(p + 4, name_size);
    std::size_t at = 4 + name_size;
    h.fieldCount = LoadLE<std::int32_t>(p + at);
    h.recordCount = LoadLE<std::int32_t>(p + at + 4);
    at += layout == HeaderLayout::Old ? 12 : 8;
    h.version = LoadDoubleLE(p + at);
    h.ShowAutoInc = std::to_integer<std::uint8_t>(p[at + 8]);
    h.blobCompressed = static_cast<TCompressionLevel>(std::to_integer<std::uint8_t>(p[at + 9]));
    h.cipherUsed = p[at + 10] != std::byte{0};
    h.state = LoadLE<std::int32_t>(p + at + 12);
    return h;
}

// The type byte sits right after the name, the size 3 bytes later and the required flag at 7; in
// the current layout that is 256, 259 and 263, with two zero bytes between type and size.
void FieldHeaderType::EncodeTo(std::span<std::byte> out, HeaderLayout layout) const {
    std::byte* p = out.data();
    std::fill(out.begin(), out.begin() + SizeOf(layout), std::byte{0});
    const std::size_t name_size = NameFieldSize(layout, false);
    EncodeShortString(p, name_size, name);
    p[name_size] = static_cast<std::byte>(type);
    StoreLE<std::int32_t>(p + name_size + 3, size);
    p[name_size + 7] = static_cast<std::byte>(required ? 1 : 0);
}

FieldHeaderType FieldHeaderType::DecodeFrom(std::span<const std::byte> in, HeaderLayout layout) {
    const std::byte* p = in.data();
    const std::size_t name_size = NameFieldSize(layout, false);
    FieldHeaderType h;
    h.name = DecodeShortString(p, name_size);
    // Any byte is taken as a type here; unknown ones are refused later by ValidateTableHeaders.
    h.type = static_cast<TFieldType>(std::to_integer<std::uint8_t>(p[name_size]));
    h.size = LoadLE<std::int32_t>(p + name_size + 3);
    h.required = p[name_size + 7] != std::byte{0};
    return h;
}

// state at 0, indexCount at 4 and the version as a double at 8.
void IndexFileHeaderType::EncodeTo(std::span<std::byte, kSize> out) const {
    StoreLE<std::int32_t>(out.data(), state);
    StoreLE<std::int32_t>(out.data() + 4, indexCount);
    StoreDoubleLE(out.data() + 8, version);
}

IndexFileHeaderType IndexFileHeaderType::DecodeFrom(std::span<const std::byte, kSize> in) {
    IndexFileHeaderType h;
    h.state = LoadLE<std::int32_t>(in.data());
    h.indexCount = LoadLE<std::int32_t>(in.data() + 4);
    h.version = LoadDoubleLE(in.data() + 8);
    return h;
}

// Three key fields in the current layout need one byte per bit string: 256 + 4 + 12 + 2 + 2 = 276
// bytes, and 277 when version passes kIndexOptionsVersion and adds the options byte.
std::size_t IndexHeaderType::EncodedSize(std::size_t key_count, double version) {
    const std::size_t bits = (key_count + 7) / 8;
    return NameFieldSize(LayoutOfVersion(version), false) + 4 + 4 * key_count + 2 * bits + 2 +
           (version > kIndexOptionsVersion ? 1 : 0);
}

void IndexHeaderType::EncodeTo(std::vector<std::byte>& out, double version) const {
    // Each bit string is written as exactly bits bytes: shorter ones are filled with zeros and
    // longer ones are cut.
    const std::size_t n = indexFields.size(), bits = (n + 7) / 8;
    const std::size_t name_size = NameFieldSize(LayoutOfVersion(version), false);
    const std::size_t start = out.size();
    out.resize(start + EncodedSize(n, version));
    std::byte* p = out.data() + start;
    EncodeShortString(p, name_size, name);
    p += name_size;
    StoreLE<std::int32_t>(p, static_cast<std::int32_t>(n));
    p += 4;
    for (std::int32_t field : indexFields) {
        StoreLE<std::int32_t>(p, field);
        p += 4;
    }
    // The ascending or descending bits come first, then the case bits, the same order DecodeFrom
    // reads them back.
    for (const std::vector<std::uint8_t>* bit_string : {&indexOrders, &indexCaseIns}) {
        for (std::size_t i = 0; i < bits; ++i) p[i] = static_cast<std::byte>(i < bit_string->size() ? (*bit_string)[i] : 0);
        p += bits;
    }
    p[0] = static_cast<std::byte>(ignoreCase ? 1 : 0);
    p[1] = static_cast<std::byte>(descending ? 1 : 0);
    if (version > kIndexOptionsVersion) p[2] = static_cast<std::byte>(indexOptions);
}

// Returns the number of bytes consumed, or 0 when the span is too short or the key count is
// outside 0..kMaxKeyFields; out is written only after every check has passed.
std::size_t IndexHeaderType::DecodeFrom(std::span<const std::byte> in, double version, IndexHeaderType& out) {
    const std::size_t name_size = NameFieldSize(LayoutOfVersion(version), false);
    if (in.size() < name_size + 4) return 0;
    const std::int32_t n = LoadLE<std::int32_t>(in.data() + name_size);
    // The count is bounded before EncodedSize uses it, so a damaged count cannot make the size
    // computation wrap.
    if (n < 0 || n > kMaxKeyFields) return 0;
    const std::size_t size = EncodedSize(static_cast<std::size_t>(n), version);
    if (in.size() < size) return 0;
    const std::size_t bits = (static_cast<std::size_t>(n) + 7) / 8;
    const std::byte* p = in.data();
    out.name = DecodeShortString(p, name_size);
    p += name_size + 4;
    out.indexFields.resize(static_cast<std::size_t>(n));
    for (std::int32_t& field : out.indexFields) {
        field = LoadLE<std::int32_t>(p);
        p += 4;
    }
    for (std::vector<std::uint8_t>* bit_string : {&out.indexOrders, &out.indexCaseIns}) {
        bit_string->assign(reinterpret_cast<const std::uint8_t*>(p), reinterpret_cast<const std::uint8_t*>(p) + bits);
        p += bits;
    }
    out.ignoreCase = p[0] != std::byte{0};
    out.descending = p[1] != std::byte{0};
    out.indexOptions = version > kIndexOptionsVersion ? std::to_integer<std::uint8_t>(p[2]) : 0;
    return size;
}

// blockSize at 0, numDeletedParts at 4, fieldCount at 8, recordCount at 12 and the version as a
// double at 16.
void BLOBIndexFileHeaderType::EncodeTo(std::span<std::byte, kSize> out) const {
    StoreLE<std::int32_t>(out.data(), blockSize);
    StoreLE<std::int32_t>(out.data() + 4, numDeletedParts);
    StoreLE<std::int32_t>(out.data() + 8, fieldCount);
    StoreLE<std::int32_t>(out.data() + 12, recordCount);
    StoreDoubleLE(out.data() + 16, version);
}

BLOBIndexFileHeaderType BLOBIndexFileHeaderType::DecodeFrom(std::span<const std::byte, kSize> in) {
    BLOBIndexFileHeaderType h;
    h.blockSize = LoadLE<std::int32_t>(in.data());
    h.numDeletedParts = LoadLE<std::int32_t>(in.data() + 4);
    h.fieldCount = LoadLE<std::int32_t>(in.data() + 8);
    h.recordCount = LoadLE<std::int32_t>(in.data() + 12);
    h.version = LoadDoubleLE(in.data() + 16);
    return h;
}

std::int64_t TableHeaders::HeaderSize() const {
    // Counts the field headers actually held in fields, not the stored fieldCount.
    return static_cast<std::int64_t>(TableHeaderType::SizeOf(Layout())) +
           static_cast<std::int64_t>(fields.size()) * static_cast<std::int64_t>(FieldHeaderType::SizeOf(Layout()));
}

std::vector<std::byte> TableHeaders::Encode() const {
    const HeaderLayout layout = Layout();
    // Sized by HeaderSize, so table header and field headers are packed back to back with no gap.
    std::vector<std::byte> out(static_cast<std::size_t>(HeaderSize()));
    table.EncodeTo(out, layout);
    std::size_t at = TableHeaderType::SizeOf(layout);
    for (const FieldHeaderType& field : fields) {
        field.EncodeTo(std::span(out).subspan(at), layout);
        at += FieldHeaderType::SizeOf(layout);
    }
    return out;
}

void CheckTableName(std::string_view table_name, std::string_view where) {
    // Bytes of 128 and above pass; only the empty name, "." and "..", the two slashes, the colon
    // and characters below 32 or equal to 127 are refused.
    const bool bad = table_name.empty() || table_name == "." || table_name == ".." ||
                     std::any_of(table_name.begin(), table_name.end(), [](char c) {
                         return c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < ' ' || c == 127;
                     });
    if (bad)
        throw Exception(std::string(where) + " - invalid table name \"" + std::string(table_name) +
                        "\": a table name cannot be empty, \".\" or \"..\", nor contain \"/\", \"\\\", \":\" or "
                        "control characters");
}

// All length checks run before any character check, so a name that is both too long and badly
// formed is reported as too long.
void CheckDefinitionNames(const std::vector<FieldDefinition>& fields, const std::vector<IndexDefinition>& indexes) {
    for (const FieldDefinition& f : fields)
        if (f.Name.size() > kMaxDefinitionNameLength)
            throw Exception("Field name must have <= 253 chars. Please shorten field name \"" + f.Name + "\"");
    for (const IndexDefinition& ix : indexes) {
        if (ix.Name.size() > kMaxDefinitionNameLength)
            throw Exception("Index name must have <= 253 chars. Please shorten index name \"" + ix.Name + "\"");
        if (ix.Name.empty()) throw Exception("Index name cannot be not blank. Please set non-blank index name.");
    }
    const auto invalid = [](const char* what, const std::string& name) {
        return Exception(std::string("Invalid ") + what + " name \"" + name + "\". " +
                         "Make sure that the name doen't contain a period (.)," +
                         "bracket ([]) leading or trailing space, or non-printable " +
                         "character such as a carriage return");
    };
    for (const FieldDefinition& f : fields)
        if (!IsValidDefinitionName(f.Name)) throw invalid("field", f.Name);
    for (const IndexDefinition& ix : indexes)
        if (!IsValidDefinitionName(ix.Name)) throw invalid("index", ix.Name);
}

// The first AutoInc field becomes the table's sequence and gets no field header; later AutoInc
// fields become 4-byte integers. The running record size is checked after each field, so the
// definitions are refused at the first field that passes kMaxRecordBytes.
TableHeaders BuildNewTableHeaders(const std::vector<FieldDefinition>& fields, bool encrypted,
                                  TCompressionLevel compression) {
    static const std::string kWhere = "Error in TKeloDataManager.CreateTable - ";
    TableHeaders headers;
    TableHeaderType& table = headers.table;
    table.cipherUsed = encrypted;
    table.blobCompressed = compression;
    bool sequence_chosen = false;
    std::int64_t record_bytes = 0;
    for (const FieldDefinition& def : fields) {
        if (def.DataType == ftAutoInc && !sequence_chosen) {
            sequence_chosen = true;
            table.sequenceName = def.Name;
            table.ShowAutoInc = kSequenceVisible;
            continue;
        }
        if (def.Name.empty()) throw Exception("TKeloDataManager.CreateTable - field name is empty.");
        FieldHeaderType field{def.Name, def.DataType, 0, def.Required};
        const std::int64_t declared = def.Size;
        switch (def.DataType) {
            case ftString:
                // A string of size 0 is allowed and takes 1 byte; only sizes of -1 or less are
                // refused.
                if (declared + 1 <= 0) throw Exception(kWhere + "illegal string size !");
                record_bytes += declared + 1;
                break;
            case ftWideString:
                if (declared + 2 <= 0) throw Exception(kWhere + "illegal wide string size !");
                record_bytes += declared + 2;
                break;
            // Bytes fields need at least one byte, unlike strings.
            case ftBytes:
                if (declared <= 0) throw Exception(kWhere + "illegal ftBytes size !");
                record_bytes += declared;
                break;
            case ftAutoInc:  // a further sequence field is an ordinary integer
                field.type = ftInteger;
                record_bytes += 4;
                break;
            default:
                // Supported types not handled above add FixedFieldSize, which is 0 for the BLOB
                // types.
                if (FindSupportedFieldType(def.DataType) == nullptr) throw Exception(kWhere + "Unsupported DB type!");
                record_bytes += FixedFieldSize(def.DataType);
        }
        if (record_bytes > kMaxRecordBytes)
            throw Exception(kWhere + "record size passes " + std::to_string(kMaxRecordBytes) + " bytes !");
        // The stored size is the same number that was added to record_bytes: a string of 30 gets
        // 31, a wide string of 10 gets 12.
        field.size = field.type == ftString       ? def.Size + 1
                     : field.type == ftWideString ? def.Size + 2
                     : field.type == ftBytes      ? def.Size
                                                  : FixedFieldSize(field.type);
        headers.fields.push_back(std::move(field));
    }
    // Without an AutoInc field the sequence still needs a name, and the hidden one cannot clash
    // with a field's.
    if (!sequence_chosen) table.sequenceName = HiddenSequenceName(fields);
    table.fieldCount = static_cast<std::int32_t>(headers.fields.size());
    return headers;
}

// The current position is preferred when it holds a valid version and either the old one does not
// or fits accepts it; otherwise a valid old version wins, and 2.1 is used when neither is valid.
double DetectTableVersion(std::span<const std::byte> head, std::int64_t file_size,
                          const std::function<bool(double version)>& fits) {
    constexpr double kProvisional = 2.1;
    bool old_valid = false, current_valid = false;
    double old_version = 0, current_version = 0;
    if (head.size() >= TableHeaderType::kOldVersionOffset + 8) {
        old_version = LoadDoubleLE(head.data() + TableHeaderType::kOldVersionOffset);
        // A stored NaN fails both comparisons and makes the old version invalid.
        old_valid = old_version > 1.11 && old_version < kCurrentVersion + 0.001;
    }
    if (file_size > 272 && head.size() >= TableHeaderType::kCurrentVersionOffset + 8) {
        current_version = LoadDoubleLE(head.data() + TableHeaderType::kCurrentVersionOffset);
        // Later versions are taken too, so that opening refuses them by their own number.
        current_valid = std::isfinite(current_version) && current_version > 4.499;
    }
    if (current_valid && (!old_valid || fits(current_version))) return current_version;
    return old_valid ? old_version : kProvisional;
}

// Checks the types, sizes and record count of the fields against the file size, but not whether
// the record slots fit; the fits check in ReadTableHeaders adds that.
void ValidateTableHeaders(const TableHeaders& headers, const std::string& table_name, std::int64_t file_size) {
    const std::string where = "Error opening table \"" + table_name + "\" - damaged header: ";
    std::int64_t record_bytes = 0;
    for (const FieldHeaderType& field : headers.fields) {
        const TSupportedFieldType* type = FindSupportedFieldType(field.type);
        if (type == nullptr || field.type == ftAutoInc)
            throw Exception(where + "field \"" + field.name + "\" has unknown type " + std::to_string(field.type));
        const std::int32_t fixed = FixedFieldSize(field.type);
        // Strings need at least 1 byte, wide strings 2 and bytes fields 1, matching the smallest
        // sizes BuildNewTableHeaders can produce.
        const std::int32_t least = field.type == ftString ? 1 : field.type == ftWideString ? 2 : 1;
        if ((fixed >= 0 && field.size != fixed) || (fixed < 0 && field.size < least))
            throw Exception(where + "field \"" + field.name + "\" of type " + type->SqlName + " has size " +
                            std::to_string(field.size));
        // Each size is at most a 32-bit value and the sum stops at kMaxRecordBytes, so the 64-bit
        // total cannot overflow.
        record_bytes += field.size;
        if (record_bytes > kMaxRecordBytes)
            throw Exception(where + "the record size passes " + std::to_string(kMaxRecordBytes) + " bytes");
    }
    if (headers.table.recordCount < 0)
        throw Exception(where + "record count " + std::to_string(headers.table.recordCount));
    // HeaderSize uses the decoded field list, so headers that pass the end of the file are refused
    // here.
    if (headers.HeaderSize() > file_size)
        throw Exception(where + "the headers (" + std::to_string(headers.HeaderSize()) +
                        " bytes) pass the end of the file (" + std::to_string(file_size) + " bytes)");
}

// FormatFixed(2.1, 2) gives "2.10".
std::string FormatFixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace kelo
