// Checksums of stored data: 32-bit word XOR (type 0) and CRC-16/ARC (type 1), and the CRC-32 step.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelo {

// Type 0: XOR of count/4 little-endian 32-bit words; type 1: CRC-16/ARC in the low 16 bits;
// any other type computes 0.
std::uint32_t CalcChecksum(const void* data, std::size_t count, std::int32_t type);
// Copies count bytes from source to dest and returns CalcChecksum of them, in one pass over the
// bytes. The buffers must not overlap.
std::uint32_t CopyWithChecksum(void* dest, const void* source, std::size_t count, std::int32_t type);
// Other types verify as true (stored formats rely on it); callers that must not trust an unknown
// type check the type themselves.
bool VerifyChecksum(const void* data, std::size_t count, std::int32_t type, std::uint32_t stored);
std::uint16_t CRC16(const void* data, std::size_t size);
// The reflected CRC-32 table step without initial and final inversion (the caller supplies them).
std::uint32_t CRC32(std::uint32_t crc, const void* data, std::size_t size);

}  // namespace kelo
