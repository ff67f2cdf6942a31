// TBitsArray: one entry per physical record of a table (1 = the record matches, 0 = it does
// not), the form in which filters evaluated over a whole table give their result, with a cursor
// that finds the entries holding one value in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelo {

class TBitsArray {
public:
    explicit TBitsArray(std::int32_t length = 0);  // every entry 0

    // Entries kept up to the new length; new ones are 0. A negative length raises.
    void SetSize(std::int32_t length);
    std::int32_t bitCount() const { return static_cast<std::int32_t>(bits.size()); }

    // Entries hold 0 or 1: any other bit_value is stored as 1. A bit_no outside the array raises.
    void SetBit(std::int32_t bit_no, std::uint8_t bit_value);
    std::uint8_t GetBit(std::int32_t bit_no) const;
    void SetBits(std::uint8_t bit_value);  // every entry
    void NotBits();                        // 1 becomes 0, 0 becomes 1
    // Entry by entry with an array of the same size (another size raises).
    void AndBits(const TBitsArray& bits1);
    void OrBits(const TBitsArray& bits1);
    void AndBit(std::int32_t bit_no, std::uint8_t bit_value);
    void OrBit(std::int32_t bit_no, std::uint8_t bit_value);

    // The first entry equal to bit_value (0 or not 0), or -1; remembers the value and the place.
    std::int32_t FindFirst(std::uint8_t bit_value);
    // The next entry after the remembered place with the remembered value, or -1.
    std::int32_t FindNext();

private:
    std::size_t Index(std::int32_t bit_no, const char* where) const;
    void CheckSameSize(const TBitsArray& bits1, const char* where) const;
    std::int32_t FindFrom(std::int32_t start);

    std::vector<std::uint8_t> bits;
    std::int32_t FBitNo = -1;
    std::uint8_t FBitValue = 1;
};

}  // namespace kelo
