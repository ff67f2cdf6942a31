/*
 * Converts between day-count date values and text using a user date format such as "dd.mm.yyyy".
 * The constructor splits the format once into tokens, each a field keyword or literal text kept
 * with its original spelling. ToString, ToDate, GetStringMaxSize and DebugGetTokenList each walk
 * that token list. ToDate reads through Reader, which keeps a position in the input and turns any
 * mismatch into one exception naming both the text and the format. Month and day names come from
 * the current engine locale on each call.
 */
#include "sql/KTblDateFormat.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/Exception.h"
#include "platform/Locale.h"
#include "sql/KTblCommon.h"
#include "sql/KTblExcept.h"

namespace kelo {

namespace {

// Keywords in TDateFormatType order.
constexpr std::array<std::string_view, 28> kKeywords = {
    "YYYY", "YY", "YEAR", "Q", "MONTH", "MON", "MM", "M", "RM", "DDD", "DD", "DAY", "DY", "DW",
    "D", "HH12", "HH24", "HH", "H12", "H24", "H", "NN", "N", "SS", "S", "ZZZ", "Z", "AMPM"};
// "MONTH" is the longest keyword. The constructor tries lengths from this down to 1, so longer
// keywords win: "MM" before "M", "HH24" before "HH".
constexpr std::size_t kLongestKeyword = 5;

constexpr std::array<std::string_view, 12> kRomanMonths = {"I", "II", "III", "IV", "V", "VI",
                                                           "VII", "VIII", "IX", "X", "XI", "XII"};

// Each byte is cast to unsigned before it indexes the locale's table, so bytes above 127 never
// give a negative index.
std::string LocaleUpper(std::string_view text) {
    const auto& upper = CurrentEngineLocale().UpperCase;
    std::string out(text);
    for (char& c : out) c = static_cast<char>(upper[static_cast<std::uint8_t>(c)]);
    return out;
}

// Zero-pads to at least digits characters but never cuts: Padded(7, 2) is "07" and Padded(12345,
// 4) is "12345".
std::string Padded(int value, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%0*d", digits, value);
    return buffer;
}

// The reading side of ToDate: a position in the text and the failure it raises.
class Reader {
public:
    Reader(std::string_view text, std::string_view format) : text_(text), format_(format) {}

