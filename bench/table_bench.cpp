// The table engine at scale: a table of KELO_BENCH_ROWS rows (1,000,000 by default; a hidden
// sequence, name string 40, amount float, created date, cat integer) in a volume file.
//
// The record path, plain and encrypted (an encrypted table in an encrypted volume), each workload
// once through the data manager with flushes at its end:
//   load      insert every row (flushes disabled during the load), flush, close
//   open      open the table and read its first record
//   scan      read every record in physical order (the cache fills from the volume)
//   lookup    read 1M records at random physical positions (warm cache)
//   update    100k updates at random positions, flush
//   delete    delete 10% of the rows at random positions, flush
// One line per workload: "<name>  engine <seconds> s", and the encrypted/plain ratio.
//
// The indexes beside SQLite (a file with WAL, synchronous NORMAL, prepared statements in one
// transaction), same rows, same run:
//   W1a  load, the sequence index only        W1   load with an index on created
//   W1c  build the created index              W2   1M look-ups by identifier (index 0)
//   W3   10 walks over 10% key ranges of created
//   W6k  100k updates that move created       W7   delete 10% of the rows
// One line each: "W1a  engine 2.41 s  sqlite 3.02 s  ratio 0.80" (engine / SQLite); then T.idx
// saved and loaded in MB/s beside a raw write and read of the same bytes in the same volume.
// Files go to TMPDIR (or /tmp): point it at the disk to be measured.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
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

void PeerWorkloads(benchmark::State& state);

