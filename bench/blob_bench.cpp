// BLOB round trips of 1 MiB values at every compression level, on text (the first MiB of the
// golden text corpus) and on random bytes: KELO_BENCH_BLOBS values (8 by default) are written into
// a table of a directory database, flushed and closed, then read back after a reopen. Beside
// each: SQLite storing the same bytes in a BLOB column (one transaction, then read back by key),
// and the level's coder alone on the same values (zlib level 1 for clFastest, our PPMd coder for
// clDefault and clMax). One line per level and corpus:
//   "<level> <corpus>  write <MB/s> (sqlite <MB/s>, coder <MB/s>, ratio <r>)  read ... "
// where ratio = table time / (SQLite time + coder time); the goal for levels 0 and 1 is <= 1.25.
// Reads at those two levels are timed kReadRounds times and the best round counts, for each of
// the three, as the machine is shared; the table's and SQLite's rounds each include the opening.
// Files go to TMPDIR (or /tmp): point it at the disk to be measured.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchMain.h"
#include "compress/PPMdTestData.h"
#include "engine/DataManager.h"
#include "filestore/DiskFile.h"
#include "platform/FileSystem.h"

namespace {

using namespace kelo;

constexpr std::size_t kValueSize = 1 << 20;
constexpr std::int32_t kDataField = 1;

int Values() {
    const char* text = std::getenv("KELO_BENCH_BLOBS");
    return text != nullptr ? std::max(1, std::atoi(text)) : 8;
}

// The values of one corpus: text cut from the golden corpus at several offsets, or random bytes.
std::vector<std::vector<std::byte>> Corpus(bool text) {
    std::vector<std::vector<std::byte>> values;
    const std::vector<std::byte> source = text ? ReadPPMdTestFile("text1638401.txt") : std::vector<std::byte>();
    std::mt19937 random(7);
    for (int i = 0; i < Values(); ++i) {
        std::vector<std::byte> value(kValueSize);
        if (text) {
            const std::size_t start = (static_cast<std::size_t>(i) * 37813) % (source.size() - kValueSize);
            std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(start), kValueSize, value.begin());
        } else {
            for (std::byte& b : value) b = static_cast<std::byte>(random());
        }
        values.push_back(std::move(value));
    }
    return values;
}

double Seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr int kReadRounds = 5;

// The best of the read rounds: several at the cheap levels, one at the slow PPMd ones.
double ReadSeconds(TCompressionLevel level, const std::function<void()>& work) {
    double best = Seconds(work);
    for (int round = 1; level <= clFastest && round < kReadRounds; ++round) best = std::min(best, Seconds(work));
    return best;
}

struct Timing {
    double write = 0, read = 0;
};

// Write then read through the data manager, each in its own opening of the table.
Timing TableRoundTrip(const std::vector<std::vector<std::byte>>& values, TCompressionLevel level, const std::string& name) {
    TempDirectory dir("kelo-blob-bench");
    TDiskPlainFileSystem files(dir.Path());
    {
        TKeloDataManager dm(name, files);
        dm.SetBlobCompression(level);
        dm.CreateTable({{"Name", ftString, 10}, {"Data", ftBlob}}, {}, false, 1000);
    }
    Timing t;
    t.write = Seconds([&] {
        TKeloDataManager dm(name, files);
        if (dm.OpenTable() != kOpenOk) throw std::runtime_error("cannot open the table: " + dm.LastOpenError());
        std::vector<std::byte> slot(static_cast<std::size_t>(dm.Geometry().recInfoBufferSize));
        for (std::size_t i = 0; i < values.size(); ++i) {
            SetRecordId(slot.data(), dm.Geometry(), dm.NextRecordId());
            dm.ovAddRecord(slot.data(), 0);
            dm.ovWriteBLOBValue(values[i], kDataField, static_cast<std::int32_t>(i));
        }
        dm.CloseTable();
    });
    t.read = ReadSeconds(level, [&] {
        TKeloDataManager dm(name, files);
        if (dm.OpenTable() != kOpenOk) throw std::runtime_error("cannot open the table: " + dm.LastOpenError());
        std::vector<std::byte> value;
        for (std::size_t i = 0; i < values.size(); ++i) {
            dm.ovReadBLOBValue(value, kDataField, static_cast<std::int32_t>(i));
            if (value != values[i]) throw std::runtime_error("a value read back differs");
        }
    });
    return t;
}

void Check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string("sqlite ") + what + ": " + sqlite3_errmsg(db));
}

