// Cryptographically secure random bytes from the operating system (getrandom).
#pragma once

#include <cstddef>

namespace kelo {

// Fills the buffer; raises kelo::OsError when the kernel cannot supply entropy.
void SecureRandomBytes(void* buffer, std::size_t size);

}  // namespace kelo
