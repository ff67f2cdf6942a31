// PPMd variant G: the PPMII model, its sub-allocator and the carry-less range coder.
//
// The coder was designed for 32-bit pointers, and where the model memory runs out (and the model restarts)
// depends on its exact memory layout. The model therefore lives in one byte arena addressed by 32-bit
// offsets, with the 32-bit record sizes:
//   context (12 bytes):     off 0 NumStats u16 | 2 SummFreq u16 | 4 Stats u32 | 8 Suffix u32
//                           a context with one symbol keeps that state in place, at off 2 (the "one state")
//   symbol state (6 bytes): off 0 Symbol u8 | 1 Freq u8 | 2 Successor u32
//   free block:             off 0 next free block of its size class u32
// Offset 0 is the null reference; the heap starts one unit into the arena. Fields are read and written
// with memcpy in host order (the arena is never stored).
#include "compress/PPMd.h"

#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "base/ByteOrder.h"
#include "base/Exception.h"

namespace kelo {
namespace {

// An offset into the model arena (0 = none). It is stored in 32 bits and computed in the machine word,
// which saves the wrap-around of 32-bit arithmetic in address calculations.
using Ref = std::size_t;

// One unit is one context record. Two 6-byte states fit in a unit, so a context with n states
// keeps them in (n + 1) / 2 units.
constexpr std::uint32_t kUnitSize = 12;
constexpr std::uint32_t kStateSize = 6;
// The classes cover 1 to 128 units; a request is served from the smallest class at least that
// large.
constexpr std::uint32_t kIndexCount = 38;           // size classes of the sub-allocator
// 16,384 units, released in AllocUnitsRare as 128 blocks of 128 units, the largest class.
constexpr std::uint32_t kReserveUnits = 128 * 128;  // kept back until the units first run out
constexpr std::uint32_t kIntBits = 7, kPeriodBits = 7, kTotBits = kIntBits + kPeriodBits;
// kBinScale (16,384) is the total of a binary context's probability, so coding there shifts range_
// right by kTotBits instead of dividing. kInterval (128) is the step of its adaptation.
constexpr std::uint32_t kInterval = 1u << kIntBits, kBinScale = 1u << kTotBits;
// A state whose frequency passes 124 makes its context rescale.
constexpr std::uint32_t kMaxFreq = 124;
// kTop marks when the top byte of low_ is settled and can be shifted out. kBot is the smallest
// range the coder allows before forcing a byte out.
constexpr std::uint32_t kTop = 1u << 24, kBot = 1u << 15;
// Matches no byte value, so coding it escapes through every context to below the root, which ends
// the block. No length is stored.
constexpr int kEndOfData = -1;

// Per-column values for bin_summ_, divided by the row number plus 2 in StartModel.
constexpr std::array<std::uint16_t, 16> kInitBinEsc = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x5FFB, 0x5545, 0x63D1, 0x5D9D,
                                                       0x64A1, 0x5ABC, 0x6632, 0x6051, 0x68F6, 0x549B, 0x6BCA, 0x3AB0};
// Indexed by the top bits of a binary context's probability after an escape; the entry becomes
// init_esc_.
constexpr std::array<std::uint8_t, 16> kExpEscape = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

// Size classes in units: 1-4, 6-12 in steps of 2, 15-24 in steps of 3, 28-128 in steps of 4.
struct UnitTables {
    std::array<std::uint8_t, kIndexCount> Indx2Units{};
    std::array<std::uint8_t, 128> Units2Indx{};
    // Traced, Indx2Units holds 1, 2, 3, 4, 6, 8, 10, 12, 15, 18, 21, 24, 28, 32, ... 128. Each
    // loop moves k one extra step past the last size before using the next step width.
    constexpr UnitTables() {
        std::uint32_t i = 0, k = 1;
        for (; i < 4; ++i, k += 1) Indx2Units[i] = static_cast<std::uint8_t>(k);
        for (++k; i < 8; ++i, k += 2) Indx2Units[i] = static_cast<std::uint8_t>(k);
        for (++k; i < 12; ++i, k += 3) Indx2Units[i] = static_cast<std::uint8_t>(k);
        for (++k; i < kIndexCount; ++i, k += 4) Indx2Units[i] = static_cast<std::uint8_t>(k);
        // Units2Indx[k] is the smallest class holding k + 1 units: 5 units give class 4, which
        // holds 6.
        for (i = 0, k = 0; k < 128; ++k) {
            i += Indx2Units[i] < k + 1;
            Units2Indx[k] = static_cast<std::uint8_t>(i);
        }
    }
};
constexpr UnitTables kUnits;

// Context-class tables of the SEE and binary-context estimators.
struct ClassTables {
    std::array<std::uint8_t, 256> NS2Indx{};
    std::array<std::uint8_t, 256> NS2BSIndx{};
    constexpr ClassTables() {
        std::uint32_t i = 0;
        // Gives even column offsets 0 to 10 for suffixes of 1 to 6 symbols (indexed by count minus
        // 1), 12 up to 50 symbols and 14 beyond. prev_success_ adds the odd column.
        for (; i < 6; ++i) NS2BSIndx[i] = static_cast<std::uint8_t>(2 * i);
        for (; i < 50; ++i) NS2BSIndx[i] = 12;
        for (; i < 256; ++i) NS2BSIndx[i] = 14;
        // One class each for 1 to 4 symbols, then groups of 2, 4 and 8. The largest index is 42,
        // so rows 0 to 42 of see2_ adapt and row 43 is left for 256-symbol contexts.
        for (i = 0; i < 4; ++i) NS2Indx[i] = static_cast<std::uint8_t>(i);
        for (; i < 4 + 8; ++i) NS2Indx[i] = static_cast<std::uint8_t>(4 + ((i - 4) >> 1));
        for (; i < 4 + 8 + 32; ++i) NS2Indx[i] = static_cast<std::uint8_t>(4 + 4 + ((i - 4 - 8) >> 2));
        for (; i < 256; ++i) NS2Indx[i] = static_cast<std::uint8_t>(4 + 4 + 8 + ((i - 4 - 8 - 32) >> 3));
    }
};
constexpr ClassTables kClasses;

// Secondary escape estimation for contexts entered with masked symbols.
struct See2Context {
    // Summ holds the running escape estimate, scaled up by Shift bits.
    std::uint16_t Summ;
    std::uint8_t Shift, Count;
    void Init(std::uint32_t init_val) {
        // Example: row 0 starts at 10, so Summ is 80 and the first GetMean gives 10.
        Shift = kPeriodBits - 4;
        Summ = static_cast<std::uint16_t>(init_val << Shift);
        Count = 3;
    }
    // Returns the scaled-down mean and takes it out of Summ. Each use decays the estimate unless
    // the escape path adds to Summ again.
    std::uint32_t GetMean() {
        std::uint32_t mean = Summ >> Shift;
        Summ = static_cast<std::uint16_t>(Summ - mean);
        mean &= 0x03FF;
        // Never 0: the result becomes scale_, and a zero scale would make the decoder divide by
        // zero.
        return mean + (mean == 0);
    }
    void Update() {
        // After every Count uses, Summ doubles and Shift grows by one; this keeps the mean but
        // slows adaptation. From Shift 3 the next period is 24 uses, and at Shift 7 it stops.
        if (Shift < kPeriodBits && --Count == 0) {
            Summ = static_cast<std::uint16_t>(Summ + Summ);
            Count = static_cast<std::uint8_t>(3 << Shift++);
        }
    }
};

// A copy of a symbol state taken out of the arena.
struct StateValue {
    // A copy keeps a state's fields while the states around it are moved in the arena.
    std::uint8_t Symbol;
    std::uint8_t Freq;
    Ref Successor;
};

// The model memory of this thread: it grows to the largest model asked for and serves every later block.
struct ModelArena {
    std::unique_ptr<std::uint8_t[]> bytes;
    // Grows only. A smaller request reuses a larger buffer, so a 20 MB block after a 50 MB one
    // works in the 50 MB arena.
    std::uint32_t capacity = 0;  // heap bytes after the null unit
};
// One arena per thread, so blocks coded on different threads never share model memory.
thread_local ModelArena t_arena;

std::uint8_t* AcquireArena(std::uint32_t heap_size) {
    if (t_arena.capacity < heap_size) {
        // The old buffer is released and capacity zeroed first. A failing allocation then leaves
        // the arena empty with capacity 0, instead of a capacity describing a freed buffer.
        t_arena.bytes.reset();
        t_arena.capacity = 0;
        t_arena.bytes.reset(new std::uint8_t[kUnitSize + heap_size]);
        t_arena.capacity = heap_size;
    }
    // Only the null unit is cleared; the rest of the heap keeps bytes from earlier blocks.
    std::memset(t_arena.bytes.get(), 0, kUnitSize);  // the null unit reads as an empty context
    return t_arena.bytes.get();
}

// Raised by the decoder on a damaged block; caught in PPMdDecodeBlock.
struct DamagedBlock {};

// The constructor builds a fresh model. Encode and Decode then drive the same model updates from
// the same symbols, so encoder and decoder keep identical models and restart at the same point.
class PPMdModel {
public:
    PPMdModel(std::uint8_t* arena, std::uint32_t heap_size, std::uint32_t max_order)
        : base_(arena), heap_size_(heap_size), max_order_(static_cast<int>(max_order)) {
        StartModel();
    }

