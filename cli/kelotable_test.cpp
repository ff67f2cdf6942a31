// End to end: runs the built kelotable tool in a temporary directory, with standard input not a
// terminal, as a script would.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/ByteOrder.h"
#include "filestore/TestProcess.h"
#include "platform/FileSystem.h"
#include "engine/DataManager.h"
#include "filestore/DiskFile.h"
#include "filestore/KSFSPlainFileSystem.h"
#include "volume/CampaignSupport_test.h"
#include "volume/KSingleFileSystem.h"

namespace kelo {
namespace {

using ::testing::HasSubstr;

// The outcome of one tool run. status stays -1 only if it is never set; otherwise it is the exit
// code, or 128 plus the signal number when the tool was killed.
struct Result {
    int status = -1;
    std::string out, err;
};

// Reads until end of file or a read error and returns what arrived. The caller must have closed
// every write end it holds, or the read never ends.
std::string ReadAll(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    return text;
}

// Each test gets its own temporary directory through dir. env, input and output shape the next Run
// calls and stay as set until the test changes them, so one setting serves several runs in a row.
class KelotableTool : public ::testing::Test {
protected:
    TempDirectory dir{"kelotable"};
    // Set for the tool after the three password variables are removed, so a run sees only the
    // passwords a test puts here.
    std::map<std::string, std::string> env;
    std::optional<std::string> input;  // standard input of the next runs (small); /dev/null without
    // Opened with O_WRONLY and without O_CREAT, so it must already exist, as /dev/full does.
    const char* output = nullptr;      // a file for standard output instead of capturing it

    // Runs the tool in the temporary directory; stdout and stderr captured.
    Result Run(const std::vector<std::string>& args) {
        // in_pipe stays {-1, -1} without input; every use of it below sits behind a test of input,
        // so no descriptor that was never opened is closed.
        int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
        EXPECT_EQ(pipe(out_pipe), 0);
        EXPECT_EQ(pipe(err_pipe), 0);
        if (input) {
            EXPECT_EQ(pipe(in_pipe), 0);
        }
        const pid_t pid = fork();
        if (pid == 0) {
            // Standard input is a pipe holding input, or /dev/null: never a terminal. A command
            // that would prompt for a password therefore fails at once instead of waiting.
            const int in_fd = input ? in_pipe[0] : open("/dev/null", O_RDONLY);
            dup2(in_fd, 0);
            // The child's copy of the write end must close, or the tool reading standard input
            // would never see its end.
            if (input) close(in_pipe[1]);
            dup2(output ? open(output, O_WRONLY) : out_pipe[1], 1);
            dup2(err_pipe[1], 2);
            close(out_pipe[0]);
            close(err_pipe[0]);
            // Relative names in the arguments resolve in the test's directory; 127 is also the
            // status a failed execv gives below.
            if (chdir(dir.Path().c_str()) != 0) _exit(127);
            // Removed before env is applied, so a value in the environment the tests run in cannot
            // reach the tool.
            unsetenv("KELOTABLE_PASSWORD");
            unsetenv("KELOTABLE_NEW_PASSWORD");
            unsetenv("KELOTABLE_ANSWER");
            for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            // argv[0] is the binary's path. The strings in args outlive execv, so their c_str()
            // pointers stay valid for the call.
            std::vector<char*> argv{const_cast<char*>(KELOTABLE_BINARY)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(KELOTABLE_BINARY, argv.data());
            _exit(127);
        }
        // The parent drops its write ends so that ReadAll sees end of file once the tool exits.
        close(out_pipe[1]);
        close(err_pipe[1]);
        if (input) {
            close(in_pipe[0]);
            // All of input goes in before any output is read, so the tool must be able to take it
            // without first filling its output pipes.
            EXPECT_EQ(write(in_pipe[1], input->data(), input->size()), static_cast<ssize_t>(input->size()));
            close(in_pipe[1]);
        }
        Result r;
        r.out = ReadAll(out_pipe[0]);  // the tool's outputs are small: read one after the other
        r.err = ReadAll(err_pipe[0]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        // A run killed by a signal reports 128 plus that signal: SIGKILL, 9, gives 137.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return r;
    }

    void WriteHostFile(const std::string& name, const std::string& content) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the next Run.
        std::ofstream(dir.File(name), std::ios::binary) << content;
    }
    std::string ReadHostFile(const std::string& name) {
        // A file that is missing reads as an empty string.
        std::ifstream in(dir.File(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // A process that has the database open through the library, as another program would, until
    // the object ends.
    static OtherProcess Holding(const std::string& path, std::uint32_t mode, const std::string& password = "") {
        // The static outlives the lambda, so the volume stays open after the lambda has reported
        // success.
        return OtherProcess([&] {
            static std::unique_ptr<TKSingleFileSystem> held;
            held = std::make_unique<TKSingleFileSystem>(path, mode, password, "", "", ksfsNone);
            return true;
        });
    }
    static std::string Pattern(std::size_t size, unsigned seed) {
        std::string s(size, '\0');
        // Deterministic content: Pattern(3, 1) is bytes 7, 38 and 69. The (i >> 9) term adds one
        // every 512 bytes, so consecutive 512-byte blocks differ even though i * 31 alone repeats
        // every 256 bytes.
        for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + (i >> 9)) & 0xFF);
        return s;
    }
};

// Status 2 marks a usage error (no command, an unknown one, a missing argument, a bad option
// value), as against 1 for a command that failed; --help exits 0.
TEST_F(KelotableTool, UsageErrorsExitWithTwo) {
    EXPECT_EQ(Run({}).status, 2);
    EXPECT_EQ(Run({"frobnicate"}).status, 2);
    EXPECT_EQ(Run({"create"}).status, 2);
    Result r = Run({"create", "a.kdb", "--mode", "huge"});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("kelotable: --mode must be"));
    EXPECT_EQ(Run({"ls", "--help"}).status, 0);
}

TEST_F(KelotableTool, ParseChecksSqlWithoutADatabase) {
    // parse needs no database. It prints each statement in the engine's normal form: here limit
    // becomes TOP, the alias gets AS and the condition gets parentheses.
    Result one = Run({"parse", "-e", "select a b from t where c = 'Gr\xC3\xB6\xC3\x9F" "e' limit 5"});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.out, "SELECT TOP 5 a AS b FROM t WHERE (c = 'Gr\xC3\xB6\xC3\x9F" "e')\n");
    // A script goes statement by statement: the bad one is reported where it is, the others print.
    WriteHostFile("script.sql", "CREATE TABLE t (id AUTOINC, PRIMARY KEY (id), PASSWORD 'secret');\n"
                                "-- a comment\nINSERT INTO t (a) VALUES (1, 2);\n"
                                "DROP INDEX idx;\nDELETE FROM t");
    Result script = Run({"parse", "-f", "script.sql"});
    EXPECT_EQ(script.status, 1);
    // The password literal of a script prints as '***'. A failing statement prints its error in
    // its place and makes the status 1, while the statements around it still print.
    EXPECT_EQ(script.out,
              "CREATE TABLE t (id AUTOINC, PRIMARY KEY (id), PASSWORD '***')\n"
              "error: 2 values for 1 fields at line 3, column 19 - Native error: 03016\n"
              "error: Token '.' expected, but 'idx' found at line 4, column 12 - Native error: 02064\n"
              "DELETE FROM t\n");
    input = "SELECT 1 UNION SELECT 2;";
    // Both "-" and no source at all read the statements from standard input.
    EXPECT_EQ(Run({"parse", "-"}).out, "SELECT 1 UNION SELECT 2\n");
    EXPECT_EQ(Run({"parse"}).out, "SELECT 1 UNION SELECT 2\n");
    input.reset();
    // Text that does not scan reads no statement; an empty text has none.
    Result open = Run({"parse", "-e", "SELECT 'x; SELECT 1"});
    EXPECT_EQ(open.status, 1);
    EXPECT_EQ(open.out, "error: Unterminated string at line 1, column 8 - Native error: 00003\n");
    EXPECT_EQ(Run({"parse", "-e", " ; -- nothing"}).out, "error: Blank SQL command - Native error: 01001\n");
    // An expression together with "-" names two sources and is a usage error; a script that does
    // not exist is a failed command, status 1.
    EXPECT_EQ(Run({"parse", "-e", "SELECT 1", "-"}).status, 2);
    EXPECT_EQ(Run({"parse", "-f", "missing.sql"}).status, 1);
}

// A round trip through every file command on an unencrypted database. Each Run is a separate
// process, so every step sees only what the earlier runs left in db.kdb.
TEST_F(KelotableTool, PlainDatabaseRoundTrip) {
    ASSERT_EQ(Run({"create", "db.kdb"}).status, 0);
    EXPECT_EQ(Run({"create", "db.kdb"}).status, 1);  // never replaced without --force
    const std::string big = Pattern(300000, 1), small = "hello, volume\n";
    WriteHostFile("big.bin", big);
    WriteHostFile("small.txt", small);
    // put makes the missing folders data and data/blobs on the way to the target.
    ASSERT_EQ(Run({"put", "db.kdb", "big.bin", "data/blobs/big.bin"}).status, 0);
    // With no target the file goes to the top folder under its own name.
    ASSERT_EQ(Run({"put", "db.kdb", "small.txt"}).status, 0);
    ASSERT_EQ(Run({"mkdir", "db.kdb", "empty/folder"}).status, 0);

    Result ls = Run({"ls", "db.kdb", "-R", "--long"});
    ASSERT_EQ(ls.status, 0) << ls.err;
    EXPECT_THAT(ls.out, HasSubstr("data/blobs/big.bin"));
    EXPECT_THAT(ls.out, HasSubstr("300000"));
    EXPECT_THAT(ls.out, HasSubstr("small.txt"));
    EXPECT_THAT(ls.out, HasSubstr("empty/folder/"));

    ASSERT_EQ(Run({"get", "db.kdb", "data/blobs/big.bin", "back.bin"}).status, 0);
    EXPECT_EQ(ReadHostFile("back.bin"), big);
    // A target of "-" writes the file to standard output.
    Result cat = Run({"get", "db.kdb", "small.txt", "-"});
    EXPECT_EQ(cat.out, small);

    // mv renames into a folder that already exists. After rm, get of the removed file fails with
    // status 1, while the moved file reads back unchanged.
    ASSERT_EQ(Run({"mv", "db.kdb", "small.txt", "data/renamed.txt"}).status, 0);
    ASSERT_EQ(Run({"rm", "db.kdb", "data/blobs/big.bin"}).status, 0);
    EXPECT_EQ(Run({"get", "db.kdb", "data/blobs/big.bin", "x"}).status, 1);
    EXPECT_EQ(Run({"get", "db.kdb", "data/renamed.txt", "-"}).out, small);

    Result check = Run({"check", "db.kdb"});
    EXPECT_EQ(check.status, 0) << check.out;
    Result info = Run({"info", "db.kdb"});
    EXPECT_EQ(info.status, 0);
    // A database made without --mode gets 4096-byte pages; --mode large gives 8192, as
    // CommonFailuresSayWhatToDo checks.
    EXPECT_THAT(info.out, HasSubstr("Page size:          4096"));
    EXPECT_THAT(info.out, HasSubstr("Encrypted:          no"));
}

TEST_F(KelotableTool, ReadingCommandsLeaveTheFileUnchanged) {
    ASSERT_EQ(Run({"create", "db.kdb", "--mode", "compact"}).status, 0);
    WriteHostFile("f.bin", Pattern(5000, 2));
    ASSERT_EQ(Run({"put", "db.kdb", "f.bin", "dir/f.bin"}).status, 0);
    // The whole file is kept and compared byte for byte after each reading command, so any write
    // at all fails the test, even one that leaves the content equal in meaning.
    const std::string before = ReadHostFile("db.kdb");
    for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
             {"info", "db.kdb"}, {"check", "db.kdb"}, {"ls", "db.kdb", "-R"}, {"get", "db.kdb", "dir/f.bin", "-"}}) {
        SCOPED_TRACE(cmd[0]);
        EXPECT_EQ(Run(cmd).status, 0);
        EXPECT_EQ(ReadHostFile("db.kdb"), before);
    }
}

