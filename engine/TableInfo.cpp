#include "engine/TableInfo.h"

#include <algorithm>

#include "base/ByteOrder.h"
#include "base/Exception.h"
#include "compress/Compression.h"
#include "engine/TableFile.h"

namespace kelo {
namespace {

// Opens a file of the table read only for the length of one read.
class ReadOnlyFile {
public:
    ReadOnlyFile(TAbstractPlainFileSystem& files, const std::string& name)
        : files_(files), file_(files.OpenFile(name, false, false, true)) {}
    ~ReadOnlyFile() { files_.CloseFile(file_); }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    TableFile File() { return TableFile(file_); }

private:
    TAbstractPlainFileSystem& files_;
    TAbstractFile& file_;
};

std::vector<std::byte> ReadWhole(TableFile file) {
    std::vector<std::byte> bytes(static_cast<std::size_t>(file.Size()));
    file.ReadAt(0, bytes.data(), static_cast<std::int64_t>(bytes.size()));
    return bytes;
}

void ReadIndexes(TAbstractPlainFileSystem& files, const std::string& name, TableInfo& info) {
    const std::vector<std::byte> bytes = ReadWhole(ReadOnlyFile(files, name).File());
    if (bytes.size() < IndexFileHeaderType::kSize) {
        info.indexDamage = "the index file is shorter than its header";
        return;
    }
    const IndexFileHeaderType header = IndexFileHeaderType::DecodeFrom(std::span(bytes).first<IndexFileHeaderType::kSize>());
    std::size_t at = IndexFileHeaderType::kSize;
    for (std::int32_t i = 0; i < header.indexCount; ++i) {
        IndexHeaderType index;
        const std::size_t used = IndexHeaderType::DecodeFrom(std::span(bytes).subspan(at), header.version, index);
        if (used == 0) {
            info.indexDamage = "index header " + std::to_string(i + 1) + " of " + std::to_string(header.indexCount) +
                               " cannot be read";
            return;
        }
        info.indexes.push_back(std::move(index));
        at += used;
    }
}

void ReadBlobHeader(TAbstractPlainFileSystem& files, const std::string& name, double version, TableInfo& info) {
    const std::vector<std::byte> bytes = ReadWhole(ReadOnlyFile(files, name).File());
    std::vector<std::byte> image;
    if (version < 1.249) {
        image = bytes;
    } else if (bytes.size() >= 4) {
        std::size_t size = static_cast<std::size_t>(std::max(LoadLE<std::int32_t>(bytes.data()), 0));
        if (!ovDecompressBuffer(bytes.data() + 4, bytes.size() - 4, image, clFastest, size)) image.clear();
    }
    if (image.size() < BLOBIndexFileHeaderType::kSize) {
        info.blobDamage = "the BLOB index file cannot be read";
        return;
    }
    info.blobHeader = BLOBIndexFileHeaderType::DecodeFrom(std::span(image).first<BLOBIndexFileHeaderType::kSize>());
}

}  // namespace

TableInfo ReadTableInfo(TAbstractPlainFileSystem& files, const std::string& table_name) {
    TableInfo info;
    {
        ReadOnlyFile dat(files, table_name + ".dat");
        TableFile file = dat.File();
        info.headers = ReadTableHeaders(file, table_name);
    }
    info.geometry = RecordGeometry::Compute(info.headers.fields, info.headers.table.version);
    const auto attempt = [&](const std::string& name, std::string& damage, const auto& read) {
        if (!files.FileExists(name)) {
            damage = "\"" + name + "\" is missing";
            return;
        }
        try {
            read();
        } catch (const Exception& e) {
            damage = e.what();
        }
    };
    attempt(table_name + ".idx", info.indexDamage, [&] { ReadIndexes(files, table_name + ".idx", info); });
    const bool uses_blobs = std::any_of(info.headers.fields.begin(), info.headers.fields.end(),
                                        [](const FieldHeaderType& f) { return IsBlobFieldType(f.type); });
    if (uses_blobs)
        attempt(table_name + ".bif", info.blobDamage,
                [&] { ReadBlobHeader(files, table_name + ".bif", info.headers.table.version, info); });
    return info;
}

}  // namespace kelo
