// Recovery of volumes as users meet it: repair after damage to the directory or to names, and
// rebuilds (repair, change of password) that must leave the user's file where and as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace kelo