TEST_F(KelotableTool, EncryptedDatabaseNeedsItsPassword) {
    env["KELOTABLE_PASSWORD"] = "s3cret pass";
    // --encrypt takes the password from KELOTABLE_PASSWORD, since Run gives no terminal to ask on.
    ASSERT_EQ(Run({"create", "db.kdb", "--encrypt"}).status, 0);
    WriteHostFile("f.txt", Pattern(10000, 3));
    ASSERT_EQ(Run({"put", "db.kdb", "f.txt"}).status, 0);
    EXPECT_THAT(Run({"info", "db.kdb"}).out, HasSubstr("Encrypted:          yes"));

    env.erase("KELOTABLE_PASSWORD");
    Result no_password = Run({"ls", "db.kdb"});  // no terminal: fails at once, never waits
    EXPECT_EQ(no_password.status, 1);
    EXPECT_THAT(no_password.err, HasSubstr("KELOTABLE_PASSWORD"));

    env["KELOTABLE_PASSWORD"] = "not-it";
    Result wrong = Run({"get", "db.kdb", "f.txt", "-"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.err, "kelotable: wrong password for 'db.kdb'\n");  // the password is never echoed

    WriteHostFile("pw.txt", "s3cret pass\n");
    env.erase("KELOTABLE_PASSWORD");
    // The password file ends in a newline yet opens the database, so that newline is not taken as
    // part of the password.
    EXPECT_EQ(Run({"get", "db.kdb", "f.txt", "-", "--password-file", "pw.txt"}).out, Pattern(10000, 3));

    // Remove the encryption: afterwards no password is needed and the content is unchanged.
    env["KELOTABLE_PASSWORD"] = "s3cret pass";
    env["KELOTABLE_NEW_PASSWORD"] = "";
    ASSERT_EQ(Run({"passwd", "db.kdb"}).status, 0);
    // env.clear drops both variables, so the runs that follow give no password at all and must
    // succeed without one.
    env.clear();
    EXPECT_THAT(Run({"info", "db.kdb"}).out, HasSubstr("Encrypted:          no"));
    EXPECT_EQ(Run({"get", "db.kdb", "f.txt", "-"}).out, Pattern(10000, 3));
    EXPECT_EQ(Run({"check", "db.kdb"}).status, 0);
}

// The damage is made by editing the raw image between runs. check reports it, get refuses the
// damaged file, and repair --delete-corrupted drops that file while the other stays whole.
TEST_F(KelotableTool, CheckReportsDamageAndRepairDropsTheDamagedFile) {
    ASSERT_EQ(Run({"create", "db.kdb"}).status, 0);
    WriteHostFile("a.bin", Pattern(20000, 4));
    WriteHostFile("b.bin", Pattern(20000, 5));
    ASSERT_EQ(Run({"put", "db.kdb", "a.bin"}).status, 0);
    ASSERT_EQ(Run({"put", "db.kdb", "b.bin"}).status, 0);

    // Flip one byte inside a data page of a.bin: find its first bytes in the file.
    std::string image = ReadHostFile("db.kdb");
    // The content can be found in the raw image only because the database is not encrypted. The
    // first 64 bytes of a.bin mark where its data lies.
    const std::size_t at = image.find(Pattern(20000, 4).substr(0, 64));
    ASSERT_NE(at, std::string::npos);
    // XOR with 0x5A changes four bits of one byte, 100 bytes past that start, without changing the
    // file's size.
    image[at + 100] = static_cast<char>(image[at + 100] ^ 0x5A);
    // trunc rewrites the whole image, so the file keeps its length with only that byte changed.
    std::ofstream(dir.File("db.kdb"), std::ios::binary | std::ios::trunc) << image;

    Result check = Run({"check", "db.kdb"});
    EXPECT_EQ(check.status, 1);
    EXPECT_FALSE(check.out.empty());
    Result get = Run({"get", "db.kdb", "a.bin", "a.out"});
    EXPECT_EQ(get.status, 1);
    EXPECT_THAT(get.err, HasSubstr("damaged"));
    EXPECT_FALSE(DiskFileExists(dir.File("a.out")));  // no half copy left behind
    // The damage in a.bin leaves b.bin readable.
    EXPECT_EQ(Run({"get", "db.kdb", "b.bin", "-"}).out, Pattern(20000, 5));

    Result repair = Run({"repair", "db.kdb", "--delete-corrupted"});
    EXPECT_EQ(repair.status, 0) << repair.err;
    // The repair log names the file it dropped; afterwards check is clean, b.bin reads back and
    // only a.bin is gone.
    EXPECT_THAT(repair.out, HasSubstr("a.bin"));
    EXPECT_EQ(Run({"check", "db.kdb"}).status, 0);
    EXPECT_EQ(Run({"get", "db.kdb", "b.bin", "-"}).out, Pattern(20000, 5));
    EXPECT_EQ(Run({"get", "db.kdb", "a.bin", "-"}).status, 1);
}

// A damaged page makes get fail and name the damage, whether the page comes in the first piece
// read or after a megabyte was copied: no copy is left under the target's name, and standard
// output gets less than the whole file.
TEST_F(KelotableTool, GetOfADamagedFileFailsAndLeavesNoCopy) {
    std::string content(1536 * 1024, '\0');
    std::uint32_t x = 1;
    for (char& c : content) {
        // A linear congruential sequence. The top byte x >> 24 is taken because the low bits of
        // such a sequence repeat after few steps. Content this varied makes a 64-byte search
        // unlikely to match anywhere but at the chosen offset.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    WriteHostFile("a.bin", content);
    // One damage lies near the start and one at 1200 KiB, past the first megabyte of the 1536 KiB
    // file.
    for (const std::size_t damaged_at : {std::size_t{100}, std::size_t{1200 * 1024}}) {
        SCOPED_TRACE(damaged_at);
        // Each case gets a database of its own, so the first damage cannot affect the second.
        const std::string db = "db" + std::to_string(damaged_at) + ".kdb";
        ASSERT_EQ(Run({"create", db}).status, 0);
        ASSERT_EQ(Run({"put", db, "a.bin"}).status, 0);
        std::string image = ReadHostFile(db);
        const std::size_t at = image.find(content.substr(damaged_at, 64));
        ASSERT_NE(at, std::string::npos);
        // Here the changed byte is the first of the 64 found.
        image[at] = static_cast<char>(image[at] ^ 0x5A);
        std::ofstream(dir.File(db), std::ios::binary | std::ios::trunc) << image;

        const Result to_file = Run({"get", db, "a.bin", "a.out"});
        EXPECT_EQ(to_file.status, 1);
        EXPECT_EQ(to_file.err, "kelotable: a page of 'a.bin' is damaged (checksum mismatch); the copy was not made\n");
        EXPECT_FALSE(DiskFileExists(dir.File("a.out")));
        const Result to_output = Run({"get", db, "a.bin", "-"});
        EXPECT_EQ(to_output.status, 1);
        // On standard output the bytes before the damage may already be out, so only the status
        // and a short length are checked.
        EXPECT_LT(to_output.out.size(), content.size());
    }
}

// One flipped bit in a directory record makes the plain ls fail. repair then saves the file's data
// under /lost+found, and the other file stays readable.
TEST_F(KelotableTool, RepairSalvagesADamagedDirectoryIntoLostAndFound) {
    ASSERT_EQ(Run({"create", "db.kdb"}).status, 0);
    WriteHostFile("a.bin", Pattern(20000, 4));
    WriteHostFile("b.bin", Pattern(20000, 5));
    ASSERT_EQ(Run({"put", "db.kdb", "a.bin", "docs/a.bin"}).status, 0);
    ASSERT_EQ(Run({"put", "db.kdb", "b.bin"}).status, 0);
    std::int64_t at = 0;
    {
        // The library opens the file read only to learn the directory page and the record of
        // docs\a.bin, written with '\' as the volume's calls take it. The block closes the volume
        // before the image is read and edited.
        TKSingleFileSystem volume(dir.File("db.kdb"), fmOpenRead | fmShareDenyNone, false, "", "", "", ksfsNone,
                                  kMinPageSize, 1, -1);
        const std::int32_t page_no = volume.DIRManager().GetDIRPageMap()[0];
        const std::int32_t record = volume.DIRManager().FindByName("docs\\a.bin");
        at = 280 + std::int64_t{page_no} * 4096 + 32 + 512 * std::int64_t{record} + 221;  // its IsDeleted flag
    }
    std::string image = ReadHostFile("db.kdb");
    // XOR 0x40 flips one bit in that byte; the directory is then damaged and the plain ls fails.
    image[static_cast<std::size_t>(at)] ^= 0x40;
    std::ofstream(dir.File("db.kdb"), std::ios::binary | std::ios::trunc) << image;
    EXPECT_NE(Run({"ls", "db.kdb"}).status, 0);

    const Result repair = Run({"repair", "db.kdb"});
    EXPECT_EQ(repair.status, 0) << repair.err;
    const std::size_t name_at = repair.out.find("\"/lost+found/page ");
    ASSERT_NE(name_at, std::string::npos) << repair.out;
    // name_at is the position of the opening quote. + 2 skips the quote and the leading '/', and
    // the length stops before the closing quote. For "/lost+found/page N" this yields
    // lost+found/page N, a path get takes.
    const std::string lost = repair.out.substr(name_at + 2, repair.out.find('"', name_at + 1) - name_at - 2);
    EXPECT_EQ(Run({"check", "db.kdb"}).status, 0);
    const std::string recovered = Run({"get", "db.kdb", lost, "-"}).out;
    // 20000 bytes need five units of 4064 bytes (four give only 16256), so 20320 bytes come back,
    // the first 20000 of them a.bin's content.
    EXPECT_EQ(recovered.size(), 5u * 4064) << "whole pages";
    EXPECT_EQ(recovered.substr(0, 20000), Pattern(20000, 4));
    EXPECT_EQ(Run({"get", "db.kdb", "b.bin", "-"}).out, Pattern(20000, 5));
}

// A database file in parts that lost one: writes are refused with the loss; repair waits for no
// reader, rebuilds what is left and names the lost part in its log; pages lost with it stay damage.
TEST_F(KelotableTool, RepairOfADatabaseThatLostAPart) {
    // loss is the text the tool reports for that case: inside the refusal of every write and as
    // the first line of the repair log.
    struct Case {
        const char* what;
        std::function<void(const std::string& db)> lose;
        const char* loss;
        bool directory_lost;  // then nothing opens for writing and no file is left to read
    };
    const std::vector<Case> cases = {
        {"a middle part missing", [](const std::string& db) { ASSERT_TRUE(DeleteDiskFile(db + "2")); },
         "part \"parts.kdb2\" is missing: pages from 32 on are lost", false},
        {"the directory cut short",
         [](const std::string& db) { std::filesystem::resize_file(db, 280 + 4 * 4096 + 100); },
         "part \"parts.kdb\" is cut short: pages from 4 on are lost", true},
    };
    // keep.bin is short and big.bin is 55 × 4064 = 223520 bytes, so a lost later part takes pages
    // of big.bin but leaves keep.bin whole.
    const std::string keep = Pattern(4000, 3), big = Pattern(55 * 4064, 4);
    WriteHostFile("keep.bin", keep);
    WriteHostFile("big.bin", big);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string db = dir.File("parts.kdb");
        {
            // 16 pages a part: keep.bin lies in the first, big.bin in the four after it.
            TKSingleFileSystem volume(db, kFileModeCreate, false, "", "", "", ksfsNone, 4096, 8, 280 + 16 * 4096);
        }
        ASSERT_EQ(Run({"put", "parts.kdb", "keep.bin"}).status, 0);
        ASSERT_EQ(Run({"put", "parts.kdb", "big.bin"}).status, 0);
        // The part is lost only after both files are in, with no tool run in between.
        c.lose(db);
        if (!c.directory_lost) {
            // passwd gets a new password to use, so its refusal below can come only from the loss.
            env["KELOTABLE_NEW_PASSWORD"] = "new password";
            for (const std::vector<std::string>& cmd : {std::vector<std::string>{"put", "parts.kdb", "keep.bin", "b"},
                                                        {"passwd", "parts.kdb"},
                                                        {"create-table", "parts.kdb", "t", "id:AUTOINC"}}) {
                SCOPED_TRACE(cmd[0]);
                const Result refused = Run(cmd);
                EXPECT_EQ(refused.status, 1);
                // Every command that writes gives the same refusal: the database opens read only
                // because of the loss.
                EXPECT_THAT(refused.err,
                            HasSubstr("cannot change 'parts.kdb': " + std::string(c.loss) + ", so it opens read only"));
            }
            env.erase("KELOTABLE_NEW_PASSWORD");
        }
        {
            // A library reader holds the database open, as another program would, while repair is
            // run with a short wait.
            const OtherProcess reader = OtherProcess([&] {
                static std::unique_ptr<TPageFileManager> held;
                held = std::make_unique<TPageFileManager>(db, fmOpenRead | fmShareDenyNone, "", "", "", false,
                                                          kMinPageSize, 1, -1);
                return true;
            });
            ASSERT_TRUE(reader.Opened());
            // --wait 0.2 bounds how long repair waits for the reader, so the refusal comes
            // quickly.
            const Result refused = Run({"repair", "parts.kdb", "--wait", "0.2"});
            EXPECT_EQ(refused.status, 1);
            EXPECT_THAT(refused.err, HasSubstr("the database is in use by another program"));
        }
        const Result repair = Run({"repair", "parts.kdb"});
        EXPECT_EQ(repair.status, 0) << repair.err;
        // The repair log opens with the loss, e.g. "Volume part "parts.kdb2" is missing: pages
        // from 32 on are lost.".
        EXPECT_THAT(repair.out, ::testing::StartsWith("Volume " + std::string(c.loss) + ".\n"));
        if (!c.directory_lost) {
            EXPECT_EQ(Run({"get", "parts.kdb", "keep.bin", "-"}).out, keep);
            // Pages of big.bin went with the part: get fails, and check finds damage until
            // --delete-corrupted drops the file.
            EXPECT_EQ(Run({"get", "parts.kdb", "big.bin", "-"}).status, 1);
            EXPECT_EQ(Run({"check", "parts.kdb"}).status, 1);
            EXPECT_EQ(Run({"repair", "parts.kdb", "--delete-corrupted"}).status, 0);
        }
        // After repair the database takes writes again and reads them back, in both cases.
        EXPECT_EQ(Run({"check", "parts.kdb"}).status, 0);
        EXPECT_EQ(Run({"put", "parts.kdb", "keep.bin", "again.bin"}).status, 0);
        EXPECT_EQ(Run({"get", "parts.kdb", "again.bin", "-"}).out, keep);
        // Each case ends by deleting parts.kdb through DeleteKSFSFile. That must succeed before
        // the next case makes the database again.
        ASSERT_TRUE(DeleteKSFSFile(db));
    }
}

TEST_F(KelotableTool, SfxOpensAsTheSameDatabase) {
    ASSERT_EQ(Run({"create", "db.kdb"}).status, 0);
    WriteHostFile("f.txt", "inside the program\n");
    ASSERT_EQ(Run({"put", "db.kdb", "f.txt"}).status, 0);
    WriteHostFile("stub.bin", Pattern(7777, 6));
    // sfx writes app.bin from the stub and the database, and get opens app.bin as that database.
    ASSERT_EQ(Run({"sfx", "db.kdb", "stub.bin", "app.bin"}).status, 0);
    EXPECT_EQ(Run({"get", "app.bin", "f.txt", "-"}).out, "inside the program\n");
    struct stat st {};
    ASSERT_EQ(stat(dir.File("app.bin").c_str(), &st), 0);
    // All three execute bits (0111) must be set on the result.
    EXPECT_EQ(st.st_mode & 0111, 0111u) << "a program is executable";
    EXPECT_EQ(Run({"sfx", "db.kdb", "stub.bin", "db.kdb"}).status, 1);  // never onto a source
    EXPECT_EQ(Run({"get", "db.kdb", "f.txt", "-"}).out, "inside the program\n");
}


// ---- host paths ----------------------------------------------------------------------------------

struct stat StatOf(const std::string& path) {
    // lstat describes a symbolic link itself rather than its target, which the link checks of
    // GetWritesByWhatIsAlreadyThere rely on.
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

TEST_F(KelotableTool, HostNamesPassAsBytesBothWays) {
    struct Case {
        const char* name;
        std::string db, source, folder;
        std::string inside;  // the name inside the database, as the command line gives it (UTF-8)
    };
    // db and source are the host names used; inside is the name get gives, in UTF-8. In the
    // Latin-1 case the host bytes are not UTF-8, so inside differs from source.
    const Case cases[] = {
        {"ascii", "plain.kdb", "plain.txt", "out", "plain.txt"},
        {"utf-8", "d\xC3\xA9.kdb", "Zo\xC3\xAB.txt", "dir \xC3\xA9", "Zo\xC3\xAB.txt"},
        {"latin-1", "b\xE4se.kdb", "caf\xE9.txt", "ordner \xF6", "caf\xC3\xA9.txt"},
        {"spaces", "my db.kdb", "a file.txt", "a folder", "a file.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Run({"create", c.db}).status, 0);
        EXPECT_EQ(access(dir.File(c.db).c_str(), F_OK), 0) << "created under another name";
        const std::string content = Pattern(3000, 7) + c.name;
        WriteHostFile(c.source, content);
        Result put = Run({"put", c.db, c.source});
        ASSERT_EQ(put.status, 0) << put.err;
        // get writes into a folder made beforehand; the target names the file within it.
        ASSERT_EQ(mkdir(dir.File(c.folder).c_str(), 0755), 0);
        Result get = Run({"get", c.db, c.inside, c.folder + "/" + c.source});
        ASSERT_EQ(get.status, 0) << get.err;
        EXPECT_EQ(ReadHostFile(c.folder + "/" + c.source), content);
    }
    // A Latin-1 host name is read as Windows-1252 inside and comes back out in UTF-8.
    EXPECT_EQ(Run({"ls", "b\xE4se.kdb"}).out, "caf\xC3\xA9.txt\n");
}

TEST_F(KelotableTool, GetWritesByWhatIsAlreadyThere) {
    ASSERT_EQ(Run({"create", "db.kdb"}).status, 0);
    WriteHostFile("f.txt", "new content\n");
    ASSERT_EQ(Run({"put", "db.kdb", "f.txt"}).status, 0);
    const std::string db_before = ReadHostFile("db.kdb");

    // A private file keeps its mode; a file with a second hard link changes for both names.
    WriteHostFile("private.txt", "old");
    // Mode 0600 is set here so that the check at the end can show get kept it.
    chmod(dir.File("private.txt").c_str(), 0600);
    WriteHostFile("linked.txt", "old");
    ASSERT_EQ(link(dir.File("linked.txt").c_str(), dir.File("other-name.txt").c_str()), 0);
    // link.txt points at target.txt, dangling.txt at a name that does not exist, and db-link.kdb
    // at the database.
    ASSERT_EQ(symlink("target.txt", dir.File("link.txt").c_str()), 0);
    WriteHostFile("target.txt", "old");
    ASSERT_EQ(symlink("nowhere.txt", dir.File("dangling.txt").c_str()), 0);
    ASSERT_EQ(symlink("db.kdb", dir.File("db-link.kdb").c_str()), 0);
    ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0755), 0);

    struct Case {
        std::vector<std::string> extra;  // after "get db.kdb f.txt"
        int status;
        std::string err;
    };
    // Each case adds its arguments after "get db.kdb f.txt"; err is the exact standard error,
    // empty on success.
    const Case cases[] = {
        {{"fresh.txt"}, 0, ""},
        {{"private.txt"}, 0, ""},
        {{"linked.txt"}, 0, ""},
        {{"folder"}, 0, ""},  // into the folder, under the file's name
        {{"link.txt"}, 1, "kelotable: 'link.txt' is a symbolic link; add --force to write the file it points to\n"},
        {{"link.txt", "--force"}, 0, ""},
        {{"dangling.txt", "--force"}, 1,
         "kelotable: 'dangling.txt' is a symbolic link to nothing; remove it or name another file\n"},
        {{"db.kdb"}, 1, "kelotable: 'db.kdb' is the database itself or a part of it; name another file\n"},
        {{"db-link.kdb", "--force"}, 1,
         "kelotable: 'db-link.kdb' is the database itself or a part of it; name another file\n"},
        {{"/dev/null"}, 0, ""},
        {{"/dev/full"}, 1, "kelotable: cannot write '/dev/full': No space left on device\n"},
        {{"missing/f.txt"}, 1, "kelotable: cannot create 'missing/f.txt': No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra[0]);
        std::vector<std::string> args{"get", "db.kdb", "f.txt"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Result r = Run(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(ReadHostFile("fresh.txt"), "new content\n");
    // The private file keeps its mode and the second hard link shows the new content, so get wrote
    // into the existing file rather than putting a new file under its name.
    EXPECT_EQ(ReadHostFile("private.txt"), "new content\n");
    EXPECT_EQ(StatOf(dir.File("private.txt")).st_mode & 0777, 0600u);
    EXPECT_EQ(ReadHostFile("other-name.txt"), "new content\n");
    EXPECT_EQ(ReadHostFile("folder/f.txt"), "new content\n");
    EXPECT_TRUE(S_ISLNK(StatOf(dir.File("link.txt")).st_mode));
    // The link is still a link, and the new content lies in its target.
    EXPECT_EQ(ReadHostFile("target.txt"), "new content\n");
    // /dev/null is still a character device afterwards.
    EXPECT_TRUE(S_ISCHR(StatOf("/dev/null").st_mode));
    // None of the refusals touched the database.
    EXPECT_EQ(ReadHostFile("db.kdb"), db_before);
    // No temporary file is left behind by the refusals and failures.
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
        EXPECT_EQ(e.path().filename().string().find(".kelotable"), std::string::npos) << e.path();
}

TEST_F(KelotableTool, GetWritesIntoAFifoAndChecksStandardOutput) {
    ASSERT_EQ(Run({"create", "db.kdb"}).status, 0);
    const std::string content = Pattern(200000, 8);
    WriteHostFile("f.bin", content);
    ASSERT_EQ(Run({"put", "db.kdb", "f.bin"}).status, 0);
    ASSERT_EQ(mkfifo(dir.File("pipe").c_str(), 0600), 0);
    std::string received;
    // Opening a FIFO for reading blocks until a writer opens it, so the reader runs on its own
    // thread before the tool starts.
    std::thread reader([&] {
        const int fd = open(dir.File("pipe").c_str(), O_RDONLY);
        received = ReadAll(fd);
        close(fd);
    });
    Result r = Run({"get", "db.kdb", "f.bin", "pipe"});
    // Joined after Run, since the reader ends only once the tool closes the FIFO.
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(received, content);
    // The FIFO stays a FIFO: get wrote into it rather than replacing it.
    EXPECT_TRUE(S_ISFIFO(StatOf(dir.File("pipe")).st_mode));

    output = "/dev/full";  // the last (and only) write of a small file fails
    WriteHostFile("small.txt", "x");
    ASSERT_EQ(Run({"put", "db.kdb", "small.txt"}).status, 0);
    // Standard output is /dev/full; the failure shows only when the write happens, and the tool
    // reports it with status 1.
    Result full = Run({"get", "db.kdb", "small.txt", "-"});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "kelotable: cannot write standard output: No space left on device\n");
}

TEST_F(KelotableTool, PutReadsItsSourceToTheEnd) {
    ASSERT_EQ(Run({"create", "db.kdb"}).status, 0);
    input = Pattern(150000, 9);
    // The "-" source reads standard input to its end; input is cleared afterwards so later runs
    // get /dev/null again.
    Result piped = Run({"put", "db.kdb", "-", "from/stdin.bin"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    input.reset();
    EXPECT_EQ(Run({"get", "db.kdb", "from/stdin.bin", "-"}).out, Pattern(150000, 9));
    // /proc files claim size 0 but have content.
    ASSERT_EQ(Run({"put", "db.kdb", "/proc/self/status", "status"}).status, 0);
    EXPECT_THAT(Run({"get", "db.kdb", "status", "-"}).out, HasSubstr("Pid:"));
    // A piped source has no name, so put needs a target inside the database.
    EXPECT_EQ(Run({"put", "db.kdb", "-"}).err, "kelotable: name the file inside the database\n");
    // A host folder needs -r.
    Result folder = Run({"put", "db.kdb", "."});
    EXPECT_EQ(folder.status, 1);
    EXPECT_EQ(folder.err, "kelotable: '.' is a folder (add -r to copy a folder)\n");
    Result db_itself = Run({"put", "db.kdb", "db.kdb"});
    EXPECT_EQ(db_itself.err, "kelotable: 'db.kdb' is the database itself or a part of it; name another file\n");
}

// ---- paths inside the database ---------------------------------------------------------------------

TEST_F(KelotableTool, OnePathRuleForEveryCommand) {
    ASSERT_EQ(Run({"create", "db.kdb"}).status, 0);
    WriteHostFile("h.txt", "h");
    ASSERT_EQ(Run({"put", "db.kdb", "h.txt", "dir/file.txt"}).status, 0);
    const std::string listing = Run({"ls", "db.kdb", "-R"}).out;
    // The reference listing: each refused command below must leave it as it is.
    ASSERT_EQ(listing, "dir/\ndir/file.txt\n");

    // One byte over kMaxNameBytes.
    const std::string long_name(256, 'n');
    // Every command gives this same message for the same path.
    const std::string dotdot = "kelotable: 'dir/../x': '..' is not allowed in a path inside the database\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case refused[] = {
        {{"put", "db.kdb", "h.txt", "dir/../x"}, 1, dotdot},
        {{"get", "db.kdb", "dir/../x", "-"}, 1, dotdot},
        {{"ls", "db.kdb", "dir/../x"}, 1, dotdot},
        {{"rm", "db.kdb", "dir/../x"}, 1, dotdot},
        {{"mkdir", "db.kdb", "dir/../x"}, 1, dotdot},
        {{"mv", "db.kdb", "dir/file.txt", "dir/../x"}, 1, dotdot},
        {{"put", "db.kdb", "h.txt", "a/\xE4\xB8\xAD"}, 1,
         "kelotable: 'a/\xE4\xB8\xAD': the character '\xE4\xB8\xAD' cannot be stored; names inside a database hold "
         "only Windows-1252 (Western) characters\n"},
        {{"mkdir", "db.kdb", "tab\there"}, 1, "kelotable: 'tab\\x09here': names cannot hold control characters\n"},
        {{"put", "db.kdb", "h.txt", "x/" + long_name}, 1,
         "kelotable: 'x/" + long_name + "': the name 'nnnnnnnnnnnnnnnnnnnnnnnn...' is 256 bytes long; names can be "
         "at most 255 bytes (in UTF-8)\n"},
        {{"rm", "db.kdb", "dir/file.txt/"}, 1, "kelotable: 'dir/file.txt' is a file, not a folder\n"},
        {{"get", "db.kdb", "dir/file.txt/", "-"}, 1, "kelotable: 'dir/file.txt' is a file, not a folder\n"},
        {{"put", "db.kdb", "h.txt", "dir/file.txt/x"}, 1, "kelotable: 'dir/file.txt' is a file, not a folder\n"},
        {{"mkdir", "db.kdb", "dir/file.txt/sub"}, 1, "kelotable: 'dir/file.txt' is a file, not a folder\n"},
        {{"get", "db.kdb", "dir", "-"}, 1, "kelotable: 'dir' is a folder (add -r to copy a folder)\n"},
        {{"rm", "db.kdb", "dir"}, 1, "kelotable: cannot remove folder 'dir': it is not empty\n"},
        {{"rm", "db.kdb", "/"}, 1, "kelotable: the top folder of the database is not a file\n"},
        {{"ls", "db.kdb", "nothing"}, 1, "kelotable: 'nothing' not found in the database\n"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.args[0] + " " + c.args[c.args.size() - 1]);
        Result r = Run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        // After each refusal the full listing is unchanged, so no command created or removed
        // anything on its way to the error.
        EXPECT_EQ(Run({"ls", "db.kdb", "-R"}).out, listing) << "something was created or removed";
    }

    // Leading, doubled and trailing separators, '\' and '.' name the same places.
    const std::vector<std::string> same_file = {"dir/file.txt", "/dir//file.txt", "dir\\file.txt", "./dir/./file.txt"};
    for (const std::string& p : same_file) {
        SCOPED_TRACE(p);
        EXPECT_EQ(Run({"get", "db.kdb", p, "-"}).out, "h");
        // ls of a file prints its full path, while ls of a folder prints the folder's content.
        EXPECT_EQ(Run({"ls", "db.kdb", p}).out, "dir/file.txt\n");
    }
    // ".", "/" and "//" all name the top folder.
    for (const char* p : {".", "/", "//"}) EXPECT_EQ(Run({"ls", "db.kdb", p}).out, "dir/\n") << p;
    EXPECT_EQ(Run({"ls", "db.kdb", "dir/"}).out, "file.txt\n");

    // A name of 255 bytes is the longest Linux holds, and it comes back out under its own name.
    const std::string longest(255, 'l');
    ASSERT_EQ(Run({"put", "db.kdb", "h.txt", longest}).status, 0);
    // get without a target writes on the host under the file's own name, all 255 bytes of it.
    ASSERT_EQ(Run({"get", "db.kdb", longest}).status, 0);
    EXPECT_EQ(ReadHostFile(longest), "h");

    // A target ending in '/' or naming a folder receives the file under its own name.
    ASSERT_EQ(Run({"put", "db.kdb", "h.txt", "new/"}).status, 0);
    ASSERT_EQ(Run({"mv", "db.kdb", "new/h.txt", "dir"}).status, 0);
    EXPECT_EQ(Run({"ls", "db.kdb", "dir"}).out, "file.txt\nh.txt\n");
}

TEST_F(KelotableTool, ListsSortedAndShowsControlCharactersEscaped) {
    env["KELOTABLE_PASSWORD"] = "pw";
    env["KELOTABLE_ANSWER"] = "a";
    // The control question holds an escape sequence and a bell; info prints them as \x1B and \x07
    // instead of raw bytes.
    ASSERT_EQ(Run({"create", "db.kdb", "--encrypt", "--question", "\x1B[31mred?\x07"}).status, 0);
    EXPECT_THAT(Run({"info", "db.kdb"}).out, HasSubstr("Control question:   \\x1B[31mred?\\x07\n"));
    WriteHostFile("h.txt", "h");
    for (const char* name : {"b.txt", "Zeta/x", "A.txt", "alpha/x", "\xC3\xA9t\xC3\xA9.txt"})
        ASSERT_EQ(Run({"put", "db.kdb", "h.txt", name}).status, 0) << name;
    // Folders come first, then files, each sorted without regard to ASCII case: alpha before Zeta,
    // A.txt before b.txt, and the name that starts with a non-ASCII letter last.
    EXPECT_EQ(Run({"ls", "db.kdb"}).out, "alpha/\nZeta/\nA.txt\nb.txt\n\xC3\xA9t\xC3\xA9.txt\n");
}

// ---- messages ------------------------------------------------------------------------------------

TEST_F(KelotableTool, CommonFailuresSayWhatToDo) {
    ASSERT_EQ(Run({"create", "db.kdb"}).status, 0);
    ASSERT_EQ(mkdir(dir.File("folder.kdb").c_str(), 0755), 0);
    WriteHostFile("text.kdb", "just some text, not a database at all");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // Each failure with its exact message: status 2 for usage errors, 1 for the rest.
    const Case cases[] = {
        {{"ls", "missing.kdb"}, 1, "kelotable: database 'missing.kdb' does not exist\n"},
        {{"ls", "folder.kdb"}, 1, "kelotable: 'folder.kdb' is a folder, not a database file\n"},
        {{"ls", "text.kdb"}, 1, "kelotable: 'text.kdb' is not a KeloTable database, or its header is damaged\n"},
        {{"create", "db.kdb"}, 1, "kelotable: 'db.kdb' already exists (add --force to replace it)\n"},
        {{"create", ""}, 2, "kelotable: name the database file to create\n"},
        {{"create", "x.kdb", "--mode=huge"}, 2, "kelotable: --mode must be compact, normal or large\n"},
        {{"put", "db.kdb", "absent.txt"}, 1, "kelotable: cannot open 'absent.txt': No such file or directory\n"},
        {{"get", "db.kdb", "absent.txt"}, 1, "kelotable: 'absent.txt' not found in the database\n"},
        {{"ls", "db.kdb", "--password-file", "nope"}, 0, ""},  // a plain database needs no password
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        Result r = Run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
    // --mode=large gives 8192-byte pages.
    EXPECT_EQ(Run({"create", "large.kdb", "--mode=large"}).status, 0);
    EXPECT_THAT(Run({"info", "large.kdb"}).out, HasSubstr("Page size:          8192"));

    // 33 bytes, one over the limit the message states; no file is created.
    env["KELOTABLE_PASSWORD"] = std::string(33, 'p');
    Result long_password = Run({"create", "long.kdb", "--encrypt"});
    EXPECT_EQ(long_password.err, "kelotable: a password can be at most 32 bytes long; nothing was changed\n");
    EXPECT_NE(access(dir.File("long.kdb").c_str(), F_OK), 0);

    env["KELOTABLE_PASSWORD"] = "right";
    ASSERT_EQ(Run({"create", "enc.kdb", "--encrypt"}).status, 0);
    env["KELOTABLE_PASSWORD"] = "not-it";
    Result check = Run({"check", "enc.kdb"});
    EXPECT_EQ(check.status, 1);
    // check reports a wrong password before checking anything.
    EXPECT_EQ(check.err, "kelotable: wrong password for 'enc.kdb': nothing was checked\n");
}

TEST_F(KelotableTool, ReadOnlyDatabaseSaysSo) {
    ASSERT_EQ(Run({"create", "db.kdb"}).status, 0);
    WriteHostFile("h.txt", "h");
    const std::string path = dir.File("db.kdb");
    // Root may write whatever the mode says: an immutable file is read only for root too.
    const bool root = geteuid() == 0;
    const int fd = open(path.c_str(), O_RDONLY);
    int flags = 0;
    if (root) {
        // For root the immutable flag is added to the flags already set; where the file system
        // refuses it, the test is skipped.
        ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
        flags |= FS_IMMUTABLE_FL;
        if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
            close(fd);
            GTEST_SKIP() << "the file system has no immutable files";
        }
    } else {
        // For any other user, taking away write permission is enough.
        chmod(path.c_str(), 0444);
    }
    Result r = Run({"put", "db.kdb", "h.txt"});
    Result ls = Run({"ls", "db.kdb"});
    if (root) {
        // The flag is cleared before any expectation is checked, since an immutable file could not
        // be removed with the temporary directory.
        flags &= ~FS_IMMUTABLE_FL;
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "kelotable: cannot change 'db.kdb': the database is read only (no write permission, or a read-only "
              "disk)\n");
    // Reading still works on the read-only file.
    EXPECT_EQ(ls.status, 0) << ls.err;
}

// ---- folder copies ---------------------------------------------------------------------------------

TEST_F(KelotableTool, FolderTreesCopyBothWaysWithTheirTimes) {
    ASSERT_EQ(Run({"create", "db.kdb"}).status, 0);
    // Files at several depths, a non-ASCII name, and a hidden file in a folder that would
    // otherwise be empty.
    const std::vector<std::string> files = {"top.txt", "sub/one.bin", "sub/deeper/two.txt", "sub/\xC3\xA9t\xC3\xA9.txt",
                                            "empty-next/.hidden"};
    ASSERT_EQ(mkdir(dir.File("tree").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.File("tree/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.File("tree/sub/deeper").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.File("tree/empty-next").c_str(), 0755), 0);
    // tree/empty holds nothing and must still be copied both ways.
    ASSERT_EQ(mkdir(dir.File("tree/empty").c_str(), 0755), 0);
    std::time_t when = 1500000000;  // even seconds: the database keeps 2-second times
    for (const std::string& f : files) {
        WriteHostFile("tree/" + f, Pattern(1000 + f.size() * 100, static_cast<unsigned>(f.size())));
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, dir.File("tree/" + f).c_str(), times, 0), 0);
        // Each file is one day and two seconds later than the one before, so every time stays even
        // and all of them differ.
        when += 86400 + 2;
    }
    // put -r copies the tree into the folder copy inside the database.
    Result put = Run({"put", "-r", "db.kdb", "tree", "copy"});
    ASSERT_EQ(put.status, 0) << put.err;
    // The empty folder came in too; folders list before the file.
    EXPECT_EQ(Run({"ls", "db.kdb", "copy"}).out, "empty/\nempty-next/\nsub/\ntop.txt\n");

    Result get = Run({"get", "-r", "db.kdb", "copy", "back"});
    ASSERT_EQ(get.status, 0) << get.err;
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        EXPECT_EQ(ReadHostFile("back/" + f), ReadHostFile("tree/" + f));
        // Modification times come back to the second.
        EXPECT_EQ(StatOf(dir.File("back/" + f)).st_mtim.tv_sec, StatOf(dir.File("tree/" + f)).st_mtim.tv_sec);
    }
    EXPECT_TRUE(S_ISDIR(StatOf(dir.File("back/empty")).st_mode));

    // A name the database cannot hold stops the copy before anything is written.
    WriteHostFile("tree/sub/\xE4\xB8\xAD.txt", "x");
    Result bad = Run({"put", "-r", "db.kdb", "tree", "second"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_THAT(bad.err, HasSubstr("cannot be stored"));
    EXPECT_EQ(Run({"ls", "db.kdb"}).out, "copy/\n");
}

// ---- check -----------------------------------------------------------------------------------------

TEST_F(KelotableTool, CheckSumsUpLeakedSpaceWithItsOwnStatus) {
    ASSERT_EQ(Run({"create", "db.kdb"}).status, 0);
    {
        // Opened read-write through the library, and closed at the end of the block before the
        // tool runs.
        TKSingleFileSystem volume(dir.File("db.kdb"), fmOpenReadWrite | fmShareDenyWrite, false, "", "", "", ksfsNone,
                                  kMinPageSize, 1, -1);
        TIntegerArray taken;
        // Three pages are taken from the free space and given to nothing, which check then reports
        // as leaked.
        ASSERT_TRUE(volume.FreeSpaceManager().GetPages(3, 1, false, taken));  // in use by nothing
    }
    Result check = Run({"check", "db.kdb"});
    // Status 3 means leaked space but no damage, as against 0 for clean and 1 for damage.
    EXPECT_EQ(check.status, 3);
    // 3 pages of 4096 bytes: 12288 bytes.
    EXPECT_EQ(check.out,
              "3 pages (12288 bytes) are marked in use but belong to nothing (leaked)\n"
              "db.kdb: no damage; 'kelotable repair' gives the leaked space back\n");
    EXPECT_THAT(Run({"check", "db.kdb", "--verbose"}).out, HasSubstr("leaked page "));
    // repair gives the pages back, after which check returns 0.
    ASSERT_EQ(Run({"repair", "db.kdb"}).status, 0);
    EXPECT_EQ(Run({"check", "db.kdb"}).status, 0);
}


// Three records with identifiers 1 to 3 in a new table (encrypted with password when given).
void MakeTable(TAbstractPlainFileSystem& files, const std::string& name, const std::string& password) {
    // Works on whatever file system it is given: a directory database or a volume.
    TKeloDataManager dm(name, files);
    // An empty password makes a plain table.
    dm.SetEncrypted(!password.empty());
    dm.SetPassword(password);
    dm.CreateTable({{"Nr", ftAutoInc}, {"Qty", ftInteger}}, {}, false, 1000);
    ASSERT_EQ(dm.OpenTable(), kOpenOk);
    // A zeroed record buffer of the engine's size; only the identifier is set in each, taken from
    // NextRecordId.
    std::vector<std::byte> slot(static_cast<std::size_t>(dm.Geometry().recInfoBufferSize));
    for (int i = 0; i < 3; ++i) {
        SetRecordId(slot.data(), dm.Geometry(), dm.NextRecordId());
        dm.ovAddRecord(slot.data(), 0);
    }
}

TEST_F(KelotableTool, CheckGoesThroughEveryTableAfterTheVolume) {
    ASSERT_EQ(Run({"create", "shop", "--directory"}).status, 0);
    {
        // The tables are written straight into the folder through the engine and closed at the end
        // of the block.
        TDiskPlainFileSystem files(dir.File("shop"));
        MakeTable(files, "Items", "");
        MakeTable(files, "Secret", "table key");
    }
    // Without a table password the encrypted table gets only a header check, and that alone does
    // not fail the run.
    Result no_password = Run({"check", "shop"});
    EXPECT_EQ(no_password.status, 0);
    EXPECT_EQ(no_password.out,
              "table Items: clean (3 records, 1 indexes, 0 BLOB values)\n"
              "table Secret: headers clean; records and BLOB values not read: no table password\n");
    env["KELOTABLE_TABLE_PASSWORD"] = "typo";
    // A wrong table password does fail, with status 1.
    EXPECT_EQ(Run({"check", "shop", "Secret"}).status, 1);
    env["KELOTABLE_TABLE_PASSWORD"] = "table key";
    Result clean = Run({"check", "shop"});
    EXPECT_EQ(clean.status, 0) << clean.out;
    // A named table that does not exist is one problem.
    EXPECT_EQ(Run({"check", "shop", "Nothing"}).out,
              "table Nothing: the table's file \"Nothing.dat\" is missing\ntable Nothing: 1 problem found\n");

    // Record 2 takes the identifier of record 0: both the records and the sequence index say so.
    std::string dat = ReadHostFile("shop/Items.dat");
    // The byte at slot + 2 * size + 4 of Items.dat is record 2's identifier, as the message
    // checked below shows.
    const std::size_t slot = 284 + 267, size = 4 + 32;
    dat[slot + 2 * size + 4] = 1;
    WriteHostFile("shop/Items.dat", dat);
    Result damaged = Run({"check", "shop", "Items"});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_THAT(damaged.out, HasSubstr("table Items: records 0 and 2 both have identifier 1\n"));
    EXPECT_THAT(damaged.out, HasSubstr("table Items: 2 problems found\n"));
    // Putting 3 back repairs the record. The four bytes appended after the data are then the only
    // fault, reported as leaked space with status 3.
    dat[slot + 2 * size + 4] = 3;
    WriteHostFile("shop/Items.dat", dat + "tail");
    Result leaked = Run({"check", "shop"});
    EXPECT_EQ(leaked.status, 3);
    EXPECT_THAT(leaked.out, HasSubstr("table Items: no damage; only leaked space\n"));

    // In a database file the volume comes first; a repair names the tables it could not make whole.
    ASSERT_EQ(Run({"create", "db.kdb"}).status, 0);
    {
        // The same table, now stored inside the volume db.kdb.
        TKSFSPlainFileSystem files(dir.File("db.kdb"), "", fsmKSFS, dfmNormal, false, false, false);
        MakeTable(files, "Items", "");
        TAbstractFile& file = files.OpenFile("Items.dat", false, false, false);
        file.Seek(static_cast<std::int32_t>(slot + size + 4), kSeekFromBeginning);
        // Zeroes four bytes at record 1's identifier, making it 0.
        file.WriteBuffer("\0\0\0\0", 4);
        files.CloseFile(file);
    }
    Result volume = Run({"check", "db.kdb"});
    EXPECT_EQ(volume.status, 1);
    // The volume's line comes first, then the table's finding.
    EXPECT_THAT(volume.out, testing::ContainsRegex("^db.kdb: clean \\(.*\ntable Items: record 1: identifier 0 is outside"));
    Result repair = Run({"repair", "db.kdb"});
    // repair returns 1 when a table stays broken, and names it.
    EXPECT_EQ(repair.status, 1);
    EXPECT_THAT(repair.out, HasSubstr("table Items: not whole: record 1: identifier 0 is outside 1..2147483647\n"
                                      "db.kdb: 1 table could not be made whole\n"));
}

// Tables made through the engine inside an encrypted volume, then listed and described by the tool.
TEST_F(KelotableTool, TablesAndSchemaShowHowTablesAreStored) {
    const std::string db = dir.File("db.kdb");
    {
        // An encrypted volume made through the library, with the password the run lambda below
        // gives the tool.
        TKSFSPlainFileSystem files(db, "vol", fsmKSFS, dfmCompact, false, false, true);
        // The table name carries a CP1252 byte; the tool shows and takes that name in UTF-8.
        TKeloDataManager plain("Kunden \xFC", files);
        plain.CreateTable({{"Nr", ftAutoInc}, {"Name", ftString, 30, true}, {"Photo", ftGraphic}}, {}, false, 1000);
        TKeloDataManager secret("Geheim", files);
        secret.SetEncrypted(true);
        secret.SetPassword("table key");
        secret.CreateTable({{"Amount", ftCurrency}}, {}, false, 1000);
        ASSERT_EQ(secret.OpenTable(), kOpenOk);
        std::vector<std::byte> slot(static_cast<std::size_t>(secret.Geometry().recInfoBufferSize));
        SetRecordId(slot.data(), secret.Geometry(), secret.NextRecordId());
        secret.ovAddRecord(slot.data(), 0);
    }
    // Each call replaces env with extra and adds the volume password.
    const auto run = [&](const std::vector<std::string>& args, std::map<std::string, std::string> extra) {
        env = std::move(extra);
        env["KELOTABLE_PASSWORD"] = "vol";
        return Run(args);
    };
    Result listed = run({"tables", "db.kdb"}, {});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // Columns are records, fields, encrypted, then BLOB level. Kunden shows 2 fields for three
    // declared, as Items in DirectoryDatabaseListsItsTables shows 1 for two, so the AUTOINC field
    // is not counted. none marks a table with no BLOB field.
    EXPECT_THAT(listed.out, testing::ContainsRegex("Geheim +1 +1  yes +none"));
    EXPECT_THAT(listed.out, testing::ContainsRegex("Kunden \xC3\xBC +0 +2  no +level 0"));
    // With a table password, the encrypted table's row says whether that password is right.
    for (const auto& [password, verdict] : {std::pair{"table key", "(password right)"}, std::pair{"typo", "(password wrong)"}}) {
        Result checked = run({"tables", "db.kdb"}, {{"KELOTABLE_TABLE_PASSWORD", password}});
        EXPECT_THAT(checked.out, HasSubstr(std::string("yes ") + verdict));
    }

    Result schema = run({"schema", "db.kdb", "Kunden \xC3\xBC"}, {});
    EXPECT_EQ(schema.status, 0) << schema.err;
    // schema describes the sequence, each field's type, the BLOB settings and the record geometry.
    EXPECT_THAT(schema.out, HasSubstr("sequence    Nr (visible), value 0"));
    EXPECT_THAT(schema.out, testing::ContainsRegex("Name +STRING\\(30\\) +required"));
    EXPECT_THAT(schema.out, HasSubstr("blobs       compression level 0, block size 512"));
    EXPECT_THAT(schema.out, HasSubstr("geometry    header 818 bytes, slot 63 bytes"));
    Result json = run({"schema", "db.kdb", "Geheim", "--json"}, {});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_THAT(json.out, HasSubstr("\"fields\": [{\"name\": \"Amount\", \"type\": \"CURRENCY\", \"size\": 8, \"required\": false}]"));
    EXPECT_THAT(json.out, HasSubstr("\"encrypted\": true"));
    Result missing = run({"schema", "db.kdb", "Nothing"}, {});
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, HasSubstr("table \"Nothing\" not found"));
}

// BLOB values of tables in a volume: schema counts them with the free runs, check reads every one
// back (an encrypted table's only with its password) and reports a damaged one.
TEST_F(KelotableTool, SchemaAndCheckCoverBlobFiles) {
    const std::string db = dir.File("db.kdb");
    const auto fill = [&](const std::string& table, TCompressionLevel level, const std::string& password) {
        // The volume is created only on the first call, when the file does not yet exist.
        TKSFSPlainFileSystem files(db, "vol", fsmKSFS, dfmCompact, false, false, !std::filesystem::exists(db));
        TKeloDataManager dm(table, files);
        dm.SetEncrypted(!password.empty());
        dm.SetPassword(password);
        dm.SetBlobCompression(level);
        dm.CreateTable({{"Name", ftString, 10}, {"Data", ftBlob}}, {}, false, 1000);
        ASSERT_EQ(dm.OpenTable(), kOpenOk);
        // Three records, each with a 3000-byte BLOB value. An empty value then written for record
        // 1 leaves 2 values and 1 free run, as schema reports.
        for (std::uint32_t id = 1; id <= 3; ++id) {
            std::vector<std::byte> slot(static_cast<std::size_t>(dm.Geometry().recInfoBufferSize));
            SetRecordId(slot.data(), dm.Geometry(), id);
            dm.ovAddRecord(slot.data(), 0);
            const std::string text = Pattern(3000, static_cast<int>(id));
            dm.ovWriteBLOBValue(std::as_bytes(std::span(text)), 1, static_cast<std::int32_t>(id - 1));
        }
        dm.ovWriteBLOBValue({}, 1, 1);
        dm.CloseTable();
    };
    // Fotos is plain with the fastest compression; Geheim is encrypted with the default level.
    fill("Fotos", clFastest, "");
    fill("Geheim", clDefault, "table key");
    env["KELOTABLE_PASSWORD"] = "vol";
    Result schema = Run({"schema", "db.kdb", "Fotos"});
    EXPECT_EQ(schema.status, 0) << schema.err;
    EXPECT_THAT(schema.out, HasSubstr("blobs       compression level 1, block size 512, 2 values, 1 free run ("));
    EXPECT_THAT(Run({"schema", "db.kdb", "Fotos", "--json"}).out, HasSubstr("\"values\": 2, \"freeRuns\": 1"));
    Result check = Run({"check", "db.kdb"});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_THAT(check.out, HasSubstr("table Fotos: clean (3 records, 1 indexes, 2 BLOB values)\n"));
    EXPECT_THAT(check.out, HasSubstr("table Geheim: headers clean; records and BLOB values not read: no table password\n"));
    env["KELOTABLE_TABLE_PASSWORD"] = "table key";
    EXPECT_THAT(Run({"check", "db.kdb", "Geheim"}).out, HasSubstr("table Geheim: clean (3 records, 1 indexes, 2 BLOB values)\n"));
    {
        // The byte is flipped through the volume, since the volume is encrypted and its raw image
        // holds no readable BLOB bytes to edit.
        TKSFSPlainFileSystem files(db, "vol", fsmKSFS, dfmCompact, false, false, false);
        TAbstractFile& bdf = files.OpenFile("Fotos.bdf", false, false, false);
        char byte = 0;
        bdf.Seek(20, kSeekFromBeginning);
        bdf.ReadBuffer(&byte, 1);
        byte = static_cast<char>(byte ^ 0x40);
        bdf.Seek(20, kSeekFromBeginning);
        bdf.WriteBuffer(&byte, 1);
        files.CloseFile(bdf);
    }
    Result damaged = Run({"check", "db.kdb", "Fotos"});
    EXPECT_EQ(damaged.status, 1);
    // The damage lands in record 0's value, and check names the record and the field.
    EXPECT_THAT(damaged.out, HasSubstr("table Fotos: record 0, field \"Data\": Error in TKeloDataManager.ovReadBLOBValue - "));
    EXPECT_THAT(damaged.out, HasSubstr("table Fotos: 1 problem found\n"));
}

// A directory database: made by create --directory, its tables listed like those of a file.
TEST_F(KelotableTool, DirectoryDatabaseListsItsTables) {
    ASSERT_EQ(Run({"create", "shop", "--directory"}).status, 0);
    Result again = Run({"create", "shop", "--directory"});
    EXPECT_EQ(again.status, 1);
    // A directory that already exists is refused, even though it is empty.
    EXPECT_EQ(again.err, "kelotable: 'shop' already exists\n");
    // A directory database cannot be encrypted: asking for it is a usage error.
    EXPECT_EQ(Run({"create", "other", "--directory", "--encrypt"}).status, 2);
    {
        TDiskPlainFileSystem files(dir.File("shop"));
        TKeloDataManager items("Items", files);
        items.CreateTable({{"Nr", ftAutoInc}, {"Name", ftString, 20, false}}, {}, false, 1000);
        TKeloDataManager notes("Notes", files);
        notes.CreateTable({{"Text", ftMemo}}, {}, false, 1000);
    }
    Result listed = Run({"tables", "shop"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // Items has no BLOB field (none); the memo field of Notes gives level 0.
    EXPECT_THAT(listed.out, testing::ContainsRegex("Items +0 +1  no +none\nNotes +0 +1  no +level 0\n"));
    // A trailing '/' on the folder name is accepted; --json prints one object per table.
    Result json = Run({"tables", "shop/", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out,
              "[{\"table\": \"Items\", \"records\": 0, \"fields\": 1, \"encrypted\": false, \"password\": null, "
              "\"blobLevel\": null},\n {\"table\": \"Notes\", \"records\": 0, \"fields\": 1, \"encrypted\": false, "
              "\"password\": null, \"blobLevel\": 0}]\n");
    Result compact = Run({"compact", "shop"});
    EXPECT_EQ(compact.status, 1);
    // compact refuses a folder database.
    EXPECT_EQ(compact.err, "kelotable: 'shop' is a folder; only a database file can be compacted\n");
}

// A filter over a table of a directory database prints the physical numbers of the records it
// selects; the table's own password comes from its sources, the expression is given in UTF-8.
TEST_F(KelotableTool, FilterPrintsTheRecordsAnExpressionSelects) {
    ASSERT_EQ(Run({"create", "shop", "--directory"}).status, 0);
    {
        TDiskPlainFileSystem files(dir.File("shop"));
        // Writes raw bytes into each field's place; an empty Notes string also flags the field
        // null.
        const auto fill = [](TKeloDataManager& dm, std::vector<std::pair<const char*, const char*>> rows) {
            ASSERT_EQ(dm.OpenTable(), kOpenOk);
            const RecordGeometry& g = dm.Geometry();
            for (const auto& [name, notes] : rows) {
                std::vector<std::byte> slot(static_cast<std::size_t>(g.recInfoBufferSize));
                std::memcpy(slot.data() + g.fieldOffsets[0], name, std::strlen(name));
                std::memcpy(slot.data() + g.fieldOffsets[1], notes, std::strlen(notes));
                SetFieldNull(slot.data(), g, 1, *notes == '\0');
                SetRecordId(slot.data(), g, dm.NextRecordId());
                dm.ovAddRecord(slot.data(), 0);
            }
        };
        TKeloDataManager items("Items", files);
        items.CreateTable({{"Name", ftString, 20}, {"Notes", ftString, 20}}, {}, false, 1000);
        // Physical record numbers 0 to 3, in this order; the third name starts with a byte outside
        // ASCII.
        fill(items, {{"Apfel", "x"}, {"birne", ""}, {"\xC4pfel", "x"}, {"Aprikose", "y"}});
        TKeloDataManager secret("Secret", files);
        secret.SetEncrypted(true);
        secret.SetPassword("table key");
        secret.CreateTable({{"Name", ftString, 20}, {"Notes", ftString, 20}}, {}, false, 1000);
        fill(secret, {{"one", ""}, {"two", "x"}});
    }
    // Each selection with the record numbers it prints. A shorter value matches as a prefix unless
    // --no-partial is given. A negated comparison also selects the null Notes of record 1, and
    // Notes = '' selects that null.
    const std::pair<std::vector<std::string>, std::string> selections[] = {
        {{"Name = 'Ap*'"}, "0\n3\n"},
        {{"Name = 'a'", "--case-insensitive"}, "0\n3\n"},
        {{"Name = 'Ap'", "--no-partial"}, ""},
        {{"Notes = 'x' and not Name like '%fel'"}, ""},
        {{"Notes = 'x'"}, "0\n2\n"},
        {{"not Notes = 'x'"}, "1\n3\n"},
        {{"Notes = ''"}, "1\n"},
        {{"Name = '\xC3\x84pfel'"}, "2\n"},
    };
    for (const auto& [options, out] : selections) {
        std::vector<std::string> args = {"filter", "shop", "Items", options[0]};
        args.insert(args.end(), options.begin() + 1, options.end());
        SCOPED_TRACE(options[0]);
        Result filtered = Run(args);
        EXPECT_EQ(filtered.status, 0) << filtered.err;
        EXPECT_EQ(filtered.out, out);
    }
    const std::pair<std::vector<std::string>, std::string> failures[] = {
        {{"filter", "shop", "Items", "Name 30"}, "kelotable: filter: Operator expected, but \"30\"  found\n"},
        {{"filter", "shop", "Items", " "}, "kelotable: filter: TSearchParser.Parse - Expression is blank.\n"},
        {{"filter", "shop", "Nothing", "Name = 'x'"}, "kelotable: table \"Nothing\" not found\n"},
        {{"filter", "shop", "Items", "Name = '\xE4\xB8\xAD'"},
         "kelotable: 'Name = '\xE4\xB8\xAD'': the character '\xE4\xB8\xAD' cannot be stored; names inside a database "
         "hold only Windows-1252 (Western) characters\n"},
        {{"filter", "shop", "Secret", "Name = 'x'"},
         "kelotable: wrong password for table \"Secret\" (give it in KELOTABLE_TABLE_PASSWORD or "
         "--table-password-file)\n"},
    };
    for (const auto& [args, err] : failures) {
        SCOPED_TRACE(args[2] + " " + args[3]);
        Result failed = Run(args);
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(failed.err, err);
    }
    env["KELOTABLE_TABLE_PASSWORD"] = "typo";
    EXPECT_EQ(Run({"filter", "shop", "Secret", "Name = 'x'"}).err, "kelotable: wrong password for table \"Secret\"\n");
    env["KELOTABLE_TABLE_PASSWORD"] = "table key";
    // With the right password the encrypted table filters too: only record 0 has a null Notes.
    Result secret = Run({"filter", "shop", "Secret", "Notes is null"});
    EXPECT_EQ(secret.status, 0) << secret.err;
    EXPECT_EQ(secret.out, "0\n");
}

TEST_F(KelotableTool, CompactKeepsTheContentAndGivesSpaceBack) {
    ASSERT_EQ(Run({"create", "db.kdb"}).status, 0);
    WriteHostFile("big.bin", Pattern(400000, 4));
    WriteHostFile("keep.bin", Pattern(30000, 5));
    ASSERT_EQ(Run({"put", "db.kdb", "big.bin"}).status, 0);
    ASSERT_EQ(Run({"put", "db.kdb", "keep.bin", "docs/keep.bin"}).status, 0);
    // Removing big.bin leaves its pages free inside the file; compact must shrink the file and
    // keep docs/keep.bin whole.
    ASSERT_EQ(Run({"rm", "db.kdb", "big.bin"}).status, 0);
    const auto before = std::filesystem::file_size(dir.File("db.kdb"));
    Result compact = Run({"compact", "db.kdb"});
    EXPECT_EQ(compact.status, 0) << compact.err;
    EXPECT_THAT(compact.out, HasSubstr("db.kdb: compacted; "));
    EXPECT_LT(std::filesystem::file_size(dir.File("db.kdb")), before);
    EXPECT_EQ(Run({"get", "db.kdb", "docs/keep.bin", "-"}).out, Pattern(30000, 5));
    EXPECT_EQ(Run({"check", "db.kdb"}).status, 0);
}

// Only create makes a database: commands that read one never create it.
TEST_F(KelotableTool, ReadingAMissingDatabaseNeverCreatesIt) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"tables", "none.kdb"}, {"schema", "none.kdb"}, {"compact", "none.kdb"}, {"repair", "none.kdb"},
             {"passwd", "none.kdb"}}) {
        SCOPED_TRACE(args[0]);
        Result r = Run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "kelotable: database 'none.kdb' does not exist\n");
        // The failed run leaves no file behind.
        EXPECT_FALSE(std::filesystem::exists(dir.File("none.kdb")));
    }
}

TEST_F(KelotableTool, ADatabaseThatAnotherProgramHoldsIsRefusedAndKeptIntact) {
    ASSERT_EQ(Run({"create", "db.kdb"}).status, 0);
    WriteHostFile("f.txt", Pattern(9000, 7));
    WriteHostFile("stub.bin", Pattern(100, 8));
    WriteHostFile("rows.csv", "name\nann\n");
    ASSERT_EQ(Run({"put", "db.kdb", "f.txt"}).status, 0);
    ASSERT_EQ(Run({"create-table", "db.kdb", "t", "id:AUTOINC", "name:STRING:20"}).status, 0);
    ASSERT_EQ(Run({"insert", "db.kdb", "t", "rows.csv"}).status, 0);
    // passwd gets a new password, so it reaches the point where it would open the database and
    // meets the lock there.
    env["KELOTABLE_NEW_PASSWORD"] = "new password";
    const std::vector<std::vector<std::string>> readers = {{"info", "db.kdb"},
                                                           {"check", "db.kdb"},
                                                           {"ls", "db.kdb"},
                                                           {"get", "db.kdb", "f.txt", "-"},
                                                           {"sfx", "db.kdb", "stub.bin", "app.bin"},
                                                           {"tables", "db.kdb"},
                                                           {"export", "db.kdb", "t"}};
    // Every command that changes the database, the rebuilds and the table commands included.
    const std::vector<std::vector<std::string>> writers = {{"put", "db.kdb", "f.txt", "g.txt"},
                                                           {"rm", "db.kdb", "f.txt"},
                                                           {"mkdir", "db.kdb", "d"},
                                                           {"mv", "db.kdb", "f.txt", "h.txt"},
                                                           {"create", "db.kdb", "--force"},
                                                           {"repair", "db.kdb"},
                                                           {"compact", "db.kdb"},
                                                           {"passwd", "db.kdb"},
                                                           {"create-table", "db.kdb", "u", "id:AUTOINC"},
                                                           {"insert", "db.kdb", "t", "rows.csv"},
                                                           {"drop-table", "db.kdb", "t"},
                                                           {"empty-table", "db.kdb", "t"},
                                                           {"rename-table", "db.kdb", "t", "u"},
                                                           {"copy-table", "db.kdb", "t", "u"}};
    const auto refused = [&](std::vector<std::string> cmd) {
        SCOPED_TRACE(cmd[0]);
        // --wait 0.2 limits each wait to 0.2 s, so every refusal arrives quickly and names the
        // wait.
        cmd.insert(cmd.end(), {"--wait", "0.2"});
        const Result r = Run(cmd);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr("kelotable: 'db.kdb': the database is in use by another program (waited 0.2 s"));
    };
    {
        // Another program writes: nobody else reads or writes.
        const OtherProcess writer = Holding(dir.File("db.kdb"), fmOpenReadWrite | fmShareDenyWrite);
        ASSERT_TRUE(writer.Opened());
        // Beside a writer, even reading commands are refused.
        for (const auto& cmd : readers) refused(cmd);
        for (const auto& cmd : writers) refused(cmd);
    }
    {
        // Another program reads: others read too, nobody writes.
        const OtherProcess reader = Holding(dir.File("db.kdb"), fmOpenRead | fmShareDenyNone);
        ASSERT_TRUE(reader.Opened());
        // Beside a reader, every reading command succeeds.
        for (const auto& cmd : readers) EXPECT_EQ(Run(cmd).status, 0) << cmd[0];
        for (const auto& cmd : writers) refused(cmd);
    }
    // Nothing of the refused commands shows: g.txt was never made, f.txt and table t are
    // unchanged, and check is clean.
    Result ls = Run({"ls", "db.kdb"});
    EXPECT_THAT(ls.out, HasSubstr("f.txt"));
    EXPECT_THAT(ls.out, ::testing::Not(HasSubstr("g.txt")));
    EXPECT_EQ(Run({"get", "db.kdb", "f.txt", "-"}).out, Pattern(9000, 7));
    // export writes the AUTOINC column last.
    EXPECT_EQ(Run({"export", "db.kdb", "t"}).out, "name,id\nann,1\n");
    EXPECT_EQ(Run({"check", "db.kdb"}).status, 0);
    // A --wait that is not a number is a usage error.
    EXPECT_EQ(Run({"ls", "db.kdb", "--wait", "soon"}).status, 2);
}

TEST_F(KelotableTool, APasswordTooLongIsRefusedBeforeAnythingIsReplaced) {
    ASSERT_EQ(Run({"create", "db.kdb"}).status, 0);
    WriteHostFile("f.txt", "kept\n");
    ASSERT_EQ(Run({"put", "db.kdb", "f.txt"}).status, 0);
    const std::string before = ReadHostFile("db.kdb");
    const std::string too_long(33, 'p');
    env["KELOTABLE_PASSWORD"] = too_long;
    Result create = Run({"create", "db.kdb", "--force", "--encrypt"});
    EXPECT_EQ(create.status, 1);
    EXPECT_THAT(create.err, HasSubstr("a password can be at most 32 bytes long; nothing was changed"));
    env.erase("KELOTABLE_PASSWORD");
    env["KELOTABLE_NEW_PASSWORD"] = too_long;
    Result passwd = Run({"passwd", "db.kdb"});
    EXPECT_EQ(passwd.status, 1);
    EXPECT_THAT(passwd.err, HasSubstr("a password can be at most 32 bytes long; nothing was changed"));
    EXPECT_EQ(ReadHostFile("db.kdb"), before);
    // Only db.kdb and f.txt are in the directory, so no temporary or new file was left.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 2);  // db.kdb and f.txt only
}

TEST_F(KelotableTool, WritersTakeTurnsAndNothingIsLost) {
    ASSERT_EQ(Run({"create", "db.kdb", "--mode", "compact"}).status, 0);
    constexpr int kWriters = 2, kFiles = 12;
    const auto name = [](int w, int i) {
        return std::string("w").append(std::to_string(w)).append("_").append(std::to_string(i));
    };
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kFiles; ++i)
            WriteHostFile(name(w, i), Pattern(3000 + 97 * i, w * 100 + i));
    // Each writer is a shell-like loop of separate tool runs; they overlap all the time.
    std::vector<pid_t> loops;
    for (int w = 0; w < kWriters; ++w) {
        // Each writer is a forked copy of the test running put after put; its exit code is the
        // number of failed runs, at most 12.
        const pid_t pid = fork();
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < kFiles; ++i)
                failures += Run({"put", "db.kdb", name(w, i), "in/" + name(w, i), "--wait", "60"}).status != 0;
            // _exit ends the copy without unwinding or exit handlers, so the fixture's destructors
            // and the test framework's teardown never run in it.
            _exit(failures);
        }
        loops.push_back(pid);
    }
    for (const pid_t pid : loops) {
        int status = 0;
        waitpid(pid, &status, 0);
        // Any failed put shows as a nonzero exit code.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a put failed";
    }
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kFiles; ++i)
            EXPECT_EQ(Run({"get", "db.kdb", "in/" + name(w, i), "-"}).out, Pattern(3000 + 97 * i, w * 100 + i))
                << name(w, i);
    const Result check = Run({"check", "db.kdb"});
    EXPECT_EQ(check.status, 0) << check.out;
}

