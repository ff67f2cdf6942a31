// Shared by the damage and kill campaigns: their scale (bounded in the suite, smaller under the
// sanitizers, long with KELO_CAMPAIGN_LONG=1), a scratch directory in memory when the machine
// has one, and reading a file back with a verdict on what came out.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "volume/KSingleFileSystem.h"
#include "volume/SampleVolumes.h"

namespace kelo::campaign {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

inline bool LongRun() {
    const char* value = std::getenv("KELO_CAMPAIGN_LONG");
    return value != nullptr && *value != '\0' && std::string(value) != "0";
}

// The iteration count: the long form, the bounded form, or the bounded form under the sanitizers.
inline int Scale(int bounded, int sanitized, int long_run) {
    if (LongRun()) return long_run;
    return kSanitized ? sanitized : bounded;
}

// A scratch directory, in /dev/shm when it exists: the campaigns write thousands of volumes and
// fsync after every operation, which only memory makes cheap. TMPDIR is restored at once.
inline std::unique_ptr<TempDirectory> ScratchDirectory(const std::string& prefix) {
    const char* old = std::getenv("TMPDIR");
    std::error_code ignored;
    const bool shm = std::filesystem::is_directory("/dev/shm", ignored) && old == nullptr;
    if (shm) ::setenv("TMPDIR", "/dev/shm", 1);
    auto dir = std::make_unique<TempDirectory>(prefix);
    if (shm) ::unsetenv("TMPDIR");
    return dir;
}

inline constexpr std::uint32_t kReadShared = fmOpenRead | fmShareDenyNone;
inline constexpr std::uint32_t kReadWrite = fmOpenReadWrite | fmShareExclusive;

// Closes a handle of fs when it goes, also when a read raises.
class OpenHandle {
public:
    OpenHandle(TKSingleFileSystem& fs, std::int32_t handle) : fs_(fs), handle_(handle) {}
    ~OpenHandle() {
        if (handle_ >= 0) fs_.FileClose(handle_);
    }
    OpenHandle(const OpenHandle&) = delete;
    OpenHandle& operator=(const OpenHandle&) = delete;

private:
    TKSingleFileSystem& fs_;
    std::int32_t handle_;
};

enum class Outcome : std::uint8_t { Equal, Failed, Wrong };

inline void PrintTo(Outcome outcome, std::ostream* out) {
    *out << (outcome == Outcome::Equal ? "Equal" : outcome == Outcome::Failed ? "Failed" : "Wrong");
}

// Reads the file whole through one handle. Equal: the original content; Failed: missing, refused
// or a read that stopped early (what came before the failure must still be a prefix of the
// original, else Wrong); Wrong: bytes that are not the original's.
inline Outcome ReadBack(TKSingleFileSystem& fs, const samples::SampleFile& file, std::string& detail) {
    try {
        if (!fs.FileExists(file.path)) {
            detail = "missing";
            return Outcome::Failed;
        }
        const std::int32_t h = fs.FileOpen(file.path, kReadShared, file.password);
        if (h < 0) {
            detail = "does not open";
            return Outcome::Failed;
        }
        const OpenHandle closer(fs, h);
        std::string got;
        std::vector<char> buffer(50000);  // not a page multiple: reads start inside pages
        std::int32_t n = 0;
        std::int32_t error = 0;
        try {
            while ((n = fs.FileRead(h, buffer.data(), static_cast<std::int32_t>(buffer.size()))) > 0)
                got.append(buffer.data(), static_cast<std::size_t>(n));
        } catch (const FileDamaged& e) {
            error = e.Code();
        }
        const bool prefix = got.size() <= file.content.size() && file.content.compare(0, got.size(), got) == 0;
        if (error != 0) {
            detail = "read failed with code " + std::to_string(error) + " after " + std::to_string(got.size()) + " bytes";
            return prefix ? Outcome::Failed : Outcome::Wrong;
        }
        if (got == file.content) return Outcome::Equal;
        std::size_t at = 0;
        while (at < got.size() && at < file.content.size() && got[at] == file.content[at]) ++at;
        detail = "read " + std::to_string(got.size()) + " bytes instead of " + std::to_string(file.content.size()) +
                 ", first difference at " + std::to_string(at);
        return Outcome::Wrong;
    } catch (const std::exception& e) {
        detail = std::string("raised: ") + e.what();
        return Outcome::Failed;
    }
}

// What a damaged or killed volume did to the checks of one case, gathered in a child process so
// that a crash or a hang of the library becomes a finding instead of ending the campaign.
class Findings {
public:
    explicit Findings(int fd) : fd_(fd) {}
    void Fail(const std::string& kind, const std::string& detail) { Line('F', kind + "\t" + detail); }
    void Count(const std::string& name, int n = 1) { Line('S', name + "\t" + std::to_string(n)); }

private:
    void Line(char tag, std::string text) {
        for (char& c : text)
            if (c == '\n' || c == '\r') c = ' ';
        text = tag + text + "\n";
        for (std::size_t at = 0; at < text.size();) {
            const ssize_t n = ::write(fd_, text.data() + at, text.size() - at);
            if (n <= 0) _exit(6);
            at += static_cast<std::size_t>(n);
        }
    }
    int fd_;
};

// Totals of a campaign: counters and failures by kind, with the first few details of each kind.
struct Tally {
    std::map<std::string, int> counts;
    std::map<std::string, int> failures;
    std::map<std::string, std::vector<std::string>> examples;

    void Fail(const std::string& kind, const std::string& detail) {
        if (++failures[kind] <= 3) examples[kind].push_back(detail);
    }
    void Print(const char* title) const {
        std::printf("%s:", title);
        for (const auto& [name, n] : counts) std::printf(" %s %d,", name.c_str(), n);
        std::printf("\n");
        for (const auto& [kind, n] : failures) {
            std::printf("  FAILED %d x %s\n", n, kind.c_str());
            for (const std::string& e : examples.at(kind)) std::printf("    %s\n", e.c_str());
        }
    }
};

// Runs body in a child process and adds what it found to tally, naming the case in every failure.
// A child that crashes, reports a sanitizer error or outlives the time limit is a failure itself.
inline void RunIsolated(const std::function<void(Findings&)>& body, const std::string& context, Tally& tally,
                        std::chrono::seconds limit) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        Findings findings(fds[1]);
        try {
            body(findings);
        } catch (const std::exception& e) {
            findings.Fail("unexpected exception", e.what());
        }
        std::fflush(nullptr);
        _exit(0);
    }
    ::close(fds[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool hung = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            hung = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000))) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        const std::string line = text.substr(at + 1, end - at - 1);
        const std::size_t tab = line.find('\t');
        if (text[at] == 'F') tally.Fail(line.substr(0, tab), line.substr(tab + 1) + " -- " + context);
        if (text[at] == 'S') tally.counts[line.substr(0, tab)] += std::atoi(line.c_str() + tab + 1);
        at = end + 1;
    }
    if (hung) {
        tally.Fail("hang", "no end within " + std::to_string(limit.count()) + " s -- " + context);
    } else if (WIFSIGNALED(status)) {
        tally.Fail("crash", "signal " + std::to_string(WTERMSIG(status)) + " -- " + context);
    } else if (WEXITSTATUS(status) != 0) {
        tally.Fail("crash or sanitizer report", "exit " + std::to_string(WEXITSTATUS(status)) + " -- " + context);
    }
}

}  // namespace kelo::campaign
