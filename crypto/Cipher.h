// Rijndael (AES-256 here) keyed from a password text by RIPEMD-256, in the engine's chained
// block mode cmCTS, which also handles a tail shorter than a block.
//
// Known weaknesses of the stored format, kept because every enciphered volume, record and BLOB
// depends on them: the key is one unsalted RIPEMD-256 of the password (cheap to test guesses
// against, equal passwords give equal keys); nothing authenticates the cipher text (tampering
// shows only through the callers' checksums); and every buffer starts from the same vector, so
// equal plain text under one key gives equal cipher text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/Rijndael.h"

namespace kelo {

enum TCipherMode : std::uint8_t { cmCTS, cmCBC, cmCFB, cmOFB, cmECB, cmCTSMAC, cmCBCMAC, cmCFBMAC };

class TCipher_Rijndael {
public:
    // A cipher keyed from the password's bytes; an empty password gives a cipher without a key,
    // whose use raises ECipherException (code 3).
    explicit TCipher_Rijndael(std::string_view password);
    ~TCipher_Rijndael();  // wipes the key schedule and registers
    TCipher_Rijndael(const TCipher_Rijndael&);
    TCipher_Rijndael& operator=(const TCipher_Rijndael&);

    // Source and dest may be the same buffer; any length; output has the input's length.
    // Each call starts again from the cipher's starting state (as a freshly keyed cipher would).
    void EncodeBuffer(const void* source, void* dest, std::size_t size) const;
    void DecodeBuffer(const void* source, void* dest, std::size_t size) const;
    // Encodes each of the buffers (size bytes each) in place as EncodeBuffer would, several at once.
    void EncodeBuffers(std::span<std::byte* const> buffers, std::size_t size) const;

    // Tests compare the two implementations of the block cipher through this.
    void SetPath(RijndaelPath path) { FPath = path; }

private:
    void CheckReady() const;

    // The starting state, which depends only on the key: the key schedules and the vector
    // E(16 x $FF), where the feedback register starts for every buffer. FFlags: bit 0 key set,
    // bit 1 ready.
    RijndaelSchedule FUser{};
    std::array<std::byte, kRijndaelBlockSize> FVector{};
    std::uint8_t FFlags = 0;
    RijndaelPath FPath = DefaultRijndaelPath();
};

// The cipher every engine layer uses for one buffer; its prepared starting state is cached per
// key text (bounded), so repeated use of one key does not hash and expand the key again.
TCipher_Rijndael CipherFromPassword(std::string_view password);

}  // namespace kelo
