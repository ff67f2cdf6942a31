#include "cli/Commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "base/AnsiText.h"
#include "base/Exception.h"
#include "cli/Console.h"
#include "platform/FileSystem.h"
#include "platform/PosixFile.h"
#include "volume/KSingleFileSystem.h"
#include "volume/VolumeCheck.h"

namespace kelo::cli {

namespace {

// Open modes of the tool: read only while letting others read and write (never blocks anyone,
// never writes), and read-write while letting others only read.
constexpr std::uint32_t kOpenReadOnly = fmOpenRead | fmShareDenyNone;
constexpr std::uint32_t kOpenReadWrite = fmOpenReadWrite | fmShareDenyWrite;
constexpr std::int32_t kCopyChunk = 1 << 20;

const char* kPasswordEnv = "KELOTABLE_PASSWORD";
const char* kNewPasswordEnv = "KELOTABLE_NEW_PASSWORD";
const char* kAnswerEnv = "KELOTABLE_ANSWER";

std::string CurrentPassword(const Arguments& args, const std::string& db) {
    if (!IsKSFSFileEncrypted(db)) return {};
    return ReadPassword({kPasswordEnv, args.Option("--password-file")}, "Password for " + db + ": ", false);
}

std::unique_ptr<TKSingleFileSystem> OpenVolume(const Arguments& args, const std::string& db, std::uint32_t mode) {
    if (!DiskFileExists(db)) throw CliError("'" + db + "' does not exist");
    if (!IsKSFSFile(db)) throw CliError("'" + db + "' is not a KeloTable database or its header is damaged");
    std::string password = CurrentPassword(args, db);
    auto volume = std::make_unique<TKSingleFileSystem>(db, mode, false, password, "", "", ksfsNone, kMinPageSize, 1, -1);
    SecureWipe(password);
    return volume;
}

// Volume paths use '/' or '\'; the tool shows '/'.
std::string ShowPath(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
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

// ---- create -------------------------------------------------------------------------------------

int RunCreate(const Arguments& args) {
    const std::string& db = args.positional[0];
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
    if (DiskFileExists(db) && !args.Flag("--force"))
        throw CliError("'" + db + "' already exists (use --force to replace it)");
    const std::string question = args.Option("--question");
    if (!question.empty() && !args.Flag("--encrypt")) throw UsageError("--question needs --encrypt");
    std::string password, answer;
    if (args.Flag("--encrypt")) {
        password = ReadPassword({kPasswordEnv, args.Option("--password-file")}, "New password: ", true);
        if (password.empty()) throw CliError("an encrypted database needs a non-empty password");
        if (!question.empty()) answer = ReadLine("Answer to \"" + question + "\": ", kAnswerEnv);
    }
    if (DiskFileExists(db) && !DeleteKSFSFile(db) && !DeleteDiskFile(db))
        throw CliError("cannot replace '" + db + "'");
    TKSingleFileSystem volume(db, kFileModeCreate, false, password, question, answer, ksfsNone, page_size, extent, -1);
    SecureWipe(password);
    SecureWipe(answer);
    return 0;
}

// ---- info ---------------------------------------------------------------------------------------

int RunInfo(const Arguments& args) {
    const std::string& db = args.positional[0];
    if (!DiskFileExists(db)) throw CliError("'" + db + "' does not exist");
    // The header and the allocation maps are never enciphered: no password is needed.
    TPageFileManager pfm(db, kOpenReadOnly, "", "", "", false, kMinPageSize, 1, -1);
    const TSingleFileHeader& h = pfm.Header();
    TKSFSHugeFile& file = pfm.File();
    std::printf("File:               %s\n", db.c_str());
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
        std::printf("Control question:   %s\n", question.empty() ? "(none)" : question.c_str());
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
    if (!DiskFileExists(db)) throw CliError("'" + db + "' does not exist");
    std::string password = IsKSFSFile(db) ? CurrentPassword(args, db) : std::string();
    const VolumeCheckReport report = CheckVolume(db, password);
    SecureWipe(password);
    for (const std::string& problem : report.Problems) std::printf("%s\n", problem.c_str());
    if (report.Clean()) {
        std::printf("%s: clean (%d pages, %d files, %d folders)\n", db.c_str(), report.PagesChecked,
                    report.FilesChecked, report.FoldersChecked);
        return 0;
    }
    std::printf("%s: %zu problem(s) found\n", db.c_str(), report.Problems.size());
    return 1;
}

// ---- ls -----------------------------------------------------------------------------------------

// Lists a folder's entries, each sub-folder followed by its own content when recursive.
void ListFolder(TKSingleFileSystem& volume, const std::string& folder, bool recursive) {
    std::vector<TSearchRec> entries;
    TSearchRec rec;
    const std::string pattern = folder.empty() ? "*" : folder + "\\*";
    for (std::int32_t r = volume.FindFirst(pattern, faAnyFile, rec); r == 0; r = volume.FindNext(rec))
        entries.push_back(rec);
    volume.FindClose(rec);
    for (const TSearchRec& e : entries) {
        const std::string path = folder.empty() ? e.Name : folder + "\\" + e.Name;
        const bool dir = (e.Attr & faDirectory) != 0;
        std::printf("%s %12lld %s %s%s\n", FormatAttributes(e.Attr).c_str(), dir ? 0LL : static_cast<long long>(e.Size),
                    FormatDosTime(e.Time).c_str(), ShowPath(path).c_str(), dir ? "/" : "");
        if (dir && recursive) ListFolder(volume, path, recursive);
    }
}

int RunLs(const Arguments& args) {
    auto volume = OpenVolume(args, args.positional[0], kOpenReadOnly);
    std::string folder = args.positional.size() > 1 ? args.positional[1] : std::string();
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    if (!folder.empty() && !volume->DirectoryExists(folder)) {
        if (!volume->FileExists(folder)) throw CliError("'" + folder + "' not found in the database");
        // A single file: list just that entry.
        TSearchRec rec;
        if (volume->FindFirst(folder, faAnyFile, rec) == 0)
            std::printf("%s %12lld %s %s\n", FormatAttributes(rec.Attr).c_str(), static_cast<long long>(rec.Size),
                        FormatDosTime(rec.Time).c_str(), ShowPath(folder).c_str());
        volume->FindClose(rec);
        return 0;
    }
    ListFolder(*volume, folder, args.Flag("-R"));
    return 0;
}

// ---- put / get ----------------------------------------------------------------------------------

std::string FolderOf(const std::string& volume_path) {
    const auto cut = volume_path.find_last_of("/\\");
    return cut == std::string::npos || cut == 0 ? std::string() : volume_path.substr(0, cut);
}

int RunPut(const Arguments& args) {
    const std::string& host = args.positional[1];
    const std::string target = args.positional.size() > 2 ? args.positional[2] : ExtractFileName(host);
    if (target.empty()) throw UsageError("name the file inside the database");
    std::unique_ptr<PosixFile> source;
    try {
        source = PosixFile::Open(host, {FileAccess::Read, FileShare::DenyNone}, FileCreation::OpenExisting);
    } catch (const OsError& e) {
        throw CliError("cannot open '" + host + "': " + e.what());
    }
    const std::int64_t size = source->Size();
    auto volume = OpenVolume(args, args.positional[0], kOpenReadWrite);
    if (volume->ReadOnly()) throw CliError("the database is read only");
    const std::string folder = FolderOf(target);
    if (!folder.empty() && !volume->ForceDirectories(folder))
        throw CliError("cannot create folder '" + ShowPath(folder) + "' (code " + std::to_string(volume->LastError()) + ")");
    const std::int32_t handle = volume->FileOpen(target, kFileModeCreate);
    if (handle < 0) throw CliError("cannot create '" + ShowPath(target) + "' (code " + std::to_string(volume->LastError()) + ")");
    ProgressBar progress("put");
    std::vector<char> buffer(static_cast<std::size_t>(kCopyChunk));
    std::int64_t done = 0;
    bool ok = true;
    while (done < size) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kCopyChunk, size - done));
        if (source->ReadAt(done, buffer.data(), want) != want) {
            ok = false;
            break;
        }
        if (volume->FileWrite(handle, buffer.data(), static_cast<std::int32_t>(want)) != static_cast<std::int32_t>(want)) {
            ok = false;
            break;
        }
        done += static_cast<std::int64_t>(want);
        progress.Update(100.0 * static_cast<double>(done) / static_cast<double>(size));
    }
    const std::int32_t error = volume->LastError();
    volume->FlushFileBuffers(handle);
    volume->FileClose(handle);
    if (!ok) {
        volume->DeleteFile(target);
        throw CliError("copying '" + host + "' failed" + (error != 0 ? " (code " + std::to_string(error) + ")" : std::string()));
    }
    return 0;
}

