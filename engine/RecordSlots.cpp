/*
 * Lays out a record slot and reads and writes its parts. The field values sit at prefix-sum
 * offsets, followed by a 4-byte little-endian identifier, the null flag bits and a checksum text.
 * RecordCipher ties these together: Encrypt stores the checksum of the clear data bytes before
 * enciphering them in place, and Decrypt deciphers them and then checks that text. Only the first
 * recordSize bytes are ciphered, so the information area stays clear.
 */
#include "engine/RecordSlots.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/ByteOrder.h"
#include "crypto/Hash.h"

namespace kelo {

RecordGeometry RecordGeometry::Compute(const std::vector<FieldHeaderType>& fields, double version) {
    RecordGeometry g;
    g.fieldOffsets.reserve(fields.size());
    // The offsets are running sums: field sizes 4, 10 and 8 give offsets 0, 4 and 14 and a
    // recordSize of 22.
    for (const FieldHeaderType& field : fields) {
        g.fieldOffsets.push_back(g.recordSize);
        g.recordSize += field.size;
    }
    const auto n = static_cast<std::int32_t>(fields.size());
    // With those 3 fields, there is 1 flag byte (8 below version 1.24), recNullOffset is 26 and
    // recCrcOffset is 27. infoBufferSize is max(18, 32) = 32, the slot is 54 bytes and the buffer
    // 62.
    g.fieldFlagsSize = version < 1.24 ? 8 : (n + 7) / 8;
    g.recNullOffset = g.recordSize + 4;
    g.recCrcOffset = g.recNullOffset + g.fieldFlagsSize;
    g.infoBufferSize = std::max(g.fieldFlagsSize + 17, 32);
    g.recInfoBufferSize = g.recordSize + g.infoBufferSize;
    g.bufferSize = g.recInfoBufferSize + 8;
    return g;
}

void SetFieldNull(std::byte* slot, const RecordGeometry& g, std::int32_t field, bool is_null) {
    // Field 10 sits in flag byte 1, bit 2 (mask 4).
    std::byte& flags = slot[g.recNullOffset + field / 8];
    const auto bit = static_cast<std::byte>(1u << (field % 8));
    flags = is_null ? (flags | bit) : (flags & ~bit);
}

std::uint32_t GetRecordId(const std::byte* slot, const RecordGeometry& g) {
    return LoadLE<std::uint32_t>(slot + g.recordSize);
}

void SetRecordId(std::byte* slot, const RecordGeometry& g, std::uint32_t id) {
    StoreLE<std::uint32_t>(slot + g.recordSize, id);
}

void CountBufferCrc(const std::byte* data, std::size_t size, std::byte* out) {
    const std::string text = THash::CalcBuffer<THash_CRC32>(data, size);
    // The length goes in out[0], followed by at most 12 characters; the remaining bytes are
    // zero-filled.
    const std::size_t length = std::min<std::size_t>(text.size(), RecordGeometry::kCrcTextSize - 1);
    std::memset(out, 0, RecordGeometry::kCrcTextSize);
    out[0] = static_cast<std::byte>(length);
    std::memcpy(out + 1, text.data(), length);
}

bool CheckBufferCrc(const std::byte* data, std::size_t size, const std::byte* stored) {
    const std::size_t length = std::to_integer<std::size_t>(stored[0]);
    // A stored length outside 1..12 fails before any hashing.
    if (length < 1 || length > RecordGeometry::kCrcTextSize - 1) return false;
    const std::string text = THash::CalcBuffer<THash_CRC32>(data, size);
    return length <= text.size() && std::memcmp(stored + 1, text.data(), length) == 0;
}

RecordCipher::RecordCipher(std::string_view password, const RecordGeometry& geometry)
    : FCipher(password), FRecordSize(geometry.recordSize), FCrcOffset(geometry.recCrcOffset) {}

void RecordCipher::Encrypt(std::byte* slot) const {
    // The checksum is taken over the clear data and written outside the bytes that are then
    // enciphered.
    CountBufferCrc(slot, static_cast<std::size_t>(FRecordSize), slot + FCrcOffset);
    FCipher.EncodeBuffer(slot, slot, static_cast<std::size_t>(FRecordSize));
}

bool RecordCipher::Decrypt(std::byte* slot) const {
    FCipher.DecodeBuffer(slot, slot, static_cast<std::size_t>(FRecordSize));
    // The checksum is computed after deciphering, matching the clear data Encrypt hashed.
    return CheckBufferCrc(slot, static_cast<std::size_t>(FRecordSize), slot + FCrcOffset);
}

}  // namespace kelo
