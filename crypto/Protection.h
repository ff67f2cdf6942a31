// Exceptions of the cryptography module: all are kelo::Exception, so callers that only report a
// failure need not know them.
#pragma once

#include <cstdint>
#include <string>

#include "base/Exception.h"

namespace kelo {

class EProtection : public Exception {
public:
    using Exception::Exception;
};

// ErrorCode: 2 invalid key length, 3 cipher used without a key, 4 mode cannot produce a MAC.
class ECipherException : public EProtection {
public:
    ECipherException(const std::string& message, std::int32_t error_code)
        : EProtection(message), error_code_(error_code) {}
    std::int32_t ErrorCode() const { return error_code_; }

private:
    std::int32_t error_code_;
};

class EStringFormat : public EProtection {
public:
    using EProtection::EProtection;
};

}  // namespace kelo
