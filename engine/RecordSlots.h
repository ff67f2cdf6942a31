// One record slot of T.dat: its geometry, null flags, identifier, checksum text and cipher.
// Builds on the field headers (TableFormat.h) and the record cipher of crypto/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "crypto/Cipher.h"
#include "engine/TableFormat.h"

namespace kelo {

// Slot layout, n = field count:
//   0 recordSize field values at fieldOffsets | recordSize 4 record identifier (unsigned) |
//   recNullOffset fieldFlagsSize null flags (bit i set: field i is null) |
//   recCrcOffset 13 checksum text of an encrypted record (short string of 12) | rest unused.
// infoBufferSize = fieldFlagsSize + 17, at least 32; a slot is recordSize + infoBufferSize.
struct RecordGeometry {
    static constexpr std::int32_t kCrcTextSize = 13;
    std::vector<std::int32_t> fieldOffsets;
    std::int32_t recordSize = 0;
    std::int32_t fieldFlagsSize = 0;  // (n + 7) / 8; 8 for tables below version 1.24
    std::int32_t recNullOffset = 0;
    std::int32_t recCrcOffset = 0;
    std::int32_t infoBufferSize = 0;
    std::int32_t recInfoBufferSize = 0;  // the slot
    std::int32_t bufferSize = 0;         // a dataset's record buffer: the slot and 8 bytes

    // The fields' sizes must already be validated (they sum to at most kMaxRecordBytes).
    static RecordGeometry Compute(const std::vector<FieldHeaderType>& fields, double version);
};

inline bool IsFieldNull(const std::byte* slot, const RecordGeometry& g, std::int32_t field) {
    return (std::to_integer<unsigned>(slot[g.recNullOffset + field / 8]) >> (field % 8)) & 1u;
}
void SetFieldNull(std::byte* slot, const RecordGeometry& g, std::int32_t field, bool is_null);

std::uint32_t GetRecordId(const std::byte* slot, const RecordGeometry& g);
void SetRecordId(std::byte* slot, const RecordGeometry& g, std::uint32_t id);

// The checksum text of data bytes: the CRC-32 text (8 characters) as a short string of at most
// 12, written to the 13 bytes at out.
void CountBufferCrc(const std::byte* data, std::size_t size, std::byte* out);
// A stored length outside 1..12 or any differing character is a mismatch.
bool CheckBufferCrc(const std::byte* data, std::size_t size, const std::byte* stored);

// Enciphers and deciphers the data bytes of slots; the information area stays in clear. Keyed
// once per table and password from crypto's cached starting state.
class RecordCipher {
public:
    RecordCipher(std::string_view password, const RecordGeometry& geometry);

    // Stores the checksum text of the data, then enciphers the data in place.
    void Encrypt(std::byte* slot) const;
    // Deciphers the data in place; false when the checksum text does not match.
    bool Decrypt(std::byte* slot) const;

private:
    TCipher_Rijndael FCipher;
    std::int32_t FRecordSize;
    std::int32_t FCrcOffset;
};

}  // namespace kelo
