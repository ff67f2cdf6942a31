// A whole small table from the input (T.dat, and T.idx after "#IDX"), opened read only and
// checked: headers, every record (encrypted seeds under fuzz::kTablePassword), every index.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/TableCheck.h"
#include "fuzz/FuzzTable.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto files = kelo::fuzz::TableFromInput(data, size);
    kelo::CheckTable(*files, "T", std::string(kelo::fuzz::kTablePassword));
    return 0;
}
