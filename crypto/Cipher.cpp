#include "crypto/Cipher.h"

#include <list>
#include <mutex>
#include <string>

#include "base/AnsiText.h"
#include "base/ByteOrder.h"
#include "crypto/Hash.h"
#include "crypto/Protection.h"

namespace kelo {

namespace {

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

namespace {

// Prepared ciphers by key text, most recently used first. The texts are secrets: wiped on eviction.
class CipherCache {
public:
    TCipher_Rijndael Get(std::string_view password) {
        std::lock_guard guard(lock_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->key == password) {
                entries_.splice(entries_.begin(), entries_, it);
                return it->cipher;
            }
        }
        entries_.emplace_front(password);
        if (entries_.size() > kCapacity) entries_.pop_back();
        return entries_.front().cipher;
    }

private:
    static constexpr std::size_t kCapacity = 16;
    struct Entry {
        explicit Entry(std::string_view password) : key(password), cipher(password) {}
        ~Entry() { SecureWipe(key); }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        std::string key;
        TCipher_Rijndael cipher;
    };
    std::mutex lock_;
    std::list<Entry> entries_;
};

}  // namespace

TCipher_Rijndael CipherFromPassword(std::string_view password) {
    if (password.empty()) return TCipher_Rijndael(password);
    static CipherCache cache;
    return cache.Get(password);
}

}  // namespace kelo
