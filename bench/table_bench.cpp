// The table engine's record path at scale: a table of KELO_BENCH_ROWS rows (1,000,000 by default;
// a hidden sequence, name string 40, amount float, created date, cat integer) in a volume file,
// plain and encrypted (an encrypted table in an encrypted volume). Each workload runs once,
// through the data manager with flushes at its end:
//   load      insert every row (flushes disabled during the load), flush, close
//   open      open the table and read its first record
//   scan      read every record in physical order (the cache fills from the volume)
//   lookup    read 1M records at random physical positions (warm cache)
//   update    100k updates at random positions, flush
//   delete    delete 10% of the rows at random positions, flush
// One line per workload: "<name>  engine <seconds> s", and the encrypted/plain ratio.
// Files go to TMPDIR (or /tmp): point it at the disk to be measured.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "bench/BenchMain.h"
#include "engine/DataManager.h"
#include "filestore/KSFSPlainFileSystem.h"
#include "platform/FileSystem.h"

namespace {

using namespace kelo;

std::int32_t Rows() {
    const char* text = std::getenv("KELO_BENCH_ROWS");
    return text != nullptr ? std::max(1000, std::atoi(text)) : 1000000;
}

const TempDirectory& Work() {
    static const TempDirectory dir("kelo-table-bench");
    return dir;
}

std::map<std::string, double> g_seconds;  // "load plain" -> seconds

// One database per variant, reopened by every workload as a program would.
struct Variant {
    const char* name;
    const char* volume_password;
    const char* table_password;
};
constexpr Variant kVariants[] = {{"plain", "", ""}, {"encrypted", "volume key", "table key"}};

std::string VolumePath(const Variant& v) { return Work().File(std::string(v.name) + ".kdb"); }

std::unique_ptr<TKeloDataManager> OpenTable(TAbstractPlainFileSystem& files, const Variant& v) {
    auto dm = std::make_unique<TKeloDataManager>("Orders", files);
    dm->SetPassword(v.table_password);
    if (dm->OpenTable() != kOpenOk) throw std::runtime_error("cannot open the table: " + dm->LastOpenError());
    return dm;
}

void FillRow(std::vector<std::byte>& slot, const RecordGeometry& g, std::uint32_t id, std::mt19937& random) {
    std::memset(slot.data(), 0, slot.size());
    char name[41];
    std::snprintf(name, sizeof name, "customer %u of the benchmark", static_cast<unsigned>(random()));
    std::memcpy(slot.data() + g.fieldOffsets[0], name, std::strlen(name));
    StoreDoubleLE(slot.data() + g.fieldOffsets[1], static_cast<double>(random() % 100000) / 100);
    StoreLE<std::int32_t>(slot.data() + g.fieldOffsets[2], 730000 + static_cast<std::int32_t>(random() % 3650));
    StoreLE<std::int32_t>(slot.data() + g.fieldOffsets[3], static_cast<std::int32_t>(random() % 50));
    SetRecordId(slot.data(), g, id);
}

template <typename Body>
void Measure(benchmark::State& state, const std::string& name, Body&& body) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        body();
        g_seconds[name] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
}

void Load(benchmark::State& state, const Variant& v) {
    Measure(state, std::string("load ") + v.name, [&] {
        TKSFSPlainFileSystem files(VolumePath(v), v.volume_password, fsmKSFS, dfmNormal, false, false, true);
        {
            TKeloDataManager creator("Orders", files);
            creator.SetEncrypted(*v.table_password != 0);
            creator.SetPassword(v.table_password);
            creator.CreateTable({{"name", ftString, 40}, {"amount", ftFloat}, {"created", ftDate}, {"cat", ftInteger}},
                                {}, false, 1000);
        }
        auto dm = OpenTable(files, v);
        dm->DisableFlushes();
        std::vector<std::byte> slot(static_cast<std::size_t>(dm->Geometry().recInfoBufferSize));
        std::mt19937 random(1);
        for (std::int32_t i = 0; i < Rows(); ++i) {
            FillRow(slot, dm->Geometry(), dm->NextRecordId(), random);
            dm->ovAddRecord(slot.data(), 0);
        }
        dm->EnableFlushes(false);
        dm->FlushBuffers();
    });
}

