#include "filestore/TableFileSet.h"

#include <algorithm>

#include "base/AnsiText.h"
#include "base/Exception.h"

namespace kelo {

bool TableFilesOpen(TAbstractPlainFileSystem& files, const std::string& table) {
    if (files.FileStoreMode != fsmDisk && files.FileStoreMode != fsmKSFS) return false;
    return std::any_of(kTableFileExts.begin(), kTableFileExts.end(),
                       [&](const char* ext) { return files.GetOpenFile(table + ext) != nullptr; });
}

void DeleteTableFiles(TAbstractPlainFileSystem& files, const std::string& table, const std::string& where) {
    for (auto ext = kTableFileExts.rbegin(); ext != kTableFileExts.rend(); ++ext) {
        const std::string name = table + *ext;
        if (files.FileExists(name) && !files.DeleteFile(name))
            throw Exception("Error in " + where + " - " + name + " file cannot be deleted.");
    }
}

void RenameTableFiles(TAbstractPlainFileSystem& files, const std::string& old_table, const std::string& new_table,
                      const std::string& where) {
    const auto renaming_failed = [&](const char* ext) {
        return Exception("Error in " + where + " - " + old_table + ext + " file cannot be renamed.");
    };
    if (!files.FileExists(old_table + ".dat")) throw renaming_failed(".dat");
    if (!SameText(old_table, new_table)) {
        for (auto ext = kTableFileExts.rbegin(); ext != kTableFileExts.rend(); ++ext) {
            const std::string target = new_table + *ext;
            if (files.FileExists(target) && !files.DeleteFile(target))
                throw Exception("Error in " + where + " - " + old_table + *ext + " file cannot be overwritten");
        }
    }
    std::vector<const char*> renamed;
    for (const char* ext : kTableFileExts) {
        if (!files.FileExists(old_table + ext)) continue;
        if (!files.RenameFile(old_table + ext, new_table + ext)) {
            // Back to the old name, last renamed first, so that the table is never split.
            for (auto done = renamed.rbegin(); done != renamed.rend(); ++done)
                files.RenameFile(new_table + *done, old_table + *done);
            throw renaming_failed(ext);
        }
        renamed.push_back(ext);
    }
}

TableFilesReplacement::TableFilesReplacement(TAbstractPlainFileSystem& files, std::string table,
                                             std::string source_table, std::string where, std::string verb)
    : files_(files),
      table_(std::move(table)),
      source_table_(std::move(source_table)),
      where_(std::move(where)),
      verb_(std::move(verb)) {}

TableFilesReplacement::~TableFilesReplacement() {
    if (committed_) return;
    if (!writing_.empty()) written_.push_back(writing_);
    for (const std::string& ext : written_) {
        try {
            files_.DeleteFile(Temporary(ext));
        } catch (const std::exception&) {
            // A leftover temporary file is no table; the next replacement writes over it.
        }
    }
}

void TableFilesReplacement::Fail(const std::string& ext) const {
    throw Exception("Error in " + where_ + " - " + source_table_ + ext + " file cannot be " + verb_ + ".");
}

void TableFilesReplacement::Write(const char* ext, TAbstractFile& source) {
    writing_ = ext;
    try {
        TAbstractFile& target = files_.OpenFile(Temporary(ext), true, false, false);
        try {
            target.CopyFrom(source, 0);
            target.FlushBuffers();
        } catch (...) {
            files_.CloseFile(target);
            throw;
        }
        files_.CloseFile(target);
    } catch (const std::exception&) {
        Fail(ext);
    }
    written_.push_back(ext);
    writing_.clear();
}

// A disk renames over the old file in one step; file systems that rename only onto a free name
// move the old file aside first and put it back when the new one cannot take its place.
bool TableFilesReplacement::Replace(const std::string& from, const std::string& to) {
    if (files_.RenameFile(from, to)) return true;
    if (!files_.FileExists(to)) return false;
    const std::string aside = to + ".old";
    if (files_.FileExists(aside)) files_.DeleteFile(aside);
    if (!files_.RenameFile(to, aside)) return false;
    if (!files_.RenameFile(from, to)) {
        files_.RenameFile(aside, to);
        return false;
    }
    files_.DeleteFile(aside);  // a leftover is no table's file
    return true;
}

void TableFilesReplacement::Commit() {
    const std::vector<std::string> provided = written_;
    const auto in_new_version = [&](const char* ext) {
        return std::find(provided.begin(), provided.end(), ext) != provided.end();
    };
    for (const char* ext : kTableFileExts) {
        if (!in_new_version(ext)) continue;
        if (!Replace(Temporary(ext), Final(ext))) Fail(ext);
        std::erase(written_, ext);
    }
    committed_ = true;
    // The new T.dat is in place: files of the old version that it does not use are leftovers, and
    // one that cannot be deleted is replaced when the table next gets such a file.
    for (const char* ext : kTableFileExts) {
        if (in_new_version(ext)) continue;
        try {
            if (files_.FileExists(Final(ext))) files_.DeleteFile(Final(ext));
        } catch (const std::exception&) {
        }
    }
}

}  // namespace kelo