    // Every parse mismatch ends here, so all of ToDate's format errors carry the same message with
    // the full input and format.
    [[noreturn]] void Fail() const {
        throw Exception("'" + std::string(text_) + "' does not match the date format '" + std::string(format_) + "'");
    }
    bool AtEnd() const { return pos_ >= text_.size(); }
    void Skip(std::size_t n) {
        if (pos_ + n > text_.size()) Fail();
        pos_ += n;
    }
    std::string_view Take(std::size_t n) {
        if (pos_ + n > text_.size()) Fail();
        const std::string_view out = text_.substr(pos_, n);
        pos_ += n;
        return out;
    }
    // One to max_signs digits.
    int Number(std::size_t max_signs) {
        int value = 0;
        std::size_t taken = 0;
        // Stops at the first non-digit or after max_signs digits: with max_signs 2, "123" gives 12
        // and leaves "3" for the next token. A text with no digit at all fails.
        while (taken < max_signs && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            value = value * 10 + (text_[pos_++] - '0');
            ++taken;
        }
        if (taken == 0) Fail();
        return value;
    }
    // The index of the longest of names that the text continues with, ignoring case.
    template <std::size_t N>
    int Name(const std::array<std::string, N>& names) {
        // The longest matching name wins, so with names "March" and "Mar" the text "March 5"
        // consumes five letters; empty names never match.
        const std::string rest = LocaleUpper(text_.substr(pos_));
        int best = -1;
        std::size_t best_size = 0;
        for (std::size_t i = 0; i < N; ++i) {
            const std::string name = LocaleUpper(names[i]);
            if (!name.empty() && name.size() > best_size && rest.compare(0, name.size(), name) == 0) {
                best = static_cast<int>(i);
                best_size = name.size();
            }
        }
        if (best < 0) Fail();
        pos_ += best_size;
        return best;
    }
    int RomanMonth() {
        std::size_t n = 0;
        // Takes the whole run of I, V and X letters and requires it to be one numeral, so "XII"
        // gives 12 rather than stopping at "X", and "IIII" fails.
        while (pos_ + n < text_.size() && std::string_view("IVXivx").find(text_[pos_ + n]) != std::string_view::npos)
            ++n;
        const std::string letters = LocaleUpper(text_.substr(pos_, n));
        for (std::size_t m = 0; m < kRomanMonths.size(); ++m) {
            if (letters == kRomanMonths[m]) {
                pos_ += n;
                return static_cast<int>(m) + 1;
            }
        }
        Fail();
    }

private:
    std::string_view text_;
    std::string_view format_;
    std::size_t pos_ = 0;
};

}  // namespace

// Keywords match case-insensitively, so letters meant literally must be quoted. Other characters
// and quoted runs collect in pending and become one dfText token when a keyword or the end
// arrives.
TDateFormater::TDateFormater(std::string_view date_format) : format_(date_format) {
    std::string pending;
    auto flush = [&] {
        if (!pending.empty()) FDateFormat.push_back({dfText, std::move(pending)});
        // The clear() is needed because a moved-from string is left in an unspecified state.
        pending.clear();
    };
    std::size_t i = 0;
    while (i < date_format.size()) {
        const char c = date_format[i];
        if (c == '\'' || c == '"') {
            const std::size_t end = date_format.find(c, i + 1);
            const std::size_t stop = end == std::string_view::npos ? date_format.size() : end;
            // A quote without its partner takes the rest of the format as literal text; the quote
            // characters themselves are dropped.
            pending += date_format.substr(i + 1, stop - i - 1);
            i = stop == date_format.size() ? stop : stop + 1;
            continue;
        }
        bool matched = false;
        // Matching starts at the longest length, so "MONDAY" becomes MON followed by DAY, since no
        // four- or five-letter prefix of it is a keyword.
        for (std::size_t n = std::min(kLongestKeyword, date_format.size() - i); n > 0 && !matched; --n) {
            const std::string candidate = LocaleUpper(date_format.substr(i, n));
            for (std::size_t k = 0; k < kKeywords.size(); ++k) {
                if (candidate == kKeywords[k]) {
                    flush();
                    FDateFormat.push_back({static_cast<TDateFormatType>(k), std::string(date_format.substr(i, n))});
                    i += n;
                    matched = true;
                    break;
                }
            }
        }
        if (!matched) pending += date_format[i++];
    }
    flush();
}

std::string TDateFormater::ToString(double day_count) const {
    const EngineLocale& locale = CurrentEngineLocale();
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    DecodeDate(day_count, y, mo, d);
    DecodeTime(day_count, h, mi, s, ms);
    // Maps 0 to 12 and 13 to 1. HH and H are 12-hour here; only HH24 and H24 give 0 to 23.
    const int h12 = h % 12 == 0 ? 12 : h % 12;
    const int dow = DayOfWeekMonday(day_count);  // Monday = 1
    std::string out;
    for (const TDateFormatToken& t : FDateFormat) {
        switch (t.TokenType) {
            case dfYYYY:
            case dfYEAR: out += Padded(y, 4); break;
            case dfYY: out += Padded(y % 100, 2); break;
            // Quarter of the month; for August this is (8 - 1) / 3 + 1 = 3.
            case dfQ: out += std::to_string((mo - 1) / 3 + 1); break;
            case dfMONTH: out += locale.LongMonthNames[mo - 1]; break;
            case dfMON: out += locale.ShortMonthNames[mo - 1]; break;
            case dfMM: out += Padded(mo, 2); break;
            case dfM: out += std::to_string(mo); break;
            case dfRM: out += kRomanMonths[mo - 1]; break;
            case dfDDD: out += Padded(DayOfYear(day_count), 3); break;
            case dfDD: out += Padded(d, 2); break;
            case dfD: out += std::to_string(d); break;
            // dow % 7 turns Sunday (7) into 0, so the locale's day-name arrays are indexed from
            // Sunday.
            case dfDAY: out += locale.LongDayNames[dow % 7]; break;
            case dfDY: out += locale.ShortDayNames[dow % 7]; break;
            case dfDW: out += std::to_string(dow); break;
            case dfHH12:
            case dfHH: out += Padded(h12, 2); break;
            case dfH12:
            case dfH: out += std::to_string(h12); break;
            case dfHH24: out += Padded(h, 2); break;
            case dfH24: out += std::to_string(h); break;
            case dfNN: out += Padded(mi, 2); break;
            case dfN: out += std::to_string(mi); break;
            case dfSS: out += Padded(s, 2); break;
            case dfS: out += std::to_string(s); break;
            case dfZZZ: out += Padded(ms, 3); break;
            case dfZ: out += std::to_string(ms); break;
            // Noon and later print PM, so 12:00 is PM and 00:00 is AM.
            case dfAMPM: out += h > 11 ? "PM" : "AM"; break;
            case dfText: out += t.Text; break;
        }
    }
    return out;
}

double TDateFormater::ToDate(std::string_view str) const {
    const EngineLocale& locale = CurrentEngineLocale();
    Reader in(str, format_);
    int year = 0, month = 0, day = 0, day_of_year = 0, hour = 0, minute = 0, second = 0, ms = 0;
    bool has_year = false;
    enum { kNoClock, kAm, kPm } clock = kNoClock;
    for (const TDateFormatToken& t : FDateFormat) {
        switch (t.TokenType) {
            case dfYYYY:
            case dfYEAR: year = in.Number(4), has_year = true; break;
            case dfYY: {
                const int yy = in.Number(2);
                // Two-digit years below 30 go to the 2000s: 29 gives 2029 and 30 gives 1930.
                year = 1900 + (yy < 30 ? yy + 100 : yy), has_year = true;
                break;
            }
            case dfQ: {
                const int q = in.Number(1);
                if (q < 1 || q > 4) in.Fail();
                // A quarter sets its first month, so quarter 3 gives month 7.
                month = 3 * q - 2;
                break;
            }
            case dfMONTH:
            case dfMON: {
                // Either name form is accepted for either token.
                std::array<std::string, 24> names;
                for (int m = 0; m < 12; ++m) names[m] = locale.LongMonthNames[m], names[12 + m] = locale.ShortMonthNames[m];
                // Long names fill indexes 0 to 11 and short ones 12 to 23, so index % 12 + 1 is
                // the month either way.
                month = in.Name(names) % 12 + 1;
                break;
            }
            case dfMM:
            case dfM: month = in.Number(2); break;
            case dfRM: month = in.RomanMonth(); break;
            case dfDDD: day_of_year = in.Number(3); break;
            case dfDD:
            case dfD: day = in.Number(2); break;
            case dfDAY:
            case dfDY: {
                std::array<std::string, 14> names;
                for (int k = 0; k < 7; ++k) names[k] = locale.LongDayNames[k], names[7 + k] = locale.ShortDayNames[k];
                // Weekday names and numbers are only consumed and range-checked; they never affect
                // the result.
                in.Name(names);
                break;
            }
            case dfDW: {
                const int dw = in.Number(1);
                if (dw < 1 || dw > 7) in.Fail();
                break;
            }
            case dfHH12:
            case dfHH24:
            case dfHH:
            case dfH12:
            case dfH24:
            // Every hour token reads up to two digits; 12-hour or 24-hour meaning only matters
            // when an AMPM token is present.
            case dfH: hour = in.Number(2); break;
            case dfNN:
            case dfN: minute = in.Number(2); break;
            case dfSS:
            case dfS: second = in.Number(2); break;
            case dfZZZ:
            case dfZ: ms = in.Number(3); break;
            case dfAMPM: {
                const std::string word = LocaleUpper(in.Take(2));
                if (word == "AM") clock = kAm;
                else if (word == "PM") clock = kPm;
                else throw KTblException(2146, {word});
                break;
            }
            case dfText: in.Skip(t.Text.size()); break;
        }
    }
    // Text left after the last token is a mismatch, so the whole input must be consumed.
    if (!in.AtEnd()) in.Fail();
    if (clock != kNoClock) {
        if (hour < 1 || hour > 12) in.Fail();
        // 12 AM becomes 0, 12 PM stays 12 and 3 PM becomes 15.
        hour = hour % 12 + (clock == kPm ? 12 : 0);
    }
    try {
        double date = 0;
        // A month, day or day of year without a year fails; a time-only format yields date 0 plus
        // the time.
        if (!has_year && (month != 0 || day != 0 || day_of_year != 0)) in.Fail();  // a date needs its year
        if (has_year) {
            // Day of year is used only when neither month nor day was read. Decoding back catches
            // overflow: day 366 of 2023 lands on 1 January 2024 and fails.
            if (day_of_year > 0 && month == 0 && day == 0) {
                date = EncodeDate(year, 1, 1) + day_of_year - 1;
                int check_year = 0, m = 0, d = 0;
                DecodeDate(date, check_year, m, d);
                if (check_year != year) in.Fail();
            } else {
                // A missing month or day defaults to 1.
                date = EncodeDate(year, month == 0 ? 1 : month, day == 0 ? 1 : day);
            }
        }
        const double time = EncodeTime(hour, minute, second, ms);
        // For dates before day zero the time is subtracted, so date -2 at 06:00 gives -2.25.
        return date < 0 ? date - time : date + time;
    } catch (const Exception&) {
        // Parts rejected by EncodeDate or EncodeTime, and Fail calls inside the try, all leave as
        // the same format-mismatch exception.
        in.Fail();
    }
}

namespace {

// The longest of names, at least floor characters.
template <std::size_t N>
std::int32_t Longest(const std::array<std::string, N>& names, std::size_t floor) {
    // floor sets a minimum, so the estimate holds even when every locale name is shorter.
    std::size_t n = floor;
    for (const std::string& name : names) n = std::max(n, name.size());
    return static_cast<std::int32_t>(n);
}

}  // namespace

// Upper bound on ToString's output length; tokens not listed, such as MM, HH or AMPM, count 2
// characters.
std::int32_t TDateFormater::GetStringMaxSize() const {
    const EngineLocale& locale = CurrentEngineLocale();
    std::int32_t size = 0;
    for (const TDateFormatToken& t : FDateFormat) {
        switch (t.TokenType) {
            case dfYYYY:
            case dfYEAR: size += 4; break;
            case dfQ: size += 1; break;
            case dfMONTH: size += Longest(locale.LongMonthNames, 9); break;
            case dfMON: size += Longest(locale.ShortMonthNames, 3); break;
            case dfDY: size += Longest(locale.ShortDayNames, 3); break;
            case dfDDD:
            case dfZZZ:
            case dfZ: size += 3; break;
            case dfDAY: size += Longest(locale.LongDayNames, 12); break;
            case dfRM: size += 4; break;  // VIII
            case dfText: size += static_cast<std::int32_t>(t.Text.size()); break;
            default: size += 2; break;
        }
    }
    return size;
}

std::string TDateFormater::DebugGetTokenList() const {
    std::string out;
    for (std::size_t i = 0; i < FDateFormat.size(); ++i) {
        const TDateFormatToken& t = FDateFormat[i];
        // Taking the name from kKeywords by token type relies on kKeywords following
        // TDateFormatType order. Each line reads like "1 <dfYYYY> = 'yyyy'" and ends with CRLF.
        const std::string name = t.TokenType == dfText ? "Text" : std::string(kKeywords[t.TokenType]);
        out += std::to_string(i + 1) + " <df" + name + "> = '" + t.Text + "'\r\n";
    }
    return out;
}

}  // namespace kelo
