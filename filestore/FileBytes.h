// Whole files of a plain file system as bytes: for seed generators, fuzz targets and tests that
// lay a table's files down or take them up in one piece.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "filestore/AbstractFile.h"

namespace kelo {

// The whole file; empty when it does not exist.
inline std::string ReadFileBytes(TAbstractPlainFileSystem& files, const std::string& name) {
    if (!files.FileExists(name)) return {};
    TAbstractFile& file = files.OpenFile(name, false, false, true);
    std::string bytes(static_cast<std::size_t>(file.GetSize()), '\0');
    file.Seek(0, kSeekFromBeginning);
    file.ReadBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    files.CloseFile(file);
    return bytes;
}

// Creates or replaces the file with exactly these bytes.
inline void WriteFileBytes(TAbstractPlainFileSystem& files, const std::string& name, std::string_view bytes) {
    TAbstractFile& file = files.OpenFile(name, true, false, false);
    file.SetSize(0);
    if (!bytes.empty()) file.WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    files.CloseFile(file);
}

}  // namespace kelo
