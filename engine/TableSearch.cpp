/*
 * Evaluates one search condition against the records of a data manager's table. PrepareValueBuffer
 * turns the condition's text into a zeroed record-sized buffer holding the constant in the field's
 * slot, marking nulls, or appending a memo pattern. For null tests it also rewrites the operator.
 * Matches then compares a record with that buffer, using the current locale's collation for
 * ordered operators and wildcard matching for like and not like. GetMatchedRecords applies Matches
 * to each physical record. Field number -1 stands for the record id, and the buffer must be
 * prepared before any record is matched.
 */
#include "engine/TableSearch.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "base/AnsiText.h"
#include "base/ByteOrder.h"
#include "base/Exception.h"
#include "base/Wildcards.h"
#include "platform/DayCount.h"
#include "platform/Locale.h"

namespace kelo {
namespace {

template <typename T>
int Order(T a, T b) {
    // Gives -1, 0 or 1 without subtracting, so unsigned ids cannot wrap. For example, Order(3u,
    // 5u) is 0 - 1 = -1.
    return (a > b) - (a < b);
}

// The only types that like and not like accept.
bool IsTextField(TFieldType type) { return type == ftString || type == ftMemo || type == ftFmtMemo || type == ftWideString; }

// Decimal text with an optional sign, within [min, max].
bool ReadInteger(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t& out) {
    // from_chars rejects a leading '+', so it is removed first. The whole text must be consumed:
    // "12a", " 12" and an empty text all fail, while "+7" gives 7.
    if (text.starts_with('+')) text.remove_prefix(1);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && error == std::errc() && end == text.data() + text.size() && out >= min && out <= max;
}

template <typename T>
bool StoreInteger(std::byte* out, std::string_view text) {
    // Checks the range of T itself. For example, "40000" fails for int16 because it is above
    // 32767. The value is stored little-endian.
    std::int64_t n = 0;
    if (!ReadInteger(text, std::numeric_limits<T>::min(), static_cast<std::int64_t>(std::numeric_limits<T>::max()), n))
        return false;
    StoreLE<T>(out, static_cast<T>(n));
    return true;
}

// A number with the locale's decimal separator.
bool ReadFloat(std::string_view text, double& out) {
    // Works on a copy. The sign is dropped and every locale decimal separator becomes '.', so with
    // ',' the text "1,5" reads as 1.5.
    std::string s(text.starts_with('+') ? text.substr(1) : text);
    std::replace(s.begin(), s.end(), CurrentEngineLocale().DecimalSeparator, '.');
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && error == std::errc() && end == s.data() + s.size();
}

std::u16string WideTextAt(const std::byte* p, std::size_t size) {
    std::u16string text;
    // Reads little-endian 16-bit units until a zero unit or the end of size. An odd last byte is
    // ignored: size 5 yields at most 2 units.
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const auto unit = static_cast<char16_t>(LoadLE<std::uint16_t>(p + i));
        if (unit == u'\0') break;
        text += unit;
    }
    return text;
}

std::string_view TextAt(const std::byte* p, std::size_t size) {
    if (size == 0) return {};  // p may be the null data of an empty value
    const auto* chars = reinterpret_cast<const char*>(p);
    // Stops at the first zero byte, or takes all size bytes when there is none. For example,
    // "ab\0" in 5 bytes gives "ab".
    return std::string_view(chars, strnlen(chars, size));
}

}  // namespace

// The collation is taken from the locale current at construction.
TableSearchTarget::TableSearchTarget(TKeloDataManager& data_manager)
    : dm_(data_manager), collation_(CurrentEngineLocale()) {}

std::int32_t TableSearchTarget::GetFieldNo(const std::string& field_name, bool exception_allowed) {
    return dm_.InternalGetFieldNo(field_name, exception_allowed);
}

std::int32_t TableSearchTarget::RecordCount() { return dm_.tableHeader().recordCount; }

