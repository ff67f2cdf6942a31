// TPageJournal: makes rewriting a page in place whole-or-nothing for a writer that is killed.
//
// A volume page spans several pages of the OS page cache (pages follow the part header, so they
// are not aligned to them), and the kernel may stop a killed process's write between two of
// them: the page is left half old, half new, fails its checksum, and for a directory or
// free-space page the volume no longer opens. So before a page is rewritten in place, its new
// image goes to a side file "<volume>-journal" in a single write, together with a CRC-32 of the
// volume header as it is stored at that moment. The next opening of the volume finds that
// record and writes the image again (a read-only opener reads through it instead). A record whose
// own write was cut fails its CRC and is ignored: the page itself had not been touched yet. A
// record left from an earlier state of the volume does not match the stored header and is
// ignored too; and a page written without a record (a page new to its owner) first makes the
// journal forget a record for that page.
//
// Pages enciphered in the volume are journaled as stored, so the journal holds no plain text of
// an encrypted volume. A page record is not forced to the device before the rewrite: this
// protects against a killed process, not against power loss in the middle of a page write.
//
// The volume header (page 0) is journaled only where a write can tear it: where its 256 bytes
// cross a 4 KiB boundary of the file (behind a program stub). Its record holds the new header
// and the one it replaces and is forced to the device before the header is written, and the
// header is forced before the record is cleared; a header that is either of the two, or torn
// between them byte by byte, is taken as the new one at the next opening.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelo {

class PosixFile;

// Record layout at offset 0 of the journal file, little-endian:
//   0 8 signature "KTPGJRN1" | 8 4 page number | 12 4 image length | 16 4 volume page size |
//   20 4 CRC-32 of the stored volume header | 24 4 CRC-32 of bytes 0..23 and the image |
//   28 the page image as it goes to the volume (page header and data); for page 0, the new
//      volume header followed by the stored one it replaces
struct TJournalRecord {
    static constexpr std::size_t kHeaderSize = 28;
    static constexpr std::int32_t kVolumeHeaderPageNo = 0;
    std::int32_t PageNo = 0;
    std::int32_t PageSize = 0;
    std::uint32_t VolumeHeaderCrc = 0;
    std::vector<std::byte> Image;

    std::vector<std::byte> Encode() const;
    // Empty when the bytes are no whole, intact record.
    static std::optional<TJournalRecord> Decode(std::span<const std::byte> bytes);
};

class TPageJournal {
public:
    static std::string PathFor(const std::string& volume_file);
    // A journal file is deleted, or renamed along, with its volume by name.
    static void DeleteFor(const std::string& volume_file);
    static void RenameFor(const std::string& volume_file, const std::string& new_volume_file);

    explicit TPageJournal(const std::string& volume_file);
    // Deletes the journal file this opener created: it closes cleanly with nothing pending.
    ~TPageJournal();
    TPageJournal(const TPageJournal&) = delete;
    TPageJournal& operator=(const TPageJournal&) = delete;

    // The record a killed writer left, if it is intact and belongs to this volume as stored: the
    // file is a regular file (never read through a link) of the volume file's owner that nobody
    // else may write, and its image is at most one page of a known type, with a valid checksum,
    // for a page from 1 to total_pages - 1. A journal refused for any of these reasons sets refused
    // to why; a record cut by a kill, forgotten, or made for an older header is simply not applied,
    // nor is a record of the volume header (see PendingHeader).
    std::optional<TJournalRecord> Pending(std::uint32_t volume_header_crc, std::int32_t page_size,
                                          std::int32_t total_pages, std::string& refused) const;
    // The record of a header save a killed writer left, checked as Pending checks its file, when
    // stored (the volume header as read) is at every byte the old or the new header: the save was
    // cut anywhere, or done. Image then starts with the new header.
    std::optional<TJournalRecord> PendingHeader(std::span<const std::byte> stored, std::string& refused) const;
    // Whether records can be written: creates the file and deletes it again. False with why.
    bool CanRecord(std::string& why);
    // Writes the record for a rewrite of page_no; creates the file at the first record. False when
    // the journal cannot be written: the rewrite then goes ahead unprotected.
    bool Record(std::int32_t page_no, std::span<const std::byte> image, std::uint32_t volume_header_crc,
                std::int32_t page_size);
    // Writes the record for a save of the volume header from stored to header and forces it, with
    // the folder entry of a file it creates, to the device. False as for Record.
    bool RecordHeader(std::span<const std::byte> stored, std::span<const std::byte> header, std::int32_t page_size);
    // Before a write of page_no that is not recorded: a record for that page must not outlive it.
    void Forget(std::int32_t page_no);
    // Deletes the journal file (after a pending record has been applied, or with the volume).
    void Discard();
    // The volume now lives under another name: the file goes, the next record makes a new one.
    void MoveTo(const std::string& volume_file);

private:
    // The record in the file, after the checks of Pending on the file itself.
    std::optional<TJournalRecord> ReadRecord(std::string& refused) const;
    // Writes the record in FBuffer, creating the file for the first.
    bool WriteRecord(std::int32_t page_no);

    std::string FVolumeFile;
    std::string FPath;
    std::unique_ptr<PosixFile> FFile;  // open once this opener has written a record
    std::int32_t FRecordedPage = -1;   // the page of the record in the file, -1 none
    bool FEntryForced = false;         // the folder entry of the open file is on the device
    std::vector<std::byte> FBuffer;    // the record being written
};

}  // namespace kelo
