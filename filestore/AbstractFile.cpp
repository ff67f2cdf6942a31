/*
 * Shared behaviour of the file classes. Position, size, whole-buffer transfers and copying are
 * built on each subclass's Seek, Read and Write. Static helpers check positions against
 * kMaxFilePosition, so every subclass raises alike. The plain file system part owns its open files
 * through OpenFileList and looks them up by name without regard to case. Its Open-file helpers
 * serve file systems whose files exist only while open, where deleting a file frees it and
 * renaming only changes its name in memory.
 */
#include "filestore/AbstractFile.h"

#include <algorithm>
#include <vector>

#include "base/AnsiText.h"
#include "base/Exception.h"

namespace kelo {

namespace {

// Chunk size for CopyFrom: a copy of 100000 bytes goes as 61440 then 38560.
constexpr std::int32_t kCopyBufferSize = 61440;

}  // namespace

TAbstractFile::TAbstractFile(TAbstractPlainFileSystem& pfs, std::string file_name, bool read_only, bool exclusive)
    : FFileName(std::move(file_name)), FExclusive(exclusive), FReadOnly(read_only), FPFSHandle(&pfs) {}

void TAbstractFile::SetExclusive(bool value) { FExclusive = value; }

void TAbstractFile::SetPosition(std::int32_t value) { Seek(value, kSeekFromBeginning); }

std::int32_t TAbstractFile::GetPosition() { return Seek(0, kSeekFromCurrent); }

void TAbstractFile::SetReadOnly(bool value) { FReadOnly = value; }

// Finds the size by seeking to the end, then seeks back so the caller's position is unchanged.
std::int32_t TAbstractFile::GetSize() {
    const std::int32_t position = GetPosition();
    const std::int32_t size = Seek(0, kSeekFromEnd);
    Seek(position, kSeekFromBeginning);
    return size;
}

void TAbstractFile::SetTemporary(bool value) { FTemporary = value; }

void TAbstractFile::ReadBuffer(void* buffer, std::int32_t count) {
    // Read may return fewer bytes at the end of the file; anything short of count raises, so
    // callers get every byte or an exception.
    if (count != 0 && Read(buffer, count) != count) throw Exception("TAbstractFile.ReadBuffer - Stream read error");
}

void TAbstractFile::WriteBuffer(const void* buffer, std::int32_t count) {
    if (count != 0 && Write(buffer, count) != count) throw Exception("TAbstractFile.WriteBuffer - Stream write error");
}

std::int32_t TAbstractFile::CopyFrom(TAbstractFile& source, std::int32_t count) {
    if (count < 0) throw Exception("TAbstractFile.CopyFrom - negative count " + std::to_string(count));
    // Count 0 means the whole source, so the source is rewound first and the copy starts at its
    // beginning whatever its position was.
    if (count == 0) {
        source.SetPosition(0);
        count = source.GetSize();
    }
    // Sized to the smaller of count and the chunk size, so small copies allocate only what they
    // need.
    std::vector<std::byte> buffer(static_cast<std::size_t>(std::min(count, kCopyBufferSize)));
    for (std::int32_t left = count; left > 0;) {
        const std::int32_t chunk = std::min(left, kCopyBufferSize);
        source.ReadBuffer(buffer.data(), chunk);
        WriteBuffer(buffer.data(), chunk);
        left -= chunk;
    }
    return count;
}

// The position is read before Close, while a handle still exists; Open(false) then uses the flags
// the caller has just changed, and the old position is restored.
void TAbstractFile::Reopen() {
    const std::int32_t position = GetPosition();
    Close();
    Open(false);
    SetPosition(position);
}

void TAbstractFile::CheckOrigin(std::uint16_t origin, std::string_view where) {
    if (origin > kSeekFromEnd) throw Exception(std::string(where) + " - invalid origin " + std::to_string(origin));
}

std::int64_t TAbstractFile::SeekTarget(std::int64_t base, std::int64_t offset, std::string_view where) {
    // Summed in 64 bits, so a base near the limit cannot wrap: base 2147483600 with offset 100
    // gives 2147483700 and raises.
    const std::int64_t target = base + offset;
    if (target < 0 || target > kMaxFilePosition)
        throw Exception(std::string(where) + " - position " + std::to_string(target) + " is outside 0.." +
                        std::to_string(kMaxFilePosition));
    return target;
}

void TAbstractFile::CheckTransfer(std::int64_t position, std::int64_t count, std::string_view where) {
    if (position < 0 || position + count > kMaxFilePosition)
        throw Exception(std::string(where) + " - " + std::to_string(count) + " bytes at position " +
                        std::to_string(position) + " would pass " + std::to_string(kMaxFilePosition) + " bytes");
}

std::int32_t TAbstractFile::ReadableCount(std::int64_t position, std::int32_t count, std::int64_t size,
                                          std::string_view where) {
    // Clamped to 0..count: a position past the end yields 0 rather than a negative count, and a
    // negative count reads nothing. For example size 10, position 7 and count 5 give 3.
    const std::int64_t readable = std::clamp<std::int64_t>(size - position, 0, std::max(count, 0));
    CheckTransfer(position, readable, where);
    return static_cast<std::int32_t>(readable);
}

TAbstractPlainFileSystem::TAbstractPlainFileSystem(std::string database_name, TovFileStoreMode file_store_mode)
    : DatabaseName(std::move(database_name)), FileStoreMode(file_store_mode) {}

TAbstractFile* TAbstractPlainFileSystem::GetOpenFile(std::string_view file_name) const {
    for (const auto& file : OpenFileList)
        if (SameText(file->FileName(), file_name)) return file.get();
    return nullptr;
}

TAbstractFile& TAbstractPlainFileSystem::AddOpenFile(std::unique_ptr<TAbstractFile> file) {
    OpenFileList.push_back(std::move(file));
    return *OpenFileList.back();
}

void TAbstractPlainFileSystem::FreeFile(TAbstractFile& file) {
    // Erasing the owning pointer destroys the file, and its destructor does any closing.
    std::erase_if(OpenFileList, [&](const auto& open) { return open.get() == &file; });
}

void TAbstractPlainFileSystem::FreeAllFiles() { OpenFileList.clear(); }

bool TAbstractPlainFileSystem::DeleteOpenFile(std::string_view file_name) {
    TAbstractFile* file = GetOpenFile(file_name);
    if (file) FreeFile(*file);
    return file != nullptr;
}

bool TAbstractPlainFileSystem::RenameOpenFile(std::string_view old_name, const std::string& new_name) {
    TAbstractFile* file = GetOpenFile(old_name);
    if (!file) return false;
    const TAbstractFile* existing = GetOpenFile(new_name);
    // Renaming onto a name that finds the same file, such as a change of case only, is allowed.
    if (existing && existing != file) return false;
    // Changed through friendship; nothing on disk is touched.
    file->FFileName = new_name;
    return true;
}

void TAbstractPlainFileSystem::ListOpenFilesByExt(std::string_view ext, std::vector<std::string>& list) const {
    list.clear();
    for (const auto& file : OpenFileList)
        if (HasExtension(file->FileName(), ext))
            list.push_back(file->FileName().substr(0, file->FileName().size() - ext.size()));
}

bool HasExtension(std::string_view name, std::string_view ext) {
    // Strictly longer, so a file named only ".dat" is not listed with an empty name.
    return name.size() > ext.size() && SameText(name.substr(name.size() - ext.size()), ext);
}

}  // namespace kelo