    void Encode(const std::uint8_t* in, std::size_t in_size, std::vector<std::byte>& out);
    std::size_t Decode(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t capacity);

private:
    // ---- arena access
    std::uint16_t Load16(Ref r) const {
        // memcpy is needed because states are 6 bytes, so their 32-bit Successor fields fall on
        // addresses not aligned to 4.
        std::uint16_t v;
        std::memcpy(&v, base_ + r, 2);
        return v;
    }
    std::uint32_t Load32(Ref r) const {
        std::uint32_t v;
        std::memcpy(&v, base_ + r, 4);
        return v;
    }
    // Stores keep the low 16 or 32 bits. With at most 256 MB of heap (8 bits of memory size),
    // every offset fits in 32 bits.
    void Store16(Ref r, std::size_t v) {
        const auto w = static_cast<std::uint16_t>(v);
        std::memcpy(base_ + r, &w, 2);
    }
    void Store32(Ref r, std::size_t v) {
        const auto w = static_cast<std::uint32_t>(v);
        std::memcpy(base_ + r, &w, 4);
    }

    std::uint32_t NumStats(Ref c) const { return Load16(c); }
    void SetNumStats(Ref c, std::uint32_t v) { Store16(c, v); }
    std::uint32_t SummFreq(Ref c) const { return Load16(c + 2); }
    void SetSummFreq(Ref c, std::uint32_t v) { Store16(c + 2, v); }
    Ref Stats(Ref c) const { return Load32(c + 4); }
    void SetStats(Ref c, Ref v) { Store32(c + 4, v); }
    Ref Suffix(Ref c) const { return Load32(c + 8); }
    void SetSuffix(Ref c, Ref v) { Store32(c + 8, v); }
    // The one state at offset 2 covers SummFreq and Stats, so a one-symbol context has neither.
    // Check NumStats before reading them.
    static Ref OneState(Ref c) { return c + 2; }

    // These return references into the arena, so symbols and frequencies are updated in place.
    std::uint8_t& Symbol(Ref s) { return base_[s]; }
    std::uint8_t& Freq(Ref s) { return base_[s + 1]; }
    Ref Successor(Ref s) const { return Load32(s + 2); }
    void SetSuccessor(Ref s, Ref v) { Store32(s + 2, v); }

    StateValue GetState(Ref s) const { return {base_[s], base_[s + 1], Load32(s + 2)}; }
    void PutState(Ref s, const StateValue& v) {
        base_[s] = v.Symbol;
        base_[s + 1] = v.Freq;
        Store32(s + 2, v.Successor);
    }
    void CopyState(Ref to, Ref from) { std::memmove(base_ + to, base_ + from, kStateSize); }
    void SwapStates(Ref a, Ref b) {
        std::uint8_t tmp[kStateSize];
        std::memcpy(tmp, base_ + a, kStateSize);
        std::memcpy(base_ + a, base_ + b, kStateSize);
        std::memcpy(base_ + b, tmp, kStateSize);
    }

    // ---- sub-allocator
    static std::uint32_t I2B(std::uint32_t indx) { return kUnitSize * kUnits.Indx2Units[indx]; }
    // nu counts from 1 to 128, since Units2Indx starts at 0. I2B gives a class's bytes: class 4
    // holds 6 units, 72 bytes.
    static std::uint32_t U2I(std::uint32_t nu) { return kUnits.Units2Indx[nu - 1]; }
    // Free blocks form a last-in-first-out list per class, linked through their first 4 bytes.
    void InsertNode(Ref p, std::uint32_t indx) {
        Store32(p, free_list_[indx]);
        free_list_[indx] = p;
    }
    Ref RemoveNode(std::uint32_t indx) {
        const Ref r = free_list_[indx];
        free_list_[indx] = Load32(r);
        return r;
    }
    void InitSubAllocator();
    void SplitBlock(Ref p, std::uint32_t old_indx, std::uint32_t new_indx);
    Ref AllocUnitsRare(std::uint32_t nu);
    // Contexts come from the top, one unit at a time. Once hi_unit_ meets lo_unit_, they fall back
    // to the free lists.
    Ref AllocContext() {
        if (hi_unit_ != lo_unit_) return hi_unit_ -= kUnitSize;
        return AllocUnitsRare(1);
    }
    Ref ExpandUnits(Ref old_ptr, std::uint32_t old_nu);
    Ref ShrinkUnits(Ref old_ptr, std::uint32_t old_nu, std::uint32_t new_nu);
    // The block returns to the class of old_nu, the same class U2I chose when it was allocated.
    void FreeUnits(Ref p, std::uint32_t old_nu) { InsertNode(p, U2I(old_nu)); }

