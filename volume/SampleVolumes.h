// Small deterministic volumes for the storage campaigns, the fuzz seeds and the benchmark: each
// geometry, plain or encrypted, with nested folders and files whose sizes sit on the page
// boundaries (empty, one byte, one page, one page and a byte, several pages, a file with its own
// password, and optionally a file whose page map takes two map pages).
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "volume/KSingleFileSystem.h"

namespace kelo::samples {

struct Geometry {
    const char* name;
    std::int32_t page_size;
    std::int32_t extent_page_count;
};
// The three geometries the database layer offers.
inline constexpr Geometry kGeometries[] = {{"compact", 544, 2}, {"normal", 4096, 8}, {"large", 8192, 16}};

struct SampleFile {
    std::string path;      // inside the volume, '\' separated
    std::string content;
    std::string password;  // the file's own password; empty = none
};

struct SampleVolume {
    std::vector<std::string> folders;  // created in this order (parents first)
    std::vector<SampleFile> files;
};

// A whole host file as bytes (empty when it cannot be read), and a host file replaced by bytes.
inline std::string ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteHostFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Deterministic bytes: the same seed and size always give the same content.
inline std::string SampleBytes(std::uint32_t seed, std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 0x9E3779B9u;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// The sample content for a volume whose pages hold page_data_size bytes. multi_map adds a file of
// (entries per map page + 3) pages, whose map needs a second map page.
inline SampleVolume MakeSampleVolume(std::int32_t page_data_size, bool multi_map) {
    const auto d = static_cast<std::size_t>(page_data_size);
    SampleVolume v;
    v.folders = {"a", "a\\b", "c", "empty"};
    v.files = {{"readme.txt", "", ""},
               {"a\\one.bin", SampleBytes(1, 1), ""},
               {"a\\page.bin", SampleBytes(2, d), ""},
               {"a\\b\\pageplus.bin", SampleBytes(3, d + 1), ""},
               {"a\\b\\several.bin", SampleBytes(4, 5 * d + 17), ""},
               {"c\\tail.bin", SampleBytes(5, 3 * d - 5), ""},
               {"c\\locked.bin", SampleBytes(6, 2 * d + 3), "file secret"}};
    if (multi_map) v.files.push_back({"big.bin", SampleBytes(7, (d / 4 + 3) * d), ""});
    return v;
}

// Writes content through one handle in pieces of at most chunk bytes; throws when a write falls short.
inline void PutSampleFile(TKSingleFileSystem& fs, const SampleFile& file, std::size_t chunk = 1 << 20) {
    const std::int32_t h = fs.FileOpen(file.path, kFileModeCreate, file.password);
    if (h < 0) throw std::runtime_error("cannot create sample file " + file.path + " (code " + std::to_string(fs.LastError()) + ")");
    for (std::size_t at = 0; at < file.content.size(); at += chunk) {
        const auto n = static_cast<std::int32_t>(std::min(chunk, file.content.size() - at));
        if (fs.FileWrite(h, file.content.data() + at, n) != n) {
            fs.FileClose(h);
            throw std::runtime_error("cannot write sample file " + file.path);
        }
    }
    fs.FileClose(h);
}

// Creates the volume file file_name (an existing one is replaced) holding the sample's folders
// and files; password empty = not encrypted; part_size as TKSingleFileSystem takes it.
inline void BuildSampleVolume(const std::string& file_name, const Geometry& g, std::string_view password,
                              const SampleVolume& sample, std::int64_t part_size = -1) {
    TKSingleFileSystem fs(file_name, kFileModeCreate, false, password, "", "", ksfsNone, g.page_size,
                          g.extent_page_count, part_size);
    for (const std::string& folder : sample.folders) {
        if (!fs.ForceDirectories(folder)) throw std::runtime_error("cannot create sample folder " + folder);
    }
    for (const SampleFile& file : sample.files) PutSampleFile(fs, file);
}

}  // namespace kelo::samples