void TableSearchTarget::PrepareValueBuffer(std::int32_t field_no, TSearchOperator& search_op, const std::string& value,
                                           std::vector<std::byte>& value_buffer) {
    const RecordGeometry& g = dm_.Geometry();
    // The buffer starts all zero and as long as a record slot. Text copies below rely on these
    // zeros as terminators.
    value_buffer.assign(static_cast<std::size_t>(g.recInfoBufferSize), std::byte{0});
    // An empty constant with = or <> means a null test, just as is null and is not null do.
    const bool null_test = search_op == soIsNull || search_op == soIsNotNull ||
                           ((search_op == soEQ || search_op == soNEQ) && value.empty());
    if ((search_op == soLike || search_op == soNotLike) && !IsTextField(dm_.InternalGetFieldType(field_no)))
        throw Exception("Error in TKeloDataSet.PrepareValueBuffer - 'like / not like' operation call with not AnsiString field!");
    if (field_no == -1) {
        // The id is never null. The operator becomes soIsNull or soIsNotNull, which Matches
        // answers without comparing.
        if (null_test) {
            search_op = search_op == soIsNull || search_op == soEQ ? soIsNull : soIsNotNull;
            return;
        }
        std::int64_t id = 0;
        // Accepts int32 minimum to uint32 maximum. A negative value wraps in the cast, so "-1"
        // becomes 4294967295.
        if (!ReadInteger(value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::uint32_t>::max(), id))
            throw Exception("Invalid value \"" + value + "\" for the sequence \"" + dm_.tableHeader().sequenceName + "\"");
        SetRecordId(value_buffer.data(), g, static_cast<std::uint32_t>(id));
        return;
    }
    const FieldHeaderType& field = dm_.fieldHeaders().at(static_cast<std::size_t>(field_no));
    if (null_test) {
        // For a field, the null test becomes = or <> against a buffer with every field flagged
        // null. Matches then compares only null flags, so = selects records whose field is null.
        search_op = search_op == soIsNull || search_op == soEQ ? soEQ : soNEQ;
        for (std::int32_t i = 0; i < dm_.tableHeader().fieldCount; ++i) SetFieldNull(value_buffer.data(), g, i, true);
        return;
    }
    std::byte* out = value_buffer.data() + g.fieldOffsets.at(static_cast<std::size_t>(field_no));
    bool ok = true;
    double x = 0;
    switch (field.type) {
        case ftString: {
            // At most size - 1 bytes are copied, leaving a zero byte. For example, a 25-character
            // value in a size-20 field keeps 19.
            const std::size_t size = std::min(value.size(), static_cast<std::size_t>(std::max(field.size - 1, 0)));
            std::memcpy(out, value.data(), size);
            break;
        }
        case ftMemo:
        case ftFmtMemo:
            // The text of a BLOB is matched with patterns, never ordered. The pattern follows the slot.
            if (search_op != soLike && search_op != soNotLike)
                throw Exception("Error in TKeloDataSet.PrepareValueBuffer - unsupported field type!");
            // The slot stays zero and the pattern is appended after recInfoBufferSize, where
            // LikeField reads it back.
            value_buffer.insert(value_buffer.end(), reinterpret_cast<const std::byte*>(value.data()),
                                reinterpret_cast<const std::byte*>(value.data() + value.size()));
            break;
        case ftWideString: {
            const std::u16string wide = AnsiToWide(value);
            // At most (size - 2) / 2 units are kept, leaving a zero unit. For example, size 42
            // keeps 20 units.
            const std::size_t units = std::min(wide.size(), static_cast<std::size_t>(std::max(field.size - 2, 0)) / 2);
            for (std::size_t i = 0; i < units; ++i) StoreLE<std::uint16_t>(out + 2 * i, wide[i]);
            break;
        }
        case ftSmallint: ok = StoreInteger<std::int16_t>(out, value); break;
        case ftWord: ok = StoreInteger<std::uint16_t>(out, value); break;
        case ftInteger: ok = StoreInteger<std::int32_t>(out, value); break;
        case ftLargeint: ok = StoreInteger<std::int64_t>(out, value); break;
        case ftBoolean:
            // Any text other than "true", in any case, stores false and is never an error.
            out[0] = std::byte{SameText(value, "true") ? std::uint8_t{1} : std::uint8_t{0}};
            break;
        case ftFloat:
        case ftCurrency:
            ok = ReadFloat(value, x);
            // The value is stored even when parsing fails, but the failure then throws below.
            StoreDoubleLE(out, x);
            break;
        case ftDate:
        case ftTime:
        case ftDateTime:
            ok = TextToDateTime(value, x);
            if (!ok) break;
            // A date is stored as an int32 day number, a time as int32 milliseconds of the day,
            // and a date-time as a double millisecond stamp.
            if (field.type == ftDate) StoreLE<std::int32_t>(out, DayCountToDayNumber(x));
            else if (field.type == ftTime) StoreLE<std::int32_t>(out, DayCountToMsOfDay(x));
            else StoreDoubleLE(out, DayCountToMsStamp(x));
            break;
        default:
            throw Exception("Error in TKeloDataSet.PrepareValueBuffer - unsupported field type!");
    }
    if (!ok) throw Exception("Invalid value \"" + value + "\" for field \"" + field.name + "\"");
}