    // ---- model
    void StartModel();
    // A symbol counts as masked only where char_mask_ equals esc_count_, so raising esc_count_
    // unmasks all symbols at once. The array is cleared only here: at start, and when esc_count_
    // is 0 after a wrap or a restart.
    void ClearMask() {
        esc_count_ = 1;
        char_mask_.fill(0);
    }
    void Rescale(Ref ctx);
    bool MakeRoot(std::uint32_t skip_count, Ref p1);
    void UpdateModel();
    void Update1(Ref ctx, Ref p);
    void Update2(Ref ctx, Ref p);
    See2Context* MakeEscFreq2(Ref ctx, std::uint32_t diff);
    // The row comes from the one state's frequency minus 1. The column comes from prev_success_
    // plus the class of the suffix's symbol count.
    std::uint16_t& BinSumm(Ref ctx) {
        const Ref rs = OneState(ctx);
        // The masks change nothing for a sound model (frequencies 1-128, suffixes of 1-256 symbols); they keep
        // a model driven by a damaged block from indexing outside the tables.
        return bin_summ_[(Freq(rs) - 1) & 0x7F][prev_success_ + kClasses.NS2BSIndx[(NumStats(Suffix(ctx)) - 1) & 0xFF]];
    }
    // At the highest order, when the found state leads to a real context, that context is entered
    // with no update. Otherwise UpdateModel adds the symbol and may restart the model.
    void AfterSymbol() {
        const Ref successor = Successor(found_state_);
        if (order_fall_ == 0 && NumStats(successor) != 0) {
            min_context_ = med_context_ = successor;
        } else {
            UpdateModel();
            if (esc_count_ == 0) ClearMask();
        }
    }

    // ---- symbol coding
    void EncodeBinSymbol(Ref ctx, int symbol);
    void EncodeSymbol1(Ref ctx, int symbol);
    void EncodeSymbol2(Ref ctx, int symbol);
    void DecodeBinSymbol(Ref ctx);
    void BinSymbolFound(Ref rs, std::uint16_t& bs, std::uint32_t mean);
    void BinSymbolEscaped(Ref rs, std::uint16_t& bs, std::uint32_t mean);
    void EscapeFromContext(Ref ctx, Ref p, std::uint32_t low_count);
    void DecodeSymbol1(Ref ctx);
    void DecodeSymbol2(Ref ctx);

    // ---- range coder
    void EncodeSubrange() {
        // Example: range_ 0xFFFFFFFF, scale_ 257 and counts [0, 1) give range_ 16,711,935, with
        // low_ unchanged.
        range_ /= scale_;
        low_ += low_count_ * range_;
        range_ *= high_count_ - low_count_;
    }
    void ShiftEncodeSubrange() {
        range_ >>= kTotBits;
        low_ += low_count_ * range_;
        range_ *= high_count_ - low_count_;
    }
    void EncodeNormalize() {
        // A byte goes out while low_ and low_ + range_ agree in their top byte. If they differ but
        // range_ fell below kBot, range_ is cut to the distance from low_ to the next multiple of
        // kBot, and the comma expression makes that cut count as true. The decoder repeats the
        // same test, so both sides shift in step.
        while ((low_ ^ (low_ + range_)) < kTop || (range_ < kBot && ((range_ = (0u - low_) & (kBot - 1)), true))) {
            PutByte(static_cast<std::uint8_t>(low_ >> 24));
            range_ <<= 8;
            low_ <<= 8;
        }
    }
    void PutByte(std::uint8_t b) {
        // Output grows on demand, so the first size guess need not be right.
        if (out_pos_ == out_end_) GrowOutput();
        *out_pos_++ = b;
    }
    void GrowOutput();
    std::uint32_t GetCurrentCount() {
        range_ /= scale_;
        // A scale_ above range_ comes only from a damaged block; it is refused here instead of
        // dividing by zero below.
        if (range_ == 0) throw DamagedBlock{};
        return (code_ - low_) / range_;
    }
    std::uint32_t GetCurrentShiftCount() {
        range_ >>= kTotBits;
        // Normalization leaves range_ at least kBot (2^15), so range_ >> 14 is at least 2 and
        // never 0.
        return (code_ - low_) / range_;
    }
    // range_ has already been divided by the scale in GetCurrentCount or GetCurrentShiftCount.
    void RemoveSubrange() {
        low_ += range_ * low_count_;
        range_ *= high_count_ - low_count_;
    }
    void DecodeNormalize() {
        while ((low_ ^ (low_ + range_)) < kTop || (range_ < kBot && ((range_ = (0u - low_) & (kBot - 1)), true))) {
            // code_ is shifted with low_, so code_ - low_ stays the offset of the coded value
            // inside the range.
            code_ = (code_ << 8) | GetByte();
            range_ <<= 8;
            low_ <<= 8;
        }
    }
    std::uint8_t GetByte() {
        // A block that runs out of bytes is damaged.
        if (in_pos_ == in_end_) throw DamagedBlock{};
        return *in_pos_++;
    }

    std::uint8_t* base_;
    std::uint32_t heap_size_;
    int max_order_;

    // sub-allocator
    Ref heap_start_ = kUnitSize, lo_unit_ = 0, hi_unit_ = 0, last_breath_ = 0;
    // heap_start_ skips the null unit. last_breath_ is the start of the reserve, and 0 once the
    // reserve has been released. free_list_ holds one head per class, 0 for empty.
    std::array<Ref, kIndexCount> free_list_{};

    // model
    Ref min_context_ = 0, med_context_ = 0, max_context_ = 0;
    // min_context_ is the context the next symbol is coded in, and max_context_ the highest-order
    // context reached. med_context_ is where the current symbol's coding started; UpdateModel adds
    // the symbol from there down to min_context_.
    Ref found_state_ = 0;
    // The number of symbols masked in the contexts escaped so far.
    std::uint32_t num_masked_ = 0;
    // order_fall_ grows by one per escape to a suffix and per symbol with no successor; 0 means
    // the model stands at its highest order.
    int init_esc_ = 0, order_fall_ = 0;
    std::uint8_t esc_count_ = 1, prev_success_ = 0;
    std::array<std::uint8_t, 256> char_mask_{};
    std::array<std::array<std::uint16_t, 16>, 128> bin_summ_{};
    // 43 rows by context class (from NS2Indx) plus row 43 for 256-symbol contexts. The 8 columns
    // come from three yes/no tests in MakeEscFreq2.
    std::array<std::array<See2Context, 8>, 44> see2_{};

