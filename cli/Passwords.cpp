#include "cli/Passwords.h"

#include <cstdlib>

#include "base/AnsiText.h"
#include "cli/Console.h"
#include "cli/Messages.h"
#include "cli/VolumePath.h"
#include "volume/KSingleFileSystem.h"

namespace kelo::cli {

std::string CurrentPassword(const Arguments& args, const std::string& db) {
    if (!IsKSFSFileEncrypted(db)) return {};
    return ReadPassword({kPasswordEnv, args.Option("--password-file")}, "Password for " + Shown(db) + ": ", false);
}

std::string VerifiedPassword(const Arguments& args, const std::string& db) {
    std::string password = CurrentPassword(args, db);
    if (!IsKSFSPasswordValid(db, password)) {
        SecureWipe(password);
        throw CliError(Say(Msg::WrongPassword, {ShowHost(db)}));
    }
    return password;
}

void CheckSecretSizes(std::string& password, const std::string& question) {
    if (password.size() > 32) {
        SecureWipe(password);
        throw CliError(Say(Msg::PasswordTooLong, {std::to_string(32)}));
    }
    if (question.size() > 100) throw CliError(Say(Msg::QuestionTooLong, {std::to_string(100)}));
}

std::optional<std::string> OfferedTablePassword(const Arguments& args) {
    if (std::getenv(kTablePasswordEnv) == nullptr && args.Option("--table-password-file").empty()) return std::nullopt;
    return ReadPassword({kTablePasswordEnv, args.Option("--table-password-file")}, "", false);
}

}  // namespace kelo::cli
