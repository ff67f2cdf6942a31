#include "engine/Collation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "base/ByteOrder.h"

namespace kelo {
namespace {

template <typename T>
int Order(T a, T b) {
    return (a > b) - (a < b);
}

// NaN sorts after every number and equals NaN, so that bisection and sorting stay consistent.
int CompareDoubles(double a, double b) {
    const bool a_nan = std::isnan(a), b_nan = std::isnan(b);
    if (a_nan || b_nan) return Order(a_nan, b_nan);
    return Order(a, b);
}

constexpr double kDateEpsilon = 1e-8;
constexpr double kMsPerDay = 86400000.0;
constexpr double kDaysTo18991230 = 693594.0;  // from 0001-01-01

// A millisecond count since 0001-01-01 as a date-time value: days since 1899-12-30 with the time as
// a fraction that, on days before 1899-12-30, is subtracted (06:00 of the day before is -1.25).
double ToDateTimeValue(double ms) {
    const double rounded = std::round(ms);
    const double days = std::floor(rounded / kMsPerDay);
    const double fraction = (rounded - days * kMsPerDay) / kMsPerDay;
    const double day_value = days - kDaysTo18991230;
    return day_value < 0 ? day_value - fraction : day_value + fraction;
}

// Equal within 1e-8; on one day (the value truncated toward zero) by absolute value, so that the
// times of days before 1899-12-30 keep their order.
int CompareDateTimes(double a_ms, double b_ms) {
    if (std::isnan(a_ms) || std::isnan(b_ms)) return CompareDoubles(a_ms, b_ms);
    const double a = ToDateTimeValue(a_ms), b = ToDateTimeValue(b_ms);
    if (std::fabs(a - b) < kDateEpsilon) return 0;
    if (std::trunc(a) == std::trunc(b)) return Order(std::fabs(a), std::fabs(b));
    return Order(a, b);
}

}  // namespace

Collation::Collation(const EngineLocale& locale) : locale_(locale) {}

int Collation::CompareText(const std::byte* a, const std::byte* b, std::size_t size, bool case_insensitive) const {
    const auto text = [size](const std::byte* p) {
        const auto* chars = reinterpret_cast<const char*>(p);
        return std::string_view(chars, strnlen(chars, size));
    };
    return AnsiCompare(locale_, text(a), text(b), case_insensitive);
}

int Collation::CompareWideText(const std::byte* a, const std::byte* b, std::size_t size,
                               bool case_insensitive) const {
    const auto load = [size](const std::byte* p, std::u16string& out) {
        out.clear();
        for (std::size_t i = 0; i + 1 < size; i += 2) {
            const auto unit = LoadLE<std::uint16_t>(p + i);
            if (unit == 0) break;
            out.push_back(static_cast<char16_t>(unit));
        }
    };
    load(a, wide_a_);
    load(b, wide_b_);
    return AnsiCompareWide(locale_, wide_a_, wide_b_, case_insensitive);
}

int Collation::CompareValues(const KeyField& key, const std::byte* a, const std::byte* b) const {
    switch (key.type) {
        case ftString:
            return CompareText(a, b, static_cast<std::size_t>(key.size), key.case_insensitive);
        case ftWideString:
            return CompareWideText(a, b, static_cast<std::size_t>(key.size), key.case_insensitive);
        case ftSmallint:
            return Order(LoadLE<std::int16_t>(a), LoadLE<std::int16_t>(b));
        case ftWord:
            return Order(LoadLE<std::uint16_t>(a), LoadLE<std::uint16_t>(b));
        case ftInteger:
        case ftTime:
            return Order(LoadLE<std::int32_t>(a), LoadLE<std::int32_t>(b));
        case ftLargeint:
            return Order(LoadLE<std::int64_t>(a), LoadLE<std::int64_t>(b));
        case ftBoolean:
            return Order(a[0] != std::byte{0}, b[0] != std::byte{0});
        case ftFloat:
        case ftCurrency:
            return CompareDoubles(LoadDoubleLE(a), LoadDoubleLE(b));
        case ftDate:
            // Day numbers below 1 count as day 1.
            return Order(std::max(LoadLE<std::int32_t>(a), 1), std::max(LoadLE<std::int32_t>(b), 1));
        case ftDateTime:
            return CompareDateTimes(LoadDoubleLE(a), LoadDoubleLE(b));
        default:  // ftBCD and anything unindexable never order records
            return 0;
    }
}

int Collation::CompareKeys(std::span<const KeyField> keys, const RecordGeometry& geometry, const std::byte* a,
                           const std::byte* b) const {
    for (const KeyField& key : keys) {
        int result;
        if (key.field < 0) {
            // The sequence: identifiers ascending whatever the direction.
            result = Order(GetRecordId(a, geometry), GetRecordId(b, geometry));
            if (result != 0) return result;
            continue;
        }
        const bool a_null = IsFieldNull(a, geometry, key.field), b_null = IsFieldNull(b, geometry, key.field);
        if (a_null || b_null)
            result = Order(!a_null, !b_null);  // null before any value
        else
            result = CompareValues(key, a + key.offset, b + key.offset);
        if (result != 0) return key.descending ? -result : result;
    }
    return 0;
}

}  // namespace kelo