    // range coder
    std::uint32_t low_ = 0, range_ = 0xFFFFFFFF, code_ = 0;
    std::uint32_t low_count_ = 0, high_count_ = 0, scale_ = 1;
    // The output vector and the write window into it, refreshed whenever GrowOutput resizes the
    // vector.
    std::vector<std::byte>* out_ = nullptr;
    std::uint8_t* out_pos_ = nullptr;
    std::uint8_t* out_end_ = nullptr;
    const std::uint8_t* in_pos_ = nullptr;
    const std::uint8_t* in_end_ = nullptr;
};

// ---------------------------------------------------------------------------------------------------
// Sub-allocator: units are handed out upward from lo_unit_, contexts downward from hi_unit_; freed blocks
// go to one free list per size class. The reserve at the heap start joins the largest class when the
// units first run out.

void PPMdModel::InitSubAllocator() {
    // Example for 20 MB: 20,971,520 bytes hold 1,747,626 whole units, leaving 8 bytes unused.
    // Units then start 16,384 units up, past the reserve.
    free_list_.fill(0);
    lo_unit_ = heap_start_;
    hi_unit_ = heap_start_ + kUnitSize * (heap_size_ / kUnitSize);
    last_breath_ = lo_unit_;
    lo_unit_ += kReserveUnits * kUnitSize;
}

// Returns the part of a class-old_indx block beyond its first class-new_indx units to the free
// lists, as at most two blocks. Example: cutting 8 units to 1 leaves 7, which is no class size, so
// 6 units go to class 4 and the last unit to class 0.
void PPMdModel::SplitBlock(Ref p, std::uint32_t old_indx, std::uint32_t new_indx) {
    std::uint32_t u_diff = kUnits.Indx2Units[old_indx] - kUnits.Indx2Units[new_indx];
    p += I2B(new_indx);
    std::uint32_t i = U2I(u_diff);
    if (kUnits.Indx2Units[i] != u_diff) {
        InsertNode(p, --i);
        p += I2B(i);
        u_diff -= kUnits.Indx2Units[i];
    }
    InsertNode(p, U2I(u_diff));
}

// Tries in order: the free list of the class; fresh units between lo_unit_ and hi_unit_; the
// reserve, released once into the largest class; then splitting the next larger free block. A
// result of 0 means memory is exhausted and the caller restarts the model.
Ref PPMdModel::AllocUnitsRare(std::uint32_t nu) {
    const std::uint32_t indx = U2I(nu);
    if (free_list_[indx] != 0) return RemoveNode(indx);
    const Ref block = lo_unit_;
    // Units grow upward toward the contexts coming down.
    if (hi_unit_ - lo_unit_ >= I2B(indx)) {
        lo_unit_ += I2B(indx);
        return block;
    }
    if (last_breath_ != 0) {
        // 128 blocks of 128 units make up the whole reserve of kReserveUnits.
        for (std::uint32_t i = 0; i < 128; ++i) {
            InsertNode(last_breath_, kIndexCount - 1);
            last_breath_ += 128 * kUnitSize;
        }
        last_breath_ = 0;
    }
    std::uint32_t i = indx;
    do {
        // No larger free block exists.
        if (++i == kIndexCount) return 0;
    } while (free_list_[i] == 0);
    const Ref r = RemoveNode(i);
    SplitBlock(r, i, indx);
    return r;
}

// Grows a state block by one unit. Within the same class it stays in place: 5 units and 6 units
// both use the 6-unit class. On failure it returns 0 and the old block stays allocated.
Ref PPMdModel::ExpandUnits(Ref old_ptr, std::uint32_t old_nu) {
    const std::uint32_t i0 = U2I(old_nu), i1 = U2I(old_nu + 1);
    if (i0 == i1) return old_ptr;
    const Ref r = AllocUnitsRare(old_nu + 1);
    if (r != 0) {
        std::memcpy(base_ + r, base_ + old_ptr, I2B(i0));
        InsertNode(old_ptr, i0);
    }
    return r;
}

// Moves to a free block of the smaller class when one exists; otherwise splits the tail off in
// place.
Ref PPMdModel::ShrinkUnits(Ref old_ptr, std::uint32_t old_nu, std::uint32_t new_nu) {
    const std::uint32_t i0 = U2I(old_nu), i1 = U2I(new_nu);
    if (i0 == i1) return old_ptr;
    if (free_list_[i1] != 0) {
        const Ref r = RemoveNode(i1);
        std::memcpy(base_ + r, base_ + old_ptr, I2B(i1));
        InsertNode(old_ptr, i0);
        return r;
    }
    SplitBlock(old_ptr, i0, i1);
    return old_ptr;
}

// ---------------------------------------------------------------------------------------------------
// Model

// A fresh model: the order-0 context with all 256 symbols at frequency 1, below a chain of one-symbol
// contexts for symbol 0 up to the maximum order, and the initial estimator tables.
void PPMdModel::StartModel() {
    InitSubAllocator();
    // The root is allocated first, from the top of the heap.
    Ref ctx = AllocContext();
    SetSuffix(ctx, 0);
    SetNumStats(ctx, 256);
    // 256 states of frequency 1, plus 1 for the escape.
    SetSummFreq(ctx, 257);
    // 256 states at two per unit take 128 units.
    const Ref stats = AllocUnitsRare(256 / 2);
    SetStats(ctx, stats);
    for (std::uint32_t i = 0; i < 256; ++i) PutState(stats + i * kStateSize, {static_cast<std::uint8_t>(i), 1, 0});
    prev_success_ = 0;
    Ref p = stats;
    order_fall_ = 1;
    // Each pass hangs a one-symbol context for symbol 0 under the state p. With max_order 5 it
    // makes five contexts: the fifth becomes max_context_ with no symbols, and coding starts in
    // the fourth.
    for (int i = 1;; ++i) {
        const Ref next = AllocContext();
        SetNumStats(next, 1);
        SetSuffix(next, ctx);
        SetSuccessor(p, next);
        ctx = next;
        if (i == max_order_) break;
        p = OneState(ctx);
        Symbol(p) = 0;
        Freq(p) = 1;
    }
    max_context_ = ctx;
    SetNumStats(max_context_, 0);
    med_context_ = min_context_ = Suffix(max_context_);

    // A higher row, for a more frequent one state, starts nearer kBinScale.
    for (std::uint32_t i = 0; i < 128; ++i)
        for (std::uint32_t k = 0; k < 16; ++k)
            bin_summ_[i][k] = static_cast<std::uint16_t>(kBinScale - kInitBinEsc[k] / (i + 2));
    // Row i starts at 4i + 10: 10 for row 0, 178 for row 42.
    for (std::uint32_t i = 0; i < 43; ++i)
        for (auto& see : see2_[i]) see.Init(4 * i + 10);
    see2_[43][0].Shift = kPeriodBits;  // the context of 256-symbol contexts never adapts
    ClearMask();
}

// Halves the frequencies of a context whose found symbol passed kMaxFreq, keeps the states sorted by
// frequency and drops the symbols that fall to zero.
void PPMdModel::Rescale(Ref ctx) {
    // The found state is moved to the front and gains 4. Every frequency is then halved: rounded
    // up when order_fall_ is not 0, so none reaches 0 there; rounded down otherwise, so frequency
    // 1 becomes 0. Insertion sort restores descending order.
    const std::uint32_t old_ns = NumStats(ctx);
    std::uint32_t i = old_ns - 1;
    const Ref stats = Stats(ctx);
    Ref p = found_state_;
    for (; p != stats; p -= kStateSize) SwapStates(p, p - kStateSize);
    Freq(stats) = static_cast<std::uint8_t>(Freq(stats) + 4);
    std::uint32_t summ = SummFreq(ctx) + 4;
    // esc_freq starts as the part of the total held by no state; it ends up halved too.
    int esc_freq = static_cast<int>(summ) - Freq(p);
    const int adder = order_fall_ != 0;
    Freq(p) = static_cast<std::uint8_t>((Freq(p) + adder) >> 1);
    summ = Freq(p);
    do {
        p += kStateSize;
        esc_freq -= Freq(p);
        Freq(p) = static_cast<std::uint8_t>((Freq(p) + adder) >> 1);
        summ += Freq(p);
        if (Freq(p) > Freq(p - kStateSize)) {
            const StateValue tmp = GetState(p);
            Ref p1 = p;
            do {
                CopyState(p1, p1 - kStateSize);
                p1 -= kStateSize;
            } while (p1 != stats && tmp.Freq > Freq(p1 - kStateSize));
            PutState(p1, tmp);
        }
    } while (--i);
    // Sorted descending, so the zero frequencies sit at the end; i counts them.
    if (Freq(p) == 0) {
        do {
            ++i;
            p -= kStateSize;
        } while (Freq(p) == 0);
        esc_freq += static_cast<int>(i);
        const std::uint32_t ns = old_ns - i;
        SetNumStats(ctx, ns);
        // A single survivor becomes the context's one state and its state block is freed. Its
        // frequency is halved once per halving of the escape part, until that part falls to 1.
        if (ns == 1) {
            StateValue tmp = GetState(stats);
            do {
                tmp.Freq = static_cast<std::uint8_t>(tmp.Freq - (tmp.Freq >> 1));
                esc_freq >>= 1;
            } while (esc_freq > 1);
            FreeUnits(stats, (old_ns + 1) >> 1);
            found_state_ = OneState(ctx);
            PutState(found_state_, tmp);
            return;
        }
    }
    esc_freq -= esc_freq >> 1;
    SetSummFreq(ctx, summ + static_cast<std::uint32_t>(esc_freq));
    // Example: 7 states in 4 units falling to 3 states need 2 units, so the block shrinks.
    const std::uint32_t n0 = (old_ns + 1) >> 1, n1 = (NumStats(ctx) + 1) >> 1;
    if (n0 != n1) SetStats(ctx, ShrinkUnits(stats, n0, n1));
    found_state_ = Stats(ctx);
}

// Creates the missing contexts between the found state's successor and the nearest suffix context that
// already leads to it; each new context inherits the symbol with a frequency estimated from that suffix.
bool PPMdModel::MakeRoot(std::uint32_t skip_count, Ref p1) {
    // Collects in ps the states on the suffix chain that still point at up_branch, stopping at the
    // first whose successor is a real context. That context becomes pc, and the missing contexts
    // are built above it. skip_count 0 includes found_state_ itself, and 2 skips one more suffix.
    // A nonzero p1 is the state UpdateModel already found in the first suffix.
    Ref pc = min_context_;
    const Ref up_branch = Successor(found_state_);
    const std::uint8_t found_symbol = Symbol(found_state_);
    // If ps would overflow, MakeRoot fails and the model restarts.
    std::array<Ref, kPPMdMaxOrder + 1> ps;
    std::size_t n = 0;
    Ref p = 0;
    bool search = true;
    if (skip_count == 0) {
        ps[n++] = found_state_;
        if (Suffix(pc) == 0) search = false;
    } else if (skip_count == 2) {
        pc = Suffix(pc);
    }
    if (search) {
        bool entry = false;
        if (p1 != 0) {
            p = p1;
            pc = Suffix(pc);
            entry = true;
        }
        do {
            if (!entry) {
                pc = Suffix(pc);
                if (NumStats(pc) != 1) {
                    p = Stats(pc);
                    while (Symbol(p) != found_symbol) p += kStateSize;
                } else {
                    p = OneState(pc);
                }
            }
            entry = false;
            if (Successor(p) != up_branch) {
                pc = Successor(p);
                break;
            }
            if (n == ps.size()) return false;
            ps[n++] = p;
        } while (Suffix(pc) != 0);
    }
    // up_branch is a placeholder context whose one state holds the symbol that followed. Its
    // frequency in each new context is estimated from that symbol in pc.
    const Ref up_state = OneState(up_branch);
    if (NumStats(pc) != 1) {
        const std::uint8_t sym = Symbol(up_state);
        p = Stats(pc);
        while (Symbol(p) != sym) p += kStateSize;
        // Example: cf 10 and s0 4 give 1 + 31 / 8 = 4; cf 1 and s0 4 give 1 + (5 > 4) = 2.
        const std::uint32_t cf = Freq(p) - 1u;
        const std::uint32_t s0 = SummFreq(pc) - NumStats(pc) - cf;
        Freq(up_state) =
            static_cast<std::uint8_t>(1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((2 * cf + 3 * s0 - 1) / (2 * s0))));
    } else {
        Freq(up_state) = Freq(OneState(pc));
    }
    // Builds upward from pc: each new context has the one before as its suffix and becomes the
    // successor of a collected state, the last collected first.
    while (n > 0) {
        const Ref c = AllocContext();
        // Out of memory: MakeRoot fails, and the caller restarts the model.
        if (c == 0) return false;
        SetNumStats(c, 1);
        SetSuffix(c, pc);
        SetSuccessor(ps[--n], c);
        pc = c;
        std::memcpy(base_ + OneState(pc), base_ + up_state, kStateSize);
    }
    // At the highest order, up_branch itself becomes a real one-symbol context on top of the new
    // chain.
    if (order_fall_ == 0) {
        SetNumStats(up_branch, 1);
        SetSuffix(up_branch, pc);
    }
    return true;
}

