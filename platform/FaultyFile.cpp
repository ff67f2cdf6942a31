/*
 * Wraps a file so that a read or write reaching a set fault offset is cut short there, passing the
 * inner file only the bytes before it.
 */
#include "platform/FaultyFile.h"

namespace kelo {

namespace {

std::size_t Allowed(const std::optional<std::int64_t>& fault, std::int64_t offset, std::size_t count) {
    if (!fault || *fault < offset || *fault >= offset + static_cast<std::int64_t>(count)) return count;
    // Example: fault 100, offset 90, count 20 passes 10.
    return static_cast<std::size_t>(*fault - offset);
}

}  // namespace

std::size_t FaultyFile::ReadAt(std::int64_t offset, void* buffer, std::size_t count) {
    return inner_->ReadAt(offset, buffer, Allowed(read_fault_, offset, count));
}

std::size_t FaultyFile::WriteAt(std::int64_t offset, const void* buffer, std::size_t count) {
    return inner_->WriteAt(offset, buffer, Allowed(write_fault_, offset, count));
}

}  // namespace kelo
