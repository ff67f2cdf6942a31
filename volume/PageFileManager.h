// TPageFileManager: owns a volume's byte file, creates or checks the volume header, keeps the
// volume key, and reads and writes single pages with their checksum and encryption.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exception.h"
#include "crypto/Cipher.h"
#include "volume/PageJournal.h"
#include "volume/VolumeFormat.h"

namespace kelo {

class TKSFSAbstractFile;
class TKSFSHugeFile;

// Page error codes left in FLastError by ReadPage / WritePage (0 = success).
constexpr std::int32_t kShortHeaderRead = -7, kShortHeaderWrite = -8, kShortDataRead = -9, kShortDataWrite = -10,
                       kChecksumMismatch = -11, kDecipherFailed = -12, kEncipherFailed = -13;
// A page number outside [1, TOTALPageCount) or a size beyond the page data size; numbered apart
// from the file-system codes (-6, -14 .. -23) that the volume copies page codes beside.
constexpr std::int32_t kInvalidPageNo = -24;

// Open-mode words of files: access in bits 0-1, sharing in bits 4-6, kFileModeCreate creates.
constexpr std::uint32_t kFileModeCreate = 0xFF00;
constexpr std::uint32_t fmOpenRead = 0x0000, fmOpenWrite = 0x0001, fmOpenReadWrite = 0x0002, fmShareExclusive = 0x0010,
                        fmShareDenyWrite = 0x0020, fmShareDenyRead = 0x0030, fmShareDenyNone = 0x0040;

// Order of writes. A writer may be killed at any moment; every change of the volume's structure
// therefore writes, in this order: new pages first (pages no stored structure points at yet:
// written Fresh, and beyond the stored TOTALPageCount while the volume grows), then pages
// rewritten in place through the page journal (a page that links or counts the new ones), and
// the volume header last. What goes away is unlinked first and freed after. A kill then leaves at
// worst pages marked in use that nothing references (leaked) or, for multi-part volumes, a
// leftover part file that the next writable open deletes. Growth: GrowFile, the new pages, the
// bitmaps, SaveSFHeader (TFreeSpaceManager::GetPages). Shrink: the smaller record or map first,
// the pages freed after, the byte file cut last (TFreeSpaceManager::FreePages, TKSFSHugeFile).
//
// How a page write reaches the volume. A page that holds something its owner shows (a directory
// or free-space page, a map page, a data page inside the file's size) is rewritten InPlace,
// through the page journal of a volume on disk; a page that holds nothing its owner shows yet (a
// page just taken from the free space, a page of a volume being built) is written Fresh.
enum class PageWrite : std::uint8_t { InPlace, Fresh };

constexpr std::int32_t kMinPageSize = 544;
// The smallest part size of a volume: the first part file holds its part header and the whole
// volume header (and, behind a program stub, the stub before them), so that a save of the header
// is one write to one file.
constexpr std::int64_t kMinVolumePartSize = 280 + 256;
constexpr std::int32_t kMaxPageSize = 1 << 20;

// Opening a volume failed because another opener, in this or another process, holds it (also
// after waiting VolumeOpenWait()): "TPageFileManager.Create - the database is in use by another
// program, file name = \"<file_name>\"".
class VolumeInUse : public Exception {
public:
    explicit VolumeInUse(const std::string& file_name);
};

// Process-wide: how long opening a volume waits while another opener holds it. The default, 0,
// fails at once.
std::chrono::milliseconds VolumeOpenWait();
void SetVolumeOpenWait(std::chrono::milliseconds wait);

// A volume on disk is locked for as long as its manager lives: an opening for writing (or
// creating) holds it exclusively, an opening for reading shares it with other readers only,
// whatever weaker sharing the mode word asks for. So there is one writer at a time, and a reader
// never sees a writer's change half-way. An opening that the lock refuses waits VolumeOpenWait()
// and then raises VolumeInUse.
class TPageFileManager {
public:
    // Opens (or with mode kFileModeCreate creates) the volume. part_file_size -1 = default.
    TPageFileManager(const std::string& file_name, std::uint32_t mode, std::string_view password,
                     std::string_view question, std::string_view answer, bool is_in_memory, std::int32_t page_size,
                     std::int32_t extent_page_count, std::int64_t part_file_size);
    ~TPageFileManager();
    TPageFileManager(const TPageFileManager&) = delete;
    TPageFileManager& operator=(const TPageFileManager&) = delete;