void PPMdModel::UpdateModel() {
    const StateValue fs = GetState(found_state_);
    Ref p1 = 0;
    Ref successor = 0;
    std::uint32_t skip_count = 0;
    Ref pc;
    // When the found symbol's frequency is below 31, it also gains in the shorter context: +2 in a
    // multi-symbol suffix (up to 108), +1 in a binary one (up to 32). p1 remembers that state for
    // MakeRoot.
    if (fs.Freq < kMaxFreq / 4 && (pc = Suffix(min_context_)) != 0) {
        if (NumStats(pc) != 1) {
            p1 = Stats(pc);
            if (Symbol(p1) != fs.Symbol) {
                do p1 += kStateSize;
                while (Symbol(p1) != fs.Symbol);
                // Moves the state one place forward once it is no less frequent than its
                // predecessor.
                if (Freq(p1) >= Freq(p1 - kStateSize)) {
                    SwapStates(p1, p1 - kStateSize);
                    p1 -= kStateSize;
                }
            }
            if (Freq(p1) < 7 * kMaxFreq / 8) {
                Freq(p1) = static_cast<std::uint8_t>(Freq(p1) + 2);
                SetSummFreq(pc, SummFreq(pc) + 2);
            }
        } else {
            p1 = OneState(pc);
            Freq(p1) = static_cast<std::uint8_t>(Freq(p1) + (Freq(p1) < 32));
        }
    }
    // At the highest order the successor is built at once. When order_fall_ drops to 0 the
    // existing successor is reused; otherwise an empty placeholder context is made.
    if (order_fall_ == 0) {
        if (!MakeRoot(2, 0)) goto restart_model;
        min_context_ = med_context_ = fs.Successor;
        return;
    } else if (--order_fall_ == 0) {
        successor = fs.Successor;
        skip_count = 1;
    } else {
        successor = AllocContext();
        if (successor == 0) goto restart_model;
        SetNumStats(successor, 0);
    }
    // While max_context_ is a placeholder with no symbols, its one state records the symbol and
    // successor; MakeRoot later reads them as up_state.
    if (NumStats(max_context_) == 0) {
        const Ref one = OneState(max_context_);
        Symbol(one) = fs.Symbol;
        SetSuccessor(one, successor);
    }
    {
        const std::uint32_t ns = NumStats(min_context_);
        // s0 is the found context's total, minus one per symbol and minus the found symbol's count
        // above 1.
        const std::uint32_t s0 = SummFreq(min_context_) - ns - (fs.Freq - 1u);
        // Adds the symbol to each context the coder escaped from on the way down: med_context_
        // included, min_context_ excluded.
        for (pc = med_context_; pc != min_context_; pc = Suffix(pc)) {
            std::uint32_t ns1 = NumStats(pc);
            std::uint32_t summ;
            if (ns1 != 1) {
                // States pack two per unit, so an even count means the block is full; 4 states in
                // 2 units grow to 3 units.
                if ((ns1 & 1) == 0) {
                    const Ref stats = ExpandUnits(Stats(pc), ns1 >> 1);
                    SetStats(pc, stats);
                    if (stats == 0) goto restart_model;
                }
                summ = SummFreq(pc);
                summ += (2 * ns1 < ns) + 2 * ((4 * ns1 <= ns) & (summ <= 8 * ns1));
            } else {
                // A one-symbol context gets a state block: its state moves into a new unit, and
                // its frequency doubles if below 30 or is set to 120.
                const Ref p = AllocUnitsRare(1);
                if (p == 0) goto restart_model;
                CopyState(p, OneState(pc));
                SetStats(pc, p);
                if (Freq(p) < kMaxFreq / 4 - 1)
                    Freq(p) = static_cast<std::uint8_t>(Freq(p) + Freq(p));
                else
                    Freq(p) = kMaxFreq - 4;
                // init_esc_ comes from the last binary escape; one more is added when the found
                // context has over 3 symbols.
                summ = Freq(p) + static_cast<std::uint32_t>(init_esc_) + (ns > 3);
            }
            summ &= 0xFFFF;
            // The new state's frequency compares the found symbol's weight with sf. Below 6 sf it
            // is 1 to 3 and the total gains 3; otherwise it is 4 to 7 and the total gains the same
            // amount. Example: freq 1, summ 10 and sf 100 give cf 32, so frequency 1 and summ 13.
            std::uint32_t cf = 2 * fs.Freq * (summ + 6);
            const std::uint32_t sf = s0 + summ;
            if (cf < 6 * sf) {
                cf = 1 + (cf > sf) + (cf >= 4 * sf);
                summ += 3;
            } else {
                cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
                summ += cf;
            }
            SetSummFreq(pc, summ);
            // The new state goes last, after the existing ns1 states.
            const Ref p = Stats(pc) + ns1 * kStateSize;
            PutState(p, {fs.Symbol, static_cast<std::uint8_t>(cf), successor});
            SetNumStats(pc, ++ns1);
        }
    }
    // MakeRoot completes a placeholder successor (one with no symbols). The successor is read
    // again afterwards because MakeRoot with skip_count 0 replaces it.
    if (fs.Successor != 0) {
        if (NumStats(fs.Successor) == 0 && !MakeRoot(skip_count, p1)) goto restart_model;
        min_context_ = Successor(found_state_);
    } else {
        // Without a successor, the state points at the new placeholder and the model falls one
        // more order.
        SetSuccessor(found_state_, successor);
        ++order_fall_;
    }
    med_context_ = min_context_;
    max_context_ = successor;
    return;
// Any allocation failure rebuilds the model from nothing. Encoder and decoder fail at the same
// symbol, so both restart alike. esc_count_ 0 makes AfterSymbol clear the mask.
restart_model:
    StartModel();
    esc_count_ = 0;
}

