/*
 * TPageFileManager creates or opens a paged volume stored in a TKSFSHugeFile, checks and saves its
 * header, and reads and writes pages with a checksum and an optional cipher. Creating writes a
 * fresh header. Opening loads the stored header, then ApplyJournal writes back a pending journal
 * record, which is either a header save or a page rewrite, unless the volume is read-only or its
 * part chain is faulty. Single-page and run requests both go through TransferPages, and reads
 * overlay any pending record through ReadThroughJournal. In-place page writes, and header saves
 * that may tear, are recorded in the journal before the write. The shared state is FHeader, the
 * on-disk header bytes with their CRC, FPendingPage, FLastError and the reused buffers FPageImage
 * and FRunImage.
 */
#include "volume/PageFileManager.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <limits>

#include "base/AnsiText.h"
#include "base/ByteOrder.h"
#include "base/Exception.h"
#include "crypto/Checksum.h"
#include "crypto/Cipher.h"
#include "crypto/PasswordHeader.h"
#include "platform/FileSystem.h"
#include "volume/KSFSFile.h"
#include "volume/PartHeader.h"

namespace kelo {

namespace {

// Kept as int32 so sums and differences with the int32 page sizes stay signed.
constexpr std::int32_t kPageHeaderSize = static_cast<std::int32_t>(TPageHeader::kSize);
// Bounds DIRElementsCount: each directory page holds data_size / 512 records.
constexpr std::int32_t kDirectoryRecordSize = 512;
constexpr std::size_t kCheckedHeaderStart = 12;  // the header checksum covers bytes 12..255

// Besides signature and checksum, a header must describe a volume the page layer can address:
// every later product of page numbers and sizes is then bounded.
bool IsSoundHeader(const TSingleFileHeader& h) {
    // Every later page offset is page number times PageSize, so this range, with the int32 page
    // count, bounds each offset.
    if (h.PageSize < kMinPageSize || h.PageSize > kMaxPageSize) return false;
    const std::int64_t data_size = h.PageSize - kPageHeaderSize;
    // This is the same bound the constructor enforces when it creates a volume, so every volume it
    // writes passes this check.
    if (h.ExtentPageCount < 1 || h.ExtentPageCount > 8 * data_size) return false;
    // Page 0 is the header, so a volume has at least that one page, and only cipher methods 0 and
    // 1 are known.
    if (h.HDRPageCount != 1 || h.TOTALPageCount < 1 || h.EncMethod > 1) return false;
    for (const std::int32_t count : {h.GAMPageCount, h.PFSPageCount, h.DIRPageCount})
        if (count < 0 || count > h.TOTALPageCount) return false;
    // Example: 2 directory pages with a data size of 2048 hold 4 records each, so at most 8
    // elements.
    if (h.DIRElementsCount < 0 ||
        h.DIRElementsCount > std::int64_t{h.DIRPageCount} * (data_size / kDirectoryRecordSize))
        return false;
    // Without directory pages the first directory page may be -1. Otherwise it must be a real
    // page, and page 0 is the header.
    const std::int32_t lowest_first = h.DIRPageCount > 0 ? 1 : -1;
    return h.DIRFirstPageNo >= lowest_first && h.DIRFirstPageNo < h.TOTALPageCount;
}

// The first 12 bytes are left out, among them the CRC that SaveSFHeader stores at offset 8, so the
// stored value never feeds its own checksum.
std::uint32_t HeaderChecksum(std::span<const std::byte, TSingleFileHeader::kSize> raw) {
    return CalcChecksum(raw.data() + kCheckedHeaderStart, raw.size() - kCheckedHeaderStart, 0);
}

// Whole transfers at a logical offset; any failure of the byte file counts as a short transfer.
bool ReadAt(TKSFSHugeFile& file, std::int64_t offset, void* buffer, std::int32_t count) {
    try {
        file.Seek(offset, SeekOrigin::Beginning);
        return file.Read(buffer, count) == count;
    } catch (const Exception&) {
        return false;
    }
}

// Process-wide and atomic: any thread may change the wait, and each later opening reads the
// current value.
std::atomic<std::int64_t> volume_open_wait_ms{0};

// The sharing a volume opening holds: see TPageFileManager.
FileShare VolumeSharing(std::uint32_t mode) {
    // Creating, or any mode with a write bit in the low two bits, holds the volume exclusively. A
    // read-only opening holds DenyWrite unless it asked for DenyRead or Exclusive, which become
    // Exclusive.
    if (mode == kFileModeCreate || (mode & 3) != 0) return FileShare::Exclusive;
    const FileShare asked = DecodeOpenMode(mode).share;
    return asked == FileShare::DenyRead || asked == FileShare::Exclusive ? FileShare::Exclusive : FileShare::DenyWrite;
}

}  // namespace

// Thrown when opening fails and the byte file reports Busy, so callers can tell a held volume from
// a damaged one.
VolumeInUse::VolumeInUse(const std::string& file_name)
    : Exception("TPageFileManager.Create - the database is in use by another program, file name = \"" + file_name +
                "\"") {}

std::chrono::milliseconds VolumeOpenWait() { return std::chrono::milliseconds(volume_open_wait_ms.load()); }

void SetVolumeOpenWait(std::chrono::milliseconds wait) { volume_open_wait_ms.store(wait.count()); }

TPageFileManager::TPageFileManager(const std::string& file_name, std::uint32_t mode, std::string_view password,
                                   std::string_view question, std::string_view answer, bool is_in_memory,
                                   std::int32_t page_size, std::int32_t extent_page_count,
                                   std::int64_t part_file_size) {
    // These checks run for openings too, although an opening then takes its layout from the stored
    // header.
    if (page_size < kMinPageSize)
        throw Exception("TPageFileManager.Create - page size should be >= " + std::to_string(kMinPageSize) + "bytes .");
    if (extent_page_count <= 0) throw Exception("TPageFileManager.Create - extent page count should be >= 1 Page.");
    FFileName = file_name;
    FInMemory = is_in_memory;
    FPassword = password;
    // Low two mode bits both clear means read-only.
    FReadOnly = (mode & 3) == 0;
    FExclusive = (mode & fmShareExclusive) != 0;
    if (mode == kFileModeCreate) {
        // A new volume must pass the checks its next opening applies.
        if (page_size > kMaxPageSize)
            throw Exception("TPageFileManager.Create - page size should be <= " + std::to_string(kMaxPageSize) +
                            "bytes .");
        // Example: with a data size of 4000 bytes per page, at most 32000 extent pages.
        const std::int64_t max_extent = 8 * std::int64_t{page_size - kPageHeaderSize};
        if (extent_page_count > max_extent)
            throw Exception("TPageFileManager.Create - extent page count should be <= " + std::to_string(max_extent) +
                            " Pages.");
        // Creating replaces an existing volume: what the password header would refuse is refused first.
        if (!password.empty()) CheckPasswordHeaderInput(password, question);
        // Creating always writes and holds the volume exclusively, whatever sharing bits the mode
        // carries.
        FReadOnly = false;
        FExclusive = true;
        // The part size is used only when creating; opening passes -1.
        KSFSFile = std::make_unique<TKSFSHugeFile>(file_name, false, true, is_in_memory, part_file_size);
        if (KSFSFile->PartitionSize() < kMinVolumePartSize)
            throw Exception("TPageFileManager.Create - part size should be >= " + std::to_string(kMinVolumePartSize) +
                            " bytes, so that the first part holds the volume header.");
        // Sharing and wait are set before Open so that Open applies them.
        KSFSFile->SetSharing(VolumeSharing(mode), VolumeOpenWait());
        // A Busy byte file becomes VolumeInUse, and any other failure a generic error.
        if (!KSFSFile->Open(true, false)) {
            if (KSFSFile->Busy()) throw VolumeInUse(file_name);
            throw Exception("TPageFileManager.Create - Cannot create file '" + file_name + "'.");
        }
        if (!is_in_memory) {
            TPageJournal::DeleteFor(file_name);  // a journal of a volume gone before
            FJournal = std::make_unique<TPageJournal>(file_name);
        }
        // A fresh volume consists of its header page alone: TOTALPageCount 1, no directory and no
        // allocation pages.
        FHeader = TSingleFileHeader{};
        std::copy(kVolumeSignature.begin(), kVolumeSignature.end(), FHeader.Signature.begin());
        FHeader.Version = 3.0f;
        FHeader.PageSize = page_size;
        FHeader.ExtentPageCount = extent_page_count;
        FHeader.HDRPageCount = 1;
        FHeader.TOTALPageCount = 1;
        if (!password.empty()) {
            FHeader.EncMethod = 1;
            MakePasswordHeader(FHeader.PasswordHeader, password, question, answer);
        }
        // This write happens because FReadOnly was just cleared.
        SaveSFHeader();
    } else {
        // Checked first so that a missing file reports "not found" rather than a corrupted header.
        if (!DiskFileExists(file_name)) throw Exception("File '" + file_name + "' not found");
        KSFSFile = std::make_unique<TKSFSHugeFile>(file_name, FReadOnly, FExclusive, is_in_memory, -1);
        KSFSFile->SetSharing(VolumeSharing(mode), VolumeOpenWait());
        if (!KSFSFile->Open(false, true)) {
            if (KSFSFile->Busy()) throw VolumeInUse(file_name);
            throw Exception("File " + ExtractFileName(file_name) + " has corrupted header.");
        }
        // In-memory volumes never get a journal.
        if (!is_in_memory) FJournal = std::make_unique<TPageJournal>(file_name);
        // Besides filling FHeader, this may move a journaled header save into FPendingPage for
        // ApplyJournal.
        LoadSFHeader();
        // Parts too small for the header (the library once allowed them) are read, never written:
        // each save of the header would be two writes to two files.
        if (!FReadOnly && KSFSFile->StubSize() + kMinVolumePartSize > KSFSFile->PartitionSize()) {
            // Also drops exclusivity, and FReadOnlyReason records why the volume cannot be
            // written.
            KeepReadOnly();
            FReadOnlyReason = "part \"" + ExtractFileName(file_name) + "\" cannot hold the volume header (part size " +
                              std::to_string(KSFSFile->PartitionSize()) + " bytes, at least " +
                              std::to_string(KSFSFile->StubSize() + kMinVolumePartSize) + " needed)";
        }
    }
    // Runs only after the header is loaded, because finding a record needs the stored header CRC,
    // the page size and the page count.
    if (FJournal) ApplyJournal();
    // A wrong password is not detected here: the key is then garbage.
    if (FHeader.EncMethod != 0) DecodeVolumeKey(FHeader.PasswordHeader, FPassword, FKey);
}

// The key and password are wiped rather than merely freed.
TPageFileManager::~TPageFileManager() {
    SecureWipe(FKey);
    SecureWipe(FPassword);
}

// Returns false, leaving FHeader, FStoredHeader and FPendingPage unchanged, when the read is short
// or the bytes fail the signature, checksum or soundness checks. Only the header at offset 0
// consults the journal, and that lookup may set FJournalWarning even when the load then fails.
bool TPageFileManager::InternalLoadHeader(std::int64_t file_offset) {
    std::array<std::byte, TSingleFileHeader::kSize> raw;
    if (!ReadAt(*KSFSFile, file_offset, raw.data(), static_cast<std::int32_t>(raw.size()))) return false;
    // A save of the header that a killed writer left in the journal: its new header stands.
    std::optional<TJournalRecord> saved;
    if (FJournal && file_offset == 0) saved = FJournal->PendingHeader(raw, FJournalWarning);
    std::array<std::byte, TSingleFileHeader::kSize> header_bytes = raw;
    // The journaled image replaces only the header-sized prefix; the checks below judge it, not
    // the disk bytes.
    if (saved) std::copy_n(saved->Image.begin(), header_bytes.size(), header_bytes.begin());
    const TSingleFileHeader header = TSingleFileHeader::DecodeFrom(header_bytes);
    if (!std::equal(kVolumeSignature.begin(), kVolumeSignature.end(), header.Signature.begin()) ||
        HeaderChecksum(header_bytes) != header.CRC || !IsSoundHeader(header))
        return false;
    FHeader = header;
    // FStoredHeader keeps the disk bytes, not the journaled image, until WriteBackJournaled writes
    // that image back.
    FStoredHeader = raw;
    FStoredHeaderCrc = CRC32(0, raw.data(), raw.size());
    // The record is kept so that ApplyJournal or MendChain writes it back.
    if (saved) FPendingPage = std::move(saved);
    return true;
}

void TPageFileManager::LoadSFHeader() {
    if (!InternalLoadHeader(0))
        throw Exception("TKSingleFileSystem.LoadHeader - Invalid KSFS file, header is corrupted.");
}

// The header lies after the stub and a part header. It can tear only if it crosses a 4096-byte
// boundary: starting at 4000, a 256-byte header ends at 4255 in the next block, so the save is
// journaled; starting at 100 it is not.
bool TPageFileManager::HeaderMayTear() const {
    constexpr std::int64_t kCachePage = 4096;
    const std::int64_t first = KSFSFile->StubSize() + static_cast<std::int64_t>(PartHeader::kSize);
    return first / kCachePage != (first + static_cast<std::int64_t>(TSingleFileHeader::kSize) - 1) / kCachePage;
}

// A no-op when read-only. The stale CRC from EncodeTo sits inside the first 12 bytes, so
// recomputing over the rest and then storing it at offset 8 gives a consistent image.
void TPageFileManager::SaveSFHeader() {
    if (FReadOnly) return;
    std::array<std::byte, TSingleFileHeader::kSize> raw;
    FHeader.EncodeTo(raw);
    FHeader.CRC = HeaderChecksum(raw);
    StoreLE<std::uint32_t>(raw, 8, FHeader.CRC);
    // An unchanged header costs neither a journal record nor a write.
    if (raw == FStoredHeader) return;
    // The record is on the device before the header is written, and the header before the
    // record goes: a cut at any moment leaves the old header, the new one, or a record of both.
    const bool journaled = FJournal && HeaderMayTear();
    // A failed record only sets the warning, once; the header is still written unprotected.
    if (journaled && !FJournal->RecordHeader(FStoredHeader, raw, FHeader.PageSize) && FJournalWarning.empty())
        JournalFailed("a record could not be written");
    // WriteBuffer may throw; AppendPages catches that and restores the page count.
    KSFSFile->Seek(0, SeekOrigin::Beginning);
    KSFSFile->WriteBuffer(raw.data(), static_cast<std::int32_t>(raw.size()));
    FStoredHeader = raw;
    FStoredHeaderCrc = CRC32(0, raw.data(), raw.size());
    if (journaled) {
        // Part 0, which holds the header, is flushed before the record is forgotten, so the record
        // never goes before the new header is durable.
        KSFSFile->PartFile(0).FlushBuffers();
        FJournal->Forget(TJournalRecord::kVolumeHeaderPageNo);
    }
}

void TPageFileManager::ApplyJournal() {
    // A header save found while loading the header, else a page rewrite (unless loading the
    // header refused the journal already).
    std::optional<TJournalRecord> pending = std::move(FPendingPage);
    // Moving from an optional leaves it engaged, so it must be reset explicitly.
    FPendingPage.reset();
    // A warning set while loading the header means the journal was already refused, so it is not
    // searched for a page record.
    if (!pending && FJournalWarning.empty())
        pending = FJournal->Pending(FStoredHeaderCrc, FHeader.PageSize, FHeader.TOTALPageCount, FJournalWarning);
    // A broken chain is written to only once the volume found that it lost nothing (MendChain).
    if (FReadOnly || !KSFSFile->ChainFault().empty()) {
        // Kept so that reads still see the pending image through ReadThroughJournal, and so that
        // MendChain can write it back later.
        FPendingPage = std::move(pending);
        return;
    }
    // WriteBackJournaled flushes before returning, so the record is discarded only after its image
    // is durable.
    if (pending) WriteBackJournaled(*pending);
    FJournal->Discard();
    std::string why;
    // Checks that later records can be written; failure only sets the warning.
    if (FJournalWarning.empty() && !FJournal->CanRecord(why)) JournalFailed(why);
}

// Only records a warning: the volume stays usable without journal protection.
void TPageFileManager::JournalFailed(const std::string& why) {
    FJournalWarning = "the journal '" + TPageJournal::PathFor(FFileName) + "' cannot be written (" + why +
                      "): a writer killed while it rewrites a page may leave that page damaged";
}

// This is the write-back ApplyJournal deferred for a faulty chain, done once the chain is ended at
// its last part.
void TPageFileManager::MendChain() {
    if (FReadOnly || KSFSFile->ChainFault().empty()) return;
    KSFSFile->EndChainAtLastPart();
    if (!FJournal) return;
    if (FPendingPage) WriteBackJournaled(*FPendingPage);
    FPendingPage.reset();
    FJournal->Discard();
}

void TPageFileManager::KeepReadOnly() {
    FReadOnly = true;
    FExclusive = false;
}

// A header record is written at offset 0, as page 0 seeks there, and FStoredHeader is updated so
// the next SaveSFHeader compares against what is now on disk. Failure throws, and the whole file
// is flushed before the caller discards the journal.
void TPageFileManager::WriteBackJournaled(TJournalRecord& record) {
    if (record.PageNo == TJournalRecord::kVolumeHeaderPageNo) {
        const auto header = std::span(record.Image).first<TSingleFileHeader::kSize>();
        if (TransferPages(0, header, true) != static_cast<std::int32_t>(header.size()))
            throw Exception("TPageFileManager.Create - Cannot write back the journaled volume header.");
        std::copy(header.begin(), header.end(), FStoredHeader.begin());
        FStoredHeaderCrc = CRC32(0, FStoredHeader.data(), FStoredHeader.size());
    } else if (TransferPages(record.PageNo, record.Image, true) != static_cast<std::int32_t>(record.Image.size())) {
        throw Exception("TPageFileManager.Create - Cannot write back the journaled page " +
                        std::to_string(record.PageNo) + ".");
    }
    KSFSFile->FlushBuffers();
}

// Returns the bytes moved: a count below the request on a partial transfer, and 0 on any
// exception. The offset is computed in 64 bits.
std::int32_t TPageFileManager::TransferPages(std::int32_t page_no, std::span<std::byte> bytes, bool write) {
    try {
        KSFSFile->Seek(std::int64_t{page_no} * FHeader.PageSize, SeekOrigin::Beginning);
        const auto count = static_cast<std::int32_t>(bytes.size());
        return write ? KSFSFile->Write(bytes.data(), count) : KSFSFile->Read(bytes.data(), count);
    } catch (const Exception&) {
        return 0;  // any failure of the byte file counts as a short transfer
    }
}

// A pending record stands in for the disk bytes of its page. Example: a disk read that returned 0
// bytes becomes a full page once a matching record overlays it.
std::int32_t TPageFileManager::ReadThroughJournal(std::int32_t page_no, std::span<std::byte> image,
                                                  std::int32_t got) const {
    if (!FPendingPage || FPendingPage->PageNo != page_no) return got;
    const auto count = std::min(FPendingPage->Image.size(), image.size());
    std::memcpy(image.data(), FPendingPage->Image.data(), count);
    return std::max(got, static_cast<std::int32_t>(count));
}

// EncType 0 leaves the buffers as they are, and 1 enciphers each one in place; any other type, or
// a cipher exception, sets kEncipherFailed. An unknown checksum type falls back to type 0 so that
// the CRC computed next is readable.
bool TPageFileManager::EncipherPages(TPageHeader& header, std::span<std::byte* const> data, std::int32_t size,
                                     std::string_view key) {
    bool enciphered = header.EncType == 0;
    if (header.EncType == 1) {
        try {
            FCiphers.Get(key).EncodeBuffers(data, static_cast<std::size_t>(size));
            enciphered = true;
        } catch (const std::exception&) {
        }
    }
    if (!enciphered) {
        FLastError = kEncipherFailed;
        return false;
    }
    if (header.CrcType > 1) header.CrcType = 0;
    return true;
}

// The checksum covers the stored, possibly enciphered bytes, so it is checked before deciphering.
// With ignore_encrypted the data is left enciphered.
bool TPageFileManager::CheckPageData(const TPageHeader& header, std::byte* data, std::int32_t size,
                                     std::string_view key, bool ignore_encrypted) {
    // Only the two known checksum types can vouch for the data.
    if (header.CrcType > 1 || !VerifyChecksum(data, static_cast<std::size_t>(size), header.CrcType, header.CRC)) {
        FLastError = kChecksumMismatch;
        return false;
    }
    if (!ignore_encrypted && !DecodeBuffer(data, size, header.EncType, key)) {
        FLastError = kDecipherFailed;
        return false;
    }
    return true;
}

// A negative size means the whole data area, and a size of 0 reads only the header. Failures
// return false with FLastError set; a buffer smaller than size throws.
bool TPageFileManager::ReadPage(TFFPage& page, std::int32_t page_no, std::int32_t size, std::string_view password,
                                bool ignore_encrypted) {
    if (!StartPageRequest(page_no, size)) return false;
    const std::string_view key = KeyFor(password);
    if (size > 0 && page.Data.size() < static_cast<std::size_t>(size))
        throw Exception("TPageFileManager.ReadPage - pData is nil.");
    // Header and data come in one read: one system call per page.
    const auto total = static_cast<std::size_t>(kPageHeaderSize + size);
    FPageImage.resize(total);
    // The journal overlay comes after the disk read, so a pending record wins over the disk bytes.
    const std::int32_t got = ReadThroughJournal(page_no, FPageImage, TransferPages(page_no, FPageImage, false));
    if (got < kPageHeaderSize) {
        FLastError = kShortHeaderRead;
        return false;
    }
    page.Header =
        TPageHeader::DecodeFrom(std::span<const std::byte, TPageHeader::kSize>(FPageImage.data(), TPageHeader::kSize));
    if (size == 0) return true;
    if (got < static_cast<std::int32_t>(total)) {
        FLastError = kShortDataRead;
        return false;
    }
    // The data as stored stays in page.Data when it fails its checks (the rebuild copies it so).
    std::memcpy(page.Data.data(), FPageImage.data() + kPageHeaderSize, static_cast<std::size_t>(size));
    return CheckPageData(page.Header, page.Data.data(), size, key, ignore_encrypted);
}

// Resets FLastError and resolves a negative size in place. Page 0 is the header and is never
// served as a page.
bool TPageFileManager::StartPageRequest(std::int32_t page_no, std::int32_t& size) {
    FLastError = 0;
    if (size < 0) size = GetPageDataSize();
    if (page_no < 1 || page_no >= FHeader.TOTALPageCount || size > GetPageDataSize()) {
        FLastError = kInvalidPageNo;
        return false;
    }
    return true;
}

// Written as count > total minus first, which cannot overflow. Example: with 10 pages and a first
// page of 8, at most 2 pages (8 and 9). A count of 0 or less gives an empty span with no error.
std::span<std::byte> TPageFileManager::BeginRun(std::int32_t first_page_no, std::int32_t count) {
    FLastError = 0;
    if (count <= 0) return {};
    if (first_page_no < 1 || count > FHeader.TOTALPageCount - first_page_no) {
        FLastError = kInvalidPageNo;
        return {};
    }
    const std::size_t bytes = static_cast<std::size_t>(FHeader.PageSize) * static_cast<std::size_t>(count);
    // The buffer only grows: growing a vector zero-fills the new bytes, a whole extra pass over a
    // long run that follows a short one.
    if (FRunImage.size() < bytes) FRunImage.resize(bytes);
    // The span views FRunImage and stays valid only until the next run request.
    return std::span<std::byte>(FRunImage).first(bytes);
}

// Returns how many pages were read, checked and accepted by take. The first failure stops the run
// with FLastError set, and a false from take stops it without setting one.
std::int32_t TPageFileManager::ReadPageRun(std::int32_t first_page_no, std::int32_t count, std::string_view password,
                                           const PageVisitor& take, const PageTarget& target) {
    const std::span<std::byte> run = BeginRun(first_page_no, count);
    if (run.empty()) return 0;
    const std::string_view key = KeyFor(password);
    const auto page_size = static_cast<std::size_t>(FHeader.PageSize);
    // Deciphered pages leave no plain text behind.
    struct Wiper {
        std::span<std::byte> image;
        bool enciphered;
        ~Wiper() {
            if (enciphered) SecureWipe(image.data(), image.size());
        }
    } wiper{run, !key.empty()};
    const std::int32_t got = TransferPages(first_page_no, run, false);
    const std::int32_t data_size = GetPageDataSize();
    for (std::int32_t k = 0; k < count; ++k) {
        const std::span<std::byte> image = run.subspan(page_size * static_cast<std::size_t>(k), page_size);
        // These are the bytes of page k that the single read actually delivered. Example: after
        // 2.5 pages, page 2 gets half a page and page 3 gets a negative count that is clamped to
        // 0.
        const std::int64_t stored = std::int64_t{got} - std::int64_t{k} * FHeader.PageSize;
        const std::int32_t page_got = ReadThroughJournal(
            first_page_no + k, image, static_cast<std::int32_t>(std::clamp<std::int64_t>(stored, 0, FHeader.PageSize)));
        if (page_got < FHeader.PageSize) {
            FLastError = page_got < kPageHeaderSize ? kShortHeaderRead : kShortDataRead;
            return k;
        }
        const TPageHeader header =
            TPageHeader::DecodeFrom(std::span<const std::byte, TPageHeader::kSize>(image.data(), TPageHeader::kSize));
        std::span<std::byte> data = image.subspan(TPageHeader::kSize);
        // Only plain pages with a known checksum type may go straight to a target, and the target
        // may return null to fall back to an in-run check.
        std::byte* const place = header.EncType == 0 && header.CrcType <= 1 && target ? target(k) : nullptr;
        if (place != nullptr) {
            // Checked while copied: the data is read once instead of twice.
            if (CopyWithChecksum(place, data.data(), data.size(), header.CrcType) != header.CRC) {
                FLastError = kChecksumMismatch;
                return k;
            }
            data = std::span<std::byte>(place, data.size());
        } else if (!CheckPageData(header, data.data(), data_size, key, false)) {
            return k;
        }
        if (!take(k, header, data)) return k;
    }
    return count;
}

// Enciphering works on page.Data in place, so the caller's buffer holds cipher text afterwards.
// The CRC is then taken over that enciphered data, matching the order CheckPageData checks in.
bool TPageFileManager::WritePage(TFFPage& page, std::int32_t page_no, std::int32_t size, std::string_view password,
                                 PageWrite how) {
    if (!StartPageRequest(page_no, size)) return false;
    const std::string_view key = KeyFor(password);
    if (size > 0) {
        if (page.Data.size() < static_cast<std::size_t>(size))
            throw Exception("TPageFileManager.WritePage - pData is nil.");
        std::byte* const data[] = {page.Data.data()};
        if (!EncipherPages(page.Header, data, size, key)) return false;
        page.Header.CRC = CalcChecksum(page.Data.data(), static_cast<std::size_t>(size), page.Header.CrcType);
    }
    // Header and data go out in one write, so a process killed between them cannot leave a page
    // whose header checksum belongs to other data.
    const auto total = static_cast<std::size_t>(kPageHeaderSize + size);
    FPageImage.resize(total);
    page.Header.EncodeTo(std::span<std::byte, TPageHeader::kSize>(FPageImage.data(), TPageHeader::kSize));
    if (size > 0) std::memcpy(FPageImage.data() + kPageHeaderSize, page.Data.data(), static_cast<std::size_t>(size));
    // An in-place rewrite records its new image first, so a killed write can be redone. Any other
    // write drops a stale record of the page, so that replay cannot overwrite the new data.
    if (FJournal) {
        if (how == PageWrite::InPlace) {
            if (!FJournal->Record(page_no, FPageImage, FStoredHeaderCrc, FHeader.PageSize) && FJournalWarning.empty())
                JournalFailed("a record could not be written");
        } else
            FJournal->Forget(page_no);
    }
    const std::int32_t written = TransferPages(page_no, FPageImage, true);
    // Fewer bytes than the header means the header itself is incomplete.
    if (written < kPageHeaderSize) {
        FLastError = kShortHeaderWrite;
        return false;
    }
    if (written < static_cast<std::int32_t>(total)) {
        FLastError = kShortDataWrite;
        return false;
    }
    return true;
}

// Every page gets the same header except for its CRC. fill writes each data area, all areas are
// enciphered together, and one write sends the whole run. Returns the number of pages written in
// full.
std::int32_t TPageFileManager::WritePageRun(std::int32_t first_page_no, std::int32_t count, std::string_view password,
                                            TPageHeader header, const PageFiller& fill) {
    const std::span<std::byte> run = BeginRun(first_page_no, count);
    if (run.empty()) return 0;
    const std::string_view key = KeyFor(password);
    const auto page_size = static_cast<std::size_t>(FHeader.PageSize);
    const std::int32_t data_size = GetPageDataSize();
    std::vector<std::byte*> data(static_cast<std::size_t>(count));
    for (std::size_t k = 0; k < data.size(); ++k) {
        data[k] = run.data() + page_size * k + kPageHeaderSize;
        fill(static_cast<std::int32_t>(k), std::span<std::byte>(data[k], static_cast<std::size_t>(data_size)));
    }
    if (!EncipherPages(header, data, data_size, key)) {
        SecureWipe(run.data(), run.size());  // the plain text
        return 0;
    }
    for (std::int32_t k = 0; k < count; ++k) {
        std::byte* image = run.data() + page_size * static_cast<std::size_t>(k);
        header.CRC = CalcChecksum(image + kPageHeaderSize, static_cast<std::size_t>(data_size), header.CrcType);
        header.EncodeTo(std::span<std::byte, TPageHeader::kSize>(image, TPageHeader::kSize));
        if (FJournal) FJournal->Forget(first_page_no + k);
    }
    const std::int32_t written = TransferPages(first_page_no, run, true);
    if (written < static_cast<std::int32_t>(run.size())) {
        // Example: with 4096-byte pages and 9000 bytes written, 808 bytes of the third page
        // arrived. That is a data error unless 808 is below the header size, and 2 pages are
        // reported.
        FLastError = written % FHeader.PageSize < kPageHeaderSize ? kShortHeaderWrite : kShortDataWrite;
        return written / FHeader.PageSize;
    }
    return count;
}

// A failed header save restores the page count in memory, but the file keeps its grown size.
bool TPageFileManager::AppendPages(std::int32_t count) {
    const std::int32_t old_total = FHeader.TOTALPageCount;
    if (!GrowFile(count)) return false;
    try {
        SaveSFHeader();
    } catch (const Exception&) {
        FHeader.TOTALPageCount = old_total;
        return false;
    }
    return true;
}

// Only grows the file and the in-memory page count; saving the header is the caller's task.
// Read-only, negative counts and totals above the int32 range are refused.
bool TPageFileManager::GrowFile(std::int32_t count) {
    if (count < 0 || FReadOnly) return false;
    const std::int64_t total = std::int64_t{FHeader.TOTALPageCount} + count;
    if (total > std::numeric_limits<std::int32_t>::max()) return false;
    const std::int64_t size = total * FHeader.PageSize;
    try {
        KSFSFile->SetSize(size);
        // SetSize is trusted only if the reported size matches.
        if (KSFSFile->Size() != size) return false;
    } catch (const Exception&) {
        return false;
    }
    FHeader.TOTALPageCount = static_cast<std::int32_t>(total);
    return true;
}

// A page buffer starts as a plain page with checksum type 0, NextPageNo -1 and a zeroed full-size
// data area.
void TPageFileManager::AllocPageBuffer(TFFPage& page) const {
    page.Header = TPageHeader{};
    page.Header.NextPageNo = -1;
    page.Header.EncType = 0;
    page.Header.CrcType = 0;
    page.Data.assign(static_cast<std::size_t>(GetPageDataSize()), std::byte{0});
}

// Swapping with an empty vector releases the capacity, which clear would keep.
void TPageFileManager::FreePageBuffer(TFFPage& page) { std::vector<std::byte>().swap(page.Data); }

// An unknown type returns false here, while EncodeBuffer throws for one.
bool TPageFileManager::DecodeBuffer(void* buffer, std::int32_t size, std::uint8_t enc_type, std::string_view password) {
    if (enc_type == 0) return true;
    if (enc_type != 1) return false;
    return CodeBuffer(buffer, size, password, false);
}

bool TPageFileManager::EncodeBuffer(void* buffer, std::int32_t size, std::uint8_t enc_type, std::string_view password) {
    if (enc_type == 0) return true;
    if (enc_type != 1) throw Exception("TPageFileManager.EncodeBuffer - Unknown encryption type");
    return CodeBuffer(buffer, size, password, true);
}

// The cipher comes from the cache for the key KeyFor derives from the password; any exception
// while coding counts as failure.
bool TPageFileManager::CodeBuffer(void* buffer, std::int32_t size, std::string_view password, bool encode) const {
    if (size < 0) return false;
    try {
        const TCipher_Rijndael cipher = FCiphers.Get(KeyFor(password));
        if (encode)
            cipher.EncodeBuffer(buffer, buffer, static_cast<std::size_t>(size));
        else
            cipher.DecodeBuffer(buffer, buffer, static_cast<std::size_t>(size));
    } catch (const std::exception&) {
        return false;  // an exception inside counts as failure
    }
    return true;
}

bool TPageFileManager::RenameFile(const std::string& new_name) {
    const bool renamed = KSFSFile->RenameFile(new_name);
    if (renamed) {
        // The name is taken back from the byte file rather than from new_name, and the journal
        // moves with it.
        FFileName = KSFSFile->FileName();
        if (FJournal) FJournal->MoveTo(FFileName);
    }
    return renamed;
}

bool TPageFileManager::DeleteFile() {
    const bool deleted = KSFSFile->DeleteFile();
    if (deleted && FJournal) FJournal->Discard();
    return deleted;
}

void TPageFileManager::FlushFileBuffers() { KSFSFile->FlushBuffers(); }

// The content is replaced first, and its journal record is dropped before the new header is
// loaded. The cipher cache is cleared and the key decoded again because the new header may carry
// another password header.
void TPageFileManager::LoadFromStream(TKSFSAbstractFile& stream) {
    KSFSFile->LoadFromStream(stream);
    if (FJournal) FJournal->Discard();  // its record belongs to the content just replaced
    LoadSFHeader();
    SecureWipe(FKey);
    FCiphers.Clear();
    if (FHeader.EncMethod != 0) DecodeVolumeKey(FHeader.PasswordHeader, FPassword, FKey);
}

std::int64_t TPageFileManager::DiskFree() const { return FInMemory ? FreeMemoryBytes() : DiskFreeBytes(FFileName); }

// Switching to memory drops the journal object. Switching back to disk starts a fresh journal
// after removing any stale journal file.
void TPageFileManager::SetInMemory(bool value) {
    KSFSFile->SetInMemory(value);
    FInMemory = value;
    if (value) {
        FJournal.reset();
    } else if (!FJournal) {
        TPageJournal::DeleteFor(FFileName);  // the file on disk was just written anew
        FJournal = std::make_unique<TPageJournal>(FFileName);
    }
}

}  // namespace kelo
