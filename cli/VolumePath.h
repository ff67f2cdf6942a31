// Paths inside a database as the tool takes them, under one rule for every command: '/' (or '\')
// separates names; leading and doubled separators are ignored; "." stands for the folder it is
// in; ".." is refused; a trailing separator says that the path names a folder. Names are UTF-8 on
// the command line and CP1252 inside the database; a character outside CP1252, a control
// character or a name longer than 255 bytes in UTF-8 (what Linux can hold) is refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelo::cli {

// The longest name and path, counted in bytes of their UTF-8 form.
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMaxPathBytes = 4095;

class VolumePath {
public:
    VolumePath() = default;  // the top folder
    // Raises CliError with the rule that text breaks.
    static VolumePath Parse(std::string_view utf8);

    bool IsRoot() const { return names_.empty(); }
    // Written with a trailing separator: only a folder fits.
    bool MeansFolder() const { return means_folder_; }
    // The last name (CP1252); empty for the top folder.
    std::string Name() const { return names_.empty() ? std::string() : names_.back(); }
    VolumePath Parent() const;
    // This path with one more name (CP1252, checked by CheckName).
    VolumePath Child(const std::string& ansi_name) const;
    // The path for the volume's calls: "a\b\c", "\" for the top folder.
    std::string Engine() const;
    // The path for people: 'a/b/c' in quotes, UTF-8, escaped; '/' for the top folder.
    std::string Show() const;
    // The path relative to the top as UTF-8 with '/', for host names ("" for the top folder).
    std::string Utf8() const;

private:
    std::vector<std::string> names_;
    bool means_folder_ = false;
};

// Refuses (CliError) a CP1252 name that the rule above does not allow; shown names the path.
void CheckName(const std::string& ansi_name, const std::string& shown);
// A host file name (bytes) as a database name: UTF-8 is converted to CP1252; any other bytes are
// read as CP1252 (as Latin-1 file names are). Raises CliError when it cannot be stored.
std::string VolumeNameFromHost(const std::string& host_name, const std::string& shown);
// A database name (CP1252) as a host file name (UTF-8).
std::string HostNameFromVolume(const std::string& ansi_name);
// A host path in quotes, escaped for the terminal.
std::string ShowHost(const std::string& host_path);
// A table name or other text of the command line (UTF-8) in Windows-1252; text that is not
// UTF-8, or holds a character Windows-1252 lacks, is refused with the message that says so.
std::string AnsiArgument(std::string_view utf8);

}  // namespace kelo::cli
