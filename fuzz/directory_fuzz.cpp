// The directory records: a template volume (compact pages: one 512-byte record per directory
// page) gets its directory page data from the input, 512 bytes per page in chain order (missing
// bytes read as zeros), with checksums made to match so that the records reach the loader. The
// volume is then opened read only and walked.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "fuzz/FuzzVolume.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelo;
    static const fuzz::Template t = fuzz::MakeTemplate(fuzz::Scratch().Path(), false);
    static const std::string path = fuzz::Scratch().File("directory.kdb");
    std::string image = t.image;
    for (std::int32_t p : t.directory_pages)
        fuzz::ReplacePageData(fuzz::PageAt(image, t.page_size, p), 512, data, size);
    fuzz::WriteHostFile(path, image.data(), image.size());
    try {
        fuzz::WalkVolume(path, "");
    } catch (const std::exception&) {
    }
    return 0;
}
