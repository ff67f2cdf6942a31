// FaultyFile: an OsFile for tests that wraps another and cuts transfers short at a chosen offset,
// the way a full disk or a failing device would.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "platform/OsFile.h"

namespace kelo {

class FaultyFile final : public OsFile {
public:
    explicit FaultyFile(std::unique_ptr<OsFile> inner) : inner_(std::move(inner)) {}

    // A read (write) whose range covers the byte at offset moves only the bytes before it.
    void FailReadsAt(std::int64_t offset) { read_fault_ = offset; }
    void FailWritesAt(std::int64_t offset) { write_fault_ = offset; }
    void Heal() {
        read_fault_.reset();
        write_fault_.reset();
    }

    std::size_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) override;
    std::size_t WriteAt(std::int64_t offset, const void* buffer, std::size_t count) override;
    std::int64_t Size() override { return inner_->Size(); }
    void SetSize(std::int64_t size) override { inner_->SetSize(size); }
    void Flush() override { inner_->Flush(); }

private:
    std::unique_ptr<OsFile> inner_;
    std::optional<std::int64_t> read_fault_;
    std::optional<std::int64_t> write_fault_;
};

}  // namespace kelo