// Found at a later position in a context: the state gains 4 and swaps forward when it overtakes
// its predecessor, and the rescale limit is checked after such a swap.
void PPMdModel::Update1(Ref ctx, Ref p) {
    found_state_ = p;
    Freq(p) = static_cast<std::uint8_t>(Freq(p) + 4);
    SetSummFreq(ctx, SummFreq(ctx) + 4);
    if (Freq(p) > Freq(p - kStateSize)) {
        SwapStates(p, p - kStateSize);
        found_state_ = p -= kStateSize;
        if (Freq(p) > kMaxFreq) Rescale(ctx);
    }
}

// Found after masking: the state gains 4 and may rescale. Raising esc_count_ unmasks every symbol
// for the next one.
void PPMdModel::Update2(Ref ctx, Ref p) {
    found_state_ = p;
    Freq(p) = static_cast<std::uint8_t>(Freq(p) + 4);
    SetSummFreq(ctx, SummFreq(ctx) + 4);
    if (Freq(p) > kMaxFreq) Rescale(ctx);
    ++esc_count_;
}

// Picks the SEE cell by diff, the number of unmasked symbols, and three tests: diff below the
// suffix's extra symbols, a total under 11 per symbol, and more masked than unmasked symbols. The
// cell's mean becomes scale_, the escape count. A 256-symbol context uses the fixed cell with
// escape count 1.
See2Context* PPMdModel::MakeEscFreq2(Ref ctx, std::uint32_t diff) {
    const std::uint32_t ns = NumStats(ctx);
    if (ns != 256) {
        const int suffix_gap = static_cast<int>(NumStats(Suffix(ctx))) - static_cast<int>(ns);
        See2Context* see = &see2_[kClasses.NS2Indx[diff - 1]][(static_cast<int>(diff) < suffix_gap) +
                                                              2 * (SummFreq(ctx) < 11 * ns) + 4 * (num_masked_ > diff)];
        scale_ = see->GetMean();
        return see;
    }
    scale_ = 1;
    return &see2_[43][0];
}

// ---------------------------------------------------------------------------------------------------
// Symbol coding. Each step sets the sub-range [low_count_, high_count_) of scale_ and found_state_ (0 on
// an escape, after masking the context's symbols).

// A binary context either predicted the symbol (its one state is found and its probability
// rises) or escapes (the state is masked and the escape estimate taken from the table).
void PPMdModel::BinSymbolFound(Ref rs, std::uint16_t& bs, std::uint32_t mean) {
    found_state_ = rs;
    // The frequency rises by 1, up to 128.
    Freq(rs) = static_cast<std::uint8_t>(Freq(rs) + (Freq(rs) < 128));
    low_count_ = 0;
    high_count_ = bs;
    // Example: bs 12,000 gives mean (12,000 + 32) >> 7 = 94 and a new bs of 12,034.
    bs = static_cast<std::uint16_t>(bs + kInterval - mean);
    prev_success_ = 1;
}

void PPMdModel::BinSymbolEscaped(Ref rs, std::uint16_t& bs, std::uint32_t mean) {
    low_count_ = bs;
    bs = static_cast<std::uint16_t>(bs - mean);
    high_count_ = kBinScale;
    // bs stays below kBinScale, so bs >> 10 is 0 to 15, within the table.
    init_esc_ = kExpEscape[bs >> 10];
    num_masked_ = 1;
    char_mask_[Symbol(rs)] = esc_count_;
    prev_success_ = 0;
    found_state_ = 0;
}

