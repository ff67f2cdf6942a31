// BLOB values of one table: the BLOB index of T.bif (the BLOB file header, one BLOB header and run
// list per BLOB field of each record, the free runs) and the value bytes in the fixed-size blocks
// of T.bdf. Values are compressed at the table's level, then enciphered for encrypted tables, and
// carry the checksum text of their uncompressed bytes. Builds on TableFormat.h, WriteLog.h
// (BLOB writes wait in the log), compress/ and crypto/.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compress/Compression.h"
#include "crypto/Cipher.h"
#include "engine/TableFile.h"
#include "engine/TableFormat.h"
#include "engine/WriteLog.h"

namespace kelo {

// One BLOB header, 32 bytes in the T.bif image, little-endian:
//   0 4 numParts (runs; 0 = empty value) | 4 4 position (offset of the first run in the image) |
//   8 4 size (bytes stored: compressed, enciphered, before the fill to whole blocks) |
//   12 4 trueSize (bytes of the value) | 16 16 crc32 (short string: the checksum text, at most 12)
struct TovBLOBHeader {
    static constexpr std::size_t kSize = 32, kCrcSize = 16;
    std::int32_t numParts = 0;
    std::int32_t position = 0;
    std::int32_t size = 0;
    std::int32_t trueSize = 0;
    std::array<std::byte, kCrcSize> crc32{};

    void EncodeTo(std::span<std::byte, kSize> out) const;
    static TovBLOBHeader DecodeFrom(std::span<const std::byte, kSize> in);
};

// Largest block of T.bdf a table may declare; larger ones are refused at creation and are damage
// in a stored T.bif.
constexpr std::int32_t kMaxBlobBlockSize = 1 << 20;

// The T.bif image decoded and checked. Image layout (n records, f BLOB fields, r free runs):
//   0 24 BLOBIndexFileHeaderType | 24 n*f*32 BLOB headers, record by record, fields in order |
//   run lists, 8 bytes per run (blockNumber, blockCount), in header order | r*8 free runs.
// T.bif of version 1.249 and above: 0 4 length of the image | 4 the image compressed at clFastest;
// below 1.249 the image itself.
struct BlobIndexImage {
    BLOBIndexFileHeaderType header;
    std::vector<TovBLOBHeader> headers;              // recordCount x fieldCount
    std::vector<std::vector<TovBLOBPart>> parts;     // the runs of each header
    std::vector<TovBLOBPart> freeRuns;
};

// Decodes the bytes of a T.bif as outside input: every length, count, position, run and size is
// checked before anything is allocated by it. blob_field_count is the table's; level bounds the
// true sizes a stored size can expand to. Raises kelo::Exception with the damage found.
// Free runs must lie inside a T.bdf of bdf_size bytes; no block may belong to two runs.
BlobIndexImage DecodeBlobIndexFile(std::span<const std::byte> file, double version, std::int32_t blob_field_count,
                                   TCompressionLevel level, std::int64_t bdf_size);
// The bytes of a T.bif holding image (header counts and positions are taken from the vectors).
std::vector<std::byte> EncodeBlobIndexFile(const BlobIndexImage& image, double version);

// Whether a value starts with the dataset framework's graphic header before a bitmap:
// 01 00 00 01, four bytes, "BM".
bool IsStreamGraphic(std::span<const std::byte> value);
constexpr std::size_t kGraphicHeaderSize = 8;

// What BlobStore::Check found.
struct BlobCheckReport {
    std::vector<std::string> Problems;
    std::int32_t ValuesChecked = 0;   // values read back in full (needs the password when encrypted)
    std::int32_t ValuesSkipped = 0;   // encrypted values without a password
};

// The BLOB structures of an open table. BLOB record p belongs to physical record p; one more
// record (the pending record) may stand after the last while an insert writes its values.
// Runs freed by a delete or a rewrite become reusable only after the next T.bif that no
// longer refers to them is written: until then a writer killed mid-flush leaves an old T.bif
// whose values are all intact.
class BlobStore {
public:
    // fields: the table's field headers. An encrypted table without a password can be checked
    // but its values neither read nor written. bdf_name names T.bdf in messages.
    BlobStore(const std::vector<FieldHeaderType>& fields, TCompressionLevel level, bool encrypted,
              std::string_view password, double version, std::int32_t block_size, std::string bdf_name);

