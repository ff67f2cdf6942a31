// Shared by the table fuzz targets and their seed generator: the table's files in memory, made
// from the input (T.dat, then T.idx after a marker), and the password of the encrypted seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "filestore/FileBytes.h"
#include "filestore/MemoryFile.h"

namespace kelo::fuzz {

inline constexpr std::string_view kTablePassword = "fuzz key";
// Separates T.dat from T.idx in the input of the whole-table target.
inline constexpr std::string_view kIndexMarker = "#IDX";

// Table "T" in memory: T.dat is the input up to the marker, T.idx what follows it (empty without one).
inline std::unique_ptr<TMemoryPlainFileSystem> TableFromInput(const std::uint8_t* data, std::size_t size) {
    auto files = std::make_unique<TMemoryPlainFileSystem>("MEMORY");
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t marker = input.find(kIndexMarker);
    WriteFileBytes(*files, "T.dat", input.substr(0, marker));
    WriteFileBytes(*files, "T.idx", marker == std::string_view::npos ? std::string_view() : input.substr(marker + kIndexMarker.size()));
    return files;
}

}  // namespace kelo::fuzz
