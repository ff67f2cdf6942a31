// TDateFormater: reads and writes dates through the format strings of TODATE and TOSTRING
// (YYYY, MON, DD, HH24, NN, SS, ZZZ, AMPM and the other tokens), with the engine locale's month
// and day names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

enum TDateFormatType : std::uint8_t {
    dfYYYY, dfYY, dfYEAR, dfQ, dfMONTH, dfMON, dfMM, dfM, dfRM, dfDDD, dfDD, dfDAY, dfDY, dfDW, dfD,
    dfHH12, dfHH24, dfHH, dfH12, dfH24, dfH, dfNN, dfN, dfSS, dfS, dfZZZ, dfZ, dfAMPM, dfText,
};

struct TDateFormatToken {
    TDateFormatType TokenType;
    std::string Text;  // as written (keywords) or the literal text
};

// Immutable after construction. Text in single or double quotes is literal; elsewhere the
// longest keyword (up to five characters, any case) wins and other characters are literal.
class TDateFormater {
public:
    explicit TDateFormater(std::string_view date_format);

    // Reads str (the day-count form). Month and day names are read; a missing month or day is 1;
    // a format without date parts gives the date 1899-12-30, a month or day without a year is
    // refused; 12 AM is hour 0. Text that does not fit the
    // format, an invalid date or text left over raises kelo::Exception; a bad AM/PM word 2146.
    double ToDate(std::string_view str) const;
    std::string ToString(double day_count) const;
    // An upper bound of the length of ToString's text.
    std::int32_t GetStringMaxSize() const;
    // One line per token: "1 <dfYYYY> = 'yyyy'" and CR LF.
    std::string DebugGetTokenList() const;
    const std::vector<TDateFormatToken>& DateFormat() const { return FDateFormat; }

private:
    std::string format_;
    std::vector<TDateFormatToken> FDateFormat;
};

}  // namespace kelo
