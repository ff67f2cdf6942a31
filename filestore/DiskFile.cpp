/*
 * Disk files reach the operating system through PosixFile while keeping their own 64-bit position,
 * which they pass to each positioned read and write and check against the base class's limits.
 * TDiskPlainFileSystem runs every caller name through DiskName, which refuses unsafe names and
 * matches directory entries without regard to case, before each open, delete, rename or existence
 * check. TTemporaryPlainFileSystem reuses the disk file but marks it temporary. Its data then
 * lives in an unlinked file, and the name is kept only in the open-file list.
 */
#include "filestore/DiskFile.h"

#include <atomic>
#include <filesystem>
#include <system_error>

#include "base/AnsiText.h"
#include "platform/FileSystem.h"
#include "base/Exception.h"
#include "filestore/FileName.h"

namespace kelo {

namespace {

// Calls fn(name) for each entry of the directory that is not itself a directory, with names in
// their 8-bit form; names without one are skipped (no caller could ask for them).
template <typename Fn>
void ForEachDiskFile(const std::string& directory, Fn fn) {
    // Errors from opening or advancing the iterator end the loop quietly, so an unreadable
    // directory looks empty.
    std::error_code error;
    // An empty directory means the current one.
    const std::filesystem::path path(OsPath(directory.empty() ? "." : directory));
    for (std::filesystem::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (it->is_directory(ignored)) continue;
        std::string name;
        // A true result from fn stops the walk; DiskName uses it to stop at its first match.
        if (FromOsPath(it->path().filename().string(), name) && fn(name)) return;
    }
}

// Shared by every temporary file in the process; atomic so that increments from different threads
// never yield the same number.
std::atomic<std::uint64_t> temporary_count{0};

}  // namespace

TDiskFile::TDiskFile(TDiskPlainFileSystem& pfs, std::string file_name, bool read_only, bool exclusive)
    : TAbstractFile(pfs, std::move(file_name), read_only, exclusive), FDirectory(pfs.Directory()) {}

TDiskFile::~TDiskFile() {
    try {
        Close();
    } catch (const std::exception&) {
        // A flush that fails on the way out has nobody left to report to.
    }
}

PosixFile& TDiskFile::Handle(const char* where) {
    if (!FHandle) throw Exception(std::string(where) + " - File \"" + FullPath() + "\" is not open.");
    return *FHandle;
}

void TDiskFile::OpenHandle(FileCreation creation) {
    const OpenMode mode{FReadOnly ? FileAccess::Read : FileAccess::ReadWrite,
                        FExclusive ? FileShare::Exclusive : FileShare::DenyNone};
    FHandle = PosixFile::Open(FullPath(), mode, creation);
}

void TDiskFile::Open(bool create) {
    // Closing first flushes and drops any earlier handle before a new one replaces it.
    Close();
    FPosition = 0;
    if (FTemporary) {
        // A temporary file has no name on disk to open again, so only creating is possible.
        if (!create) throw Exception("Cannot open file \"" + FullPath() + "\"");
        // The generated name ignores FFileName: the third temporary file made in the process is
        // "~3.tmp".
        const std::string path = FDirectory + "~" + std::to_string(++temporary_count) + ".tmp";
        try {
            FHandle = PosixFile::Open(path, {FileAccess::ReadWrite, FileShare::Exclusive}, FileCreation::CreateAlways);
        } catch (const OsError&) {
            throw Exception("Cannot create file \"" + path + "\"");
        }
        // Unlinked at once while the handle stays open, so the data stays reachable through
        // FHandle and is released when the handle closes.
        DeleteDiskFile(path);
        return;
    }
    if (create) {
        try {
            OpenHandle(FileCreation::CreateAlways);
        } catch (const OsError&) {
            throw Exception("Cannot create file \"" + FullPath() + "\"");
        }
        return;
    }
    try {
        OpenHandle(FileCreation::OpenExisting);
        return;
    } catch (const OsError&) {
        if (FReadOnly) throw Exception("Cannot open file \"" + FullPath() + "\"");
    }
    // The read-write open failed, so a second attempt asks for reading only.
    FReadOnly = true;
    try {
        OpenHandle(FileCreation::OpenExisting);
    } catch (const OsError&) {
        // Restores the flag so a failed open leaves the requested mode unchanged.
        FReadOnly = false;
        throw Exception("Cannot open file \"" + FullPath() + "\"");
    }
}

void TDiskFile::Close() {
    if (!FHandle) return;
    std::unique_ptr<PosixFile> handle = std::move(FHandle);
    // Temporary data is released when the handle closes, so it is not flushed.
    if (!FTemporary) handle->Flush();
}

void TDiskFile::FlushBuffers() { Handle("TDiskFile.FlushBuffers").Flush(); }

void TDiskFile::SetExclusive(bool value) {
    if (value == FExclusive) return;
    FExclusive = value;
    // A closed file just keeps the flag for its next Open. Temporary files are not reopened,
    // because Reopen's Open(false) is refused for them.
    if (FHandle && !FTemporary) Reopen();
}

void TDiskFile::SetReadOnly(bool value) {
    if (value == FReadOnly) return;
    FReadOnly = value;
    if (FHandle && !FTemporary) Reopen();
}

void TDiskFile::SetSize(std::int32_t value) {
    PosixFile& handle = Handle("TDiskFile.SetSize");
    // SeekTarget refuses a negative size; the position then moves to the new end.
    const std::int64_t size = SeekTarget(0, value, "TDiskFile.SetSize");
    handle.SetSize(size);
    FPosition = size;
}

std::int32_t TDiskFile::Read(void* buffer, std::int32_t count) {
    PosixFile& handle = Handle("TDiskFile.Read");
    if (count <= 0) return 0;
    // Only a read that could pass the limit asks for the size, and it is cut to the bytes present.
    if (FPosition + count > kMaxFilePosition) count = ReadableCount(FPosition, count, handle.Size(), "TDiskFile.Read");
    const auto got = static_cast<std::int32_t>(handle.ReadAt(FPosition, buffer, static_cast<std::size_t>(count)));
    FPosition += got;
    return got;
}

std::int32_t TDiskFile::Seek(std::int32_t offset, std::uint16_t origin) {
    PosixFile& handle = Handle("TDiskFile.Seek");
    CheckOrigin(origin, "TDiskFile.Seek");
    const std::int64_t base = origin == kSeekFromBeginning ? 0 : origin == kSeekFromCurrent ? FPosition : handle.Size();
    FPosition = SeekTarget(base, offset, "TDiskFile.Seek");
    return static_cast<std::int32_t>(FPosition);
}

std::int32_t TDiskFile::Write(const void* buffer, std::int32_t count) {
    PosixFile& handle = Handle("TDiskFile.Write");
    if (count <= 0) return 0;
    // A write that would pass the limit is refused whole rather than cut short.
    CheckTransfer(FPosition, count, "TDiskFile.Write");
    const auto put = static_cast<std::int32_t>(handle.WriteAt(FPosition, buffer, static_cast<std::size_t>(count)));
    FPosition += put;
    return put;
}

TDiskPlainFileSystem::TDiskPlainFileSystem(std::string database_name, TovFileStoreMode file_store_mode)
    : TAbstractPlainFileSystem(std::move(database_name), file_store_mode), FDirectory(DatabaseName) {
    // The slash is added once so paths form by plain concatenation; an empty name stays empty.
    if (!FDirectory.empty() && !FDirectory.ends_with('/')) FDirectory += '/';
}

std::string TDiskPlainFileSystem::DiskName(const std::string& file_name, const char* where) const {
    CheckSafeFileName(file_name, where);
    // An exact match avoids listing the directory.
    if (DiskFileExists(FDirectory + file_name)) return file_name;
    // With no match the caller's spelling is kept, so creating makes a file of that exact name.
    std::string found = file_name;
    ForEachDiskFile(FDirectory, [&](const std::string& name) {
        if (!SameText(name, file_name)) return false;
        found = name;
        return true;
    });
    return found;
}

TAbstractFile& TDiskPlainFileSystem::OpenFile(const std::string& file_name, bool create, bool exclusive,
                                              bool read_only) {
    const std::string name = DiskName(file_name, "TDiskPlainFileSystem.OpenFile");
    // Compared in the disk spelling, so two case variants of one name count as the same open file.
    if (GetOpenFile(name))
        throw Exception("TDiskPlainFileSystem.OpenFile - File \"" + FDirectory + name + "\" is already open.");
    auto file = std::make_unique<TDiskFile>(*this, name, read_only, exclusive);
    // Opened before being added, so a failed open leaves no entry in the list.
    file->Open(create);
    return AddOpenFile(std::move(file));
}

bool TDiskPlainFileSystem::DeleteFile(const std::string& file_name) {
    return DeleteDiskFile(FDirectory + DiskName(file_name, "TDiskPlainFileSystem.DeleteFile"));
}

bool TDiskPlainFileSystem::RenameFile(const std::string& old_name, const std::string& new_name) {
    const std::string from = DiskName(old_name, "TDiskPlainFileSystem.RenameFile");
    const std::string to = DiskName(new_name, "TDiskPlainFileSystem.RenameFile");
    // Another file whose name differs from the new one only in case counts as the same name.
    if (to != new_name && to != from) return false;
    // Uses new_name as given. Renaming "orders.dat" to "orders.DAT" over a disk file "Orders.DAT"
    // passes the check, because both names resolve to the same file.
    return RenameDiskFile(FDirectory + from, FDirectory + new_name);
}

bool TDiskPlainFileSystem::FileExists(const std::string& file_name) {
    return IsRegularDiskFile(FDirectory + DiskName(file_name, "TDiskPlainFileSystem.FileExists"));
}

void TDiskPlainFileSystem::GetFilesListByExt(const std::string& ext, std::vector<std::string>& list) {
    list.clear();
    ForEachDiskFile(FDirectory, [&](const std::string& name) {
        // Returns false so the walk visits every entry.
        if (HasExtension(name, ext)) list.push_back(name.substr(0, name.size() - ext.size()));
        return false;
    });
}

TTemporaryPlainFileSystem::TTemporaryPlainFileSystem(std::string database_name)
    : TDiskPlainFileSystem(std::move(database_name), fsmTemporary) {
    std::string directory;
    if (!FromOsPath(FTempDirectory.Path(), directory))
        throw Exception("TTemporaryPlainFileSystem.Create - Cannot use temporary directory \"" + FTempDirectory.Path() +
                        "\"");
    // Replaces the directory the base derived from database_name.
    FDirectory = directory + "/";
}

TAbstractFile& TTemporaryPlainFileSystem::OpenFile(const std::string& file_name, bool create, bool exclusive,
                                                   bool read_only) {
    if (TAbstractFile* file = GetOpenFile(file_name)) {
        // Reuse with create empties the file, much as creating a disk file replaces it.
        if (create) file->SetSize(0);
        file->SetPosition(0);
        return *file;
    }
    auto file = std::make_unique<TDiskFile>(*this, file_name, read_only, exclusive);
    // Must come before Open, which then makes an unlinked file instead of opening FFileName.
    file->SetTemporary(true);
    file->Open(create);
    return AddOpenFile(std::move(file));
}

}  // namespace kelo