TableSearchTarget::Place TableSearchTarget::PlaceOf(std::int32_t field_no) const {
    const auto f = static_cast<std::size_t>(field_no);
    // The caller must pass the number of an existing field.
    return {dm_.fieldHeaders()[f], dm_.Geometry().fieldOffsets[f]};
}

int TableSearchTarget::CompareField(const TSearchOperation& op, bool case_insensitive, const std::byte* record) const {
    const auto [field, offset] = PlaceOf(op.FieldNo);
    const std::byte* a = record + offset;
    const std::byte* b = op.ValueBuffer.data() + offset;
    auto size = static_cast<std::size_t>(field.size);
    // A partial comparison reads only as many characters as the constant has.
    if (field.type == ftString) {
        // A partial comparison measures the constant up to its zero byte. For example, "Ab" in a
        // size-20 field compares 2 bytes, so "Abc" equals it.
        if (op.bPartialCompare) size = TextAt(b, size).size();
        return collation_.CompareText(a, b, size, case_insensitive);
    }
    if (field.type == ftWideString) {
        // Two bytes for each unit of the constant.
        if (op.bPartialCompare) size = 2 * WideTextAt(b, size).size();
        return collation_.CompareWideText(a, b, size, case_insensitive);
    }
    // Every non-text type is ordered by the collation through a key field built from the field's
    // number, type, offset and size.
    return collation_.CompareValues(KeyField{op.FieldNo, field.type, offset, field.size}, a, b);
}

// The memo's text, zero-terminated: the BLOB value of the physical record rec_pos, or, when that
// is not known (-1), of the record holding the image's identifier. Nothing when it cannot be read.
std::optional<std::string> TableSearchTarget::MemoText(std::int32_t field_no, const std::byte* record,
                                                       std::int32_t rec_pos) {
    const RecordGeometry& g = dm_.Geometry();
    // Scans physical records for the first one whose id equals the image's. The scan stops once a
    // position is found.
    for (std::int32_t r = 0; rec_pos < 0 && r < RecordCount(); ++r)
        if (GetRecordId(dm_.GetRecordDataPtr(r), g) == GetRecordId(record, g)) rec_pos = r;
    if (rec_pos < 0) return std::nullopt;
    std::vector<std::byte> value;
    try {
        dm_.ovReadBLOBValue(value, field_no, rec_pos);
    } catch (const Exception&) {
        return std::nullopt;
    }
    // The BLOB bytes are cut at their first zero byte.
    return std::string(TextAt(value.data(), value.size()));
}

