/*
 * Maps the abstract file interface onto handles of one open volume. Each TKSFSFile opens its name
 * through the volume of the TKSFSPlainFileSystem it was made with, keeps the handle in FHandle,
 * and passes reads, writes, seeks and sizing to that handle after the base class's range checks.
 * TKSFSPlainFileSystem opens the volume with a mode chosen from create and read_only, runs
 * CheckSafeFileName on every name before the volume sees it, and keeps open files in the base
 * class's list. A file must be opened before any transfer: Read, Write, Seek, SetSize and
 * FlushBuffers all raise while FHandle is -1.
 */
#include "filestore/KSFSPlainFileSystem.h"

#include <algorithm>
#include <vector>

#include "base/Exception.h"
#include "filestore/FileName.h"

namespace kelo {

namespace {

// Open-mode words of table files in a volume.
constexpr std::uint32_t kReadExclusive = fmOpenRead | fmShareExclusive;            // 16
constexpr std::uint32_t kReadWriteExclusive = fmOpenReadWrite | fmShareExclusive;  // 18
constexpr std::uint32_t kReadShared = fmOpenRead | fmShareDenyNone;                // 64
constexpr std::uint32_t kReadWriteShared = fmOpenReadWrite | fmShareDenyNone;      // 66
// The volume itself: read and write while others may only read.
constexpr std::uint32_t kVolumeReadWrite = fmOpenReadWrite | fmShareDenyWrite;  // 34

}  // namespace

// KSFSHandle is a reference to the owner's volume, so the file is usable only while that volume
// exists.
TKSFSFile::TKSFSFile(TKSFSPlainFileSystem& pfs, std::string file_name, bool read_only, bool exclusive)
    : TAbstractFile(pfs, std::move(file_name), read_only, exclusive), KSFSHandle(pfs.Volume()) {}

// Close flushes before closing, and an exception leaving a destructor would end the program
// through std::terminate.
TKSFSFile::~TKSFSFile() {
    try {
        Close();
    } catch (const std::exception&) {
        // A flush that fails on the way out has nobody left to report to.
    }
}

// The where text starts the message, as in "TKSFSFile.Read - File \"x\" is not open.".
std::int32_t TKSFSFile::Handle(const char* where) const {
    if (FHandle < 0) throw Exception(std::string(where) + " - File \"" + FDirectory + FFileName + "\" is not open.");
    return FHandle;
}

std::int32_t TKSFSFile::OpenHandle(std::uint32_t mode) { return KSFSHandle.FileOpen(FDirectory + FFileName, mode); }

// Closing first means a second Open never leaves an earlier handle behind; creating has no
// read-only fallback.
void TKSFSFile::Open(bool create) {
    Close();
    const std::string name = FDirectory + FFileName;
    if (create) {
        FHandle = OpenHandle(kFileModeCreate);
        if (FHandle < 0) throw Exception("Cannot create file \"" + name + "\"");
        return;
    }
    // Reading and writing is tried only when neither the file nor the volume is read-only; a
    // refused handle (negative) falls through to reading only.
    if (!FReadOnly && !KSFSHandle.ReadOnly()) {
        FHandle = OpenHandle(FExclusive ? kReadWriteExclusive : kReadWriteShared);
        if (FHandle >= 0) return;
    }
    // FReadOnly turns true before the read-only attempt so a successful fallback leaves the file
    // marked read-only; a failed attempt restores the caller's flag.
    const bool was_read_only = FReadOnly;
    FReadOnly = true;
    FHandle = OpenHandle(FExclusive ? kReadExclusive : kReadShared);
    if (FHandle < 0) {
        FReadOnly = was_read_only;
        throw Exception("Cannot open file \"" + name + "\"");
    }
}

// FHandle is cleared before the flush, so a second Close returns at once.
void TKSFSFile::Close() {
    if (FHandle < 0) return;
    const std::int32_t handle = FHandle;
    FHandle = -1;
    KSFSHandle.FlushFileBuffers(handle);
    KSFSHandle.FileClose(handle);
}

void TKSFSFile::FlushBuffers() { KSFSHandle.FlushFileBuffers(Handle("TKSFSFile.FlushBuffers")); }

// An equal value returns early so the file is not reopened; an open file is reopened to bring its
// handle mode in line with the flag, and a closed one keeps the flag for its next Open.
void TKSFSFile::SetExclusive(bool value) {
    if (value == FExclusive) return;
    FExclusive = value;
    if (FHandle >= 0) Reopen();
}

void TKSFSFile::SetReadOnly(bool value) {
    if (value == FReadOnly) return;
    FReadOnly = value;
    if (FHandle >= 0) Reopen();
}

// The size goes through the same range check as a position counted from 0; a negative result from
// the volume is an error code and is shown in the message.
void TKSFSFile::SetSize(std::int32_t value) {
    const std::int32_t handle = Handle("TKSFSFile.SetSize");
    const std::int64_t size = SeekTarget(0, value, "TKSFSFile.SetSize");
    const std::int64_t result = KSFSHandle.FileSetSize(handle, size);
    if (result < 0)
        throw Exception("TKSFSFile.SetSize - Cannot set the size of file \"" + FDirectory + FFileName + "\", error " +
                        std::to_string(result));
}

// Learns the size by seeking to the end and then restores the position, e.g. at 100 in a 500-byte
// file: the end seek gives 500, then the handle returns to 100.
std::int64_t TKSFSFile::VolumeFileSize(std::int32_t handle) {
    const std::int64_t position = KSFSHandle.FileSeek(handle, 0, kSeekFromCurrent);
    const std::int64_t size = KSFSHandle.FileSeek(handle, 0, kSeekFromEnd);
    KSFSHandle.FileSeek(handle, position, kSeekFromBeginning);
    return size;
}

std::int32_t TKSFSFile::Read(void* buffer, std::int32_t count) {
    const std::int32_t handle = Handle("TKSFSFile.Read");
    // The open check comes first, so a zero or negative count still raises on a closed file;
    // otherwise it returns 0 without touching the volume.
    if (count <= 0) return 0;
    const std::int64_t position = KSFSHandle.FileSeek(handle, 0, kSeekFromCurrent);
    // The sum is computed in 64 bits, and only a read that would pass kMaxFilePosition asks for
    // the size and is clamped; other reads leave the count to the volume.
    if (position + count > kMaxFilePosition)
        count = ReadableCount(position, count, VolumeFileSize(handle), "TKSFSFile.Read");
    return KSFSHandle.FileRead(handle, buffer, count);
}

std::int32_t TKSFSFile::Seek(std::int32_t offset, std::uint16_t origin) {
    const std::int32_t handle = Handle("TKSFSFile.Seek");
    CheckOrigin(origin, "TKSFSFile.Seek");
    // The base is 0 for the beginning, the handle's position for the current point, or the file
    // size for the end; the checked target is then applied as an absolute seek.
    const std::int64_t base = origin == kSeekFromBeginning ? 0
                              : origin == kSeekFromCurrent ? KSFSHandle.FileSeek(handle, 0, kSeekFromCurrent)
                                                           : VolumeFileSize(handle);
    const std::int64_t target = SeekTarget(base, offset, "TKSFSFile.Seek");
    return static_cast<std::int32_t>(KSFSHandle.FileSeek(handle, target, kSeekFromBeginning));
}

std::int32_t TKSFSFile::Write(const void* buffer, std::int32_t count) {
    const std::int32_t handle = Handle("TKSFSFile.Write");
    if (count <= 0) return 0;
    // The position and count are checked before anything is written, so a refused write leaves the
    // file unchanged.
    CheckTransfer(KSFSHandle.FileSeek(handle, 0, kSeekFromCurrent), count, "TKSFSFile.Write");
    return KSFSHandle.FileWrite(handle, buffer, count);
}

TKSFSPlainFileSystem::TKSFSPlainFileSystem(std::string database_name, std::string_view password,
                                           TovFileStoreMode file_store_mode, TDatabaseFileMode database_file_mode,
                                           bool read_only, bool in_memory, bool create)
    : TAbstractPlainFileSystem(std::move(database_name), file_store_mode), FReadOnly(read_only), FInMemory(in_memory) {
    // Creating uses the create mode whatever read_only says; otherwise read_only opens shared for
    // reading, and writers deny writing to others.
    const std::uint32_t mode = create ? kFileModeCreate : read_only ? kReadShared : kVolumeReadWrite;
    // Both the extent threshold and the volume's geometry come from the same mode, e.g. dfmLarge
    // gives 16 pages per extent with 8192-byte pages.
    SetDirectoryExtentThreshold(ExtentPageCountOf(database_file_mode));
    KSFSHandle =
        std::make_unique<TKSingleFileSystem>(DatabaseName, mode, in_memory, password, "", "", ksfsNone,
                                             PageSizeOf(database_file_mode), ExtentPageCountOf(database_file_mode), -1);
}

// Files are freed in the body because the KSFSHandle member is destroyed right after it, and
// closing a file flushes through that volume.
TKSFSPlainFileSystem::~TKSFSPlainFileSystem() { FreeAllFiles(); }

void TKSFSPlainFileSystem::SetInMemory(bool value) {
    // The volume is switched first, so if it raises, FInMemory keeps the old value.
    KSFSHandle->SetInMemory(value);
    FInMemory = value;
}

TAbstractFile& TKSFSPlainFileSystem::OpenFile(const std::string& file_name, bool create, bool exclusive,
                                              bool read_only) {
    CheckSafeFileName(file_name, "TKSFSPlainFileSystem.OpenFile");
    // A second open of the same name raises here instead of sharing the open file.
    if (GetOpenFile(file_name))
        throw Exception("TKSFSPlainFileSystem.OpenFile - File \"" + file_name + "\" is already open.");
    // The file joins the open list only after Open succeeds; if Open raises, the unique_ptr frees
    // it.
    auto file = std::make_unique<TKSFSFile>(*this, file_name, read_only, exclusive);
    file->Open(create);
    return AddOpenFile(std::move(file));
}

bool TKSFSPlainFileSystem::DeleteFile(const std::string& file_name) {
    CheckSafeFileName(file_name, "TKSFSPlainFileSystem.DeleteFile");
    return KSFSHandle->DeleteFile(file_name);
}

bool TKSFSPlainFileSystem::RenameFile(const std::string& old_name, const std::string& new_name) {
    CheckSafeFileName(old_name, "TKSFSPlainFileSystem.RenameFile");
    CheckSafeFileName(new_name, "TKSFSPlainFileSystem.RenameFile");
    return KSFSHandle->RenameFile(old_name, new_name);
}

bool TKSFSPlainFileSystem::FileExists(const std::string& file_name) {
    CheckSafeFileName(file_name, "TKSFSPlainFileSystem.FileExists");
    return KSFSHandle->FileExists(file_name);
}

void TKSFSPlainFileSystem::GetFilesListByExt(const std::string& ext, std::vector<std::string>& list) {
    list.clear();
    TSearchRec search;
    // FindFirst and FindNext return 0 while a match is found; the list is emptied first.
    for (std::int32_t found = KSFSHandle->FindFirst("*" + ext, faAnyFile, search); found == 0;
         found = KSFSHandle->FindNext(search)) {
        if ((search.Attr & faDirectory) != 0 || !HasExtension(search.Name, ext)) continue;
        // The extension is cut off and repeats are dropped, e.g. ext ".dat" turns "Orders.dat"
        // into "Orders".
        std::string name = search.Name.substr(0, search.Name.size() - ext.size());
        if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(std::move(name));
    }
    // The search is closed also when FindFirst found nothing.
    KSFSHandle->FindClose(search);
}

}  // namespace kelo
