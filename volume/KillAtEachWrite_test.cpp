// Kill at each write: a child process runs one structural change of a volume and dies at its
// n-th write to a part file (cut half-way, or just after the write is whole), for every n until
// the change completes. After each death the volume must check with at most leaked pages, open
// for writing, show each file in its old or its new state, and check clean after a repair. The changes: growth of a
// compact volume past a free-space map page (page 4,097), a shrink that deletes the last part of a multi-part volume,
// a put that replaces a file, and a put into a volume behind a program stub whose header crosses a 4 KiB boundary of
// the file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "volume/CampaignSupport_test.h"
#include "volume/VolumeCheck.h"

namespace kelo {
namespace {

using samples::SampleBytes;

constexpr int kKilledExit = 77;

// The writer's kill switch, set in the child only: which write ends it, and how.
int g_writes = 0;
int g_kill_at = 0;
bool g_cut_half = false;
bool g_cut_at_boundary = false;

// How much of a write reaches the file before the kill: half, or where the kernel may stop a
// killed writer's write, at the first 4 KiB boundary of the file inside it (when there is one).
std::size_t CutAt(std::int64_t offset, std::size_t count) {
    constexpr std::int64_t kCachePage = 4096;
    const std::int64_t boundary = (offset / kCachePage + 1) * kCachePage;
    if (g_cut_at_boundary && boundary < offset + static_cast<std::int64_t>(count))
        return static_cast<std::size_t>(boundary - offset);
    return count / 2;
}

// An OsFile that counts writes and size changes and ends the process at the chosen one: a write
// moves half its bytes (or all of them) first, a size change happens (or not) first.
class KillingFile final : public OsFile {
public:
    explicit KillingFile(std::unique_ptr<OsFile> inner) : inner_(std::move(inner)) {}
    std::size_t ReadAt(std::int64_t offset, void* buffer, std::size_t count) override {
        return inner_->ReadAt(offset, buffer, count);
    }
    std::size_t WriteAt(std::int64_t offset, const void* buffer, std::size_t count) override {
        if (++g_writes != g_kill_at) return inner_->WriteAt(offset, buffer, count);
        inner_->WriteAt(offset, buffer, g_cut_half ? CutAt(offset, count) : count);
        _exit(kKilledExit);
    }
    std::int64_t Size() override { return inner_->Size(); }
    void SetSize(std::int64_t size) override {
        if (++g_writes == g_kill_at) {
            if (!g_cut_half) inner_->SetSize(size);
            _exit(kKilledExit);
        }
        inner_->SetSize(size);
    }
    void Flush() override { inner_->Flush(); }

private:
    std::unique_ptr<OsFile> inner_;
};

constexpr std::uint32_t kReadWrite = campaign::kReadWrite;

std::unique_ptr<TKSingleFileSystem> OpenExisting(const std::string& path, std::uint32_t mode) {
    return std::make_unique<TKSingleFileSystem>(path, mode, false, "", "", "", ksfsNone, kMinPageSize, 1, -1);
}

std::string ReadFile(TKSingleFileSystem& fs, const std::string& name) {
    const std::int32_t h = fs.FileOpen(name, campaign::kReadShared);
    if (h < 0) return "<cannot open>";
    const campaign::OpenHandle closer(fs, h);
    std::string out(static_cast<std::size_t>(fs.FileSeek(h, 0, 2)), '\0');
    fs.FileSeek(h, 0, 0);
    try {
        if (fs.FileRead(h, out.data(), static_cast<std::int32_t>(out.size())) != static_cast<std::int32_t>(out.size()))
            return "<short>";
    } catch (const FileDamaged&) {
        return "<unreadable>";
    }
    return out;
}

void Write(TKSingleFileSystem& fs, std::int32_t h, const std::string& content, std::size_t chunk) {
    for (std::size_t at = 0; at < content.size(); at += chunk) {
        const auto n = static_cast<std::int32_t>(std::min(chunk, content.size() - at));
        if (fs.FileWrite(h, content.data() + at, n) != n) throw std::runtime_error("write refused");
    }
}

struct Scenario {
    const char* name;
    std::int32_t page_size;
    std::int32_t extent_page_count;
    std::int64_t part_size;
    std::function<void(TKSingleFileSystem&)> build;  // the volume before the change
    std::function<void(TKSingleFileSystem&)> change;
    // The files and the contents each may show after a kill: old or new state.
    std::vector<std::pair<std::string, std::vector<std::string>>> allowed;
    // Bytes of a program in front of the volume (0: none); a cut write then ends at a 4 KiB
    // boundary where it crosses one.
    std::int64_t stub_size = 0;
};

const std::string kFill = SampleBytes(1, 4060 * 512);  // a compact volume up to about page 4,090
const std::string kGrow = SampleBytes(2, 40 * 512 + 7);
const std::string kKeep = SampleBytes(3, 3 * 4064);
const std::string kBig = SampleBytes(4, 19 * 4064 + 100);
const std::string kOld = SampleBytes(5, 10 * 4064 + 1);
const std::string kNew = SampleBytes(6, 14 * 4064 + 33);

std::vector<Scenario> Scenarios() {
    const auto put = [](TKSingleFileSystem& fs, const std::string& name, const std::string& content) {
        const std::int32_t h = fs.FileOpen(name, kFileModeCreate);
        if (h < 0) throw std::runtime_error("cannot create " + name);
        Write(fs, h, content, 1 << 20);
        fs.FileClose(h);
    };
    return {
        {"growth past a free-space map page", 544, 2, -1,
         [=](TKSingleFileSystem& fs) { put(fs, "fill.bin", kFill); },
         [=](TKSingleFileSystem& fs) { put(fs, "grow.bin", kGrow); },
         {{"fill.bin", {kFill}}, {"grow.bin", {"<absent>", "", kGrow}}}},  // created empty, then written
        // 8 pages per part: the shrink frees the last used page and the part after it goes.
        {"multi-part shrink", 4096, 8, 280 + 8 * 4096,
         [=](TKSingleFileSystem& fs) {
             put(fs, "keep.bin", kKeep);
             put(fs, "big.bin", kBig);
         },
         [](TKSingleFileSystem& fs) {
             const std::int32_t h = fs.FileOpen("big.bin", fmOpenReadWrite);
             if (fs.FileSetSize(h, 4064) != 4064) throw std::runtime_error("shrink refused");
             fs.FileClose(h);
         },
         {{"keep.bin", {kKeep}}, {"big.bin", {kBig, kBig.substr(0, 4064)}}}},
        {"replacing put", 4096, 8, -1,
         [=](TKSingleFileSystem& fs) { put(fs, "doc.bin", kOld); },
         [](TKSingleFileSystem& fs) {
             const std::int32_t h = fs.BeginFileReplace("doc.bin");
             if (h < 0) throw std::runtime_error("replace refused");
             Write(fs, h, kNew, 65536);
             if (!fs.CommitFileReplace(h)) throw std::runtime_error("commit refused");
         },
         {{"doc.bin", {kOld, kNew}}}},
        // The volume header lies at 4,076 to 4,331: a cut write of it keeps only its first 20
        // bytes (its checksum among them) new.
        {"put behind a stub", 4096, 8, -1,
         [=](TKSingleFileSystem& fs) { put(fs, "keep.bin", kKeep); },
         [=](TKSingleFileSystem& fs) { put(fs, "doc.bin", kOld); },
         {{"keep.bin", {kKeep}}, {"doc.bin", {"<absent>", "", kOld}}},
         4096 - 280 - 20},
    };
}

// Runs the change in a child that dies at write kill_at; returns the child's exit code.
int RunChild(const Scenario& s, const std::string& path, int kill_at, bool cut_half) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        try {
            auto fs = OpenExisting(path, kReadWrite);
            TKSFSHugeFile& file = fs->PageFileManager().File();
            for (std::size_t i = 0; i < file.PartCount(); ++i)
                dynamic_cast<TKSFSDiskFile&>(file.PartFile(i)).WrapHandle(
                    [](std::unique_ptr<OsFile> inner) { return std::make_unique<KillingFile>(std::move(inner)); });
            g_writes = 0;
            g_kill_at = kill_at;
            g_cut_half = cut_half;
            g_cut_at_boundary = s.stub_size > 0;
            s.change(*fs);
            fs.reset();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "writer: %s\n", e.what());
            _exit(5);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::size_t FileCount(const std::string& dir) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) count += entry.is_regular_file() ? 1 : 0;
    return count;
}