    // LoadSFHeader raises "TKSingleFileSystem.LoadHeader - Invalid KSFS file, header is corrupted."
    // unless InternalLoadHeader(0) accepts the header: signature, checksum, and sound geometry
    // and counters. A header save a killed writer left in the journal counts as the stored
    // header. SaveSFHeader does nothing on a read-only volume or when the stored header is the
    // same; a header that a cut write could tear (HeaderMayTear) goes through the journal.
    void LoadSFHeader();
    void SaveSFHeader();
    // Whether the stored volume header crosses a 4 KiB boundary of its file, where the kernel may
    // cut a killed writer's write (and a power loss a device's).
    bool HeaderMayTear() const;
    bool InternalLoadHeader(std::int64_t file_offset);

    // size -1 = the page data size; 0 = the 32-byte header only. An empty password means the
    // volume key; otherwise the given text is the key. A page number outside 1 .. TOTALPageCount-1
    // or a size beyond the page data size fails with kInvalidPageNo; an unknown CrcType reads as
    // a checksum mismatch. page.Data shorter than size raises "TPageFileManager.ReadPage - pData is nil."
    // (WritePage likewise).
    bool ReadPage(TFFPage& page, std::int32_t page_no, std::int32_t size, std::string_view password,
                  bool ignore_encrypted);
    // Takes page k of a run with its header and deciphered data; false stops the run.
    using PageVisitor = std::function<bool(std::int32_t k, const TPageHeader& header, std::span<std::byte> data)>;
    // Where page k of a run should go whole (the page data size), or nullptr.
    using PageTarget = std::function<std::byte*(std::int32_t k)>;
    // Reads the count pages from first_page_no on (whole data size each) in one transfer, checks
    // and deciphers each with the key as ReadPage does, and hands them to take in order. Returns
    // the number of pages taken: fewer than count when a page failed (LastError() tells why, 0
    // when take stopped the run). A page stored plain for which target names a place is checked
    // while it is copied there, in one pass, and take then gets it at that place; the place's
    // content is undefined when the check fails.
    std::int32_t ReadPageRun(std::int32_t first_page_no, std::int32_t count, std::string_view password,
                             const PageVisitor& take, const PageTarget& target = {});
    // Writes data into page k of a run (the page data size, in place).
    using PageFiller = std::function<void(std::int32_t k, std::span<std::byte> data)>;
    // Writes the count pages from first_page_no on Fresh in one transfer: each gets header (its
    // checksum computed) and the data fill puts in, enciphered as header.EncType says. Returns
    // the number of pages written whole; LastError() tells why a page was not.
    std::int32_t WritePageRun(std::int32_t first_page_no, std::int32_t count, std::string_view password,
                              TPageHeader header, const PageFiller& fill);
    // Leaves cipher text in page.Data when the page is enciphered.
    bool WritePage(TFFPage& page, std::int32_t page_no, std::int32_t size, std::string_view password,
                   PageWrite how = PageWrite::InPlace);
    // GrowFile and then SaveSFHeader. Fails (header unchanged) on a read-only volume or beyond
    // 2^31 - 1 pages.
    bool AppendPages(std::int32_t count);
    // Grows the byte file by count pages and counts them in the header in memory only, so that
    // they can be written before the header that counts them is stored (SaveSFHeader). Fails
    // (nothing counted) like AppendPages.
    bool GrowFile(std::int32_t count);
    // Why an opening for writing was kept read only here, empty when it was not: the first part
    // file of a volume made with a part size below kMinVolumePartSize cannot hold its header.
    const std::string& ReadOnlyReason() const { return FReadOnlyReason; }
    // A byte file whose chain of parts is broken (see TKSFSHugeFile::ChainFault) is opened
    // without writing anything. The volume then either found that nothing it uses was lost and
    // mends the chain (ending it at the last part read, deleting leftovers, and writing back a
    // page a killed writer left in the journal), or keeps the volume read only.
    void MendChain();
    void KeepReadOnly();
    void AllocPageBuffer(TFFPage& page) const;
    static void FreePageBuffer(TFFPage& page);
    std::int32_t GetPageDataSize() const { return FHeader.PageSize - static_cast<std::int32_t>(TPageHeader::kSize); }

