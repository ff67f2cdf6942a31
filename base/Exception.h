// The engine's exception family: every storage-layer failure is a kelo::Exception with an exact text.
#pragma once

#include <stdexcept>
#include <string>

namespace kelo {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// Failures of the operating-system layer; the text names the operation and the file.
class OsError : public Exception {
public:
    OsError(const std::string& message, int error_number) : Exception(message), error_number_(error_number) {}
    int ErrorNumber() const { return error_number_; }

private:
    int error_number_;
};

}  // namespace kelo
