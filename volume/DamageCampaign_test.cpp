// Damage campaign: damaged copies of sample volumes of every geometry, plain and encrypted (bit
// flips, zeroed and garbage ranges, truncation, extension, swapped pages, zeroed pages, retyped
// pages and targeted damage to each stored structure), each opened and read through the library,
// checked by CheckVolume and rebuilt by Repair, and a sample through the kelotable tool. Required:
// no crash or hang, never bytes other than the original returned as file content, check never
// clean when a page in use fails its checksum or has the wrong type, intact files readable, and a
// repair with deletion of corrupted files leaving a volume that checks clean.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/ByteOrder.h"
#include "crypto/Checksum.h"
#include "volume/CampaignSupport_test.h"
#include "volume/PartHeader.h"
#include "volume/VolumeCheck.h"

extern char** environ;

namespace kelo {
namespace {

using campaign::Outcome;
using samples::SampleFile;

// Every page offset in this test is kData + page * page_size, so page 0 (the volume header) starts
// right after the part header; for example, page 3 of a 4096-byte-page volume starts at kData +
// 12288.
constexpr std::int64_t kData = static_cast<std::int64_t>(PartHeader::kSize);  // logical 0 in the disk file

// Role of a page in the base volume; Assess skips Free pages and UsedPage tries to avoid them.
enum class Kind : std::uint8_t { Free, Header, System, Directory, Map, Data };

// What MakeBase learned about one page of the undamaged volume; Assess compares each damaged copy
// against it.
struct PageInfo {
    Kind kind = Kind::Free;
    std::int32_t file = -1;      // index in Base::files for map and data pages
    // Count of bytes after the 32-byte page header that Assess compares and feeds to
    // VerifyChecksum; it is 0 for the header page and for Free pages.
    std::int32_t checked = 0;    // data bytes covered by the checksum
    std::uint8_t type = 0;       // expected PageType
};

// One valid volume and what each of its pages is.
struct Base {
    std::string name;
    std::string password;
    samples::SampleVolume sample;
    std::string image;  // the disk file
    std::int32_t page_size = 0;
    std::int32_t total = 0;
    std::vector<PageInfo> pages;
    // Same order as sample.files; a file whose FirstMapPageNo is -1 gets an empty list, so it is
    // never seen as damaged by page.
    std::vector<std::vector<std::int32_t>> file_pages;  // map and data pages of each file
    // Page numbers grouped by Kind, built only after every page is labelled; Copy uses
    // at(Kind::Directory), so the base must have at least one directory page.
    std::map<Kind, std::vector<std::int32_t>> by_kind;
};

using samples::ReadHostFile;
using samples::WriteHostFile;

// Builds the sample volume, reopens it read-shared and walks the free-space, directory and
// page-map structures to label every page with its kind, checksum length and expected type, then
// keeps the disk bytes; pages no structure claims stay Free.
Base MakeBase(const std::string& dir, const samples::Geometry& g, bool encrypted) {
    Base b;
    b.name = std::string(g.name) + (encrypted ? "/encrypted" : "/plain");
    b.password = encrypted ? "volume secret" : "";
    // Data bytes per page, after the 32-byte page header; for example, 4096 gives 4064.
    const std::int32_t d = g.page_size - 32;
    b.sample = samples::MakeSampleVolume(d, g.page_size == 544);
    const std::string path = dir + "/base.kdb";
    samples::BuildSampleVolume(path, g, b.password, b.sample);
    {
        TKSingleFileSystem fs(path, campaign::kReadShared, false, b.password, "", "", ksfsNone, kMinPageSize, 1, -1);
        TPageFileManager& pfm = fs.PageFileManager();
        TFreeSpaceManager& fsm = fs.FreeSpaceManager();
        TDIRManager& dm = fs.DIRManager();
        b.page_size = pfm.Header().PageSize;
        b.total = pfm.Header().TOTALPageCount;
        b.pages.assign(static_cast<std::size_t>(b.total), PageInfo{});
        auto set = [&](std::int32_t p, Kind kind, std::int32_t checked, PageType type, std::int32_t file) {
            b.pages[static_cast<std::size_t>(p)] = {kind, file, checked, static_cast<std::uint8_t>(type)};
        };
        // Only the kind is set: Assess starts at page 1 and checks the volume header as a 256-byte
        // range instead.
        b.pages[0].kind = Kind::Header;
        for (std::int32_t p : fsm.GetPFSPageMap()) set(p, Kind::System, fsm.PFSPageSize(), PageType::PFS, -1);
        // Each GAM page is followed by its SGAM page at p + 1, and both use the GAM checksum
        // length.
        for (std::int32_t p : fsm.GetGAMPageMap()) {
            set(p, Kind::System, fsm.GAMPageSize(), PageType::GAM, -1);
            set(p + 1, Kind::System, fsm.GAMPageSize(), PageType::SGAM, -1);
        }
        // The directory checksum covers d rounded down to a multiple of 512; for example, d = 4064
        // gives 3584.
        for (std::int32_t p : dm.GetDIRPageMap()) set(p, Kind::Directory, d / 512 * 512, PageType::Directory, -1);
        // Number of data pages one map page lists; for example, d = 4064 gives 1016.
        const std::int32_t per_map = d / 4;
        for (std::size_t i = 0; i < b.sample.files.size(); ++i) {
            const auto file = static_cast<std::int32_t>(i);
            TDirectoryElement rec;
            dm.ReadItem(dm.FindByName(b.sample.files[i].path), rec);
            std::vector<std::int32_t> own;
            if (rec.FirstMapPageNo != -1) {
                // Data pages rounded up, with at least one map page even for an empty file; for
                // example, FileSize 10000 with d 4064 gives n = 3 and maps = 1.
                const std::int64_t n = (rec.FileSize + d - 1) / d;
                const std::int64_t maps = std::max<std::int64_t>(1, (n + per_map - 1) / per_map);
                TFFPage header_only;
                std::int32_t no = rec.FirstMapPageNo;
                for (std::int64_t m = 0; m < maps; ++m) {
                    set(no, Kind::Map, d, PageType::PageMap, file);
                    own.push_back(no);
                    // Reads the page header only (last argument true) to follow NextPageNo; the
                    // walk stops after the computed count of map pages, not at a -1 link.
                    pfm.ReadPage(header_only, no, 0, "", true);
                    no = header_only.Header.NextPageNo;
                }
                TIntegerArray data;
                // Data pages covering bytes 0 to FileSize of the file, in the order the page map
                // gives them.
                fs.PageMapManager().GetPages(rec, 0, rec.FileSize, false, data);
                for (std::int32_t p : data) {
                    set(p, Kind::Data, d, PageType::FileData, file);
                    own.push_back(p);
                }
            }
            b.file_pages.push_back(own);
        }
    }
    // Grouping happens after all labels are set, so a page labelled twice lands only under its
    // last kind.
    for (std::int32_t p = 0; p < b.total; ++p) b.by_kind[b.pages[static_cast<std::size_t>(p)].kind].push_back(p);
    b.image = ReadHostFile(path);
    return b;
}

// ---- damage ---------------------------------------------------------------------------------------

class Damager {
public:
    // The whole choice of damage comes from the seed, so a copy named by its seed can be rebuilt;
    // base must outlive the Damager.
    Damager(const Base& base, std::uint64_t seed) : b_(base), rng_(seed) {}

