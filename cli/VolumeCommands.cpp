/*
 * Implements the ls, put, get, rm, mkdir and mv commands over the files inside a
 * password-protected single-file volume. Each Run* function parses its volume path, opens the
 * database through OpenDatabase (read-only or writable), decides what the path names with KindOf,
 * and then acts; a failed engine call becomes a CliError whose message VolumeFailure builds from
 * the volume's last error code. Folder copies in both directions first plan every entry (PlanPut,
 * PlanGet) and then copy the files one by one. A failed file is reported and counted, and the
 * other files are still copied. The Database value owns the opened volume and one copy buffer that
 * PutFile and GetFile share.
 */
#include "cli/VolumeCommands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/AnsiText.h"
#include "base/Exception.h"
#include "cli/Console.h"
#include "cli/HostFiles.h"
#include "cli/Messages.h"
#include "cli/Passwords.h"
#include "cli/VolumePath.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "volume/KSingleFileSystem.h"
#include "volume/PageJournal.h"

namespace kelo::cli {
namespace {

// Each copy step reads or writes at most 1 << 20 = 1,048,576 bytes. GetFile clamps each request to
// this value, so its casts to int32 stay in range.
constexpr std::size_t kCopyChunk = 1 << 20;

// ---- the database ---------------------------------------------------------------------------------

struct Database {
    // Show() renders this path for messages, and Files() starts from it.
    std::string path;  // as the user named it (host bytes)
    // Null until OpenDatabase succeeds. Every helper here dereferences it without checking.
    std::unique_ptr<TKSingleFileSystem> volume;
    // Every PutFile and GetFile on this database reuses this one buffer, so a folder copy
    // allocates it only once.
    std::vector<char> buffer = std::vector<char>(kCopyChunk);  // for copies in and out, made once

