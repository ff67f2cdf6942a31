// zlib deflate and inflate in the zlib format, over the system zlib.
#pragma once

#include <cstddef>
#include <vector>

#include "base/Exception.h"

namespace kelo {

class EZlibError : public Exception {
public:
    using Exception::Exception;
};
class ECompressionError : public EZlibError {
public:
    using EZlibError::EZlibError;
};
class EDecompressionError : public EZlibError {
public:
    using EZlibError::EZlibError;
};

// Deflates in_buf at the given zlib level (window bits 15, memory level 8, default strategy) into a new
// out_buf of out_size bytes. A negative zlib result raises ECompressionError("error").
void ZCompress(const void* in_buf, std::size_t in_size, std::vector<std::byte>& out_buf, int level,
               std::size_t& out_size);

// Inflates one zlib stream. The output starts at out_estimate bytes (or in_size raised to a multiple of 256
// when the estimate is 0) and grows by in_size raised to a multiple of 256, never past out_limit bytes.
// Raises EDecompressionError("error") for a negative zlib result (damaged or truncated input), for output
// that would pass out_limit, and for bytes left over after the end of the stream unless used_in is given:
// it then receives the bytes the stream took.
void ZDecompress(const void* in_buf, std::size_t in_size, std::size_t out_estimate, std::vector<std::byte>& out_buf,
                 std::size_t& out_size, std::size_t out_limit, std::size_t* used_in = nullptr);

}  // namespace kelo
