// The table engine at scale: a table of KELO_BENCH_ROWS rows (1,000,000 by default; a hidden
// sequence, name string 40, amount float, created date, cat integer). Every table has a volume
// file of its own, plain (no passwords) or encrypted (an encrypted table in an encrypted volume).
//
// The record path, plain and encrypted, each workload once through the data manager with flushes
// at its end (the time includes the open and the final flush):
//   load      insert every row (flushes disabled during the load), flush, close
//   open      open the table and read its first record
//   scan      read every record in physical order (the cache fills from the volume)
//   lookup    read 1M records at random physical positions (warm cache)
//   update    100k updates at random positions, flush
//   delete    delete 10% of the rows at random positions, flush
// One line per workload: "<name>  engine <seconds> s", and the encrypted/plain ratio.
//
// The indexes beside SQLite (a file with WAL, synchronous NORMAL, prepared statements in one
// transaction), same rows, same run; the engine's steps run plain and encrypted back to back:
//   W1a  load, the sequence index only        W1   load with an index on created
//   W1c  build the created index              W2   1M look-ups by identifier (index 0)
//   W3   10 walks over 10% key ranges of created
//   W6k  100k updates that move created       W7   delete 10% of the rows
//   W8   open the table of W1 and read its first row, warm cache: the median of several opens,
//        each from opening the volume (SQLite: its file) to the first row, the close untimed
//   W10  file size after W1: the engine's whole volume file, which holds only that table, so
//        that its header, page headers, directory and free-space pages count as SQLite's pages
//        do; SQLite's database file after the close has folded the WAL back in (a WAL file left
//        over would be counted too)
// One line each: "W1a  engine 2.41 s  sqlite 3.02 s  ratio 0.80" (engine / SQLite); then T.idx
// saved and loaded in MB/s beside a raw write and read of the same bytes in the same volume;
// then "W1a-enc  encrypted 2.50 s  plain 2.41 s  ratio 1.04" for each of W1a..W7 and the worst of
// them: "encrypted  worst W1a  ratio 1.04".
// Last, the resident peak (VmHWM) of the whole run, of the engine's parts and of SQLite's parts:
// the kernel's high-water mark is reset before each part and read after it.
// Files go to TMPDIR (or /tmp): point it at the disk to be measured.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ByteOrder.h"
#include "bench/BenchMain.h"
#include "engine/DataManager.h"
#include "engine/IndexSet.h"
#include "filestore/KSFSPlainFileSystem.h"
#include "platform/FileSystem.h"
#include "platform/Locale.h"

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

