#include "cli/Commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <memory>
#include <vector>

#include "base/AnsiText.h"
#include "base/Exception.h"
#include "cli/Console.h"
#include "cli/HostFiles.h"
#include "cli/Messages.h"
#include "cli/TableCommands.h"
#include "cli/VolumePath.h"
#include "database/KeloDatabase.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "volume/KSingleFileSystem.h"
#include "volume/PageJournal.h"
#include "volume/VolumeCheck.h"

namespace kelo::cli {

namespace {

// Open modes of the tool: read only, shared with other readers; read-write, alone. A database
// that another program holds otherwise is waited for (--wait), then refused.
constexpr std::uint32_t kOpenReadOnly = fmOpenRead | fmShareDenyWrite;
constexpr std::uint32_t kOpenReadWrite = fmOpenReadWrite | fmShareExclusive;
constexpr std::size_t kCopyChunk = 1 << 20;
constexpr double kDefaultWaitSeconds = 5;

const char* kPasswordEnv = "KELOTABLE_PASSWORD";
const char* kNewPasswordEnv = "KELOTABLE_NEW_PASSWORD";
const char* kAnswerEnv = "KELOTABLE_ANSWER";

// Exit status of `check` when the only finding is leaked space (pages in use by nothing).
constexpr int kExitLeakedOnly = 3;

}  // namespace

// Refuses a database path that is missing, a folder or unreadable, with the system's reason.
void CheckDatabaseFile(const std::string& db) {
    struct stat st {};
    if (::stat(db.c_str(), &st) != 0) {
        if (errno == ENOENT) throw CliError(Say(Msg::DbMissing, {ShowHost(db)}));
        throw CliError(SayOs(Msg::DbNotOpened, {ShowHost(db)}, errno));
    }
    if (S_ISDIR(st.st_mode)) throw CliError(Say(Msg::DbIsFolder, {ShowHost(db)}));
    if (::access(db.c_str(), R_OK) != 0) throw CliError(SayOs(Msg::DbNotOpened, {ShowHost(db)}, errno));
    if (!IsKSFSFile(db)) throw CliError(Say(Msg::NotADatabase, {ShowHost(db)}));
}

namespace {

std::string CurrentPassword(const Arguments& args, const std::string& db) {
    if (!IsKSFSFileEncrypted(db)) return {};
    return ReadPassword({kPasswordEnv, args.Option("--password-file")}, "Password for " + Shown(db) + ": ", false);
}

}  // namespace

std::string VerifiedPassword(const Arguments& args, const std::string& db) {
    std::string password = CurrentPassword(args, db);
    if (!IsKSFSPasswordValid(db, password)) {
        SecureWipe(password);
        throw CliError(Say(Msg::WrongPassword, {ShowHost(db)}));
    }
    return password;
}

namespace {

// ---- the database ---------------------------------------------------------------------------------

struct Database {
    std::string path;  // as the user named it (host bytes)
    std::unique_ptr<TKSingleFileSystem> volume;
    std::vector<char> buffer = std::vector<char>(kCopyChunk);  // for copies in and out, made once

