// Recovery of volumes as users meet it: repair after damage to the directory or to names, and
// rebuilds (repair, change of password) that must leave the user's file where and as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "platform/FileSystem.h"
#include "volume/CampaignSupport_test.h"
#include "volume/SampleVolumes.h"
#include "volume/VolumeCheck.h"

namespace kelo {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

class VolumeRecovery : public ::testing::Test {
protected:
    // The normal geometry's sample volume, with every file and folder.
    void Build(const std::string& password = "") {
        password_ = password;
        samples::BuildSampleVolume(path_, samples::kGeometries[1], password, sample_);
    }
    std::unique_ptr<TKSingleFileSystem> Open(std::uint32_t mode = campaign::kReadWrite) const {
        return std::make_unique<TKSingleFileSystem>(path_, mode, false, password_, "", "", ksfsNone, kMinPageSize, 1,
                                                    -1);
    }
    // Rewrites the stored directory record of path (through the directory, so its page stays valid).
    void EditRecord(const std::string& path, const std::function<void(TDirectoryElement&)>& edit) const {
        auto fs = Open();
        TDIRManager& dm = fs->DIRManager();
        const std::int32_t item_no = dm.FindByName(path);
        ASSERT_GE(item_no, 0) << path;
        TDirectoryElement e;
        dm.ReadItem(item_no, e);
        edit(e);
        dm.WriteItem(item_no, e);
    }
    // Every sample file whose path starts with from reads back equal under to + the rest.
    void ExpectFilesMoved(TKSingleFileSystem& fs, const std::string& from, const std::string& to) const {
        for (samples::SampleFile file : sample_.files) {
            if (file.path.rfind(from, 0) != 0) continue;
            file.path = to + file.path.substr(from.size());
            std::string detail;
            EXPECT_EQ(campaign::ReadBack(fs, file, detail), campaign::Outcome::Equal) << file.path << detail;
        }
    }
    std::vector<std::string> Listing(TKSingleFileSystem& fs, const std::string& pattern) const {
        std::vector<std::string> names;
        TSearchRec rec;
        for (std::int32_t r = fs.FindFirst(pattern, faAnyFile, rec); r == 0; r = fs.FindNext(rec))
            names.push_back(rec.Name);
        fs.FindClose(rec);
        return names;
    }

