// The PPMd variant G block coder (PPM with information inheritance, binary contexts, secondary escape
// estimation, carry-less range coder), byte-exact with the coder's 32-bit build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelo {

// Block layout: a 4-byte little-endian parameter word, then the range coder's output for the input bytes
// and the end-of-data symbol, ending with the coder's 4 flush bytes.
//   parameter word bits 0-3: maximum order - 1 | bits 4-11: model memory in MB - 1 | bits 12-15: variant (6)
//                  | bits 16-31: 0
constexpr std::uint32_t kPPMdVariantG = 6;
// The model needs at least an order-1 context above the order-0 one: order 1 is not a model of this coder.
constexpr std::uint32_t kPPMdMinOrder = 2;
constexpr std::uint32_t kPPMdMaxOrder = 16;
constexpr std::uint32_t kPPMdMaxMemoryMB = 256;

// Appends one block coding in_buf[0, in_size) to out_buf and returns the block length. memory_mb must lie
// in 1..256 and max_order in 2..16 (else kelo::Exception); std::bad_alloc when the model memory cannot be
// had. The model memory is kept per thread, grown to the largest model asked for, and reused by later blocks.
std::size_t PPMdEncodeBlock(const void* in_buf, std::size_t in_size, std::vector<std::byte>& out_buf,
                            std::uint32_t memory_mb, std::uint32_t max_order);

// Decodes one block of exactly in_size bytes into out_buf (room for out_capacity bytes) and returns the
// decoded length. Returns 0 when the parameter word is not variant G (or bits 16-31 are not 0, or it names order 1),
// when the model memory cannot be had, or when the block is damaged: it reads past in_size, leaves bytes of it unread,
// or would decode more than out_capacity bytes. (A block coding zero bytes also decodes to 0.)
std::size_t PPMdDecodeBlock(const void* in_buf, std::size_t in_size, void* out_buf, std::size_t out_capacity);

}  // namespace kelo