void PPMdModel::EncodeBinSymbol(Ref ctx, int symbol) {
    const Ref rs = OneState(ctx);
    std::uint16_t& bs = BinSumm(ctx);
    // DecodeBinSymbol uses the same formula, so both sides move bs identically.
    const std::uint32_t mean = (bs + (1u << (kPeriodBits - 2))) >> kPeriodBits;
    if (Symbol(rs) == symbol)
        BinSymbolFound(rs, bs, mean);
    else
        BinSymbolEscaped(rs, bs, mean);
}

void PPMdModel::DecodeBinSymbol(Ref ctx) {
    const Ref rs = OneState(ctx);
    std::uint16_t& bs = BinSumm(ctx);
    const std::uint32_t mean = (bs + (1u << (kPeriodBits - 2))) >> kPeriodBits;
    // The shift count falls below bs exactly where the encoder coded [0, bs).
    if (GetCurrentShiftCount() < bs)
        BinSymbolFound(rs, bs, mean);
    else
        BinSymbolEscaped(rs, bs, mean);
}

// No symbol of the context matched: code the escape (low_count up to the scale) and mask every
// symbol of the context, p being its last state.
void PPMdModel::EscapeFromContext(Ref ctx, Ref p, std::uint32_t low_count) {
    // Coded as [low_count, scale_), the part of SummFreq beyond all states. Walks back from the
    // last state to mask each symbol of the context.
    low_count_ = low_count;
    char_mask_[Symbol(p)] = esc_count_;
    std::uint32_t i = (num_masked_ = NumStats(ctx)) - 1;
    found_state_ = 0;
    do char_mask_[Symbol(p -= kStateSize)] = esc_count_;
    while (--i);
    high_count_ = scale_;
}

void PPMdModel::EncodeSymbol1(Ref ctx, int symbol) {
    scale_ = SummFreq(ctx);
    Ref p = Stats(ctx);
    // The first state is the most frequent; prev_success_ records whether it held over half the
    // total.
    if (Symbol(p) == symbol) {
        high_count_ = Freq(p);
        prev_success_ = 2 * high_count_ > scale_;
        found_state_ = p;
        Freq(p) = static_cast<std::uint8_t>(Freq(p) + 4);
        SetSummFreq(ctx, scale_ + 4);
        if (Freq(p) > kMaxFreq) Rescale(ctx);
        low_count_ = 0;
        return;
    }
    prev_success_ = 0;
    std::uint32_t lo_cnt = Freq(p);
    std::uint32_t i = NumStats(ctx) - 1;
    // kEndOfData matches no state, so it always reaches the escape.
    while (Symbol(p += kStateSize) != symbol) {
        lo_cnt += Freq(p);
        if (--i == 0) {
            EscapeFromContext(ctx, p, lo_cnt);
            return;
        }
    }
    low_count_ = lo_cnt;
    high_count_ = lo_cnt + Freq(p);
    Update1(ctx, p);
}

void PPMdModel::DecodeSymbol1(Ref ctx) {
    scale_ = SummFreq(ctx);
    Ref p = Stats(ctx);
    // count lies in [0, scale_); the cumulative frequencies locate the state whose interval holds
    // it.
    const std::uint32_t count = GetCurrentCount();
    std::uint32_t hi_cnt = Freq(p);
    if (count < hi_cnt) {
        high_count_ = hi_cnt;
        prev_success_ = 2 * hi_cnt > scale_;
        found_state_ = p;
        hi_cnt += 4;
        Freq(p) = static_cast<std::uint8_t>(hi_cnt);
        SetSummFreq(ctx, scale_ + 4);
        if (hi_cnt > kMaxFreq) Rescale(ctx);
        low_count_ = 0;
        return;
    }
    prev_success_ = 0;
    std::uint32_t i = NumStats(ctx) - 1;
    // Stops at the first state whose cumulative total exceeds count, which is the interval the
    // encoder coded.
    while ((hi_cnt += Freq(p += kStateSize)) <= count) {
        if (--i == 0) {
            EscapeFromContext(ctx, p, hi_cnt);
            return;
        }
    }
    high_count_ = hi_cnt;
    low_count_ = hi_cnt - Freq(p);
    Update1(ctx, p);
}

void PPMdModel::EncodeSymbol2(Ref ctx, int symbol) {
    // Walks only unmasked states. scale_ starts as the SEE escape count and gains the unmasked
    // frequencies, so the found symbol codes [hi_cnt - Freq, hi_cnt) of scale_. The remaining
    // unmasked frequencies are still summed to complete the total. Marks left on passed states go
    // stale when Update2 raises esc_count_.
    std::uint32_t i = NumStats(ctx) - num_masked_;
    See2Context* see = MakeEscFreq2(ctx, i);
    Ref p = Stats(ctx) - kStateSize;
    std::uint32_t hi_cnt = 0;
    do {
        do p += kStateSize;
        while (char_mask_[Symbol(p)] == esc_count_);
        hi_cnt += Freq(p);
        if (Symbol(p) == symbol) {
            high_count_ = hi_cnt;
            low_count_ = hi_cnt - Freq(p);
            if (--i) {
                Ref p1 = p;
                do {
                    do p1 += kStateSize;
                    while (char_mask_[Symbol(p1)] == esc_count_);
                    hi_cnt += Freq(p1);
                } while (--i);
            }
            scale_ += hi_cnt;
            see->Update();
            Update2(ctx, p);
            return;
        }
        char_mask_[Symbol(p)] = esc_count_;
    } while (--i);
    low_count_ = hi_cnt;
    scale_ += hi_cnt;
    high_count_ = scale_;
    // On escape, the SEE cell's Summ gains the whole total, raising its estimate.
    see->Summ = static_cast<std::uint16_t>(see->Summ + scale_);
    num_masked_ = NumStats(ctx);
    found_state_ = 0;
}

void PPMdModel::DecodeSymbol2(Ref ctx) {
    std::uint32_t i = NumStats(ctx) - num_masked_;
    See2Context* see = MakeEscFreq2(ctx, i);
    // The decoder needs the full unmasked total before it can read the count, so it collects the
    // unmasked states first; there are at most 256.
    std::array<Ref, 256> ps;
    std::size_t n = 0;
    Ref p = Stats(ctx) - kStateSize;
    std::uint32_t hi_cnt = 0;
    do {
        do p += kStateSize;
        while (char_mask_[Symbol(p)] == esc_count_);
        hi_cnt += Freq(p);
        ps[n++] = p;
    } while (--i);
    scale_ += hi_cnt;
    const std::uint32_t count = GetCurrentCount();
    if (count < hi_cnt) {
        std::size_t k = 0;
        p = ps[0];
        hi_cnt = Freq(p);
        while (hi_cnt <= count) {
            // count is below the total, so the walk stops inside ps.
            p = ps[++k];
            hi_cnt += Freq(p);
        }
        high_count_ = hi_cnt;
        low_count_ = hi_cnt - Freq(p);
        see->Update();
        Update2(ctx, p);
    } else {
        low_count_ = hi_cnt;
        high_count_ = scale_;
        // Symbols are marked only on escape, which matches the encoder masking all of them there.
        for (std::size_t k = 0; k < n; ++k) char_mask_[Symbol(ps[k])] = esc_count_;
        see->Summ = static_cast<std::uint16_t>(see->Summ + scale_);
        num_masked_ = NumStats(ctx);
        found_state_ = 0;
    }
}