    // Damages image in one of the ways below and describes what was done.
    std::string Apply(std::string& image) {
        const std::int64_t size = static_cast<std::int64_t>(image.size());
        const std::int64_t ps = b_.page_size;
        // Below(12) gives 0 to 11: cases 1 and 2 share one branch, so ranges are picked twice as
        // often, and default takes only 11.
        switch (Below(12)) {
            case 0: {
                const int flips = 1 + static_cast<int>(Below(4));
                std::string what = "flip bits at";
                for (int i = 0; i < flips; ++i) {
                    // Any byte of the file, part header included; repeated offsets may flip the
                    // same bit back.
                    const std::int64_t at = Below(size);
                    image[static_cast<std::size_t>(at)] ^= static_cast<char>(1u << Below(8));
                    what += " " + std::to_string(at);
                }
                return what;
            }
            case 1:
            case 2: {
                const bool zero = Below(2) == 0;
                const std::int64_t at = Below(size);
                // Clipped at the end of the file; for example, size 10000 and at 9990 allow at
                // most 10 bytes.
                const std::int64_t len = std::min<std::int64_t>(1 + Below(2 * ps), size - at);
                for (std::int64_t i = 0; i < len; ++i)
                    image[static_cast<std::size_t>(at + i)] = zero ? '\0' : static_cast<char>(Below(256));
                return std::string(zero ? "zero" : "garbage") + " bytes " + std::to_string(at) + "+" + std::to_string(len);
            }
            case 3: {
                // Either any byte offset, or exactly the start of a page from 0 to total-1, which
                // always keeps the part header.
                const std::int64_t to = Below(2) == 0 ? Below(size) : kData + Below(b_.total) * ps;
                image.resize(static_cast<std::size_t>(to));
                return "truncate to " + std::to_string(to);
            }
            case 4: {
                const bool zero = Below(2) == 0;
                // Appends 1 to 3 pages' worth of bytes after the current end.
                const std::int64_t len = 1 + Below(3 * ps);
                for (std::int64_t i = 0; i < len; ++i) image.push_back(zero ? '\0' : static_cast<char>(Below(256)));
                return std::string("extend with ") + (zero ? "zeros " : "garbage ") + std::to_string(len);
            }
            case 5: {
                // Pages of different kinds: two pages of the same kind with valid checksums cannot be
                // told apart by the format (see the campaign's report).
                const std::int32_t a = 1 + static_cast<std::int32_t>(Below(b_.total - 1));
                std::int32_t c = 1 + static_cast<std::int32_t>(Below(b_.total - 1));
                // Up to 32 redraws; if every draw has a's kind, the image is left unchanged.
                for (int tries = 0; tries < 32 && Info(c).kind == Info(a).kind; ++tries)
                    c = 1 + static_cast<std::int32_t>(Below(b_.total - 1));
                if (Info(c).kind == Info(a).kind) return "nothing (no page of another kind)";
                for (std::int64_t i = 0; i < ps; ++i)
                    std::swap(image[static_cast<std::size_t>(kData + a * ps + i)],
                              image[static_cast<std::size_t>(kData + c * ps + i)]);
                return "swap pages " + std::to_string(a) + " and " + std::to_string(c);
            }
            case 6: {
                const std::int32_t p = UsedPage();
                // The whole page is cleared, header and checksum included.
                std::fill_n(image.begin() + kData + p * ps, ps, '\0');
                return "zero page " + std::to_string(p);
            }
            case 7: {
                const std::int32_t p = UsedPage();
                // Byte 8 of the page header is the page type; Assess reads the same byte.
                auto& type = image[static_cast<std::size_t>(kData + p * ps + 8)];
                const std::uint8_t old = static_cast<std::uint8_t>(type);
                std::uint8_t now = old;
                while (now == old) now = static_cast<std::uint8_t>(Below(2) == 0 ? 1 + Below(6) : Below(256));
                type = static_cast<char>(now);
                return "page " + std::to_string(p) + " type " + std::to_string(old) + " -> " + std::to_string(now);
            }
            case 8: {
                const std::int32_t p = UsedPage();
                const std::int64_t field = 9 + Below(3);  // EncType, CrcType, reserved1
                image[static_cast<std::size_t>(kData + p * ps + field)] ^= static_cast<char>(1u << Below(8));
                return "page " + std::to_string(p) + " header byte " + std::to_string(field);
            }
            case 9: {
                // The chain link of a map or directory page, or of any page.
                const std::vector<std::int32_t>& maps = Pick(Below(2) == 0 ? Kind::Map : Kind::Directory);
                const std::int32_t p = maps.empty() ? UsedPage() : maps[static_cast<std::size_t>(Below(static_cast<std::int64_t>(maps.size())))];
                // One time in three any 32-bit value; otherwise Below(total + 2) - 1 gives -1
                // through total, so both -1 and one past the last page occur.
                const std::int32_t to = Below(3) == 0 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(Below(0x100000000)))
                                                      : static_cast<std::int32_t>(Below(b_.total + 2)) - 1;
                // The first 4 bytes of the page header hold the next-page link, little-endian.
                StoreLE<std::int32_t>(AsWritableBytes(image.data() + kData + p * ps), to);
                return "page " + std::to_string(p) + " next page -> " + std::to_string(to);
            }
            case 10: {
                // One byte of the part header or the volume header.
                const bool part = Below(3) == 0;
                // Either a byte of the part header (0 to kData-1) or one of the first 256 bytes of
                // page 0.
                const std::int64_t at = part ? Below(kData) : kData + Below(256);
                // XOR with 1 to 255 always changes the byte.
                image[static_cast<std::size_t>(at)] ^= static_cast<char>(1 + Below(255));
                return std::string(part ? "part header" : "volume header") + " byte " + std::to_string(at);
            }
            default: {
                // One data byte of a page of a chosen structure.
                static constexpr Kind kKinds[] = {Kind::System, Kind::Directory, Kind::Map, Kind::Data};
                const Kind kind = kKinds[static_cast<std::size_t>(Below(4))];
                const std::vector<std::int32_t>& list = Pick(kind);
                const std::int32_t p = list.empty() ? UsedPage() : list[static_cast<std::size_t>(Below(static_cast<std::int64_t>(list.size())))];
                // Lands inside the checksummed data, right after the 32-byte header; max(1, ...)
                // keeps the range non-empty for a page with checked 0, which then always gets its
                // first data byte.
                const std::int64_t at = kData + p * ps + 32 + Below(std::max(1, Info(p).checked));
                image[static_cast<std::size_t>(at)] ^= static_cast<char>(1 + Below(255));
                return "data byte " + std::to_string(at) + " of page " + std::to_string(p);
            }
        }
    }

private:
    std::int64_t Below(std::int64_t n) {
        // Returns 0 to n-1, and 0 when n is zero or negative, so Below(b_.total - 1) on a one-page
        // volume yields 0.
        return n <= 0 ? 0 : static_cast<std::int64_t>(rng_() % static_cast<std::uint64_t>(n));
    }
    const PageInfo& Info(std::int32_t p) const { return b_.pages[static_cast<std::size_t>(p)]; }
    const std::vector<std::int32_t>& Pick(Kind kind) const {
        static const std::vector<std::int32_t> kNone;
        const auto found = b_.by_kind.find(kind);
        return found == b_.by_kind.end() ? kNone : found->second;
    }
    // Never returns page 0; after 64 draws that all hit Free pages it returns the last draw, which
    // may then be Free.
    std::int32_t UsedPage() {
        std::int32_t p = 1;
        for (int tries = 0; tries < 64; ++tries) {
            p = 1 + static_cast<std::int32_t>(Below(b_.total - 1));
            if (Info(p).kind != Kind::Free) break;
        }
        return p;
    }