void ExpectOnlyLeaks(const std::string& path, const char* when) {
    for (const std::string& problem : CheckVolume(path, "").Problems)
        EXPECT_NE(problem.find("leaked"), std::string::npos) << when << ": " << problem;
}

void Judge(const Scenario& s, const std::string& path) {
    ExpectOnlyLeaks(path, "after the kill");
    std::unique_ptr<TKSingleFileSystem> fs;
    ASSERT_NO_THROW(fs = OpenExisting(path, kReadWrite));
    EXPECT_FALSE(fs->ReadOnly()) << fs->OpenProblem();
    for (const auto& [name, contents] : s.allowed) {
        const std::string got = fs->FileExists(name) ? ReadFile(*fs, name) : "<absent>";
        EXPECT_NE(std::find(contents.begin(), contents.end(), got), contents.end())
            << name << " shows " << got.size() << " bytes that are neither its old nor its new state";
    }
    TSearchRec rec;
    for (std::int32_t r = fs->FindFirst("\\*", faAnyFile, rec); r == 0; r = fs->FindNext(rec))
        EXPECT_TRUE(rec.Name.rfind("~kelo-put-", 0) != 0) << rec.Name;
    fs->FindClose(rec);
    fs.reset();
    ExpectOnlyLeaks(path, "after the next writable open");
    // A repair gives the leaked space back, or keeps what was written of a file whose record a
    // kill lost: never pages that were taken but not written, as damage or as zeros.
    std::string log;
    ASSERT_NO_THROW(fs = OpenExisting(path, kReadWrite));
    ASSERT_TRUE(fs->Repair(log, false)) << log;
    EXPECT_EQ(log.find("damaged"), std::string::npos) << log;
    fs.reset();
    const VolumeCheckReport repaired = CheckVolume(path, "");
    EXPECT_TRUE(repaired.Clean()) << "after the repair: " << (repaired.Problems.empty() ? "" : repaired.Problems[0]);
}