// ---------------------------------------------------------------------------------------------------
// Block loops

void PPMdModel::GrowOutput() {
    // The position is kept as a count because resize may move the data. Each growth doubles the
    // size and adds 64.
    const std::size_t used = static_cast<std::size_t>(out_pos_ - reinterpret_cast<std::uint8_t*>(out_->data()));
    out_->resize(out_->size() * 2 + 64);
    out_pos_ = reinterpret_cast<std::uint8_t*>(out_->data()) + used;
    out_end_ = reinterpret_cast<std::uint8_t*>(out_->data()) + out_->size();
}

void PPMdModel::Encode(const std::uint8_t* in, std::size_t in_size, std::vector<std::byte>& out) {
    out_ = &out;
    const std::size_t start = out.size();
    // Appends after what out already holds (the parameter word). A quarter of the input plus 64 is
    // the first guess.
    out.resize(start + in_size / 4 + 64);
    out_pos_ = reinterpret_cast<std::uint8_t*>(out.data()) + start;
    out_end_ = reinterpret_cast<std::uint8_t*>(out.data()) + out.size();
    low_ = 0;
    range_ = 0xFFFFFFFF;
    const std::uint8_t* const in_end = in + in_size;
    for (;;) {
        const int c = in != in_end ? *in++ : kEndOfData;
        // Multi-symbol contexts use the divided range; one-symbol contexts use the binary scale.
        if (NumStats(min_context_) != 1) {
            EncodeSymbol1(min_context_, c);
            EncodeSubrange();
        } else {
            EncodeBinSymbol(min_context_, c);
            ShiftEncodeSubrange();
        }
        // Escapes move to shorter contexts, skipping those whose symbols are all masked, until the
        // symbol is found or the chain ends below the root.
        while (found_state_ == 0) {
            EncodeNormalize();
            do {
                ++order_fall_;
                min_context_ = Suffix(min_context_);
                // Reached when no context holds the symbol, as with kEndOfData; this ends the
                // block.
                if (min_context_ == 0) goto stop_encoding;
            } while (NumStats(min_context_) == num_masked_);
            EncodeSymbol2(min_context_, c);
            EncodeSubrange();
        }
        AfterSymbol();
        EncodeNormalize();
    }
stop_encoding:
    // Four bytes flush low_, so the decoder, which reads four bytes ahead, has every byte it
    // loads.
    for (int i = 0; i < 4; ++i) {
        PutByte(static_cast<std::uint8_t>(low_ >> 24));
        low_ <<= 8;
    }
    // Drops the unused growth.
    out.resize(static_cast<std::size_t>(out_pos_ - reinterpret_cast<std::uint8_t*>(out.data())));
}

std::size_t PPMdModel::Decode(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t capacity) {
    in_pos_ = in;
    in_end_ = in + in_size;
    low_ = code_ = 0;
    range_ = 0xFFFFFFFF;
    // code_ is primed with the first four bytes, matching the encoder's four-byte delay.
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | GetByte();
    std::uint8_t* const out_start = out;
    std::uint8_t* const out_end = out + capacity;
    for (;;) {
        if (NumStats(min_context_) != 1)
            DecodeSymbol1(min_context_);
        else
            DecodeBinSymbol(min_context_);
        RemoveSubrange();
        while (found_state_ == 0) {
            DecodeNormalize();
            do {
                ++order_fall_;
                min_context_ = Suffix(min_context_);
                // The escape below the root marks the end of the coded data.
                if (min_context_ == 0) goto stop_decoding;
            } while (NumStats(min_context_) == num_masked_);
            DecodeSymbol2(min_context_);
            RemoveSubrange();
        }
        // More symbols than capacity means a damaged block or a wrong expected size.
        if (out == out_end) throw DamagedBlock{};
        *out++ = Symbol(found_state_);
        AfterSymbol();
        DecodeNormalize();
    }
stop_decoding:
    // Bytes left over after the end also mark the block as damaged, so extended buffers fail.
    if (in_pos_ != in_end_) throw DamagedBlock{};
    return static_cast<std::size_t>(out - out_start);
}

}  // namespace

std::size_t PPMdEncodeBlock(const void* in_buf, std::size_t in_size, std::vector<std::byte>& out_buf,
                            std::uint32_t memory_mb, std::uint32_t max_order) {
    // Out-of-range model parameters raise before anything is written.
    if (memory_mb < 1 || memory_mb > kPPMdMaxMemoryMB || max_order < kPPMdMinOrder || max_order > kPPMdMaxOrder)
        throw Exception("PPMdEncodeBlock - invalid model parameters");
    const std::size_t start = out_buf.size();
    out_buf.resize(start + 4);
    // Bits 0-3 hold the order minus 1, bits 4-11 the memory in MB minus 1, and the variant starts
    // at bit 12. For clDefault that is 4 | 19 << 4, plus the variant.
    StoreLE<std::uint32_t>(out_buf.data() + start, (max_order - 1) | ((memory_mb - 1) << 4) | (kPPMdVariantG << 12));
    // The model object holds several kilobytes of tables, so it lives on the heap. Its arena is
    // the thread's, grown to memory_mb MB.
    auto model = std::make_unique<PPMdModel>(AcquireArena(memory_mb << 20), memory_mb << 20, max_order);
    model->Encode(static_cast<const std::uint8_t*>(in_buf), in_size, out_buf);
    // The count includes the 4-byte parameter word.
    return out_buf.size() - start;
}

std::size_t PPMdDecodeBlock(const void* in_buf, std::size_t in_size, void* out_buf, std::size_t out_capacity) {
    // Shorter input cannot hold the parameter word.
    if (in_size < 4) return 0;
    const std::uint32_t params = LoadLE<std::uint32_t>(static_cast<const std::byte*>(in_buf));
    if ((params >> 12) != kPPMdVariantG) return 0;  // the variant, and bits 16-31 must be 0
    const std::uint32_t max_order = (params & 0xF) + 1;
    // The order field gives 1 to 16 and the memory field 1 to 256 MB, so a damaged word may still
    // ask for an arena of up to 256 MB.
    if (max_order < kPPMdMinOrder) return 0;
    const std::uint32_t memory_mb = ((params >> 4) & 0xFF) + 1;
    try {
        auto model = std::make_unique<PPMdModel>(AcquireArena(memory_mb << 20), memory_mb << 20, max_order);
        return model->Decode(static_cast<const std::uint8_t*>(in_buf) + 4, in_size - 4,
                             static_cast<std::uint8_t*>(out_buf), out_capacity);
    } catch (const DamagedBlock&) {
        // Any damage gives 0, the same as a block that decoded nothing.
        return 0;
    } catch (const std::bad_alloc&) {
        // An arena that cannot be allocated also gives 0.
        return 0;
    }
}

}  // namespace kelo