int RunGet(const Arguments& args) {
    const std::string& path = args.positional[1];
    const std::string host = args.positional.size() > 2 ? args.positional[2] : ExtractFileName(ShowPath(path));
    auto volume = OpenVolume(args, args.positional[0], kOpenReadOnly);
    if (!volume->FileExists(path)) throw CliError("'" + ShowPath(path) + "' not found in the database");
    const std::int32_t handle = volume->FileOpen(path, kOpenReadOnly);
    if (handle < 0) throw CliError("cannot open '" + ShowPath(path) + "' (code " + std::to_string(volume->LastError()) + ")");
    const std::int64_t size = volume->FileSeek(handle, 0, 2);
    volume->FileSeek(handle, 0, 0);

    // A host file is written under a temporary name and renamed into place only when every page
    // read back intact, so a damaged database never leaves a half or corrupted copy behind.
    const bool to_stdout = host == "-";
    std::string temp_name;
    std::unique_ptr<PosixFile> out;
    if (!to_stdout) {
        temp_name = host + ".kelotable-partial";
        try {
            out = PosixFile::Open(temp_name, {FileAccess::ReadWrite, FileShare::DenyNone}, FileCreation::CreateAlways);
        } catch (const OsError& e) {
            throw CliError("cannot create '" + temp_name + "': " + e.what());
        }
    }
    std::vector<char> buffer(static_cast<std::size_t>(kCopyChunk));
    std::int64_t done = 0;
    std::string failure;
    while (done < size) {
        const auto want = static_cast<std::int32_t>(std::min<std::int64_t>(kCopyChunk, size - done));
        const std::int32_t got = volume->FileRead(handle, buffer.data(), want);
        if (got > 0) {
            const auto n = static_cast<std::size_t>(got);
            const bool written = to_stdout ? std::fwrite(buffer.data(), 1, n, stdout) == n
                                           : out->WriteAt(done, buffer.data(), n) == n;
            if (!written) {
                failure = "writing the copy failed";
                break;
            }
            done += got;
        }
        if (got != want) {
            const std::int32_t code = volume->LastError();
            if (code == kChecksumMismatch)
                failure = "a page of '" + ShowPath(path) + "' is damaged (checksum mismatch)";
            else if (code == kKSFSNotFileData)
                failure = "a page of '" + ShowPath(path) + "' is damaged (not the file's data)";
            else
                failure = "reading '" + ShowPath(path) + "' failed (code " + std::to_string(code) + ")";
            break;
        }
    }
    volume->FileClose(handle);
    if (to_stdout) {
        std::fflush(stdout);
        if (!failure.empty()) throw CliError(failure);
        return 0;
    }
    if (failure.empty()) {
        out->Flush();
        out.reset();
        if (std::rename(temp_name.c_str(), host.c_str()) != 0) failure = "cannot write '" + host + "'";
    }
    if (!failure.empty()) {
        out.reset();
        DeleteDiskFile(temp_name);
        throw CliError(failure);
    }
    return 0;
}