TEST(KillAtEachWrite, EveryKillLeavesOldOrNewState) {
    const auto scratch = campaign::ScratchDirectory("kelo-kill-each");
    const std::string work = scratch->File("work"), model = scratch->File("model");
    // Under the sanitizers every other kill point is tried, cut half-way only.
    const int stride = campaign::kSanitized ? 2 : 1;
    for (const Scenario& s : Scenarios()) {
        SCOPED_TRACE(s.name);
        std::filesystem::remove_all(model);
        std::filesystem::create_directories(model);
        const std::string model_path = model + "/vol.kdb";
        const std::string plain_path = s.stub_size > 0 ? scratch->File("plain.kdb") : model_path;
        {
            TKSingleFileSystem fs(plain_path, kFileModeCreate, false, "", "", "", ksfsNone, s.page_size,
                                  s.extent_page_count, s.part_size);
            s.build(fs);
        }
        if (s.stub_size > 0) {
            const std::string stub = scratch->File("program");
            samples::WriteHostFile(stub, std::string(static_cast<std::size_t>(s.stub_size), 'P'));
            MakeSFX(plain_path, stub, model_path);
            ASSERT_TRUE(DeleteKSFSFile(plain_path));
        }
        const std::string path = work + "/vol.kdb";
        const auto fresh = [&] {
            std::filesystem::remove_all(work);
            std::filesystem::copy(model, work);
        };
        // The change runs whole once: it must work, and the shrink must delete a part.
        fresh();
        ASSERT_EQ(RunChild(s, path, -1, false), 0);
        if (s.part_size > 0) {
            EXPECT_LT(FileCount(work), FileCount(model)) << "the shrink deleted no part";
        }
        Judge(s, path);
        int kills = 0, writes = 0;
        for (int kill_at = 1;; kill_at += stride) {
            bool completed = false;
            for (const bool cut_half : {true, false}) {
                if (campaign::kSanitized && !cut_half) continue;
                SCOPED_TRACE("killed at write " + std::to_string(kill_at) + (cut_half ? " cut half-way" : " once whole"));
                fresh();
                const int code = RunChild(s, path, kill_at, cut_half);
                ASSERT_TRUE(code == 0 || code == kKilledExit) << "writer exit " << code;
                if (code == 0) {
                    completed = true;
                    writes = kill_at - 1;
                    break;
                }
                ++kills;
                Judge(s, path);
                if (HasFailure()) return;
            }
            if (completed) break;
        }
        // Counted in writes, not kills: the sanitizer form tries fewer kills per write.
        EXPECT_GT(writes, 5) << "the change wrote too little to be interrupted";
        std::printf("%s: killed at %d points\n", s.name, kills);
    }
}

}  // namespace
}  // namespace kelo
