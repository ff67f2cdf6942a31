// The volume header and the pages behind it: the input is the volume's logical content (from the
// 256-byte header on) behind a valid part header. Decoding and re-encoding the header must give the
// same bytes; the page file manager must accept or refuse the header without harm, and the pages
// it then reads (with the free-space maps loaded from them) must fail cleanly when damaged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "fuzz/FuzzVolume.h"
#include "volume/FreeSpaceManager.h"
#include "volume/PageFileManager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelo;
    if (size >= TSingleFileHeader::kSize) {
        std::byte stored[TSingleFileHeader::kSize];
        std::memcpy(stored, data, sizeof stored);
        std::byte again[TSingleFileHeader::kSize];
        TSingleFileHeader::DecodeFrom(stored).EncodeTo(again);
        if (std::memcmp(stored, again, sizeof stored) != 0) __builtin_trap();
    }

    static const std::string path = fuzz::Scratch().File("header.kdb");
    std::string file(PartHeader::kSize, '\0');
    PartHeader part;
    part.part_size = 2147483647;
    part.EncodeTo(std::span<std::byte, PartHeader::kSize>(AsWritableBytes(file.data()), PartHeader::kSize));
    file.append(reinterpret_cast<const char*>(data), size);
    fuzz::WriteHostFile(path, file.data(), file.size());
    try {
        TPageFileManager pfm(path, fuzz::kReadShared, fuzz::kVolumePassword, "", "", false, kMinPageSize, 1, -1);
        TFFPage page;
        pfm.AllocPageBuffer(page);
        for (std::int32_t p = 1; p < pfm.Header().TOTALPageCount && p < 64; ++p) pfm.ReadPage(page, p, -1, "", false);
        TFreeSpaceManager fsm(pfm);
    } catch (const std::exception&) {
    }
    return 0;
}
