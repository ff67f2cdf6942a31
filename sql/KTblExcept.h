// KTblException: the numbered error of the database, session, dataset and SQL layers. The raising
// site passes a native code that names the failure site; the code selects one text of the
// engine's message table, filled from a typed argument list.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/Exception.h"

namespace kelo {

// One value for a slot of a message: a number fills a "%d", a text a "%s". A text is inserted
// as it is: a '%' in it is never read as a slot.
class KTblArg {
public:
    KTblArg(std::string_view text) : value_(std::string(text)) {}
    KTblArg(const std::string& text) : value_(text) {}
    KTblArg(const char* text) : value_(std::string(text)) {}
    template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, char>) KTblArg(T number)
        : value_(static_cast<std::int64_t>(number)) {}

    bool IsNumber() const { return std::holds_alternative<std::int64_t>(value_); }
    std::int64_t Number() const { return std::get<std::int64_t>(value_); }
    const std::string& Text() const { return std::get<std::string>(value_); }

private:
    std::variant<std::int64_t, std::string> value_;
};

// The text is the message of ErrorCode, filled with the arguments when any are given (without
// them the message is used as it is), prefixed with "<component>: " when a component name is
// given, and followed by " - Native error: " and the native code as "%5d" with blanks turned to
// zeros ("01084", "000-1"). A native code that is not in the table gives message 0, "Unknown
// error". One constructor with the arguments before the component keeps a braced text from
// ever being taken for the component: KTblException(1082, {name}), KTblException(1080, {}, Name).
//
// Arguments that do not match the message's slots in number and kind are a programming error:
// the constructor raises std::logic_error instead.
class KTblException : public Exception {
public:
    explicit KTblException(std::int32_t native_error, std::initializer_list<KTblArg> args = {},
                           std::string_view component = {});

    std::int32_t ErrorCode() const { return FErrorCode; }
    std::int32_t NativeError() const { return FNativeError; }

private:
    std::int32_t FErrorCode;
    std::int32_t FNativeError;
};

constexpr std::int32_t kKTblMessageCount = 200;

// The message of an error code ("" outside the table), and the error code of a native code.
std::string_view KTblMessage(std::int32_t error_code);
std::int32_t KTblErrorCodeOf(std::int32_t native_error);
// Every native code the table lists, ascending.
std::vector<std::int32_t> KTblNativeCodes();

// Fills the "%d" and "%s" slots of format in order; any other '%' stays as it is. Raises
// std::logic_error when args do not match the slots in number or kind.
std::string FormatKTblMessage(std::string_view format, std::span<const KTblArg> args);

}  // namespace kelo