    bool DecodeBuffer(void* buffer, std::int32_t size, std::uint8_t enc_type, std::string_view password);
    bool EncodeBuffer(void* buffer, std::int32_t size, std::uint8_t enc_type, std::string_view password);

    bool RenameFile(const std::string& new_name);
    bool DeleteFile();
    void FlushFileBuffers();
    // Replaces the content by a stream written by TKSFSHugeFile::SaveToStream, then reloads the
    // header and the key.
    void LoadFromStream(TKSFSAbstractFile& stream);
    std::int64_t DiskFree() const;

    bool InMemory() const { return FInMemory; }
    void SetInMemory(bool value);
    bool ReadOnly() const { return FReadOnly; }
    bool Exclusive() const { return FExclusive; }
    const std::string& FileName() const { return FFileName; }
    std::int32_t LastError() const { return FLastError; }
    const std::string& Key() const { return FKey; }
    // Why the page journal does not protect this opener, empty when it does: a journal file found
    // at opening was refused (see TPageJournal::Pending), or records cannot be written.
    const std::string& JournalWarning() const { return FJournalWarning; }
    // The free-space, directory and page-map managers change its counters and call SaveSFHeader.
    TSingleFileHeader& Header() { return FHeader; }
    TKSFSHugeFile& File() { return *KSFSFile; }

private:
    // Reads or writes bytes from the start of page page_no on; returns the bytes moved.
    std::int32_t TransferPages(std::int32_t page_no, std::span<std::byte> bytes, bool write);
    // Puts the page a killed writer left in the journal over image (read only); returns the bytes
    // of image now known, got of them read from the volume.
    std::int32_t ReadThroughJournal(std::int32_t page_no, std::span<std::byte> image, std::int32_t got) const;
    // Clears FLastError, turns size -1 into the page data size, and checks page number and size
    // (else FLastError kInvalidPageNo).
    bool StartPageRequest(std::int32_t page_no, std::int32_t& size);
    // The key text of a call: the password given, or the volume key.
    std::string_view KeyFor(std::string_view password) const {
        return password.empty() ? std::string_view(FKey) : password;
    }
    // Checks that the count pages from first_page_no on exist (else FLastError) and returns the
    // bytes of FRunImage that hold them; empty for an empty or invalid run.
    std::span<std::byte> BeginRun(std::int32_t first_page_no, std::int32_t count);
    // Enciphers size bytes of each page's data in place as header.EncType says (several pages at
    // once) and settles header.CrcType; sets FLastError on failure.
    bool EncipherPages(TPageHeader& header, std::span<std::byte* const> data, std::int32_t size, std::string_view key);
    // Verifies the checksum of size bytes of stored data and deciphers them in place unless
    // ignore_encrypted; sets FLastError on failure.
    bool CheckPageData(const TPageHeader& header, std::byte* data, std::int32_t size, std::string_view key,
                       bool ignore_encrypted);
    // Writes again the page (or header) a killed writer left in the journal, or, read only, keeps
    // it to read through. Raises when it cannot be written back.
    void ApplyJournal();
    void WriteBackJournaled(TJournalRecord& record);
    void JournalFailed(const std::string& why);
    // Enciphers or deciphers in place with the key text (empty = the volume key).
    bool CodeBuffer(void* buffer, std::int32_t size, std::string_view password, bool encode) const;

    std::unique_ptr<TKSFSHugeFile> KSFSFile;
    std::string FFileName;
    bool FInMemory = false;
    TSingleFileHeader FHeader;
    bool FReadOnly = false;
    bool FExclusive = false;
    std::string FKey;
    mutable CipherCache FCiphers;  // the page keys in use, wiped when the volume closes
    std::int32_t FLastError = 0;
    std::string FPassword;
    std::vector<std::byte> FPageImage;           // one page as stored (header and data), read or written whole
    std::vector<std::byte> FRunImage;            // consecutive pages as stored, read in one transfer
    std::array<std::byte, TSingleFileHeader::kSize> FStoredHeader{};  // the volume header as last read or written
    std::uint32_t FStoredHeaderCrc = 0;                               // its CRC-32
    std::unique_ptr<TPageJournal> FJournal;      // none for a volume in memory
    std::optional<TJournalRecord> FPendingPage;  // a killed writer's page (read through) or header, not yet written back
    std::string FJournalWarning;
    std::string FReadOnlyReason;
};

}  // namespace kelo