void Register() {
    benchmark::RegisterBenchmark("indexes/peer", PeerWorkloads)->Iterations(1);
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

// ---- Indexes beside SQLite ----

constexpr const char* kPeerWorkloads[] = {"W1a", "W1", "W1c", "W2", "W3", "W6k", "W7"};
std::map<std::string, double> g_peer;  // "W1a engine", "W1a sqlite" -> seconds
std::map<std::string, double> g_idx;   // "save", "load", "raw write", "raw read" -> seconds
double g_idx_bytes = 0;

const std::vector<FieldDefinition>& OrderFields() {
    static const std::vector<FieldDefinition> fields = {
        {"name", ftString, 40}, {"amount", ftFloat}, {"created", ftDate}, {"cat", ftInteger}};
    return fields;
}

// The engine's side: tables "A" (sequence index only) and "C" (index on created) in one volume.
std::string PeerVolume() { return Work().File("peer.kdb"); }

template <typename Body>
double Seconds(Body&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Opens an engine table of the peer volume and runs body on it, flushing and closing at the end.
template <typename Body>
double EngineRun(const char* table, bool create_volume, Body&& body) {
    TKSFSPlainFileSystem files(PeerVolume(), "", fsmKSFS, dfmNormal, false, false, create_volume);
    return Seconds([&] {
        auto dm = std::make_unique<TKeloDataManager>(table, files);
        if (dm->OpenTable() != kOpenOk) throw std::runtime_error("cannot open the table: " + dm->LastOpenError());
        dm->DisableFlushes();
        body(*dm);
        dm->EnableFlushes(false);
        dm->CloseTable();
    });
}

double EngineLoad(const char* table, const std::vector<IndexDefinition>& indexes, bool create_volume) {
    TKSFSPlainFileSystem files(PeerVolume(), "", fsmKSFS, dfmNormal, false, false, create_volume);
    return Seconds([&] {
        TKeloDataManager dm(table, files);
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
}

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

double SqliteLoad(const char* name, bool created_index) {
    std::remove(PeerDatabase(name).c_str());
    return Seconds([&] {
        Sqlite db(PeerDatabase(name));
        db.Exec("CREATE TABLE orders (id INTEGER PRIMARY KEY, name TEXT, amount REAL, created INTEGER, cat INTEGER)");
        if (created_index) db.Exec("CREATE INDEX by_created ON orders (created)");
        db.Exec("BEGIN");
        std::mt19937 random(1);
        std::vector<std::byte> slot(256);
        const RecordGeometry g = RecordGeometry::Compute(
            {{"name", ftString, 41, false}, {"amount", ftFloat, 8, false}, {"created", ftDate, 8, false},
             {"cat", ftInteger, 4, false}},
            kCurrentVersion);
        slot.resize(static_cast<std::size_t>(g.recInfoBufferSize));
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
}

// Runs body on an open peer database inside one transaction.
template <typename Body>
double SqliteRun(const char* name, Body&& body) {
    return Seconds([&] {
        Sqlite db(PeerDatabase(name));
        db.Exec("BEGIN");
        body(db);
        db.Exec("COMMIT");
    });
}

// The created ranges the walks cover: 10 ranges of 10% of the 3,650 days each.
std::pair<std::int32_t, std::int32_t> Walk(int k) {
    const std::int32_t first = 730000 + (k * 331) % 3285;
    return {first, first + 365};
}

void IndexFileSpeed();

void PeerWorkloads(benchmark::State& state) {
    for (auto _ : state) {
        g_peer["W1a engine"] = EngineLoad("A", {}, true);
        g_peer["W1a sqlite"] = SqliteLoad("A", false);
        g_peer["W1 engine"] = EngineLoad("C", {{"ByCreated", "created", 0, "", ""}}, false);
        g_peer["W1 sqlite"] = SqliteLoad("C", true);
        g_peer["W1c engine"] = EngineRun("A", false, [](TKeloDataManager& dm) {
            dm.AddIndex("ByCreated", "created", 0, "", "", false);
        });
        g_peer["W1c sqlite"] = SqliteRun("A", [](Sqlite& db) { db.Exec("CREATE INDEX by_created ON orders (created)"); });

        const auto ids = [] {
            std::vector<std::int32_t> out(1000000);
            std::mt19937 random(5);
            for (std::int32_t& id : out) id = 1 + static_cast<std::int32_t>(random() % static_cast<std::uint32_t>(Rows()));
            return out;
        }();
        g_peer["W2 engine"] = EngineRun("C", false, [&](TKeloDataManager& dm) {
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
        g_peer["W2 sqlite"] = SqliteRun("C", [&](Sqlite& db) {
            std::size_t k = 0;
            db.Each("SELECT amount FROM orders WHERE id = ?", [&](sqlite3_stmt* st) {
                if (k == ids.size()) return false;
                sqlite3_bind_int(st, 1, ids[k++]);
                return true;
            }, [](sqlite3_stmt* st) { g_sink += static_cast<std::uint64_t>(sqlite3_column_double(st, 0)); });
        });

        g_peer["W3 engine"] = EngineRun("C", false, [](TKeloDataManager& dm) {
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

        g_peer["W6k engine"] = EngineRun("C", false, [](TKeloDataManager& dm) {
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

        g_peer["W7 engine"] = EngineRun("C", false, [](TKeloDataManager& dm) {
            std::mt19937 random(4);
            const std::int32_t n = dm.Indexes()->IndexNo("ByCreated");
            for (std::int32_t i = 0, deletes = dm.tableHeader().recordCount / 10; i < deletes; ++i)
                dm.ovDeleteRecord(n, static_cast<std::int32_t>(random() % static_cast<std::uint32_t>(dm.tableHeader().recordCount)));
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
        IndexFileSpeed();
    }
}

// T.idx of table C saved and loaded by its index set, beside a raw write and read of as many bytes.
void IndexFileSpeed() {
    TKSFSPlainFileSystem files(PeerVolume(), "", fsmKSFS, dfmNormal, false, false, false);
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
    g_idx["load"] = Seconds([&] { set.Load(idx_file, state, count); });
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

void PrintPeerSummary() {
    for (const char* w : kPeerWorkloads) {
        const auto engine = g_peer.find(std::string(w) + " engine"), sqlite = g_peer.find(std::string(w) + " sqlite");
        if (engine == g_peer.end() || sqlite == g_peer.end()) continue;
        std::printf("%-4s engine %.2f s  sqlite %.2f s  ratio %.2f\n", w, engine->second, sqlite->second,
                    engine->second / sqlite->second);
    }
    if (g_idx_bytes == 0) return;
    const double mb = g_idx_bytes / 1e6;
    std::printf("T.idx %.1f MB  save %.0f MB/s  raw write %.0f MB/s  load %.0f MB/s  raw read %.0f MB/s\n", mb,
                mb / g_idx["save"], mb / g_idx["raw write"], mb / g_idx["load"], mb / g_idx["raw read"]);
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
    PrintPeerSummary();
    std::printf("(checksum %llu)\n", static_cast<unsigned long long>(g_sink % 1000));
    return 0;
}
