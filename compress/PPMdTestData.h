// The golden PPMd inputs and outputs, for the tests and the benchmark (which define KELO_TESTDATA_DIR).
#pragma once

#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kelo {

// The bytes of testdata/ppmd/<name>; empty when the file cannot be read.
inline std::vector<std::byte> ReadPPMdTestFile(const std::string& name) {
    std::ifstream in(std::string(KELO_TESTDATA_DIR) + "/ppmd/" + name, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> out(bytes.size());
    if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

}  // namespace kelo
