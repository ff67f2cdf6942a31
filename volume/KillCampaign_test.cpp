// Kill campaign: a child process runs a known sequence of file operations on a volume (puts,
// replacing puts, appends, shrinks, renames, deletes), reporting each completed operation through
// a pipe before the next begins, and is killed with SIGKILL at a random moment. Afterwards the
// volume must open for writing; CheckVolume may report leaked pages and nothing else; every
// completed operation must show; the operation in flight must show either its old or (part of)
// its new state, a replacing put its old or its whole new content; and a repair must leave a
// volume that checks clean with the same files. The volumes: each geometry plain and encrypted,
// a compact volume just below its second free-space map page (page 4,097), and volumes split
// into small part files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileSystem.h"
#include "volume/CampaignSupport_test.h"
#include "volume/PageJournal.h"
#include "volume/VolumeCheck.h"

namespace kelo {
namespace {

using samples::SampleBytes;

struct Op {
    enum Type : std::uint8_t { Put, Append, Shrink, Rename, Delete } type = Put;
    std::string path;
    std::string new_path;   // Rename
    std::string content;    // Put: the content; Append: the bytes appended
    std::int64_t size = 0;  // Shrink
    std::vector<std::int32_t> chunks;  // Put / Append: the sizes of the FileWrite calls
};

using Files = std::map<std::string, std::string>;  // path -> content

// The state after op.
void Apply(Files& files, const Op& op) {
    switch (op.type) {
        case Op::Put: files[op.path] = op.content; break;
        case Op::Append: files[op.path] += op.content; break;
        case Op::Shrink: files[op.path].resize(static_cast<std::size_t>(op.size)); break;
        case Op::Rename:
            files[op.new_path] = files[op.path];
            files.erase(op.path);
            break;
        case Op::Delete: files.erase(op.path); break;
    }
}

std::vector<std::int32_t> Chunks(std::mt19937& rng, std::size_t size) {
    std::vector<std::int32_t> chunks;
    while (size > 0) {
        const std::size_t n = std::min<std::size_t>(size, 1 + rng() % 9000);
        chunks.push_back(static_cast<std::int32_t>(n));
        size -= n;
    }
    return chunks;
}

// A deterministic sequence over the initial files; every op applies to the state left by the
// ones before it.
std::vector<Op> MakeOps(std::uint32_t seed, std::int32_t page_data_size, const Files& initial, int count) {
    std::mt19937 rng(seed);
    static const char* const kFolders[] = {"", "d1\\", "d1\\d2\\", "e\\"};
    Files files = initial;
    std::vector<Op> ops;
    int next_name = 0;
    for (int i = 0; i < count; ++i) {
        Op op;
        const unsigned pick = files.empty() ? 0 : rng() % 10;
        auto existing = [&] {
            auto it = files.begin();
            std::advance(it, static_cast<std::ptrdiff_t>(rng() % files.size()));
            return it->first;
        };
        const auto max_size = static_cast<std::size_t>(4 * page_data_size + 100);
        if (pick < 4) {
            op.type = Op::Put;
            op.path = pick == 3 ? existing() : std::string(kFolders[rng() % 4]) + "f" + std::to_string(next_name++) + ".bin";
            op.content = SampleBytes(seed * 131 + static_cast<std::uint32_t>(i), rng() % max_size);
            op.chunks = Chunks(rng, op.content.size());
        } else if (pick < 6) {
            op.type = Op::Append;
            op.path = existing();
            op.content = SampleBytes(seed * 137 + static_cast<std::uint32_t>(i), 1 + rng() % max_size);
            op.chunks = Chunks(rng, op.content.size());
        } else if (pick < 7) {
            op.type = Op::Shrink;
            op.path = existing();
            op.size = static_cast<std::int64_t>(rng() % (files[op.path].size() + 1));
        } else if (pick < 9) {
            op.type = Op::Rename;
            op.path = existing();
            op.new_path = std::string(kFolders[rng() % 4]) + "r" + std::to_string(next_name++) + ".bin";
        } else {
            op.type = Op::Delete;
            op.path = existing();
        }
        Apply(files, op);
        ops.push_back(std::move(op));
    }
    return ops;
}

std::string FolderOf(const std::string& path) {
    const auto cut = path.rfind('\\');
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// Runs op; throws when the library refuses it.
void Perform(TKSingleFileSystem& fs, const Op& op) {
    auto need = [&](bool ok) {
        if (!ok) throw std::runtime_error("operation refused, code " + std::to_string(fs.LastError()));
    };
    auto write_chunks = [&](std::int32_t h) {
        std::size_t at = 0;
        for (std::int32_t n : op.chunks) {
            need(fs.FileWrite(h, op.content.data() + at, n) == n);
            at += static_cast<std::size_t>(n);
        }
    };
    switch (op.type) {
        case Op::Put: {
            const std::string folder = FolderOf(op.path);
            if (!folder.empty()) need(fs.ForceDirectories(folder));
            // A put over an existing file replaces it whole; a new file is written in place.
            const bool replace = fs.FileExists(op.path);
            const std::int32_t h = replace ? fs.BeginFileReplace(op.path) : fs.FileOpen(op.path, kFileModeCreate);
            need(h >= 0);
            write_chunks(h);
            if (replace)
                need(fs.CommitFileReplace(h));
            else
                fs.FileClose(h);
            break;
        }
        case Op::Append: {
            const std::int32_t h = fs.FileOpen(op.path, fmOpenReadWrite);
            need(h >= 0);
            fs.FileSeek(h, 0, 2);
            write_chunks(h);
            fs.FileClose(h);
            break;
        }
        case Op::Shrink: {
            const std::int32_t h = fs.FileOpen(op.path, fmOpenReadWrite);
            need(h >= 0);
            need(fs.FileSetSize(h, op.size) == op.size);
            fs.FileClose(h);
            break;
        }
        case Op::Rename: {
            const std::string folder = FolderOf(op.new_path);
            if (!folder.empty()) need(fs.ForceDirectories(folder));
            need(fs.RenameFile(op.path, op.new_path));
            break;
        }
        case Op::Delete: need(fs.DeleteFile(op.path)); break;
    }
}

// The child: performs the ops in order and writes the number of each one completed to fd.
[[noreturn]] void RunChild(const std::string& path, const std::string& password, const std::vector<Op>& ops, int fd) {
    try {
        TKSingleFileSystem fs(path, campaign::kReadWrite, false, password, "", "", ksfsNone, kMinPageSize, 1, -1);
        for (std::size_t i = 0; i < ops.size(); ++i) {
            Perform(fs, ops[i]);
            const std::string line = std::to_string(i) + "\n";
            if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kill campaign child: %s\n", e.what());
        _exit(5);
    }
    _exit(0);
}

struct ChildRun {
    int completed = 0;  // ops reported done
    bool killed = false;
    int exit_code = 0;  // when it ended by itself
};

// Forks the child, kills it after delay (never when delay is negative) and collects its reports.
ChildRun RunAndKill(const std::string& path, const std::string& password, const std::vector<Op>& ops,
                    std::chrono::microseconds delay) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(fds[0]);
        RunChild(path, password, ops, fds[1]);
    }
    close(fds[1]);
    if (delay.count() >= 0) {
        std::this_thread::sleep_for(delay);
        kill(pid, SIGKILL);
    }
    std::string reports;
    char buffer[256];
    ssize_t n = 0;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) reports.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ChildRun run;
    for (char c : reports) run.completed += c == '\n';
    run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

struct Found {
    bool exists = false;
    bool readable = false;
    std::string content;
};

Found ReadWhole(TKSingleFileSystem& fs, const std::string& path) {
    Found found;
    found.exists = fs.FileExists(path);
    if (!found.exists) return found;
    try {
        const std::int32_t h = fs.FileOpen(path, campaign::kReadShared);
        if (h < 0) return found;
        const campaign::OpenHandle closer(fs, h);
        std::vector<char> buffer(65536);
        std::int32_t n = 0;
        while ((n = fs.FileRead(h, buffer.data(), static_cast<std::int32_t>(buffer.size()))) > 0)
            found.content.append(buffer.data(), static_cast<std::size_t>(n));
        found.readable = static_cast<std::int64_t>(found.content.size()) == fs.FileSeek(h, 0, 2);
    } catch (const std::exception&) {
        found.readable = false;
    }
    return found;
}

bool IsPrefix(const std::string& part, const std::string& whole) {
    return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

// Judges the volume after the child ended with `done` ops completed (run in a child process of its
// own, see campaign::RunIsolated).
class Verdict {
public:
    explicit Verdict(campaign::Findings& findings) : out_(findings) {}

    void Judge(const std::string& path, const std::string& password, const Files& initial, const std::vector<Op>& ops,
               int done) {
        Files expected = initial;
        for (int i = 0; i < done; ++i) Apply(expected, ops[static_cast<std::size_t>(i)]);
        const Op* in_flight = done < static_cast<int>(ops.size()) ? &ops[static_cast<std::size_t>(done)] : nullptr;

        // Pages rewritten in place go through the page journal, so a kill leaves at most leaked
        // pages; any other finding of the checker is a failure.
        if (DiskFileExists(TPageJournal::PathFor(path))) out_.Count("left a page journal");
        if (DiskFileExists(path + "1")) out_.Count("multi-part");
        const VolumeCheckReport report = CheckVolume(path, password);
        bool leaked = false;
        for (const std::string& problem : report.Problems) {
            if (problem.find("leaked") != std::string::npos)
                leaked = true;
            else
                out_.Fail("check finds damage after the kill", problem);
        }
        if (leaked) out_.Count("left leaked pages");

        std::unique_ptr<TKSingleFileSystem> fs;
        try {
            fs = std::make_unique<TKSingleFileSystem>(path, campaign::kReadWrite, false, password, "", "", ksfsNone,
                                                      kMinPageSize, 1, -1);
        } catch (const std::exception& e) {
            out_.Fail("volume does not open after the kill", e.what());
            return;
        }
        if (fs->ReadOnly()) out_.Fail("volume opens read only after the kill", fs->OpenProblem());
        if (fs->PageFileManager().Header().PFSPageCount > 1) out_.Count("past a free-space map page");
        CheckFiles(*fs, expected, in_flight, "");

        std::string log;
        if (!fs->Repair(log, true)) {
            out_.Fail("repair failed", "code " + std::to_string(fs->LastError()) + ": " + log);
            return;
        }
        out_.Count("repaired");
        fs.reset();
        const VolumeCheckReport after = CheckVolume(path, password);
        if (!after.Clean()) out_.Fail("check not clean after repair", after.Problems.front());
        fs = std::make_unique<TKSingleFileSystem>(path, campaign::kReadShared, false, password, "", "", ksfsNone,
                                                  kMinPageSize, 1, -1);
        CheckFiles(*fs, expected, in_flight, " after repair");
    }

private:
    void CheckFiles(TKSingleFileSystem& fs, const Files& expected, const Op* in_flight, const std::string& when) {
        for (const auto& [file, content] : expected) {
            if (in_flight && (file == in_flight->path || file == in_flight->new_path)) continue;
            const Found found = ReadWhole(fs, file);
            if (!found.exists || !found.readable || found.content != content)
                out_.Fail("completed file lost or changed" + when,
                     file + (found.exists ? found.readable ? " has other content" : " is unreadable" : " is missing"));
        }
        if (!in_flight) return;
        const Op& op = *in_flight;
        const auto old = expected.find(op.path);
        const Found found = ReadWhole(fs, op.path);
        if (found.exists && !found.readable) {
            out_.Fail("file of the interrupted operation unreadable" + when, op.path);
            return;
        }
        const std::string before = old == expected.end() ? std::string() : old->second;
        const bool was = old != expected.end();
        bool fits = false;
        switch (op.type) {
            case Op::Put:
                fits = was ? found.exists && (found.content == before || found.content == op.content)
                           : !found.exists || IsPrefix(found.content, op.content);
                break;
            case Op::Append: fits = found.exists && IsPrefix(before, found.content) && IsPrefix(found.content, before + op.content); break;
            case Op::Shrink:
                fits = found.exists && (found.content == before || found.content == before.substr(0, static_cast<std::size_t>(op.size)));
                break;
            case Op::Rename: {
                const Found moved = ReadWhole(fs, op.new_path);
                fits = (found.exists && found.content == before && !moved.exists) ||
                       (!found.exists && moved.exists && moved.readable && moved.content == before);
                if (!fits && !found.exists && !moved.exists) {
                    out_.Fail("rename interrupted loses the file" + when, op.path + " -> " + op.new_path);
                    return;
                }
                break;
            }
            case Op::Delete: fits = !found.exists || found.content == before; break;
        }
        if (!fits && !found.exists && (op.type == Op::Append || op.type == Op::Shrink)) {
            out_.Fail("interrupted append or shrink lost the completed file" + when, op.path);
        } else if (!fits) {
            static const char* const kNames[] = {"put", "append", "shrink", "rename", "delete"};
            const std::string& theirs = op.type == Op::Put ? op.content : before;
            std::size_t at = 0;
            while (at < found.content.size() && at < theirs.size() && found.content[at] == theirs[at]) ++at;
            out_.Fail("interrupted operation left foreign content" + when,
                      std::string(kNames[op.type]) + " " + op.path + ": " + std::to_string(found.content.size()) +
                          " bytes, before " + std::to_string(before.size()) + ", put " + std::to_string(op.content.size()) +
                          ", first difference at " + std::to_string(at));
        }
    }

    campaign::Findings& out_;
};

TEST(KillCampaign, KilledWritersLoseNothingCompleted) {
    const int runs = campaign::Scale(200, 36, 5000);
    constexpr int kOps = 24;
    const auto scratch = campaign::ScratchDirectory("kelo-kill");
    const auto models = campaign::ScratchDirectory("kelo-kill-models");
    const std::string path = scratch->File("killed.kdb");
    const auto limit = std::chrono::seconds(campaign::kSanitized ? 300 : 60);
    campaign::Tally tally;
    std::mt19937 rng(20261213);
    std::map<int, std::chrono::microseconds> durations;  // per volume kind: one uninterrupted run
    // Volume kinds: geometry kind % 3 (compact, normal, large), encrypted from 3 to 5; 6 a compact
    // volume whose next growth needs a second PFS page; 7 and 8 split into parts of 16 pages. A
    // page that spans several page-cache pages (every 4096- and 8192-byte page: pages follow a
    // 280-byte part header) can be torn when the kernel stops a killed process's write between them.
    constexpr int kKinds = 9;
    for (int i = 0; i < runs; ++i) {
        const int kind = i % kKinds;
        const samples::Geometry& g = samples::kGeometries[kind == 6 ? 0 : kind % 3];
        const std::string password = (kind >= 3 && kind <= 5) || kind == 8 ? "kill secret" : "";
        const std::int64_t part_size = kind >= 7 ? 280 + 16 * std::int64_t{g.page_size} : -1;
        const std::int32_t d = g.page_size - 32;
        samples::SampleVolume sample;
        sample.folders = {"d1", "d1\\d2"};
        sample.files = {{"keep.bin", SampleBytes(100, static_cast<std::size_t>(2 * d + 7)), ""},
                        {"d1\\old.bin", SampleBytes(101, static_cast<std::size_t>(d / 2)), ""}};
        // About 4,070 pages in use: the ops grow the volume past page 4,096.
        if (kind == 6) sample.files.push_back({"fill.bin", SampleBytes(102, static_cast<std::size_t>(4040 * d)), ""});
        Files initial;
        for (const auto& f : sample.files) initial[f.path] = f.content;
        const std::vector<Op> ops = MakeOps(static_cast<std::uint32_t>(1000 + i), d, initial, kOps);
        const std::string context = std::string(g.name) + (password.empty() ? "/plain" : "/encrypted") +
                                    (kind == 6 ? "/near a map page" : "") + (part_size > 0 ? "/parts" : "") +
                                    " run " + std::to_string(i);
        // Each kind's volume is built once and copied for every run.
        const std::string model = models->File(std::to_string(kind));
        if (!std::filesystem::exists(model)) {
            std::filesystem::create_directories(model);
            samples::BuildSampleVolume(model + "/killed.kdb", g, password, sample, part_size);
        }
        auto fresh_volume = [&] {
            std::error_code ignored;
            for (const auto& entry : std::filesystem::directory_iterator(scratch->Path(), ignored))
                std::filesystem::remove_all(entry.path(), ignored);
            std::filesystem::copy(model, scratch->Path());
        };
        auto judge = [&](int done, const std::string& how) {
            campaign::RunIsolated(
                [&](campaign::Findings& findings) { Verdict(findings).Judge(path, password, initial, ops, done); },
                context + ", " + how + " with " + std::to_string(done) + " ops done", tally, limit);
        };

        if (!durations.count(kind)) {
            fresh_volume();
            const auto start = std::chrono::steady_clock::now();
            const ChildRun full = RunAndKill(path, password, ops, std::chrono::microseconds(-1));
            durations[kind] = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
            ASSERT_EQ(full.exit_code, 0) << "the uninterrupted sequence failed -- " << context;
            ASSERT_EQ(full.completed, kOps) << context;
            judge(kOps, "uninterrupted");
        }
        fresh_volume();
        // Mostly inside the sequence: an uninterrupted run takes a little longer than a killed one
        // (its last ops and the exit).
        const std::chrono::microseconds delay(rng() % static_cast<std::uint32_t>(durations[kind].count() * 9 / 10 + 1));
        const ChildRun run = RunAndKill(path, password, ops, delay);
        ++tally.counts["runs"];
        if (run.killed) ++tally.counts["killed"];
        if (run.killed && run.completed < kOps) ++tally.counts["killed mid-sequence"];
        if (!run.killed && run.exit_code != 0) {
            tally.Fail("the writer failed by itself", "exit " + std::to_string(run.exit_code) + " -- " + context);
            continue;
        }
        judge(run.completed, "killed after " + std::to_string(delay.count()) + " us");
    }
    tally.Print("kill campaign");
    EXPECT_TRUE(tally.failures.empty());
}

}  // namespace
}  // namespace kelo
