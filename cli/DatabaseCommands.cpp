/*
 * Implements the database-wide kelotable commands and lists them in DatabaseCommands, where each
 * entry pairs a name, a usage line, a summary, help text, the accepted options and flags, bounds
 * on the positional arguments, and its Run function wrapped in Waiting. Each Run function checks
 * the host path first (HostStat, CheckDatabaseFile), then reads passwords, then opens the volume
 * or a TKeloDatabase component. Failures become CliError (exit status 1) or UsageError (exit
 * status 2), with text from Say or SayOs. compact and repair share RunRebuild, which runs the
 * engine under an InterruptGuard with a progress bar (WithProgress) and prints the rebuild log.
 * Passwords and answers are passed to SecureWipe once the engine call has returned.
 */
#include "cli/DatabaseCommands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "base/AnsiText.h"
#include "base/Exception.h"
#include "cli/Console.h"
#include "cli/HostFiles.h"
#include "cli/Messages.h"
#include "cli/Passwords.h"
#include "cli/TableCommands.h"
#include "cli/VolumePath.h"
#include "database/KeloDatabase.h"
#include "filestore/KSFSPlainFileSystem.h"
#include "filestore/PFSManager.h"
#include "volume/KSingleFileSystem.h"
#include "volume/VolumeCheck.h"

