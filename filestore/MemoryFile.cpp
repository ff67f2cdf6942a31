/*
 * Keeps each memory file's bytes in a MemoryStream that exists only while the file is open. Read,
 * Write, Seek and SetSize reach it through OpenStream, which raises on a closed file, and use the
 * base class's range checks. TMemoryPlainFileSystem hands back an already registered file under a
 * name instead of making a second one.
 */
#include "filestore/MemoryFile.h"

#include <algorithm>
#include <cstring>

#include "base/Exception.h"

namespace kelo {

MemoryStream& TMemoryFile::OpenStream(const char* where) {
    if (!FStream) throw Exception(std::string(where) + " - File \"" + FFileName + "\" is not open.");
    return *FStream;
}

void TMemoryFile::Open(bool create) {
    // Any earlier content is discarded, since emplace starts an empty stream at position 0.
    if (!create) throw Exception("TMemoryFile.Open - File cannot be open, only creation is available.");
    FStream.emplace();
}

void TMemoryFile::SetSize(std::int32_t value) {
    MemoryStream& stream = OpenStream("TMemoryFile.SetSize");
    const std::int64_t size = SeekTarget(0, value, "TMemoryFile.SetSize");
    // Growing fills the new bytes with zeros, as vector resize value-initializes std::byte.
    stream.data.resize(static_cast<std::size_t>(size));
    // Shrinking pulls the position back to the new end, e.g. size 10 at position 8 and SetSize(4)
    // leaves the position at 4.
    stream.position = std::min(stream.position, size);
}

std::int32_t TMemoryFile::Read(void* buffer, std::int32_t count) {
    MemoryStream& stream = OpenStream("TMemoryFile.Read");
    const std::int32_t n =
        ReadableCount(stream.position, count, static_cast<std::int64_t>(stream.data.size()), "TMemoryFile.Read");
    if (n > 0) std::memcpy(buffer, stream.data.data() + stream.position, static_cast<std::size_t>(n));
    // The position moves by the number of bytes copied, not by the count asked for.
    stream.position += n;
    return n;
}

std::int32_t TMemoryFile::Seek(std::int32_t offset, std::uint16_t origin) {
    MemoryStream& stream = OpenStream("TMemoryFile.Seek");
    CheckOrigin(origin, "TMemoryFile.Seek");
    const std::int64_t base = origin == kSeekFromBeginning ? 0
                              : origin == kSeekFromCurrent ? stream.position
                                                           : static_cast<std::int64_t>(stream.data.size());
    stream.position = SeekTarget(base, offset, "TMemoryFile.Seek");
    return static_cast<std::int32_t>(stream.position);
}

std::int32_t TMemoryFile::Write(const void* buffer, std::int32_t count) {
    MemoryStream& stream = OpenStream("TMemoryFile.Write");
    if (count <= 0) return 0;
    CheckTransfer(stream.position, count, "TMemoryFile.Write");
    const auto end = static_cast<std::size_t>(stream.position + count);
    // Writing past the end grows the data to position + count, and any gap between the old end and
    // the position is zero-filled.
    if (stream.data.size() < end) stream.data.resize(end);
    std::memcpy(stream.data.data() + stream.position, buffer, static_cast<std::size_t>(count));
    stream.position += count;
    return count;
}

TAbstractFile& TMemoryPlainFileSystem::OpenFile(const std::string& file_name, bool create, bool exclusive,
                                                bool read_only) {
    if (TAbstractFile* file = GetOpenFile(file_name)) {
        // A registered file is reused: create empties it, and every reopen rewinds it and takes
        // the new read-only flag; exclusive is not applied to it.
        if (create) file->SetSize(0);
        file->SetPosition(0);
        file->SetReadOnly(read_only);
        return *file;
    }
    auto file = std::make_unique<TMemoryFile>(*this, file_name, read_only, exclusive);
    file->Open(create);
    return AddOpenFile(std::move(file));
}

}  // namespace kelo