    std::string Show() const { return ShowHost(path); }
    // Every host file that belongs to the database: its parts and its journal.
    std::vector<std::string> Files() const {
        // The main path and its journal's path come first, then each part file of the page file.
        // Callers refuse every one of these as a copy source or target.
        std::vector<std::string> files{path, TPageJournal::PathFor(path)};
        TKSFSHugeFile& file = volume->PageFileManager().File();
        for (std::size_t i = 0; i < file.PartCount(); ++i) files.push_back(file.PartFile(i).FileName());
        return files;
    }
};

// Opens the database for one command. With `write` set, it opens read-write and runs the extra
// write checks. The password is wiped on every way out, including each caught failure.
Database OpenDatabase(const Arguments& args, bool write) {
    Database db;
    // positional[0] is the DB argument in every command's usage.
    db.path = args.positional[0];
    CheckDatabaseFile(db.path);
    // Write permission is tested before the password is asked for, so a read-only host file gets
    // its own message.
    if (write && ::access(db.path.c_str(), W_OK) != 0) throw CliError(Say(Msg::DbReadOnly, {db.Show()}));
    std::string password = VerifiedPassword(args, db.path);
    try {
        // The opening mode comes from `write`. The remaining arguments are the same for every
        // command.
        db.volume = std::make_unique<TKSingleFileSystem>(db.path, write ? kOpenReadWrite : kOpenReadOnly, false,
                                                         password, "", "", ksfsNone, kMinPageSize, 1, -1);
    } catch (const VolumeInUse&) {
        SecureWipe(password);
        throw;
    } catch (const OsError& e) {
        SecureWipe(password);
        throw CliError(SayOs(Msg::DbNotOpened, {db.Show()}, e.ErrorNumber()) + EngineDetail(e.what()));
    } catch (const Exception& e) {
        SecureWipe(password);
        throw CliError(Say(Msg::DbDamaged, {db.Show()}) + EngineDetail(e.what()));
    }
    SecureWipe(password);
    // Only writable opens get this further check of the opened volume.
    if (write) CheckWritableVolume(db.path, *db.volume);
    // A journal warning is printed to standard error but does not stop the command.
    if (!db.volume->JournalWarning().empty())
        std::fprintf(stderr, "kelotable: warning: %s\n", db.volume->JournalWarning().c_str());
    return db;
}

// The message for a failed volume operation, by the code it left.
std::string VolumeFailure(const Database& db, Msg fallback, const std::string& shown) {
    // Maps the code left by the volume's most recent operation, so it is called right after the
    // call that failed.
    const std::int32_t code = db.volume->LastError();
    std::string text;
    // Known codes get a specific message. Any other code gets `fallback` with the shown path: for
    // example, code kShortDataRead yields PageCut, while an unlisted code yields the fallback.
    switch (code) {
        case kKSFSDiskFull: text = Say(Msg::DiskFull, {db.Show()}); break;
        case kShortHeaderWrite:
        case kShortDataWrite: text = Say(Msg::DbWriteFailed, {db.Show(), shown}); break;
        case kKSFSFileBusy: text = Say(Msg::FileBusy, {shown}); break;
        case kChecksumMismatch: text = Say(Msg::PageDamaged, {shown}); break;
        case kKSFSNotFileData: text = Say(Msg::PageNotFileData, {shown}); break;
        case kShortHeaderRead:
        case kShortDataRead: text = Say(Msg::PageCut, {shown}); break;
        default: text = Say(fallback, {shown}); break;
    }
    // The raw code is always appended as engine detail, even when the message is a specific one.
    return text + EngineDetail("code " + std::to_string(code));
}

// The three-way answer every command uses to decide what a volume path names.
enum class Kind { Missing, File, Folder };

Kind KindOf(TKSingleFileSystem& volume, const VolumePath& path) {
    // The root counts as a folder without asking the engine. The folder test runs before the file
    // test.
    if (path.IsRoot() || volume.DirectoryExists(path.Engine())) return Kind::Folder;
    return volume.FileExists(path.Engine()) ? Kind::File : Kind::Missing;
}

// Refuses a path whose folders include a file, before anything is created.
void CheckFoldersOnTheWay(TKSingleFileSystem& volume, const VolumePath& folder) {
    // Walks from `folder` itself up to the root, never checking the root. For a\b\c it checks
    // a\b\c, then a\b, then a; if a is a file, the error names a.
    for (VolumePath at = folder; !at.IsRoot(); at = at.Parent())
        if (KindOf(volume, at) == Kind::File) throw CliError(Say(Msg::NotAFolder, {at.Show()}));
}

// Creates the folder and any missing parents. The root or an already existing folder is a no-op,
// so callers may call this freely.
void ForceFolder(Database& db, const VolumePath& folder) {
    if (folder.IsRoot() || db.volume->DirectoryExists(folder.Engine())) return;
    bool made = false;
    try {
        // An engine exception and a false result are both turned into a CliError from the volume's
        // last error code.
        made = db.volume->ForceDirectories(folder.Engine());
    } catch (const Exception& e) {
        throw CliError(VolumeFailure(db, Msg::FolderNotCreated, folder.Show()) + EngineDetail(e.what()));
    }
    if (!made) throw CliError(VolumeFailure(db, Msg::FolderNotCreated, folder.Show()));
}

// A Unix time as the volume's local DOS date-time, and a file time as Unix seconds.
std::int32_t DosTimeOf(std::time_t unix_time) { return FileTimeToLocalDosDateTime(FileTimeFromUnix(unix_time)); }

// Turns a packed DOS date-time into "YYYY-MM-DD hh:mm:ss" for the long listing.
std::string FormatDosTime(std::int32_t dos) {
    // -1 has no date. The dash is padded with spaces so the columns after it stay aligned.
    if (dos == -1) return "-                  ";
    const auto d = static_cast<std::uint32_t>(dos);
    char text[32];
    // Standard DOS layout: bits 25-31 hold years since 1980, 21-24 the month, 16-20 the day, 11-15
    // the hour, 5-10 the minute, and 0-4 the seconds halved. For example, year field 44, month 3,
    // day 15, hour 12, minute 30, seconds field 10 prints 2024-03-15 12:30:20.
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 1980 + ((d >> 25) & 0x7F), (d >> 21) & 0x0F,
                  (d >> 16) & 0x1F, (d >> 11) & 0x1F, (d >> 5) & 0x3F, (d & 0x1F) * 2);
    return text;
}

// Five fixed positions, d r h s a, with '-' where the attribute is absent. A read-only, archived
// file shows "-r--a".
std::string FormatAttributes(std::uint32_t attr) {
    std::string s = "-----";
    if (attr & faDirectory) s[0] = 'd';
    if (attr & faReadOnly) s[1] = 'r';
    if (attr & faHidden) s[2] = 'h';
    if (attr & faSysFile) s[3] = 's';
    if (attr & faArchive) s[4] = 'a';
    return s;
}

// The entries of a folder: folders first, then by name (ignoring ASCII case, then byte order).
std::vector<TSearchRec> ListEntries(TKSingleFileSystem& volume, const VolumePath& folder) {
    std::vector<TSearchRec> entries;
    TSearchRec rec;
    // Engine paths use backslashes: the root pattern is "\*", and folder a\b gives "a\b\*".
    const std::string pattern = folder.IsRoot() ? "\\*" : folder.Engine() + "\\*";
    // FindFirst and FindNext return 0 while they find an entry. FindClose runs even when nothing
    // was found.
    for (std::int32_t r = volume.FindFirst(pattern, faAnyFile, rec); r == 0; r = volume.FindNext(rec))
        entries.push_back(rec);
    volume.FindClose(rec);
    std::sort(entries.begin(), entries.end(), [](const TSearchRec& a, const TSearchRec& b) {
        const bool a_dir = (a.Attr & faDirectory) != 0, b_dir = (b.Attr & faDirectory) != 0;
        // Only one of the two is a folder, so the folder sorts first.
        if (a_dir != b_dir) return a_dir;
        const int order = CompareText(a.Name, b.Name);
        // On a case-insensitive tie such as "A" and "a", byte order decides ("A" first), so the
        // order never depends on the listing order.
        return order != 0 ? order < 0 : a.Name < b.Name;
    });
    return entries;
}

// The search record of one path (its parent folder listed with the name as the pattern).
TSearchRec EntryOf(TKSingleFileSystem& volume, const VolumePath& path) {
    // The result of FindFirst is not checked, so callers pass only paths that KindOf has already
    // found.
    TSearchRec rec;
    volume.FindFirst(path.Engine(), faAnyFile, rec);
    volume.FindClose(rec);
    return rec;
}


// ---- ls -----------------------------------------------------------------------------------------

void PrintEntry(const TSearchRec& e, const std::string& shown_path, bool long_form) {
    // A folder's size prints as 0. Size takes 12 columns, followed by the time and then the path.
    const bool dir = (e.Attr & faDirectory) != 0;
    if (long_form)
        std::printf("%s %12lld %s ", FormatAttributes(e.Attr).c_str(), dir ? 0LL : static_cast<long long>(e.Size),
                    FormatDosTime(e.Time).c_str());
    // Folders get a trailing '/' in both forms.
    std::printf("%s%s\n", shown_path.c_str(), dir ? "/" : "");
}

// Lists a folder's entries, each sub-folder followed by its own content when recursive; paths are
// shown relative to the listed folder.
void ListFolder(TKSingleFileSystem& volume, const VolumePath& folder, const std::string& prefix, bool recursive,
                bool long_form) {
    for (const TSearchRec& e : ListEntries(volume, folder)) {
        // The parent's shown path is put in front, so a nested entry prints as "sub/file".
        const std::string shown = prefix + ShownAnsi(e.Name);
        PrintEntry(e, shown, long_form);
        if ((e.Attr & faDirectory) != 0 && recursive)
            ListFolder(volume, folder.Child(e.Name), shown + "/", recursive, long_form);
    }
}

int RunLs(const Arguments& args) {
    // Without PATH, the empty string is parsed, and KindOf treats the result as the root folder.
    const VolumePath path = VolumePath::Parse(args.positional.size() > 1 ? args.positional[1] : std::string());
    Database db = OpenDatabase(args, false);
    const bool long_form = args.Flag("-l") || args.Flag("--long");
    switch (KindOf(*db.volume, path)) {
        case Kind::Missing: throw CliError(Say(Msg::NotFound, {path.Show()}));
        case Kind::File:
            // A path that names a file but MeansFolder is refused rather than listed.
            if (path.MeansFolder()) throw CliError(Say(Msg::NotAFolder, {path.Show()}));
            // A single file is printed with its full volume path, not a relative one.
            PrintEntry(EntryOf(*db.volume, path), Shown(path.Utf8()), long_form);
            return 0;
        case Kind::Folder: break;
    }
    ListFolder(*db.volume, path, "", args.Flag("-R"), long_form);
    return 0;
}

// ---- put ----------------------------------------------------------------------------------------

// Copies source into the file at target (its folder exists), giving it the source's time.
// Progress reports the bytes written so far. The caller flushes the volume: a folder copy does
// so once at the end rather than once per file. The content replaces the file whole: a copy that
// fails, or a tool that is interrupted or killed, leaves the old file.
void PutFile(Database& db, HostSource& source, const VolumePath& target, const std::function<void(std::int64_t)>& progress) {
    TKSingleFileSystem& volume = *db.volume;
    // A negative handle means nothing was started, so there is nothing to abort.
    const std::int32_t handle = volume.BeginFileReplace(target.Engine());
    if (handle < 0) throw CliError(VolumeFailure(db, Msg::NotCreated, target.Show()));
    std::vector<char>& buffer = db.buffer;
    std::string failure;
    try {
        // Reads until the source returns 0 bytes. The interrupt check before each chunk and once
        // after the loop makes a late signal still abort before the commit.
        for (std::int64_t done = 0;;) {
            InterruptGuard::StopIfInterrupted();
            const std::size_t got = source.Read(buffer.data(), buffer.size());
            if (got == 0) break;
            // A short write stores the message and leaves the loop instead of throwing, so the
            // shared abort below runs.
            if (volume.FileWrite(handle, buffer.data(), static_cast<std::int32_t>(got)) != static_cast<std::int32_t>(got)) {
                failure = VolumeFailure(db, Msg::WriteFailed, target.Show());
                break;
            }
            done += static_cast<std::int64_t>(got);
            if (progress) progress(done);
        }
        InterruptGuard::StopIfInterrupted();
    } catch (const CliError& e) {
        failure = e.what();
    } catch (const Stopped&) {
        volume.AbortFileReplace(handle);
        throw;
    }
    // The source's modified time is set only when the copy succeeded.
    if (failure.empty()) volume.FileSetDate(handle, DosTimeOf(source.Modified()));
    if (!failure.empty()) {
        volume.AbortFileReplace(handle);
        throw CliError(failure);
    }
    // The commit is the step that makes the new content replace the old file. Its failure is
    // reported from the volume's last error.
    if (!volume.CommitFileReplace(handle)) throw CliError(VolumeFailure(db, Msg::NotCreated, target.Show()));
}

// Refuses a source that is the database itself or one of its files.
void CheckNotDatabase(const Database& db, const std::string& host) {
    // Standard input never names a disk file, so it needs no check.
    if (host == "-") return;
    for (const std::string& file : db.Files())
        if (SameDiskFile(host, file)) throw CliError(Say(Msg::HostIsDatabase, {ShowHost(host)}));
}

// The last name of a host path without trailing slashes ("" for "/", "." and the like).
std::string HostBaseName(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // For example, "dir/sub//" loses its trailing slashes and gives "sub". A lone "/" keeps its
    // size of 1 and gives "".
    std::string name = ExtractFileName(path);
    return name == "." || name == ".." || name == "/" ? std::string() : name;
}

// One entry of a folder copy: where it comes from and where it goes.
struct CopyItem {
    // The host path: the source for put, the destination for get.
    std::string host;
    VolumePath path;
    bool folder = false;
    // Folders always get 0, so progress totals count only file bytes.
    std::int64_t size = 0;
    // Unix seconds. GetFolder uses it to set host folder times at the end.
    std::time_t modified = 0;
};

// Plans the copy of host folder `host` into `target`: every name is checked before anything is
// written. Symbolic links and special files are listed in skipped.
void PlanPut(const std::string& host, const VolumePath& target, std::vector<CopyItem>& items,
             std::vector<std::string>& skipped) {
    // Depth-first, with each folder pushed before its contents, so the copy loop creates a folder
    // before writing files into it.
    for (const HostEntry& e : ListHostFolder(host)) {
        const std::string child_host = host + "/" + e.name;
        const std::string shown = ShowHost(child_host);
        // Anything that is neither a folder nor a regular file is set aside, to be reported and
        // counted as a failure.
        if (!S_ISDIR(e.info.st_mode) && !S_ISREG(e.info.st_mode)) {
            skipped.push_back(child_host);
            continue;
        }
        // The volume name is derived during planning, with `shown` naming the host entry in any
        // message.
        const VolumePath child = target.Child(VolumeNameFromHost(e.name, shown));
        const bool folder = S_ISDIR(e.info.st_mode);
        items.push_back({child_host, child, folder, folder ? 0 : e.info.st_size, e.info.st_mtim.tv_sec});
        if (folder) PlanPut(child_host, child, items, skipped);
    }
}

int PutFolder(const Arguments& args, const std::string& host) {
    // Both lookups must succeed, and a failure of either is reported as ENOENT.
    const std::optional<struct stat> st = HostStat(host);
    struct stat followed {};
    if (!st || ::stat(host.c_str(), &followed) != 0) throw CliError(SayOs(Msg::HostCannotOpen, {ShowHost(host)}, ENOENT));
    // stat follows links, so a symbolic link to a folder is accepted as the top folder.
    if (!S_ISDIR(followed.st_mode)) throw CliError(Say(Msg::HostNotFolder, {ShowHost(host)}));
    // Defaults to the root. Without PATH, the host's base name is added, so "put -r DB photos/"
    // copies into "photos", while "." adds nothing and copies into the root.
    VolumePath target;
    if (args.positional.size() > 2) {
        target = VolumePath::Parse(args.positional[2]);
    } else {
        const std::string name = HostBaseName(host);
        if (!name.empty()) target = target.Child(VolumeNameFromHost(name, ShowHost(host)));
    }
    std::vector<CopyItem> items;
    std::vector<std::string> skipped;
    // Planning runs before the database is opened.
    PlanPut(host, target, items, skipped);
    Database db = OpenDatabase(args, true);
    // With the database open, any file on the way to the target, or a file where a planned folder
    // goes, stops everything before the first write.
    CheckFoldersOnTheWay(*db.volume, target);
    for (const CopyItem& item : items)
        if (item.folder && KindOf(*db.volume, item.path) == Kind::File)
            throw CliError(Say(Msg::NotAFolder, {item.path.Show()}));
    for (const std::string& s : skipped)
        std::fprintf(stderr, "kelotable: skipped %s: not a regular file or folder\n", ShowHost(s).c_str());

    // `done` advances by each file's planned size, even when that file failed, so the bar keeps
    // moving.
    std::int64_t total = 0, done = 0;
    for (const CopyItem& item : items) total += item.size;
    InterruptGuard interrupt;  // a replacement stopped by a signal is undone
    ProgressBar bar("put");
    // Skipped entries count both as files and as failures, so the final "failed of files" message
    // includes them.
    std::size_t failed = skipped.size(), files = skipped.size();
    // The target folder is created even when the plan is empty.
    ForceFolder(db, target);
    for (const CopyItem& item : items) {
        if (item.folder) {
            ForceFolder(db, item.path);
            continue;
        }
        ++files;
        // A per-file CliError is printed and counted, and the loop goes on. Other exceptions, such
        // as Stopped, leave the command.
        try {
            CheckNotDatabase(db, item.host);
            HostSource source(item.host);
            PutFile(db, source, item.path, [&](std::int64_t bytes) {
                // Percent = (bytes of earlier files + bytes of this file so far) / total. When
                // every file is empty, total is 0 and 100 is shown.
                bar.Update(total > 0 ? 100.0 * static_cast<double>(done + bytes) / static_cast<double>(total) : 100);
            });
        } catch (const CliError& e) {
            std::fprintf(stderr, "kelotable: %s\n", e.what());
            ++failed;
        }
        done += item.size;
        bar.Update(total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100);
    }
    // One flush after all the files, whether or not some failed.
    db.volume->FlushFileBuffers(0);
    if (failed > 0) throw CliError(Say(Msg::SomeNotCopied, {std::to_string(failed), std::to_string(files)}));
    return 0;
}

int RunPut(const Arguments& args) {
    // The host file, or "-" for standard input.
    const std::string& host = args.positional[1];
    if (args.Flag("-r")) return PutFolder(args, host);
    std::optional<VolumePath> given;
    if (args.positional.size() > 2) given = VolumePath::Parse(args.positional[2]);
    // The host source is opened before the database.
    HostSource source(host);
    // Standard input has no name. With PATH missing, or naming a folder, that leads to the
    // EmptyPath usage error below.
    const std::string name = host == "-" ? std::string() : HostBaseName(host);
    const std::string volume_name = name.empty() ? std::string() : VolumeNameFromHost(name, ShowHost(host));
    Database db = OpenDatabase(args, true);
    CheckNotDatabase(db, host);
    VolumePath target = given ? *given : VolumePath();
    // The file's own name is added when PATH is absent, MeansFolder, or names an existing folder.
    // For example, "put DB notes.txt docs" with docs a folder writes docs\notes.txt.
    if (!given || given->MeansFolder() || KindOf(*db.volume, target) == Kind::Folder) {
        if (volume_name.empty()) throw UsageError(Say(Msg::EmptyPath));
        target = target.Child(volume_name);
    }
    CheckFoldersOnTheWay(*db.volume, target.Parent());
    // A target that is an existing folder cannot be replaced by a file.
    if (KindOf(*db.volume, target) == Kind::Folder) throw CliError(Say(Msg::NotAFile, {target.Show()}));
    ForceFolder(db, target.Parent());
    InterruptGuard interrupt;  // a replacement stopped by a signal is undone
    ProgressBar bar("put");
    // No bar is drawn when this size is not positive.
    const std::int64_t size = source.KnownSize();
    PutFile(db, source, target, [&](std::int64_t done) {
        if (size > 0) bar.Update(100.0 * static_cast<double>(done) / static_cast<double>(size));
    });
    db.volume->FlushFileBuffers(0);
    return 0;
}

// ---- get ----------------------------------------------------------------------------------------

// Copies the volume file at path into target; progress reports the bytes copied so far.
void GetFile(Database& db, const VolumePath& path, HostTarget& target, const std::function<void(std::int64_t)>& progress) {
    TKSingleFileSystem& volume = *db.volume;
    const std::int32_t handle = volume.FileOpen(path.Engine(), kOpenReadOnly);
    if (handle < 0) throw CliError(VolumeFailure(db, Msg::ReadFailed, path.Show()));
    // Seeking to the end with origin 2 gives the file's size. The second seek rewinds to the start
    // for reading.
    const std::int64_t size = volume.FileSeek(handle, 0, 2);
    volume.FileSeek(handle, 0, 0);
    std::vector<char>& buffer = db.buffer;
    std::string failure;
    try {
        for (std::int64_t done = 0; done < size;) {
            // Each request is one chunk or the remainder. A file of 2.5 MiB is read as 1 MiB, 1
            // MiB, then 0.5 MiB.
            const auto want = static_cast<std::int32_t>(std::min<std::int64_t>(kCopyChunk, size - done));
            const std::int32_t got = volume.FileRead(handle, buffer.data(), want);
            // Bytes from a short read are still written out, and the shortfall then ends the loop
            // with a failure.
            if (got > 0) target.Write(buffer.data(), static_cast<std::size_t>(got));
            if (got != want) {
                failure = VolumeFailure(db, Msg::ReadFailed, path.Show());
                break;
            }
            done += got;
            if (progress) progress(done);
        }
    } catch (const CliError& e) {
        failure = e.what();
    } catch (const FileDamaged& e) {
        // A damaged page found by the engine is reported as a read failure with the engine's
        // detail.
        failure = VolumeFailure(db, Msg::ReadFailed, path.Show()) + EngineDetail(e.what());
    }
    // The handle is closed before any caught failure is thrown.
    volume.FileClose(handle);
    if (!failure.empty()) throw CliError(failure);
    const TSearchRec rec = EntryOf(volume, path);
    // The target is committed only after a full copy, with the volume file's last write time.
    target.Commit(UnixFromFileTime(rec.FindData.LastWriteTime));
}

void PlanGet(TKSingleFileSystem& volume, const VolumePath& folder, const std::string& host,
             std::vector<CopyItem>& items) {
    for (const TSearchRec& e : ListEntries(volume, folder)) {
        const VolumePath child = folder.Child(e.Name);
        // Every volume name is checked during planning, before anything is written on the host.
        CheckName(e.Name, child.Show());
        const bool dir = (e.Attr & faDirectory) != 0;
        // Host names come from HostNameFromVolume, and each folder's items follow it in
        // depth-first order.
        const std::string child_host = host + "/" + HostNameFromVolume(e.Name);
        items.push_back({child_host, child, dir, dir ? 0 : e.Size, UnixFromFileTime(e.FindData.LastWriteTime)});
        if (dir) PlanGet(volume, child, child_host, items);
    }
}

int GetFolder(const Arguments& args, const VolumePath& path) {
    Database db = OpenDatabase(args, false);
    const Kind kind = KindOf(*db.volume, path);
    if (kind == Kind::Missing) throw CliError(Say(Msg::NotFound, {path.Show()}));
    if (kind == Kind::File) throw CliError(Say(Msg::NotAFolder, {path.Show()}));
    std::string host;
    if (args.positional.size() > 2) {
        host = args.positional[2];
        while (host.size() > 1 && host.back() == '/') host.pop_back();
    } else {
        // The root has no name to use as the default host folder.
        if (path.IsRoot()) throw UsageError("name the host folder to copy the whole database into");
        host = HostNameFromVolume(path.Name());
    }
    std::vector<CopyItem> items;
    PlanGet(*db.volume, path, host, items);
    // The top host folder is made before any entry is copied.
    MakeHostFolder(host);
    std::int64_t total = 0, done = 0;
    for (const CopyItem& item : items) total += item.size;
    ProgressBar bar("get");
    std::size_t failed = 0, files = 0;
    // The database's files are collected once and given to every HostTarget.
    const std::vector<std::string> database_files = db.Files();
    for (const CopyItem& item : items) {
        try {
            if (item.folder) {
                MakeHostFolder(item.host);
                continue;
            }
            ++files;
            HostTarget target(item.host, args.Flag("--force"), database_files);
            GetFile(db, item.path, target, [&](std::int64_t bytes) {
                bar.Update(total > 0 ? 100.0 * static_cast<double>(done + bytes) / static_cast<double>(total) : 100);
            });
        } catch (const CliError& e) {
            // A folder that could not be made stops the whole copy. A failed file is only counted.
            if (item.folder) throw;
            std::fprintf(stderr, "kelotable: %s\n", e.what());
            ++failed;
        }
        done += item.size;
    }
    // Folders last, deepest first: writing into a folder changes its time.
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        if (it->folder) SetHostTime(it->host, it->modified);
    if (failed > 0) throw CliError(Say(Msg::SomeNotCopied, {std::to_string(failed), std::to_string(files)}));
    return 0;
}

int RunGet(const Arguments& args) {
    const VolumePath path = VolumePath::Parse(args.positional[1]);
    if (args.Flag("-r")) return GetFolder(args, path);
    Database db = OpenDatabase(args, false);
    switch (KindOf(*db.volume, path)) {
        case Kind::Missing: throw CliError(Say(Msg::NotFound, {path.Show()}));
        case Kind::Folder: throw CliError(Say(Msg::IsAFolder, {path.Show()}));
        case Kind::File:
            if (path.MeansFolder()) throw CliError(Say(Msg::NotAFolder, {path.Show()}));
            break;
    }
    std::string host = args.positional.size() > 2 ? args.positional[2] : HostNameFromVolume(path.Name());
    struct stat st {};
    // A host path that is an existing folder receives the file under its own name: "get DB a\b.txt
    // out" with out a folder writes out/b.txt. "-" is never looked up.
    if (host != "-" && ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        host = (host.back() == '/' ? host : host + "/") + HostNameFromVolume(path.Name());
    // The database's own files are passed so the target can refuse them, and --force is passed
    // along.
    HostTarget target(host, args.Flag("--force"), db.Files());
    // The size comes from the directory entry and is used only for the bar.
    const std::int64_t size = EntryOf(*db.volume, path).Size;
    ProgressBar bar("get");
    GetFile(db, path, target, [&](std::int64_t done) {
        // Standard output gets no bar.
        if (host != "-" && size > 0) bar.Update(100.0 * static_cast<double>(done) / static_cast<double>(size));
    });
    return 0;
}

// ---- rm / mkdir / mv ----------------------------------------------------------------------------

int RunRm(const Arguments& args) {
    const VolumePath path = VolumePath::Parse(args.positional[1]);
    // The root is refused before the database is opened.
    if (path.IsRoot()) throw CliError(Say(Msg::RootNotAFile));
    Database db = OpenDatabase(args, true);
    switch (KindOf(*db.volume, path)) {
        case Kind::Missing: throw CliError(Say(Msg::NotFound, {path.Show()}));
        case Kind::Folder:
            // Listing first gives a non-empty folder its own message. If RemoveDir still fails,
            // the volume's code decides the message, with FolderNotEmpty as the fallback.
            if (!ListEntries(*db.volume, path).empty()) throw CliError(Say(Msg::FolderNotEmpty, {path.Show()}));
            if (!db.volume->RemoveDir(path.Engine())) throw CliError(VolumeFailure(db, Msg::FolderNotEmpty, path.Show()));
            return 0;
        case Kind::File:
            if (path.MeansFolder()) throw CliError(Say(Msg::NotAFolder, {path.Show()}));
            // A failed delete falls back to the FileBusy message when the volume's code is not a
            // mapped one.
            if (!db.volume->DeleteFile(path.Engine())) throw CliError(VolumeFailure(db, Msg::FileBusy, path.Show()));
            return 0;
    }
    return 0;
}

int RunMkdir(const Arguments& args) {
    const VolumePath path = VolumePath::Parse(args.positional[1]);
    Database db = OpenDatabase(args, true);
    // Only the ancestors are checked for files here. The path itself is checked on the next line.
    CheckFoldersOnTheWay(*db.volume, path.Parent());
    if (KindOf(*db.volume, path) == Kind::File) throw CliError(Say(Msg::FileExistsHere, {path.Show()}));
    // An existing folder is a no-op, so mkdir on it succeeds.
    ForceFolder(db, path);
    return 0;
}

// SameText compares paths without regard to case. So "mv DB a A" counts as the same entry: it is
// neither moved into a folder nor refused as a taken name, and the rename changes only the case.
int RunMv(const Arguments& args) {
    const VolumePath from = VolumePath::Parse(args.positional[1]);
    VolumePath to = VolumePath::Parse(args.positional[2]);
    if (from.IsRoot()) throw CliError(Say(Msg::RootNotAFile));
    Database db = OpenDatabase(args, true);
    TKSingleFileSystem& volume = *db.volume;
    const Kind kind = KindOf(volume, from);
    if (kind == Kind::Missing) throw CliError(Say(Msg::NotFound, {from.Show()}));
    if (kind == Kind::File && from.MeansFolder()) throw CliError(Say(Msg::NotAFolder, {from.Show()}));
    // Onto an existing folder (or a path written as a folder): into it, under the same name.
    if (to.IsRoot() || to.MeansFolder() || (KindOf(volume, to) == Kind::Folder && !SameText(to.Engine(), from.Engine())))
        to = to.Child(from.Name());
    CheckFoldersOnTheWay(volume, to.Parent());
    if (KindOf(volume, to) != Kind::Missing && !SameText(to.Engine(), from.Engine()))
        throw CliError(Say(Msg::NameTaken, {from.Show(), to.Show()}));
    if (kind == Kind::Folder) {
        // The trailing backslash makes only true descendants match: from "a", the target "a\b" is
        // refused, but "ab" is not.
        const std::string prefix = from.Engine() + "\\";
        if (SameText(to.Engine().substr(0, prefix.size()), prefix)) throw CliError(Say(Msg::MoveIntoItself, {from.Show()}));
    }
    // Missing parents of the destination are created just before the rename.
    ForceFolder(db, to.Parent());
    if (!volume.RenameFile(from.Engine(), to.Engine())) throw CliError(VolumeFailure(db, Msg::FileBusy, from.Show()));
    return 0;
}

}  // namespace

// The command table. The two numbers in each entry match the fewest and most positional arguments
// in its usage: ls takes DB and an optional PATH, so 1 and 2, while mv needs DB, OLD and NEW, so 3
// and 3.
std::vector<Command> VolumeCommands() {
    return {
        {"ls", "ls DB [PATH] [-R] [-l|--long] [--password-file F]",
         "List a folder (folders first, then by name), or one file.",
         "  -R         list sub-folders too\n"
         "  -l, --long  with attributes, size and modified time\n",
         kPasswordOptions, {"-R", "-l", "--long"}, 1, 2, Waiting<RunLs>},
        {"put", "put DB HOSTFILE|- [PATH] | put -r DB HOSTDIR [PATH]  [--password-file F]",
         "Copy a file (or with -r a folder tree) into the database.",
         "PATH defaults to the host file's name; a PATH that is a folder (or ends in '/') receives\n"
         "the file under its own name; an existing file is replaced whole (a put that fails or is\n"
         "interrupted leaves the old file); folders on the way are created. '-' reads standard\n"
         "input (then PATH is needed). The file keeps its modified time.\n"
         "  -r  copy the folder HOSTDIR with everything in it to PATH (default: its own name), in\n"
         "      one opening of the database; symbolic links and special files are skipped\n",
         kPasswordOptions, {"-r"}, 2, 3, Waiting<RunPut>},
        {"get", "get DB PATH [HOSTFILE|-] | get -r DB PATH [HOSTDIR]  [--force] [--password-file F]",
         "Copy a file (or with -r a folder tree) out of the database.",
         "HOSTFILE defaults to the file's name; a HOSTFILE that is a folder receives the file under\n"
         "its own name; '-' writes to standard output. A regular file is written under a temporary\n"
         "name and renamed into place only when the whole copy succeeded (keeping the old file's\n"
         "mode); a device or FIFO is written straight. The database itself, a folder and a symbolic\n"
         "link are never replaced; with --force a link's target is written. The copy gets the\n"
         "file's modified time. A damaged page stops the copy with an error.\n"
         "  -r  copy the folder PATH with everything in it into HOSTDIR (default: its own name)\n",
         kPasswordOptions, {"-r", "--force"}, 2, 3, Waiting<RunGet>},
        {"rm", "rm DB PATH [--password-file F]", "Remove a file or an empty folder.", "", kPasswordOptions, {}, 2, 2,
         Waiting<RunRm>},
        {"mkdir", "mkdir DB PATH [--password-file F]", "Create a folder (and its parents).", "", kPasswordOptions, {},
         2, 2, Waiting<RunMkdir>},
        {"mv", "mv DB OLD NEW [--password-file F]",
         "Rename or move a file or folder (into NEW when NEW is a folder).", "", kPasswordOptions, {}, 3, 3,
         Waiting<RunMv>},
    };
}

}  // namespace kelo::cli