// ---- rm / mkdir / mv ----------------------------------------------------------------------------

int RunRm(const Arguments& args) {
    auto volume = OpenVolume(args, args.positional[0], kOpenReadWrite);
    const std::string& path = args.positional[1];
    if (volume->DirectoryExists(path)) {
        if (!volume->RemoveDir(path)) throw CliError("cannot remove folder '" + ShowPath(path) + "' (is it empty?)");
        return 0;
    }
    if (!volume->FileExists(path)) throw CliError("'" + ShowPath(path) + "' not found in the database");
    if (!volume->DeleteFile(path))
        throw CliError("cannot remove '" + ShowPath(path) + "' (code " + std::to_string(volume->LastError()) + ")");
    return 0;
}

int RunMkdir(const Arguments& args) {
    auto volume = OpenVolume(args, args.positional[0], kOpenReadWrite);
    const std::string& path = args.positional[1];
    if (volume->FileExists(path)) throw CliError("'" + ShowPath(path) + "' exists and is a file");
    if (!volume->ForceDirectories(path))
        throw CliError("cannot create folder '" + ShowPath(path) + "' (code " + std::to_string(volume->LastError()) + ")");
    return 0;
}

int RunMv(const Arguments& args) {
    auto volume = OpenVolume(args, args.positional[0], kOpenReadWrite);
    const std::string& from = args.positional[1];
    const std::string& to = args.positional[2];
    if (!volume->FileExists(from) && !volume->DirectoryExists(from))
        throw CliError("'" + ShowPath(from) + "' not found in the database");
    if (!volume->RenameFile(from, to))
        throw CliError("cannot rename '" + ShowPath(from) + "' to '" + ShowPath(to) + "' (code " +
                       std::to_string(volume->LastError()) + ")");
    return 0;
}

