// The four files of a table (T.dat records, T.idx index positions, T.bif BLOB headers, T.bdf
// BLOB data) handled as one table over a plain file system: deleted, renamed, and replaced by a
// new version written beside them. T.dat decides whether a table exists, so it goes first when
// a table goes away and last when one arrives: a failure half-way never leaves a table that opens
// without its other files.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "filestore/AbstractFile.h"

namespace kelo {

// In the order the table's files are written; T.dat last.
inline constexpr std::array<const char*, 4> kTableFileExts = {".bdf", ".bif", ".idx", ".dat"};

// Whether a file of the table is open in a disk or volume file system (memory and temporary
// files stay open as long as they exist, so they never count).
bool TableFilesOpen(TAbstractPlainFileSystem& files, const std::string& table);

// Deletes T.dat, then T.idx, T.bif and T.bdf. A file that exists and cannot be deleted raises
// "Error in " + where + " - " + file name + " file cannot be deleted."; what is left then is no
// table, and its leftovers are replaced when a table of that name is next created.
void DeleteTableFiles(TAbstractPlainFileSystem& files, const std::string& table, const std::string& where);

// Gives the table's files the new name (T.dat last). A table of the new name (not the same name
// in other case) is deleted first; a file of it that cannot be deleted raises "Error in " + where +
// " - " + old file name + " file cannot be overwritten". A rename that fails undoes the renames
// done and raises "Error in " + where + " - " + old file name + " file cannot be renamed.".
void RenameTableFiles(TAbstractPlainFileSystem& files, const std::string& old_table, const std::string& new_table,
                      const std::string& where);

// A new version of a table's files: each is written under a temporary name beside the table,
// and Commit puts them in place (T.dat last) only when every one was written, deleting the
// table's files that the new version does not have. Destroyed without Commit, it removes what it
// wrote and the table stays as it was. Failures raise "Error in " + where + " - " + file name +
// " file cannot be " + verb + "." with the name of the source table's file.
class TableFilesReplacement {
public:
    TableFilesReplacement(TAbstractPlainFileSystem& files, std::string table, std::string source_table,
                          std::string where, std::string verb);
    ~TableFilesReplacement();
    TableFilesReplacement(const TableFilesReplacement&) = delete;
    TableFilesReplacement& operator=(const TableFilesReplacement&) = delete;

    // Writes the whole of source as the table's file with this extension (one of kTableFileExts).
    void Write(const char* ext, TAbstractFile& source);
    void Commit();

private:
    std::string Final(const std::string& ext) const { return table_ + ext; }
    std::string Temporary(const std::string& ext) const { return table_ + ext + ".new"; }
    [[noreturn]] void Fail(const std::string& ext) const;
    bool Replace(const std::string& from, const std::string& to);

    TAbstractPlainFileSystem& files_;
    std::string table_;
    std::string source_table_;
    std::string where_;
    std::string verb_;
    std::vector<std::string> written_;  // extensions whose temporary file is complete
    std::string writing_;               // the one being written
    bool committed_ = false;
};

}  // namespace kelo
