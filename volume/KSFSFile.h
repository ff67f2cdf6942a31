// The byte files under a volume: TKSFSAbstractFile (a seekable byte file with 64-bit positions),
// TKSFSDiskFile (an operating-system file), TKSFSMemoryFile (memory), and TKSFSHugeFile, one
// logical byte file made of a chain of part files, possibly behind a program stub.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/OsFile.h"
#include "volume/PartHeader.h"

namespace kelo {

enum class SeekOrigin : std::uint8_t { Beginning = 0, Current = 1, End = 2 };

class TKSFSAbstractFile {
public:
    // Stores the three values; opens nothing.
    TKSFSAbstractFile(std::string file_name, bool read_only, bool exclusive)
        : FFileName(std::move(file_name)), FExclusive(exclusive), FReadOnly(read_only) {}
    virtual ~TKSFSAbstractFile() = default;
    TKSFSAbstractFile(const TKSFSAbstractFile&) = delete;
    TKSFSAbstractFile& operator=(const TKSFSAbstractFile&) = delete;

    virtual void SetExclusive(bool value) { FExclusive = value; }
    virtual void SetPosition(std::int64_t position) { Seek(position, SeekOrigin::Beginning); }
    virtual std::int64_t GetPosition() { return Seek(0, SeekOrigin::Current); }
    virtual void SetReadOnly(bool value) { FReadOnly = value; }
    virtual void SetSize(std::int64_t size) = 0;
    virtual std::int64_t GetSize();
    virtual void Close() = 0;
    virtual void FlushBuffers() = 0;
    virtual bool Open(bool create) = 0;
    // Return the bytes moved; a zero or negative count moves nothing.
    virtual std::int32_t Read(void* buffer, std::int32_t count) = 0;
    virtual std::int32_t Write(const void* buffer, std::int32_t count) = 0;
    // Returns the new position, or -1 (position unchanged) when it would be negative.
    virtual std::int64_t Seek(std::int64_t offset, SeekOrigin origin) = 0;

    // Raise "TKSFSAbstractFile.ReadBuffer - Stream read error" / "...WriteBuffer - Stream write error"
    // when a non-zero count is not moved whole.
    void ReadBuffer(void* buffer, std::int32_t count);
    void WriteBuffer(const void* buffer, std::int32_t count);
    // Copies count bytes from source's position to this position; count 0 copies all of source
    // from its start. Returns the count.
    std::int64_t CopyFrom(TKSFSAbstractFile& source, std::int64_t count);

    const std::string& FileName() const { return FFileName; }
    void SetFileName(std::string file_name) { FFileName = std::move(file_name); }
    bool ReadOnly() const { return FReadOnly; }
    bool Exclusive() const { return FExclusive; }

protected:
    std::string FFileName;
    bool FExclusive;
    bool FReadOnly;
};

class TKSFSDiskFile final : public TKSFSAbstractFile {
public:
    using TKSFSAbstractFile::TKSFSAbstractFile;

    // Opens for reading and writing (reading only when read only), shared unless exclusive;
    // create makes or empties the file. False when the system refuses.
    bool Open(bool create) override;
    void Close() override;
    void FlushBuffers() override;
    std::int32_t Read(void* buffer, std::int32_t count) override;
    std::int32_t Write(const void* buffer, std::int32_t count) override;
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
    // Cuts or extends the file at size and moves there; raises kelo::OsError on failure.
    void SetSize(std::int64_t size) override;
    // A changed value reopens an open file at the same position. SetExclusive also drops a
    // sharing mode set by SetSharing.
    void SetExclusive(bool value) override;
    void SetReadOnly(bool value) override;
    // The sharing mode of the next Open instead of the one the exclusive flag gives, and how long
    // Open waits while another opener's sharing refuses it.
    void SetSharing(FileShare share, std::chrono::milliseconds wait);
    // Whether the last Open failed because another opener's sharing refused it.
    bool Busy() const { return busy_; }

    std::string Directory() const;
    bool IsOpen() const { return FHandle != nullptr; }
    // Open(true) then creates a file only its owner may read, never through a symbolic link.
    void SetCreatePrivate(bool value) { FCreatePrivate = value; }
    // Replaces the open handle by a wrapper of it (tests put a FaultyFile in between).
    void WrapHandle(const std::function<std::unique_ptr<OsFile>(std::unique_ptr<OsFile>)>& wrap);

private:
    void Reopen();
    std::unique_ptr<OsFile> FHandle;  // empty when closed
    std::int64_t position_ = 0;
    bool FCreatePrivate = false;
    std::optional<FileShare> share_;  // none: from the exclusive flag
    std::chrono::milliseconds wait_{0};
    bool busy_ = false;
};

class TKSFSMemoryFile final : public TKSFSAbstractFile {
public:
    using TKSFSAbstractFile::TKSFSAbstractFile;

    // Open(true) makes an empty stream; Open(false) raises
    // "TKSFSMemoryFile.Open - File cannot be open, only creation is available.".
    bool Open(bool create) override;
    void Close() override { FStream.reset(); }
    void FlushBuffers() override {}
    std::int32_t Read(void* buffer, std::int32_t count) override;
    // Writing past the end fills the gap with zeros; a failed allocation writes nothing.
    std::int32_t Write(const void* buffer, std::int32_t count) override;
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
    void SetSize(std::int64_t size) override;

private:
    std::optional<std::vector<std::byte>> FStream;  // absent until opened
    std::int64_t position_ = 0;
};

// The part size for a new volume file from the kind of file system that will hold it; 0 means
// "no limit known" (the caller then uses 2,147,483,647).
std::int64_t DefaultPartitionSize(const std::string& file_name);

class TKSFSHugeFile {
public:
    static constexpr std::int64_t kMinPartitionSize = 380;
    // A chain longer than this is treated as damaged.
    static constexpr std::size_t kMaxPartCount = 65536;