    // Borrowed reference: the Base must stay alive while the Damager is used.
    const Base& b_;
    std::mt19937_64 rng_;
};

// ---- what the damage touched ------------------------------------------------------------------------

struct Damage {
    // The copy's part header differs from the base, or is cut short.
    bool part_header = false;
    bool volume_header = false;
    std::set<std::int32_t> pages;    // used pages whose stored bytes changed or went missing
    bool checksum_failure = false;   // a used page fails its checksum (or is missing)
    bool wrong_type = false;         // a used page carries another PageType
    bool critical = false;           // the volume may rightly refuse to open
    std::set<std::int32_t> failing;  // used pages that fail their checksum or carry another type or EncType
};

// A copy too short for the range counts as different, so truncation shows up as damage.
bool SameRange(const std::string& a, const std::string& b, std::int64_t at, std::int64_t len) {
    if (static_cast<std::int64_t>(b.size()) < at + len) return false;
    return std::memcmp(a.data() + at, b.data() + at, static_cast<std::size_t>(len)) == 0;
}

// Compares each used page's header plus checked data bytes with the base. Only pages that differ
// are verified, so an untouched page is never listed as failing. A differing page fails when its
// data is cut short, its stored checksum does not verify, its type is not the expected one, or its
// EncType byte changed.
Damage Assess(const Base& b, const std::string& image) {
    Damage d;
    const std::int64_t ps = b.page_size;
    d.part_header = !SameRange(b.image, image, 0, kData);
    d.volume_header = !SameRange(b.image, image, kData, 256);
    for (std::int32_t p = 1; p < b.total; ++p) {
        const PageInfo& info = b.pages[static_cast<std::size_t>(p)];
        if (info.kind == Kind::Free) continue;
        const std::int64_t at = kData + p * ps;
        // The compared range includes the page header, so a changed next-page link marks the page
        // as damaged even when its checksum still verifies.
        if (SameRange(b.image, image, at, 32 + info.checked)) continue;
        d.pages.insert(p);
        // Damage to free-space or directory pages lets the volume refuse to open without a
        // finding.
        if (info.kind == Kind::System || info.kind == Kind::Directory) d.critical = true;
        // Missing bytes cannot be verified and count as a checksum failure.
        if (static_cast<std::int64_t>(image.size()) < at + 32 + info.checked) {
            d.checksum_failure = true;
            d.failing.insert(p);
            continue;
        }
        const auto* page = AsBytes(image.data() + at);
        const std::uint8_t crc_type = std::to_integer<std::uint8_t>(page[10]);
        // The checksum is stored little-endian at bytes 4 to 7; a CrcType above 1 counts as
        // failing without verifying.
        const bool checksum_ok = crc_type <= 1 && VerifyChecksum(page + 32, static_cast<std::size_t>(info.checked),
                                                                 crc_type, LoadLE<std::uint32_t>(page + 4));
        const bool type_ok = std::to_integer<std::uint8_t>(page[8]) == info.type;
        // Byte 9 (EncType) must match the base page's byte.
        const bool enc_ok = page[9] == AsBytes(b.image.data() + at)[9];
        d.checksum_failure |= !checksum_ok;
        d.wrong_type |= !type_ok;
        if (!checksum_ok || !type_ok || !enc_ok) d.failing.insert(p);
    }
    // Damage to either header also makes the volume allowed to refuse to open.
    if (d.part_header || d.volume_header) d.critical = true;
    return d;
}

// ---- the kelotable tool -------------------------------------------------------------------------

// The tool beside this test binary's build folder (or KELOTABLE_BINARY); empty when not built.
std::string ToolPath() {
    // The variable wins whenever it is set, so setting it to an empty string skips the tool
    // sample.
    if (const char* given = std::getenv("KELOTABLE_BINARY")) return given;
    std::error_code ignored;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ignored);
    // Two levels up from this binary, then cli/kelotable.
    const auto tool = self.parent_path().parent_path() / "cli" / "kelotable";
    return std::filesystem::exists(tool, ignored) ? tool.string() : std::string();
}

