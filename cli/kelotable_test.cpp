// End to end: runs the built kelotable tool in a temporary directory, with standard input not a
// terminal, as a script would.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/FileSystem.h"

namespace kelo {
namespace {

using ::testing::HasSubstr;

struct Result {
    int status = -1;
    std::string out, err;
};

std::string ReadAll(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    return text;
}

class KelotableTool : public ::testing::Test {
protected:
    TempDirectory dir{"kelotable"};
    std::map<std::string, std::string> env;

    // Runs the tool in the temporary directory; stdin is /dev/null, stdout and stderr captured.
    Result Run(const std::vector<std::string>& args) {
        int out_pipe[2], err_pipe[2];
        EXPECT_EQ(pipe(out_pipe), 0);
        EXPECT_EQ(pipe(err_pipe), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            const int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, 0);
            dup2(out_pipe[1], 1);
            dup2(err_pipe[1], 2);
            close(out_pipe[0]);
            close(err_pipe[0]);
            if (chdir(dir.Path().c_str()) != 0) _exit(127);
            unsetenv("KELOTABLE_PASSWORD");
            unsetenv("KELOTABLE_NEW_PASSWORD");
            unsetenv("KELOTABLE_ANSWER");
            for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(KELOTABLE_BINARY)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(KELOTABLE_BINARY, argv.data());
            _exit(127);
        }
        close(out_pipe[1]);
        close(err_pipe[1]);
        Result r;
        r.out = ReadAll(out_pipe[0]);  // the tool's outputs are small: read one after the other
        r.err = ReadAll(err_pipe[0]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return r;
    }

