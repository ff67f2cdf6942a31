#include "engine/Collation.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/AnsiText.h"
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

Collation::Collation(const EngineLocale& locale) : rank_(locale.Rank) {
    for (std::size_t c = 0; c < 256; ++c) upper_rank_[c] = locale.Rank[locale.UpperCase[c]];
    byte_of_low_unit_.fill(-1);
    for (std::size_t c = 0; c < 256; ++c) {
        const std::u16string wide = AnsiToWide(std::string(1, static_cast<char>(c)));
        const char16_t unit = wide.empty() ? char16_t{0} : wide[0];
        if (unit < 0x100)
            byte_of_low_unit_[unit] = static_cast<std::int16_t>(c);
        else
            high_units_[high_unit_count_++] = {static_cast<std::uint16_t>(unit), static_cast<std::uint8_t>(c)};
    }
    std::sort(high_units_.begin(), high_units_.begin() + static_cast<std::ptrdiff_t>(high_unit_count_));
}

int Collation::CompareText(const std::byte* a, const std::byte* b, std::size_t size, bool case_insensitive) const {
    const auto& rank = case_insensitive ? upper_rank_ : rank_;
    for (std::size_t i = 0; i < size; ++i) {
        const auto ca = std::to_integer<std::uint8_t>(a[i]), cb = std::to_integer<std::uint8_t>(b[i]);
        if (ca == 0 || cb == 0) return Order(ca != 0, cb != 0);  // the shorter text first
        if (rank[ca] != rank[cb]) return Order(rank[ca], rank[cb]);
    }
    return 0;
}

// Units of 8-bit characters take the 8-bit collation's place; any other unit sorts after all of
// them by its value.
std::uint32_t Collation::WideRank(std::uint16_t unit, bool case_insensitive) const {
    const auto& rank = case_insensitive ? upper_rank_ : rank_;
    if (unit < 0x100) {
        const std::int16_t c = byte_of_low_unit_[unit];
        if (c >= 0) return rank[static_cast<std::uint8_t>(c)];
    } else {
        const auto end = high_units_.begin() + static_cast<std::ptrdiff_t>(high_unit_count_);
        const auto it = std::lower_bound(high_units_.begin(), end, std::pair<std::uint16_t, std::uint8_t>{unit, 0});
        if (it != end && it->first == unit) return rank[it->second];
    }
    return 0x100u + unit;
}

int Collation::CompareWideText(const std::byte* a, const std::byte* b, std::size_t size,
                               bool case_insensitive) const {
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const auto ua = LoadLE<std::uint16_t>(a + i), ub = LoadLE<std::uint16_t>(b + i);
        if (ua == 0 || ub == 0) return Order(ua != 0, ub != 0);
        const std::uint32_t ra = WideRank(ua, case_insensitive), rb = WideRank(ub, case_insensitive);
        if (ra != rb) return Order(ra, rb);
    }
    return 0;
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