    TempDirectory dir_{"kelo-recovery"};
    std::string path_ = dir_.File("v.kdb");
    std::string password_;
    samples::SampleVolume sample_ = samples::MakeSampleVolume(4096 - 32, false);
};

TEST_F(VolumeRecovery, FolderRecordNamedDotDotIsReportedHiddenAndRepairedUnderAValidName) {
    Build("secret");
    const std::int32_t a_no = Open(campaign::kReadShared)->DIRManager().FindByName("a");
    EditRecord("a", [](TDirectoryElement& e) { e.FileName = ".."; });
    {
        auto fs = Open(campaign::kReadShared);
        EXPECT_THAT(Listing(*fs, "*"), (std::vector<std::string>{"c", "empty", "readme.txt"}));
        EXPECT_FALSE(fs->FileExists("..\\one.bin"));  // ".." still means the parent
    }
    EXPECT_THAT(CheckVolume(path_, password_).Problems, Contains("\"\\..\" has an invalid name: \"..\""));

    std::string log;
    ASSERT_TRUE(Open()->Repair(log, false)) << log;
    const std::string restored = "\\record " + std::to_string(a_no);
    EXPECT_EQ(log, "Entry \"\\..\" restored as \"" + restored + "\"\r\n");
    EXPECT_TRUE(CheckVolume(path_, password_).Clean());
    auto fs = Open(campaign::kReadShared);
    ExpectFilesMoved(*fs, "a\\", restored.substr(1) + "\\");
    ExpectFilesMoved(*fs, "c\\", "c\\");
}

// Every live file of a volume by its full path, with its content (files with their own password
// are read with it when it is one of the sample's).
std::map<std::string, std::string> AllFiles(TKSingleFileSystem& fs, const samples::SampleVolume& sample) {
    std::map<std::string, std::string> files;
    TDIRManager& dm = fs.DIRManager();
    for (std::int32_t n = 0; n < dm.ItemCount(); ++n) {
        const TDirectoryElement& e = dm.DIR().Item(n);
        if (e.IsDeleted || e.IsFolder) continue;
        const std::string path = dm.GetFullFilePath(n);
        std::string password;
        for (const samples::SampleFile& f : sample.files)
            if ("\\" + f.path == path) password = f.password;
        const std::int32_t h = fs.FileOpen(path, fmOpenRead, password);
        std::string content(static_cast<std::size_t>(e.FileSize), '\0');
        std::int32_t got = -1;
        try {
            if (h >= 0) got = fs.FileRead(h, content.data(), static_cast<std::int32_t>(e.FileSize));
        } catch (const FileDamaged&) {
        }
        if (h >= 0) fs.FileClose(h);
        if (got == static_cast<std::int32_t>(e.FileSize)) files[path] = content;
    }
    return files;
}

// One damaged byte in a directory page no longer loses the volume: repair keeps every record that
// still reads, puts what hung below a lost folder and every file whose record was lost into
// "\lost+found", and every file without a password of its own comes back whole.
TEST_F(VolumeRecovery, DamagedDirectoryPageIsSalvagedAndLostFilesRecovered) {
    struct Case {
        const char* name;
        std::string password;
        std::int32_t record;        // whose IsDeleted byte is flipped (0x40: no longer a flag)
        std::string expected_path;  // where the damage puts a file; "" when no single place is sure
    };
    // Records: folders a, a\b, c, empty (0..3), then the files in the sample's order (4..).
    const Case cases[] = {
        {"plain, a folder record", "", 1, "\\lost+found\\folder 1\\several.bin"},
        {"plain, a file record", "", 5, "\\lost+found\\page "},
        {"encrypted: the rest of the page deciphers to garbage", "secret", 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path_);
        Build(c.password);
        std::int32_t page_no = 0;
        {
            auto fs = Open(campaign::kReadShared);
            page_no = fs->DIRManager().GetDIRPageMap()[0];
        }
        const std::int64_t at = 280 + std::int64_t{page_no} * 4096 + 32 + 512 * c.record + 221;
        std::string bytes = samples::ReadHostFile(path_);
        bytes[static_cast<std::size_t>(at)] ^= 0x40;
        samples::WriteHostFile(path_, bytes);
        EXPECT_THROW(Open(), Exception) << "the directory no longer loads";

        std::string log;
        {
            auto fs = TKSingleFileSystem::OpenForRepair(path_, password_);
            EXPECT_TRUE(fs->ReadOnly()) << "nothing is written through a salvaged directory";
            EXPECT_EQ(fs->FileOpen("readme.txt", kFileModeCreate), -1);
            ASSERT_TRUE(fs->Repair(log, false)) << log;
        }
        EXPECT_THAT(log, HasSubstr("Directory damaged: TDIRManager.Load - "));
        EXPECT_THAT(log, HasSubstr("Directory page " + std::to_string(page_no) + " is damaged: "));
        const VolumeCheckReport report = CheckVolume(path_, password_);
        EXPECT_TRUE(report.Clean()) << ::testing::PrintToString(report.Problems);

        auto fs = Open(campaign::kReadShared);
        const std::map<std::string, std::string> files = AllFiles(*fs, sample_);
        const std::size_t d = 4096 - 32;
        for (const samples::SampleFile& original : sample_.files) {
            if (!original.password.empty() || original.content.empty()) continue;
            // Under its own record the file is whole; found by its page map alone it has whole pages.
            const auto found = std::find_if(files.begin(), files.end(), [&](const auto& f) {
                return f.second == original.content ||
                       (f.first.rfind("\\lost+found\\page ", 0) == 0 &&
                        f.second.size() == (original.content.size() + d - 1) / d * d &&
                        f.second.compare(0, original.content.size(), original.content) == 0);
            });
            EXPECT_NE(found, files.end()) << original.path << " is lost; log:\n" << log;
        }
        if (!c.expected_path.empty()) {
            EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const auto& f) {
                return f.first.rfind(c.expected_path, 0) == 0;
            })) << log;
        }
    }
}

