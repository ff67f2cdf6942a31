#include "crypto/Cipher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "crypto/Hash.h"
#include "crypto/Protection.h"
#include "crypto/StringFormat.h"

namespace kelo {
namespace {

using Bytes = std::vector<unsigned char>;
using namespace std::string_view_literals;
using namespace std::string_literals;

std::vector<RijndaelPath> Paths() {
    std::vector<RijndaelPath> paths{RijndaelPath::Table};
    if (AesNiSupported()) paths.push_back(RijndaelPath::AesNi);
    return paths;
}

Bytes Sample(std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(i * 29 + 5);
    return out;
}

// An independent computation of the engine's mode: OpenSSL's AES-256 (ECB, single blocks) under
// the RIPEMD-256 of the password, with the key set-up and chaining written out here.
class Oracle {
public:
    explicit Oracle(std::string_view password) {
        THash_RipeMD256 hash;
        hash.Init();
        hash.Calc(password.data(), password.size());
        hash.Done();
        std::memcpy(key_.data(), hash.DigestKey(), 32);
        vector_.fill(0xFF);
        vector_ = Block(vector_, true);
    }

    Bytes Encode(const Bytes& in) const { return Code(in, true); }
    Bytes Decode(const Bytes& in) const { return Code(in, false); }

private:
    using Block16 = std::array<unsigned char, 16>;

    Block16 Block(const Block16& in, bool encrypt) const {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key_.data(), nullptr, encrypt ? 1 : 0);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        Block16 out{};
        int len = 0;
        EVP_CipherUpdate(ctx, out.data(), &len, in.data(), 16);
        EVP_CIPHER_CTX_free(ctx);
        return out;
    }

    Bytes Code(const Bytes& in, bool encode) const {
        Bytes out(in.size());
        Block16 f = vector_;
        std::size_t i = 0;
        for (; i + 16 <= in.size(); i += 16) {
            Block16 x;
            if (encode) {
                for (int k = 0; k < 16; ++k) x[k] = in[i + k] ^ f[k];
                x = Block(x, true);  // C := E(P xor F)
                for (int k = 0; k < 16; ++k) {
                    out[i + k] = x[k];
                    f[k] ^= x[k];  // F := C xor F
                }
            } else {
                std::copy_n(in.begin() + i, 16, x.begin());
                const Block16 d = Block(x, false);
                for (int k = 0; k < 16; ++k) {
                    out[i + k] = d[k] ^ f[k];  // P := D(C) xor F
                    f[k] ^= x[k];              // F := C xor F
                }
            }
        }
        const Block16 s = Block(f, true);  // tail: S := E(F), out := tail xor S
        for (std::size_t k = 0; i + k < in.size(); ++k) out[i + k] = in[i + k] ^ s[k];
        return out;
    }