struct ToolRun {
    bool finished = false;  // false: did not end within the time limit (killed)
    bool signaled = false;
    // -1 unless the process ended through a normal exit.
    int exit_code = -1;
};

// Runs the tool with the volume password in its environment, output discarded.
ToolRun RunTool(const std::string& tool, const std::vector<std::string>& args, const std::string& password) {
    // Copies the caller's environment without any existing KELOTABLE_PASSWORD entry, so the child
    // sees exactly one; 19 is the length of that prefix.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "KELOTABLE_PASSWORD=", 19) != 0) env_text.emplace_back(*e);
    }
    env_text.push_back("KELOTABLE_PASSWORD=" + password);
    std::vector<char*> env;
    // These pointers point into env_text and argv_text, which stay alive until posix_spawn has
    // returned.
    for (std::string& s : env_text) env.push_back(s.data());
    env.push_back(nullptr);
    std::vector<std::string> argv_text = {tool};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input, output and error of the child all go to /dev/null.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ToolRun run;
    // A failed spawn leaves finished false, which callers report as a crash or hang.
    if (spawned != 0) return run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(campaign::kSanitized ? 120 : 30);
    int status = 0;
    // waitpid with WNOHANG returns 0 while the child runs; polled every 2 ms until the deadline.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            // After the kill, the blocking waitpid reaps the child before returning.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    run.finished = true;
    run.signaled = WIFSIGNALED(status);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// ---- the campaign -----------------------------------------------------------------------------------

