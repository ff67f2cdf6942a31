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
#include <mutex>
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

// Prepared ciphers of the keys one owner uses (a volume holds one for its page keys), so that
// repeated use of a key does not hash and expand it again. An entry is found by a digest of the
// key text salted with random bytes drawn for this cache, never by the text, which the cache does
// not keep. At most kCapacity entries, the least recently used one replaced first; Clear and the
// destructor wipe every entry and the salt. Safe to call from several threads.
class CipherCache {
public:
    static constexpr std::size_t kCapacity = 16;

    CipherCache();
    ~CipherCache();
    CipherCache(const CipherCache&) = delete;
    CipherCache& operator=(const CipherCache&) = delete;

    // A copy of the prepared cipher for the key text; an empty text gives a cipher without a key
    // (not cached).
    TCipher_Rijndael Get(std::string_view password);
    // Wipes and drops every entry.
    void Clear();
    std::size_t Size() const;

private:
    using Digest = std::array<std::byte, 32>;
    struct Entry {
        Digest key{};
        TCipher_Rijndael cipher{""};
        std::uint64_t last_use = 0;  // 0 = free
    };
    Digest DigestOf(std::string_view password) const;
    static void Wipe(Entry& entry);

    mutable std::mutex lock_;
    std::array<std::byte, 32> salt_{};
    std::array<Entry, kCapacity> entries_{};
    std::uint64_t uses_ = 0;
};

}  // namespace kelo