    std::string Show() const { return ShowHost(path); }
    // Every host file that belongs to the database: its parts and its journal.
    std::vector<std::string> Files() const {
        std::vector<std::string> files{path, TPageJournal::PathFor(path)};
        TKSFSHugeFile& file = volume->PageFileManager().File();
        for (std::size_t i = 0; i < file.PartCount(); ++i) files.push_back(file.PartFile(i).FileName());
        return files;
    }
};

Database OpenDatabase(const Arguments& args, bool write) {
    Database db;
    db.path = args.positional[0];
    CheckDatabaseFile(db.path);
    if (write && ::access(db.path.c_str(), W_OK) != 0) throw CliError(Say(Msg::DbReadOnly, {db.Show()}));
    std::string password = VerifiedPassword(args, db.path);
    try {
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
    // A database that lost a part of its file opens read only.
    const std::string& lost = db.volume->OpenProblem();
    if (write && !lost.empty()) throw CliError(Say(Msg::DbPartLost, {db.Show(), lost}));
    if (write && db.volume->ReadOnly()) throw CliError(Say(Msg::DbReadOnly, {db.Show()}));
    if (!db.volume->JournalWarning().empty())
        std::fprintf(stderr, "kelotable: warning: %s\n", db.volume->JournalWarning().c_str());
    return db;
}

// The message for a failed volume operation, by the code it left.
std::string VolumeFailure(const Database& db, Msg fallback, const std::string& shown) {
    const std::int32_t code = db.volume->LastError();
    std::string text;
    switch (code) {
        case kKSFSDiskFull: text = Say(Msg::DiskFull, {db.Show()}); break;
        case kShortHeaderWrite:
        case kShortDataWrite: text = Say(Msg::DbWriteFailed, {db.Show(), shown}); break;
        case kKSFSFileBusy: text = Say(Msg::FileBusy, {shown}); break;
        case kChecksumMismatch: text = Say(Msg::PageDamaged, {shown}); break;
        case kKSFSNotFileData: text = Say(Msg::PageNotFileData, {shown}); break;
        default: text = Say(fallback, {shown}); break;
    }
    return text + EngineDetail("code " + std::to_string(code));
}

enum class Kind { Missing, File, Folder };

Kind KindOf(TKSingleFileSystem& volume, const VolumePath& path) {
    if (path.IsRoot() || volume.DirectoryExists(path.Engine())) return Kind::Folder;
    return volume.FileExists(path.Engine()) ? Kind::File : Kind::Missing;
}

// Refuses a path whose folders include a file, before anything is created.
void CheckFoldersOnTheWay(TKSingleFileSystem& volume, const VolumePath& folder) {
    for (VolumePath at = folder; !at.IsRoot(); at = at.Parent())
        if (KindOf(volume, at) == Kind::File) throw CliError(Say(Msg::NotAFolder, {at.Show()}));
}

void ForceFolder(Database& db, const VolumePath& folder) {
    if (folder.IsRoot() || db.volume->DirectoryExists(folder.Engine())) return;
    bool made = false;
    try {
        made = db.volume->ForceDirectories(folder.Engine());
    } catch (const Exception& e) {
        throw CliError(VolumeFailure(db, Msg::FolderNotCreated, folder.Show()) + EngineDetail(e.what()));
    }
    if (!made) throw CliError(VolumeFailure(db, Msg::FolderNotCreated, folder.Show()));
}

// A Unix time as the volume's local DOS date-time, and a file time as Unix seconds.
std::int32_t DosTimeOf(std::time_t unix_time) { return FileTimeToLocalDosDateTime(FileTimeFromUnix(unix_time)); }

// Volume paths use '\' inside; people see '/'.
std::string Slashed(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

std::string FormatDosTime(std::int32_t dos) {
    if (dos == -1) return "-                  ";
    const auto d = static_cast<std::uint32_t>(dos);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 1980 + ((d >> 25) & 0x7F), (d >> 21) & 0x0F,
                  (d >> 16) & 0x1F, (d >> 11) & 0x1F, (d >> 5) & 0x3F, (d & 0x1F) * 2);
    return text;
}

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
    const std::string pattern = folder.IsRoot() ? "\\*" : folder.Engine() + "\\*";
    for (std::int32_t r = volume.FindFirst(pattern, faAnyFile, rec); r == 0; r = volume.FindNext(rec))
        entries.push_back(rec);
    volume.FindClose(rec);
    std::sort(entries.begin(), entries.end(), [](const TSearchRec& a, const TSearchRec& b) {
        const bool a_dir = (a.Attr & faDirectory) != 0, b_dir = (b.Attr & faDirectory) != 0;
        if (a_dir != b_dir) return a_dir;
        const int order = CompareText(a.Name, b.Name);
        return order != 0 ? order < 0 : a.Name < b.Name;
    });
    return entries;
}

// The search record of one path (its parent folder listed with the name as the pattern).
TSearchRec EntryOf(TKSingleFileSystem& volume, const VolumePath& path) {
    TSearchRec rec;
    volume.FindFirst(path.Engine(), faAnyFile, rec);
    volume.FindClose(rec);
    return rec;
}

// A password header holds at most 32 bytes of password and 100 of control question.
void CheckSecretSizes(std::string& password, const std::string& question) {
    if (password.size() > 32) {
        SecureWipe(password);
        throw CliError(Say(Msg::PasswordTooLong, {std::to_string(32)}));
    }
    if (question.size() > 100) throw CliError(Say(Msg::QuestionTooLong, {std::to_string(100)}));
}

// ---- create -------------------------------------------------------------------------------------

// A directory database is an empty folder; its tables are files in it.
int CreateDirectoryDatabase(const Arguments& args) {
    const std::string& dir = args.positional[0];
    if (!args.Option("--mode").empty() || args.Flag("--encrypt") || args.Flag("--force"))
        throw UsageError("--directory takes no --mode, --encrypt or --force");
    if (HostStat(dir)) throw CliError(Say(Msg::DirExists, {ShowHost(dir)}));
    if (::mkdir(dir.c_str(), 0777) != 0) throw CliError(SayOs(Msg::HostCannotCreate, {ShowHost(dir)}, errno));
    return 0;
}

int RunCreate(const Arguments& args) {
    const std::string& db = args.positional[0];
    if (db.empty()) throw UsageError("name the database file to create");
    if (args.Flag("--directory")) return CreateDirectoryDatabase(args);
    const std::string mode = args.Option("--mode").empty() ? "normal" : args.Option("--mode");
    std::int32_t page_size = 0, extent = 0;
    if (mode == "compact")
        page_size = kMinPageSize, extent = 2;
    else if (mode == "normal")
        page_size = 4096, extent = 8;
    else if (mode == "large")
        page_size = 8192, extent = 16;
    else
        throw UsageError("--mode must be compact, normal or large");
    const std::string question_text = args.Option("--question");
    if (!question_text.empty() && !args.Flag("--encrypt")) throw UsageError("--question needs --encrypt");
    std::string question;
    if (!Utf8ToAnsi(question_text, question))
        throw UsageError("the control question can hold only Windows-1252 (Western) characters");
    const std::optional<struct stat> existing = HostStat(db);
    if (existing) {
        if (S_ISDIR(existing->st_mode)) throw CliError(Say(Msg::DbIsFolder, {ShowHost(db)}));
        if (!args.Flag("--force")) throw CliError(Say(Msg::DbExists, {ShowHost(db)}));
    }
    std::string password, answer;
    if (args.Flag("--encrypt")) {
        password = ReadPassword({kPasswordEnv, args.Option("--password-file")}, "New password: ", true);
        if (password.empty()) throw CliError(Say(Msg::EmptyEncryptPassword));
        CheckSecretSizes(password, question);
        if (!question.empty()) answer = ReadLine("Answer to \"" + question_text + "\": ", kAnswerEnv);
    }
    // Creation replaces an existing database (all its parts) only once it holds it alone.
    try {
        TKSingleFileSystem volume(db, kFileModeCreate, false, password, question, answer, ksfsNone, page_size, extent,
                                  -1);
    } catch (const OsError& e) {
        SecureWipe(password);
        SecureWipe(answer);
        throw CliError(SayOs(Msg::HostCannotCreate, {ShowHost(db)}, e.ErrorNumber()) + EngineDetail(e.what()));
    }
    SecureWipe(password);
    SecureWipe(answer);
    return 0;
}

// ---- info ---------------------------------------------------------------------------------------

int RunInfo(const Arguments& args) {
    const std::string& db = args.positional[0];
    CheckDatabaseFile(db);
    // The header and the allocation maps are never enciphered: no password is needed.
    TPageFileManager pfm(db, kOpenReadOnly, "", "", "", false, kMinPageSize, 1, -1);
    const TSingleFileHeader& h = pfm.Header();
    TKSFSHugeFile& file = pfm.File();
    std::printf("File:               %s\n", Shown(db).c_str());
    std::printf("Format version:     %.1f\n", static_cast<double>(h.Version));
    std::printf("Page size:          %d bytes (%d of data)\n", h.PageSize, pfm.GetPageDataSize());
    std::printf("Pages per extent:   %d\n", h.ExtentPageCount);
    std::printf("Total pages:        %d\n", h.TOTALPageCount);
    std::printf("Logical size:       %lld bytes\n", static_cast<long long>(file.Size()));
    std::printf("PFS pages:          %d\n", h.PFSPageCount);
    std::printf("GAM/SGAM pairs:     %d\n", h.GAMPageCount);
    std::printf("Directory pages:    %d (first %d)\n", h.DIRPageCount, h.DIRFirstPageNo);
    std::printf("Directory records:  %d\n", h.DIRElementsCount);
    if (h.TOTALPageCount > 1) {
        TFreeSpaceManager fsm(pfm);
        std::printf("Free space:         %lld bytes in %d free extents\n",
                    static_cast<long long>(fsm.GetFreePageCount()), fsm.FreeExtentCount());
    } else {
        std::printf("Free space:         0 bytes (empty volume)\n");
    }
    std::printf("Encrypted:          %s\n", h.EncMethod != 0 ? "yes" : "no");
    if (h.EncMethod != 0) {
        const std::string question = DecodeControlQuestion(h.PasswordHeader);
        std::printf("Control question:   %s\n", question.empty() ? "(none)" : ShownAnsi(question).c_str());
    }
    std::printf("Parts:              %zu", file.PartCount());
    if (file.PartCount() > 1) std::printf(" (part size %lld bytes)", static_cast<long long>(file.PartitionSize()));
    std::printf("\n");
    if (file.StubSize() > 0) std::printf("Program stub:       %lld bytes\n", static_cast<long long>(file.StubSize()));
    return 0;
}

// ---- check --------------------------------------------------------------------------------------

int RunCheck(const Arguments& args) {
    const std::string& db = args.positional[0];
    CheckDatabaseFile(db);
    std::string password = CurrentPassword(args, db);
    if (!IsKSFSPasswordValid(db, password)) {
        SecureWipe(password);
        throw CliError(Say(Msg::CheckWrongPassword, {ShowHost(db)}));
    }
    const VolumeCheckReport report = CheckVolume(db, password);
    SecureWipe(password);
    for (const std::string& problem : report.Problems) std::printf("%s\n", ShownAnsi(Slashed(problem)).c_str());
    if (Verbose())
        for (const std::int32_t page : report.LeakedPages) std::printf("leaked page %d\n", page);
    if (report.Clean()) {
        std::printf("%s: clean (%d pages, %d files, %d folders)\n", Shown(db).c_str(), report.PagesChecked,
                    report.FilesChecked, report.FoldersChecked);
        return 0;
    }
    const std::size_t damage = report.Problems.size() - (report.LeakedPages.empty() ? 0 : 1);
    if (damage == 0) {
        std::printf("%s: no damage; 'kelotable repair' gives the leaked space back\n", Shown(db).c_str());
        return kExitLeakedOnly;
    }
    std::printf("%s: %zu problem%s found\n", Shown(db).c_str(), damage, damage == 1 ? "" : "s");
    return 1;
}

// ---- ls -----------------------------------------------------------------------------------------

void PrintEntry(const TSearchRec& e, const std::string& shown_path, bool long_form) {
    const bool dir = (e.Attr & faDirectory) != 0;
    if (long_form)
        std::printf("%s %12lld %s ", FormatAttributes(e.Attr).c_str(), dir ? 0LL : static_cast<long long>(e.Size),
                    FormatDosTime(e.Time).c_str());
    std::printf("%s%s\n", shown_path.c_str(), dir ? "/" : "");
}

// Lists a folder's entries, each sub-folder followed by its own content when recursive; paths are
// shown relative to the listed folder.
void ListFolder(TKSingleFileSystem& volume, const VolumePath& folder, const std::string& prefix, bool recursive,
                bool long_form) {
    for (const TSearchRec& e : ListEntries(volume, folder)) {
        const std::string shown = prefix + ShownAnsi(e.Name);
        PrintEntry(e, shown, long_form);
        if ((e.Attr & faDirectory) != 0 && recursive)
            ListFolder(volume, folder.Child(e.Name), shown + "/", recursive, long_form);
    }
}

int RunLs(const Arguments& args) {
    const VolumePath path = VolumePath::Parse(args.positional.size() > 1 ? args.positional[1] : std::string());
    Database db = OpenDatabase(args, false);
    const bool long_form = args.Flag("-l") || args.Flag("--long");
    switch (KindOf(*db.volume, path)) {
        case Kind::Missing: throw CliError(Say(Msg::NotFound, {path.Show()}));
        case Kind::File:
            if (path.MeansFolder()) throw CliError(Say(Msg::NotAFolder, {path.Show()}));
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
    const std::int32_t handle = volume.BeginFileReplace(target.Engine());
    if (handle < 0) throw CliError(VolumeFailure(db, Msg::NotCreated, target.Show()));
    std::vector<char>& buffer = db.buffer;
    std::string failure;
    try {
        for (std::int64_t done = 0;;) {
            const std::size_t got = source.Read(buffer.data(), buffer.size());
            if (got == 0) break;
            if (volume.FileWrite(handle, buffer.data(), static_cast<std::int32_t>(got)) != static_cast<std::int32_t>(got)) {
                failure = VolumeFailure(db, Msg::WriteFailed, target.Show());
                break;
            }
            done += static_cast<std::int64_t>(got);
            if (progress) progress(done);
        }
    } catch (const CliError& e) {
        failure = e.what();
    }
    if (failure.empty()) volume.FileSetDate(handle, DosTimeOf(source.Modified()));
    if (!failure.empty()) {
        volume.AbortFileReplace(handle);
        throw CliError(failure);
    }
    if (!volume.CommitFileReplace(handle)) throw CliError(VolumeFailure(db, Msg::NotCreated, target.Show()));
}

// Refuses a source that is the database itself or one of its files.
void CheckNotDatabase(const Database& db, const std::string& host) {
    if (host == "-") return;
    for (const std::string& file : db.Files())
        if (SameDiskFile(host, file)) throw CliError(Say(Msg::HostIsDatabase, {ShowHost(host)}));
}

// The last name of a host path without trailing slashes ("" for "/", "." and the like).
std::string HostBaseName(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::string name = ExtractFileName(path);
    return name == "." || name == ".." || name == "/" ? std::string() : name;
}

// One entry of a folder copy: where it comes from and where it goes.
struct CopyItem {
    std::string host;
    VolumePath path;
    bool folder = false;
    std::int64_t size = 0;
    std::time_t modified = 0;
};

// Plans the copy of host folder `host` into `target`: every name is checked before anything is
// written. Symbolic links and special files are listed in skipped.
void PlanPut(const std::string& host, const VolumePath& target, std::vector<CopyItem>& items,
             std::vector<std::string>& skipped) {
    for (const HostEntry& e : ListHostFolder(host)) {
        const std::string child_host = host + "/" + e.name;
        const std::string shown = ShowHost(child_host);
        if (!S_ISDIR(e.info.st_mode) && !S_ISREG(e.info.st_mode)) {
            skipped.push_back(child_host);
            continue;
        }
        const VolumePath child = target.Child(VolumeNameFromHost(e.name, shown));
        const bool folder = S_ISDIR(e.info.st_mode);
        items.push_back({child_host, child, folder, folder ? 0 : e.info.st_size, e.info.st_mtim.tv_sec});
        if (folder) PlanPut(child_host, child, items, skipped);
    }
}

int PutFolder(const Arguments& args, const std::string& host) {
    const std::optional<struct stat> st = HostStat(host);
    struct stat followed {};
    if (!st || ::stat(host.c_str(), &followed) != 0) throw CliError(SayOs(Msg::HostCannotOpen, {ShowHost(host)}, ENOENT));
    if (!S_ISDIR(followed.st_mode)) throw CliError(Say(Msg::HostNotFolder, {ShowHost(host)}));
    VolumePath target;
    if (args.positional.size() > 2) {
        target = VolumePath::Parse(args.positional[2]);
    } else {
        const std::string name = HostBaseName(host);
        if (!name.empty()) target = target.Child(VolumeNameFromHost(name, ShowHost(host)));
    }
    std::vector<CopyItem> items;
    std::vector<std::string> skipped;
    PlanPut(host, target, items, skipped);
    Database db = OpenDatabase(args, true);
    CheckFoldersOnTheWay(*db.volume, target);
    for (const CopyItem& item : items)
        if (item.folder && KindOf(*db.volume, item.path) == Kind::File)
            throw CliError(Say(Msg::NotAFolder, {item.path.Show()}));
    for (const std::string& s : skipped)
        std::fprintf(stderr, "kelotable: skipped %s: not a regular file or folder\n", ShowHost(s).c_str());

    std::int64_t total = 0, done = 0;
    for (const CopyItem& item : items) total += item.size;
    ProgressBar bar("put");
    std::size_t failed = skipped.size(), files = skipped.size();
    ForceFolder(db, target);
    for (const CopyItem& item : items) {
        if (item.folder) {
            ForceFolder(db, item.path);
            continue;
        }
        ++files;
        try {
            CheckNotDatabase(db, item.host);
            HostSource source(item.host);
            PutFile(db, source, item.path, [&](std::int64_t bytes) {
                bar.Update(total > 0 ? 100.0 * static_cast<double>(done + bytes) / static_cast<double>(total) : 100);
            });
        } catch (const CliError& e) {
            std::fprintf(stderr, "kelotable: %s\n", e.what());
            ++failed;
        }
        done += item.size;
        bar.Update(total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100);
    }
    db.volume->FlushFileBuffers(0);
    if (failed > 0) throw CliError(Say(Msg::SomeNotCopied, {std::to_string(failed), std::to_string(files)}));
    return 0;
}

int RunPut(const Arguments& args) {
    const std::string& host = args.positional[1];
    if (args.Flag("-r")) return PutFolder(args, host);
    std::optional<VolumePath> given;
    if (args.positional.size() > 2) given = VolumePath::Parse(args.positional[2]);
    HostSource source(host);
    const std::string name = host == "-" ? std::string() : HostBaseName(host);
    const std::string volume_name = name.empty() ? std::string() : VolumeNameFromHost(name, ShowHost(host));
    Database db = OpenDatabase(args, true);
    CheckNotDatabase(db, host);
    VolumePath target = given ? *given : VolumePath();
    if (!given || given->MeansFolder() || KindOf(*db.volume, target) == Kind::Folder) {
        if (volume_name.empty()) throw UsageError(Say(Msg::EmptyPath));
        target = target.Child(volume_name);
    }
    CheckFoldersOnTheWay(*db.volume, target.Parent());
    if (KindOf(*db.volume, target) == Kind::Folder) throw CliError(Say(Msg::NotAFile, {target.Show()}));
    ForceFolder(db, target.Parent());
    ProgressBar bar("put");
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
    const std::int64_t size = volume.FileSeek(handle, 0, 2);
    volume.FileSeek(handle, 0, 0);
    std::vector<char>& buffer = db.buffer;
    std::string failure;
    try {
        for (std::int64_t done = 0; done < size;) {
            const auto want = static_cast<std::int32_t>(std::min<std::int64_t>(kCopyChunk, size - done));
            const std::int32_t got = volume.FileRead(handle, buffer.data(), want);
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
    }
    volume.FileClose(handle);
    if (!failure.empty()) throw CliError(failure);
    const TSearchRec rec = EntryOf(volume, path);
    target.Commit(UnixFromFileTime(rec.FindData.LastWriteTime));
}

void PlanGet(TKSingleFileSystem& volume, const VolumePath& folder, const std::string& host,
             std::vector<CopyItem>& items) {
    for (const TSearchRec& e : ListEntries(volume, folder)) {
        const VolumePath child = folder.Child(e.Name);
        CheckName(e.Name, child.Show());
        const bool dir = (e.Attr & faDirectory) != 0;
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
        if (path.IsRoot()) throw UsageError("name the host folder to copy the whole database into");
        host = HostNameFromVolume(path.Name());
    }
    std::vector<CopyItem> items;
    PlanGet(*db.volume, path, host, items);
    MakeHostFolder(host);
    std::int64_t total = 0, done = 0;
    for (const CopyItem& item : items) total += item.size;
    ProgressBar bar("get");
    std::size_t failed = 0, files = 0;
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
    if (host != "-" && ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        host = (host.back() == '/' ? host : host + "/") + HostNameFromVolume(path.Name());
    HostTarget target(host, args.Flag("--force"), db.Files());
    const std::int64_t size = EntryOf(*db.volume, path).Size;
    ProgressBar bar("get");
    GetFile(db, path, target, [&](std::int64_t done) {
        if (host != "-" && size > 0) bar.Update(100.0 * static_cast<double>(done) / static_cast<double>(size));
    });
    return 0;
}

// ---- rm / mkdir / mv ----------------------------------------------------------------------------

int RunRm(const Arguments& args) {
    const VolumePath path = VolumePath::Parse(args.positional[1]);
    if (path.IsRoot()) throw CliError(Say(Msg::RootNotAFile));
    Database db = OpenDatabase(args, true);
    switch (KindOf(*db.volume, path)) {
        case Kind::Missing: throw CliError(Say(Msg::NotFound, {path.Show()}));
        case Kind::Folder:
            if (!ListEntries(*db.volume, path).empty()) throw CliError(Say(Msg::FolderNotEmpty, {path.Show()}));
            if (!db.volume->RemoveDir(path.Engine())) throw CliError(VolumeFailure(db, Msg::FolderNotEmpty, path.Show()));
            return 0;
        case Kind::File:
            if (path.MeansFolder()) throw CliError(Say(Msg::NotAFolder, {path.Show()}));
            if (!db.volume->DeleteFile(path.Engine())) throw CliError(VolumeFailure(db, Msg::FileBusy, path.Show()));
            return 0;
    }
    return 0;
}

int RunMkdir(const Arguments& args) {
    const VolumePath path = VolumePath::Parse(args.positional[1]);
    Database db = OpenDatabase(args, true);
    CheckFoldersOnTheWay(*db.volume, path.Parent());
    if (KindOf(*db.volume, path) == Kind::File) throw CliError(Say(Msg::FileExistsHere, {path.Show()}));
    ForceFolder(db, path);
    return 0;
}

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
        const std::string prefix = from.Engine() + "\\";
        if (SameText(to.Engine().substr(0, prefix.size()), prefix)) throw CliError(Say(Msg::MoveIntoItself, {from.Show()}));
    }
    ForceFolder(db, to.Parent());
    if (!volume.RenameFile(from.Engine(), to.Engine())) throw CliError(VolumeFailure(db, Msg::FileBusy, from.Show()));
    return 0;
}

// ---- repair / passwd / sfx ----------------------------------------------------------------------

void PrintLog(const std::string& log) {
    std::string text = Slashed(log);
    for (std::size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) text.erase(at, 1);
    if (!text.empty() && text.back() != '\n') text += '\n';  // a cancellation line comes without one
    std::fputs(AnsiToUtf8(text).c_str(), stdout);
}

std::int64_t HostSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The database file of the command line as a database component, with its verified password;
// for writing it must be writable.
std::unique_ptr<TKeloDatabase> DatabaseComponent(const Arguments& args, const char* operation) {
    const std::string& path = args.positional[0];
    const std::optional<struct stat> st = HostStat(path);
    if (st && S_ISDIR(st->st_mode)) throw CliError(Say(Msg::NeedsDatabaseFile, {ShowHost(path), operation}));
    CheckDatabaseFile(path);
    if (::access(path.c_str(), W_OK) != 0) throw CliError(Say(Msg::DbReadOnly, {ShowHost(path)}));
    auto db = std::make_unique<TKeloDatabase>();
    db->SetDatabaseName("kelotable");
    db->SetDatabaseFileName(path);
    db->SetPassword(VerifiedPassword(args, path));
    return db;
}

// Runs a database operation with a progress bar; Ctrl-C cancels it.
bool WithProgress(TKeloDatabase& db, const char* label, const std::function<bool()>& run) {
    ProgressBar progress(label);
    db.OnProgress = [&](TKeloDatabase&, double percent, TovProgressProcess, bool& cancel) {
        progress.Update(percent);
        if (InterruptGuard::Interrupted()) cancel = true;
    };
    const bool ok = run();
    db.OnProgress = nullptr;
    return ok;
}

// The last line of a log (without its line break).
std::string LastLine(const std::string& log) {
    std::string text = log;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const auto cut = text.find_last_of("\r\n");
    return cut == std::string::npos ? text : text.substr(cut + 1);
}

// compact and repair: a rebuild of the volume that prints its log and the sizes before and
// after. A cancelled rebuild ends with the log's cancellation line.
int RunRebuild(const Arguments& args, const char* label, const char* done, Msg failed,
               const std::function<bool(TKeloDatabase& db, std::string& log)>& rebuild) {
    const std::unique_ptr<TKeloDatabase> db = DatabaseComponent(args, done);
    const std::string& path = args.positional[0];
    const std::int64_t before = HostSize(path);
    InterruptGuard interrupt;
    std::string log;
    const bool ok = WithProgress(*db, label, [&] { return rebuild(*db, log); });
    PrintLog(log);
    if (!ok) {
        if (InterruptGuard::Interrupted()) throw CliError(ShownAnsi(LastLine(log)));
        throw CliError(Say(failed, {ShowHost(path)}));
    }
    if (InterruptGuard::Interrupted()) std::fprintf(stderr, "kelotable: %s\n", Say(Msg::FinishedFirst).c_str());
    std::printf("%s: %s; %lld bytes before, %lld after\n", Shown(path).c_str(), done, static_cast<long long>(before),
                static_cast<long long>(HostSize(path)));
    return 0;
}

int RunCompact(const Arguments& args) {
    return RunRebuild(args, "compact", "compacted", Msg::CompactFailed,
                      [](TKeloDatabase& db, std::string& log) { return db.CompactDatabase(log); });
}

int RunRepair(const Arguments& args) {
    return RunRebuild(args, "repair", "repaired", Msg::RepairFailed, [&](TKeloDatabase& db, std::string& log) {
        return db.RepairDatabase(log, args.Flag("--delete-corrupted"));
    });
}

int RunPasswd(const Arguments& args) {
    const std::unique_ptr<TKeloDatabase> db = DatabaseComponent(args, "re-keyed");
    std::string password =
        ReadPassword({kNewPasswordEnv, args.Option("--new-password-file")}, "New password (empty: none): ", true);
    std::string question;
    if (!Utf8ToAnsi(args.Option("--question"), question))
        throw UsageError("the control question can hold only Windows-1252 (Western) characters");
    CheckSecretSizes(password, question);
    std::string answer;
    if (!question.empty()) {
        if (password.empty()) throw UsageError("--question needs a password");
        answer = ReadLine("Answer to \"" + args.Option("--question") + "\": ", kAnswerEnv);
    }
    InterruptGuard interrupt;
    const bool ok = WithProgress(*db, "passwd", [&] { return db->ChangeEncryption(password, question, answer); });
    SecureWipe(password);
    SecureWipe(answer);
    if (!ok) throw CliError(Say(Msg::PasswdFailed, {ShowHost(args.positional[0])}));
    return 0;
}

int RunSfx(const Arguments& args) {
    const std::string& db = args.positional[0];
    const std::string& stub = args.positional[1];
    const std::string& out = args.positional[2];
    CheckDatabaseFile(db);
    if (::access(stub.c_str(), R_OK) != 0) throw CliError(SayOs(Msg::HostCannotOpen, {ShowHost(stub)}, errno));
    try {
        MakeSFX(db, stub, out);
    } catch (const VolumeInUse&) {
        throw;
    } catch (const OsError& e) {
        throw CliError(SayOs(Msg::HostCannotWrite, {ShowHost(out)}, e.ErrorNumber()) + EngineDetail(e.what()));
    } catch (const Exception& e) {
        throw CliError(Say(Msg::HostCannotWrite, {ShowHost(out)}) + EngineDetail(e.what()));
    }
    // A program: executable by whoever may read it.
    struct stat st {};
    if (::stat(out.c_str(), &st) == 0) ::chmod(out.c_str(), (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2));
    return 0;
}

// Every command opens a database and takes --wait.
const std::set<std::string> kPasswordOption = {"--password-file", "--wait"};

// Runs a command that opens a database with the process waiting --wait SECONDS for another
// program that holds it.
template <int (*Run)(const Arguments&)>
int Waiting(const Arguments& args) {
    double seconds = kDefaultWaitSeconds;
    if (const std::string text = args.Option("--wait"); !text.empty()) {
        char* end = nullptr;
        seconds = std::strtod(text.c_str(), &end);
        if (*end != '\0' || !(seconds >= 0 && seconds <= 86400))
            throw UsageError("--wait takes a number of seconds from 0 to 86400");
    }
    SetVolumeOpenWait(std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000)));
    try {
        return Run(args);
    } catch (const VolumeInUse& e) {
        char shown[32];
        std::snprintf(shown, sizeof shown, "%g", seconds);
        throw CliError(Say(Msg::DbInUse, {ShowHost(args.positional[0]), shown}) + EngineDetail(e.what()));
    }
}

}  // namespace

