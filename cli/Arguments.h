// Command-line parsing of the kelotable tool: positional arguments, "--name value" options and flags.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace kelo::cli {

struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;  // "--password-file" -> "pw.txt" (the last one given)
    std::map<std::string, std::vector<std::string>> repeated;  // every value of each option, in order
    std::set<std::string> flags;                 // "--encrypt", "-R"
    bool help = false;
    bool verbose = false;  // --verbose, accepted by every command

    bool Flag(const std::string& name) const { return flags.count(name) != 0; }
    std::string Option(const std::string& name) const;
    std::vector<std::string> Options(const std::string& name) const;
};

// Parses argv[first..argc). A value option is "--name value" or "--name=value"; options not listed
// raise UsageError; "--" ends options; "-" alone is a positional argument (standard input for
// `put`, standard output for `get`).
Arguments ParseArguments(int argc, char** argv, int first, const std::set<std::string>& value_options,
                         const std::set<std::string>& flag_options);

}  // namespace kelo::cli
