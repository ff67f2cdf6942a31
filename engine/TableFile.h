// Positioned reads and writes of one table file (T.dat, T.idx, T.bif, T.bdf) over the file store,
// with 64-bit positions; and the reading and writing of the headers at the start of T.dat.
#pragma once

#include <cstdint>
#include <string>

#include "engine/TableFormat.h"
#include "filestore/AbstractFile.h"

namespace kelo {

// Largest size a table file may reach: the file store's 32-bit limit.
constexpr std::int64_t kMaxTableFileSize = kMaxFilePosition;

// Raises unless a file may grow to end bytes; callers check before anything of a change is written.
void CheckTableFileLimit(std::int64_t end, const std::string& file_name);

// Does not own the file. Every transfer seeks first: copies of one file (the data manager's and
// the log's) share its position, so none of them may assume where it stands.
class TableFile {
public:
    TableFile() = default;
    explicit TableFile(TAbstractFile& file) : FFile(&file) {}

    bool IsOpen() const { return FFile != nullptr; }
    TAbstractFile& Handle() const { return *FFile; }
    std::int64_t Size() const { return FFile->GetSize(); }
    // A short read raises "TAbstractFile.ReadBuffer - Stream read error".
    void ReadAt(std::int64_t position, void* buffer, std::int64_t count);
    void WriteAt(std::int64_t position, const void* buffer, std::int64_t count);
    void SetSize(std::int64_t size);
    void Flush() { FFile->FlushBuffers(); }

private:
    TAbstractFile* FFile = nullptr;
};

// Detects the version, reads the table and field headers in its layout and validates them
// (TableFormat.h); raises with a clear message for a damaged or unsupported table, having
// written nothing.
TableHeaders ReadTableHeaders(TableFile& dat, const std::string& table_name);
void WriteTableHeaders(TableFile& dat, const TableHeaders& headers);

}  // namespace kelo