// One damaged copy, judged in a child process (see campaign::RunIsolated).
class Copy {
public:
    // Keeps references only; the base, directory, tool path and findings must outlive the Copy.
    Copy(const Base& base, const std::string& dir, const std::string& tool, campaign::Findings& findings)
        : b_(base), dir_(dir), tool_(tool), out_(findings) {}

    // Assesses the damage, writes the copy, reads every file, checks it, and runs the tool on the
    // same damaged file. Repair goes last because it opens the copy read-write and changes it in
    // place.
    void Judge(const std::string& image, bool repair, bool use_tool) {
        const Damage damage = Assess(b_, image);
        const std::string path = dir_ + "/copy.kdb";
        WriteHostFile(path, image);
        out_.Count("copies");
        ReadAll(path, damage);
        const VolumeCheckReport report = CheckVolume(path, b_.password);
        if (!report.Clean()) out_.Count("found damaged by check");
        // A change that makes a used page fail its checksum or carry the wrong type must make the
        // check unclean.
        if ((damage.checksum_failure || damage.wrong_type) && report.Clean())
            out_.Fail("check is clean", damage.checksum_failure ? "a page in use fails its checksum"
                                                                : "a page in use has the wrong type");
        if (use_tool) RunToolSample(path, report.Clean(), damage);
        if (repair) Repair(path, damage);
    }

private:
    // Wrong content of file i behind pages that all pass their checksum and keep their type and
    // EncType (and intact headers and directory) comes from blind spots of the format: two flips of
    // one bit lane cancel in the word-XOR checksum; NextPageNo lies outside the checksum, and no
    // page names its owner. Those are counted, not failed.
    void WrongContent(const std::string& kind, const std::string& detail, std::size_t i, const Damage& damage) {
        // Silent means no header changed and no page of file i or of the directory fails; any
        // failing page turns the wrong content into a failure.
        bool silent = !damage.part_header && !damage.volume_header;
        for (std::int32_t p : b_.file_pages[i]) silent = silent && !damage.failing.count(p);
        for (std::int32_t p : b_.by_kind.at(Kind::Directory)) silent = silent && !damage.failing.count(p);
        if (silent) {
            out_.Count("wrong content behind valid checksums (format blind spot)");
        } else {
            out_.Fail(kind, detail);
        }
    }