    // Replaces the index with a decoded T.bif; bdf_size is the length of T.bdf.
    void Load(BlobIndexImage image, std::int64_t bdf_size);
    std::int32_t BlockSize() const { return FHeader.blockSize; }
    std::int32_t FieldCount() const { return FHeader.fieldCount; }
    std::int32_t RecordCount() const { return static_cast<std::int32_t>(blobMap.size()); }
    std::int32_t FreeRunCount() const { return static_cast<std::int32_t>(blobDelParts.size() + FPendingFree.size()); }
    std::int32_t LastBlockNumber() const { return FLastBlockNumber; }
    // The runs of a value, and the free runs (those freed since the last write of T.bif last).
    const std::vector<TovBLOBPart>& ValueRuns(std::int32_t field_no, std::int32_t p) const;
    std::vector<TovBLOBPart> FreeRunList() const;
    // Values that hold bytes.
    std::int32_t ValueCount() const;
    // Whether the index changed since it was loaded or written.
    bool Changed() const { return FChanged; }

    // Appends a BLOB record of empty values.
    void AddRecord();
    // Frees every value of record p; the last record's values move into p.
    void DeleteRecord(std::int32_t p);
    // Drops BLOB records from count on, freeing their values.
    void TruncateRecords(std::int32_t count);
    // Whether any value of the records from count on holds bytes.
    bool HoldsValuesFrom(std::int32_t count) const;
    // Frees the value of a field of record p.
    void DeleteValue(std::int32_t field_no, std::int32_t p);

    // Fills value with the value's bytes (reusing its room). T.bdf must hold every queued write of it.
    void ReadValue(std::int32_t field_no, std::int32_t p, TableFile& bdf, std::vector<std::byte>& value);
    // Stores value as the field's value of record p: the blocks are allocated and the write
    // queued in log. An empty value deletes.
    void WriteValue(std::span<const std::byte> value, std::int32_t field_no, std::int32_t p, TovBufferLogArray& log);

    // The T.bif bytes for the first record_count records (later ones are pending and not
    // written); every freed run is written as free. After they are on the disk, Saved.
    std::vector<std::byte> EncodeFile(std::int32_t record_count) const;
    // The written index becomes the one in memory: headers compacted, freed runs reusable.
    void Saved();
    // No BLOB record at all: the next write of T.bif drops the free runs and T.bdf is cut to 0.
    bool IsEmpty() const { return blobMap.empty(); }

    // Checks the open index against T.bdf: runs inside the file, no block used twice, sizes that
    // fit their runs, every value read back to its stated size and checksum.
    BlobCheckReport Check(TableFile& bdf);

private:
    // Index in blobHeaders of a field of record p; raises with the operation's name.
    std::size_t HeaderIndex(std::int32_t field_no, std::int32_t p, const char* where) const;
    void FreeRuns(std::size_t header);
    std::vector<TovBLOBPart> Allocate(std::int32_t blocks);
    BlobIndexImage Image(std::int32_t record_count) const;

    std::vector<TFieldType> FFieldTypes;       // of the table's fields, by field number
    std::vector<std::string> FFieldNames;
    std::vector<std::int32_t> FBlobOrdinal;    // by field number: BLOB fields before it, -1 for others
    TCompressionLevel FLevel;
    bool FEncrypted;
    std::optional<TCipher_Rijndael> FCipher;   // for an encrypted table
    double FVersion;
    std::string FBdfName;

    BLOBIndexFileHeaderType FHeader;
    std::vector<TovBLOBHeader> blobHeaders;
    std::vector<std::vector<TovBLOBPart>> FParts;  // runs of each header
    std::vector<std::int32_t> blobMap;             // record -> index of its first header
    std::vector<TovBLOBPart> blobDelParts;         // free runs, reusable
    std::vector<TovBLOBPart> FPendingFree;         // freed since the last write of T.bif
    std::int32_t FLastBlockNumber = 0;
    bool FChanged = false;
    std::vector<std::byte> FStored;  // a compressed value being read, kept for its room
};

}  // namespace kelo
