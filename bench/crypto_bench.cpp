// Throughput of the page cipher on 4,096-byte pages: with the prepared state from a volume's cipher
// cache (the engine's normal case), eight pages at once, with a new key for every page, and on the
// portable table path; next to OpenSSL's AES-256-ECB on the same buffer in the same run, the
// anchor for the printed ratios.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "crypto/Cipher.h"

namespace {

constexpr std::size_t kPageSize = 4096;

std::vector<unsigned char> Page() {
    std::vector<unsigned char> page(kPageSize);
    for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<unsigned char>(i * 31 + 7);
    return page;
}

void Finish(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPageSize));
}

// One page enciphered or deciphered in place.
void Code(const kelo::TCipher_Rijndael& cipher, std::vector<unsigned char>& page, bool encode) {
    if (encode)
        cipher.EncodeBuffer(page.data(), page.data(), page.size());
    else
        cipher.DecodeBuffer(page.data(), page.data(), page.size());
    benchmark::DoNotOptimize(page.data());
}

void CachedKey(benchmark::State& state, bool encode) {
    auto page = Page();
    kelo::CipherCache cache;
    for (auto _ : state) Code(cache.Get("page password"), page, encode);
    Finish(state);
}

void NewKey(benchmark::State& state, bool encode) {
    auto page = Page();
    std::string password = "page password 0000000000";
    std::uint64_t n = 0;
    for (auto _ : state) {
        const std::string digits = std::to_string(++n);
        password.replace(password.size() - digits.size(), digits.size(), digits);
        Code(kelo::TCipher_Rijndael(password), page, encode);
    }
    Finish(state);
}

void TablePath(benchmark::State& state, bool encode) {
    auto page = Page();
    kelo::TCipher_Rijndael cipher("page password");
    cipher.SetPath(kelo::RijndaelPath::Table);
    for (auto _ : state) Code(cipher, page, encode);
    Finish(state);
}

// Eight pages enciphered together, as a run of new pages is written: their chains interleave.
// Counted per page, like the others.
void EightPages(benchmark::State& state) {
    constexpr int kPages = 8;
    std::vector<std::vector<unsigned char>> pages(kPages, Page());
    std::byte* data[kPages];
    for (int i = 0; i < kPages; ++i) data[i] = reinterpret_cast<std::byte*>(pages[static_cast<std::size_t>(i)].data());
    const kelo::TCipher_Rijndael cipher("page password");
    std::int64_t done = 0;
    for (auto _ : state) {
        if (done++ % kPages == 0) cipher.EncodeBuffers(data, kPageSize);
        benchmark::DoNotOptimize(data[0]);
    }
    Finish(state);
}

void OpenSslEcb(benchmark::State& state, bool encode) {
    auto page = Page();
    const unsigned char key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key, nullptr, encode ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        int len = 0;
        EVP_CipherUpdate(ctx, page.data(), &len, page.data(), static_cast<int>(page.size()));
        benchmark::DoNotOptimize(page.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    Finish(state);
}

BENCHMARK_CAPTURE(CachedKey, Encode, true);
BENCHMARK_CAPTURE(CachedKey, Decode, false);
BENCHMARK_CAPTURE(NewKey, Encode, true);
BENCHMARK_CAPTURE(NewKey, Decode, false);
BENCHMARK_CAPTURE(TablePath, Encode, true);
BENCHMARK_CAPTURE(TablePath, Decode, false);
BENCHMARK(EightPages);
BENCHMARK_CAPTURE(OpenSslEcb, Encrypt, true);
BENCHMARK_CAPTURE(OpenSslEcb, Decrypt, false);

// The console report, remembering MB/s of each run (CPU time, steadier than wall time on a
// busy machine) for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.cpu_accumulated_time > 0)
                mb_per_s_[run.benchmark_name()] =
                    static_cast<double>(run.iterations) * kPageSize / run.cpu_accumulated_time / 1e6;
    }

    void PrintRatios() const {
        const struct {
            const char* ours;
            const char* anchor;
        } kPairs[] = {
            {"CachedKey/Encode", "OpenSslEcb/Encrypt"}, {"CachedKey/Decode", "OpenSslEcb/Decrypt"},
            {"EightPages", "OpenSslEcb/Encrypt"},
            {"NewKey/Encode", "OpenSslEcb/Encrypt"},    {"NewKey/Decode", "OpenSslEcb/Decrypt"},
            {"TablePath/Encode", "OpenSslEcb/Encrypt"}, {"TablePath/Decode", "OpenSslEcb/Decrypt"},
        };
        std::printf("\n4 KB pages, MB/s and ratio to OpenSSL EVP aes-256-ecb:\n");
        for (const auto& pair : kPairs) {
            const auto ours = mb_per_s_.find(pair.ours), anchor = mb_per_s_.find(pair.anchor);
            if (ours == mb_per_s_.end() || anchor == mb_per_s_.end()) continue;
            std::printf("  %-18s %9.1f MB/s   %-19s %9.1f MB/s   ratio %.2f\n", pair.ours, ours->second, pair.anchor,
                        anchor->second, ours->second / anchor->second);
        }
    }

private:
    std::map<std::string, double> mb_per_s_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("Rijndael path: %s\n", kelo::AesNiSupported() ? "AES-NI" : "table");
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