namespace kelo::cli {

// Refuses a database path that is missing, a folder or unreadable, with the system's reason.
void CheckDatabaseFile(const std::string& db) {
    struct stat st {};
    // When stat fails with ENOENT the database is reported as missing. Any other errno is passed
    // into the message so the system's reason is shown.
    if (::stat(db.c_str(), &st) != 0) {
        if (errno == ENOENT) throw CliError(Say(Msg::DbMissing, {ShowHost(db)}));
        throw CliError(SayOs(Msg::DbNotOpened, {ShowHost(db)}, errno));
    }
    // A folder is named as a folder before any permission complaint, because stat succeeds on
    // folders and the access check below would give a less useful reason.
    if (S_ISDIR(st.st_mode)) throw CliError(Say(Msg::DbIsFolder, {ShowHost(db)}));
    // stat succeeds on a file the user cannot read, so read permission needs its own check, and
    // errno from access supplies the reason.
    if (::access(db.c_str(), R_OK) != 0) throw CliError(SayOs(Msg::DbNotOpened, {ShowHost(db)}, errno));
    // The content is inspected only after every host-level check has passed, so a file that is not
    // a database is told apart from one that cannot be opened.
    if (!IsKSFSFile(db)) throw CliError(Say(Msg::NotADatabase, {ShowHost(db)}));
}

void CheckWritableVolume(const std::string& db, const TKSingleFileSystem& volume) {
    // A non-empty OpenProblem names a part of the volume that could not be opened. It is reported
    // before the read-only state, so the lost part explains the refusal rather than a generic
    // read-only message.
    const std::string& lost = volume.OpenProblem();
    if (!lost.empty()) throw CliError(Say(Msg::DbPartLost, {ShowHost(db), lost}));
    if (volume.ReadOnly()) throw CliError(Say(Msg::DbReadOnly, {ShowHost(db)}));
}

void CheckWritableStore(const std::string& db, TAbstractPlainFileSystem* files) {
    // Only a KSFS-backed store gets these checks; any other plain file system returns without
    // them.
    auto* pfs = dynamic_cast<TKSFSPlainFileSystem*>(files);
    if (pfs == nullptr) return;
    // A volume that another process is reading raises VolumeInUse before the volume's own
    // writability is examined.
    if (pfs->OthersRead()) throw VolumeInUse(db);
    CheckWritableVolume(db, pfs->Volume());
}

namespace {

// Exit status of `check` when the only finding is leaked space (pages in use by nothing).
constexpr int kExitLeakedOnly = 3;

// Volume paths use '\' inside; people see '/'.
std::string Slashed(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// ---- create -------------------------------------------------------------------------------------

// A directory database is an empty folder; its tables are files in it.
int CreateDirectoryDatabase(const Arguments& args) {
    const std::string& dir = args.positional[0];
    // A directory database has no page geometry, no encryption and nothing to replace, so these
    // options are usage errors here rather than being ignored.
    if (!args.Option("--mode").empty() || args.Flag("--encrypt") || args.Flag("--force"))
        throw UsageError("--directory takes no --mode, --encrypt or --force");
    // Any existing path, file or folder, is refused: there is no --force for directories.
    if (HostStat(dir)) throw CliError(Say(Msg::DirExists, {ShowHost(dir)}));
    // The 0777 mode is further reduced by the process umask, as mkdir always does.
    if (::mkdir(dir.c_str(), 0777) != 0) throw CliError(SayOs(Msg::HostCannotCreate, {ShowHost(dir)}, errno));
    return 0;
}

int RunCreate(const Arguments& args) {
    const std::string& db = args.positional[0];
    // An empty first argument is wrong usage, so it ends with exit status 2 before any file is
    // looked at.
    if (db.empty()) throw UsageError("name the database file to create");
    if (args.Flag("--directory")) return CreateDirectoryDatabase(args);
    const std::string mode = args.Option("--mode").empty() ? "normal" : args.Option("--mode");
    std::int32_t page_size = 0, extent = 0;
    // Each mode fixes page size and pages per extent together: compact uses kMinPageSize with
    // 2-page extents, normal uses 4096 with 8, and large uses 8192 with 16. Any other value is a
    // usage error.
    if (mode == "compact")
        page_size = kMinPageSize, extent = 2;
    else if (mode == "normal")
        page_size = 4096, extent = 8;
    else if (mode == "large")
        page_size = 8192, extent = 16;
    else
        throw UsageError("--mode must be compact, normal or large");
    const std::string question_text = args.Option("--question");
    // A question without --encrypt is refused before any file is touched or any password is read.
    if (!question_text.empty() && !args.Flag("--encrypt")) throw UsageError("--question needs --encrypt");
    std::string question;
    // The control question is stored in Windows-1252, so text that cannot be converted is a usage
    // error. The converted text is what gets stored; question_text is kept only for the prompt.
    if (!Utf8ToAnsi(question_text, question))
        throw UsageError("the control question can hold only Windows-1252 (Western) characters");
    const std::optional<struct stat> existing = HostStat(db);
    // An existing folder is refused even with --force; an existing file is refused only without
    // --force.
    if (existing) {
        if (S_ISDIR(existing->st_mode)) throw CliError(Say(Msg::DbIsFolder, {ShowHost(db)}));
        if (!args.Flag("--force")) throw CliError(Say(Msg::DbExists, {ShowHost(db)}));
    }
    std::string password, answer;
    if (args.Flag("--encrypt")) {
        // confirm is set because a new password is being chosen here, not an existing one checked.
        password = ReadPassword({kPasswordEnv, args.Option("--password-file")}, "New password: ", true);
        // Encryption needs a non-empty password, so --encrypt with an empty one fails rather than
        // going on.
        if (password.empty()) throw CliError(Say(Msg::EmptyEncryptPassword));
        CheckSecretSizes(password, question);
        // The answer is read only when a question was given, and the prompt shows the question as
        // the user typed it.
        if (!question.empty()) answer = ReadLine("Answer to \"" + question_text + "\": ", kAnswerEnv);
    }
    // Creation replaces an existing database (all its parts) only once it holds it alone.
    try {
        // The volume object is built only to create the file and goes out of scope at the end of
        // the try block. Success is returned only after construction has finished.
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
    // The fields below are read from the header and the file as they stand, so info also reports
    // on a volume it cannot decrypt.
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
    // A volume of at most one page is reported as empty without building a TFreeSpaceManager over
    // it.
    if (h.TOTALPageCount > 1) {
        TFreeSpaceManager fsm(pfm);
        std::printf("Free space:         %lld bytes in %d free extents\n",
                    static_cast<long long>(fsm.GetFreePageCount()), fsm.FreeExtentCount());
    } else {
        std::printf("Free space:         0 bytes (empty volume)\n");
    }
    std::printf("Encrypted:          %s\n", h.EncMethod != 0 ? "yes" : "no");
    if (h.EncMethod != 0) {
        // The control question is decoded from the password header only for encrypted volumes. An
        // empty result is shown as "(none)".
        const std::string question = DecodeControlQuestion(h.PasswordHeader);
        std::printf("Control question:   %s\n", question.empty() ? "(none)" : ShownAnsi(question).c_str());
    }
    std::printf("Parts:              %zu", file.PartCount());
    // The part size means something only for a split volume, so it is printed only when there is
    // more than one part.
    if (file.PartCount() > 1) std::printf(" (part size %lld bytes)", static_cast<long long>(file.PartitionSize()));
    std::printf("\n");
    // A program stub is listed only when the file carries one, as sfx produces.
    if (file.StubSize() > 0) std::printf("Program stub:       %lld bytes\n", static_cast<long long>(file.StubSize()));
    return 0;
}

// ---- check --------------------------------------------------------------------------------------

// The worse of two check results: damage (1) over leaked space only (3) over clean (0).
int Worse(int a, int b) { return a == 1 || b == 1 ? 1 : std::max(a, b); }

// The volume first (a database file), then every table (or those named).
int RunCheck(const Arguments& args) {
    const std::string& db = args.positional[0];
    const std::optional<struct stat> st = HostStat(db);
    // A folder is a directory database: there is no volume to check, so only its tables are
    // checked, with an empty password.
    if (st && S_ISDIR(st->st_mode)) return CheckTables(args, "");
    CheckDatabaseFile(db);
    std::string password = CurrentPassword(args, db);
    // The password is tested before CheckVolume, so a wrong password gets its own message and no
    // volume check runs.
    if (!IsKSFSPasswordValid(db, password)) {
        SecureWipe(password);
        throw CliError(Say(Msg::CheckWrongPassword, {ShowHost(db)}));
    }
    const VolumeCheckReport report = CheckVolume(db, password);
    for (const std::string& problem : report.Problems) std::printf("%s\n", ShownAnsi(Slashed(problem)).c_str());
    if (Verbose())
        for (const std::int32_t page : report.LeakedPages) std::printf("leaked page %d\n", page);
    int status = 0;
    // All leaked pages share a single entry in Problems, so one entry is subtracted when any leak
    // was found. For example, 3 problems including a leak give 2 damage findings.
    const std::size_t damage = report.Problems.size() - (report.LeakedPages.empty() ? 0 : 1);
    if (report.Clean()) {
        std::printf("%s: clean (%d pages, %d files, %d folders)\n", Shown(db).c_str(), report.PagesChecked,
                    report.FilesChecked, report.FoldersChecked);
    } else if (damage == 0) {
        std::printf("%s: no damage; 'kelotable repair' gives the leaked space back\n", Shown(db).c_str());
        // Leaks without damage give the distinct status 3, so scripts can tell repairable space
        // from real damage.
        status = kExitLeakedOnly;
    } else {
        std::printf("%s: %zu problem%s found\n", Shown(db).c_str(), damage, damage == 1 ? "" : "s");
        status = 1;
    }
    try {
        // Worse keeps the more serious result. A clean volume (0) with table damage (1) gives 1;
        // leaked space (3) with clean tables (0) gives 3.
        status = Worse(status, CheckTables(args, password));
    } catch (const CliError& e) {
        std::printf("%s: tables not checked: %s\n", Shown(db).c_str(), e.what());
        status = 1;
    }
    SecureWipe(password);
    return status;
}

// ---- repair / passwd / sfx ----------------------------------------------------------------------

void PrintLog(const std::string& log) {
    std::string text = Slashed(log);
    // Each CRLF becomes LF by erasing the CR. The search resumes at the same index, which now
    // holds the LF, so no character is skipped.
    for (std::size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) text.erase(at, 1);
    if (!text.empty() && text.back() != '\n') text += '\n';  // a cancellation line comes without one
    // The log arrives in Windows-1252 and is converted for the UTF-8 terminal.
    std::fputs(AnsiToUtf8(text).c_str(), stdout);
}

std::int64_t HostSize(const std::string& path) {
    struct stat st {};
    // A file that stat cannot read reports -1, and that value is printed as the size.
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The database file of the command line as a database component, with its verified password;
// for writing it must be writable.
std::unique_ptr<TKeloDatabase> DatabaseComponent(const Arguments& args, const char* operation) {
    const std::string& path = args.positional[0];
    const std::optional<struct stat> st = HostStat(path);
    // A directory database has no volume to rebuild or re-key, so the message names the operation
    // that needs a database file.
    if (st && S_ISDIR(st->st_mode)) throw CliError(Say(Msg::NeedsDatabaseFile, {ShowHost(path), operation}));
    CheckDatabaseFile(path);
    // Every caller changes the file, so missing write permission is reported up front, before the
    // password is read.
    if (::access(path.c_str(), W_OK) != 0) throw CliError(Say(Msg::DbReadOnly, {ShowHost(path)}));
    auto db = std::make_unique<TKeloDatabase>();
    db->SetDatabaseName("kelotable");
    db->SetDatabaseFileName(path);
    // The password is verified here, so every caller gets a component that can already open the
    // volume.
    db->SetPassword(VerifiedPassword(args, path));
    return db;
}

// Runs a database operation with a progress bar; Ctrl-C cancels it.
bool WithProgress(TKeloDatabase& db, const char* label, const std::function<bool()>& run) {
    ProgressBar progress(label);
    // The handler refers to the local progress bar by reference, so it is cleared before the
    // function returns and the bar is destroyed.
    db.OnProgress = [&](TKeloDatabase&, double percent, TovProgressProcess, bool& cancel) {
        progress.Update(percent);
        // Cancellation goes through the engine's own cancel flag rather than ending the process,
        // so the engine can undo its work.
        if (InterruptGuard::Interrupted()) cancel = true;
    };
    const bool ok = run();
    db.OnProgress = nullptr;
    return ok;
}

// Takes the last line off a log and returns it (without its line break).
std::string TakeLastLine(std::string& log) {
    while (!log.empty() && (log.back() == '\n' || log.back() == '\r')) log.pop_back();
    // Trailing line breaks are stripped first, so the last non-empty line is taken. For example,
    // "a\r\nb\n" returns "b" and leaves "a\r\n". A log with no break is returned whole and the log
    // is left empty.
    const auto cut = log.find_last_of("\r\n");
    const std::string last = cut == std::string::npos ? log : log.substr(cut + 1);
    log.erase(cut == std::string::npos ? 0 : cut + 1);
    return last;
}

// compact and repair: a rebuild of the volume that prints its log and the sizes before and
// after. A cancelled rebuild ends with the log's cancellation line, said once as its error.
// With check_tables, the tables are checked afterwards and those still damaged are listed.
int RunRebuild(const Arguments& args, const char* label, const char* done, Msg failed,
               const std::function<bool(TKeloDatabase& db, std::string& log)>& rebuild, bool check_tables = false) {
    std::unique_ptr<TKeloDatabase> db = DatabaseComponent(args, done);
    const std::string& path = args.positional[0];
    // The size before is measured before the rebuild starts, for the summary line printed
    // afterwards.
    const std::int64_t before = HostSize(path);
    // The guard lives until RunRebuild returns, so Ctrl-C during the rebuild only sets the flag.
    InterruptGuard interrupt;
    std::string log;
    const bool ok = WithProgress(*db, label, [&] { return rebuild(*db, log); });
    // A failure with the flag set is a cancellation. The log's last line is the engine's
    // cancellation text, so it is removed from the log and shown once, as the error.
    if (!ok && InterruptGuard::Interrupted()) {
        const std::string cancelled = TakeLastLine(log);
        PrintLog(log);
        throw CliError(ShownAnsi(cancelled));
    }
    PrintLog(log);
    // Any other failure prints the log first, so the reason recorded there is seen before the
    // error.
    if (!ok) throw CliError(Say(failed, {ShowHost(path)}));
    // The flag is set but the rebuild succeeded: the signal came too late to cancel, so a note
    // says the work was finished first.
    if (InterruptGuard::Interrupted()) std::fprintf(stderr, "kelotable: %s\n", Say(Msg::FinishedFirst).c_str());
    std::printf("%s: %s; %lld bytes before, %lld after\n", Shown(path).c_str(), done, static_cast<long long>(before),
                static_cast<long long>(HostSize(path)));
    if (!check_tables) return 0;
    // The tables are read through a database component of their own: this one goes first.
    std::string password = db->Password();
    db.reset();
    // ReportTablesNotWhole returns how many tables stay damaged. Any count above zero makes the
    // exit status 1.
    const int not_whole = ReportTablesNotWhole(args, password);
    SecureWipe(password);
    if (not_whole == 0) return 0;
    std::printf("%s: %d table%s could not be made whole\n", Shown(path).c_str(), not_whole, not_whole == 1 ? "" : "s");
    return 1;
}

int RunCompact(const Arguments& args) {
    return RunRebuild(args, "compact", "compacted", Msg::CompactFailed,
                      [](TKeloDatabase& db, std::string& log) { return db.CompactDatabase(log); });
}

int RunRepair(const Arguments& args) {
    return RunRebuild(args, "repair", "repaired", Msg::RepairFailed, [&](TKeloDatabase& db, std::string& log) {
        // The lambda captures args, so --delete-corrupted is read when the rebuild actually runs.
        return db.RepairDatabase(log, args.Flag("--delete-corrupted"));
    }, true);
}

int RunPasswd(const Arguments& args) {
    const std::unique_ptr<TKeloDatabase> db = DatabaseComponent(args, "re-keyed");
    // The new password may be empty, which (as the prompt says) means no encryption.
    std::string password =
        ReadPassword({kNewPasswordEnv, args.Option("--new-password-file")}, "New password (empty: none): ", true);
    std::string question;
    if (!Utf8ToAnsi(args.Option("--question"), question))
        throw UsageError("the control question can hold only Windows-1252 (Western) characters");
    // Sizes are checked before the answer is read and before any change starts.
    CheckSecretSizes(password, question);
    std::string answer;
    if (!question.empty()) {
        // A control question exists only to recover a password, so a question with an empty new
        // password is wrong usage.
        if (password.empty()) throw UsageError("--question needs a password");
        answer = ReadLine("Answer to \"" + args.Option("--question") + "\": ", kAnswerEnv);
    }
    // The volume the change will use, opened first so that a lost part or a reader is named.
    bool read_only = false;
    // The handle is passed straight to CheckWritableStore, which raises when the volume is being
    // read by another process, has lost a part or is read only.
    CheckWritableStore(args.positional[0], PFSManager().GetPFSHandle(args.positional[0], db->Password(), fsmKSFS,
                                                                     read_only, false, dfmNormal));
    InterruptGuard interrupt;
    const bool ok = WithProgress(*db, "passwd", [&] { return db->ChangeEncryption(password, question, answer); });
    // The secrets are wiped before ok is tested, so both the success path and the failure path
    // clear them.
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
    // The stub's readability is checked up front, so a bad stub path is named as the stub and not
    // as the output.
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
    // Each read bit shifted right by two becomes the matching execute bit. For example, 0644
    // becomes 0755 and 0640 becomes 0750; the other mode bits are kept.
    if (::stat(out.c_str(), &st) == 0) ::chmod(out.c_str(), (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2));
    return 0;
}

}  // namespace

// check accepts up to 1000 positional arguments: the database followed by the table names. The
// other commands take exactly one or three.
std::vector<Command> DatabaseCommands() {
    return {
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
        {"check", "check DB|DIR [TABLE...] [--password-file F] [--table-password-file F]",
         "Check the whole database, then its tables (or those named), and print each problem found.",
         "Opens the database read only and changes nothing. Leaked pages (in use by nothing) are\n"
         "summed up in one line; --verbose lists them. Each table is checked whole: headers, every\n"
         "record (encrypted ones with the table password, from KELOTABLE_TABLE_PASSWORD or\n"
         "--table-password-file) and every index; a line per finding, a summary line per table.\n"
         "Exit status: 0 clean, 1 damage found (or the check could not run), 3 leaked space only.\n",
         {"--password-file", "--table-password-file", "--wait"}, {}, 1, 1000, Waiting<RunCheck>},
        {"compact", "compact DB [--password-file F]", "Rebuild the database into a fresh file without its free space.",
         "Prints the log of the rebuild. Ctrl-C cancels; the original file then stays as it was.\n",
         kPasswordOptions, {}, 1, 1, Waiting<RunCompact>},
        {"repair", "repair DB [--delete-corrupted] [--password-file F] [--table-password-file F]",
         "Rebuild the database into a fresh file and print the log.",
         "  --delete-corrupted  drop files with damaged pages instead of keeping them\n"
         "Ctrl-C cancels; the original file then stays as it was. Afterwards every table is\n"
         "checked; each that is still damaged is listed, and the exit status is then 1.\n",
         {"--password-file", "--table-password-file", "--wait"}, {"--delete-corrupted"}, 1, 1, Waiting<RunRepair>},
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
}

}  // namespace kelo::cli