// The same bytes in a BLOB column: inserted in one transaction, then read back by key.
Timing SqliteRoundTrip(const std::vector<std::vector<std::byte>>& values, TCompressionLevel level) {
    TempDirectory dir("kelo-blob-bench");
    const std::string path = dir.File("peer.db");
    Timing t;
    t.write = Seconds([&] {
        sqlite3* db = nullptr;
        Check(sqlite3_open(path.c_str(), &db), db, "open");
        Check(sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, data BLOB); BEGIN", nullptr, nullptr, nullptr), db, "create");
        sqlite3_stmt* insert = nullptr;
        Check(sqlite3_prepare_v2(db, "INSERT INTO t (id, data) VALUES (?, ?)", -1, &insert, nullptr), db, "prepare");
        for (std::size_t i = 0; i < values.size(); ++i) {
            sqlite3_bind_int(insert, 1, static_cast<int>(i));
            sqlite3_bind_blob(insert, 2, values[i].data(), static_cast<int>(values[i].size()), SQLITE_STATIC);
            Check(sqlite3_step(insert), db, "insert");
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
        sqlite3_close(db);
    });
    t.read = ReadSeconds(level, [&] {
        sqlite3* db = nullptr;
        Check(sqlite3_open(path.c_str(), &db), db, "open");
        sqlite3_stmt* select = nullptr;
        Check(sqlite3_prepare_v2(db, "SELECT data FROM t WHERE id = ?", -1, &select, nullptr), db, "prepare");
        std::vector<std::byte> value;
        for (std::size_t i = 0; i < values.size(); ++i) {
            sqlite3_bind_int(select, 1, static_cast<int>(i));
            Check(sqlite3_step(select), db, "select");
            const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(select, 0));
            value.assign(data, data + sqlite3_column_bytes(select, 0));
            if (value != values[i]) throw std::runtime_error("a value read back differs");
            sqlite3_reset(select);
        }
        sqlite3_finalize(select);
        sqlite3_close(db);
    });
    return t;
}

// The level's coder alone on the same values.
Timing CoderRoundTrip(const std::vector<std::vector<std::byte>>& values, TCompressionLevel level) {
    Timing t;
    if (level == clNone) return t;
    std::vector<std::vector<std::byte>> packed(values.size());
    std::vector<std::size_t> sizes(values.size());
    t.write = Seconds([&] {
        for (std::size_t i = 0; i < values.size(); ++i)
            if (!ovCompressBuffer(values[i].data(), values[i].size(), packed[i], level, sizes[i]))
                throw std::runtime_error("the coder failed");
    });
    t.read = ReadSeconds(level, [&] {
        std::vector<std::byte> out;
        for (std::size_t i = 0; i < values.size(); ++i) {
            std::size_t size = values[i].size();
            if (!ovDecompressBuffer(packed[i].data(), sizes[i], out, level, size)) throw std::runtime_error("the coder failed");
        }
    });
    return t;
}

struct Row {
    std::string what;
    Timing table, sqlite, coder;
    double megabytes = 0;
};
std::vector<Row> g_rows;

void Register() {
    static const char* kLevels[] = {"stored", "zlib-1", "ppmd-default", "ppmd-max"};
    for (const bool text : {true, false}) {
        for (TCompressionLevel level : {clNone, clFastest, clDefault, clMax}) {
            const std::string what = std::string(kLevels[level]) + (text ? " text" : " random");
            benchmark::RegisterBenchmark(("blob/" + what).c_str(), [=](benchmark::State& state) {
                const std::vector<std::vector<std::byte>> values = Corpus(text);
                for (auto _ : state) {
                    Row row{what, TableRoundTrip(values, level, "Blobs"), SqliteRoundTrip(values, level), CoderRoundTrip(values, level),
                            static_cast<double>(values.size() * kValueSize) / 1e6};
                    state.counters["write MB/s"] = row.megabytes / row.table.write;
                    state.counters["read MB/s"] = row.megabytes / row.table.read;
                    g_rows.push_back(row);
                }
            })->Iterations(1)->Unit(benchmark::kMillisecond);
        }
    }
}

void PrintSummary() {
    std::printf("\n%d values of %zu bytes; MB/s, ratio = table time / (SQLite time + coder time)\n", Values(), kValueSize);
    for (const Row& r : g_rows) {
        const auto line = [&](const char* dir, double table, double sqlite, double coder) {
            std::printf("  %s %8.1f (sqlite %8.1f, coder %8.1f, ratio %.2f)", dir, r.megabytes / table, r.megabytes / sqlite,
                        coder > 0 ? r.megabytes / coder : 0.0, table / (sqlite + coder));
        };
        std::printf("%-20s", r.what.c_str());
        line("write", r.table.write, r.sqlite.write, r.coder.write);
        line("read", r.table.read, r.sqlite.read, r.coder.read);
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    Register();
    if (!kelo::RunRegisteredBenchmarks(argc, argv)) return 1;
    PrintSummary();
    return 0;
}
