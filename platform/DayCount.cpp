/*
 * Converts day counts to and from calendar dates, clock times and the stored date field forms, and
 * reads dates and times in the current engine locale's formats. Calendar math counts days from
 * 1970 over March-based years, shifted so day 0 is 1899-12-30. Every decoder and stored-form
 * conversion goes through SplitDayCount, so they share one millisecond rounding. TextToDateTime
 * runs ReadDate then ReadTime over one index, which each moves only on success.
 */
#include "platform/DayCount.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "base/AnsiText.h"
#include "base/Exception.h"
#include "platform/Locale.h"

namespace kelo {

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years start in March here so a leap day falls last; January and February count with the year
    // before.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year: March 1 gives 0, January 1 gives (153 * 10 + 2) / 5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day number of 1970-01-01 counted from 0000-03-01.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the next civil year in this March-based count.
    year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

// DaysFromCivil(1899, 12, 30): the day-count zero point in days from 1970.
constexpr std::int64_t kDays18991230From1970 = -25569;

}  // namespace

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must already be 1 to 12; EncodeDate and ReadDate check it before calling.
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

double EncodeDate(int year, int month, int day) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
        throw Exception("Invalid argument to date encode");
    // Example: 1970-01-01 gives 0 + 25569 = 25569.
    return static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
                               kDays18991230From1970);
}

double EncodeTime(int hour, int minute, int second, int millisecond) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0 ||
        millisecond > 999)
        throw Exception("Invalid argument to time encode");
    // Example: 12:00:00.000 gives 43200000 / 86400000 = 0.5.
    return ((hour * 60 + minute) * 60 + second) * 1000.0 / kMsPerDay + millisecond / static_cast<double>(kMsPerDay);
}

void SplitDayCount(double day_count, std::int64_t& days, std::int32_t& ms_of_day) {
    // Rounding to whole milliseconds first keeps a value just under midnight from splitting into
    // 23:59:59.999. Division truncates toward zero and the remainder is taken by magnitude: -1.25
    // gives -1 day and 21600000 ms, six hours.
    const auto total = static_cast<std::int64_t>(std::llround(day_count * kMsPerDay));
    days = total / kMsPerDay;
    ms_of_day = static_cast<std::int32_t>(std::abs(total % kMsPerDay));
}

double ComposeDayCount(std::int64_t days, std::int32_t ms_of_day) {
    const double fraction = ms_of_day / static_cast<double>(kMsPerDay);
    return days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
}

void DecodeDate(double day_count, int& year, int& month, int& day) {
    std::int64_t days = 0;
    std::int32_t ms = 0;
    SplitDayCount(day_count, days, ms);
    // Shifts from 1899-12-30 to the 1970 base that CivilFromDays counts from.
    CivilFromDays(days + kDays18991230From1970, year, month, day);
}

void DecodeTime(double day_count, int& hour, int& minute, int& second, int& millisecond) {
    std::int64_t days = 0;
    std::int32_t ms = 0;
    SplitDayCount(day_count, days, ms);
    millisecond = ms % 1000;
    second = ms / 1000 % 60;
    minute = ms / 60000 % 60;
    hour = ms / 3600000;
}

int DayOfYear(double day_count) {
    int y = 0, m = 0, d = 0;
    DecodeDate(day_count, y, m, d);
    // Example: day count 25600 is 1970-02-01, so 25600 - 25569 + 1 = 32.
    return static_cast<int>(std::trunc(day_count) - EncodeDate(y, 1, 1)) + 1;
}

int DayOfWeekMonday(double day_count) {
    std::int64_t days = 0;
    std::int32_t ms = 0;
    SplitDayCount(day_count, days, ms);
    // 1899-12-30 was a Saturday (6).
    const std::int64_t shifted = (days + 5) % 7;
    // Day 0 gives (0 + 5) % 7 + 1 = 6, Saturday; day -6 gives -1, lifted to 6, so 7, Sunday.
    return static_cast<int>((shifted + 7) % 7) + 1;
}

std::int32_t DayCountToDayNumber(double day_count) {
    std::int64_t days = 0;
    std::int32_t ms = 0;
    SplitDayCount(day_count, days, ms);
    // Adding 693594 makes 0001-01-01 day 1; day count 0 gives 693594.
    return static_cast<std::int32_t>(days + kDayNumberOf18991230);
}

std::int32_t DayCountToMsOfDay(double day_count) {
    std::int64_t days = 0;
    std::int32_t ms = 0;
    SplitDayCount(day_count, days, ms);
    return ms;
}

