/*
 * Presents one logical file that may be spread over a chain of part files. Each part starts with a
 * PartHeader giving the part size and the bare name of the next part, and the first part may carry
 * a stub of other bytes before its header. TKSFSHugeFile maps a logical position to a part and an
 * offset inside it, adds parts as writes pass the end and drops trailing parts on shrink, so every
 * part but the last stays at the full part size. Parts are TKSFSDiskFile objects, which read and
 * write at a position they track themselves, or TKSFSMemoryFile objects holding a byte vector,
 * both used through TKSFSAbstractFile. Open follows the chain and records a break in FChainFault,
 * which blocks growth until EndChainAtLastPart ends the chain there; delete, rename and copy walk
 * the headers on disk through ReadChain, and a whole writable open on disk removes numbered part
 * files that no chain reaches.
 */
#include "volume/KSFSFile.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string_view>

#include "base/AnsiText.h"
#include "base/Exception.h"
#include "platform/FileSystem.h"
#include "platform/PosixFile.h"
#include "volume/VolumeFormat.h"

namespace kelo {

namespace {

// Held as Int64 so that it mixes with positions and sizes without casts.
constexpr std::int64_t kPartHeaderSize = static_cast<std::int64_t>(PartHeader::kSize);
// Part size used when the caller passes 0 or the filesystem default comes out as 0, and for FAT
// and FAT16 volumes.
constexpr std::int64_t kNoPartLimit = 2147483647;
// Buffer size for TKSFSAbstractFile::CopyFrom; a smaller count allocates only what it needs.
constexpr std::int32_t kAbstractCopyChunk = 61440;
// Buffer size for the whole-volume copy, save and load loops.
constexpr std::int32_t kHugeCopyChunk = 524288;
// Read size of one step of the stub scan in DetectStub.
constexpr std::int32_t kStubScanChunk = 65535;
// Logical positions stay far below the Int64 limit so that position + stub + count cannot overflow.
constexpr std::int64_t kMaxPosition = std::int64_t{1} << 62;

// Seeks, then reads exactly one header's worth of bytes. It returns false on a failed seek or a
// short read and leaves header as it was. Decoding does not judge the bytes, so callers must still
// check signature_ok.
bool ReadPartHeader(TKSFSAbstractFile& part, std::int64_t at, PartHeader& header) {
    std::array<std::byte, PartHeader::kSize> raw;
    constexpr auto size = static_cast<std::int32_t>(PartHeader::kSize);
    if (part.Seek(at, SeekOrigin::Beginning) != at || part.Read(raw.data(), size) != size) return false;
    header = PartHeader::DecodeFrom(raw);
    return true;
}

// Writes a fresh header holding part_size and next_name at offset at; an empty next_name marks the
// part as the end of the chain. It returns false when the seek lands elsewhere or the write comes
// up short.
bool WritePartHeader(TKSFSAbstractFile& part, std::int64_t at, std::int64_t part_size, const std::string& next_name) {
    PartHeader header;
    header.part_size = part_size;
    header.next_part_name = next_name;
    std::array<std::byte, PartHeader::kSize> raw;
    header.EncodeTo(raw);
    constexpr auto size = static_cast<std::int32_t>(PartHeader::kSize);
    return part.Seek(at, SeekOrigin::Beginning) == at && part.Write(raw.data(), size) == size;
}

// Every occurrence of from in text replaced by to, ignoring ASCII case.
std::string ReplaceText(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t i = 0;
    // Scans left to right and takes matches without overlap. For example, text "DATA.kfs2", from
    // "data.kfs" and to "arch.kfs" give "arch.kfs2". An empty from copies text unchanged; the
    // empty check keeps the loop from standing still.
    while (i < text.size()) {
        if (!from.empty() && i + from.size() <= text.size() && SameText(text.substr(i, from.size()), from)) {
            out += to;
            i += from.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

// Whether the file is what a part file is before its header was written whole: shorter than the
// header, it holds only the start of the signature, and it belongs to the volume's owner.
// owner -1: unknown.
bool IsCutPartStart(TKSFSAbstractFile& file, std::int64_t owner) {
    // A file already as long as a header is never a cut start, and an unknown owner (-1) disables
    // the test.
    const std::int64_t size = file.GetSize();
    if (size >= kPartHeaderSize || owner < 0) return false;
    const std::optional<DiskFileInfo> info = GetDiskFileInfo(file.FileName());
    if (!info || std::int64_t{info->owner} != owner) return false;
    // Only as many bytes as the file holds are compared. An empty file compares zero bytes and so
    // counts as a cut start once its owner matches.
    const auto compared = static_cast<std::int32_t>(std::min<std::int64_t>(size, PartHeader::kSignature.size()));
    std::array<char, PartHeader::kSignature.size()> start{};
    file.SetPosition(0);
    if (file.Read(start.data(), compared) != compared) return false;
    return PartHeader::kSignature.compare(0, static_cast<std::size_t>(compared), start.data(),
                                          static_cast<std::size_t>(compared)) == 0;
}

// An empty directory yields the bare name, so a name given without a directory keeps resolving
// against the working directory.
std::string JoinPath(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

}  // namespace

// ---- TKSFSAbstractFile ----

std::int64_t TKSFSAbstractFile::GetSize() {
    // Finds the size by seeking to the end and back. The caller's position is restored, and Seek
    // must return the new position for this to work.
    const std::int64_t position = Seek(0, SeekOrigin::Current);
    const std::int64_t size = Seek(0, SeekOrigin::End);
    Seek(position, SeekOrigin::Beginning);
    return size;
}

void TKSFSAbstractFile::ReadBuffer(void* buffer, std::int32_t count) {
    // All or nothing: a short read throws. A count of 0 never reaches Read.
    if (count != 0 && Read(buffer, count) != count) throw Exception("TKSFSAbstractFile.ReadBuffer - Stream read error");
}

void TKSFSAbstractFile::WriteBuffer(const void* buffer, std::int32_t count) {
    if (count != 0 && Write(buffer, count) != count)
        throw Exception("TKSFSAbstractFile.WriteBuffer - Stream write error");
}

// A count of 0 copies the whole source from its start. Any other count copies that many bytes from
// the source's current position to this file's current position. Failures throw through ReadBuffer
// and WriteBuffer, so a normal return always equals count.
std::int64_t TKSFSAbstractFile::CopyFrom(TKSFSAbstractFile& source, std::int64_t count) {
    if (count == 0) {
        source.SetPosition(0);
        count = source.GetSize();
    }
    // Example: count 100000 allocates 61440 bytes and copies 61440 and then 38560 bytes. An empty
    // source yields an empty buffer, and the loop never runs.
    std::vector<std::byte> buffer(static_cast<std::size_t>(std::min<std::int64_t>(count, kAbstractCopyChunk)));
    for (std::int64_t left = count; left > 0;) {
        const auto chunk = static_cast<std::int32_t>(std::min<std::int64_t>(left, kAbstractCopyChunk));
        source.ReadBuffer(buffer.data(), chunk);
        WriteBuffer(buffer.data(), chunk);
        left -= chunk;
    }
    return count;
}

// ---- TKSFSDiskFile ----

bool TKSFSDiskFile::Open(bool create) {
    // Any previous handle is dropped first, so a failed Open leaves the file closed with position
    // 0.
    FHandle.reset();
    position_ = 0;
    busy_ = false;
    // A share mode set through SetSharing wins over the one FExclusive implies.
    const OpenMode mode{FReadOnly ? FileAccess::Read : FileAccess::ReadWrite,
                        share_.value_or(FExclusive ? FileShare::Exclusive : FileShare::DenyNone)};
    try {
        // create false opens only an existing file. create true either creates a private file or
        // replaces the content of whatever is there.
        const FileCreation creation = !create          ? FileCreation::OpenExisting
                                      : FCreatePrivate ? FileCreation::CreatePrivate
                                                       : FileCreation::CreateAlways;
        // wait_, set through SetSharing, is handed to the platform open along with the mode.
        FHandle = PosixFile::Open(FFileName, mode, creation, wait_);
    } catch (const OsError& e) {
        // Busy() then tells a file held by another opener apart from any other failure. Every OS
        // error, busy or not, only yields false.
        busy_ = e.ErrorNumber() == PosixFile::kSharingViolation;
        return false;
    }
    return true;
}

// Closing also resets the position, so a reopen starts at 0 unless Reopen restores it.
void TKSFSDiskFile::Close() {
    FHandle.reset();
    position_ = 0;
}

void TKSFSDiskFile::FlushBuffers() {
    if (FHandle) FHandle->Flush();
}

// Reads are positional at position_, so the handle's own offset plays no part. The position moves
// by the bytes actually read, and a closed file or non-positive count reads nothing.
std::int32_t TKSFSDiskFile::Read(void* buffer, std::int32_t count) {
    if (!FHandle || count <= 0) return 0;
    const auto got = static_cast<std::int32_t>(FHandle->ReadAt(position_, buffer, static_cast<std::size_t>(count)));
    position_ += got;
    return got;
}

// Like Read, writes at position_ and advances only by what the handle reports as written.
std::int32_t TKSFSDiskFile::Write(const void* buffer, std::int32_t count) {
    if (!FHandle || count <= 0) return 0;
    const auto put = static_cast<std::int32_t>(FHandle->WriteAt(position_, buffer, static_cast<std::size_t>(count)));
    position_ += put;
    return put;
}

// End is measured from the handle's current size. A closed file, an overflowing sum or a negative
// target return -1 and leave the position unchanged.
std::int64_t TKSFSDiskFile::Seek(std::int64_t offset, SeekOrigin origin) {
    if (!FHandle) return -1;
    std::int64_t base = 0;
    if (origin == SeekOrigin::Current) base = position_;
    if (origin == SeekOrigin::End) base = FHandle->Size();
    std::int64_t target;
    if (__builtin_add_overflow(base, offset, &target) || target < 0) return -1;
    position_ = target;
    return position_;
}

// The position moves to the new end, so a later Write appends.
void TKSFSDiskFile::SetSize(std::int64_t size) {
    if (!FHandle) throw OsError("TKSFSDiskFile.SetSize - file is not open: " + FFileName, EBADF);
    FHandle->SetSize(size);
    position_ = size;
}

// Clearing the explicit share lets FExclusive choose the mode again, and Reopen applies it at once
// to an open file.
void TKSFSDiskFile::SetExclusive(bool value) {
    if (value == FExclusive) return;
    FExclusive = value;
    share_.reset();
    Reopen();
}

// Only recorded here; the next Open uses them.
void TKSFSDiskFile::SetSharing(FileShare share, std::chrono::milliseconds wait) {
    share_ = share;
    wait_ = wait;
}

void TKSFSDiskFile::SetReadOnly(bool value) {
    if (value == FReadOnly) return;
    FReadOnly = value;
    Reopen();
}

// A closed file stays closed. If the reopen fails, the handle stays empty and the position stays
// 0.
void TKSFSDiskFile::Reopen() {
    if (!FHandle) return;
    const std::int64_t position = position_;
    Close();
    if (Open(false)) position_ = position;
}

std::string TKSFSDiskFile::Directory() const { return ExtractFileDir(FFileName); }

// Lets a caller put its own OsFile around the open handle; nothing happens while the file is
// closed.
void TKSFSDiskFile::WrapHandle(const std::function<std::unique_ptr<OsFile>(std::unique_ptr<OsFile>)>& wrap) {
    if (FHandle) FHandle = wrap(std::move(FHandle));
}

// ---- TKSFSMemoryFile ----

bool TKSFSMemoryFile::Open(bool create) {
    // A memory file has nothing to open from, and emplace replaces any earlier content with an
    // empty vector.
    if (!create) throw Exception("TKSFSMemoryFile.Open - File cannot be open, only creation is available.");
    FStream.emplace();
    position_ = 0;
    return true;
}

std::int32_t TKSFSMemoryFile::Read(void* buffer, std::int32_t count) {
    if (!FStream || count <= 0) return 0;
    const auto size = static_cast<std::int64_t>(FStream->size());
    // A position at or past the end, which Seek allows, reads nothing rather than failing.
    if (position_ >= size) return 0;
    const auto got = static_cast<std::int32_t>(std::min<std::int64_t>(count, size - position_));
    std::memcpy(buffer, FStream->data() + position_, static_cast<std::size_t>(got));
    position_ += got;
    return got;
}

std::int32_t TKSFSMemoryFile::Write(const void* buffer, std::int32_t count) {
    if (!FStream || count <= 0) return 0;
    // The vector grows to the end of the write. Bytes between the old size and position_ become
    // zeros through resize.
    const std::int64_t end = position_ + count;
    try {
        // When the vector cannot grow, the write reports 0 bytes and nothing is copied or moved.
        if (end > static_cast<std::int64_t>(FStream->size())) FStream->resize(static_cast<std::size_t>(end));
    } catch (const std::bad_alloc&) {
        return 0;
    } catch (const std::length_error&) {
        return 0;
    }
    std::memcpy(FStream->data() + position_, buffer, static_cast<std::size_t>(count));
    position_ = end;
    return count;
}

// Same rules as the disk file, plus a cap at kMaxPosition. That cap keeps position_ + count in
// Write from overflowing.
std::int64_t TKSFSMemoryFile::Seek(std::int64_t offset, SeekOrigin origin) {
    if (!FStream) return -1;
    std::int64_t base = 0;
    if (origin == SeekOrigin::Current) base = position_;
    if (origin == SeekOrigin::End) base = static_cast<std::int64_t>(FStream->size());
    std::int64_t target;
    if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > kMaxPosition) return -1;
    position_ = target;
    return position_;
}

void TKSFSMemoryFile::SetSize(std::int64_t size) {
    if (!FStream) throw Exception("TKSFSMemoryFile.SetSize - File is not open.");
    try {
        FStream->resize(static_cast<std::size_t>(size));
    } catch (const std::exception&) {  // no memory, or a size beyond any vector
        throw Exception("TKSFSMemoryFile.SetSize - Out of memory for " + std::to_string(size) + " bytes.");
    }
    // The position moves to the new end, as with the disk file.
    position_ = size;
}

// ---- DefaultPartitionSize ----

std::int64_t DefaultPartitionSize(const std::string& file_name) {
    // Picks a part size from the filesystem under file_name: fixed limits for FAT32 and NTFS,
    // kNoPartLimit for FAT and FAT16, and the free space for FS_UDF, with a negative answer
    // clamped to 0. Any other filesystem gives 0, which the constructor turns into kNoPartLimit.
    const std::string system = FileSystemName(file_name);
    if (system == "FAT32") return 4294967295LL;
    if (system == "NTFS") return std::numeric_limits<std::int64_t>::max() - 1;
    if (system == "FAT16" || system == "FAT") return kNoPartLimit;  // no drive letters: never a floppy
    if (system == "FS_UDF") return std::max<std::int64_t>(DiskFreeBytes(file_name), 0);
    return 0;
}

// ---- TKSFSHugeFile ----

TKSFSHugeFile::TKSFSHugeFile(std::string file_name, bool read_only, bool exclusive, bool in_memory,
                             std::int64_t partition_size)
    : FFileName(std::move(file_name)), FExclusive(exclusive), FReadOnly(read_only), FInMemory(in_memory) {
    // -1 asks for the filesystem's default. 0, given or returned by the default, means
    // kNoPartLimit.
    if (partition_size == -1) partition_size = DefaultPartitionSize(FFileName);
    if (partition_size == 0) partition_size = kNoPartLimit;
    if (partition_size < kMinPartitionSize)
        throw Exception("File part size is too small. Minimal part size is " + std::to_string(kMinPartitionSize));
    // FPartitionDataSize is the data room of one part after its header. OpenPartChain later
    // replaces both values with what the first existing header says.
    FPartitionSize = partition_size;
    FPartitionDataSize = partition_size - kPartHeaderSize;
}

TKSFSHugeFile::~TKSFSHugeFile() = default;

// The stub is treated as data placed before position 0, so the first part holds FStubSize fewer
// data bytes. Example: data size 1000 and stub 200 map position 500 to part 0 at offset 500, while
// position 900 shifts to 1100 and lands in part 1 at offset 100.
TKSFSHugeFile::Location TKSFSHugeFile::LocatePosition(std::int64_t position) const {
    const std::int64_t shifted = position + FStubSize;
    Location at{static_cast<std::size_t>(shifted / FPartitionDataSize), shifted % FPartitionDataSize};
    if (at.index == 0) at.offset -= FStubSize;
    return at;
}

// The byte offset inside the part file: the part's header offset, then the header, then the data
// offset.
std::int64_t TKSFSHugeFile::PhysicalOffset(Location at) const {
    return HeaderOffset(at.index) + kPartHeaderSize + at.offset;
}

// Data bytes left in the part from at onward. Example: data size 1000 and stub 200 at part 0,
// offset 500 leave 300, the room for positions 500 to 799.
std::int64_t TKSFSHugeFile::Capacity(Location at) const {
    return FPartitionDataSize - at.offset - (at.index == 0 ? FStubSize : 0);
}

std::string TKSFSHugeFile::SiblingPath(const std::string& name) const {
    return JoinPath(ExtractFileDir(FFileName), name);
}

// Disk parts get the volume's sharing mode. Only the first part waits FLockWait for a lock; later
// parts fail at once when they are held.
std::unique_ptr<TKSFSAbstractFile> TKSFSHugeFile::NewPart(const std::string& path, bool in_memory) const {
    if (in_memory) return std::make_unique<TKSFSMemoryFile>(path, FReadOnly, FExclusive);
    auto part = std::make_unique<TKSFSDiskFile>(path, FReadOnly, FExclusive);
    if (FShare) part->SetSharing(*FShare, PartFiles.empty() ? FLockWait : std::chrono::milliseconds{0});
    return part;
}

void TKSFSHugeFile::SetSharing(FileShare share, std::chrono::milliseconds wait) {
    FShare = share;
    FLockWait = wait;
}

// Returns nullptr when the part cannot be opened and records in FBusy whether another opener held
// it.
std::unique_ptr<TKSFSAbstractFile> TKSFSHugeFile::OpenExistingPart(const std::string& path) {
    if (!FInMemory) {
        auto part = NewPart(path, false);
        if (!part->Open(false)) {
            FBusy = static_cast<TKSFSDiskFile&>(*part).Busy();
            return nullptr;
        }
        return part;
    }
    // An in-memory volume starts as a copy of the disk file; the disk file is released at once.
    TKSFSDiskFile disk(path, true, false);
    // The disk file is opened read-only under DenyWrite while it is copied. It closes when disk
    // goes out of scope at return.
    if (FShare) disk.SetSharing(FileShare::DenyWrite, PartFiles.empty() ? FLockWait : std::chrono::milliseconds{0});
    if (!disk.Open(false)) {
        FBusy = disk.Busy();
        return nullptr;
    }
    auto part = NewPart(path, true);
    part->Open(true);
    part->CopyFrom(disk, 0);
    return part;
}

// Opening an open file throws. create replaces whatever chain is on disk with one empty part.
// Otherwise the existing chain is followed, and ignore_errors accepts the parts that opened before
// a break. FSize, FPosition and IsFileOpen are set here whatever the branch, and the return value
// is the new IsFileOpen.
bool TKSFSHugeFile::Open(bool create, bool ignore_errors) {
    if (IsFileOpen) throw Exception("TKSFSHugeFile.InternalOpen - File is already open.");
    FBusy = false;
    bool result;
    // Reopening a closed in-memory file reuses the parts Close left in place.
    if (FInMemory && !PartFiles.empty() && !create) {
        result = true;  // a closed in-memory file keeps its content
    } else {
        // Leftover parts that are not in memory mean Close was skipped.
        if (!PartFiles.empty()) throw Exception("TKSFSHugeFile.InternalOpen - File was not closed.");
        if (create) {
            // A chain that another opener holds stays as it is.
            const bool deleted = DeleteFile();
            FStubSize = 0;
            FSize = 0;
            // DeleteFile fails both when it could not remove the chain and when no whole chain was
            // there. Only FBusy, which marks a chain held by another opener, stops the create.
            result = (deleted || !FBusy) && AddPartFile();
        } else {
            FStubSize = 0;
            FChainFault.clear();
            const bool whole = OpenPartChain();
            // With ignore_errors, a broken chain still opens when at least its first part opened.
            result = whole || (ignore_errors && !PartFiles.empty());
            FSize = 0;
            if (result) {
                // FSize is each part's length minus its header, minus the stub. Example: parts of
                // 1000 and 300 bytes with header size h and no stub give 1300 - 2h.
                for (const auto& part : PartFiles) FSize += part->GetSize() - kPartHeaderSize;
                FSize -= FStubSize;
                // A break that set no message of its own is described by the last part that did
                // open.
                if (!whole && FChainFault.empty())
                    FChainFault = "a part after \"" + ExtractFileName(PartFiles.back()->FileName()) + "\" is damaged";
                // Only a whole, writable chain on disk clears away numbered leftovers; a broken or
                // read-only one keeps them.
                if (whole && !FReadOnly && !FInMemory) RemoveLeftoverParts();
            } else {
                // A failed open leaves no parts behind, so a later Open does not take the file for
                // unclosed.
                PartFiles.clear();
                FChainFault.clear();
            }
        }
    }
    FPosition = 0;
    IsFileOpen = result;
    return result;
}

// Follows next_part_name from the first part. It returns true only when the chain ends at a header
// with an empty next name, within kMaxPartCount parts. Parts that opened are kept in PartFiles
// even on false, which Open's ignore_errors relies on. The seen set, seeded with the first name,
// rejects any name that loops back.
bool TKSFSHugeFile::OpenPartChain() {
    std::set<std::string> seen{ExtractFileName(FFileName)};
    std::string path = FFileName;
    while (PartFiles.size() < kMaxPartCount) {
        auto part = OpenExistingPart(path);
        if (!part) return false;
        const bool first = PartFiles.empty();
        // The stub is found before the first header is located, because the first header lies
        // after the stub.
        if (first) DetectStub(*part);
        const std::int64_t length = part->GetSize();
        const std::int64_t header_at = HeaderOffset(PartFiles.size());
        PartHeader header;
        // Each part must hold a whole header at its header offset, and that header must carry the
        // signature.
        if (length - header_at < kPartHeaderSize || !ReadPartHeader(*part, header_at, header) || !header.signature_ok)
            return false;
        if (first) {
            // The part size comes from the file: it must leave room for data after the stub.
            if (header.part_size < kMinPartitionSize || FStubSize >= header.part_size - kPartHeaderSize) return false;
            FPartitionSize = header.part_size;
            FPartitionDataSize = FPartitionSize - kPartHeaderSize;
        } else if (header.part_size != FPartitionSize) {
            return false;
        }
        // A part longer than the part size cannot be mapped by LocatePosition and is refused.
        if (length > FPartitionSize) return false;
        const std::string& next = header.next_part_name;
        if (!next.empty()) {
            // The next one must be a fresh bare name.
            if (!IsValidNextPartName(next) || !seen.insert(next).second) return false;
            // Only the last part may be short. A part cut short, or one whose successor is missing,
            // still holds its bytes at their places: it stays, and the chain ends there broken.
            if (length != FPartitionSize || !IsRegularDiskFile(SiblingPath(next))) {
                // The part is still kept, so its data and the data before it stay readable while
                // Open reports the break.
                FChainFault = length != FPartitionSize
                                  ? "part \"" + ExtractFileName(part->FileName()) + "\" is cut short"
                                  : "part \"" + next + "\" is missing";
                PartFiles.push_back(std::move(part));
                return false;
            }
        }
        PartFiles.push_back(std::move(part));
        if (next.empty()) return true;
        // Names in headers are bare, so the next part is looked for next to the first one.
        path = SiblingPath(next);
    }
    return false;
}

// Finds where the first part's header starts when the file does not begin with one. A candidate
// must show the 4-byte signature, a header that decodes with a valid signature, and then the
// 8-byte volume signature right after the header. With no candidate found, FStubSize stays 0.
void TKSFSHugeFile::DetectStub(TKSFSAbstractFile& part) {
    FStubSize = 0;
    PartHeader header;
    // A file that starts with a part header has no stub (a program never starts with the signature).
    if (ReadPartHeader(part, 0, header) && header.signature_ok) return;
    const std::int64_t length = part.GetSize();
    constexpr std::int64_t kProbe = kPartHeaderSize + 8;
    std::vector<std::byte> chunk(kStubScanChunk);
    // Chunks overlap by 3 bytes so that a signature across a chunk border is found too.
    for (std::int64_t start = 0; start < length; start += kStubScanChunk - 3) {
        part.SetPosition(start);
        const std::int32_t got = part.Read(chunk.data(), kStubScanChunk);
        for (std::int32_t i = 0; i + 4 <= got; ++i) {
            // Only the first 4 signature bytes are matched here; the full check follows on the
            // probe.
            if (std::memcmp(chunk.data() + i, PartHeader::kSignature.data(), 4) != 0) continue;
            const std::int64_t candidate = start + i;
            // Too few bytes left for a header plus the volume signature.
            if (length - candidate < kProbe) continue;
            std::array<std::byte, kProbe> probe;
            part.SetPosition(candidate);
            if (part.Read(probe.data(), kProbe) != kProbe) continue;
            const PartHeader found = PartHeader::DecodeFrom(std::span(probe).first<PartHeader::kSize>());
            if (found.signature_ok && std::memcmp(probe.data() + kPartHeaderSize, kVolumeSignature.data(), 8) == 0) {
                FStubSize = candidate;
                return;
            }
        }
        // A short read means the end of the file has been scanned.
        if (got < kStubScanChunk) return;
    }
}

// Appends one part to the chain. The new part's name is picked by the numbering rule, its owner
// and permissions come from the first part, and its header is written before the previous header
// names it. The function returns false, leaving nothing behind, when the chain is full or broken,
// the name is invalid, or the create or a header write fails.
bool TKSFSHugeFile::AddPartFile() {
    const std::size_t index = PartFiles.size();
    // A broken chain never grows: a new part would be linked in place of the missing one.
    if (index >= kMaxPartCount || !FChainFault.empty()) return false;
    std::string path = FFileName;
    if (index > 0) {
        const auto used = [&](const std::string& candidate) {
            return std::any_of(PartFiles.begin(), PartFiles.end(),
                               [&](const auto& part) { return part->FileName() == candidate; }) ||
                   (!FInMemory && DiskFileExists(candidate));
        };
        // Numbering starts at the part's index and skips every name already in the chain or on
        // disk. Example: "v.kfs" with two parts tries "v.kfs2", then "v.kfs3" if that file exists.
        // FPartStem, when set, replaces the file name as the stem.
        for (std::size_t number = index;; ++number) {
            path = (FPartStem.empty() ? FFileName : FPartStem) + std::to_string(number);
            if (!used(path)) break;
        }
        // The name goes into the previous header, so it must pass the same check the chain reader
        // applies.
        if (!IsValidNextPartName(ExtractFileName(path))) return false;
    }
    auto part = NewPart(path, FInMemory);
    // A later part takes the owner and permissions of the first: made private, then opened up to
    // them, so that nobody else reads it before it carries what the first part allows.
    std::optional<DiskFileInfo> first;
    if (index > 0 && !FInMemory) {
        first = GetDiskFileInfo(PartFiles[0]->FileName());
        static_cast<TKSFSDiskFile&>(*part).SetCreatePrivate(true);
    }
    if (!part->Open(true)) {
        if (!FInMemory) FBusy = static_cast<TKSFSDiskFile&>(*part).Busy();
        return false;
    }
    if (first) {
        SetDiskFileOwner(path, *first);
        SetDiskFileMode(path, first->mode);
    }
    // The new part gets an end-of-chain header before the previous part is rewritten to name it. A
    // chain on disk therefore never names a part without a header.
    if (!WritePartHeader(*part, HeaderOffset(index), FPartitionSize, {}) ||
        (index > 0 &&
         !WritePartHeader(*PartFiles.back(), HeaderOffset(index - 1), FPartitionSize, ExtractFileName(path)))) {
        // The handle is closed before the file is deleted.
        part.reset();
        if (!FInMemory) DeleteDiskFile(path);
        return false;
    }
    PartFiles.push_back(std::move(part));
    return true;
}

void TKSFSHugeFile::DeleteLastPartFile() {
    if (PartFiles.size() <= 1) throw Exception("TKSFSHugeFile.DeleteLastPartFile - No parts to delete.");
    // The previous part stops naming the last one before that one goes: a process killed in
    // between leaves a leftover part that the next writable open deletes, never a chain naming a
    // missing file.
    const std::size_t previous = PartFiles.size() - 2;
    if (!WritePartHeader(*PartFiles[previous], HeaderOffset(previous), FPartitionSize, {}))
        throw OsError("TKSFSHugeFile.DeleteLastPartFile - Cannot end the chain at " + PartFiles[previous]->FileName(),
                      errno);
    const std::string path = PartFiles.back()->FileName();
    // Popping closes the part before its file is deleted.
    PartFiles.pop_back();
    if (!FInMemory) DeleteDiskFile(path);
}

// Accepts a broken chain as ending at its last open part. The last header's next name is cleared,
// which lets AddPartFile grow the chain again, and stray parts on disk are removed. Read-only
// files, closed files and whole chains are left as they are.
void TKSFSHugeFile::EndChainAtLastPart() {
    if (FReadOnly || PartFiles.empty() || FChainFault.empty()) return;
    const std::size_t last = PartFiles.size() - 1;
    if (!WritePartHeader(*PartFiles[last], HeaderOffset(last), FPartitionSize, {}))
        throw OsError("TKSFSHugeFile.EndChainAtLastPart - Cannot end the chain at " + PartFiles[last]->FileName(),
                      errno);
    FChainFault.clear();
    if (!FInMemory) RemoveLeftoverParts();
}

void TKSFSHugeFile::RemoveLeftoverParts() {
    // Parts are named by the numbering rule, so a leftover one (a part created by a growth that
    // was killed before the chain named it, the last part of a killed shrink, a part stranded
    // after a gap) is one of the numbered names next to the chain. A file is deleted only when it
    // is a part of this chain's size that neither this chain nor another volume reaches.
    std::set<std::string> reached;
    std::vector<std::string> starts;  // names reached by a chain, to follow
    // Open parts are reached, and the names their headers give are followed. In a broken chain
    // such a name may point to a part that never opened.
    for (std::size_t i = 0; i < PartFiles.size(); ++i) {
        reached.insert(PartFiles[i]->FileName());
        PartHeader header;
        if (ReadPartHeader(*PartFiles[i], HeaderOffset(i), header) && !header.next_part_name.empty())
            starts.push_back(SiblingPath(header.next_part_name));
    }
    struct Found {
        std::string next;  // the path its header names, empty for none
        bool leftover = false;
    };
    std::map<std::string, Found> found;
    // The first part's owner decides which cut part starts belong to this volume; -1 turns that
    // test off.
    const std::optional<DiskFileInfo> first_info = GetDiskFileInfo(FFileName);
    const std::int64_t first_owner = first_info ? std::int64_t{first_info->owner} : -1;
    // Parts stranded after a gap lie a few numbers further on.
    constexpr std::size_t kGapLimit = 16;
    // Probes FFileName followed by 1, 2 and so on, at least through the chain's length, and stops
    // after 16 numbers in a row are missing. Example: three parts and no numbered files after them
    // stop the probe after the name ending in 19.
    for (std::size_t number = 1, missing = 0; missing < kGapLimit || number <= PartFiles.size(); ++number) {
        const std::string path = FFileName + std::to_string(number);
        if (!DiskFileExists(path)) {
            ++missing;
            continue;
        }
        missing = 0;
        TKSFSDiskFile part(path, true, false);
        PartHeader header;
        // Parts of this chain, non-regular files and files that cannot be opened are never
        // candidates.
        if (reached.count(path) != 0 || !IsRegularDiskFile(path) || !part.Open(false)) continue;
        if (IsCutPartStart(part, first_owner)) {
            found[path].leftover = true;  // a growth killed before the new part's header was whole
            continue;
        }
        // Numbered files are never first parts, so their header is looked for at offset 0 with no
        // stub.
        if (!ReadPartHeader(part, 0, header) || !header.signature_ok) continue;
        std::array<std::byte, 8> volume_start{};
        const bool starts_volume =
            part.Read(volume_start.data(), 8) == 8 && std::memcmp(volume_start.data(), kVolumeSignature.data(), 8) == 0;
        Found& f = found[path];
        if (!header.next_part_name.empty()) f.next = SiblingPath(header.next_part_name);
        // A leftover has this chain's part size, is no longer than a part, and is not the start of
        // another volume, which would have the volume signature right after its header.
        f.leftover = header.part_size == FPartitionSize && part.GetSize() <= FPartitionSize && !starts_volume;
        // A part kept for any reason passes on reach to the part it names.
        if (!f.leftover && !f.next.empty()) starts.push_back(f.next);
    }
    // What a chain reaches stays, following the names from part to part.
    while (!starts.empty()) {
        const std::string path = starts.back();
        starts.pop_back();
        // Inserting into reached both marks the name and ends any loop.
        if (!reached.insert(path).second) continue;
        const auto it = found.find(path);
        if (it != found.end() && !it->second.next.empty()) starts.push_back(it->second.next);
    }
    // Only found files that were judged leftovers and that no chain reaches are deleted.
    for (const auto& [path, f] : found)
        if (f.leftover && reached.count(path) == 0) DeleteDiskFile(path);
}

void TKSFSHugeFile::Close() {
    // Only position and open state are reset for an in-memory file; its parts and size stay.
    FPosition = 0;
    IsFileOpen = false;
    if (FInMemory) return;  // the parts keep the content for the next Open
    PartFiles.clear();
    FSize = 0;
}

void TKSFSHugeFile::FlushBuffers() {
    for (const auto& part : PartFiles) part->FlushBuffers();
}

// Throws when a Seek left the position beyond the end. Otherwise it reads at most up to FSize, one
// part at a time, each step bounded by Capacity. A part that is missing or reads short ends the
// loop, and the bytes read so far are returned.
std::int32_t TKSFSHugeFile::Read(void* buffer, std::int32_t count) {
    if (FPosition > FSize) throw Exception("TKSFSHugeFile.Read - Stream read error.");
    if (count <= 0) return 0;
    const auto wanted = static_cast<std::int32_t>(std::min<std::int64_t>(count, FSize - FPosition));
    auto* out = static_cast<std::byte*>(buffer);
    std::int32_t done = 0;
    while (done < wanted) {
        const Location at = LocatePosition(FPosition);
        // A broken chain opened with ignore_errors can end before FSize says; reading stops there.
        if (at.index >= PartFiles.size()) break;
        const auto chunk = static_cast<std::int32_t>(std::min<std::int64_t>(wanted - done, Capacity(at)));
        TKSFSAbstractFile& part = *PartFiles[at.index];
        if (part.Seek(PhysicalOffset(at), SeekOrigin::Beginning) < 0) break;
        const std::int32_t got = part.Read(out + done, chunk);
        done += got;
        FPosition += got;
        if (got < chunk) break;
    }
    return done;
}

std::int32_t TKSFSHugeFile::Write(const void* buffer, std::int32_t count) {
    // A read-only or closed file, a non-positive count or a position past kMaxPosition write
    // nothing rather than throw.
    if (count <= 0 || FReadOnly || !IsFileOpen || FPosition > kMaxPosition) return 0;
    // A write after a Seek past the end first extends the file to the position, which fills the
    // gap through the parts' own SetSize.
    if (FPosition > FSize) {
        const std::int64_t target = FPosition;
        try {
            SetSize(target);
        } catch (const Exception&) {
            return 0;
        }
        // SetSize leaves FPosition at the new size, so any other value means the extension did not
        // happen.
        if (FPosition != target) return 0;
    }
    const auto* in = static_cast<const std::byte*>(buffer);
    std::int32_t done = 0;
    while (done < count) {
        const Location at = LocatePosition(FPosition);
        // Reaching the first byte after the last part adds a part. When AddPartFile refuses, for
        // example in a broken chain or at kMaxPartCount, the bytes written so far are returned.
        if (at.index == PartFiles.size() && !AddPartFile()) break;
        const auto chunk = static_cast<std::int32_t>(std::min<std::int64_t>(count - done, Capacity(at)));
        TKSFSAbstractFile& part = *PartFiles[at.index];
        if (part.Seek(PhysicalOffset(at), SeekOrigin::Beginning) < 0) break;
        const std::int32_t put = part.Write(in + done, chunk);
        done += put;
        FPosition += put;
        // FSize grows only when the write passes the old end.
        FSize = std::max(FSize, FPosition);
        if (put < chunk) break;
    }
    return done;
}

void TKSFSHugeFile::ReadBuffer(void* buffer, std::int32_t count) {
    // All or nothing over the spanning Read; a short read throws.
    if (count != 0 && Read(buffer, count) != count) throw Exception("TKSFSHugeFile.ReadBuffer - Stream read error.");
}

void TKSFSHugeFile::WriteBuffer(const void* buffer, std::int32_t count) {
    if (count != 0 && Write(buffer, count) != count) throw Exception("TKSFSHugeFile.WriteBuffer - Stream write error.");
}

// Any origin may move the position past FSize, up to kMaxPosition. The part holding the new
// position is positioned too, but Read and Write seek again on every step.
std::int64_t TKSFSHugeFile::Seek(std::int64_t offset, SeekOrigin origin) {
    std::int64_t base = 0;
    if (origin == SeekOrigin::Current) base = FPosition;
    if (origin == SeekOrigin::End) base = FSize;
    std::int64_t target;
    // Refused for every origin: a position before the start of the file.
    if (__builtin_add_overflow(base, offset, &target) || target < 0)
        throw Exception("TKSFSHugeFile.Seek - Offset < 0 from file beginning.");
    if (target > kMaxPosition) throw Exception("TKSFSHugeFile.Seek - Offset beyond the largest file size.");
    FPosition = target;
    if (FPosition <= FSize) {
        const Location at = LocatePosition(FPosition);
        if (at.index < PartFiles.size()) PartFiles[at.index]->Seek(PhysicalOffset(at), SeekOrigin::Beginning);
    }
    return FPosition;
}

// Growing fills the current last part to the full part size before each new part is added, so
// earlier parts keep the length OpenPartChain requires. Shrinking deletes trailing parts past the
// target part. Either way the target part is then cut or extended to the physical end of the new
// size, and the position moves to that end.
void TKSFSHugeFile::SetSize(std::int64_t size) {
    if (!IsFileOpen) throw Exception("TKSFSHugeFile.SetSize - File is not open.");
    if (FReadOnly) throw Exception("TKSFSHugeFile.SetSize - File is read only.");
    if (size < 0 || size > kMaxPosition)
        throw Exception("TKSFSHugeFile.SetSize - Invalid size " + std::to_string(size));
    // Example: data size 1000, no stub, and size 2500 give part 2 at offset 500; three parts
    // result, the last ending 500 bytes after its header.
    const Location at = LocatePosition(size);
    if (size >= FSize) {
        while (PartFiles.size() <= at.index) {
            if (!PartFiles.empty()) PartFiles.back()->SetSize(FPartitionSize);
            if (!AddPartFile()) throw OsError("TKSFSHugeFile.SetSize - Cannot create a part of " + FFileName, errno);
        }
    } else {
        while (PartFiles.size() - 1 > at.index) DeleteLastPartFile();
    }
    PartFiles[at.index]->SetSize(PhysicalOffset(at));
    FSize = size;
    FPosition = size;
}

// Converts each part between memory and disk in place. The bytes and each part's position carry
// over, and converting to disk creates the files. A failure part way through throws and leaves
// FInMemory unchanged, with the parts before it already converted.
void TKSFSHugeFile::SetInMemory(bool value) {
    if (value == FInMemory) return;
    for (auto& part : PartFiles) {
        auto converted = NewPart(part->FileName(), value);
        if (!converted->Open(true))
            throw OsError("TKSFSHugeFile.SetInMemory - Cannot create file " + part->FileName(), errno);
        const std::int64_t position = part->GetPosition();
        converted->CopyFrom(*part, 0);
        converted->SetPosition(position);
        part = std::move(converted);
    }
    FInMemory = value;
}

// Empties this file with SetSize(0), then copies count bytes from the source's position, or the
// whole source when count is 0. It stops on a short read or write. Both positions are restored
// afterwards, and the bytes written are returned.
std::int64_t TKSFSHugeFile::CopyFrom(TKSFSHugeFile& source, std::int64_t count) {
    const std::int64_t source_position = source.FPosition, position = FPosition;
    if (count == 0) {
        source.Seek(0, SeekOrigin::Beginning);
        count = source.FSize;
    }
    SetSize(0);
    std::vector<std::byte> buffer(kHugeCopyChunk);
    std::int64_t copied = 0;
    while (copied < count) {
        const auto chunk = static_cast<std::int32_t>(std::min<std::int64_t>(count - copied, kHugeCopyChunk));
        const std::int32_t got = source.Read(buffer.data(), chunk);
        const std::int32_t put = Write(buffer.data(), got);
        copied += put;
        if (got < chunk || put < got) break;
    }
    source.Seek(source_position, SeekOrigin::Beginning);
    Seek(position, SeekOrigin::Beginning);
    return copied;
}

// Writes a header carrying only the part size, with no next name, then every byte of the volume,
// so the stream holds the volume as a single part. The positions of the volume and of the stream
// are put back afterwards.
void TKSFSHugeFile::SaveToStream(TKSFSAbstractFile& stream) {
    const std::int64_t position = FPosition, stream_position = stream.GetPosition();
    PartHeader header;
    header.part_size = FPartitionSize;
    std::array<std::byte, PartHeader::kSize> raw;
    header.EncodeTo(raw);
    stream.WriteBuffer(raw.data(), static_cast<std::int32_t>(raw.size()));
    Seek(0, SeekOrigin::Beginning);
    std::vector<std::byte> buffer(kHugeCopyChunk);
    while (FPosition < FSize) {
        const std::int32_t got = Read(buffer.data(), kHugeCopyChunk);
        if (got <= 0) throw Exception("TKSFSHugeFile.ReadBuffer - Stream read error.");
        stream.WriteBuffer(buffer.data(), got);
    }
    Seek(position, SeekOrigin::Beginning);
    stream.SetPosition(stream_position);
}

// The inverse of SaveToStream for a stream saved at its start. The header at offset 0 must carry
// the signature, and the rest of the stream then replaces this file's content. The part size in
// the stream's header is not applied.
void TKSFSHugeFile::LoadFromStream(TKSFSAbstractFile& stream) {
    const std::int64_t position = FPosition, stream_position = stream.GetPosition();
    std::array<std::byte, PartHeader::kSize> raw;
    stream.SetPosition(0);
    if (stream.Read(raw.data(), static_cast<std::int32_t>(raw.size())) != static_cast<std::int32_t>(raw.size()) ||
        !PartHeader::DecodeFrom(raw).signature_ok)
        throw Exception("TKSFSHugeFile.LoadFromStream - header corrupted or this is not KSFS file.");
    SetSize(0);
    std::vector<std::byte> buffer(kHugeCopyChunk);
    for (;;) {
        const std::int32_t got = stream.Read(buffer.data(), kHugeCopyChunk);
        if (got <= 0) break;
        WriteBuffer(buffer.data(), got);
    }
    Seek(position, SeekOrigin::Beginning);
    stream.SetPosition(stream_position);
}

// Reads only the headers on disk, filling links in chain order, and returns true only when the
// chain ends cleanly. A stopping part stays out of links when it fails to open or its header fails
// the checks, and is kept when its next name is bad or names a non-regular file. ends_at_missing
// reports a next name whose file does not exist at all.
bool TKSFSHugeFile::ReadChain(std::vector<ChainLink>& links, bool exclusive, bool* ends_at_missing) {
    links.clear();
    std::set<std::string> seen{ExtractFileName(FFileName)};
    std::string path = FFileName;
    for (std::size_t index = 0; index < kMaxPartCount; ++index) {
        // The open parts answer for themselves: a second opener could be refused by their sharing mode.
        std::unique_ptr<TKSFSDiskFile> temporary;
        TKSFSAbstractFile* part = nullptr;
        if (IsFileOpen && index < PartFiles.size()) {
            part = PartFiles[index].get();
        } else {
            temporary = std::make_unique<TKSFSDiskFile>(path, true, exclusive);
            // With exclusive, the first part is opened under an exclusive share, so a volume
            // another opener holds fails here and sets FBusy.
            if (exclusive && index == 0 && FShare) temporary->SetSharing(FileShare::Exclusive, FLockWait);
            if (!temporary->Open(false)) {
                if (index == 0) FBusy = temporary->Busy();
                return false;
            }
            part = temporary.get();
        }
        PartHeader header;
        if (!ReadPartHeader(*part, HeaderOffset(index), header) || !header.signature_ok) return false;
        // The first part's size must reach the minimum, and every later part must repeat it.
        if (index == 0 ? header.part_size < kMinPartitionSize : header.part_size != links[0].header.part_size)
            return false;
        links.push_back({path, header});
        const std::string& next = header.next_part_name;
        if (next.empty()) return true;
        if (!IsValidNextPartName(next) || !seen.insert(next).second) return false;
        path = SiblingPath(next);
        if (!IsRegularDiskFile(path)) {
            if (ends_at_missing != nullptr) *ends_at_missing = !DiskFileExists(path);
            return false;
        }
    }
    return false;
}

// An in-memory file just drops its parts. On disk the file is closed, every part the exclusive
// ReadChain listed is deleted, and the first deletion that fails stops with false. True means a
// whole chain was read and all its parts are gone.
bool TKSFSHugeFile::DeleteFile() {
    if (FInMemory) {
        PartFiles.clear();
        IsFileOpen = false;
        FSize = FPosition = 0;
        return true;
    }
    if (IsFileOpen) Close();
    // Exclusive reads: a part that another opener holds is not deleted.
    std::vector<ChainLink> links;
    const bool whole = ReadChain(links, true);
    for (const ChainLink& link : links)
        if (!DeleteDiskFile(link.path)) return false;
    return whole;
}

// Every part name has the old base name replaced by the new one, ignoring case; for example
// "data.kfs" to "arch.kfs" turns "data.kfs2" into "arch.kfs2". A chain that ends at a missing part
// is still renamed. The first part is renamed first, then each later part is renamed and its
// predecessor's header rewritten to name it.
bool TKSFSHugeFile::RenameFile(const std::string& new_name) {
    const std::string old_base = ExtractFileName(FFileName), new_base = ExtractFileName(new_name);
    if (!IsValidNextPartName(new_base) || new_base.empty()) return false;
    const auto renamed = [&](const std::string& name) { return ReplaceText(name, old_base, new_base); };
    if (FInMemory) {
        // An in-memory volume renames its parts and rewrites their headers without touching the
        // disk.
        if (PartFiles.empty()) throw Exception("TKSFSHugeFile.RenameFile - No memory files exist.");
        FFileName = SiblingPath(new_base);
        for (std::size_t i = 0; i < PartFiles.size(); ++i) {
            PartFiles[i]->SetFileName(renamed(PartFiles[i]->FileName()));
            if (i + 1 < PartFiles.size() && !WritePartHeader(*PartFiles[i], HeaderOffset(i), FPartitionSize,
                                                             ExtractFileName(renamed(PartFiles[i + 1]->FileName()))))
                return false;
        }
        return true;
    }
    // Exclusive reads: a volume that another opener holds keeps its name.
    std::vector<ChainLink> links;
    // A chain that ends at a missing part moves the parts that are there.
    bool ends_at_missing = false;
    // A chain that is neither whole nor cut at a missing part keeps its name.
    if (!ReadChain(links, true, &ends_at_missing) && !ends_at_missing) return false;
    // All new names are checked before any file is renamed.
    for (std::size_t i = 1; i < links.size(); ++i)
        if (!IsValidNextPartName(renamed(links[i - 1].header.next_part_name))) return false;
    const std::string new_path = SiblingPath(new_base);
    if (!RenameDiskFile(FFileName, new_path)) return false;
    FFileName = new_path;
    links[0].path = new_path;
    if (!PartFiles.empty()) PartFiles[0]->SetFileName(new_path);
    for (std::size_t i = 1; i < links.size(); ++i) {
        const std::string new_next = renamed(links[i - 1].header.next_part_name);
        const std::string target = SiblingPath(new_next);
        if (!RenameDiskFile(links[i].path, target)) return false;
        std::unique_ptr<TKSFSDiskFile> temporary;
        TKSFSAbstractFile* previous = nullptr;
        if (IsFileOpen && i - 1 < PartFiles.size()) {
            previous = PartFiles[i - 1].get();
        } else {
            temporary = std::make_unique<TKSFSDiskFile>(links[i - 1].path, false, false);
            if (temporary->Open(false)) previous = temporary.get();
        }
        if (!previous || !WritePartHeader(*previous, HeaderOffset(i - 1), links[0].header.part_size, new_next)) {
            // A failed header write moves this part back to its old name. Parts already renamed
            // stay renamed.
            RenameDiskFile(target, links[i].path);
            return false;
        }
        links[i].path = target;
        // Open parts follow their files' new names.
        if (i < PartFiles.size()) PartFiles[i]->SetFileName(target);
    }
    return true;
}

// An in-memory volume of one part is written to a new disk volume of the default part size, which
// is deleted when the copy falls short or throws. A disk volume needs a whole chain; each part is
// copied under a name with the old base replaced, into the new name's directory.
bool TKSFSHugeFile::CopyFile(const std::string& new_name) {
    if (FInMemory) {
        if (PartFiles.size() != 1) throw Exception("TKSFSHugeFile.CopyFile - Cannot copy memory KSFS file.");
        TKSFSHugeFile copy(new_name, false, false, false, -1);
        if (!copy.Open(true, false)) return false;
        bool done = false;
        try {
            done = copy.CopyFrom(*this, 0) == FSize;
        } catch (const Exception&) {
        }
        if (!done) copy.DeleteFile();
        return done;
    }
    std::vector<ChainLink> links;
    if (!ReadChain(links, false)) return false;
    const std::string old_base = ExtractFileName(FFileName), new_base = ExtractFileName(new_name);
    const std::string new_dir = ExtractFileDir(new_name);
    std::vector<std::string> targets{new_name};
    for (std::size_t i = 1; i < links.size(); ++i) {
        const std::string new_next = ReplaceText(links[i - 1].header.next_part_name, old_base, new_base);
        if (!IsValidNextPartName(new_next)) return false;
        targets.push_back(JoinPath(new_dir, new_next));
    }
    // No target may be a part of the source: the copy would destroy what it copies.
    for (const std::string& target : targets)
        for (const ChainLink& link : links)
            if (SameDiskFile(target, link.path)) return false;
    // Flushed first so that the file copies see every buffered write.
    FlushBuffers();
    std::size_t made = 0;
    bool done = true;
    // Each part is copied whole. The copy of the previous part then gets its header rewritten to
    // name its successor's new name. When a header write fails, made still counts that copied
    // part, so the cleanup below removes it too.
    for (; done && made < links.size(); ++made) {
        if (!CopyDiskFile(links[made].path, targets[made], true)) break;
        if (made > 0) {
            TKSFSDiskFile previous(targets[made - 1], false, false);
            done = previous.Open(false) && WritePartHeader(previous, HeaderOffset(made - 1), links[0].header.part_size,
                                                           ExtractFileName(targets[made]));
        }
    }
    if (done && made == links.size()) return true;
    for (std::size_t i = 0; i < made; ++i) DeleteDiskFile(targets[i]);  // no partial copy stays behind
    return false;
}

}  // namespace kelo
