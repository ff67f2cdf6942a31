/*
 * Derives an AES-256 cipher from a password and keeps prepared ones in a small cache. The
 * constructor expands the 32-byte RIPEMD-256 digest of the password into the key schedule, then
 * encrypts sixteen 0xFF bytes with it to make the starting vector. Each coding call checks
 * readiness and passes the schedule, the vector and FPath to the Rijndael CTS routines.
 * CipherCache salts and hashes the password, then under its lock returns a copy of the matching
 * entry's cipher, or builds one in the least recently used slot.
 */
#include "crypto/Cipher.h"

#include <algorithm>
#include <cstring>

#include "base/AnsiText.h"
#include "base/ByteOrder.h"
#include "crypto/Hash.h"
#include "crypto/Protection.h"
#include "platform/Random.h"

namespace kelo {

namespace {

// Bit 0 marks the schedule expanded and bit 1 the vector made; only bit 1 is checked before
// coding.
constexpr std::uint8_t kFlagKeySet = 1, kFlagReady = 2;

}  // namespace

TCipher_Rijndael::TCipher_Rijndael(std::string_view password) {
    if (password.empty()) return;
    // The key is the RIPEMD-256 digest of the text (32 bytes, exactly the AES-256 key size).
    THash_RipeMD256 hash;
    hash.Init();
    hash.Calc(password.data(), password.size());
    hash.Done();
    RijndaelExpandKey(hash.DigestKey(), FUser);
    FFlags = kFlagKeySet;
    FVector.fill(std::byte{0xFF});
    // Encrypts the 0xFF block in place with the schedule just expanded, so it must follow
    // RijndaelExpandKey; only after this is the cipher marked ready.
    RijndaelEncryptBlock(FUser, FVector.data(), FVector.data(), FPath);
    FFlags |= kFlagReady;
    // The hash object wipes its digest on destruction.
}

TCipher_Rijndael::~TCipher_Rijndael() {
    SecureWipe(&FUser, sizeof(FUser));
    SecureWipe(FVector.data(), FVector.size());
}

TCipher_Rijndael::TCipher_Rijndael(const TCipher_Rijndael&) = default;
TCipher_Rijndael& TCipher_Rijndael::operator=(const TCipher_Rijndael&) = default;

void TCipher_Rijndael::CheckReady() const {
    if ((FFlags & kFlagReady) == 0)
        throw ECipherException("TCipher_Rijndael is not initialized call Init() or InitKey() before.", 3);
}

void TCipher_Rijndael::EncodeBuffer(const void* source, void* dest, std::size_t size) const {
    CheckReady();
    RijndaelEncodeCTS(FUser, FVector.data(), AsBytes(source), AsWritableBytes(dest), size, FPath);
}

void TCipher_Rijndael::EncodeBuffers(std::span<std::byte* const> buffers, std::size_t size) const {
    CheckReady();
    RijndaelEncodeCTSMany(FUser, FVector.data(), buffers.data(), buffers.size(), size, FPath);
}

void TCipher_Rijndael::DecodeBuffer(const void* source, void* dest, std::size_t size) const {
    CheckReady();
    RijndaelDecodeCTS(FUser, FVector.data(), AsBytes(source), AsWritableBytes(dest), size, FPath);
}

CipherCache::CipherCache() { SecureRandomBytes(salt_.data(), salt_.size()); }

CipherCache::~CipherCache() {
    Clear();
    SecureWipe(salt_.data(), salt_.size());
}

CipherCache::Digest CipherCache::DigestOf(std::string_view password) const {
    THash_RipeMD256 hash;
    hash.Init();
    hash.Calc(salt_.data(), salt_.size());
    hash.Calc(password.data(), password.size());
    hash.Done();
    Digest digest;
    std::memcpy(digest.data(), hash.DigestKey(), digest.size());
    return digest;  // the hash object wipes its own copy
}

void CipherCache::Wipe(Entry& entry) {
    SecureWipe(entry.key.data(), entry.key.size());
    // The keyless temporary has FFlags 0, so the slot's cipher stops being ready.
    entry.cipher = TCipher_Rijndael("");  // the assignment copies an empty schedule over the key's
    entry.last_use = 0;
}

TCipher_Rijndael CipherCache::Get(std::string_view password) {
    if (password.empty()) return TCipher_Rijndael(password);
    // The hashing runs before the lock is taken, so other threads do not wait on it.
    Digest digest = DigestOf(password);
    std::lock_guard guard(lock_);
    // Strict < keeps the earliest of equal stamps, and a free slot (stamp 0) wins over any used
    // one. With first stamps 5, 3, 7, 0, the fourth slot is chosen whatever follows.
    Entry* oldest = &entries_[0];
    for (Entry& entry : entries_) {
        // Free slots never match, whatever key they still hold.
        if (entry.last_use != 0 && entry.key == digest) {
            SecureWipe(digest.data(), digest.size());
            // ++uses_ gives each use a larger stamp, which makes this entry the newest.
            entry.last_use = ++uses_;
            return entry.cipher;
        }
        if (entry.last_use < oldest->last_use) oldest = &entry;
    }
    oldest->key = digest;
    SecureWipe(digest.data(), digest.size());
    oldest->cipher = TCipher_Rijndael(password);
    oldest->last_use = ++uses_;
    return oldest->cipher;
}

void CipherCache::Clear() {
    std::lock_guard guard(lock_);
    for (Entry& entry : entries_) Wipe(entry);
}

std::size_t CipherCache::Size() const {
    std::lock_guard guard(lock_);
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const Entry& entry) { return entry.last_use != 0; }));
}

}  // namespace kelo
