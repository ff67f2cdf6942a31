// Compression and expansion speed (MB/s of uncompressed bytes) and ratio of the BLOB compression levels,
// side by side with plain zlib at levels 1 and 6, on the golden text inputs and on 4 MB of generated text.
// After the Google Benchmark lines a table gives each coder's speed as a multiple of zlib level 1's on the
// same input.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "compress/Compression.h"
#include "compress/PPMdTestData.h"

namespace {

using kelo::TCompressionLevel;

// One benchmark input; its name keys the results and labels the rows of the table.
struct Input {
    std::string name;
    std::vector<std::byte> bytes;
};

// Prose from a small vocabulary mixed with ledger rows, from a fixed linear congruential generator.
std::vector<std::byte> GeneratedText(std::size_t size) {
    static const char* const kWords[] = {
        "the",     "table",   "record",  "index",  "value",   "memo",    "field",   "customer", "order",
        "invoice", "amount",  "date",    "stored", "page",    "volume",  "query",   "select",   "where",
        "and",     "of",      "to",      "a",      "is",      "with",    "for",     "each",     "new",
        "account", "balance", "payment", "due",    "shipped", "pending", "between", "report",   "total"};
    // The array length, used as the range of word picks.
    constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
    // A fixed seed, so every run generates the same text and results compare across runs.
    std::uint32_t x = 12345;
    // Returns a pick in [0, k) from the high 16 bits of the state: e.g. with x>>16 = 0x8000 and k
    // = 4, (0x8000*4)>>16 = 2.
    auto next = [&x](std::uint32_t k) {
        x = x * 1664525u + 1013904223u;
        return static_cast<std::uint32_t>(((x >> 16) * k) >> 16);
    };
    std::string text;
    while (text.size() < size) {
        // Writes a ledger row instead of a sentence when the pick is 0, about one time in four.
        if (next(4) == 0) {
            text += "2024-" + std::to_string(1 + next(12)) + "-" + std::to_string(1 + next(28)) + ";INV" +
                    std::to_string(10000 + next(50000)) + ";" + std::to_string(next(100000)) + "." +
                    std::to_string(10 + next(90)) + "\n";
            continue;
        }
        // Sentences have 8 to 19 words; the last word ends with a period and a newline.
        const std::uint32_t words = 8 + next(12);
        for (std::uint32_t i = 0; i < words; ++i) {
            text += kWords[next(kWordCount)];
            text += i + 1 < words ? " " : ".\n";
        }
    }
    // The last piece overshoots; cutting back gives exactly size bytes.
    text.resize(size);
    std::vector<std::byte> out(size);
    std::memcpy(out.data(), text.data(), size);
    return out;
}

// Built once on first call; the benchmarks keep pointers to its elements, which stay valid because
// the vector never changes.
const std::vector<Input>& Inputs() {
    static const std::vector<Input> inputs = {
        {"english.txt", kelo::ReadPPMdTestFile("english.txt")},
        {"text300k.txt", kelo::ReadPPMdTestFile("text300k.txt")},
        {"text1638401.txt", kelo::ReadPPMdTestFile("text1638401.txt")},
        {"generated 4 MB", GeneratedText(4u << 20)},
    };
    return inputs;
}

// Plain zlib (level 1 or 6) or one of the BLOB levels.
struct Coder {
    std::string name;
    int zlib_level;  // 0: BLOB level
    TCompressionLevel level;
};

// The zlib rows carry clNone, which Compress and Expand ignore when zlib_level is nonzero.
const std::vector<Coder> kCoders = {{"zlib 1", 1, kelo::clNone},
                                    {"zlib 6", 6, kelo::clNone},
                                    {"clFastest", 0, kelo::clFastest},
                                    {"clDefault", 0, kelo::clDefault},
                                    {"clMax", 0, kelo::clMax}};

std::vector<std::byte> Compress(const Coder& coder, const std::vector<std::byte>& in) {
    std::vector<std::byte> out;
    if (coder.zlib_level != 0) {
        // compressBound gives room for the worst case; compress2 writes the real length back into
        // size, which the resize below keeps.
        uLongf size = compressBound(in.size());
        out.resize(size);
        compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()), in.size(),
                  coder.zlib_level);
        out.resize(size);
    } else {
        std::size_t size = 0;
        kelo::ovCompressBuffer(in.data(), in.size(), out, coder.level, size);
    }
    return out;
}