// Opens the table and runs body on it; the time includes the open and the final flush.
template <typename Body>
void Workload(benchmark::State& state, const Variant& v, const char* what, Body&& body) {
    Measure(state, std::string(what) + " " + v.name, [&] {
        TKSFSPlainFileSystem files(VolumePath(v), v.volume_password, fsmKSFS, dfmNormal, false, false, false);
        auto dm = OpenTable(files, v);
        dm->DisableFlushes();
        body(*dm);
        dm->EnableFlushes(false);
        dm->FlushBuffers();
    });
}

std::uint64_t g_sink = 0;

void Register() {
    for (const Variant& v : kVariants) {
        const std::string n = v.name;
        benchmark::RegisterBenchmark(("load/" + n).c_str(), [&v](benchmark::State& s) { Load(s, v); })->Iterations(1);
        benchmark::RegisterBenchmark(("open/" + n).c_str(), [&v](benchmark::State& s) {
            Workload(s, v, "open", [](TKeloDataManager& dm) { g_sink += GetRecordId(dm.GetRecordDataPtr(0), dm.Geometry()); });
        })->Iterations(1);
        benchmark::RegisterBenchmark(("scan/" + n).c_str(), [&v](benchmark::State& s) {
            Workload(s, v, "scan", [](TKeloDataManager& dm) {
                for (std::int32_t p = 0; p < dm.tableHeader().recordCount; ++p)
                    g_sink += GetRecordId(dm.GetRecordDataPtr(p), dm.Geometry());
            });
        })->Iterations(1);
        benchmark::RegisterBenchmark(("lookup/" + n).c_str(), [&v](benchmark::State& s) {
            Workload(s, v, "lookup", [](TKeloDataManager& dm) {
                std::mt19937 random(2);
                const auto count = static_cast<std::uint32_t>(dm.tableHeader().recordCount);
                for (std::uint32_t p = 0; p < count; ++p) dm.GetRecordDataPtr(static_cast<std::int32_t>(p));  // warm
                for (int i = 0; i < 1000000; ++i)
                    g_sink += GetRecordId(dm.GetRecordDataPtr(static_cast<std::int32_t>(random() % count)), dm.Geometry());
            });
        })->Iterations(1);
        benchmark::RegisterBenchmark(("update/" + n).c_str(), [&v](benchmark::State& s) {
            Workload(s, v, "update", [](TKeloDataManager& dm) {
                std::mt19937 random(3);
                std::vector<std::byte> slot(static_cast<std::size_t>(dm.Geometry().recInfoBufferSize));
                const auto count = static_cast<std::uint32_t>(dm.tableHeader().recordCount);
                for (int i = 0; i < 100000; ++i) {
                    const auto p = static_cast<std::int32_t>(random() % count);
                    std::memcpy(slot.data(), dm.GetRecordDataPtr(p), slot.size());
                    StoreLE<std::int32_t>(slot.data() + dm.Geometry().fieldOffsets[2], 740000 + i % 1000);
                    dm.ovUpdateRecord(slot.data(), 0, p);
                }
            });
        })->Iterations(1);
        benchmark::RegisterBenchmark(("delete/" + n).c_str(), [&v](benchmark::State& s) {
            Workload(s, v, "delete", [](TKeloDataManager& dm) {
                std::mt19937 random(4);
                const std::int32_t deletes = dm.tableHeader().recordCount / 10;
                for (std::int32_t i = 0; i < deletes; ++i)
                    dm.ovDeleteRecord(0, static_cast<std::int32_t>(random() % static_cast<std::uint32_t>(dm.tableHeader().recordCount)));
            });
        })->Iterations(1);
    }
}

void PrintSummary() {
    std::printf("\n%d rows\n", Rows());
    double worst = 0;
    for (const char* what : {"load", "open", "scan", "lookup", "update", "delete"}) {
        const auto plain = g_seconds.find(std::string(what) + " plain");
        const auto encrypted = g_seconds.find(std::string(what) + " encrypted");
        if (plain == g_seconds.end() || encrypted == g_seconds.end()) continue;
        const double ratio = encrypted->second / plain->second;
        worst = std::max(worst, ratio);
        std::printf("%-7s engine %.3f s  encrypted %.3f s  ratio %.2f\n", what, plain->second, encrypted->second, ratio);
    }
    if (worst > 0) std::printf("encrypted worst ratio %.2f\n", worst);
}

}  // namespace

int main(int argc, char** argv) {
    Register();
    if (!kelo::RunRegisteredBenchmarks(argc, argv)) return 1;
    PrintSummary();
    std::printf("(checksum %llu)\n", static_cast<unsigned long long>(g_sink % 1000));
    return 0;
}
