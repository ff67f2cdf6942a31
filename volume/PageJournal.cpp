/*
 * Keeps at most one record in a side file next to a volume, so that an in-place page rewrite or a
 * volume header save can be replayed after the writer is killed. A record is a 28-byte
 * little-endian head followed by the image, sealed by a CRC-32 over head bytes 0..23 and the
 * image. A writer calls Record or RecordHeader before the rewrite, and Forget or Discard after it.
 * Both record calls encode into FBuffer and go through WriteRecord, which opens the file at the
 * first record and sets FRecordedPage, the page Forget may wipe. An opener calls Pending or
 * PendingHeader; both go through ReadRecord, which checks the file's owner and mode before Decode.
 */
#include "volume/PageJournal.h"

#include <algorithm>
#include <array>
#include <exception>

#include "base/ByteOrder.h"
#include "crypto/Checksum.h"
#include "platform/FileSystem.h"
#include "platform/PosixFile.h"
#include "volume/VolumeFormat.h"

namespace kelo {

namespace {

constexpr std::array<char, 8> kJournalSignature = {'K', 'T', 'P', 'G', 'J', 'R', 'N', '1'};
// The CRC field sits at 24, so it covers bytes 0..23 but not itself.
constexpr std::size_t kCrcOffset = 24;
// A page image is at least a page header and at most the largest page a volume can have.
constexpr std::int64_t kMinImage = 32;
// 1 << 20 = 1,048,576 bytes; this also caps how much ReadRecord reads.
constexpr std::int64_t kMaxImage = 1 << 20;

std::uint32_t RecordCrc(std::span<const std::byte> head, std::span<const std::byte> image) {
    return CRC32(CRC32(0, head.data(), kCrcOffset), image.data(), image.size());
}

// Every record is laid out here (see the header for the layout).
void EncodeJournalRecord(std::vector<std::byte>& out, std::int32_t page_no, std::int32_t page_size,
                         std::uint32_t volume_header_crc, std::span<const std::byte> image) {
    // FBuffer is passed here by Record, so one buffer is resized and reused for every record.
    out.resize(TJournalRecord::kHeaderSize + image.size());
    std::transform(kJournalSignature.begin(), kJournalSignature.end(), out.begin(),
                   [](char c) { return static_cast<std::byte>(c); });
    StoreLE<std::int32_t>(out.data() + 8, page_no);
    StoreLE<std::int32_t>(out.data() + 12, static_cast<std::int32_t>(image.size()));
    StoreLE<std::int32_t>(out.data() + 16, page_size);
    StoreLE<std::uint32_t>(out.data() + 20, volume_header_crc);
    std::copy(image.begin(), image.end(), out.begin() + TJournalRecord::kHeaderSize);
    // Written last because the CRC covers the image copied just above; only the first 24 bytes of
    // out are used as head.
    StoreLE<std::uint32_t>(out.data() + kCrcOffset, RecordCrc(out, image));
}

}  // namespace

std::vector<std::byte> TJournalRecord::Encode() const {
    std::vector<std::byte> out;
    EncodeJournalRecord(out, PageNo, PageSize, VolumeHeaderCrc, Image);
    return out;
}

std::optional<TJournalRecord> TJournalRecord::Decode(std::span<const std::byte> bytes) {
    // A file cut by a kill before byte 28 cannot hold a length or CRC.
    if (bytes.size() < kHeaderSize) return std::nullopt;
    if (!std::equal(kJournalSignature.begin(), kJournalSignature.end(), bytes.begin(),
                    [](char c, std::byte b) { return static_cast<std::byte>(c) == b; }))
        return std::nullopt;
    // Widened to 64 bits, so a negative stored length fails the kMinImage test instead of turning
    // into a huge size.
    const std::int64_t length = LoadLE<std::int32_t>(bytes.data() + 12);
    // The subtraction cannot wrap after the check above. Trailing bytes are allowed: an earlier,
    // longer record overwritten at offset 0 leaves its tail, which is ignored.
    if (length < kMinImage || length > kMaxImage || length > static_cast<std::int64_t>(bytes.size() - kHeaderSize))
        return std::nullopt;
    const auto image = bytes.subspan(kHeaderSize, static_cast<std::size_t>(length));
    // Checked only after the length is bounded, so the subspan stays inside bytes.
    if (RecordCrc(bytes, image) != LoadLE<std::uint32_t>(bytes.data() + kCrcOffset)) return std::nullopt;
    TJournalRecord record;
    record.PageNo = LoadLE<std::int32_t>(bytes.data() + 8);
    record.PageSize = LoadLE<std::int32_t>(bytes.data() + 16);
    record.VolumeHeaderCrc = LoadLE<std::uint32_t>(bytes.data() + 20);
    record.Image.assign(image.begin(), image.end());
    return record;
}

// For example, "v.kdb" gives "v.kdb-journal".
std::string TPageJournal::PathFor(const std::string& volume_file) { return volume_file + "-journal"; }

void TPageJournal::DeleteFor(const std::string& volume_file) {
    const std::string path = PathFor(volume_file);
    if (DiskFileExists(path)) DeleteDiskFile(path);
}

void TPageJournal::RenameFor(const std::string& volume_file, const std::string& new_volume_file) {
    const std::string from = PathFor(volume_file);
    if (!DiskFileExists(from)) return;
    // A journal left under the new name belongs to a volume that is gone.
    DeleteFor(new_volume_file);
    RenameDiskFile(from, PathFor(new_volume_file));
}

TPageJournal::TPageJournal(const std::string& volume_file) : FVolumeFile(volume_file), FPath(PathFor(volume_file)) {}

TPageJournal::~TPageJournal() {
    // FFile is set only once this opener has written a record. A journal that a killed writer left
    // stays for the opener to handle.
    if (FFile) Discard();
}

namespace {

// Returns nullopt so callers can write return Refuse(...) from functions that return an optional.
std::nullopt_t Refuse(std::string& refused, const std::string& path, const std::string& why) {
    refused = "the journal '" + path + "' was ignored: " + why;
    return std::nullopt;
}

}  // namespace

std::optional<TJournalRecord> TPageJournal::ReadRecord(std::string& refused) const {
    // Cleared so that a missing or undecodable journal reports no reason; only refusals of the
    // file itself are reported.
    refused.clear();
    if (!DiskFileExists(FPath)) return std::nullopt;
    std::vector<std::byte> bytes;
    try {
        // Any throw from opening, sizing or reading ends at the catch below with one refusal
        // reason.
        const auto file = PosixFile::Open(FPath, {FileAccess::Read, FileShare::DenyNone}, FileCreation::OpenPrivate);
        const auto volume = GetDiskFileInfo(FVolumeFile);
        // A volume whose info cannot be read is treated as having another owner.
        if (!volume || file->OwnerId() != volume->owner) return Refuse(refused, FPath, "it belongs to another user");
        // 022 masks the group and other write bits: 0600 and 0644 pass, 0664 and 0666 are refused.
        if ((file->Permissions() & 022) != 0) return Refuse(refused, FPath, "other users may write it");
        // At most 28 + 1,048,576 bytes are read, which is enough for any record Decode accepts.
        const auto size = static_cast<std::size_t>(
            std::min<std::int64_t>(file->Size(), static_cast<std::int64_t>(TJournalRecord::kHeaderSize) + kMaxImage));
        bytes.resize(size);
        // Shrunk to the count actually read, so a short read gives a short buffer that Decode
        // rejects.
        bytes.resize(file->ReadAt(0, bytes.data(), size));
    } catch (const std::exception&) {
        return Refuse(refused, FPath, "it is not a regular file that can be read");
    }
    // An undecodable record yields nullopt with refused empty: a record cut by a kill is dropped
    // without a warning.
    return TJournalRecord::Decode(bytes);
}

std::optional<TJournalRecord> TPageJournal::Pending(std::uint32_t volume_header_crc, std::int32_t page_size,
                                                    std::int32_t total_pages, std::string& refused) const {
    auto record = ReadRecord(refused);
    // Header records and records made for another stored header are skipped silently, without a
    // refusal.
    if (!record || record->PageNo == TJournalRecord::kVolumeHeaderPageNo ||
        record->VolumeHeaderCrc != volume_header_crc)
        return std::nullopt;
    // For example, an image of 3 × 4096 bytes for a 4096-byte page is refused.
    if (record->PageSize != page_size || record->Image.size() > static_cast<std::size_t>(page_size))
        return Refuse(refused, FPath, "its image is not one page of this volume");
    // Page 0 is the volume header; with total_pages 5, only pages 1..4 are accepted.
    if (record->PageNo < 1 || record->PageNo >= total_pages)
        return Refuse(refused, FPath, "page " + std::to_string(record->PageNo) + " is not a page of this volume");
    const TPageHeader header = TPageHeader::DecodeFrom(
        std::span<const std::byte, TPageHeader::kSize>(record->Image.data(), TPageHeader::kSize));
    const std::span<const std::byte> data = std::span(record->Image).subspan(TPageHeader::kSize);
    // The type must lie in the Directory..FileData range and CrcType must be 0 or 1. A non-empty
    // data part must match the page checksum, while empty data skips that check.
    if (header.PageType < static_cast<std::uint8_t>(PageType::Directory) ||
        header.PageType > static_cast<std::uint8_t>(PageType::FileData) || header.CrcType > 1 ||
        (!data.empty() && !VerifyChecksum(data.data(), data.size(), header.CrcType, header.CRC)))
        return Refuse(refused, FPath,
                      "its image of page " + std::to_string(record->PageNo) + " is not a valid page");
    return record;
}

std::optional<TJournalRecord> TPageJournal::PendingHeader(std::span<const std::byte> stored,
                                                          std::string& refused) const {
    constexpr std::size_t kSize = TSingleFileHeader::kSize;
    auto record = ReadRecord(refused);
    if (!record || record->PageNo != TJournalRecord::kVolumeHeaderPageNo) return std::nullopt;
    // The image must be exactly the new header followed by the replaced one.
    if (record->Image.size() != 2 * kSize || stored.size() != kSize)
        return Refuse(refused, FPath, "its image is not a volume header");
    const std::byte* saved = record->Image.data();
    const std::byte* replaced = saved + kSize;
    // Every byte must match the old or the new header, so a write torn at any byte passes (new
    // bytes 0..19 with old bytes 20..255, say). One byte equal to neither means the record was
    // made for another header, and it is dropped without a refusal.
    for (std::size_t i = 0; i < kSize; ++i)
        if (stored[i] != saved[i] && stored[i] != replaced[i]) return std::nullopt;  // made for another header
    return record;
}

bool TPageJournal::CanRecord(std::string& why) {
    why.clear();
    if (FFile) return true;
    try {
        // The returned file is a temporary, closed at once; the probe then deletes what it
        // created.
        PosixFile::Open(FPath, {FileAccess::ReadWrite, FileShare::DenyNone}, FileCreation::CreatePrivate);
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
    DeleteDiskFile(FPath);
    return true;
}

bool TPageJournal::WriteRecord(std::int32_t page_no) {
    try {
        if (!FFile) {
            // A newly created file's folder entry is not yet forced to the device.
            FFile = PosixFile::Open(FPath, {FileAccess::ReadWrite, FileShare::DenyNone}, FileCreation::CreatePrivate);
            FEntryForced = false;
        }
    } catch (const std::exception&) {
        return false;
    }
    // Cleared before the write, so a failed or short write leaves no page that Forget would treat
    // as recorded.
    FRecordedPage = -1;
    if (FFile->WriteAt(0, FBuffer.data(), FBuffer.size()) != FBuffer.size()) return false;
    FRecordedPage = page_no;
    return true;
}

bool TPageJournal::Record(std::int32_t page_no, std::span<const std::byte> image, std::uint32_t volume_header_crc,
                          std::int32_t page_size) {
    EncodeJournalRecord(FBuffer, page_no, page_size, volume_header_crc, image);
    return WriteRecord(page_no);
}

bool TPageJournal::RecordHeader(std::span<const std::byte> stored, std::span<const std::byte> header,
                                std::int32_t page_size) {
    // The new header comes first, then the stored one, matching the saved/replaced split in
    // PendingHeader.
    std::vector<std::byte> image(header.begin(), header.end());
    image.insert(image.end(), stored.begin(), stored.end());
    EncodeJournalRecord(FBuffer, TJournalRecord::kVolumeHeaderPageNo, page_size,
                        CRC32(0, stored.data(), stored.size()), image);
    if (!WriteRecord(TJournalRecord::kVolumeHeaderPageNo)) return false;
    try {
        FFile->Flush();
    } catch (const std::exception&) {
        return false;
    }
    // The folder is forced once per opened file. If that fails, the flag stays false, this call
    // returns false and the next header save retries.
    if (!FEntryForced) FEntryForced = FlushDiskFolderOf(FPath);
    return FEntryForced;
}

void TPageJournal::Forget(std::int32_t page_no) {
    if (!FFile || FRecordedPage != page_no) return;
    // Zeroing the 8-byte signature is enough for Decode to reject the record, and the file stays
    // open for the next one.
    const std::array<std::byte, kJournalSignature.size()> zeros{};
    if (FFile->WriteAt(0, zeros.data(), zeros.size()) == zeros.size())
        FRecordedPage = -1;
    else
        Discard();
}

void TPageJournal::Discard() {
    FFile.reset();
    FRecordedPage = -1;
    if (DiskFileExists(FPath)) DeleteDiskFile(FPath);
}

void TPageJournal::MoveTo(const std::string& volume_file) {
    // Deletes the file under the old name and clears FFile, so the next WriteRecord creates the
    // file at the new path.
    Discard();
    FPath = PathFor(volume_file);
}

}  // namespace kelo