// Null records and BLOBs that cannot be read meet neither like nor not like; an empty BLOB meets
// not like only.
bool TableSearchTarget::LikeField(const TSearchOperation& op, bool case_insensitive, const std::byte* record,
                                  std::int32_t rec_pos) {
    const auto [field, offset] = PlaceOf(op.FieldNo);
    const auto size = static_cast<std::size_t>(field.size);
    const bool like = op.SearchOp == soLike;
    // A null field fails both like and not like, so the like == result step below is never
    // reached.
    if (IsFieldNull(record, dm_.Geometry(), op.FieldNo)) return false;
    if (field.type == ftWideString) {
        // The result equals the match for like and its negation for not like.
        return like == LikeMatch(WideTextAt(record + offset, size), WideTextAt(op.ValueBuffer.data() + offset, size),
                                 [&](char16_t x, char16_t y) { return collation_.SameWideCharacter(x, y, case_insensitive); });
    }
    const auto same = [&](char x, char y) {
        return collation_.SameCharacter(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), case_insensitive);
    };
    if (field.type == ftString)
        return like == LikeMatch(TextAt(record + offset, size), TextAt(op.ValueBuffer.data() + offset, size), same);
    const std::optional<std::string> text = MemoText(op.FieldNo, record, rec_pos);
    if (!text) return false;
    if (text->empty()) return !like;
    // The memo pattern starts right after the record slot, where PrepareValueBuffer appended it.
    const std::size_t slot = static_cast<std::size_t>(dm_.Geometry().recInfoBufferSize);
    const std::string_view pattern = TextAt(op.ValueBuffer.data() + slot, op.ValueBuffer.size() - slot);
    return like == LikeMatch(std::string_view(*text), pattern, same);
}

bool TableSearchTarget::IsRecordMatches(const TSearchOperation& op, TFilterOptions filter_options,
                                        const std::byte* record_buffer) {
    // Without a physical position, a memo's record is found by its id.
    return Matches(op, filter_options, record_buffer, -1);
}

bool TableSearchTarget::Matches(const TSearchOperation& op, TFilterOptions filter_options, const std::byte* record_buffer,
                                std::int32_t rec_pos) {
    const RecordGeometry& g = dm_.Geometry();
    const bool case_insensitive = (filter_options & foCaseInsensitive) != 0;
    int order = 0;
    // The id is never null, so is not null always holds and is null never does.
    if (op.FieldNo == -1) {
        if (op.SearchOp == soIsNull || op.SearchOp == soIsNotNull) return op.SearchOp == soIsNotNull;
        order = Order(GetRecordId(record_buffer, g), GetRecordId(op.ValueBuffer.data(), g));
    } else {
        if (op.SearchOp == soLike || op.SearchOp == soNotLike)
            return LikeField(op, case_insensitive, record_buffer, rec_pos);
        const bool record_null = IsFieldNull(record_buffer, g, op.FieldNo);
        const bool value_null = IsFieldNull(op.ValueBuffer.data(), g, op.FieldNo);
        // Null orders before any value. A null record against a non-null constant gives
        // Order(false, true) = -1. Two nulls give 0, so = against the all-null buffer selects null
        // fields.
        order = record_null || value_null ? Order(!record_null, !value_null)
                                          : CompareField(op, case_insensitive, record_buffer);
    }
    switch (op.SearchOp) {
        case soEQ: return order == 0;
        case soNEQ: return order != 0;
        case soLTE: return order <= 0;
        case soGTE: return order >= 0;
        case soLT: return order < 0;
        case soGT: return order > 0;
        default:
            // Operators that PrepareValueBuffer does not rewrite for a field, and that are not
            // handled above, reach here and throw.
            throw Exception("TKeloDataSet.IsRecordMatches - Unsupported search operation in TKeloDataSet.IsRecordMatches");
    }
}

void TableSearchTarget::GetMatchedRecords(const TSearchOperation& op, TFilterOptions filter_options,
                                          TBitsArray& record_bits) {
    // Stops at the smaller of the record count and the bit count. Bits are only set, never
    // cleared, and the physical position is passed so memos are read without a scan.
    const std::int32_t count = std::min(RecordCount(), record_bits.bitCount());
    for (std::int32_t r = 0; r < count; ++r)
        if (Matches(op, filter_options, dm_.GetRecordDataPtr(r), r)) record_bits.SetBit(r, 1);
}

}  // namespace kelo
