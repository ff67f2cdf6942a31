// The page journal's record reader on arbitrary bytes (the whole journal file). A record it
// accepts must encode back to the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "volume/PageJournal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
    const auto record = kelo::TJournalRecord::Decode(bytes);
    if (!record) return 0;
    const auto again = record->Encode();
    if (again.size() > size || std::memcmp(again.data(), data, again.size()) != 0) __builtin_trap();
    return 0;
}