// What a rebuild leaves in a folder: every name in it, sorted.
std::vector<std::string> FolderNames(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Rebuilds replace the real file behind a link, keep its permissions and owner, and never leave
// the rebuilt copy lying around.
TEST_F(VolumeRecovery, RebuildsReplaceTheFileBehindALinkAndKeepItsModeAndOwner) {
    const std::string data = dir_.File("data");
    std::filesystem::create_directory(data);
    path_ = data + "/real kdb \xE9t\xE9.kdb";  // Latin-1 bytes and a space in the name
    Build();
    const std::string link = dir_.File("link.kdb");
    std::filesystem::create_symlink(OsPath(path_), link);
    ASSERT_EQ(chmod(OsPath(path_).c_str(), 0640), 0);
    const bool root = getuid() == 0;
    if (root) {
        ASSERT_EQ(chown(OsPath(path_).c_str(), 4242, 4343), 0);
    }

    const auto expect_in_place = [&](const char* step) {
        SCOPED_TRACE(step);
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_EQ(FolderNames(dir_.Path()), (std::vector<std::string>{"data", "link.kdb"}));
        EXPECT_EQ(FolderNames(data).size(), 1u) << "no rebuilt copy or journal stays";
        const auto info = GetDiskFileInfo(path_);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->mode, 0640u);
        if (root) {
            EXPECT_EQ(info->owner, 4242u);
            EXPECT_EQ(info->group, 4343u);
        }
    };
    {
        TKSingleFileSystem fs(link, campaign::kReadWrite, false, "", "", "", ksfsNone, kMinPageSize, 1, -1);
        ASSERT_TRUE(fs.ChangeEncryption("new secret", "", ""));
        expect_in_place("passwd");
        std::string log;
        ASSERT_TRUE(fs.Repair(log, false)) << log;
        expect_in_place("repair");
    }
    EXPECT_TRUE(IsKSFSFileEncrypted(path_)) << "the real file was encrypted, not a copy beside the link";
    password_ = "new secret";
    EXPECT_TRUE(CheckVolume(link, password_).Clean());
    auto fs = Open(campaign::kReadShared);
    ExpectFilesMoved(*fs, "", "");
}

// A volume appended to a program is rebuilt behind the same program.
TEST_F(VolumeRecovery, RebuildsKeepTheProgramInFrontOfAVolume) {
    Build("secret");
    const std::string stub = dir_.File("stub.bin"), sfx = dir_.File("app.bin");
    const std::string program = "#!program " + samples::SampleBytes(9, 70000);
    samples::WriteHostFile(stub, program);
    MakeSFX(path_, stub, sfx);
    path_ = sfx;
    {
        auto fs = Open();
        std::string log;
        ASSERT_TRUE(fs->Repair(log, false)) << log << " code " << fs->LastError();
        ASSERT_TRUE(fs->ChangeEncryption("", "", "")) << fs->LastError();
        EXPECT_FALSE(fs->Encrypted());
    }
    password_.clear();
    EXPECT_EQ(samples::ReadHostFile(sfx).substr(0, program.size()), program);
    EXPECT_TRUE(CheckVolume(sfx, "").Clean());
    EXPECT_EQ(FolderNames(dir_.Path()), (std::vector<std::string>{"app.bin", "stub.bin", "v.kdb"}));
    auto fs = Open(campaign::kReadShared);
    ExpectFilesMoved(*fs, "", "");
}

// passwd removing encryption, killed at each step of its rebuild (each progress call, until one
// too many lets it finish) and at random moments: the next writable opening finds the encrypted
// volume or the plain one, and no plain copy anywhere else.
TEST_F(VolumeRecovery, KilledPasswdLeavesTheOldOrTheNewVolumeAndNoPlainCopy) {
    const std::string marker = "PLAIN-TEXT-MARKER-0123456789";
    sample_.files.push_back({"marker.txt", marker + samples::SampleBytes(3, 9000) + marker, ""});
    const int random_kills = campaign::Scale(6, 3, 60);
    std::mt19937 random(12);
    int old_seen = 0, new_seen = 0;
    bool finished = false;
    for (std::int32_t k = 0, random_left = random_kills; !finished || random_left > 0; ++k) {
        const bool at_step = !finished;
        if (!at_step) --random_left;
        SCOPED_TRACE(at_step ? "killed at progress call " + std::to_string(k) : "killed at random");
        ASSERT_LT(k, 1000) << "the rebuild never finished";
        std::filesystem::remove_all(dir_.Path());
        std::filesystem::create_directory(dir_.Path());
        Build("old secret");
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            TKSingleFileSystem fs(path_, campaign::kReadWrite, false, "old secret", "", "", ksfsNone, kMinPageSize, 1,
                                  -1);
            std::int32_t calls = 0;
            fs.OnProgress = [&](TKSingleFileSystem&, double, bool&) {
                if (at_step && calls++ == k) raise(SIGKILL);
            };
            fs.ChangeEncryption("", "", "");
            _exit(0);
        }
        if (!at_step) {
            usleep(static_cast<useconds_t>(random() % 40000));
            kill(pid, SIGKILL);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (at_step && WIFEXITED(status)) finished = true;  // k was past the last step

        const bool encrypted = IsKSFSFileEncrypted(path_);
        password_ = encrypted ? "old secret" : "";
        (encrypted ? old_seen : new_seen)++;
        {
            auto fs = Open();  // the next writable opening cleans up
            std::string detail;
            EXPECT_EQ(campaign::ReadBack(*fs, sample_.files.back(), detail), campaign::Outcome::Equal) << detail;
        }
        EXPECT_TRUE(CheckVolume(path_, password_).Clean());
        for (const std::string& name : FolderNames(dir_.Path())) {
            if (!encrypted && name == "v.kdb") continue;
            EXPECT_EQ(samples::ReadHostFile(dir_.File(name)).find(marker), std::string::npos) << name;
        }
    }
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);
}

