// A whole volume file from the input (part header, volume header, pages), checked by CheckVolume
// and then opened read only and walked: every folder listed and every file read, within bounds.
// Plain seeds and seeds encrypted under fuzz::kVolumePassword both reach the page readers.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "fuzz/FuzzVolume.h"
#include "volume/VolumeCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = kelo::fuzz::Scratch().File("check.kdb");
    kelo::fuzz::WriteHostFile(path, data, size);
    kelo::CheckVolume(path, kelo::fuzz::kVolumePassword);
    try {
        kelo::fuzz::WalkVolume(path, kelo::fuzz::kVolumePassword);
    } catch (const std::exception&) {
    }
    return 0;
}