// ---- repair / passwd / sfx ----------------------------------------------------------------------

void PrintLog(const std::string& log) {
    std::string text = log;
    for (std::size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) text.erase(at, 1);
    std::fputs(text.c_str(), stdout);
}

int RunRepair(const Arguments& args) {
    auto volume = OpenVolume(args, args.positional[0], kOpenReadWrite);
    if (volume->ReadOnly()) throw CliError("the database is read only or in use");
    InterruptGuard interrupt;
    ProgressBar progress("repair");
    volume->OnProgress = [&](TKSingleFileSystem&, double percent, bool& cancel) {
        progress.Update(percent);
        if (InterruptGuard::Interrupted()) cancel = true;
    };
    std::string log;
    const bool ok = volume->Repair(log, args.Flag("--delete-corrupted"));
    PrintLog(log);
    if (!ok) {
        if (InterruptGuard::Interrupted()) throw CliError("repair cancelled; the database is unchanged");
        throw CliError("repair failed (code " + std::to_string(volume->LastError()) + ")");
    }
    return 0;
}

int RunPasswd(const Arguments& args) {
    auto volume = OpenVolume(args, args.positional[0], kOpenReadWrite);
    if (volume->ReadOnly()) throw CliError("the database is read only or in use");
    std::string password =
        ReadPassword({kNewPasswordEnv, args.Option("--new-password-file")}, "New password (empty: none): ", true);
    const std::string question = args.Option("--question");
    std::string answer;
    if (!question.empty()) {
        if (password.empty()) throw UsageError("--question needs a password");
        answer = ReadLine("Answer to \"" + question + "\": ", kAnswerEnv);
    }
    InterruptGuard interrupt;
    ProgressBar progress("passwd");
    volume->OnProgress = [&](TKSingleFileSystem&, double percent, bool& cancel) {
        progress.Update(percent);
        if (InterruptGuard::Interrupted()) cancel = true;
    };
    const bool ok = volume->ChangeEncryption(password, question, answer);
    SecureWipe(password);
    SecureWipe(answer);
    if (!ok) throw CliError("changing the password failed (code " + std::to_string(volume->LastError()) + ")");
    return 0;
}

