// Shared by the storage fuzz targets and their seed generator: a scratch directory, the template
// volumes whose pages the targets replace with fuzzed bytes, and a bounded walk that opens and
// reads everything a volume holds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "crypto/Checksum.h"
#include "platform/FileSystem.h"
#include "volume/KSingleFileSystem.h"
#include "volume/PartHeader.h"
#include "volume/SampleVolumes.h"

namespace kelo::fuzz {

inline constexpr std::uint32_t kReadShared = fmOpenRead | fmShareDenyNone;
inline constexpr std::string_view kVolumePassword = "fuzz secret";
// Separates the part files in the input of the part chain target.
inline constexpr std::string_view kPartMarker = "#PRT";

// One directory per process, removed at exit.
inline const TempDirectory& Scratch() {
    static const TempDirectory dir("kelo-fuzz");
    return dir;
}

inline void WriteHostFile(const std::string& path, const void* data, std::size_t size) {
    samples::WriteHostFile(path, std::string_view(static_cast<const char*>(data), size));
}
using samples::ReadHostFile;

// A compact plain volume with the sample folders and files (with a two-page map when multi_map),
// as its disk file, with the pages of the structure a target replaces.
struct Template {
    std::string image;
    std::int32_t page_size = 0;
    std::vector<std::int32_t> directory_pages;  // in chain order
    std::vector<std::int32_t> map_pages;        // every file's, files in sample order, chains in order
};

inline Template MakeTemplate(const std::string& dir, bool multi_map) {
    const samples::Geometry& g = samples::kGeometries[0];
    const std::string path = dir + "/template.kdb";
    samples::BuildSampleVolume(path, g, "", samples::MakeSampleVolume(g.page_size - 32, multi_map));
    Template t;
    {
        TKSingleFileSystem fs(path, kReadShared, false, "", "", "", ksfsNone, kMinPageSize, 1, -1);
        t.page_size = fs.PageFileManager().Header().PageSize;
        for (std::int32_t p : fs.DIRManager().GetDIRPageMap()) t.directory_pages.push_back(p);
        const TDIRArray& items = fs.DIRManager().DIR();
        for (std::int32_t i = 0; i < items.GetItemCount(); ++i) {
            std::int32_t no = items.Item(i).FirstMapPageNo;
            const std::int64_t pages = (items.Item(i).FileSize + t.page_size - 33) / (t.page_size - 32);
            std::int64_t maps = std::max<std::int64_t>(1, (pages + (t.page_size - 32) / 4 - 1) / ((t.page_size - 32) / 4));
            for (TFFPage header; no != -1 && maps-- > 0; no = header.Header.NextPageNo) {
                t.map_pages.push_back(no);
                fs.PageFileManager().ReadPage(header, no, 0, "", true);
            }
        }
    }
    t.image = ReadHostFile(path);
    return t;
}

// The bytes of page page_no in a disk file of a single-part volume.
inline std::byte* PageAt(std::string& image, std::int32_t page_size, std::int32_t page_no) {
    return AsWritableBytes(image.data() + PartHeader::kSize + static_cast<std::size_t>(page_no) * page_size);
}

// Replaces count data bytes of a page (missing input reads as zeros) and stores their checksum,
// so that the bytes reach the reader instead of failing the checksum.
inline void ReplacePageData(std::byte* page, std::size_t count, const std::uint8_t*& data, std::size_t& size) {
    for (std::size_t i = 0; i < count; ++i) {
        page[32 + i] = size > 0 ? static_cast<std::byte>(*data) : std::byte{0};
        if (size > 0) ++data, --size;
    }
    StoreLE<std::uint32_t>(page + 4, CalcChecksum(page + 32, count, page[10] == std::byte{1} ? 1 : 0));
}

// Opens the volume read only and reads everything reachable from the root, within bounds.
inline void WalkVolume(const std::string& path, std::string_view password) {
    TKSingleFileSystem fs(path, kReadShared, false, password, "", "", ksfsNone, kMinPageSize, 1, -1);
    std::vector<std::string> folders = {""};
    std::vector<char> buffer(16384);
    int entries = 0;
    for (std::size_t f = 0; f < folders.size() && entries < 256; ++f) {
        const std::string folder = folders[f];
        std::vector<std::string> files;
        TSearchRec rec;
        for (std::int32_t r = fs.FindFirst(folder.empty() ? "*" : folder + "\\*", faAnyFile, rec); r == 0 && entries < 256;
             r = fs.FindNext(rec), ++entries) {
            const std::string child = folder.empty() ? rec.Name : folder + "\\" + rec.Name;
            if (rec.Attr & faDirectory) {
                if (child.size() < 200) folders.push_back(child);
            } else {
                files.push_back(child);
            }
        }
        fs.FindClose(rec);
        for (const std::string& file : files) {
            const std::int32_t h = fs.FileOpen(file, kReadShared, password);
            if (h < 0) continue;
            try {
                for (int chunk = 0;
                     chunk < 16 && fs.FileRead(h, buffer.data(), static_cast<std::int32_t>(buffer.size())) > 0;
                     ++chunk) {
                }
            } catch (const FileDamaged&) {
                // a damaged file ends its reading; the walk goes on with the others
            }
            fs.FileClose(h);
        }
    }
}

}  // namespace kelo::fuzz