double DayCountToMsStamp(double day_count) {
    std::int64_t days = 0;
    std::int32_t ms = 0;
    SplitDayCount(day_count, days, ms);
    return static_cast<double>((days + kDayNumberOf18991230) * kMsPerDay + ms);
}

// ---- Reading in the locale's formats ----

namespace {

void SkipBlanks(std::string_view text, std::size_t& i) {
    while (i < text.size() && text[i] == ' ') ++i;
}

// Reads at most max_digits digits, so value stays within 9999; true when at least one digit was
// read.
bool ReadNumber(std::string_view text, std::size_t& i, int max_digits, int& value) {
    const std::size_t start = i;
    value = 0;
    while (i < text.size() && i - start < static_cast<std::size_t>(max_digits) && text[i] >= '0' && text[i] <= '9')
        value = value * 10 + (text[i++] - '0');
    return i > start;
}

bool ReadDate(std::string_view text, std::size_t& i, double& day_count) {
    const EngineLocale& locale = CurrentEngineLocale();
    // The order of year, month and day as the short date pattern has them.
    std::string order;
    for (char c : locale.ShortDateFormat) {
        const char l = AsciiLower(c);
        // Keeps each letter's first appearance: a pattern of dd/mm/yyyy gives dmy.
        if ((l == 'y' || l == 'm' || l == 'd') && order.find(l) == std::string::npos) order += l;
    }
    // Falls back to year, month, day when the pattern lacks one of the three.
    if (order.size() != 3) order = "ymd";
    int parts[3] = {};
    std::size_t p = i;
    for (int k = 0; k < 3; ++k) {
        if (k > 0) {
            if (p >= text.size() || text[p] != locale.DateSeparator) return false;
            ++p;
        }
        if (!ReadNumber(text, p, order[k] == 'y' ? 4 : 2, parts[k])) return false;
    }
    int y = 0, m = 0, d = 0;
    for (int k = 0; k < 3; ++k) (order[k] == 'y' ? y : order[k] == 'm' ? m : d) = parts[k];
    // Checked here so bad text returns false instead of EncodeDate throwing.
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) return false;
    day_count = EncodeDate(y, m, d);
    i = p;
    return true;
}

bool ReadTime(std::string_view text, std::size_t& i, double& fraction) {
    const EngineLocale& locale = CurrentEngineLocale();
    int h = 0, mi = 0, s = 0, ms = 0;
    std::size_t p = i;
    if (!ReadNumber(text, p, 2, h)) return false;
    if (p >= text.size() || text[p] != locale.TimeSeparator) return false;
    ++p;
    if (!ReadNumber(text, p, 2, mi)) return false;
    if (p < text.size() && text[p] == locale.TimeSeparator) {
        ++p;
        if (!ReadNumber(text, p, 2, s)) return false;
        if (p < text.size() && (text[p] == '.' || text[p] == locale.DecimalSeparator)) {
            ++p;
            const std::size_t start = p;
            if (!ReadNumber(text, p, 3, ms)) return false;
            // Pads the fraction to milliseconds: .5 gives 500 and .05 gives 50.
            for (std::size_t k = p - start; k < 3; ++k) ms *= 10;
        }
    }
    std::size_t q = p;
    SkipBlanks(text, q);
    const std::string rest = UpperCase(text.substr(q));
    for (const std::string* word : {&locale.TimeAMString, &locale.TimePMString}) {
        if (!word->empty() && rest.compare(0, word->size(), UpperCase(*word)) == 0) {
            if (h < 1 || h > 12) return false;
            // 12 AM becomes 0, 12 PM stays 12, 1 PM becomes 13.
            h = h % 12 + (word == &locale.TimePMString ? 12 : 0);
            p = q + word->size();
            break;
        }
    }
    // Two digits allow up to 99, so ranges are checked before EncodeTime could throw.
    if (h > 23 || mi > 59 || s > 59) return false;
    fraction = EncodeTime(h, mi, s, ms);
    i = p;
    return true;
}

}  // namespace

bool TextToDateTime(std::string_view text, double& day_count) {
    std::size_t i = 0;
    SkipBlanks(text, i);
    double date = 0, time = 0;
    const bool has_date = ReadDate(text, i, date);
    if (has_date) {
        // Accepts an ISO-style T between date and time.
        if (i < text.size() && text[i] == 'T') ++i;
        SkipBlanks(text, i);
    }
    const bool has_time = i < text.size() && ReadTime(text, i, time);
    SkipBlanks(text, i);
    if ((!has_date && !has_time) || i != text.size()) return false;
    // For a negative date the time is subtracted, since its fraction counts by magnitude.
    day_count = date < 0 ? date - time : date + time;
    return true;
}

}  // namespace kelo
