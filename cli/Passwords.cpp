/*
 * Gets database and table passwords through ReadPassword, from an environment variable, a file
 * option or a prompt. A database that IsKSFSFileEncrypted reports as unencrypted gets an empty
 * password without any source being read. VerifiedPassword checks the result with
 * IsKSFSPasswordValid and wipes it before refusing.
 */
#include "cli/Passwords.h"

#include <cstdlib>

#include "base/AnsiText.h"
#include "cli/Console.h"
#include "cli/Messages.h"
#include "cli/VolumePath.h"
#include "volume/KSingleFileSystem.h"

namespace kelo::cli {

namespace {

std::string PasswordFrom(const std::string& db, const PasswordSource& source) {
    if (!IsKSFSFileEncrypted(db)) return {};
    return ReadPassword(source, "Password for " + Shown(db) + ": ", false);
}

}  // namespace

std::string CurrentPassword(const Arguments& args, const std::string& db) {
    return PasswordFrom(db, {kPasswordEnv, args.Option("--password-file")});
}

std::string VerifiedPassword(const Arguments& args, const std::string& db) {
    return VerifiedPassword(db, {kPasswordEnv, args.Option("--password-file")});
}

std::string VerifiedPassword(const std::string& db, const PasswordSource& source) {
    std::string password = PasswordFrom(db, source);
    if (!IsKSFSPasswordValid(db, password)) {
        SecureWipe(password);
        throw CliError(Say(Msg::WrongPassword, {ShowHost(db)}));
    }
    return password;
}

void CheckSecretSizes(std::string& password, const std::string& question) {
    // A 33-byte password is refused and a 32-byte one passes. The password is wiped before the
    // throw, so the rejected secret is not left in the caller's string.
    if (password.size() > 32) {
        SecureWipe(password);
        throw CliError(Say(Msg::PasswordTooLong, {std::to_string(32)}));
    }
    if (question.size() > 100) throw CliError(Say(Msg::QuestionTooLong, {std::to_string(100)}));
}

std::optional<std::string> OfferedTablePassword(const Arguments& args) {
    // Returns nullopt without asking only when neither the variable nor --table-password-file is
    // present. An empty file option counts as absent.
    if (std::getenv(kTablePasswordEnv) == nullptr && args.Option("--table-password-file").empty()) return std::nullopt;
    return ReadPassword({kTablePasswordEnv, args.Option("--table-password-file")}, "", false);
}

}  // namespace kelo::cli