template <typename Body>
double Seconds(Body&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- Resident peaks ----

struct Peaks {
    long run_kib = 0, engine_kib = 0, sqlite_kib = 0;
    bool separated = true;  // false when the high-water mark could not be reset
} g_peaks;

// VmHWM of this process in KiB, 0 when it cannot be read.
long HighWaterKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Runs one part of the run and keeps its resident peak; returns what body returns.
template <typename Body>
auto Part(bool engine, Body&& body) {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";  // resets the high-water mark to the current resident size
    clear.close();
    if (!clear) g_peaks.separated = false;
    auto result = body();
    const long peak = HighWaterKiB();
    g_peaks.run_kib = std::max(g_peaks.run_kib, peak);
    (engine ? g_peaks.engine_kib : g_peaks.sqlite_kib) = std::max(engine ? g_peaks.engine_kib : g_peaks.sqlite_kib, peak);
    return result;
}

// ---- The engine's side ----

struct Variant {
    const char* name;
    const char* volume_password;
    const char* table_password;
};
constexpr Variant kVariants[] = {{"plain", "", ""}, {"encrypted", "volume key", "table key"}};
const Variant& kPlain = kVariants[0];

std::string VolumePath(const Variant& v, const char* table) {
    return Work().File(std::string(table) + "-" + v.name + ".kdb");
}

const std::vector<FieldDefinition>& OrderFields() {
    static const std::vector<FieldDefinition> fields = {
        {"name", ftString, 40}, {"amount", ftFloat}, {"created", ftDate}, {"cat", ftInteger}};
    return fields;
}

std::unique_ptr<TKeloDataManager> OpenTable(TAbstractPlainFileSystem& files, const Variant& v, const char* table) {
    auto dm = std::make_unique<TKeloDataManager>(table, files);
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

// Creates the table in a new volume of its own and inserts every row (flushes disabled during
// the load), then closes it; the time leaves out the volume's creation.
double EngineLoad(const Variant& v, const char* table, const std::vector<IndexDefinition>& indexes) {
    TKSFSPlainFileSystem files(VolumePath(v, table), v.volume_password, fsmKSFS, dfmNormal, false, false, true);
    return Part(true, [&] {
        return Seconds([&] {
            TKeloDataManager dm(table, files);
            dm.SetEncrypted(*v.table_password != 0);
            dm.SetPassword(v.table_password);
            dm.CreateTable(OrderFields(), indexes, false, 1000);
            if (dm.OpenTable() != kOpenOk) throw std::runtime_error("cannot open the table: " + dm.LastOpenError());
            dm.DisableFlushes();
            std::vector<std::byte> slot(static_cast<std::size_t>(dm.Geometry().recInfoBufferSize));
            std::mt19937 random(1);
            for (std::int32_t i = 0; i < Rows(); ++i) {
                FillRow(slot, dm.Geometry(), dm.NextRecordId(), random);
                dm.ovAddRecord(slot.data(), 0);
            }
            dm.EnableFlushes(false);
            dm.CloseTable();
        });
    });
}

// Opens the table in its volume and runs body on it with flushes disabled, then flushes and
// closes it; the time includes the open and the close.
template <typename Body>
double EngineRun(const Variant& v, const char* table, Body&& body) {
    TKSFSPlainFileSystem files(VolumePath(v, table), v.volume_password, fsmKSFS, dfmNormal, false, false, false);
    return Part(true, [&] {
        return Seconds([&] {
            auto dm = OpenTable(files, v, table);
            dm->DisableFlushes();
            body(*dm);
            dm->EnableFlushes(false);
            dm->CloseTable();
        });
    });
}

// ---- The record path, plain and encrypted ----

std::map<std::string, double> g_seconds;  // "load plain" -> seconds
std::uint64_t g_sink = 0;

template <typename Body>
void Measure(benchmark::State& state, const std::string& name, Body&& body) {
    for (auto _ : state) g_seconds[name] = body();
}

template <typename Body>
void Workload(benchmark::State& state, const Variant& v, const char* what, Body&& body) {
    Measure(state, std::string(what) + " " + v.name, [&] { return EngineRun(v, "Orders", body); });
}

void PeerWorkloads(benchmark::State& state);

void Register() {
    benchmark::RegisterBenchmark("indexes/peer", PeerWorkloads)->Iterations(1);
    for (const Variant& v : kVariants) {
        const std::string n = v.name;
        benchmark::RegisterBenchmark(("load/" + n).c_str(), [&v](benchmark::State& s) {
            Measure(s, std::string("load ") + v.name, [&v] { return EngineLoad(v, "Orders", {}); });
        })->Iterations(1);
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

// ---- Indexes beside SQLite ----

// A connection to the peer's database file with the tuned profile.
class Sqlite {
public:
    explicit Sqlite(const std::string& path) {
        Check(sqlite3_open(path.c_str(), &db_), "open");
        Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL");
    }
    ~Sqlite() { sqlite3_close(db_); }
    Sqlite(const Sqlite&) = delete;
    Sqlite& operator=(const Sqlite&) = delete;

    void Exec(const char* sql) { Check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), sql); }
    // Runs sql once per call of bind (which binds the parameters of one run and returns false to stop);
    // row is called for each row a run yields.
    template <typename Bind, typename Row>
    void Each(const char* sql, Bind&& bind, Row&& row) {
        sqlite3_stmt* statement = nullptr;
        Check(sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr), sql);
        while (bind(statement)) {
            int rc;
            while ((rc = sqlite3_step(statement)) == SQLITE_ROW) row(statement);
            Check(rc, sql);
            sqlite3_reset(statement);
        }
        sqlite3_finalize(statement);
    }

private:
    void Check(int rc, const char* what) {
        if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
            throw std::runtime_error(std::string("sqlite ") + what + ": " + sqlite3_errmsg(db_));
    }
    sqlite3* db_ = nullptr;
};

std::string PeerDatabase(const char* name) { return Work().File(std::string(name) + ".db"); }

// Lists the SQLite side's database file and its WAL, if one is left.
std::uintmax_t PeerDatabaseBytes(const char* name) {
    std::uintmax_t bytes = 0;
    for (const std::string& path : {PeerDatabase(name), PeerDatabase(name) + "-wal"})
        if (std::filesystem::exists(path)) bytes += std::filesystem::file_size(path);
    return bytes;
}

double SqliteLoad(const char* name, bool created_index) {
    std::remove(PeerDatabase(name).c_str());
    return Part(false, [&] {
        return Seconds([&] {
            Sqlite db(PeerDatabase(name));
            db.Exec("CREATE TABLE orders (id INTEGER PRIMARY KEY, name TEXT, amount REAL, created INTEGER, cat INTEGER)");
            if (created_index) db.Exec("CREATE INDEX by_created ON orders (created)");
            db.Exec("BEGIN");
            std::mt19937 random(1);
            const RecordGeometry g = RecordGeometry::Compute(
                {{"name", ftString, 41, false}, {"amount", ftFloat, 8, false}, {"created", ftDate, 8, false},
                 {"cat", ftInteger, 4, false}},
                kCurrentVersion);
            std::vector<std::byte> slot(static_cast<std::size_t>(g.recInfoBufferSize));
            std::int32_t i = 0;
            db.Each("INSERT INTO orders VALUES (?, ?, ?, ?, ?)", [&](sqlite3_stmt* st) {
                if (i == Rows()) return false;
                FillRow(slot, g, static_cast<std::uint32_t>(++i), random);
                sqlite3_bind_int(st, 1, i);
                sqlite3_bind_text(st, 2, reinterpret_cast<const char*>(slot.data() + g.fieldOffsets[0]), -1, SQLITE_STATIC);
                sqlite3_bind_double(st, 3, LoadDoubleLE(slot.data() + g.fieldOffsets[1]));
                sqlite3_bind_int(st, 4, LoadLE<std::int32_t>(slot.data() + g.fieldOffsets[2]));
                sqlite3_bind_int(st, 5, LoadLE<std::int32_t>(slot.data() + g.fieldOffsets[3]));
                return true;
            }, [](sqlite3_stmt*) {});
            db.Exec("COMMIT");
        });
    });
}

// Runs body on an open peer database inside one transaction.
template <typename Body>
double SqliteRun(const char* name, Body&& body) {
    return Part(false, [&] {
        return Seconds([&] {
            Sqlite db(PeerDatabase(name));
            db.Exec("BEGIN");
            body(db);
            db.Exec("COMMIT");
        });
    });
}

// The median of kOpens timings of open, each given as the time it measured (the close untimed).
constexpr int kOpens = 9;
template <typename Open>
double MedianOpen(bool engine, Open&& open) {
    std::vector<double> seconds;
    for (int k = 0; k < kOpens; ++k) seconds.push_back(Part(engine, open));
    std::nth_element(seconds.begin(), seconds.begin() + kOpens / 2, seconds.end());
    return seconds[kOpens / 2];
}

double EngineFirstRow(const char* table) {
    std::optional<TKSFSPlainFileSystem> files;
    std::unique_ptr<TKeloDataManager> dm;
    const double seconds = Seconds([&] {
        files.emplace(VolumePath(kPlain, table), "", fsmKSFS, dfmNormal, false, false, false);
        dm = OpenTable(*files, kPlain, table);
        g_sink += GetRecordId(dm->GetRecordDataPtr(0), dm->Geometry());
    });
    dm.reset();
    files.reset();
    return seconds;
}

double SqliteFirstRow(const char* name) {
    std::optional<Sqlite> db;
    const double seconds = Seconds([&] {
        db.emplace(PeerDatabase(name));
        bool first = true;
        db->Each("SELECT * FROM orders LIMIT 1", [&](sqlite3_stmt*) { return std::exchange(first, false); },
                 [](sqlite3_stmt* st) { g_sink += static_cast<std::uint64_t>(sqlite3_column_int(st, 0)); });
    });
    db.reset();
    return seconds;
}

// The created ranges the walks cover: 10 ranges of 10% of the 3,650 days each.
std::pair<std::int32_t, std::int32_t> Walk(int k) {
    const std::int32_t first = 730000 + (k * 331) % 3285;
    return {first, first + 365};
}

constexpr const char* kPeerWorkloads[] = {"W1a", "W1", "W1c", "W2", "W3", "W6k", "W7"};
std::map<std::string, double> g_peer;  // "W1a plain", "W1a encrypted", "W1a sqlite" -> seconds
std::map<std::string, double> g_idx;   // "save", "load", "raw write", "raw read" -> seconds
double g_idx_bytes = 0;

// Runs one of the engine's steps plain and encrypted, back to back.
template <typename Step>
void EngineStep(const char* workload, Step&& step) {
    for (const Variant& v : kVariants) g_peer[std::string(workload) + " " + v.name] = step(v);
}

void IndexFileSpeed();

void PeerWorkloads(benchmark::State& state) {
    for (auto _ : state) {
        EngineStep("W1a", [](const Variant& v) { return EngineLoad(v, "A", {}); });
        g_peer["W1a sqlite"] = SqliteLoad("A", false);
        EngineStep("W1", [](const Variant& v) { return EngineLoad(v, "C", {{"ByCreated", "created", 0, "", ""}}); });
        g_peer["W1 sqlite"] = SqliteLoad("C", true);
        g_peer["W10 plain"] = static_cast<double>(std::filesystem::file_size(VolumePath(kPlain, "C")));
        g_peer["W10 sqlite"] = static_cast<double>(PeerDatabaseBytes("C"));
        g_peer["W8 plain"] = MedianOpen(true, [] { return EngineFirstRow("C"); });
        g_peer["W8 sqlite"] = MedianOpen(false, [] { return SqliteFirstRow("C"); });

        EngineStep("W1c", [](const Variant& v) {
            return EngineRun(v, "A", [](TKeloDataManager& dm) { dm.AddIndex("ByCreated", "created", 0, "", "", false); });
        });
        g_peer["W1c sqlite"] = SqliteRun("A", [](Sqlite& db) { db.Exec("CREATE INDEX by_created ON orders (created)"); });

        const auto ids = [] {
            std::vector<std::int32_t> out(1000000);
            std::mt19937 random(5);
            for (std::int32_t& id : out) id = 1 + static_cast<std::int32_t>(random() % static_cast<std::uint32_t>(Rows()));
            return out;
        }();
        EngineStep("W2", [&](const Variant& v) {
            return EngineRun(v, "C", [&](TKeloDataManager& dm) {
                IndexSet& indexes = *dm.Indexes();
                const std::int32_t count = dm.tableHeader().recordCount;
                std::vector<std::byte> key(static_cast<std::size_t>(dm.Geometry().recInfoBufferSize));
                for (const std::int32_t id : ids) {
                    SetRecordId(key.data(), dm.Geometry(), static_cast<std::uint32_t>(id));
                    const std::int32_t at = indexes.LowerBound(0, key.data(), -1, count);
                    const std::byte* slot = dm.GetRecordDataPtr(indexes.Positions(0, count).At(static_cast<std::size_t>(at)));
                    g_sink += static_cast<std::uint64_t>(LoadDoubleLE(slot + dm.Geometry().fieldOffsets[1]));
                }
            });
        });
        g_peer["W2 sqlite"] = SqliteRun("C", [&](Sqlite& db) {
            std::size_t k = 0;
            db.Each("SELECT amount FROM orders WHERE id = ?", [&](sqlite3_stmt* st) {
                if (k == ids.size()) return false;
                sqlite3_bind_int(st, 1, ids[k++]);
                return true;
            }, [](sqlite3_stmt* st) { g_sink += static_cast<std::uint64_t>(sqlite3_column_double(st, 0)); });
        });

        EngineStep("W3", [](const Variant& v) {
            return EngineRun(v, "C", [](TKeloDataManager& dm) {
                IndexSet& indexes = *dm.Indexes();
                const std::int32_t count = dm.tableHeader().recordCount, n = indexes.IndexNo("ByCreated");
                const RecordGeometry& g = dm.Geometry();
                std::vector<std::byte> key(static_cast<std::size_t>(g.recInfoBufferSize));
                for (int k = 0; k < 10; ++k) {
                    const auto [first, end] = Walk(k);
                    StoreLE<std::int32_t>(key.data() + g.fieldOffsets[2], first);
                    const auto lower = static_cast<std::size_t>(indexes.LowerBound(n, key.data(), 1, count));
                    StoreLE<std::int32_t>(key.data() + g.fieldOffsets[2], end);
                    const auto upper = static_cast<std::size_t>(indexes.LowerBound(n, key.data(), 1, count));
                    const PositionArray& order = indexes.Positions(n, count);
                    for (std::size_t at = lower; at < upper; ++at)
                        g_sink += static_cast<std::uint64_t>(LoadDoubleLE(dm.GetRecordDataPtr(order.At(at)) + g.fieldOffsets[1]));
                }
            });
        });
        g_peer["W3 sqlite"] = SqliteRun("C", [](Sqlite& db) {
            int k = 0;
            db.Each("SELECT amount FROM orders WHERE created >= ? AND created < ?", [&](sqlite3_stmt* st) {
                if (k == 10) return false;
                const auto [first, end] = Walk(k++);
                sqlite3_bind_int(st, 1, first);
                sqlite3_bind_int(st, 2, end);
                return true;
            }, [](sqlite3_stmt* st) { g_sink += static_cast<std::uint64_t>(sqlite3_column_double(st, 0)); });
        });

        EngineStep("W6k", [](const Variant& v) {
            return EngineRun(v, "C", [](TKeloDataManager& dm) {
                std::mt19937 random(3);
                const std::int32_t n = dm.Indexes()->IndexNo("ByCreated");
                std::vector<std::byte> slot(static_cast<std::size_t>(dm.Geometry().recInfoBufferSize));
                const auto count = static_cast<std::uint32_t>(dm.tableHeader().recordCount);
                for (int i = 0; i < 100000; ++i) {
                    const auto p = static_cast<std::int32_t>(random() % count);
                    std::memcpy(slot.data(), dm.GetRecordDataPtr(p), slot.size());
                    StoreLE<std::int32_t>(slot.data() + dm.Geometry().fieldOffsets[2], 730000 + static_cast<std::int32_t>(random() % 3650));
                    dm.ovUpdateRecord(slot.data(), n, p);
                }
            });
        });
        g_peer["W6k sqlite"] = SqliteRun("C", [](Sqlite& db) {
            std::mt19937 random(3);
            int i = 0;
            db.Each("UPDATE orders SET created = ? WHERE id = ?", [&](sqlite3_stmt* st) {
                if (i++ == 100000) return false;
                const auto id = 1 + static_cast<int>(random() % static_cast<std::uint32_t>(Rows()));
                sqlite3_bind_int(st, 1, 730000 + static_cast<int>(random() % 3650));
                sqlite3_bind_int(st, 2, id);
                return true;
            }, [](sqlite3_stmt*) {});
        });

        EngineStep("W7", [](const Variant& v) {
            return EngineRun(v, "C", [](TKeloDataManager& dm) {
                std::mt19937 random(4);
                const std::int32_t n = dm.Indexes()->IndexNo("ByCreated");
                for (std::int32_t i = 0, deletes = dm.tableHeader().recordCount / 10; i < deletes; ++i)
                    dm.ovDeleteRecord(n, static_cast<std::int32_t>(random() % static_cast<std::uint32_t>(dm.tableHeader().recordCount)));
            });
        });
        g_peer["W7 sqlite"] = SqliteRun("C", [](Sqlite& db) {
            // Distinct identifiers, as the engine's deletes are of distinct records.
            std::vector<int> ids(static_cast<std::size_t>(Rows()));
            std::iota(ids.begin(), ids.end(), 1);
            std::shuffle(ids.begin(), ids.end(), std::mt19937(4));
            ids.resize(ids.size() / 10);
            std::size_t k = 0;
            db.Each("DELETE FROM orders WHERE id = ?", [&](sqlite3_stmt* st) {
                if (k == ids.size()) return false;
                sqlite3_bind_int(st, 1, ids[k++]);
                return true;
            }, [](sqlite3_stmt*) {});
        });
        Part(true, [] {
            IndexFileSpeed();
            return 0;
        });
    }
}

// T.idx of table C saved and loaded by its index set, beside a raw write and read of as many bytes.
void IndexFileSpeed() {
    TKSFSPlainFileSystem files(VolumePath(kPlain, "C"), "", fsmKSFS, dfmNormal, false, false, false);
    TKeloDataManager dm("C", files);
    if (dm.OpenTable() != kOpenOk) throw std::runtime_error("cannot open the table: " + dm.LastOpenError());
    const std::int32_t count = dm.tableHeader().recordCount, state = dm.tableHeader().state;
    const std::int32_t index_count = dm.Indexes()->Count();
    const std::vector<FieldHeaderType> fields = dm.fieldHeaders();
    const RecordGeometry geometry = dm.Geometry();
    const std::string sequence = dm.tableHeader().sequenceName;
    const double version = dm.tableHeader().version;
    dm.CloseTable();
    // A date key needs no record to check its order, and the arrays are loaded whole: no record is read.
    IndexSet set(fields, geometry, sequence, version,
                 [](std::int32_t) -> const std::byte* { throw std::runtime_error("a record was read"); },
                 CurrentEngineLocale());
    set.CreateSequenceIndex();
    TAbstractFile& idx = files.OpenFile("C.idx", false, false, false);
    TableFile idx_file(idx);
    g_idx["load"] = Seconds([&] {
        set.Load(idx_file, state, count);
        set.ReadStoredArrays(count);
    });
    if (set.Count() != index_count || !set.IsUpdated(1)) throw std::runtime_error("T.idx did not load whole");
    g_idx["save"] = Seconds([&] { set.Save(idx_file, state, count); });
    g_idx_bytes = static_cast<double>(idx_file.Size());
    files.CloseFile(idx);
    std::vector<std::byte> bytes(static_cast<std::size_t>(g_idx_bytes));
    TableFile raw(files.OpenFile("raw.bin", true, false, false));
    g_idx["raw write"] = Seconds([&] {
        raw.WriteAt(0, bytes.data(), static_cast<std::int64_t>(bytes.size()));
        raw.Flush();
    });
    g_idx["raw read"] = Seconds([&] { raw.ReadAt(0, bytes.data(), static_cast<std::int64_t>(bytes.size())); });
    files.CloseFile(raw.Handle());
}

// Prints "<name>  <a> <x> <unit>  <b> <y> <unit>  ratio <x/y>" for x = g_peer[name_a + " " + a] and
// y = g_peer[name_a + " " + b]; returns the ratio, 0 when either figure is missing.
double Line(const char* workload, const std::string& name, const char* a, const char* b, const char* unit, int decimals,
            double scale = 1) {
    const auto x = g_peer.find(std::string(workload) + " " + a), y = g_peer.find(std::string(workload) + " " + b);
    if (x == g_peer.end() || y == g_peer.end()) return 0;
    const char* shown_a = std::string_view(a) == "plain" && std::string_view(b) == "sqlite" ? "engine" : a;
    std::printf("%-4s %s %.*f %s  %s %.*f %s  ratio %.2f\n", name.c_str(), shown_a, decimals, x->second * scale, unit, b,
                decimals, y->second * scale, unit, x->second / y->second);
    return x->second / y->second;
}

void PrintPeerSummary() {
    for (const char* w : kPeerWorkloads) Line(w, w, "plain", "sqlite", "s", 2);
    Line("W8", "W8", "plain", "sqlite", "s", 6);
    Line("W10", "W10", "plain", "sqlite", "MB", 1, 1e-6);
    if (g_idx_bytes != 0) {
        const double mb = g_idx_bytes / 1e6;
        std::printf("T.idx %.1f MB  save %.0f MB/s  raw write %.0f MB/s  load %.0f MB/s  raw read %.0f MB/s\n", mb,
                    mb / g_idx["save"], mb / g_idx["raw write"], mb / g_idx["load"], mb / g_idx["raw read"]);
    }
    double worst = 0;
    const char* worst_name = nullptr;
    for (const char* w : kPeerWorkloads) {
        const double ratio = Line(w, std::string(w) + "-enc", "encrypted", "plain", "s", 2);
        if (ratio > worst) worst = ratio, worst_name = w;
    }
    if (worst_name != nullptr) std::printf("encrypted  worst %s  ratio %.2f\n", worst_name, worst);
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
    if (worst > 0) std::printf("records worst encrypted ratio %.2f\n", worst);
}

void PrintPeaks() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const long run = std::max(g_peaks.run_kib, usage.ru_maxrss);
    if (g_peaks.separated)
        std::printf("memory  run %.0f MB  engine %.0f MB  sqlite %.0f MB\n", run / 1024.0, g_peaks.engine_kib / 1024.0,
                    g_peaks.sqlite_kib / 1024.0);
    else
        std::printf("memory  run %.0f MB  (the parts could not be separated)\n", run / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    Register();
    if (!kelo::RunRegisteredBenchmarks(argc, argv)) return 1;
    PrintSummary();
    PrintPeerSummary();
    PrintPeaks();
    std::printf("(checksum %llu)\n", static_cast<unsigned long long>(g_sink % 1000));
    return 0;
}