// passwd and repair of a volume in several parts, killed before each change of a directory
// entry they make (the swap of the rebuilt volume among them): the volume's name always holds the
// old or the new volume, which the next writable opening finds whole, and after that opening
// nothing but the volume's parts is left in its folder.
TEST_F(VolumeRecovery, KilledRebuildOfAVolumeInPartsKeepsItsName) {
    const struct {
        const char* name;
        std::string new_password;
    } kCases[] = {{"passwd", "new secret"}, {"repair", "old secret"}};
    constexpr std::int64_t kPartSize = 280 + 8 * 4096;
    for (const auto& c : kCases) {
        int old_seen = 0, new_seen = 0;
        bool finished = false;
        for (int k = 0; !finished; ++k) {
            SCOPED_TRACE(std::string(c.name) + " killed before change " + std::to_string(k));
            ASSERT_LT(k, 200) << "the rebuild never finished";
            std::filesystem::remove_all(dir_.Path());
            std::filesystem::create_directory(dir_.Path());
            samples::BuildSampleVolume(path_, samples::kGeometries[1], "old secret", sample_, kPartSize);
            struct stat before {};
            ASSERT_EQ(stat(OsPath(path_).c_str(), &before), 0);
            std::fflush(nullptr);
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                TKSingleFileSystem fs(path_, campaign::kReadWrite, false, "old secret", "", "", ksfsNone, kMinPageSize,
                                      1, -1);
                int changes = 0;
                SetDiskChangeHook([&](const std::string&) {
                    if (changes++ == k) raise(SIGKILL);
                });
                std::string log;
                const bool done = c.new_password == "old secret" ? fs.Repair(log, false)
                                                                 : fs.ChangeEncryption(c.new_password, "", "");
                _exit(done ? 0 : 3);
            }
            int status = 0;
            waitpid(pid, &status, 0);
            if (WIFEXITED(status)) {
                ASSERT_EQ(WEXITSTATUS(status), 0) << "the rebuild failed";
                finished = true;
            }
            struct stat after {};
            ASSERT_EQ(stat(OsPath(path_).c_str(), &after), 0) << "the volume's name is missing";
            if (!finished) ++(after.st_ino == before.st_ino ? old_seen : new_seen);
            password_ = IsKSFSPasswordValid(path_, c.new_password) ? c.new_password : "old secret";
            std::size_t parts = 0;
            {
                auto fs = Open();  // the next writable opening cleans up
                EXPECT_FALSE(fs->ReadOnly()) << fs->OpenProblem();
                parts = fs->PageFileManager().File().PartCount();
                ExpectFilesMoved(*fs, "", "");
            }
            EXPECT_GT(parts, 2u);
            EXPECT_TRUE(CheckVolume(path_, password_).Clean());
            EXPECT_EQ(FolderNames(dir_.Path()).size(), parts)
                << "files beside the volume's parts: " << ::testing::PrintToString(FolderNames(dir_.Path()));
            if (HasFailure()) return;
        }
        EXPECT_GT(old_seen, 0) << c.name;
        EXPECT_GT(new_seen, 0) << c.name << ": no kill came after the swap";
    }
}

}  // namespace
}  // namespace kelo