    std::array<unsigned char, 32> key_{};
    Block16 vector_{};
};

TEST(TCipher_Rijndael, MatchesIndependentComputationForLengths0To65) {
    for (std::string_view password :
         {"secret"sv, "a longer pass phrase with spaces"sv, std::string_view("\0key\xff", 5)}) {
        const Oracle oracle(password);
        for (RijndaelPath path : Paths()) {
            TCipher_Rijndael cipher(password);
            cipher.SetPath(path);
            for (std::size_t size = 0; size <= 65; ++size) {
                SCOPED_TRACE(std::to_string(size) + " bytes, path " + std::to_string(static_cast<int>(path)));
                const Bytes plain = Sample(size);
                Bytes coded(size), back(size);
                cipher.EncodeBuffer(plain.data(), coded.data(), size);
                EXPECT_EQ(coded, oracle.Encode(plain));
                cipher.DecodeBuffer(coded.data(), back.data(), size);
                EXPECT_EQ(back, plain);
                // Deciphering is checked against the oracle on text that is not our own output too.
                cipher.DecodeBuffer(plain.data(), back.data(), size);
                EXPECT_EQ(back, oracle.Decode(plain));
            }
        }
    }
}

// Frozen outputs: a change here breaks every stored encrypted database.
TEST(TCipher_Rijndael, FrozenVectors) {
    const struct {
        std::string_view password;
        std::size_t size;
        std::string hex;
    } kFrozen[] = {
        {"secret", 15, "7817B8423D8C51BF2C217CD3012EB7"},
        {"secret", 17, "EC909968486EE6CB66DB8042B50ACA2026"},
        {"KeloTable", 40, "36C39115B38327A5E190C27BAED0138CA2E6DD79D95FF3BE921C2F109ED5F0E76BA20A85DEE30469"},
    };
    for (const auto& c : kFrozen) {
        SCOPED_TRACE(std::string(c.password) + " " + std::to_string(c.size));
        const Bytes plain = Sample(c.size);
        Bytes coded(c.size);
        TCipher_Rijndael(c.password).EncodeBuffer(plain.data(), coded.data(), c.size);
        EXPECT_EQ(StrToFormat(coded.data(), coded.size(), kFormatHEX), c.hex);
    }
}

TEST(TCipher_Rijndael, EveryBufferStartsFromTheSameState) {
    const TCipher_Rijndael cipher("pw");
    const Bytes plain = Sample(40);
    Bytes first(40), second(40), in_place = plain;
    cipher.EncodeBuffer(plain.data(), first.data(), 40);
    cipher.EncodeBuffer(plain.data(), second.data(), 40);
    cipher.EncodeBuffer(in_place.data(), in_place.data(), 40);
    EXPECT_EQ(first, second);
    EXPECT_EQ(in_place, first);
    EXPECT_NE(first, plain);
    Bytes zero(0);
    cipher.EncodeBuffer(zero.data(), zero.data(), 0);  // nothing to do, and no fault
}

// Several buffers at once: the same bytes as one at a time, for counts around the width of the
// interleaved groups and sizes with and without a tail.
TEST(TCipher_Rijndael, ManyBuffersAtOnceMatchOneAtATime) {
    for (RijndaelPath path : Paths()) {
        TCipher_Rijndael cipher("many");
        cipher.SetPath(path);
        for (const std::size_t count : {0, 1, 7, 8, 9, 17}) {
            for (const std::size_t size : {0, 15, 16, 33, 4064}) {
                SCOPED_TRACE(std::to_string(count) + " x " + std::to_string(size) + ", path " +
                             std::to_string(static_cast<int>(path)));
                std::vector<Bytes> buffers, expected;
                std::vector<std::byte*> pointers;
                for (std::size_t i = 0; i < count; ++i) {
                    Bytes plain = Sample(size);
                    for (unsigned char& b : plain) b = static_cast<unsigned char>(b ^ (i * 37 + 1));  // lanes differ
                    Bytes coded(size);
                    cipher.EncodeBuffer(plain.data(), coded.data(), size);
                    expected.push_back(coded);
                    buffers.push_back(plain);
                }
                for (Bytes& b : buffers) pointers.push_back(reinterpret_cast<std::byte*>(b.data()));
                cipher.EncodeBuffers(pointers, size);
                EXPECT_EQ(buffers, expected);
            }
        }
    }
}

Bytes EncodeSample(const TCipher_Rijndael& cipher) {
    Bytes out = Sample(33);
    cipher.EncodeBuffer(out.data(), out.data(), out.size());
    return out;
}

TEST(TCipher_Rijndael, CopiesGiveTheSameBytes) {
    const TCipher_Rijndael fresh("key 0");
    const Bytes expected = EncodeSample(fresh);
    TCipher_Rijndael copy(fresh);
    EXPECT_EQ(EncodeSample(copy), expected);
    copy = TCipher_Rijndael("other");
    EXPECT_NE(EncodeSample(copy), expected);
}

// Whether some bytes occur inside the object's own storage (the cache keeps its entries inline).
bool Holds(const CipherCache& cache, std::span<const std::byte> needle) {
    const auto* begin = reinterpret_cast<const std::byte*>(&cache);
    const auto* end = begin + sizeof(cache);
    return std::search(begin, end, needle.begin(), needle.end()) != end;
}

// The encryption schedule a key text expands to, as the cipher keeps it.
std::vector<std::byte> ScheduleOf(std::string_view password) {
    THash_RipeMD256 hash;
    hash.Init();
    hash.Calc(password.data(), password.size());
    hash.Done();
    RijndaelSchedule schedule;
    RijndaelExpandKey(hash.DigestKey(), schedule);
    const auto* words = reinterpret_cast<const std::byte*>(schedule.Enc.data());
    return {words, words + sizeof(schedule.Enc)};
}

// Keys that differ late, only in a zero byte, or in length must find their own entries; more keys
// than the cache holds evict the least recently used, which is prepared again when asked for.
TEST(CipherCache, GivesTheCipherOfEachKey) {
    const std::string kKeys[] = {"key 0", "key 1", "key 0\0"s, std::string(200, 'k'), std::string(199, 'k'),
                                 "\xE4\xF6\xFC"};
    CipherCache cache;
    for (int round = 0; round < 2; ++round) {
        for (const std::string& key : kKeys) {
            SCOPED_TRACE(std::to_string(round) + ": " + std::to_string(key.size()) + " bytes");
            EXPECT_EQ(EncodeSample(cache.Get(key)), EncodeSample(TCipher_Rijndael(key)));
        }
    }
    EXPECT_EQ(cache.Size(), std::size(kKeys));
    for (int i = 1; i < 40; ++i) cache.Get("other " + std::to_string(i));
    EXPECT_EQ(cache.Size(), CipherCache::kCapacity);
    EXPECT_EQ(EncodeSample(cache.Get("key 0")), EncodeSample(TCipher_Rijndael("key 0")));
    EXPECT_EQ(cache.Size(), CipherCache::kCapacity);
}

// A secret never lies in the cache as text, and Clear leaves no prepared key behind.
TEST(CipherCache, KeepsNoKeyTextAndClearWipesThePreparedKeys) {
    const std::string password = "correct horse battery staple";
    const std::vector<std::byte> schedule = ScheduleOf(password);
    CipherCache cache;
    cache.Get(password);
    EXPECT_FALSE(Holds(cache, std::as_bytes(std::span(password))));
    EXPECT_TRUE(Holds(cache, schedule));
    cache.Clear();
    EXPECT_EQ(cache.Size(), 0u);
    EXPECT_FALSE(Holds(cache, schedule));
    EXPECT_EQ(EncodeSample(cache.Get(password)), EncodeSample(TCipher_Rijndael(password)));
}

TEST(TCipher_Rijndael, EmptyPasswordGivesACipherWithoutKey) {
    CipherCache cache;
    for (const TCipher_Rijndael& cipher : {TCipher_Rijndael(""), cache.Get("")}) {
        unsigned char buffer[4] = {};
        EXPECT_THAT([&] { cipher.EncodeBuffer(buffer, buffer, 4); },
                    ThrowsMessage<ECipherException>(
                        testing::StrEq("TCipher_Rijndael is not initialized call Init() or InitKey() before.")));
        try {
            cipher.DecodeBuffer(buffer, buffer, 4);
            ADD_FAILURE() << "no exception";
        } catch (const ECipherException& e) {
            EXPECT_EQ(e.ErrorCode(), 3);
        }
    }
}

}  // namespace
}  // namespace kelo
