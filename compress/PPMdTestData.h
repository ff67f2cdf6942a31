// The golden PPMd inputs and outputs, for the tests and the benchmark (which define KELO_TESTDATA_DIR).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelo {

// The bytes of testdata/ppmd/<name>, below the folder that the environment's KELO_TESTDATA_DIR names
// (for a checkout elsewhere), else the one built in; raises when the file cannot be read, so a
// missing test-data folder fails the tests with its path instead of crashing them.
inline std::vector<std::byte> ReadPPMdTestFile(const std::string& name) {
    const char* folder = std::getenv("KELO_TESTDATA_DIR");
    const std::string path = std::string(folder != nullptr ? folder : KELO_TESTDATA_DIR) + "/ppmd/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the golden file " + path);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> out(bytes.size());
    if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

}  // namespace kelo