    void WriteHostFile(const std::string& name, const std::string& content) {
        std::ofstream(dir.File(name), std::ios::binary) << content;
    }
    std::string ReadHostFile(const std::string& name) {
        std::ifstream in(dir.File(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static std::string Pattern(std::size_t size, unsigned seed) {
        std::string s(size, '\0');
        for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + (i >> 9)) & 0xFF);
        return s;
    }
};

TEST_F(KelotableTool, UsageErrorsExitWithTwo) {
    EXPECT_EQ(Run({}).status, 2);
    EXPECT_EQ(Run({"frobnicate"}).status, 2);
    EXPECT_EQ(Run({"create"}).status, 2);
    Result r = Run({"create", "a.kdb", "--mode", "huge"});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("kelotable: --mode must be"));
    EXPECT_EQ(Run({"ls", "--help"}).status, 0);
}

TEST_F(KelotableTool, PlainDatabaseRoundTrip) {
    ASSERT_EQ(Run({"create", "db.kdb"}).status, 0);
    EXPECT_EQ(Run({"create", "db.kdb"}).status, 1);  // never replaced without --force
    const std::string big = Pattern(300000, 1), small = "hello, volume\n";
    WriteHostFile("big.bin", big);
    WriteHostFile("small.txt", small);
    ASSERT_EQ(Run({"put", "db.kdb", "big.bin", "data/blobs/big.bin"}).status, 0);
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
    Result cat = Run({"get", "db.kdb", "small.txt", "-"});
    EXPECT_EQ(cat.out, small);

    ASSERT_EQ(Run({"mv", "db.kdb", "small.txt", "data/renamed.txt"}).status, 0);
    ASSERT_EQ(Run({"rm", "db.kdb", "data/blobs/big.bin"}).status, 0);
    EXPECT_EQ(Run({"get", "db.kdb", "data/blobs/big.bin", "x"}).status, 1);
    EXPECT_EQ(Run({"get", "db.kdb", "data/renamed.txt", "-"}).out, small);

    Result check = Run({"check", "db.kdb"});
    EXPECT_EQ(check.status, 0) << check.out;
    Result info = Run({"info", "db.kdb"});
    EXPECT_EQ(info.status, 0);
    EXPECT_THAT(info.out, HasSubstr("Page size:          4096"));
    EXPECT_THAT(info.out, HasSubstr("Encrypted:          no"));
}

TEST_F(KelotableTool, ReadingCommandsLeaveTheFileUnchanged) {
    ASSERT_EQ(Run({"create", "db.kdb", "--mode", "compact"}).status, 0);
    WriteHostFile("f.bin", Pattern(5000, 2));
    ASSERT_EQ(Run({"put", "db.kdb", "f.bin", "dir/f.bin"}).status, 0);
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
    EXPECT_EQ(Run({"get", "db.kdb", "f.txt", "-", "--password-file", "pw.txt"}).out, Pattern(10000, 3));

    // Remove the encryption: afterwards no password is needed and the content is unchanged.
    env["KELOTABLE_PASSWORD"] = "s3cret pass";
    env["KELOTABLE_NEW_PASSWORD"] = "";
    ASSERT_EQ(Run({"passwd", "db.kdb"}).status, 0);
    env.clear();
    EXPECT_THAT(Run({"info", "db.kdb"}).out, HasSubstr("Encrypted:          no"));
    EXPECT_EQ(Run({"get", "db.kdb", "f.txt", "-"}).out, Pattern(10000, 3));
    EXPECT_EQ(Run({"check", "db.kdb"}).status, 0);
}

TEST_F(KelotableTool, CheckReportsDamageAndRepairDropsTheDamagedFile) {
    ASSERT_EQ(Run({"create", "db.kdb"}).status, 0);
    WriteHostFile("a.bin", Pattern(20000, 4));
    WriteHostFile("b.bin", Pattern(20000, 5));
    ASSERT_EQ(Run({"put", "db.kdb", "a.bin"}).status, 0);
    ASSERT_EQ(Run({"put", "db.kdb", "b.bin"}).status, 0);

    // Flip one byte inside a data page of a.bin: find its first bytes in the file.
    std::string image = ReadHostFile("db.kdb");
    const std::size_t at = image.find(Pattern(20000, 4).substr(0, 64));
    ASSERT_NE(at, std::string::npos);
    image[at + 100] = static_cast<char>(image[at + 100] ^ 0x5A);
    std::ofstream(dir.File("db.kdb"), std::ios::binary | std::ios::trunc) << image;

    Result check = Run({"check", "db.kdb"});
    EXPECT_EQ(check.status, 1);
    EXPECT_FALSE(check.out.empty());
    Result get = Run({"get", "db.kdb", "a.bin", "a.out"});
    EXPECT_EQ(get.status, 1);
    EXPECT_THAT(get.err, HasSubstr("damaged"));
    EXPECT_FALSE(DiskFileExists(dir.File("a.out")));  // no half copy left behind
    EXPECT_EQ(Run({"get", "db.kdb", "b.bin", "-"}).out, Pattern(20000, 5));

    Result repair = Run({"repair", "db.kdb", "--delete-corrupted"});
    EXPECT_EQ(repair.status, 0) << repair.err;
    EXPECT_THAT(repair.out, HasSubstr("a.bin"));
    EXPECT_EQ(Run({"check", "db.kdb"}).status, 0);
    EXPECT_EQ(Run({"get", "db.kdb", "b.bin", "-"}).out, Pattern(20000, 5));
    EXPECT_EQ(Run({"get", "db.kdb", "a.bin", "-"}).status, 1);
}

TEST_F(KelotableTool, SfxOpensAsTheSameDatabase) {
    ASSERT_EQ(Run({"create", "db.kdb"}).status, 0);
    WriteHostFile("f.txt", "inside the program\n");
    ASSERT_EQ(Run({"put", "db.kdb", "f.txt"}).status, 0);
    WriteHostFile("stub.bin", Pattern(7777, 6));
    ASSERT_EQ(Run({"sfx", "db.kdb", "stub.bin", "app.bin"}).status, 0);
    EXPECT_EQ(Run({"get", "app.bin", "f.txt", "-"}).out, "inside the program\n");
    EXPECT_EQ(Run({"sfx", "db.kdb", "stub.bin", "db.kdb"}).status, 1);  // never onto a source
    EXPECT_EQ(Run({"get", "db.kdb", "f.txt", "-"}).out, "inside the program\n");
}

}  // namespace
}  // namespace kelo