int RunSfx(const Arguments& args) {
    MakeSFX(args.positional[0], args.positional[1], args.positional[2]);
    return 0;
}

const std::set<std::string> kPasswordOption = {"--password-file"};

}  // namespace

const std::vector<Command>& Commands() {
    static const std::vector<Command> commands = {
        {"create", "create DB [--mode compact|normal|large] [--encrypt [--question Q]] [--force]",
         "Create a new, empty database file.",
         "  --mode M      page geometry: compact (544-byte pages), normal (4096, default),\n"
         "                large (8192)\n"
         "  --encrypt     encipher the database; the password is read as for every command\n"
         "  --question Q  a control question; its answer (KELOTABLE_ANSWER or the prompt) can\n"
         "                recover the password\n"
         "  --force       replace an existing file\n",
         {"--mode", "--question", "--password-file"}, {"--encrypt", "--force"}, 1, 1, RunCreate},
        {"info", "info DB", "Show the header, geometry, page counts, free space, encryption and parts.",
         "Opens the database read only and changes nothing; needs no password.\n", {}, {}, 1, 1, RunInfo},
        {"check", "check DB [--password-file F]",
         "Check the whole database; print each problem; exit status 1 when any is found.",
         "Opens the database read only and changes nothing.\n", kPasswordOption, {}, 1, 1, RunCheck},
        {"ls", "ls DB [PATH] [-R] [--password-file F]",
         "List files and folders with size, modified time and attributes.",
         "  -R  list sub-folders too\n", kPasswordOption, {"-R"}, 1, 2, RunLs},
        {"put", "put DB HOSTFILE [PATH] [--password-file F]",
         "Copy a file into the database (creating folders on the way).",
         "PATH defaults to the host file's name; an existing file of that name is replaced.\n", kPasswordOption, {},
         2, 3, RunPut},
        {"get", "get DB PATH [HOSTFILE|-] [--password-file F]", "Copy a file out of the database.",
         "HOSTFILE defaults to the file's name; '-' writes to standard output. A damaged page\n"
         "stops the copy with an error; a host file is then not created.\n",
         kPasswordOption, {}, 2, 3, RunGet},
        {"rm", "rm DB PATH [--password-file F]", "Remove a file or an empty folder.", "", kPasswordOption, {}, 2, 2,
         RunRm},
        {"mkdir", "mkdir DB PATH [--password-file F]", "Create a folder (and its parents).", "", kPasswordOption, {},
         2, 2, RunMkdir},
        {"mv", "mv DB OLD NEW [--password-file F]", "Rename or move a file or folder.", "", kPasswordOption, {}, 3, 3,
         RunMv},
        {"repair", "repair DB [--delete-corrupted] [--password-file F]",
         "Rebuild the database into a fresh file and print the log.",
         "  --delete-corrupted  drop files with damaged pages instead of keeping them\n"
         "Ctrl-C cancels; the original file then stays as it was.\n",
         kPasswordOption, {"--delete-corrupted"}, 1, 1, RunRepair},
        {"passwd", "passwd DB [--question Q] [--password-file F] [--new-password-file F]",
         "Change the password (empty: no encryption) or the control question.",
         "The current password is read as for every command, the new one from\n"
         "KELOTABLE_NEW_PASSWORD, --new-password-file or the prompt. With the same password only the\n"
         "control question and answer change.\n"
         "  --question Q  the new control question; its answer comes from KELOTABLE_ANSWER or the prompt\n",
         {"--question", "--password-file", "--new-password-file"}, {}, 1, 1, RunPasswd},
        {"sfx", "sfx DB STUB OUT", "Write the program STUB with the database appended to OUT.", "", {}, {}, 3, 3,
         RunSfx},
    };
    return commands;
}

}  // namespace kelo::cli
