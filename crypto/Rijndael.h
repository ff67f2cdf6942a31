// AES-256 (Rijndael with a 32-byte key, 14 rounds) and the engine's chained block mode cmCTS over a
// prepared key schedule. Two paths give the same bytes: AES-NI when the processor has it (chosen
// at run time; the rest of the program is built without -maes) and a portable table path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelo {

inline constexpr std::size_t kRijndaelBlockSize = 16;
inline constexpr std::size_t kRijndaelKeySize = 32;
inline constexpr int kRijndaelRounds = 14;

// Both schedules of one key, 4 little-endian column words per round (480 bytes): Enc in the order
// of encryption; Dec for the equivalent inverse cipher (the rounds reversed, the inner ones
// through InvMixColumns) in the order of decryption, as AESDEC takes them.
struct RijndaelSchedule {
    alignas(16) std::array<std::uint32_t, 4 * (kRijndaelRounds + 1)> Enc;
    alignas(16) std::array<std::uint32_t, 4 * (kRijndaelRounds + 1)> Dec;
};

void RijndaelExpandKey(const std::byte* key, RijndaelSchedule& schedule);  // key: 32 bytes

enum class RijndaelPath { Table, AesNi };
bool AesNiSupported();
RijndaelPath DefaultRijndaelPath();  // AesNi when supported; decided once

// One block; in and out may be the same. Asking for AesNi on a processor without it is an error
// of the caller (tests ask only after AesNiSupported()).
void RijndaelEncryptBlock(const RijndaelSchedule& schedule, const std::byte* in, std::byte* out, RijndaelPath path);
void RijndaelDecryptBlock(const RijndaelSchedule& schedule, const std::byte* in, std::byte* out, RijndaelPath path);

// cmCTS with the feedback F starting at vector (16 bytes); source may equal dest, any size.
//   encode, whole blocks: C := E(P xor F); F := C xor F    decode: P := D(C) xor F; F := C xor F
//   a tail of n < 16 bytes, both ways: S := E(F); out := tail xor S[0..n)
// Decoding needs only cipher text to know every F, so the AES-NI path deciphers 8 blocks at once;
// encoding is inherently one block after another.
void RijndaelEncodeCTS(const RijndaelSchedule& schedule, const std::byte* vector, const std::byte* source,
                       std::byte* dest, std::size_t size, RijndaelPath path);
void RijndaelDecodeCTS(const RijndaelSchedule& schedule, const std::byte* vector, const std::byte* source,
                       std::byte* dest, std::size_t size, RijndaelPath path);
// Encodes count buffers of size bytes each in place, each as RijndaelEncodeCTS would on its own.
// The chains of different buffers are independent, so the AES-NI path runs 8 of them side by
// side and is not held to one block after another.
void RijndaelEncodeCTSMany(const RijndaelSchedule& schedule, const std::byte* vector, std::byte* const* buffers,
                           std::size_t count, std::size_t size, RijndaelPath path);

}  // namespace kelo
