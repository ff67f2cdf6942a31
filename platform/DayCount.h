// The day-count form of dates and times (a double whose integral part counts days from 1899-12-30
// and whose fraction, taken by magnitude for negative values, is the time of day), its calendar
// arithmetic, the stored forms of date fields, and the reading of dates and times in the engine
// locale's formats.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelo {

// Years run from 1 to 9999; an invalid date or time raises kelo::Exception.
constexpr std::int32_t kDayNumberOf18991230 = 693594;
constexpr std::int64_t kMsPerDay = 86400000;
double EncodeDate(int year, int month, int day);
double EncodeTime(int hour, int minute, int second, int millisecond);
// Whole days (toward zero) and milliseconds of day of a day-count value.
void SplitDayCount(double day_count, std::int64_t& days, std::int32_t& ms_of_day);
double ComposeDayCount(std::int64_t days, std::int32_t ms_of_day);
void DecodeDate(double day_count, int& year, int& month, int& day);
void DecodeTime(double day_count, int& hour, int& minute, int& second, int& millisecond);
int DayOfYear(double day_count);  // 1 January = 1
int DayOfWeekMonday(double day_count);  // Monday = 1 ... Sunday = 7
bool IsLeapYear(int year);
int DaysInMonth(int year, int month);

// The stored forms of a record's date fields: ftDate the day number (0001-01-01 = 1), ftTime the
// milliseconds of the day, ftDateTime the milliseconds since 0001-01-01 00:00.
std::int32_t DayCountToDayNumber(double day_count);
std::int32_t DayCountToMsOfDay(double day_count);
double DayCountToMsStamp(double day_count);

// Reads a date, a time, or a date and a time in the locale's formats; false when text is not one.
bool TextToDateTime(std::string_view text, double& day_count);

}  // namespace kelo