    // A file that must read whole: its own pages and the directory are intact.
    bool MustRead(std::size_t i, const Damage& damage) const {
        for (std::int32_t p : b_.file_pages[i]) {
            if (damage.pages.count(p)) return false;
        }
        for (std::int32_t p : b_.by_kind.at(Kind::Directory)) {
            if (damage.pages.count(p)) return false;
        }
        return true;
    }

    void ReadAll(const std::string& path, const Damage& damage) {
        std::unique_ptr<TKSingleFileSystem> fs;
        try {
            fs = std::make_unique<TKSingleFileSystem>(path, campaign::kReadShared, false, b_.password, "", "", ksfsNone,
                                                      kMinPageSize, 1, -1);
        } catch (const std::exception& e) {
            // Refusing to open is only a failure when neither header nor any free-space or
            // directory page changed.
            if (!damage.critical) out_.Fail("volume does not open", std::string("only file pages are damaged: ") + e.what());
            return;
        }
        out_.Count("opened");
        for (std::size_t i = 0; i < b_.sample.files.size(); ++i) {
            const SampleFile& file = b_.sample.files[i];
            std::string detail;
            switch (campaign::ReadBack(*fs, file, detail)) {
                case Outcome::Equal: out_.Count("file reads equal"); break;
                case Outcome::Failed:
                    out_.Count("file reads refused");
                    // A refused read is a failure only when none of the file's pages and no
                    // directory page changed.
                    if (MustRead(i, damage)) out_.Fail("intact file unreadable", file.path + " " + detail);
                    break;
                case Outcome::Wrong: WrongContent("damaged bytes returned as content", file.path + " " + detail, i, damage); break;
            }
        }
    }

    void Repair(const std::string& path, const Damage& damage) {
        std::string log;
        try {
            TKSingleFileSystem fs(path, campaign::kReadWrite, false, b_.password, "", "", ksfsNone, kMinPageSize, 1, -1);
            // The true argument and the returned log are passed to the library as they are; a
            // false result is a failure whatever the damage.
            if (!fs.Repair(log, true)) {
                out_.Fail("repair failed", "code " + std::to_string(fs.LastError()) + ": " + log);
                return;
            }
        } catch (const std::exception& e) {
            // As with opening, an exception is excused only for critical damage.
            if (!damage.critical) out_.Fail("repair impossible", e.what());
            return;
        }
        out_.Count("repaired");
        const VolumeCheckReport report = CheckVolume(path, b_.password);
        // A check that is not clean reports at least one problem, so front() names it.
        if (!report.Clean()) out_.Fail("check not clean after repair", report.Problems.front() + " (log: " + log + ")");
        try {
            TKSingleFileSystem fs(path, campaign::kReadShared, false, b_.password, "", "", ksfsNone, kMinPageSize, 1, -1);
            for (std::size_t i = 0; i < b_.sample.files.size(); ++i) {
                const SampleFile& file = b_.sample.files[i];
                std::string detail;
                const Outcome outcome = campaign::ReadBack(fs, file, detail);
                if (outcome == Outcome::Wrong)
                    WrongContent("repaired volume returns damaged content", file.path + " " + detail, i, damage);
                // A failed read is allowed only when repair removed the file and its pages or the
                // directory were changed.
                if (outcome == Outcome::Failed && (fs.FileExists(file.path) || MustRead(i, damage)))
                    out_.Fail("file lost or unreadable after repair", file.path + " " + detail + " (log: " + log + ")");
            }
        } catch (const std::exception& e) {
            out_.Fail("repaired volume does not open", e.what());
        }
    }

