/*
 * Stores a table's BLOB values as runs of fixed-size blocks in a data file and encodes and decodes
 * the index that maps each record's BLOB fields to those runs. DecodeBlobIndexFile checks a stored
 * index against its own sizes and the data file, and Load takes the decoded image in. WriteValue
 * and ReadValue compress, encrypt and CRC-check values and address them by block. Headers and run
 * lists are found at blobMap[record] plus the field's BLOB ordinal; freed runs wait in
 * FPendingFree until Image merges them into the stored free list and Saved compacts the layout.
 * WriteValue hands its block buffer and runs to a log and does not write the data file itself.
 */
#include "engine/BlobStore.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/ByteOrder.h"
#include "base/Exception.h"
#include "compress/ZlibCoder.h"
#include "engine/RecordSlots.h"

namespace kelo {
namespace {

// A run is stored as two little-endian int32 values, first block then block count, taking 8 bytes.
constexpr std::size_t kRunSize = 8;
// Index files of this version or later hold a 4-byte length followed by a zlib stream; earlier
// ones hold the raw image.
constexpr double kCompressedIndexVersion = 1.249;
// Level 1 data of tables below this version is in a format this engine does not read.
constexpr double kFastestDataVersion = 2.199;
// zlib's deflate cannot shrink data by more than this factor.
constexpr std::int64_t kZlibMaxRatio = 1032;
// A PPMd chunk record takes at least its length, its parameter word and the coder's 4 flush bytes.
constexpr std::int64_t kPPMdMinChunkRecord = 12;

[[noreturn]] void Damage(const std::string& what) { throw Exception(what); }

TovBLOBPart DecodeRun(const std::byte* at) {
    return {LoadLE<std::int32_t>(at), LoadLE<std::int32_t>(at + 4)};
}

void EncodeRun(const TovBLOBPart& run, std::byte* at) {
    StoreLE<std::int32_t>(at, run.blockNumber);
    StoreLE<std::int32_t>(at + 4, run.blockCount);
}

// Computed in 64 bits so that blockNumber + blockCount cannot overflow int32.
std::int64_t RunEnd(const TovBLOBPart& run) { return std::int64_t{run.blockNumber} + run.blockCount; }

// Example: with 512-byte blocks a run {100, 4} ends at block 104 and passes if 104 * 512 bytes is
// within kMaxTableFileSize; a count below 1 or a negative start always fails.
void CheckRun(const TovBLOBPart& run, std::int32_t block_size, const std::string& what) {
    if (run.blockNumber < 0 || run.blockCount < 1 || RunEnd(run) * block_size > kMaxTableFileSize)
        Damage(what + " (blocks " + std::to_string(run.blockNumber) + " + " + std::to_string(run.blockCount) +
               ") lies outside any BLOB data file");
}

// Most bytes size stored bytes may expand to at level.
std::int64_t MaxTrueSize(std::int64_t size, TCompressionLevel level) {
    // An upper bound for rejecting headers whose trueSize no stored size could produce; e.g. 10
    // stored bytes at clFastest allow at most 10 * 1032 + 64 = 10384 true bytes, and the PPMd
    // levels allow one full chunk per possible chunk record, plus one.
    switch (level) {
        case clNone: return size;
        case clFastest: return size * kZlibMaxRatio + 64;
        case clDefault: return (size / kPPMdMinChunkRecord + 1) * static_cast<std::int64_t>(kPPMdDefaultChunkSize);
        case clMax: return (size / kPPMdMinChunkRecord + 1) * static_cast<std::int64_t>(kPPMdMaxChunkSize);
    }
    // Reached only for a level outside the enumeration; the bound 0 then rejects every nonempty
    // value, since such values need a nonzero trueSize.
    return 0;
}

std::int64_t Blocks(const std::vector<TovBLOBPart>& runs) {
    std::int64_t blocks = 0;
    for (const TovBLOBPart& run : runs) blocks += run.blockCount;
    return blocks;
}

// Raises when two runs share a block.
void CheckNoBlockTwice(const BlobIndexImage& image) {
    // Free runs and all value runs go into one list, so a value overlapping the free list is
    // caught as well as two values overlapping each other.
    std::vector<TovBLOBPart> runs = image.freeRuns;
    for (const auto& parts : image.parts) runs.insert(runs.end(), parts.begin(), parts.end());
    std::sort(runs.begin(), runs.end(), [](const TovBLOBPart& a, const TovBLOBPart& b) { return a.blockNumber < b.blockNumber; });
    // Once the runs are sorted by first block, a run that starts before its predecessor ends
    // shares a block with it; e.g. {0, 3} followed by {2, 1} fails because 2 < 3.
    for (std::size_t i = 1; i < runs.size(); ++i)
        if (runs[i].blockNumber < RunEnd(runs[i - 1]))
            Damage("block " + std::to_string(runs[i].blockNumber) + " of the BLOB data file belongs to two runs");
}

// Sorted by block, adjacent runs joined.
void Coalesce(std::vector<TovBLOBPart>& runs) {
    // Example: {5,2}, {0,3}, {3,2} sort to {0,3}, {3,2}, {5,2} and join into {0,7}; runs with a
    // gap between them stay separate.
    std::sort(runs.begin(), runs.end(), [](const TovBLOBPart& a, const TovBLOBPart& b) { return a.blockNumber < b.blockNumber; });
    std::size_t out = 0;
    for (const TovBLOBPart& run : runs) {
        if (out > 0 && RunEnd(runs[out - 1]) == run.blockNumber) runs[out - 1].blockCount += run.blockCount;
        else runs[out++] = run;
    }
    runs.resize(out);
}

}  // namespace

// Layout: numParts, position, size and trueSize as little-endian int32 at offsets 0, 4, 8 and 12,
// then the CRC bytes from offset 16.
void TovBLOBHeader::EncodeTo(std::span<std::byte, kSize> out) const {
    StoreLE<std::int32_t>(out.data(), numParts);
    StoreLE<std::int32_t>(out.data() + 4, position);
    StoreLE<std::int32_t>(out.data() + 8, size);
    StoreLE<std::int32_t>(out.data() + 12, trueSize);
    std::memcpy(out.data() + 16, crc32.data(), kCrcSize);
}

TovBLOBHeader TovBLOBHeader::DecodeFrom(std::span<const std::byte, kSize> in) {
    TovBLOBHeader h;
    h.numParts = LoadLE<std::int32_t>(in.data());
    h.position = LoadLE<std::int32_t>(in.data() + 4);
    h.size = LoadLE<std::int32_t>(in.data() + 8);
    h.trueSize = LoadLE<std::int32_t>(in.data() + 12);
    std::memcpy(h.crc32.data(), in.data() + 16, kCrcSize);
    return h;
}

// The image holds the file header, then recordCount * fieldCount value headers, then the run lists
// those headers point into, with numDeletedParts free runs filling the last bytes. Every count,
// offset and run is checked against the image size, the table's BLOB field count, the compression
// level and the data file size, so a caller gets either a consistent image or an Exception.
BlobIndexImage DecodeBlobIndexFile(std::span<const std::byte> file, double version, std::int32_t blob_field_count,
                                   TCompressionLevel level, std::int64_t bdf_size) {
    std::vector<std::byte> unpacked;
    std::span<const std::byte> image = file;
    if (version >= kCompressedIndexVersion) {
        if (file.size() < 4) Damage("the length of the BLOB index is missing");
        // The prefix is the unpacked size; it must hold at least the file header and at most what
        // the packed bytes could inflate to, which bounds the allocation before decompressing.
        const std::int64_t length = LoadLE<std::int32_t>(file.data());
        const auto packed = static_cast<std::int64_t>(file.size() - 4);
        if (length < static_cast<std::int64_t>(BLOBIndexFileHeaderType::kSize) || length > packed * kZlibMaxRatio + 64)
            Damage("the BLOB index claims " + std::to_string(length) + " bytes, which " + std::to_string(packed) +
                   " compressed bytes cannot hold");
        // Bytes after the end of the stream are the tail of a longer index that a writer killed
        // before it cut the file: the stream before them is whole.
        std::size_t produced = 0, used = 0;
        try {
            // Output stops after length bytes; a zlib error counts as zero bytes produced and ends
            // in the same damage report as a stream that is too short.
            ZDecompress(file.data() + 4, file.size() - 4, static_cast<std::size_t>(length), unpacked, produced,
                        static_cast<std::size_t>(length), &used);
        } catch (const EZlibError&) {
            produced = 0;
        }
        if (produced != static_cast<std::size_t>(length))
            Damage("the BLOB index does not decompress to its " + std::to_string(length) + " bytes");
        image = unpacked;
    }
    if (image.size() < BLOBIndexFileHeaderType::kSize) Damage("the BLOB index is shorter than its header");

    BlobIndexImage out;
    out.header = BLOBIndexFileHeaderType::DecodeFrom(image.first<BLOBIndexFileHeaderType::kSize>());
    const BLOBIndexFileHeaderType& h = out.header;
    // Sizes below are divided by the block size, so 0 must be rejected here.
    if (h.blockSize < 1 || h.blockSize > kMaxBlobBlockSize)
        Damage("the BLOB block size " + std::to_string(h.blockSize) + " is outside 1.." + std::to_string(kMaxBlobBlockSize));
    if (h.fieldCount != blob_field_count)
        Damage("the BLOB index has " + std::to_string(h.fieldCount) + " fields, the table " + std::to_string(blob_field_count));
    if (h.recordCount < 0 || h.numDeletedParts < 0) Damage("the BLOB index has a negative count");
    const auto total = static_cast<std::int64_t>(image.size());
    // Value headers are stored record by record, one per BLOB field in each record.
    const std::int64_t header_count = std::int64_t{h.recordCount} * h.fieldCount;
    const std::int64_t runs_start = static_cast<std::int64_t>(BLOBIndexFileHeaderType::kSize) +
                                    header_count * static_cast<std::int64_t>(TovBLOBHeader::kSize);
    const std::int64_t free_bytes = std::int64_t{h.numDeletedParts} * static_cast<std::int64_t>(kRunSize);
    // The free runs take the last numDeletedParts * 8 bytes, and the run lists lie between the
    // value headers and them.
    if (runs_start + free_bytes > total)
        Damage("the BLOB index holds " + std::to_string(total) + " bytes, too few for " + std::to_string(h.recordCount) +
               " records and " + std::to_string(h.numDeletedParts) + " free runs");
    const std::int64_t runs_end = total - free_bytes;

    out.headers.resize(static_cast<std::size_t>(header_count));
    out.parts.resize(static_cast<std::size_t>(header_count));
    std::int64_t run_bytes = 0;
    for (std::int64_t i = 0; i < header_count; ++i) {
        const std::string what = "BLOB header " + std::to_string(i);
        const auto at = static_cast<std::size_t>(BLOBIndexFileHeaderType::kSize + i * TovBLOBHeader::kSize);
        TovBLOBHeader& b = out.headers[static_cast<std::size_t>(i)];
        b = TovBLOBHeader::DecodeFrom(image.subspan(at).first<TovBLOBHeader::kSize>());
        if (b.numParts < 0 || b.size < 0 || b.trueSize < 0) Damage(what + " has a negative count or size");
        // A value is either empty, with no runs and no stored bytes, or has runs, stored bytes and
        // a nonzero true size.
        if ((b.numParts == 0) != (b.size == 0) || (b.numParts > 0 && b.trueSize == 0))
            Damage(what + " has " + std::to_string(b.numParts) + " runs for " + std::to_string(b.size) + " bytes");
        if (b.numParts == 0) continue;
        const std::int64_t list = std::int64_t{b.numParts} * static_cast<std::int64_t>(kRunSize);
        // position is an absolute offset into the image, and the header's whole run list must lie
        // between runs_start and runs_end.
        if (b.position < runs_start || b.position + list > runs_end)
            Damage(what + " has its runs outside the run lists");
        run_bytes += list;
        std::vector<TovBLOBPart>& runs = out.parts[static_cast<std::size_t>(i)];
        runs.reserve(static_cast<std::size_t>(b.numParts));
        for (std::int32_t k = 0; k < b.numParts; ++k) {
            runs.push_back(DecodeRun(image.data() + b.position + std::int64_t{k} * static_cast<std::int64_t>(kRunSize)));
            CheckRun(runs.back(), h.blockSize, what + ", run " + std::to_string(k));
        }
        // Example: 1000 stored bytes in runs totalling 2 blocks of 512 fit, since 2 * 512 = 1024;
        // 1100 bytes in those runs would fail.
        if (b.size > Blocks(runs) * h.blockSize)
            Damage(what + " stores " + std::to_string(b.size) + " bytes in " + std::to_string(Blocks(runs)) + " blocks");
        // Without compression the stored size and the true size must be equal.
        if (b.trueSize > MaxTrueSize(b.size, level) || (level == clNone && b.trueSize != b.size))
            Damage(what + " claims " + std::to_string(b.trueSize) + " bytes from " + std::to_string(b.size) +
                   " stored at compression level " + std::to_string(level));
    }
    // Together the headers' lists must account for every byte of the run region; any difference
    // means positions and counts disagree.
    if (run_bytes != runs_end - runs_start) Damage("the BLOB index's run lists do not fill their place");
    // The data file's size in blocks, rounded up so that a partial last block counts; no free run
    // may extend past it.
    const std::int64_t bdf_blocks = (bdf_size + h.blockSize - 1) / h.blockSize;
    for (std::int32_t k = 0; k < h.numDeletedParts; ++k) {
        out.freeRuns.push_back(DecodeRun(image.data() + runs_end + std::int64_t{k} * static_cast<std::int64_t>(kRunSize)));
        const std::string what = "free run " + std::to_string(k);
        CheckRun(out.freeRuns.back(), h.blockSize, what);
        if (RunEnd(out.freeRuns.back()) > bdf_blocks)
            Damage(what + " lies past the end of the BLOB data file (" + std::to_string(bdf_blocks) + " blocks)");
    }
    // Overlaps are checked last, once every run is known to lie in range.
    CheckNoBlockTwice(out);
    return out;
}

std::vector<std::byte> EncodeBlobIndexFile(const BlobIndexImage& image, double version) {
    std::int64_t run_count = static_cast<std::int64_t>(image.freeRuns.size());
    for (const auto& runs : image.parts) run_count += static_cast<std::int64_t>(runs.size());
    const std::int64_t header_end = static_cast<std::int64_t>(BLOBIndexFileHeaderType::kSize) +
                                    static_cast<std::int64_t>(image.headers.size() * TovBLOBHeader::kSize);
    // Example: three value headers with 2, 0 and 1 runs plus one free run give run_count 4 and a
    // total of the file header, 3 value headers and 32 bytes.
    const std::int64_t total = header_end + run_count * static_cast<std::int64_t>(kRunSize);
    // Offsets are stored as int32, so the whole image must fit in that range.
    if (total > std::numeric_limits<std::int32_t>::max())
        throw Exception("Error in TKeloDataManager.SaveBLOBHeadersToDisk - the BLOB index would hold " +
                        std::to_string(total) + " bytes");
    std::vector<std::byte> bytes(static_cast<std::size_t>(total));
    BLOBIndexFileHeaderType header = image.header;
    // numDeletedParts, numParts and position are recomputed from the vectors, so whatever the
    // caller's image holds in them is ignored.
    header.numDeletedParts = static_cast<std::int32_t>(image.freeRuns.size());
    header.EncodeTo(std::span(bytes).first<BLOBIndexFileHeaderType::kSize>());
    std::int64_t run_at = header_end;
    for (std::size_t i = 0; i < image.headers.size(); ++i) {
        TovBLOBHeader h = image.headers[i];
        h.numParts = static_cast<std::int32_t>(image.parts[i].size());
        // Run lists are laid out back to back in header order, and position records where each one
        // begins.
        h.position = static_cast<std::int32_t>(run_at);
        h.EncodeTo(std::span(bytes).subspan(BLOBIndexFileHeaderType::kSize + i * TovBLOBHeader::kSize).first<TovBLOBHeader::kSize>());
        for (const TovBLOBPart& run : image.parts[i]) {
            EncodeRun(run, bytes.data() + run_at);
            run_at += static_cast<std::int64_t>(kRunSize);
        }
    }
    for (const TovBLOBPart& run : image.freeRuns) {
        EncodeRun(run, bytes.data() + run_at);
        run_at += static_cast<std::int64_t>(kRunSize);
    }
    // Newer versions store the unpacked size as a little-endian int32 followed by the
    // clFastest-compressed bytes, the form DecodeBlobIndexFile reads back.
    if (version < kCompressedIndexVersion) return bytes;
    std::vector<std::byte> packed;
    std::size_t packed_size = 0;
    if (!ovCompressBuffer(bytes.data(), bytes.size(), packed, clFastest, packed_size))
        throw Exception("Error in TKeloDataManager.SaveBLOBHeadersToDisk - cannot compress the BLOB index");
    std::vector<std::byte> file(4 + packed_size);
    StoreLE<std::int32_t>(file.data(), static_cast<std::int32_t>(bytes.size()));
    std::memcpy(file.data() + 4, packed.data(), packed_size);
    return file;
}

// Matches a value of at least 10 bytes that begins with the fixed 4-byte lead and carries the two
// marker characters at offsets 8 and 9.
bool IsStreamGraphic(std::span<const std::byte> value) {
    static constexpr std::uint8_t kLead[] = {0x01, 0x00, 0x00, 0x01};
    if (value.size() < 10) return false;
    for (std::size_t i = 0; i < 4; ++i)
        if (std::to_integer<std::uint8_t>(value[i]) != kLead[i]) return false;
    return value[8] == std::byte{'B'} && value[9] == std::byte{'M'};
}

BlobStore::BlobStore(const std::vector<FieldHeaderType>& fields, TCompressionLevel level, bool encrypted,
                     std::string_view password, double version, std::int32_t block_size, std::string bdf_name)
    : FLevel(level), FEncrypted(encrypted), FVersion(version), FBdfName(std::move(bdf_name)) {
    // ordinal counts BLOB fields only, so each BLOB field gets its place among them and other
    // fields get -1; e.g. if only the second and fourth of four fields are BLOB fields, the
    // ordinals are -1, 0, -1, 1 and fieldCount becomes 2.
    std::int32_t ordinal = 0;
    for (const FieldHeaderType& field : fields) {
        FFieldTypes.push_back(field.type);
        FFieldNames.push_back(field.name);
        FBlobOrdinal.push_back(IsBlobFieldType(field.type) ? ordinal++ : -1);
    }
    // With no password no cipher is made, and reads and writes of encrypted values then raise.
    if (encrypted && !password.empty()) FCipher.emplace(password);
    // A block size of 0 or less falls back to the default.
    FHeader.blockSize = block_size > 0 ? block_size : BLOBIndexFileHeaderType::kDefaultBlockSize;
    FHeader.fieldCount = ordinal;
    FHeader.version = version;
}

void BlobStore::Load(BlobIndexImage image, std::int64_t bdf_size) {
    FHeader = image.header;
    blobHeaders = std::move(image.headers);
    FParts = std::move(image.parts);
    blobDelParts = std::move(image.freeRuns);
    FPendingFree.clear();
    blobMap.resize(static_cast<std::size_t>(FHeader.recordCount));
    // After Load the slots are in compact order, so record p's fields start at p * fieldCount.
    for (std::size_t p = 0; p < blobMap.size(); ++p) blobMap[p] = static_cast<std::int32_t>(p) * FHeader.fieldCount;
    // The first block no run uses and T.bdf does not hold: a short T.bdf or a partial last block
    // never lets a new value go over blocks that are still referenced.
    std::int64_t last = (bdf_size + FHeader.blockSize - 1) / FHeader.blockSize;
    for (const auto& runs : FParts)
        for (const TovBLOBPart& run : runs) last = std::max(last, RunEnd(run));
    for (const TovBLOBPart& run : blobDelParts) last = std::max(last, RunEnd(run));
    FLastBlockNumber = static_cast<std::int32_t>(last);
    FChanged = false;
}

// Returns blobMap[p] plus the field's BLOB ordinal, the slot in blobHeaders and FParts; e.g. with
// ordinals -1, 0, -1, 1 and blobMap[3] = 6, field 3 of record 3 is slot 7. A field number out of
// range, a non-BLOB field or a record out of range raises, and where names the operation in the
// message.
std::size_t BlobStore::HeaderIndex(std::int32_t field_no, std::int32_t p, const char* where) const {
    if (field_no < 0 || static_cast<std::size_t>(field_no) >= FBlobOrdinal.size())
        throw Exception(std::string("Error in TKeloDataManager.") + where + " - 0 pointer to pFieldHeader, fieldNum = ." +
                        std::to_string(field_no));
    if (FBlobOrdinal[static_cast<std::size_t>(field_no)] < 0)
        throw Exception(std::string("Error in TKeloDataManager.") + where + " - field \"" +
                        FFieldNames[static_cast<std::size_t>(field_no)] + "\" is not a BLOB field");
    if (p < 0 || p >= RecordCount())
        throw Exception(std::string("Error in TKeloDataManager.") + where + " - BLOB record " + std::to_string(p) +
                        " is outside 0.." + std::to_string(RecordCount() - 1));
    return static_cast<std::size_t>(blobMap[static_cast<std::size_t>(p)] + FBlobOrdinal[static_cast<std::size_t>(field_no)]);
}

const std::vector<TovBLOBPart>& BlobStore::ValueRuns(std::int32_t field_no, std::int32_t p) const {
    return FParts[HeaderIndex(field_no, p, "ReadBLOBValue")];
}

std::vector<TovBLOBPart> BlobStore::FreeRunList() const {
    // The copy includes runs freed since the last Saved, which Allocate does not hand out yet.
    std::vector<TovBLOBPart> runs = blobDelParts;
    runs.insert(runs.end(), FPendingFree.begin(), FPendingFree.end());
    return runs;
}

std::int32_t BlobStore::ValueCount() const {
    std::int32_t count = 0;
    // Counts the values that have runs, reaching each record's slots through blobMap.
    for (std::int32_t p = 0; p < RecordCount(); ++p)
        for (std::int32_t f = 0; f < FHeader.fieldCount; ++f)
            if (!FParts[static_cast<std::size_t>(blobMap[static_cast<std::size_t>(p)] + f)].empty()) ++count;
    return count;
}

void BlobStore::AddRecord() {
    // The new record's empty slots go at the end of blobHeaders, and blobMap points at them
    // whatever order the earlier slots are in.
    blobMap.push_back(static_cast<std::int32_t>(blobHeaders.size()));
    blobHeaders.resize(blobHeaders.size() + static_cast<std::size_t>(FHeader.fieldCount));
    FParts.resize(blobHeaders.size());
    FChanged = true;
}

void BlobStore::FreeRuns(std::size_t header) {
    // Runs go to FPendingFree rather than blobDelParts, so Allocate cannot reuse a value's old
    // blocks before Saved; the header is reset to an empty value.
    FPendingFree.insert(FPendingFree.end(), FParts[header].begin(), FParts[header].end());
    FParts[header].clear();
    blobHeaders[header] = TovBLOBHeader();
    FChanged = true;
}

void BlobStore::DeleteRecord(std::int32_t p) {
    if (p < 0 || p >= RecordCount())
        throw Exception("Error in TKeloDataManager.ovDeleteBLOBRecord - BLOB record " + std::to_string(p) +
                        " is outside 0.." + std::to_string(RecordCount() - 1));
    const auto first = static_cast<std::size_t>(blobMap[static_cast<std::size_t>(p)]);
    // The record's slots are emptied but stay in blobHeaders until Saved compacts them.
    for (std::int32_t f = 0; f < FHeader.fieldCount; ++f) FreeRuns(first + static_cast<std::size_t>(f));
    // The last record's map entry moves into slot p, so record order is not kept: deleting record
    // 1 of four leaves the old entries 0, 3, 2.
    blobMap[static_cast<std::size_t>(p)] = blobMap.back();
    blobMap.pop_back();
    FChanged = true;
}

void BlobStore::TruncateRecords(std::int32_t count) {
    // Frees the values of records count and above; a count at or above RecordCount() changes
    // nothing.
    for (std::int32_t p = count; p < RecordCount(); ++p)
        for (std::int32_t f = 0; f < FHeader.fieldCount; ++f)
            FreeRuns(static_cast<std::size_t>(blobMap[static_cast<std::size_t>(p)] + f));
    if (count < RecordCount()) blobMap.resize(static_cast<std::size_t>(count));
}

bool BlobStore::HoldsValuesFrom(std::int32_t count) const {
    // True as soon as any record at or after count has a value with runs.
    for (std::int32_t p = count; p < RecordCount(); ++p)
        for (std::int32_t f = 0; f < FHeader.fieldCount; ++f)
            if (blobHeaders[static_cast<std::size_t>(blobMap[static_cast<std::size_t>(p)] + f)].numParts > 0) return true;
    return false;
}

void BlobStore::DeleteValue(std::int32_t field_no, std::int32_t p) { FreeRuns(HeaderIndex(field_no, p, "DeleteBLOBValue")); }

void BlobStore::ReadValue(std::int32_t field_no, std::int32_t p, TableFile& bdf, std::vector<std::byte>& value) {
    static const std::string kWhere = "Error in TKeloDataManager.ovReadBLOBValue - ";
    const std::size_t index = HeaderIndex(field_no, p, "ReadBLOBValue");
    const TovBLOBHeader& h = blobHeaders[index];
    const std::vector<TovBLOBPart>& runs = FParts[index];
    // Stored bytes go straight into value when they are the value itself; value is then resized
    // without being emptied first, which would zero-fill it before the read overwrites it.
    if (FLevel != clNone || runs.empty()) value.clear();
    if (runs.empty()) return;
    const std::int64_t bdf_size = bdf.Size();
    // Every run is checked against the data file before any read, so a run past its end raises
    // with value cleared instead of giving a short read.
    for (const TovBLOBPart& run : runs) {
        if (RunEnd(run) * FHeader.blockSize > bdf_size) {
            value.clear();
            throw Exception(kWhere + "blocks " + std::to_string(run.blockNumber) + " to " + std::to_string(RunEnd(run) - 1) +
                            " lie past the end of " + FBdfName);
        }
    }
    // Without compression the stored bytes are the value; otherwise they go to the member buffer
    // FStored and are expanded into value afterwards.
    std::vector<std::byte>& stored = FLevel == clNone ? value : FStored;
    stored.resize(static_cast<std::size_t>(h.size));
    std::size_t at = 0;
    for (const TovBLOBPart& run : runs) {
        if (at == stored.size()) break;
        // The last block may be partly used, so count takes only the bytes still missing; e.g.
        // 1000 bytes over 2 blocks of 512 are read as 512 then 488.
        const std::size_t count = std::min(stored.size() - at, static_cast<std::size_t>(run.blockCount) *
                                                                   static_cast<std::size_t>(FHeader.blockSize));
        bdf.ReadAt(std::int64_t{run.blockNumber} * FHeader.blockSize, stored.data() + at, static_cast<std::int64_t>(count));
        at += count;
    }
    if (FEncrypted) {
        if (!FCipher) throw Exception(kWhere + "no password specified.");
        try {
            // Decrypted in place before decompressing, the reverse of the order in which
            // WriteValue processes a value.
            FCipher->DecodeBuffer(stored.data(), stored.data(), stored.size());
        } catch (const std::exception&) {
            throw Exception(kWhere + "decoding error.");
        }
    }
    if (FLevel != clNone) {
        std::size_t size = static_cast<std::size_t>(h.trueSize);
        // Level-1 data from tables older than kFastestDataVersion is refused outright; otherwise
        // the header's true size is passed to the decompressor.
        if ((FLevel == clFastest && FVersion < kFastestDataVersion) ||
            !ovDecompressBuffer(stored.data(), stored.size(), value, FLevel, size))
            throw Exception(kWhere + "decompressing error, mode=" + std::to_string(FLevel) + ".");
    }
    // The CRC covers the final value, after decryption and decompression.
    if (!CheckBufferCrc(value.data(), value.size(), h.crc32.data())) throw Exception(kWhere + "crc error");
}

// Takes blocks from the back of the free list first, splitting a run larger than needed, then
// appends any remainder at FLastBlockNumber. Example: a free list ending {2,5}, {10,4} with 6
// blocks needed uses {10,4} whole, then splits 2 blocks off {2,5}, leaving {4,3}, and returns
// {10,4}, {2,2}, so a value can span several runs.
std::vector<TovBLOBPart> BlobStore::Allocate(std::int32_t blocks) {
    std::vector<TovBLOBPart> runs;
    std::int32_t need = blocks;
    while (need > 0 && !blobDelParts.empty()) {
        TovBLOBPart& free = blobDelParts.back();
        if (free.blockCount > need) {
            runs.push_back({free.blockNumber, need});
            free.blockNumber += need;
            free.blockCount -= need;
            need = 0;
        } else {
            runs.push_back(free);
            need -= free.blockCount;
            blobDelParts.pop_back();
        }
    }
    if (need > 0) {
        runs.push_back({FLastBlockNumber, need});
        FLastBlockNumber += need;
    }
    return runs;
}

void BlobStore::WriteValue(std::span<const std::byte> value, std::int32_t field_no, std::int32_t p, TovBufferLogArray& log) {
    static const std::string kWhere = "Error in TKeloDataManager.ovWriteBLOBValue - ";
    const std::size_t index = HeaderIndex(field_no, p, "WriteBLOBValue");
    // An empty value only frees the old runs and resets the header to empty.
    if (value.empty()) {
        FreeRuns(index);
        return;
    }
    // Only a graphic field's value loses the framework's header: the same bytes may start any
    // other value.
    if (FFieldTypes[static_cast<std::size_t>(field_no)] == ftGraphic && IsStreamGraphic(value))
        value = value.subspan(kGraphicHeaderSize);
    // Sizes are stored as int32, so a larger value is refused before any state changes.
    if (value.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw Exception(kWhere + "the value of " + std::to_string(value.size()) + " bytes is too large");
    TovBLOBHeader h;
    h.trueSize = static_cast<std::int32_t>(value.size());
    std::array<std::byte, RecordGeometry::kCrcTextSize> crc{};
    // trueSize and the CRC describe the value after any graphic header is removed and before
    // compression and encryption.
    CountBufferCrc(value.data(), value.size(), crc.data());
    std::memcpy(h.crc32.data(), crc.data(), crc.size());
    // This comes before compressing and before the old runs are freed, so a missing password
    // leaves the stored value as it was.
    if (FEncrypted && !FCipher) throw Exception(kWhere + "no password specified.");

    std::vector<std::byte> buffer;
    std::size_t size = value.size();
    if (FLevel == clNone) {
        buffer.assign(value.begin(), value.end());
    } else if (!ovCompressBuffer(value.data(), value.size(), buffer, FLevel, size) ||
               size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw Exception(kWhere + "ovCompress compressing error! mode = " + std::to_string(FLevel) + ", tSize = " +
                        std::to_string(h.trueSize) + ", hSize = " + std::to_string(size));
    }
    h.size = static_cast<std::int32_t>(size);
    const std::int64_t block_size = FHeader.blockSize;
    // Rounded up to whole blocks; e.g. 1000 stored bytes with 512-byte blocks take 2 blocks.
    const std::int64_t blocks = (std::int64_t{h.size} + block_size - 1) / block_size;
    // The limit is checked as if every block were appended at the end, and before the old value is
    // freed, so an overflowing value fails without changing state.
    CheckTableFileLimit((std::int64_t{FLastBlockNumber} + blocks) * block_size, FBdfName);
    // The buffer covers whole blocks; the added padding is zero and only the first size bytes pass
    // through the cipher.
    buffer.resize(static_cast<std::size_t>(blocks * block_size));
    if (FCipher) {
        try {
            FCipher->EncodeBuffer(buffer.data(), buffer.data(), size);
        } catch (const std::exception&) {
            throw Exception(kWhere + "decoding error.");
        }
    }
    // The old runs are freed only after all checks have passed, and into FPendingFree, so the runs
    // Allocate returns next never include them.
    FreeRuns(index);
    std::vector<TovBLOBPart> runs = Allocate(static_cast<std::int32_t>(blocks));
    h.numParts = static_cast<std::int32_t>(runs.size());
    blobHeaders[index] = h;
    FParts[index] = runs;
    // The padded buffer and its runs go to the caller's log together.
    log.Append(std::move(buffer), std::move(runs));
}

// Builds the stored form from the first record_count records in record order, each with fieldCount
// headers and run lists, so the slots of deleted records are dropped.
BlobIndexImage BlobStore::Image(std::int32_t record_count) const {
    BlobIndexImage image;
    image.header = FHeader;
    image.header.recordCount = record_count;
    image.header.version = FVersion;
    const auto count = static_cast<std::size_t>(record_count) * static_cast<std::size_t>(FHeader.fieldCount);
    image.headers.reserve(count);
    image.parts.reserve(count);
    for (std::int32_t p = 0; p < record_count; ++p) {
        for (std::int32_t f = 0; f < FHeader.fieldCount; ++f) {
            const auto index = static_cast<std::size_t>(blobMap[static_cast<std::size_t>(p)] + f);
            image.headers.push_back(blobHeaders[index]);
            image.parts.push_back(FParts[index]);
        }
    }
    // Free runs are kept only when IsEmpty() is false; committed and pending runs are merged and
    // joined into one sorted list.
    if (!IsEmpty()) {
        image.freeRuns = blobDelParts;
        image.freeRuns.insert(image.freeRuns.end(), FPendingFree.begin(), FPendingFree.end());
        Coalesce(image.freeRuns);
    }
    return image;
}

std::vector<std::byte> BlobStore::EncodeFile(std::int32_t record_count) const {
    // The image never asks for more records than the store holds.
    return EncodeBlobIndexFile(Image(std::min(record_count, RecordCount())), FVersion);
}

void BlobStore::Saved() {
    // A pending record stays in memory after the written ones.
    BlobIndexImage image = Image(RecordCount());
    blobHeaders = std::move(image.headers);
    FParts = std::move(image.parts);
    // The slots are now compact, so record p's fields start at p * fieldCount, as after Load.
    for (std::size_t p = 0; p < blobMap.size(); ++p) blobMap[p] = static_cast<std::int32_t>(p) * FHeader.fieldCount;
    blobDelParts = std::move(image.freeRuns);
    FPendingFree.clear();
    // Image left the free list empty in this case, so block allocation restarts at 0.
    if (IsEmpty()) FLastBlockNumber = 0;
    FChanged = false;
}

BlobCheckReport BlobStore::Check(TableFile& bdf) {
    BlobCheckReport report;
    std::vector<std::byte> value;
    // The data file's size in blocks, rounded up.
    const std::int64_t bdf_blocks = (bdf.Size() + FHeader.blockSize - 1) / FHeader.blockSize;
    for (std::int32_t p = 0; p < RecordCount(); ++p) {
        for (std::int32_t field = 0; field < static_cast<std::int32_t>(FBlobOrdinal.size()); ++field) {
            if (FBlobOrdinal[static_cast<std::size_t>(field)] < 0) continue;
            const std::size_t index = HeaderIndex(field, p, "CheckBLOBValue");
            if (FParts[index].empty()) continue;
            const std::string where = "record " + std::to_string(p) + ", field \"" + FFieldNames[static_cast<std::size_t>(field)] + "\": ";
            const auto outside = std::find_if(FParts[index].begin(), FParts[index].end(),
                                              [&](const TovBLOBPart& run) { return RunEnd(run) > bdf_blocks; });
            // Runs past the data file are reported with its block count and not read.
            if (outside != FParts[index].end()) {
                report.Problems.push_back(where + "blocks " + std::to_string(outside->blockNumber) + " to " +
                                          std::to_string(RunEnd(*outside) - 1) + " lie past the end of " + FBdfName +
                                          " (" + std::to_string(bdf_blocks) + " blocks)");
                continue;
            }
            // Encrypted values cannot be read without a password, so they count as skipped, not as
            // problems.
            if (FEncrypted && !FCipher) {
                ++report.ValuesSkipped;
                continue;
            }
            try {
                ReadValue(field, p, bdf, value);
                // A value can pass the CRC and still differ in length from trueSize, so length is
                // reported on its own.
                if (static_cast<std::int64_t>(value.size()) != blobHeaders[index].trueSize)
                    report.Problems.push_back(where + "the value does not have its stated size");
                ++report.ValuesChecked;
            } catch (const Exception& e) {
                report.Problems.push_back(where + e.what());
            }
        }
    }
    return report;
}

}  // namespace kelo
