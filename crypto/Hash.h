// Message digests: MD4, RIPEMD-256 (built on the MD4 block structure) and CRC-32, with the digest
// given as text in a string format (StringFormat.h).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kelo {

class THash {
public:
    virtual ~THash() = default;
    virtual void Init() = 0;
    virtual void Calc(const void* data, std::size_t data_size) = 0;
    virtual void Done() = 0;
    // Valid after Done until the next Init.
    virtual const std::byte* DigestKey() const = 0;
    virtual std::size_t DigestKeySize() const = 0;
    // The digest as text in a string format; -1 is the default format (MIME Base 64).
    std::string DigestStr(std::int32_t format = -1) const;

    // The digest of one buffer as text, e.g. CalcBuffer<THash_CRC32>(record, size): the record
    // and BLOB checksum of the table engine.
    template <std::derived_from<THash> HashClass>
    static std::string CalcBuffer(const void* buffer, std::size_t buffer_size, std::int32_t format = -1) {
        HashClass hash;
        hash.Init();
        hash.Calc(buffer, buffer_size);
        hash.Done();
        return hash.DigestStr(format);
    }

protected:
    THash() = default;
    THash(const THash&) = default;
    THash& operator=(const THash&) = default;
};

// MD4 and the frame of its family: 64-byte blocks, a little-endian bit count in the final block.
// The buffer and digest are wiped on destruction (the digest of a password is a cipher key).
class THash_MD4 : public THash {
public:
    THash_MD4() = default;
    ~THash_MD4() override;
    THash_MD4(const THash_MD4&) = delete;
    THash_MD4& operator=(const THash_MD4&) = delete;

    void Init() override;
    void Calc(const void* data, std::size_t data_size) override;
    void Done() override;
    const std::byte* DigestKey() const override { return FDigestBytes.data(); }
    std::size_t DigestKeySize() const override { return 16; }

protected:
    virtual void Transform(const std::uint32_t* block);
    std::array<std::uint32_t, 10> FDigest{};  // chaining words; MD4 uses 4, RIPEMD-256 8

private:
    std::uint64_t FCount = 0;  // bytes hashed
    std::array<std::byte, 64> FBuffer{};
    std::array<std::byte, 40> FDigestBytes{};
};

class THash_RipeMD256 : public THash_MD4 {
public:
    void Init() override;
    std::size_t DigestKeySize() const override { return 32; }

protected:
    void Transform(const std::uint32_t* block) override;
};

// Standard reflected CRC-32 (initial value and final inversion as zlib's crc32); the digest is
// the 4 bytes of the value, least significant first.
class THash_CRC32 : public THash {
public:
    void Init() override;
    void Calc(const void* data, std::size_t data_size) override;
    void Done() override;
    const std::byte* DigestKey() const override { return FDigestBytes.data(); }
    std::size_t DigestKeySize() const override { return 4; }
    std::uint32_t CRC() const { return FCRC; }

private:
    std::uint32_t FCRC = 0;
    std::array<std::byte, 4> FDigestBytes{};
};

}  // namespace kelo
