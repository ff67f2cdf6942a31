// Memory files and the memory plain file system: a database whose table files exist only as
// the open memory files of its file system, for as long as the process keeps it.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "filestore/AbstractFile.h"

namespace kelo {

// The growable content of an open memory file.
struct MemoryStream {
    std::vector<std::byte> data;
    std::int64_t position = 0;
};

// Only creation exists: the contents live while the file is open and are gone when it closes.
class TMemoryFile : public TAbstractFile {
public:
    using TAbstractFile::TAbstractFile;

    void SetSize(std::int32_t value) override;
    void Close() override { FStream.reset(); }
    void FlushBuffers() override {}
    void Open(bool create) override;
    std::int32_t Read(void* buffer, std::int32_t count) override;
    std::int32_t Seek(std::int32_t offset, std::uint16_t origin) override;
    std::int32_t Write(const void* buffer, std::int32_t count) override;

private:
    MemoryStream& OpenStream(const char* where);

    std::optional<MemoryStream> FStream;  // absent while closed
};

// Names compare without regard to case; files stay until deleted or the file system ends.
class TMemoryPlainFileSystem : public TAbstractPlainFileSystem {
public:
    explicit TMemoryPlainFileSystem(std::string database_name)
        : TAbstractPlainFileSystem(std::move(database_name), fsmInMemory) {}

    // An open file of that name is handed back (emptied when create, rewound, its read-only
    // flag set); otherwise a new file is created, which needs create.
    TAbstractFile& OpenFile(const std::string& file_name, bool create, bool exclusive, bool read_only) override;
    void CloseFile(TAbstractFile&) override {}
    bool DeleteFile(const std::string& file_name) override { return DeleteOpenFile(file_name); }
    bool RenameFile(const std::string& old_name, const std::string& new_name) override {
        return RenameOpenFile(old_name, new_name);
    }
    bool FileExists(const std::string& file_name) override { return GetOpenFile(file_name) != nullptr; }
    void GetFilesListByExt(const std::string& ext, std::vector<std::string>& list) override {
        ListOpenFilesByExt(ext, list);
    }
};

}  // namespace kelo