// Ctrl-C or SIGTERM in the middle of a put that replaces a file: the old file stays, no hidden
// temporary file is left in the database, and the tool ends by that signal.
TEST_F(KelotableTool, SignalDuringPutKeepsTheOldFile) {
    ASSERT_EQ(Run({"create", "db.kdb"}).status, 0);
    WriteHostFile("doc.bin", Pattern(50000, 1));
    ASSERT_EQ(Run({"put", "db.kdb", "doc.bin"}).status, 0);
    for (const int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        int in_pipe[2];
        ASSERT_EQ(pipe(in_pipe), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The tool reads doc.bin's new content from this pipe; its outputs go to /dev/null.
            dup2(in_pipe[0], 0);
            close(in_pipe[1]);
            const int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            if (chdir(dir.Path().c_str()) != 0) _exit(127);
            unsetenv("KELOTABLE_PASSWORD");
            execl(KELOTABLE_BINARY, KELOTABLE_BINARY, "put", "db.kdb", "-", "doc.bin", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in_pipe[0]);
        // Once this much went through the pipe, the tool is writing the new content.
        const std::string part = Pattern(3 << 20, 2);
        ASSERT_EQ(write(in_pipe[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
        // The signal comes while put still waits for the rest of its input.
        ASSERT_EQ(kill(pid, signal_number), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The write end closes only after the tool has ended, so the tool never sees end of input
        // and cannot finish normally first.
        close(in_pipe[1]);
        // The tool must end by that very signal, not by an exit code.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << "status " << status;
        EXPECT_EQ(Run({"get", "db.kdb", "doc.bin", "-"}).out, Pattern(50000, 1));
        const Result check = Run({"check", "db.kdb"});
        EXPECT_EQ(check.status, 0) << check.out << check.err;  // a temporary file left would be leaked space
    }
}

// `insert` adds every row of a run or none: a run killed at a random moment leaves a table that
// opens, that check finds clean (or with leaked space only), and that holds the rows of the runs
// before it and the rows of the killed run either all, each whole, or none. A plain and an
// encrypted table with an index and a memo field in an encrypted volume whose name has blanks and
// UTF-8; KELO_CAMPAIGN_LONG=1 kills a few hundred times.
TEST_F(KelotableTool, InsertKilledAtRandomMomentsAddsEveryRowOrNone) {
    const int kills = campaign::Scale(4, 2, 150);  // for each table
    env["KELOTABLE_PASSWORD"] = "vol";
    env["KELOTABLE_TABLE_PASSWORD"] = "table key";
    std::filesystem::create_directory(dir.File("Kasse \xC3\xBC"));
    // The database sits in a folder whose name, like its own, has blanks and non-ASCII letters.
    const std::string db = "Kasse \xC3\xBC/Tag \xC3\xA4 2026.kdb";
    ASSERT_EQ(Run({"create", db, "--encrypt"}).status, 0);
    // csv is the input of every run, and batch is what the jsonl export gives for one run's rows;
    // for i = 0 the quantity is -5000.
    std::string csv = "Name,Qty,Note\n", batch;
    for (int i = 0; i < 3000; ++i) {
        const std::string name = "row " + std::to_string(i) + " \xC3\xBC", qty = std::to_string(i * 7 - 5000);
        csv += name + "," + qty + ",note " + std::to_string(i) + "\n";
        batch += "{\"Name\": \"" + name + "\", \"Qty\": " + qty + ", \"Note\": \"note " + std::to_string(i) + "\"}\n";
    }
    WriteHostFile("rows.csv", csv);
    // Runs insert with all of its input and output on /dev/null and returns at once, so the test
    // can kill it at any moment.
    const auto start_insert = [&](const std::string& table) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            if (chdir(dir.Path().c_str()) != 0) _exit(127);
            for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            execl(KELOTABLE_BINARY, KELOTABLE_BINARY, "insert", db.c_str(), table.c_str(), "rows.csv",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    };
    // A fixed seed gives the same series of random numbers for the sleeps on every test run.
    std::mt19937 random(2026);
    std::map<std::string, int> outcomes;
    for (const bool encrypted : {false, true}) {
        const std::string table = encrypted ? "Geheim \xC3\xB6" : "Offen \xC3\xA9 1";
        SCOPED_TRACE(table);
        std::vector<std::string> create{"create-table", db, table, "Name:STRING:24", "Qty:INTEGER", "Note:MEMO",
                                        "--index", "ByName:Name"};
        if (encrypted) create.push_back("--encrypt");
        ASSERT_EQ(Run(create).status, 0);
        // A whole run, timed, so that the kills fall anywhere in one.
        const auto started = std::chrono::steady_clock::now();
        // Timing a whole run also leaves one batch of rows in the table.
        ASSERT_EQ(Run({"insert", db, table, "rows.csv"}).status, 0);
        const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        int batches = 1;
        for (int k = 0; k < kills; ++k) {
            SCOPED_TRACE("kill " + std::to_string(k));
            const pid_t pid = start_insert(table);
            ASSERT_GT(pid, 0);
            // Sleeps up to 110% of a whole run, so some kills come after the run has ended: for a
            // 1000 µs run the sleep is 0 to 1100 µs.
            std::this_thread::sleep_for(std::chrono::microseconds(random() % (whole.count() * 11 / 10 + 1)));
            kill(pid, SIGKILL);
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            // After each kill the table checks clean or with leaked space only.
            const Result check = Run({"check", db, table});
            EXPECT_TRUE(check.status == 0 || check.status == 3) << check.out << check.err;
            const Result exported = Run({"export", db, table, "--format", "jsonl"});
            ASSERT_EQ(exported.status, 0) << exported.err;
            // jsonl export prints one line per row, so lines count rows.
            const auto rows = static_cast<int>(std::count(exported.out.begin(), exported.out.end(), '\n'));
            // added says the killed run's rows are all in.
            const bool added = rows == 3000 * (batches + 1);
            outcomes[WIFSIGNALED(status) ? (added ? "killed after its rows were in" : "killed before its rows were in")
                                         : "finished"]++;
            // The row count is the earlier batches or one batch more, never part of a batch.
            ASSERT_TRUE(rows == 3000 * batches || added) << rows << " rows after " << batches << " whole runs";
            // A run that ended before the kill must have succeeded and added its rows.
            if (!WIFSIGNALED(status)) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && added) << status;
            }
            batches += added ? 1 : 0;
            std::string expected;
            for (int b = 0; b < batches; ++b) expected += batch;
            // Beyond the count, the exported rows must equal that many whole batches, byte for
            // byte.
            ASSERT_EQ(exported.out, expected);
            // After three batches the table is emptied and refilled with one batch.
            if (batches == 3) {  // keeps each run's table small
                ASSERT_EQ(Run({"empty-table", db, table}).status, 0);
                ASSERT_EQ(Run({"insert", db, table, "rows.csv"}).status, 0);
                batches = 1;
            }
        }
    }
    for (const auto& [outcome, count] : outcomes) std::printf("insert runs %s: %d\n", outcome.c_str(), count);
}

// A stored date and time without a day (damage: not a number, or beyond every day number) stops
// the export with the record and field, and no file is written.
TEST_F(KelotableTool, ExportRefusesADateAndTimeWithoutADay) {
    ASSERT_EQ(Run({"create", "shop", "--directory"}).status, 0);
    ASSERT_EQ(Run({"create-table", "shop", "Log", "Name:STRING:10", "At:DATETIME"}).status, 0);
    WriteHostFile("rows.csv", "Name,At\nfirst,2024-02-29T13:45:00.250\n");
    ASSERT_EQ(Run({"insert", "shop", "Log", "rows.csv"}).status, 0);
    // Three doubles that are no date and time: NaN, infinity and a large negative number.
    for (const double stamp : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), -1e300}) {
        SCOPED_TRACE(stamp);
        {
            TDiskPlainFileSystem files(dir.File("shop"));
            TKeloDataManager dm("Log", files);
            ASSERT_EQ(dm.OpenTable(), kOpenOk);
            const RecordGeometry& g = dm.Geometry();
            // A copy of record 0 as stored; only the At field is overwritten.
            std::vector<std::byte> slot(dm.GetRecordDataPtr(0), dm.GetRecordDataPtr(0) + g.recInfoBufferSize);
            // Field 1 is At; the double is stored little-endian.
            StoreDoubleLE(slot.data() + g.fieldOffsets[1], stamp);
            dm.ovUpdateRecord(slot.data(), 0, 0);
        }
        const Result r = Run({"export", "shop", "Log", "-o", "rows.json"});
        EXPECT_EQ(r.status, 1);
        // The message counts records from 1, so physical record 0 is "record 1".
        EXPECT_THAT(r.err, HasSubstr("record 1, field At: the stored value is not a date and time"));
        EXPECT_FALSE(std::filesystem::exists(dir.File("rows.json")));
    }
}

// ---- the terminal ----------------------------------------------------------------------------------

TEST_F(KelotableTool, CtrlCAtThePasswordPromptPutsEchoBack) {
    env["KELOTABLE_PASSWORD"] = "pw";
    ASSERT_EQ(Run({"create", "db.kdb", "--encrypt"}).status, 0);
    int master = -1;
    // forkpty gives the tool a terminal, so it prompts for the password instead of failing.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(dir.Path().c_str()) != 0) _exit(127);
        unsetenv("KELOTABLE_PASSWORD");
        execl(KELOTABLE_BINARY, KELOTABLE_BINARY, "ls", "db.kdb", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Kept open so that the terminal and its mode outlive the tool.
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    std::string shown;
    char buf[256];
    // Reads what the tool shows until the prompt appears; end of output before it fails the test.
    while (shown.find("Password for") == std::string::npos) {
        const ssize_t n = read(master, buf, sizeof buf);
        ASSERT_GT(n, 0) << shown;
        shown.append(buf, static_cast<std::size_t>(n));
    }
    termios mode{};
    for (int i = 0; i < 200; ++i) {  // the prompt is written before echo goes off
        ASSERT_EQ(tcgetattr(master, &mode), 0);
        if ((mode.c_lflag & ECHO) == 0) break;
        // 10 ms a try, so at most 2 s over 200 tries.
        usleep(10000);
    }
    ASSERT_EQ(mode.c_lflag & ECHO, 0u) << "the prompt hides what is typed";
    ASSERT_EQ(write(master, "\x03", 1), 1);  // Ctrl-C
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Ctrl-C on the terminal raises SIGINT in the tool, which must end by it.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    ASSERT_EQ(tcgetattr(master, &mode), 0);
    // Echo is on again, so the tool restored the terminal before it ended.
    EXPECT_NE(mode.c_lflag & ECHO, 0u) << "echo is back on";
    close(slave);
    close(master);
}


// ---- tables from the command line ------------------------------------------------------------

// A table of every type a table can hold, with a unique index on its name.
const std::vector<std::string> kEveryType = {
    "Id:AUTOINC",   "Name:STRING:20:required", "Qty:INTEGER",  "Price:CURRENCY",  "Day:DATE",
    "At:TIME",      "Stamp:DATETIME",          "Ok:LOGICAL",   "Note:MEMO",       "Fmt:FMTMEMO",
    "Pic:GRAPHIC",  "Bin:BLOB",                "Small:SMALLINT", "W:word",        "F:FLOAT",
    "B:BCD",        "Raw:BYTES:4",             "Big:LARGEINT", "Wide:WIDESTRING:10",
};

// Three rows: one with every field set, one with every field empty, and one with limit values such
// as the smallest 32-bit and 16-bit integers and the largest double; the 64-bit limits are split
// over the first and third rows. Id is absent, so the table numbers the rows 1 to 3.
const char* kEveryTypeCsv =
    "Name,Qty,Price,Day,At,Stamp,Ok,Note,Fmt,Pic,Bin,Small,W,F,B,Raw,Big,Wide\n"
    "\xC3\x84pfel,3,1.25,2024-02-29,13:45:00.250,2024-02-29T13:45:00.250,true,\"line 1\nline \"\"2\"\"\",{\\rtf1},"
    "AAEC,AwQF,-5,65535,0.1,12.3456,AQIDBA==,-9223372036854775808,\xCE\xA9mega\n"
    "\"Pears, ripe\",,,,,,,,,,,,,,,,,\n"
    "Zucchini,-2147483648,-0.000001,0001-01-01,23:59:59.999,9999-12-31T23:59:59.999,false,,,,,-32768,0,"
    "1.7976931348623157e+308,-0.0001,AAAAAA==,9223372036854775807,x\n";

// GetParam() is true for an encrypted database file and false for a directory database; every test
// runs on both.
class KelotableTables : public KelotableTool, public ::testing::WithParamInterface<bool> {
protected:
    // A database file (with a password) or a directory database.
    std::string Db() const { return GetParam() ? "shop.kdb" : "shop"; }
    void SetUp() override {
        // The volume password, needed only for the database file.
        if (GetParam()) env["KELOTABLE_PASSWORD"] = "vol";
        const Result created = GetParam() ? Run({"create", "shop.kdb", "--encrypt"}) : Run({"create", "shop", "--directory"});
        ASSERT_EQ(created.status, 0) << created.err;
    }
    // Runs the tool and expects status 0, showing standard error when not.
    Result Ok(const std::vector<std::string>& args) {
        Result r = Run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r;
    }
    // Every type, plus a unique index on Name and a descending index ByQty over Qty and Name.
    void CreateEveryType(const std::string& table) {
        std::vector<std::string> args{"create-table", Db(), table};
        args.insert(args.end(), kEveryType.begin(), kEveryType.end());
        args.insert(args.end(), {"--index", "ByName:Name:unique", "--index", "ByQty:Qty,Name:descending"});
        Ok(args);
    }
    std::string Export(const std::string& table, const std::string& format = "csv") {
        return Ok({"export", Db(), table, "--format", format}).out;
    }
};

TEST_P(KelotableTables, EveryTypeRoundTripsThroughEveryFormat) {
    CreateEveryType("Orders");
    WriteHostFile("rows.csv", kEveryTypeCsv);
    Ok({"insert", Db(), "Orders", "rows.csv"});
    const std::string csv = Export("Orders");
    // Export adds the Id column last: the first row ends with 1.
    EXPECT_THAT(csv, HasSubstr("\xC3\x84pfel,3,1.25,2024-02-29,13:45:00.250,2024-02-29T13:45:00.250,true,\"line 1\nline "
                               "\"\"2\"\"\",{\\rtf1},AAEC,AwQF,-5,65535,0.1,12.3456,AQIDBA==,-9223372036854775808,"
                               "\xCE\xA9mega,1\n"));
    // The empty row exports as empty fields and gets Id 2.
    EXPECT_THAT(csv, HasSubstr("\"Pears, ripe\",,,,,,,,,,,,,,,,,,2\n"));
    EXPECT_THAT(csv, HasSubstr(",1.7976931348623157e+308,-0.0001,AAAAAA==,9223372036854775807,x,3\n"));
    // Each format read back into an empty table of the same schema gives the same rows.
    for (const std::string format : {"csv", "tsv", "json", "jsonl"}) {
        SCOPED_TRACE(format);
        const std::string copy = "Copy " + format;
        CreateEveryType(copy);
        WriteHostFile("rows." + format, Export("Orders", format));
        Ok({"insert", Db(), copy, "rows." + format});
        EXPECT_EQ(Export(copy), csv);
        Ok({"export", Db(), copy, "--format", format, "-o", "again." + format});
        EXPECT_EQ(ReadHostFile("again." + format), ReadHostFile("rows." + format));
    }
    // An empty cell is null in JSON.
    EXPECT_THAT(Export("Orders", "json"), HasSubstr("{\"Name\": \"Pears, ripe\", \"Qty\": null,"));
    // Index order: by quantity, largest first (the null quantity sorts first, so it comes last).
    const Result by_qty = Ok({"export", Db(), "Orders", "--index", "ByQty", "--format", "jsonl"});
    EXPECT_THAT(by_qty.out, testing::ContainsRegex("\"Id\": 1\\}\n.*\"Id\": 3\\}\n.*\"Id\": 2\\}\n$"));
    // Standard input, a given identifier, and JSON.
    input = "[{\"Name\": \"Quince\", \"Id\": 10, \"Ok\": false, \"Wide\": \"\\ud83d\\ude00\"}]";
    Ok({"insert", Db(), "Orders", "-", "--format", "json"});
    input.reset();
    EXPECT_THAT(Export("Orders"), HasSubstr("Quince,,,,,,false,,,,,,,,,,,\xF0\x9F\x98\x80,10\n"));
}

TEST_P(KelotableTables, ABadRowLeavesTheTableAsItWas) {
    CreateEveryType("Orders");
    WriteHostFile("rows.csv", kEveryTypeCsv);
    Ok({"insert", Db(), "Orders", "rows.csv"});
    const std::string before = Export("Orders", "jsonl");
    struct Case {
        const char* rows;  // CSV; the bad row comes after good ones
        const char* message;
    };
    // In each file the bad row comes after good ones, so an insert that stopped half-way would
    // show.
    const Case cases[] = {
        {"Name,Colour\nKiwi,\nLime,green\n", "row 1: unknown field Colour"},
        {"Name,Qty\nKiwi,1\nLime,lots\n", "row 2, field Qty: not a whole number"},
        {"Name,Small\nKiwi,1\nLime,70000\n", "row 2, field Small: out of range (-32768 to 32767)"},
        {"Name,Day\nKiwi,2024-02-30\n", "row 1, field Day: not a date (YYYY-MM-DD)"},
        {"Name,Ok\nKiwi,yes\n", "row 1, field Ok: not true or false"},
        {"Name,Raw\nKiwi,AQIDBAU=\n", "row 1, field Raw: longer than 4 bytes"},
        {"Name,Wide\nKiwi,\xCE\xA9\xCE\xA9\xCE\xA9\xCE\xA9\xCE\xA9\xCE\xA9\xCE\xA9\xCE\xA9\xCE\xA9\xCE\xA9\n",
         "row 1, field Wide: longer than 5 UTF-16 units"},
        {"Qty\n1\n", "row 1, field Name: a value is required"},
        {"Name\nKiwi\nKiwi\n", "row 2: "},                            // the unique index on Name
        {"Name,Id\nKiwi,7\nLime,1\n", "row 2: "},                      // an identifier in use
        {"Name,Qty\nKiwi,1\nLime\n", "row 2: 1 values for 2 columns"},
        {"Name\n\"Kiwi\n", "a quoted field does not end; nothing was inserted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        WriteHostFile("bad.csv", c.rows);
        const Result r = Run({"insert", Db(), "Orders", "bad.csv"});
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr(c.message));
        // After every refusal the table exports exactly as before.
        EXPECT_EQ(Export("Orders", "jsonl"), before);
    }
    // The sequence went back too: the next row gets the next identifier.
    WriteHostFile("good.csv", "Name\nKiwi\n");
    Ok({"insert", Db(), "Orders", "good.csv"});
    // Three rows existed, so the new row gets 4, even after failed inserts that added rows and
    // took them back.
    EXPECT_THAT(Export("Orders"), HasSubstr("Kiwi,,,,,,,,,,,,,,,,,,4\n"));
}

TEST_P(KelotableTables, TableOperationsFromTheCommandLine) {
    CreateEveryType("Orders");
    WriteHostFile("rows.csv", kEveryTypeCsv);
    Ok({"insert", Db(), "Orders", "rows.csv"});
    const std::string rows = Export("Orders");
    Ok({"copy-table", Db(), "Orders", "Backup"});
    Ok({"rename-table", Db(), "Backup", "Archiv \xC3\xA4"});
    EXPECT_EQ(Export("Archiv \xC3\xA4"), rows);
    // Into another database: an encrypted database file with its own password.
    env["KELOTABLE_TO_PASSWORD"] = "other";
    {
        // other.kdb is made with its own password, then the environment goes back as it was.
        const std::map<std::string, std::string> saved = env;
        env["KELOTABLE_PASSWORD"] = "other";
        Ok({"create", "other.kdb", "--encrypt"});
        env = saved;
    }
    Ok({"copy-table", Db(), "Orders", "Orders 2026", "--to", "other.kdb"});
    env["KELOTABLE_PASSWORD"] = "other";
    EXPECT_EQ(Ok({"export", "other.kdb", "Orders 2026"}).out, rows);
    env.erase("KELOTABLE_PASSWORD");
    // The source password returns, for the database file only.
    if (GetParam()) env["KELOTABLE_PASSWORD"] = "vol";

    struct Refusal {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string shown_db = GetParam() ? "'shop.kdb'" : "'shop'";
    // A name that differs only in ASCII case clashes with an existing table; each refusal names
    // its problem.
    const Refusal refusals[] = {
        {{"rename-table", Db(), "Orders", "archiv \xC3\xA4"}, "table 'archiv \xC3\xA4' already exists in " + shown_db},
        {{"copy-table", Db(), "Orders", "ARCHIV \xC3\xA4"}, "table 'ARCHIV \xC3\xA4' already exists"},
        {{"copy-table", Db(), "Orders", "Orders 2026", "--to", "other.kdb"}, "table 'Orders 2026' already exists"},
        {{"drop-table", Db(), "Nothing"}, "table 'Nothing' not found in " + shown_db},
        {{"empty-table", Db(), "Nothing"}, "table 'Nothing' not found"},
        {{"export", Db(), "Nothing"}, "table 'Nothing' not found"},
        {{"create-table", Db(), "Orders", "A:INTEGER"}, "table 'Orders' already exists"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.args[0]);
        const Result result = Run(r.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_THAT(result.err, HasSubstr(r.message));
    }
    EXPECT_EQ(Export("Orders"), rows);
    Ok({"empty-table", Db(), "Orders"});
    // An emptied table exports only its header, Id last.
    EXPECT_EQ(Export("Orders"), "Name,Qty,Price,Day,At,Stamp,Ok,Note,Fmt,Pic,Bin,Small,W,F,B,Raw,Big,Wide,Id\n");
    Ok({"drop-table", Db(), "Orders"});
    const Result tables = Ok({"tables", Db()});
    // After drop-table the listing no longer has Orders but keeps the renamed copy.
    EXPECT_THAT(tables.out, Not(HasSubstr("Orders ")));
    EXPECT_THAT(tables.out, HasSubstr("Archiv \xC3\xA4"));
}

TEST_P(KelotableTables, AnEncryptedTableNeedsItsPassword) {
    env["KELOTABLE_TABLE_PASSWORD"] = "table key";
    Ok({"create-table", Db(), "Secret", "Name:STRING:10", "Amount:CURRENCY", "--encrypt"});
    WriteHostFile("rows.csv", "Name,Amount\nrent,950.5\n");
    Ok({"insert", Db(), "Secret", "rows.csv"});
    const std::string rows = Export("Secret");
    EXPECT_EQ(rows, "Name,Amount\nrent,950.5\n");
    env["KELOTABLE_TABLE_PASSWORD"] = "typo";
    // With a wrong table password, each of these reading and writing commands is refused.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"export", Db(), "Secret"},
                                                 {"insert", Db(), "Secret", "rows.csv"},
                                                 {"empty-table", Db(), "Secret"},
                                                 {"add-index", Db(), "Secret", "ByName:Name"},
                                                 {"reindex", Db(), "Secret"}}) {
        SCOPED_TRACE(args[0]);
        const Result r = Run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr("wrong password for table 'Secret'"));
    }
    env.erase("KELOTABLE_TABLE_PASSWORD");
    // Without any table password the message names KELOTABLE_TABLE_PASSWORD.
    const Result none = Run({"export", Db(), "Secret"});
    EXPECT_EQ(none.status, 1);
    EXPECT_THAT(none.err, HasSubstr("KELOTABLE_TABLE_PASSWORD"));
    env["KELOTABLE_TABLE_PASSWORD"] = "table key";
    EXPECT_EQ(Export("Secret"), rows);
    Ok({"add-index", Db(), "Secret", "ByName:Name"});
    // The new index finds the row by its key.
    EXPECT_EQ(Ok({"export", Db(), "Secret", "--index", "ByName", "--key", "rent"}).out, rows);
}

// A table and an index with spaces and non-ASCII letters in their names; physical order b, a,
// c, d, e, f. The index orders by city descending, then quantity descending: d f a b c e (the
// null city last), an order whose positions are not their own inverse.
const std::string kCities = "St\xC3\xA4" "dte \xC3\xA4";
const std::string kByCity = "Nach Stadt \xC3\xA4";

class KelotableIndexes : public KelotableTables {
protected:
    void SetUp() override {
        // Physical order b, a, c, d, e, f with Nr 1 to 6; e has no city, and f's city holds a
        // comma, so it is quoted.
        KelotableTables::SetUp();
        Ok({"create-table", Db(), kCities, "Name:STRING:20", "City:STRING:20", "Qty:INTEGER", "Nr:AUTOINC"});
        WriteHostFile("cities.csv", "Name,City,Qty\nb,Berlin,3\na,Paris,1\nc,Berlin,2\nd,Rome,5\ne,,4\n"
                                    "f,\"Paris, TX\",6\n");
        Ok({"insert", Db(), kCities, "cities.csv"});
    }
    // The names of the rows export writes with extra arguments, in order.
    std::string Names(std::vector<std::string> args) {
        // Exports as TSV and joins each row's first column, the name, skipping the header line:
        // rows b and c give "bc".
        args.insert(args.begin(), {"export", Db(), kCities, "--format", "tsv"});
        std::string names;
        std::istringstream rows(Ok(args).out);
        std::string line;
        for (std::getline(rows, line); std::getline(rows, line);) names += line.substr(0, line.find('\t'));
        return names;
    }
};

TEST_P(KelotableIndexes, AddDropAndReindexWriteTheIndexFile) {
    Ok({"add-index", Db(), kCities, kByCity + ":City,Qty:descending"});
    Ok({"add-index", Db(), kCities, "Name:Name:unique+caseinsensitive"});
    const std::string schema = Ok({"schema", Db(), kCities}).out;
    EXPECT_THAT(schema, ::testing::ContainsRegex(kByCity + " +\\(City desc, Qty desc\\) descending\n"));
    EXPECT_THAT(schema, HasSubstr("Name                     (Name asc nocase) unique, case-insensitive\n"));
    // Descending City, then Qty: Rome (d), "Paris, TX" (f), Paris (a), Berlin 3 (b), Berlin 2 (c),
    // null (e).
    EXPECT_EQ(Names({"--index", kByCity}), "dfabce");
    // Index names are found without regard to ASCII case.
    EXPECT_EQ(Names({"--index", "name"}), "abcdef");
    Ok({"reindex", Db(), kCities});
    // reindex takes the whole table or the named indexes.
    Ok({"reindex", Db(), kCities, "NAME", kByCity});
    EXPECT_EQ(Names({"--index", kByCity}), "dfabce");
    EXPECT_EQ(Run({"check", Db()}).status, 0);
    // drop-index finds the index by a lowercased name too.
    Ok({"drop-index", Db(), kCities, "nach stadt \xC3\xA4"});
    EXPECT_THAT(Ok({"schema", Db(), kCities}).out, Not(HasSubstr("Nach")));
    // Rows added after the index was built are in it.
    WriteHostFile("more.csv", "Name,City,Qty\nB2,x,0\n");
    Ok({"insert", Db(), kCities, "more.csv"});
    // Case-insensitively "b" sorts before "B2", its longer match.
    EXPECT_EQ(Names({"--index", "Name"}), "abB2cdef");
}

TEST_P(KelotableIndexes, ExportFindsKeysAndRangesInIndexOrder) {
    Ok({"add-index", Db(), kCities, kByCity + ":City,Qty:descending"});
    Ok({"add-index", Db(), kCities, "Name:Name:caseinsensitive"});
    struct Case {
        std::vector<std::string> args;
        const char* names;
    };
    // The index order is d f a b c e, and --from and --to follow that order. A key may give fewer
    // fields than the index has; an empty key means null.
    const Case cases[] = {
        {{"--index", kByCity, "--key", "Berlin"}, "bc"},
        {{"--index", kByCity, "--key", "Berlin,2"}, "c"},
        {{"--index", kByCity, "--key", "berlin"}, ""},  // the index minds case
        {{"--index", kByCity, "--key", "\"Paris, TX\""}, "f"},
        {{"--index", kByCity, "--key", ""}, "e"},  // NULL
        {{"--index", kByCity, "--from", "Rome", "--to", "Berlin,2"}, "dfabc"},
        {{"--index", kByCity, "--from", "Paris"}, "abce"},
        {{"--index", kByCity, "--to", "Paris"}, "dfa"},
        {{"--index", kByCity, "--from", "Q", "--to", "Berlin,3"}, "fab"},
        {{"--index", kByCity, "--from", "Berlin", "--to", "Rome"}, ""},  // after each other in index order
        {{"--index", kByCity, "--key", "Lima"}, ""},
        {{"--index", "name", "--key", "B"}, "b"},
        {{"--index", "name", "--from", "B", "--to", "d"}, "bcd"},
        {{"--key", "3"}, "c"},  // without --index: identifiers
        {{"--from", "2", "--to", "4"}, "acd"},
        {{"--from", "6"}, "f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(Names(c.args), c.names);
    }
    EXPECT_EQ(Ok({"export", Db(), kCities, "--index", kByCity, "--key", "Berlin", "--format", "jsonl"}).out,
              "{\"Name\": \"b\", \"City\": \"Berlin\", \"Qty\": 3, \"Nr\": 1}\n"
              "{\"Name\": \"c\", \"City\": \"Berlin\", \"Qty\": 2, \"Nr\": 3}\n");
}

TEST_P(KelotableIndexes, RefusalsLeaveTheIndexesAsTheyWere) {
    Ok({"add-index", Db(), kCities, kByCity + ":City"});
    const std::string schema = Ok({"schema", Db(), kCities}).out;
    struct Refusal {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::string table = "table '" + kCities + "'";
    // Each refusal with its status and part of its message; any command but export must leave the
    // schema as it was.
    const Refusal refusals[] = {
        {{"add-index", Db(), kCities, "Unique City:City:unique"},
         1,
         "cannot add index 'Unique City' to " + table + ": TKeloDataManager.AddIndex - key violation. Table name = \"" +
             kCities + "\". Unique index name = \"Unique City\"."},
        {{"add-index", Db(), kCities, "P:City:primary"}, 1, "key violation"},
        {{"add-index", Db(), kCities, "NACH STADT \xC3\xA4:Name"}, 1, "already exists"},  // ASCII case ignored
        {{"add-index", Db(), kCities, "X:Nope"}, 1, "Field 'Nope' not found"},
        {{"add-index", Db(), kCities, "@Name:Name"}, 2, "a name starting with @ or $ is the engine's own"},
        {{"add-index", Db(), kCities, "$tmp:Name"}, 2, "a name starting with @ or $ is the engine's own"},
        {{"add-index", Db(), kCities, "X"}, 2, "a name and fields are needed"},
        {{"add-index", Db(), kCities, "X:Name:sorted"}, 2, "unknown option sorted"},
        {{"add-index", Db(), "Nothing", "X:Name"}, 1, "table 'Nothing' not found"},
        {{"drop-index", Db(), kCities, "@nr"}, 1, "index '@Nr' orders " + table + " by identifier and cannot be dropped"},
        {{"drop-index", Db(), kCities, "Nope"}, 1, table + " has no index 'Nope'"},
        {{"reindex", Db(), kCities, kByCity, "Nope"}, 1, table + " has no index 'Nope'"},
        {{"export", Db(), kCities, "--index", "Nope"}, 1, table + " has no index 'Nope'"},
        {{"export", Db(), kCities, "--index", kByCity, "--key", "Berlin,2"}, 2,
         "--key 'Berlin,2': 2 values for an index of 1 key field"},
        {{"export", Db(), kCities, "--index", kByCity, "--key", "\"Berlin"}, 2, "a quoted field does not end"},
        {{"export", Db(), kCities, "--key", "x"}, 2, "--key 'x': the identifier: not a whole number"},
        {{"export", Db(), kCities, "--key", "1", "--to", "2"}, 2, "--key cannot go with --from or --to"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        const Result result = Run(r.args);
        EXPECT_EQ(result.status, r.status);
        EXPECT_THAT(result.err, HasSubstr(r.message));
        if (r.args[0] != "export") {  // export only reads
            EXPECT_EQ(Ok({"schema", Db(), kCities}).out, schema);
        }
    }
    EXPECT_EQ(Run({"check", Db()}).status, 0);
}

TEST_P(KelotableIndexes, AnotherProgramHoldingTheDatabaseIsWaitedForThenRefused) {
    // The tables of a directory database are files shared without a lock between programs.
    if (!GetParam()) GTEST_SKIP() << "a directory database has no lock to wait for";
    const std::vector<std::vector<std::string>> writers = {
        {"add-index", Db(), kCities, "ByQty:Qty"}, {"drop-index", Db(), kCities, "ByName"}, {"reindex", Db(), kCities}};
    // ByName is added first so that one writer below has an index to drop.
    Ok({"add-index", Db(), kCities, "ByName:Name"});
    const std::string schema = Ok({"schema", Db(), kCities}).out;
    {
        // A library writer holds the database file, opened with the volume password.
        const OtherProcess writer = Holding(dir.File(Db()), fmOpenReadWrite | fmShareDenyWrite, "vol");
        ASSERT_TRUE(writer.Opened());
        for (std::vector<std::string> args : writers) {
            SCOPED_TRACE(args[0]);
            args.insert(args.end(), {"--wait", "0.2"});
            const Result r = Run(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_THAT(r.err, HasSubstr("the database is in use by another program (waited 0.2 s"));
        }
    }
    {
        // A reader lets others read: a key search goes on, changes wait.
        const OtherProcess reader = Holding(dir.File(Db()), fmOpenRead | fmShareDenyNone, "vol");
        ASSERT_TRUE(reader.Opened());
        EXPECT_EQ(Names({"--index", "ByName", "--key", "c"}), "c");
        const Result r = Run({"reindex", Db(), kCities, "--wait", "0.2"});
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr("the database is in use by another program (waited 0.2 s"));
    }
    // The refused commands left the schema as it was; once the holders are gone, all three go
    // through.
    EXPECT_EQ(Ok({"schema", Db(), kCities}).out, schema);
    for (const std::vector<std::string>& args : writers) Ok(args);
    EXPECT_THAT(Ok({"schema", Db(), kCities}).out, HasSubstr("ByQty"));
}

// The bool parameter names the runs File and Directory.
INSTANTIATE_TEST_SUITE_P(FileAndDirectory, KelotableIndexes, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "File" : "Directory"; });

// KelotableTables is instantiated too, since its own tests run apart from those of
// KelotableIndexes.
INSTANTIATE_TEST_SUITE_P(FileAndDirectory, KelotableTables, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "File" : "Directory"; });

}  // namespace
}  // namespace kelo
