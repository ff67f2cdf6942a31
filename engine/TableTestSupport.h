// For the engine's tests: bytes written by hand, a table of every storable field type, databases
// in every store mode and tables created and opened in them, and files whose writer is killed after
// a number of writes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "engine/DataManager.h"
#include "engine/RecordSlots.h"
#include "engine/TableFormat.h"
#include "filestore/AbstractFile.h"
#include "filestore/DiskFile.h"
#include "filestore/KSFSPlainFileSystem.h"
#include "filestore/MemoryFile.h"
#include "platform/FileSystem.h"

namespace kelo {

// "4F 56 0a" -> the bytes; blanks and line breaks are ignored.
inline std::vector<std::byte> HexBytes(std::string_view text) {
    std::vector<std::byte> out;
    int high = -1;
    for (char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::byte>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

// One field of every type a table can hold; the first is the visible sequence.
inline std::vector<FieldDefinition> EveryTypeFields() {
    std::vector<FieldDefinition> fields;
    for (const TSupportedFieldType& type : GetSupportedFieldTypes()) {
        const std::int32_t declared = type.Type == ftString ? 20 : type.Type == ftWideString ? 10 : type.Type == ftBytes ? 6 : 0;
        fields.push_back({std::string("F_") + type.SqlName, type.Type, declared, type.Type == ftInteger});
    }
    return fields;
}

enum class Store { Directory, Volume, EncryptedVolume, Memory, Temporary };

inline std::string StoreName(Store s) {
    const char* names[] = {"directory", "volume", "encrypted volume", "memory", "temporary"};
    return names[static_cast<int>(s)];
}

// A database in one store mode. Reopen makes a new file system over what is stored, as another
// process would, for the modes whose files outlive their file system.
class Database {
public:
    explicit Database(Store store) : store_(store) { Reopen(); }

    TAbstractPlainFileSystem& Files() { return *pfs_; }
    void Reopen() {
        if (pfs_ && (store_ == Store::Memory || store_ == Store::Temporary)) return;
        pfs_.reset();
        pfs_ = OpenStore(!created_);
        created_ = true;
    }
    // Lets another process have the database alone until the next Reopen.
    void Close() { pfs_.reset(); }
    // A file system of its own over what is stored, as another process opens it (create: a new store).
    std::unique_ptr<TAbstractPlainFileSystem> OpenStore(bool create) const {
        switch (store_) {
            case Store::Directory: return std::make_unique<TDiskPlainFileSystem>(dir_.Path());
            case Store::Volume:
            case Store::EncryptedVolume:
                return std::make_unique<TKSFSPlainFileSystem>(VolumePath(), VolumePassword(),
                                                              fsmKSFS, dfmCompact, false, false, create);
            case Store::Memory: return std::make_unique<TMemoryPlainFileSystem>("MEMORY");
            case Store::Temporary: break;
        }
        return std::make_unique<TTemporaryPlainFileSystem>(dir_.Path());
    }
    std::string VolumePath() const { return dir_.File("db.kdb"); }
    std::string VolumePassword() const { return store_ == Store::EncryptedVolume ? "volume key" : ""; }
    const TempDirectory& Dir() const { return dir_; }

private:
    Store store_;
    TempDirectory dir_;
    bool created_ = false;
    std::unique_ptr<TAbstractPlainFileSystem> pfs_;
};

inline std::unique_ptr<TKeloDataManager> Open(TAbstractPlainFileSystem& files, const std::string& table,
                                       const std::string& password = "", std::uint64_t cache_budget = 0) {
    auto dm = std::make_unique<TKeloDataManager>(table, files);
    dm->SetPassword(password);
    if (cache_budget != 0) dm->SetCacheBudget(cache_budget);
    EXPECT_EQ(dm->OpenTable(), kOpenOk) << dm->LastOpenError();
    return dm;
}

inline void Create(TAbstractPlainFileSystem& files, const std::string& table, const std::vector<FieldDefinition>& fields,
            const std::string& password = "") {
    TKeloDataManager dm(table, files);
    dm.SetPassword(password);
    dm.SetEncrypted(!password.empty());
    dm.CreateTable(fields, {}, false, 1000);
}

// A record image every reader accepts: texts (with a Latin-1 letter) end within their fields,
// other values are bytes drawn from (id, version); the first field is null when version is odd.
inline std::vector<std::byte> SampleRecord(const std::vector<FieldHeaderType>& fields, const RecordGeometry& g,
                                           std::uint32_t id, std::uint32_t version) {
    std::vector<std::byte> slot(static_cast<std::size_t>(g.recInfoBufferSize));
    std::uint32_t state = id * 2654435761u + version * 40503u + 1;
    for (std::int32_t i = 0; i < g.recordSize; ++i) {
        state = state * 1103515245u + 12345u;
        slot[static_cast<std::size_t>(i)] = static_cast<std::byte>(state >> 16);
    }
    std::string text = std::to_string(id);  // appended to, not prefixed: g++ 12 warns wrongly on "r" + text
    text.insert(text.begin(), 'r');
    text += "\xFCv" + std::to_string(version % 7);
    for (std::size_t f = 0; f < fields.size(); ++f) {
        std::byte* value = slot.data() + g.fieldOffsets[f];
        const auto size = static_cast<std::size_t>(fields[f].size);
        if (fields[f].type == ftString) {
            std::fill(value, value + size, std::byte{0});
            for (std::size_t k = 0; k < text.size() && k + 1 < size; ++k) value[k] = static_cast<std::byte>(text[k]);
        } else if (fields[f].type == ftWideString) {
            std::fill(value, value + size, std::byte{0});
            for (std::size_t k = 0; k < text.size() && 2 * k + 3 < size; ++k)
                value[2 * k] = static_cast<std::byte>(text[k]);
        }
    }
    SetRecordId(slot.data(), g, id);
    if (!fields.empty()) SetFieldNull(slot.data(), g, 0, version % 2 == 1);
    return slot;
}

// Files whose writes stop for good after a number of writes (SetSize counts as one): what a
// writer killed at that moment leaves behind. Reads and everything else pass through.
class KilledFile : public TAbstractFile {
public:
    struct Budget {
        int writes_left;
        bool refused = false;
        std::vector<std::string> done;  // "write N" and "size N", in order
    };
    KilledFile(TAbstractPlainFileSystem& pfs, TAbstractFile& inner, Budget& budget)
        : TAbstractFile(pfs, inner.FileName(), inner.ReadOnly(), false), inner_(inner), budget_(budget) {}
    void SetSize(std::int32_t value) override {
        Spend();
        budget_.done.push_back("size " + std::to_string(value));
        inner_.SetSize(value);
    }
    std::int32_t GetSize() override { return inner_.GetSize(); }
    void Close() override {}
    void FlushBuffers() override { inner_.FlushBuffers(); }
    void Open(bool) override {}
    std::int32_t Read(void* buffer, std::int32_t count) override { return inner_.Read(buffer, count); }
    std::int32_t Seek(std::int32_t offset, std::uint16_t origin) override { return inner_.Seek(offset, origin); }
    std::int32_t Write(const void* buffer, std::int32_t count) override {
        Spend();
        budget_.done.push_back("write " + std::to_string(count));
        return inner_.Write(buffer, count);
    }

private:
    void Spend() {
        if (budget_.writes_left <= 0) {
            budget_.refused = true;
            throw Exception("killed");
        }
        --budget_.writes_left;
    }
    TAbstractFile& inner_;
    Budget& budget_;
};

class KilledFileSystem : public TAbstractPlainFileSystem {
public:
    KilledFileSystem(TAbstractPlainFileSystem& inner, int writes) : TAbstractPlainFileSystem("killed", fsmInMemory), inner_(inner), budget_{writes, false, {}} {}
    ~KilledFileSystem() override { FreeAllFiles(); }
    TAbstractFile& OpenFile(const std::string& name, bool create, bool exclusive, bool read_only) override {
        return AddOpenFile(std::make_unique<KilledFile>(*this, inner_.OpenFile(name, create, exclusive, read_only), budget_));
    }
    void CloseFile(TAbstractFile& file) override { FreeFile(file); }
    bool DeleteFile(const std::string& name) override { return inner_.DeleteFile(name); }
    bool RenameFile(const std::string& a, const std::string& b) override { return inner_.RenameFile(a, b); }
    bool FileExists(const std::string& name) override { return inner_.FileExists(name); }
    void GetFilesListByExt(const std::string& ext, std::vector<std::string>& list) override {
        inner_.GetFilesListByExt(ext, list);
    }
    bool Killed() const { return budget_.refused; }
    // What was written since the last call.
    std::vector<std::string> TakeWrites() { return std::exchange(budget_.done, {}); }

private:
    TAbstractPlainFileSystem& inner_;
    KilledFile::Budget budget_;
};

}  // namespace kelo
