/*
 * Turns an engine open-mode word into the OpenMode that PosixFile::Open takes.
 */
#include "platform/OsFile.h"

namespace kelo {

OpenMode DecodeOpenMode(std::uint32_t mode_word) {
    OpenMode mode;
    mode.access = (mode_word & 3) == 0 ? FileAccess::Read : FileAccess::ReadWrite;
    // Mask 0x70 keeps bits 4-6; 0x40 and any unlisted value, such as 0x50, fall to DenyNone.
    switch (mode_word & 0x70) {
        case 0x10:
            mode.share = FileShare::Exclusive;
            break;
        case 0x20:
            mode.share = FileShare::DenyWrite;
            break;
        case 0x30:
            mode.share = FileShare::DenyRead;
            break;
        default:
            mode.share = FileShare::DenyNone;
            break;
    }
    return mode;
}

}  // namespace kelo
