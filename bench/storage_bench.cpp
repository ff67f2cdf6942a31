// Throughput of the storage layer against the machine's own limits, measured in the same run:
// page writes (of pages new to the volume: a rewrite in place adds a journal record) and reads
// through TPageFileManager and file writes and reads through TKSingleFileSystem (4 KB and 8 KB
// pages, plain and encrypted with the volume key cached), next to memcpy bandwidth, a raw
// sequential write and read of the same number of bytes through the platform file (one fsync at
// the end, as the volume flushes once per operation), and OpenSSL's AES-256-CBC (a chained mode
// like the page cipher's). A table of ratios closes the report; the goals are 0.7 of raw file
// I/O for plain volumes and 0.5 of the AES limit for encrypted ones.
// Files go to TMPDIR (or /tmp): point it at the disk to be measured.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchMain.h"
#include "platform/FileSystem.h"
#include "platform/PosixFile.h"
#include "volume/KSingleFileSystem.h"
#include "volume/SampleVolumes.h"

namespace {

using namespace kelo;

constexpr std::size_t kBytes = 32u << 20;  // moved per iteration by every case
constexpr std::size_t kChunk = 1u << 20;   // raw I/O and file writes go in pieces of this size
constexpr char kPassword[] = "bench secret";

std::map<std::string, double> g_mb_per_s;  // by case name, wall clock

const TempDirectory& Work() {
    static const TempDirectory dir("kelo-bench");
    return dir;
}

const std::string& Payload() {
    static const std::string bytes = samples::SampleBytes(42, kBytes);
    return bytes;
}

// Runs the timed body once per iteration and records MB/s of wall time.
template <typename Body>
void Measure(benchmark::State& state, const std::string& name, Body&& body) {
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        body(state);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
    g_mb_per_s[name] = static_cast<double>(state.iterations()) * kBytes / 1e6 / seconds;
}

// ---- the machine's limits -----------------------------------------------------------------------

void BM_Memcpy(benchmark::State& state) {
    std::vector<char> target(kBytes);
    Payload();  // made outside the timed body
    Measure(state, "memcpy", [&](benchmark::State&) {
        std::memcpy(target.data(), Payload().data(), kBytes);
        benchmark::DoNotOptimize(target.data());
    });
}

void BM_RawWrite(benchmark::State& state) {
    const std::string path = Work().File("raw.bin");
    Measure(state, "raw write", [&](benchmark::State&) {
        auto file = PosixFile::Open(path, {FileAccess::ReadWrite, FileShare::DenyNone}, FileCreation::CreateAlways);
        for (std::size_t at = 0; at < kBytes; at += kChunk) file->WriteAt(static_cast<std::int64_t>(at), Payload().data() + at, kChunk);
        file->Flush();
    });
}

void BM_RawRead(benchmark::State& state) {
    const std::string path = Work().File("raw.bin");
    {
        auto file = PosixFile::Open(path, {FileAccess::ReadWrite, FileShare::DenyNone}, FileCreation::CreateAlways);
        file->WriteAt(0, Payload().data(), kBytes);
    }
    std::vector<char> buffer(kChunk);
    Measure(state, "raw read", [&](benchmark::State&) {
        auto file = PosixFile::Open(path, {FileAccess::Read, FileShare::DenyNone}, FileCreation::OpenExisting);
        for (std::size_t at = 0; at < kBytes; at += kChunk) file->ReadAt(static_cast<std::int64_t>(at), buffer.data(), kChunk);
        benchmark::DoNotOptimize(buffer.data());
    });
}

// AES-256-CBC over page-sized buffers, each from a fresh vector, as the page cipher works.
void BM_Aes(benchmark::State& state, bool encrypt) {
    const auto page = static_cast<std::size_t>(state.range(0));
    std::vector<unsigned char> data(Payload().begin(), Payload().end());
    unsigned char key[32], iv[16];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
    std::memset(iv, 0xFF, sizeof iv);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Measure(state, std::string("aes-256-cbc ") + (encrypt ? "encrypt " : "decrypt ") + std::to_string(page),
            [&](benchmark::State&) {
                for (std::size_t at = 0; at + page <= kBytes; at += page) {
                    EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0);
                    EVP_CIPHER_CTX_set_padding(ctx, 0);
                    int len = 0;
                    EVP_CipherUpdate(ctx, data.data() + at, &len, data.data() + at, static_cast<int>(page / 16 * 16));
                }
                benchmark::DoNotOptimize(data.data());
            });
    EVP_CIPHER_CTX_free(ctx);
}

// ---- pages ------------------------------------------------------------------------------------------

std::string CaseName(const char* what, std::int32_t page_size, bool encrypted) {
    return std::string(what) + " " + std::to_string(page_size) + (encrypted ? " encrypted" : " plain");
}

