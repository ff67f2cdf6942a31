// What the engine may ask of whoever drives it: a password, whether to go on with a long
// operation, and showing an error the user should see. The engine never opens a window: the
// manager and the tool install their own hooks, tests install fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kelo {

// The long operations that report progress.
enum TovProgressProcess : std::uint8_t {
    ovppImport,
    ovppExport,
    ovppRestructure,
    ovppRepair,
    ovppChangeCompression,
    ovppCompactDB,
    ovppRepairDB,
    ovppChangeEncryption,
    ovppChangeEncryptionDB,
    ovppAddingRecords
};

struct EngineHooks {
    // Asks for the password of what prompt names; false = the user gave up. Default: no password.
    std::function<bool(const std::string& prompt, std::string& password)> AskPassword;
    // Progress of a long operation in percent; true asks it to stop. Default: never stops.
    std::function<bool(TovProgressProcess process, double percent_done)> Progress;
    // An error the user should see while the engine goes on. Default: dropped.
    std::function<void(const std::string& message)> ShowError;
};

// The hooks in force; each member is callable. Install hooks before the engine is used from
// several threads: the engine reads them without a lock.
const EngineHooks& CurrentEngineHooks();
// Installs hooks (an empty member takes the default) and returns the ones they replace.
EngineHooks SetEngineHooks(EngineHooks hooks);

}  // namespace kelo
