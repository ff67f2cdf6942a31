/*
 * Reads a table's files for inspection without keeping any open: headers from T.dat, index
 * definitions from T.idx and, when any field is a BLOB type, BLOB store figures from T.bif and
 * T.bdf. ReadTableInfo records damage to T.idx or the BLOB files as text in the result instead of
 * failing, but a failure reading T.dat's headers propagates. CheckTableBlobs loads the BLOB store
 * with a given password, runs its check and adds a record-count mismatch. ReadOnlyFile ties each
 * open to a scope, so files close even when a read throws.
 */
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
    // Copying is deleted so each open file is closed exactly once.
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    TableFile File() { return TableFile(file_); }

private:
    TAbstractPlainFileSystem& files_;
    TAbstractFile& file_;
};

// Reads Size bytes from offset 0; an empty file gives an empty vector.
std::vector<std::byte> ReadWhole(TableFile file) {
    std::vector<std::byte> bytes(static_cast<std::size_t>(file.Size()));
    file.ReadAt(0, bytes.data(), static_cast<std::int64_t>(bytes.size()));
    return bytes;
}

void ReadIndexes(TAbstractPlainFileSystem& files, const std::string& name, TableInfo& info) {
    // The temporary ReadOnlyFile lives to the end of the full expression, so the file closes right
    // after ReadWhole.
    const std::vector<std::byte> bytes = ReadWhole(ReadOnlyFile(files, name).File());
    // Damage is noted and no definitions are kept.
    if (bytes.size() < IndexFileHeaderType::kSize) {
        info.indexDamage = "the index file is shorter than its header";
        return;
    }
    const IndexFileHeaderType header = IndexFileHeaderType::DecodeFrom(std::span(bytes).first<IndexFileHeaderType::kSize>());
    std::size_t at = IndexFileHeaderType::kSize;
    // Decodes definitions one after another. DecodeFrom returns the bytes it used, or 0 when it
    // cannot decode under the header's version; on 0 the definitions already read stay in
    // info.indexes and the message names the failing one, for example "index header 4 of 5".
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

// The BLOB index of the table as a store, and its T.bdf; raises with the damage found.
BlobStore LoadBlobs(TAbstractPlainFileSystem& files, const std::string& table_name, const TableHeaders& headers,
                    const std::string& password) {
    const std::string bif = table_name + ".bif", bdf = table_name + ".bdf";
    // Both files must exist before either is read.
    for (const std::string& name : {bif, bdf})
        if (!files.FileExists(name)) throw Exception("\"" + name + "\" is missing");
    const TableHeaderType& t = headers.table;
    BlobStore blobs(headers.fields, t.blobCompressed, t.cipherUsed, password, t.version, 0, bdf);
    // T.bdf's size is read once and passed to both the decoder and Load.
    const std::int64_t bdf_size = ReadOnlyFile(files, bdf).File().Size();
    blobs.Load(DecodeBlobIndexFile(ReadWhole(ReadOnlyFile(files, bif).File()), t.version, blobs.FieldCount(),
                                   t.blobCompressed, bdf_size),
               bdf_size);
    return blobs;
}

bool UsesBlobs(const TableHeaders& headers) {
    // True when any field has a BLOB type; other tables have no BLOB files to look at.
    return std::any_of(headers.fields.begin(), headers.fields.end(),
                       [](const FieldHeaderType& f) { return IsBlobFieldType(f.type); });
}

}  // namespace

TableInfo ReadTableInfo(TAbstractPlainFileSystem& files, const std::string& table_name) {
    TableInfo info;
    {
        // The block closes T.dat before any other file is opened; ReadTableHeaders' exceptions are
        // not caught here.
        ReadOnlyFile dat(files, table_name + ".dat");
        TableFile file = dat.File();
        info.headers = ReadTableHeaders(file, table_name);
    }
    info.geometry = RecordGeometry::Compute(info.headers.fields, info.headers.table.version);
    // A missing file or an Exception from the read is stored as damage text. Other exception types
    // propagate.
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
    if (UsesBlobs(info.headers)) {
        try {
            const BlobStore blobs = LoadBlobs(files, table_name, info.headers, "");
            BLOBIndexFileHeaderType header;
            header.blockSize = blobs.BlockSize();
            header.fieldCount = blobs.FieldCount();
            header.recordCount = blobs.RecordCount();
            // numDeletedParts is filled from the free-run count, and blobFreeBlocks sums the block
            // counts of those runs.
            header.numDeletedParts = blobs.FreeRunCount();
            info.blobHeader = header;
            info.blobValues = blobs.ValueCount();
            info.blobFreeRuns = blobs.FreeRunCount();
            for (const TovBLOBPart& run : blobs.FreeRunList()) info.blobFreeBlocks += run.blockCount;
        } catch (const Exception& e) {
            info.blobDamage = e.what();
        }
    }
    return info;
}

BlobCheckReport CheckTableBlobs(TAbstractPlainFileSystem& files, const std::string& table_name,
                                const std::string& password, std::int32_t uncounted_records) {
    TableHeaders headers;
    {
        ReadOnlyFile dat(files, table_name + ".dat");
        TableFile file = dat.File();
        headers = ReadTableHeaders(file, table_name);
    }
    // Tables without BLOB fields get an empty report.
    if (!UsesBlobs(headers)) return {};
    BlobCheckReport report;
    try {
        BlobStore blobs = LoadBlobs(files, table_name, headers, password);
        ReadOnlyFile bdf(files, table_name + ".bdf");
        TableFile file = bdf.File();
        report = blobs.Check(file);
        // uncounted_records is added to the header's count: with 10 records and 2 uncounted, the
        // BLOB index must hold 12.
        if (blobs.RecordCount() != headers.table.recordCount + uncounted_records)
            report.Problems.push_back("the BLOB index holds " + std::to_string(blobs.RecordCount()) + " records, the table " +
                                      std::to_string(headers.table.recordCount));
    } catch (const Exception& e) {
        // A load or check failure becomes one problem line instead of an exception.
        report.Problems.push_back(e.what());
    }
    return report;
}

}  // namespace kelo