void BM_Pages(benchmark::State& state, bool write) {
    const auto page_size = static_cast<std::int32_t>(state.range(0));
    const bool encrypted = state.range(1) != 0;
    const std::string path = Work().File("pages.kdb");
    TPageFileManager pfm(path, kFileModeCreate, encrypted ? kPassword : "", "", "", false, page_size, 8, -1);
    const std::int32_t d = pfm.GetPageDataSize();
    const auto count = static_cast<std::int32_t>(kBytes / static_cast<std::size_t>(d));
    pfm.AppendPages(count);
    TFFPage page;
    pfm.AllocPageBuffer(page);
    page.Header.PageType = static_cast<std::uint8_t>(PageType::FileData);
    page.Header.EncType = encrypted ? 1 : 0;
    auto write_all = [&] {
        for (std::int32_t p = 1; p <= count; ++p) {
            std::memcpy(page.Data.data(), Payload().data() + std::size_t(p - 1) * std::size_t(d), std::size_t(d));
            if (!pfm.WritePage(page, p, -1, "", PageWrite::Fresh)) throw std::runtime_error("page write failed");
        }
        pfm.FlushFileBuffers();
    };
    if (!write) write_all();
    Measure(state, CaseName(write ? "page write" : "page read", page_size, encrypted), [&](benchmark::State&) {
        if (write) {
            write_all();
            return;
        }
        for (std::int32_t p = 1; p <= count; ++p) {
            if (!pfm.ReadPage(page, p, -1, "", false)) throw std::runtime_error("page read failed");
        }
        benchmark::DoNotOptimize(page.Data.data());
    });
}

// ---- files ------------------------------------------------------------------------------------------

void BM_Files(benchmark::State& state, bool write) {
    const auto page_size = static_cast<std::int32_t>(state.range(0));
    const bool encrypted = state.range(1) != 0;
    const std::string path = Work().File("files.kdb");
    const std::string password = encrypted ? kPassword : "";
    auto put = [&] {
        // A new volume each time: the file's pages are taken from the free space and zeroed first.
        TKSingleFileSystem fs(path, kFileModeCreate, false, password, "", "", ksfsNone, page_size, page_size / 512, -1);
        const std::int32_t h = fs.FileOpen("bench.bin", kFileModeCreate);
        for (std::size_t at = 0; at < kBytes; at += kChunk)
            if (fs.FileWrite(h, Payload().data() + at, kChunk) != static_cast<std::int32_t>(kChunk))
                throw std::runtime_error("file write failed");
        fs.FlushFileBuffers(h);
        fs.FileClose(h);
    };
    if (!write) put();
    std::vector<char> buffer(kChunk);
    Measure(state, CaseName(write ? "file write" : "file read", page_size, encrypted), [&](benchmark::State&) {
        if (write) {
            put();
            return;
        }
        TKSingleFileSystem fs(path, fmOpenRead | fmShareDenyNone, false, password, "", "", ksfsNone, kMinPageSize, 1, -1);
        const std::int32_t h = fs.FileOpen("bench.bin", fmOpenRead);
        for (std::size_t at = 0; at < kBytes; at += kChunk)
            if (fs.FileRead(h, buffer.data(), kChunk) != static_cast<std::int32_t>(kChunk))
                throw std::runtime_error("file read failed");
        fs.FileClose(h);
        benchmark::DoNotOptimize(buffer.data());
    });
}

void Register() {
    auto io = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5); };
    io(benchmark::RegisterBenchmark("limit/memcpy", BM_Memcpy));
    io(benchmark::RegisterBenchmark("limit/raw_write", BM_RawWrite));
    io(benchmark::RegisterBenchmark("limit/raw_read", BM_RawRead));
    for (const bool encrypt : {true, false})
        io(benchmark::RegisterBenchmark(encrypt ? "limit/aes_encrypt" : "limit/aes_decrypt", BM_Aes, encrypt)
               ->Arg(4096 - 32)->Arg(8192 - 32));
    for (const bool write : {true, false}) {
        io(benchmark::RegisterBenchmark(write ? "page/write" : "page/read", BM_Pages, write)
               ->ArgsProduct({{4096, 8192}, {0, 1}}));
        io(benchmark::RegisterBenchmark(write ? "file/write" : "file/read", BM_Files, write)
               ->ArgsProduct({{4096, 8192}, {0, 1}}));
    }
}

void PrintRatios() {
    std::printf("\n%-28s %10s   %-26s %10s %7s %6s\n", "case", "MB/s", "limit", "MB/s", "ratio", "goal");
    auto row = [](const std::string& name, const std::string& limit, double goal) {
        const auto ours = g_mb_per_s.find(name), anchor = g_mb_per_s.find(limit);
        if (ours == g_mb_per_s.end() || anchor == g_mb_per_s.end()) return;
        const double ratio = ours->second / anchor->second;
        std::printf("%-28s %10.1f   %-26s %10.1f %7.2f %6.2f%s\n", name.c_str(), ours->second, limit.c_str(),
                    anchor->second, ratio, goal, ratio < goal ? "  below goal" : "");
    };
    for (const char* what : {"page", "file"}) {
        for (const std::int32_t page_size : {4096, 8192}) {
            const std::string d = std::to_string(page_size - 32);
            row(CaseName((std::string(what) + " write").c_str(), page_size, false), "raw write", 0.7);
            row(CaseName((std::string(what) + " read").c_str(), page_size, false), "raw read", 0.7);
            row(CaseName((std::string(what) + " write").c_str(), page_size, true), "aes-256-cbc encrypt " + d, 0.5);
            row(CaseName((std::string(what) + " read").c_str(), page_size, true), "aes-256-cbc decrypt " + d, 0.5);
        }
    }
    const auto memcpy_rate = g_mb_per_s.find("memcpy");
    if (memcpy_rate != g_mb_per_s.end()) std::printf("memcpy bandwidth: %.1f MB/s\n", memcpy_rate->second);
}

}  // namespace

int main(int argc, char** argv) {
    Register();
    if (!kelo::RunRegisteredBenchmarks(argc, argv)) return 1;
    PrintRatios();
    return 0;
}