const std::vector<Command>& Commands() {
    static const std::vector<Command> commands = {
        {"create", "create DB [--mode compact|normal|large] [--encrypt [--question Q]] [--force] | create DIR --directory",
         "Create a new, empty database file (or with --directory a directory database).",
         "  --mode M      page geometry: compact (544-byte pages), normal (4096, default),\n"
         "                large (8192)\n"
         "  --encrypt     encipher the database; the password is read as for every command\n"
         "  --question Q  a control question; its answer (KELOTABLE_ANSWER or the prompt) can\n"
         "                recover the password\n"
         "  --force       replace an existing file\n"
         "  --directory   make DIR, an empty folder whose tables are files in it\n",
         {"--mode", "--question", "--password-file", "--wait"}, {"--encrypt", "--force", "--directory"}, 1, 1,
         Waiting<RunCreate>},
        {"info", "info DB", "Show the header, geometry, page counts, free space, encryption and parts.",
         "Opens the database read only and changes nothing; needs no password.\n", {"--wait"}, {}, 1, 1,
         Waiting<RunInfo>},
        {"check", "check DB [--password-file F]",
         "Check the whole database and print each problem found.",
         "Opens the database read only and changes nothing. Leaked pages (in use by nothing) are\n"
         "summed up in one line; --verbose lists them.\n"
         "Exit status: 0 clean, 1 damage found (or the check could not run), 3 leaked space only.\n",
         kPasswordOption, {}, 1, 1, Waiting<RunCheck>},
        {"ls", "ls DB [PATH] [-R] [-l|--long] [--password-file F]",
         "List a folder (folders first, then by name), or one file.",
         "  -R         list sub-folders too\n"
         "  -l, --long  with attributes, size and modified time\n",
         kPasswordOption, {"-R", "-l", "--long"}, 1, 2, Waiting<RunLs>},
        {"tables", "tables DB|DIR [--json] [--password-file F] [--table-password-file F]",
         "List the tables with their record and field counts, encryption and BLOB compression.",
         "Opens the database (a database file, or a directory of table files) read only and\n"
         "changes nothing. A table password (KELOTABLE_TABLE_PASSWORD or --table-password-file;\n"
         "never asked for) is tested against each encrypted table.\n"
         "  --json  one JSON array of table objects\n"
         "Exit status: 0, or 1 when a table's headers are damaged.\n",
         {"--password-file", "--table-password-file", "--wait"}, {"--json"}, 1, 1, Waiting<RunTables>},
        {"schema", "schema DB|DIR [TABLE...] [--json] [--password-file F]",
         "Show how tables are stored: version, sequence, fields, indexes, BLOB settings, geometry.",
         "Opens the database (a database file, or a directory of table files) read only and\n"
         "changes nothing; without TABLE every table is shown.\n"
         "  --json  one JSON array of table objects\n"
         "Exit status: 0, or 1 when a table is missing or damaged.\n",
         kPasswordOption, {"--json"}, 1, 1000, Waiting<RunSchema>},
        {"put", "put DB HOSTFILE|- [PATH] | put -r DB HOSTDIR [PATH]  [--password-file F]",
         "Copy a file (or with -r a folder tree) into the database.",
         "PATH defaults to the host file's name; a PATH that is a folder (or ends in '/') receives\n"
         "the file under its own name; an existing file is replaced whole (a put that fails or is\n"
         "interrupted leaves the old file); folders on the way are created. '-' reads standard\n"
         "input (then PATH is needed). The file keeps its modified time.\n"
         "  -r  copy the folder HOSTDIR with everything in it to PATH (default: its own name), in\n"
         "      one opening of the database; symbolic links and special files are skipped\n",
         kPasswordOption, {"-r"}, 2, 3, Waiting<RunPut>},
        {"get", "get DB PATH [HOSTFILE|-] | get -r DB PATH [HOSTDIR]  [--force] [--password-file F]",
         "Copy a file (or with -r a folder tree) out of the database.",
         "HOSTFILE defaults to the file's name; a HOSTFILE that is a folder receives the file under\n"
         "its own name; '-' writes to standard output. A regular file is written under a temporary\n"
         "name and renamed into place only when the whole copy succeeded (keeping the old file's\n"
         "mode); a device or FIFO is written straight. The database itself, a folder and a symbolic\n"
         "link are never replaced; with --force a link's target is written. The copy gets the\n"
         "file's modified time. A damaged page stops the copy with an error.\n"
         "  -r  copy the folder PATH with everything in it into HOSTDIR (default: its own name)\n",
         kPasswordOption, {"-r", "--force"}, 2, 3, Waiting<RunGet>},
        {"rm", "rm DB PATH [--password-file F]", "Remove a file or an empty folder.", "", kPasswordOption, {}, 2, 2,
         Waiting<RunRm>},
        {"mkdir", "mkdir DB PATH [--password-file F]", "Create a folder (and its parents).", "", kPasswordOption, {},
         2, 2, Waiting<RunMkdir>},
        {"mv", "mv DB OLD NEW [--password-file F]",
         "Rename or move a file or folder (into NEW when NEW is a folder).", "", kPasswordOption, {}, 3, 3,
         Waiting<RunMv>},
        {"compact", "compact DB [--password-file F]", "Rebuild the database into a fresh file without its free space.",
         "Prints the log of the rebuild. Ctrl-C cancels; the original file then stays as it was.\n",
         kPasswordOption, {}, 1, 1, Waiting<RunCompact>},
        {"repair", "repair DB [--delete-corrupted] [--password-file F]",
         "Rebuild the database into a fresh file and print the log.",
         "  --delete-corrupted  drop files with damaged pages instead of keeping them\n"
         "Ctrl-C cancels; the original file then stays as it was.\n",
         kPasswordOption, {"--delete-corrupted"}, 1, 1, Waiting<RunRepair>},
        {"passwd", "passwd DB [--question Q] [--password-file F] [--new-password-file F]",
         "Change the password (empty: no encryption) or the control question.",
         "The current password is read as for every command, the new one from\n"
         "KELOTABLE_NEW_PASSWORD, --new-password-file or the prompt. With the same password only the\n"
         "control question and answer change.\n"
         "  --question Q  the new control question; its answer comes from KELOTABLE_ANSWER or the prompt\n",
         {"--question", "--password-file", "--new-password-file", "--wait"}, {}, 1, 1, Waiting<RunPasswd>},
        {"sfx", "sfx DB STUB OUT", "Write the program STUB with the database appended to OUT (executable).", "",
         {"--wait"}, {}, 3, 3, Waiting<RunSfx>},
    };
    return commands;
}

}  // namespace kelo::cli