    // partition_size -1 takes DefaultPartitionSize(file_name); 0 becomes 2,147,483,647; below 380
    // raises "File part size is too small. Minimal part size is 380".
    TKSFSHugeFile(std::string file_name, bool read_only, bool exclusive, bool in_memory, std::int64_t partition_size);
    ~TKSFSHugeFile();
    TKSFSHugeFile(const TKSFSHugeFile&) = delete;
    TKSFSHugeFile& operator=(const TKSFSHugeFile&) = delete;

    // create deletes an existing chain and starts an empty file; otherwise the chain is opened,
    // and ignore_errors accepts the parts read before a damaged one (a part cut short, or one whose
    // successor is missing, is kept: its bytes are intact). Opening a whole chain for writing
    // deletes leftover parts (see RemoveLeftoverParts).
    bool Open(bool create, bool ignore_errors);
    // The sharing mode of the part files opened from now on, instead of the one the exclusive
    // flag gives, and how long opening the first part waits for another opener (see
    // TKSFSDiskFile::SetSharing). Busy: the last Open failed because another opener held the first part.
    void SetSharing(FileShare share, std::chrono::milliseconds wait);
    bool Busy() const { return FBusy; }
    void Close();
    void FlushBuffers();
    std::int32_t Read(void* buffer, std::int32_t count);
    std::int32_t Write(const void* buffer, std::int32_t count);
    void ReadBuffer(void* buffer, std::int32_t count);
    void WriteBuffer(const void* buffer, std::int32_t count);
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin);
    std::int64_t Position() const { return FPosition; }
    void SetPosition(std::int64_t position) { Seek(position, SeekOrigin::Beginning); }
    std::int64_t Size() const { return FSize; }
    void SetSize(std::int64_t size);
    bool ReadOnly() const { return FReadOnly; }
    bool InMemory() const { return FInMemory; }
    void SetInMemory(bool value);
    const std::string& FileName() const { return FFileName; }

    std::int64_t CopyFrom(TKSFSHugeFile& source, std::int64_t count);
    void SaveToStream(TKSFSAbstractFile& stream);
    void LoadFromStream(TKSFSAbstractFile& stream);
    bool CopyFile(const std::string& new_name);
    bool RenameFile(const std::string& new_name);
    bool DeleteFile();

    // Why the chain opened with ignore_errors is not whole ("part \"a.kdb1\" is missing", "part
    // \"a.kdb1\" is cut short"); empty for a whole chain. A broken chain never grows a new part.
    const std::string& ChainFault() const { return FChainFault; }
    // Makes the last part read the end of the chain: the owner found that nothing it uses lies
    // in the parts lost. Leftover parts are deleted then.
    void EndChainAtLastPart();
    // Deletes numbered files beside the chain that are parts of its size named by no part and
    // not the start of a volume: what a killed growth or shrink leaves.
    void RemoveLeftoverParts();
    // Parts added from now on are named stem + number (the first number unused) instead of after
    // the first part: a rebuilt volume takes the part names of the volume it replaces, so that one
    // rename of its first part puts its whole chain in place.
    void SetPartStem(std::string stem) { FPartStem = std::move(stem); }

    bool IsOpen() const { return IsFileOpen; }
    std::int64_t StubSize() const { return FStubSize; }
    std::int64_t PartitionSize() const { return FPartitionSize; }
    std::size_t PartCount() const { return PartFiles.size(); }
    TKSFSAbstractFile& PartFile(std::size_t index) { return *PartFiles.at(index); }

private:
    struct Location {
        std::size_t index;
        std::int64_t offset;  // data offset inside the part
    };
    struct ChainLink {
        std::string path;
        PartHeader header;
    };
    Location LocatePosition(std::int64_t position) const;
    std::int64_t PhysicalOffset(Location at) const;
    std::int64_t HeaderOffset(std::size_t index) const { return index == 0 ? FStubSize : 0; }
    std::int64_t Capacity(Location at) const;
    std::string SiblingPath(const std::string& name) const;
    std::unique_ptr<TKSFSAbstractFile> NewPart(const std::string& path, bool in_memory) const;
    std::unique_ptr<TKSFSAbstractFile> OpenExistingPart(const std::string& path);
    bool OpenPartChain();
    void DetectStub(TKSFSAbstractFile& part);
    bool AddPartFile();
    void DeleteLastPartFile();
    // The links read from part 0 on; true for a whole chain. ends_at_missing tells whether the
    // walk stopped only because the next part named does not exist.
    bool ReadChain(std::vector<ChainLink>& links, bool exclusive, bool* ends_at_missing = nullptr);

    std::string FFileName;
    bool FExclusive;
    bool FReadOnly;
    bool FInMemory;
    std::int64_t FPosition = 0;
    std::int64_t FSize = 0;
    std::int64_t FPartitionSize;
    std::int64_t FPartitionDataSize;
    std::vector<std::unique_ptr<TKSFSAbstractFile>> PartFiles;
    bool IsFileOpen = false;
    std::int64_t FStubSize = 0;
    std::optional<FileShare> FShare;  // none: from the exclusive flag
    std::chrono::milliseconds FLockWait{0};
    bool FBusy = false;
    std::string FChainFault;
    std::string FPartStem;  // empty: FFileName
};

}  // namespace kelo
