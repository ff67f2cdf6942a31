/*
 * Keeps one byte per entry, always 0 or 1, with bounds-checked access, whole-array operations and
 * a find cursor. FBitNo and FBitValue are shared by FindFirst and FindNext, so FindNext continues
 * the search that the last FindFirst began.
 */
#include "engine/BitsArray.h"

#include <algorithm>
#include <string>

#include "base/Exception.h"

namespace kelo {
namespace {

// Any nonzero input becomes 1, so the & and | updates below keep every entry at 0 or 1.
std::uint8_t AsBit(std::uint8_t value) { return value != 0 ? 1 : 0; }

}  // namespace

TBitsArray::TBitsArray(std::int32_t length) { SetSize(length); }

void TBitsArray::SetSize(std::int32_t length) {
    if (length < 0) throw Exception("TBitsArray.SetSize - invalid length " + std::to_string(length));
    bits.resize(static_cast<std::size_t>(length), 0);
    // Keeps the cursor inside a shrunk array; e.g. cursor 9 after SetSize(5) becomes 4, so
    // FindNext starts at 5, the end, and returns -1.
    if (FBitNo >= length) FBitNo = length - 1;
}

std::size_t TBitsArray::Index(std::int32_t bit_no, const char* where) const {
    if (bit_no < 0 || bit_no >= bitCount())
        throw Exception(std::string("TBitsArray.") + where + " - bitNo " + std::to_string(bit_no) +
                        " is outside 0.." + std::to_string(bitCount() - 1));
    return static_cast<std::size_t>(bit_no);
}

void TBitsArray::SetBit(std::int32_t bit_no, std::uint8_t bit_value) { bits[Index(bit_no, "SetBit")] = AsBit(bit_value); }
std::uint8_t TBitsArray::GetBit(std::int32_t bit_no) const { return bits[Index(bit_no, "GetBit")]; }

void TBitsArray::SetBits(std::uint8_t bit_value) { std::fill(bits.begin(), bits.end(), AsBit(bit_value)); }

void TBitsArray::NotBits() {
    for (std::uint8_t& b : bits) b = b != 0 ? 0 : 1;
}

void TBitsArray::CheckSameSize(const TBitsArray& bits1, const char* where) const {
    if (bits1.bitCount() != bitCount())
        throw Exception(std::string("TBitsArray.") + where + " - arrays of " + std::to_string(bitCount()) + " and " +
                        std::to_string(bits1.bitCount()) + " entries");
}

void TBitsArray::AndBits(const TBitsArray& bits1) {
    CheckSameSize(bits1, "AndBits");
    for (std::size_t i = 0; i < bits.size(); ++i) bits[i] &= bits1.bits[i];
}

void TBitsArray::OrBits(const TBitsArray& bits1) {
    CheckSameSize(bits1, "OrBits");
    for (std::size_t i = 0; i < bits.size(); ++i) bits[i] |= bits1.bits[i];
}

void TBitsArray::AndBit(std::int32_t bit_no, std::uint8_t bit_value) { bits[Index(bit_no, "AndBit")] &= AsBit(bit_value); }
void TBitsArray::OrBit(std::int32_t bit_no, std::uint8_t bit_value) { bits[Index(bit_no, "OrBit")] |= AsBit(bit_value); }

std::int32_t TBitsArray::FindFrom(std::int32_t start) {
    const auto it = std::find(bits.begin() + start, bits.end(), FBitValue);
    // On a miss the cursor moves to bitCount(), so further FindNext calls keep returning -1.
    FBitNo = it == bits.end() ? bitCount() : static_cast<std::int32_t>(it - bits.begin());
    return it == bits.end() ? -1 : FBitNo;
}

std::int32_t TBitsArray::FindFirst(std::uint8_t bit_value) {
    FBitValue = AsBit(bit_value);
    return FindFrom(0);
}

// The min keeps the start within the array; with the initial cursor of -1, a FindNext before any
// FindFirst searches from entry 0 for value 1.
std::int32_t TBitsArray::FindNext() { return FindFrom(std::min(FBitNo + 1, bitCount())); }

}  // namespace kelo
