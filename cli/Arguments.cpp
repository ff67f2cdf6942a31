/*
 * Walks argv from first once, sorting each word into positional arguments, the help and verbose
 * switches, listed flags, or values of listed options. Each value lands both in options, where the
 * last one given wins, and in repeated, which keeps every value in order. Option and Options then
 * look a name up and return an empty string or list when it was never given.
 */
#include "cli/Arguments.h"

#include "cli/Console.h"

namespace kelo::cli {

std::string Arguments::Option(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
}

std::vector<std::string> Arguments::Options(const std::string& name) const {
    auto it = repeated.find(name);
    return it == repeated.end() ? std::vector<std::string>() : it->second;
}

Arguments ParseArguments(int argc, char** argv, int first, const std::set<std::string>& value_options,
                         const std::set<std::string>& flag_options) {
    Arguments args;
    bool options_done = false;
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        // A lone "-" is too short to be an option, so it stays positional, as does every word
        // after "--".
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            args.positional.push_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "--help" || arg == "-h") {
            // Checked before the caller's sets, so "--help", "-h" and "--verbose" keep their
            // meaning in every command.
            args.help = true;
        } else if (arg == "--verbose") {
            args.verbose = true;
        } else if (value_options.count(arg) != 0) {
            if (i + 1 >= argc) throw UsageError("option " + arg + " needs a value");
            // For "--password-file a --password-file=b", Option gives "b" and Options gives {"a",
            // "b"}.
            args.options[arg] = argv[++i];
            args.repeated[arg].push_back(args.options[arg]);
        } else if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos &&
                                                  value_options.count(arg.substr(0, eq)) != 0) {
            // Only "--name=value" with a listed name gets here, since "--wait=3" as a whole word
            // is not in value_options.
            args.options[arg.substr(0, eq)] = arg.substr(eq + 1);
            args.repeated[arg.substr(0, eq)].push_back(arg.substr(eq + 1));
        } else if (flag_options.count(arg) != 0) {
            args.flags.insert(arg);
        } else {
            throw UsageError("unknown option " + arg);
        }
    }
    return args;
}

}  // namespace kelo::cli