// size is the expected uncompressed length; the zlib path fails unless exactly that many bytes
// come out.
bool Expand(const Coder& coder, const std::vector<std::byte>& packed, std::size_t size, std::vector<std::byte>& out) {
    if (coder.zlib_level != 0) {
        out.resize(size);
        uLongf out_size = size;
        return uncompress(reinterpret_cast<Bytef*>(out.data()), &out_size,
                          reinterpret_cast<const Bytef*>(packed.data()), packed.size()) == Z_OK &&
               out_size == size;
    }
    std::size_t out_size = size;
    return kelo::ovDecompressBuffer(packed.data(), packed.size(), out, coder.level, out_size);
}

// Speeds in MB/s of uncompressed bytes and the compression ratio of one (input, coder) pair; each
// stays zero until its benchmark runs.
struct Result {
    double compress_mbs = 0, expand_mbs = 0, ratio = 0;
};
// Filled by BM_Compress and BM_Expand under the (input, coder) key, and read by PrintTable after
// all benchmarks have run.
std::map<std::pair<std::string, std::string>, Result> g_results;  // (input, coder)

// Speeds in the table come from the thread's CPU time, which other processes on the machine disturb less
// than the wall clock.
double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// E.g. 4194304 bytes over 10 iterations in 2 s gives 41943040 / 1e6 / 2 ≈ 20.97 MB/s.
double MBPerSecond(std::size_t bytes, std::int64_t iterations, double seconds) {
    return static_cast<double>(bytes) * static_cast<double>(iterations) / 1e6 / seconds;
}

void BM_Compress(benchmark::State& state, const Input* input, const Coder* coder) {
    std::vector<std::byte> packed;
    // The CPU time spans the whole loop, so the figure covers every iteration the library chose to
    // run.
    const double start = ThreadSeconds();
    for (auto _ : state) {
        packed = Compress(*coder, input->bytes);
        benchmark::DoNotOptimize(packed.data());
    }
    const double elapsed = ThreadSeconds() - start;
    Result& r = g_results[{input->name, coder->name}];
    r.compress_mbs = MBPerSecond(input->bytes.size(), state.iterations(), elapsed);
    // The ratio comes from the last iteration's output and is uncompressed over compressed size,
    // so a value above 1 means the output is smaller.
    r.ratio = static_cast<double>(input->bytes.size()) / static_cast<double>(packed.size());
    // Lets the library print its own throughput beside the table's CPU-time figure.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input->bytes.size()));
    state.counters["ratio"] = r.ratio;
}

void BM_Expand(benchmark::State& state, const Input* input, const Coder* coder) {
    // Compressed once before timing starts, so only expansion is measured.
    const std::vector<std::byte> packed = Compress(*coder, input->bytes);
    std::vector<std::byte> out;
    const double start = ThreadSeconds();
    for (auto _ : state) {
        if (!Expand(*coder, packed, input->bytes.size(), out)) state.SkipWithError("expansion failed");
        benchmark::DoNotOptimize(out.data());
    }
    const double elapsed = ThreadSeconds() - start;
    g_results[{input->name, coder->name}].expand_mbs = MBPerSecond(input->bytes.size(), state.iterations(), elapsed);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input->bytes.size()));
}

void PrintTable() {
    std::printf("\n%-16s %-10s %9s %9s %7s %11s %11s\n", "input", "coder", "comp MB/s", "exp MB/s", "ratio",
                "comp/zlib1", "exp/zlib1");
    for (const Input& input : Inputs()) {
        // Each row needs zlib 1 on the same input as its divisor; an input whose zlib 1 run was
        // filtered out is skipped whole.
        const auto zlib1 = g_results.find({input.name, "zlib 1"});
        if (zlib1 == g_results.end()) continue;  // filtered out
        for (const Coder& coder : kCoders) {
            const auto found = g_results.find({input.name, coder.name});
            // A coder filtered out for this input gets no row.
            if (found == g_results.end()) continue;
            const Result& r = found->second;
            std::printf("%-16s %-10s %9.1f %9.1f %7.2f %11.3f %11.3f\n", input.name.c_str(), coder.name.c_str(),
                        r.compress_mbs, r.expand_mbs, r.ratio, r.compress_mbs / zlib1->second.compress_mbs,
                        r.expand_mbs / zlib1->second.expand_mbs);
        }
    }
}

}  // namespace

// Registers a compress and an expand benchmark for each input and coder before Initialize reads
// the command line, so filters apply to them; the table prints after all have run.
int main(int argc, char** argv) {
    for (const Input& input : Inputs()) {
        for (const Coder& coder : kCoders) {
            benchmark::RegisterBenchmark(("compress/" + input.name + "/" + coder.name).c_str(), BM_Compress, &input,
                                         &coder)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("expand/" + input.name + "/" + coder.name).c_str(), BM_Expand, &input, &coder)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintTable();
    return 0;
}