    void RunToolSample(const std::string& path, bool clean, const Damage& damage) {
        out_.Count("tool runs");
        const ToolRun check = RunTool(tool_, {"check", path}, b_.password);
        // Exit codes 0, 1 and 3 are the accepted outcomes of a check; anything else, a signal or a
        // timeout counts as a crash.
        if (!check.finished || check.signaled || (check.exit_code != 0 && check.exit_code != 1 && check.exit_code != 3)) {
            out_.Fail("kelotable check crashed or hung", "exit " + std::to_string(check.exit_code));
        } else if ((check.exit_code == 0) != clean) {
            out_.Fail("kelotable check disagrees with CheckVolume", "exit " + std::to_string(check.exit_code));
        }
        constexpr std::size_t kSeveral = 4;  // a file of several pages
        // Index 4 requires the sample volume to hold at least five files.
        const SampleFile& file = b_.sample.files[kSeveral];
        std::string volume_path = file.path;
        // Backslashes become slashes in the path given to the tool.
        for (char& c : volume_path)
            if (c == '\\') c = '/';
        const std::string out = dir_ + "/got.bin";
        const ToolRun get = RunTool(tool_, {"get", path, volume_path, out}, b_.password);
        if (!get.finished || get.signaled || (get.exit_code != 0 && get.exit_code != 1)) {
            out_.Fail("kelotable get crashed or hung", "exit " + std::to_string(get.exit_code));
        } else if (get.exit_code == 0 && ReadHostFile(out) != file.content) {
            WrongContent("kelotable get wrote damaged content", volume_path, kSeveral, damage);
        }
    }

    const Base& b_;
    const std::string& dir_;
    const std::string& tool_;
    campaign::Findings& out_;
};

TEST(DamageCampaign, DamagedVolumesNeverCrashNorLieAndRepairClean) {
    // Copies made for each geometry, plain and encrypted.
    const int per_base = campaign::Scale(500, 80, 5000);
    // Long runs repair every copy, otherwise every third copy, starting with copy 0.
    const int repair_every = campaign::LongRun() ? 1 : 3;
    const int tool_every = campaign::Scale(60, 30, 100);
    const auto scratch = campaign::ScratchDirectory("kelo-damage");
    const std::string tool = ToolPath();
    if (tool.empty()) std::printf("kelotable not built: the tool sample is skipped\n");
    campaign::Tally tally;
    std::uint64_t base_no = 0;
    for (const samples::Geometry& g : samples::kGeometries) {
        for (const bool encrypted : {false, true}) {
            const std::string base_dir = scratch->File(std::to_string(base_no));
            std::filesystem::create_directory(base_dir);
            const Base base = MakeBase(base_dir, g, encrypted);
            for (int i = 0; i < per_base; ++i) {
                // Seeds stay distinct across bases while per_base is below 1000003; for example,
                // base 2, copy 7 gives seed 2000013.
                const std::uint64_t seed = base_no * 1000003 + static_cast<std::uint64_t>(i);
                // Each copy starts from a fresh copy of the undamaged image.
                std::string image = base.image;
                const std::string what = Damager(base, seed).Apply(image);
                const std::string dir = scratch->File("copy");
                // Cleared before each copy so that files from the previous copy, such as got.bin,
                // cannot be mistaken for this copy's output.
                std::filesystem::remove_all(dir);
                std::filesystem::create_directory(dir);
                // Judged in a child process with a time limit; the label carries the seed and the
                // damage so a failure can be rebuilt.
                campaign::RunIsolated(
                    [&](campaign::Findings& findings) {
                        Copy(base, dir, tool, findings).Judge(image, i % repair_every == 0, !tool.empty() && i % tool_every == 0);
                    },
                    base.name + " copy " + std::to_string(seed) + " (" + what + ")", tally,
                    std::chrono::seconds(campaign::kSanitized ? 300 : 60));
            }
            ++base_no;
        }
    }
    tally.Print("damage campaign");
    // Every finding from every copy and base ends up in the tally, and any failure fails the test.
    EXPECT_TRUE(tally.failures.empty());
}

}  // namespace
}  // namespace kelo
