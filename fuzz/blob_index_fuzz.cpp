// T.bif through DecodeBlobIndexFile, in the compressed form and the old plain one. The input is
// one byte of settings (bits 0-1 the compression level, bit 2 the old layout, bit 3 an encrypted
// table under fuzz::kTablePassword), one byte whose low three bits are the count of BLOB fields,
// then T.bif and, after "#BDF", T.bdf. An index that decodes must decode the same once written
// again; loaded, it is checked and every value read, and a value that reads must have its stated
// size; the index written after a record is deleted must decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "engine/BlobStore.h"
#include "fuzz/FuzzTable.h"

namespace {

using namespace kelo;

bool SameRuns(const std::vector<TovBLOBPart>& a, const std::vector<TovBLOBPart>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].blockNumber != b[i].blockNumber || a[i].blockCount != b[i].blockCount) return false;
    return true;
}

bool Same(const BlobIndexImage& a, const BlobIndexImage& b) {
    if (a.header.blockSize != b.header.blockSize || a.header.recordCount != b.header.recordCount ||
        a.header.fieldCount != b.header.fieldCount || a.headers.size() != b.headers.size() ||
        !SameRuns(a.freeRuns, b.freeRuns))
        return false;
    for (std::size_t i = 0; i < a.headers.size(); ++i) {
        const TovBLOBHeader &x = a.headers[i], &y = b.headers[i];
        if (x.numParts != y.numParts || x.size != y.size || x.trueSize != y.trueSize || x.crc32 != y.crc32 ||
            !SameRuns(a.parts[i], b.parts[i]))
            return false;
    }
    return true;
}

std::span<const std::byte> Bytes(std::string_view text) { return std::as_bytes(std::span(text)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto level = static_cast<TCompressionLevel>(data[0] & 3);
    const double version = (data[0] & 4) != 0 ? 1.0 : kCurrentVersion;
    const bool encrypted = (data[0] & 8) != 0;
    const std::int32_t blob_fields = data[1] & 7;
    const auto [bif, bdf] = fuzz::SplitInput(data + 2, size - 2, fuzz::kBlobDataMarker);
    const auto bdf_size = static_cast<std::int64_t>(bdf.size());

    BlobIndexImage image;
    try {
        image = DecodeBlobIndexFile(Bytes(bif), version, blob_fields, level, bdf_size);
    } catch (const Exception&) {
        return 0;
    }
    if (!Same(image, DecodeBlobIndexFile(EncodeBlobIndexFile(image, version), version, blob_fields, level, bdf_size)))
        std::abort();

    std::vector<FieldHeaderType> fields;
    for (std::int32_t f = 0; f < blob_fields; ++f) fields.push_back({"B" + std::to_string(f), ftBlob, 0, false});
    BlobStore store(fields, level, encrypted, encrypted ? fuzz::kTablePassword : "", version, image.header.blockSize, "T.bdf");
    const std::vector<TovBLOBHeader> headers = image.headers;
    store.Load(std::move(image), bdf_size);
    TMemoryPlainFileSystem files("MEMORY");
    WriteFileBytes(files, "T.bdf", bdf);
    TableFile bdf_file(files.OpenFile("T.bdf", false, false, true));
    store.Check(bdf_file);
    std::vector<std::byte> value;
    for (std::int32_t p = 0; p < store.RecordCount(); ++p) {
        for (std::int32_t f = 0; f < blob_fields; ++f) {
            try {
                store.ReadValue(f, p, bdf_file, value);
            } catch (const Exception&) {
                continue;
            }
            // A header without runs is an empty value, whatever size it states.
            const TovBLOBHeader& h = headers[static_cast<std::size_t>(p * blob_fields + f)];
            if (static_cast<std::int64_t>(value.size()) != (h.numParts == 0 ? 0 : h.trueSize)) std::abort();
        }
    }
    if (store.RecordCount() > 0) {
        store.DeleteRecord(0);
        const std::vector<std::byte> written = store.EncodeFile(store.RecordCount());
        DecodeBlobIndexFile(written, version, blob_fields, level, bdf_size);  // raises (a finding) when damaged
    }
    return 0;
}
