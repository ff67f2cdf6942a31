// Where the tool's passwords come from: the database's, a new one, a control answer and a
// table's, each from its environment variable, its file option or (for some) a prompt.
#pragma once

#include <optional>
#include <string>

#include "cli/Arguments.h"
#include "cli/Console.h"

namespace kelo::cli {

inline constexpr const char* kPasswordEnv = "KELOTABLE_PASSWORD";
inline constexpr const char* kNewPasswordEnv = "KELOTABLE_NEW_PASSWORD";
inline constexpr const char* kAnswerEnv = "KELOTABLE_ANSWER";
inline constexpr const char* kTablePasswordEnv = "KELOTABLE_TABLE_PASSWORD";
inline constexpr const char* kToPasswordEnv = "KELOTABLE_TO_PASSWORD";  // the database of copy-table --to

// The database file's password (empty when it is not encrypted) from its sources, unchecked.
std::string CurrentPassword(const Arguments& args, const std::string& db);
// The same, refused with the wrong-password message when it does not open the database.
std::string VerifiedPassword(const Arguments& args, const std::string& db);
// A database file's verified password from other sources (a second database of a command).
std::string VerifiedPassword(const std::string& db, const PasswordSource& source);
// A password header holds at most 32 bytes of password and 100 of control question; a password
// that is too long is wiped before the refusal.
void CheckSecretSizes(std::string& password, const std::string& question);
// A table password only when one is offered (KELOTABLE_TABLE_PASSWORD or
// --table-password-file): it is never asked for.
std::optional<std::string> OfferedTablePassword(const Arguments& args);

}  // namespace kelo::cli
