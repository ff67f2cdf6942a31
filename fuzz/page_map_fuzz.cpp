// The page maps: a template volume (compact pages, one file with a two-page map) gets every map
// page from the input, in file order and chain order: 4 bytes of NextPageNo, then 512 bytes of
// page numbers (missing bytes read as zeros), with checksums made to match. The volume is opened
// read only and every file read through the page maps.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "fuzz/FuzzVolume.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelo;
    static const fuzz::Template t = fuzz::MakeTemplate(fuzz::Scratch().Path(), true);
    static const std::string path = fuzz::Scratch().File("maps.kdb");
    std::string image = t.image;
    for (std::int32_t p : t.map_pages) {
        std::byte* page = fuzz::PageAt(image, t.page_size, p);
        for (std::size_t i = 0; i < 4; ++i) {
            page[i] = size > 0 ? static_cast<std::byte>(*data) : std::byte{0};
            if (size > 0) ++data, --size;
        }
        fuzz::ReplacePageData(page, 512, data, size);
    }
    fuzz::WriteHostFile(path, image.data(), image.size());
    try {
        fuzz::WalkVolume(path, "");
    } catch (const std::exception&) {
    }
    return 0;
}
