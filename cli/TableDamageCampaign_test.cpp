// Damage campaign over tables: damaged copies of T.dat (and of T.idx, T.bif and T.bdf) of tables
// of every field type (plain and encrypted, in a directory and in a volume), each opened read
// only, read through, checked and exported by the tool's export in a child process. Required: no
// crash, hang or sanitizer report; an encrypted table never returns record data that no record
// held; records whose bytes the damage did not touch stay readable as they were while the headers
// are intact; CheckTable is never clean over damage it can see (a failing checksum, a lost or
// repeated identifier, a cut record, bytes after the last record); and an export either fails,
// leaving no file, or writes only rows the table held where the damage is one a checksum covers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "base/ByteOrder.h"
#include "cli/TableData.h"
#include "engine/TableCheck.h"
#include "engine/TableTestSupport.h"
#include "filestore/FileBytes.h"
#include "volume/CampaignSupport_test.h"

namespace kelo {
namespace {

// A valid table, its files and what its records hold.
struct Base {
    std::string name;
    Store store;
    std::string password;
    std::map<std::string, std::string> files;  // T.dat, T.idx, T.bif, T.bdf as stored
    RecordGeometry g;
    std::int64_t header = 0;
    std::int32_t count = 0;
    std::vector<std::vector<std::byte>> slots;  // the clear slots by physical number
    std::set<std::string> rows;                 // the rows its export writes, as JSON lines
};

const std::vector<std::string> kTableFiles = {"T.dat", "T.idx", "T.bif", "T.bdf"};
constexpr const char* kVolumePassword = "volume key";
constexpr const char* kTablePassword = "table key";

// The database path the tool takes for a store laid in dir.
std::string DatabasePath(Store store, const std::string& dir) {
    return store == Store::Directory ? dir : dir + "/db.kdb";
}

// Table T exported by the tool as JSON lines into out (the passwords come from the environment
// the test sets); the reason when the export fails.
std::optional<std::string> Export(const std::string& database, const std::string& out) {
    cli::Arguments args;
    args.positional = {database, "T"};
    args.options = {{"--format", "jsonl"}, {"-o", out}};
    try {
        cli::RunExport(args);
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::nullopt;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A sample record whose date and time is one (its random bytes seldom are), so that the intact
// table exports.
std::vector<std::byte> ExportableRecord(const std::vector<FieldHeaderType>& fields, const RecordGeometry& g,
                                        std::uint32_t id, std::uint32_t version) {
    std::vector<std::byte> slot = SampleRecord(fields, g, id, version);
    for (std::size_t f = 0; f < fields.size(); ++f)
        if (fields[f].type == ftDateTime) StoreDoubleLE(slot.data() + g.fieldOffsets[f], (45000.0 + id) * 86400000.0 + version);
    return slot;
}

// A file system of the store holding files; volumes are made anew in dir.
std::unique_ptr<TAbstractPlainFileSystem> Lay(Store store, const std::string& dir,
                                              const std::map<std::string, std::string>& files) {
    std::unique_ptr<TAbstractPlainFileSystem> fs;
    if (store == Store::Directory) fs = std::make_unique<TDiskPlainFileSystem>(dir);
    else fs = std::make_unique<TKSFSPlainFileSystem>(DatabasePath(store, dir), store == Store::Volume ? "" : kVolumePassword,
                                                     fsmKSFS, dfmCompact, false, false, true);
    for (const auto& [name, bytes] : files) WriteFileBytes(*fs, name, bytes);
    return fs;
}

Base MakeBase(Store store, bool encrypted) {
    Base b;
    b.store = store;
    b.password = encrypted ? kTablePassword : "";
    b.name = StoreName(store) + (encrypted ? "/encrypted table" : "/plain table");
    Database db(store);
    {
        TKeloDataManager dm("T", db.Files());
        dm.SetPassword(b.password);
        dm.SetEncrypted(encrypted);
        dm.SetBlobCompression(encrypted ? clDefault : clNone);
        dm.CreateTable(EveryTypeFields(),
                       {{"ByText", "F_STRING", ixCaseInsensitive, "", ""}, {"ByNumber", "F_LARGEINT;F_DATE", ixUnique, "F_DATE", ""}},
                       false, 1000);
    }
    {
        auto dm = Open(db.Files(), "T", b.password);
        b.g = dm->Geometry();
        const auto blob = std::find_if(dm->fieldHeaders().begin(), dm->fieldHeaders().end(),
                                       [](const FieldHeaderType& f) { return IsBlobFieldType(f.type); });
        const auto blob_field = static_cast<std::int32_t>(blob - dm->fieldHeaders().begin());
        for (std::uint32_t id = 1; id <= 24; ++id) {
            dm->ovAddRecord(ExportableRecord(dm->fieldHeaders(), b.g, id, id).data(), 0);
            const std::string text(200 + 300 * (id % 4), static_cast<char>('a' + id % 26));
            if (id % 3 != 0) dm->ovWriteBLOBValue(std::as_bytes(std::span(text)), blob_field, static_cast<std::int32_t>(id - 1));
        }
        dm->ovDeleteRecord(0, 4);
        dm->ovUpdateRecord(ExportableRecord(dm->fieldHeaders(), b.g, 9, 90).data(), 0, 8);
        b.header = dm->tableHeaderSize();
        b.count = dm->tableHeader().recordCount;
        for (std::int32_t p = 0; p < b.count; ++p) {
            const std::byte* slot = dm->GetRecordDataPtr(p);
            b.slots.emplace_back(slot, slot + b.g.recInfoBufferSize);
        }
    }
    for (const std::string& name : kTableFiles) {
        if (db.Files().FileExists(name)) b.files[name] = ReadFileBytes(db.Files(), name);
    }
    db.Close();
    const std::string out = db.Dir().File("rows.jsonl");
    const std::optional<std::string> failed = Export(store == Store::Directory ? db.Dir().Path() : db.VolumePath(), out);
    if (failed) throw Exception("the intact table does not export: " + *failed);
    for (const std::string& line : Lines(samples::ReadHostFile(out))) b.rows.insert(line);
    if (b.rows.size() != static_cast<std::size_t>(b.count)) throw Exception("the intact table exports other rows");
    return b;
}

// One damaged copy of one of the table's files and what the damage touched.
struct Damage {
    std::string what;
    std::string dat;                // T.dat, damaged or not
    std::string file = "T.dat";     // the damaged file
    std::string bytes;              // its damaged bytes when it is not T.dat
};

// Damage to T.idx, T.bif or T.bdf: flipped bits, a zeroed or garbage range, a cut or a longer file.
Damage MakeOtherDamage(const Base& b, std::mt19937& random, const std::string& file) {
    Damage d{"", b.files.at("T.dat"), file, b.files.at(file)};
    std::string& bytes = d.bytes;
    const auto pick = [&](std::size_t below) { return below == 0 ? 0 : random() % below; };
    const std::size_t at = pick(bytes.size());
    switch (random() % 5) {
        case 0:
            for (int i = 0; i < 3 && !bytes.empty(); ++i) bytes[pick(bytes.size())] ^= static_cast<char>(1u << pick(8));
            d.what = "bits flipped";
            break;
        case 1:
        case 2: {
            const bool zero = random() % 2 == 0;
            for (std::size_t i = at; i < std::min(bytes.size(), at + 1 + pick(64)); ++i)
                bytes[i] = zero ? '\0' : static_cast<char>(random());
            d.what = std::string(zero ? "zeroed" : "garbage") + " range at " + std::to_string(at);
            break;
        }
        case 3:
            bytes.resize(at);
            d.what = "cut to " + std::to_string(at);
            break;
        default:
            for (std::size_t n = 1 + pick(100); n > 0; --n) bytes += static_cast<char>(random());
            d.what = "extended";
    }
    d.what = file + " " + d.what;
    return d;
}

Damage MakeDamage(const Base& b, std::mt19937& random, int kind) {
    const std::string& original = b.files.at("T.dat");
    Damage d{"", original, "T.dat", ""};
    const auto pick = [&](std::size_t below) { return below == 0 ? 0 : random() % below; };
    const std::size_t slots_start = static_cast<std::size_t>(b.header);
    const std::size_t slot = static_cast<std::size_t>(b.g.recInfoBufferSize);
    const std::size_t in_slots = slots_start + pick(static_cast<std::size_t>(b.count) * slot);
    switch (kind) {
        case 0: {
            const int bits = 1 + static_cast<int>(pick(4));
            for (int i = 0; i < bits; ++i) d.dat[pick(d.dat.size())] ^= static_cast<char>(1u << pick(8));
            d.what = std::to_string(bits) + " bits flipped anywhere";
            break;
        }
        case 1:
            d.dat[in_slots] ^= static_cast<char>(1u << pick(8));
            d.what = "a bit flipped at " + std::to_string(in_slots);
            break;
        case 2:
        case 3: {
            const std::size_t length = std::min<std::size_t>(1 + pick(80), d.dat.size() - in_slots);
            for (std::size_t i = 0; i < length; ++i) d.dat[in_slots + i] = kind == 2 ? '\0' : static_cast<char>(random());
            d.what = std::string(kind == 2 ? "zeroed" : "garbage") + " range of " + std::to_string(length) + " at " +
                     std::to_string(in_slots);
            break;
        }
        case 4:
            d.dat.resize(pick(d.dat.size()));
            d.what = "cut to " + std::to_string(d.dat.size());
            break;
        case 5:
            for (std::size_t n = 1 + pick(300); n > 0; --n) d.dat += static_cast<char>(random());
            d.what = "extended to " + std::to_string(d.dat.size());
            break;
        case 6:
        case 7: {
            const std::size_t a = pick(static_cast<std::size_t>(b.count)), c = pick(static_cast<std::size_t>(b.count));
            const std::string from = d.dat.substr(slots_start + a * slot, slot);
            if (kind == 7) d.dat.replace(slots_start + a * slot, slot, d.dat.substr(slots_start + c * slot, slot));
            d.dat.replace(slots_start + c * slot, slot, from);
            d.what = std::string(kind == 6 ? "slot copied over" : "slots swapped") + " " + std::to_string(a) + ", " +
                     std::to_string(c);
            break;
        }
        case 8: {
            // A field of the table header or of one field header.
            static const std::size_t kHeaderFields[] = {0, 260, 264, 268, 272, 276, 277, 278, 280};
            std::size_t at = kHeaderFields[pick(std::size(kHeaderFields))];
            if (pick(2) == 0) at = 284 + pick(b.g.fieldOffsets.size()) * 267 + (pick(2) == 0 ? 256 : 259);
            const std::uint32_t values[] = {0, 1, 0xFFFFFFFFu, 0x7FFFFFFFu, static_cast<std::uint32_t>(random()),
                                            static_cast<std::uint32_t>(b.count + 1), static_cast<std::uint32_t>(b.count - 1)};
            StoreLE<std::uint32_t>(AsWritableBytes(d.dat.data() + at), values[pick(std::size(values))]);
            d.what = "header field at " + std::to_string(at) + " set";
            break;
        }
        default: {
            // A record identifier: zero, another record's, or one no record has.
            const std::size_t p = pick(static_cast<std::size_t>(b.count));
            const std::uint32_t ids[] = {0, GetRecordId(b.slots[pick(b.slots.size())].data(), b.g), static_cast<std::uint32_t>(1000 + p)};
            StoreLE<std::uint32_t>(AsWritableBytes(d.dat.data() + slots_start + p * slot + b.g.recordSize),
                                   ids[pick(std::size(ids))]);
            d.what = "identifier of record " + std::to_string(p) + " changed";
        }
    }
    return d;
}

// What CheckTable must see in a damaged copy: bytes after the last record, a cut record, a
// changed byte of an encrypted record's data or checksum text, or an identifier that is zero or
// repeated. Damage in the headers, in plain data, in null flags or in unused bytes may be
// invisible; the sets of identifiers decide for changed identifiers.
bool Visible(const Base& b, const std::string& dat) {
    const std::string& original = b.files.at("T.dat");
    const std::size_t header = static_cast<std::size_t>(b.header), slot = static_cast<std::size_t>(b.g.recInfoBufferSize);
    if (original.compare(0, header, dat, 0, header) != 0) return false;  // a header may change to other valid values
    const std::size_t records = header + static_cast<std::size_t>(b.count) * slot;
    if (dat.size() != records) return true;
    std::set<std::uint32_t> ids;
    for (std::size_t p = 0; p < static_cast<std::size_t>(b.count); ++p) {
        const std::size_t at = header + p * slot;
        const std::uint32_t id = LoadLE<std::uint32_t>(AsBytes(dat.data() + at + b.g.recordSize));
        if (id == 0 || !ids.insert(id).second) return true;
        if (b.password.empty()) continue;
        const auto changed = [&](std::size_t from, std::size_t length) {
            return original.compare(at + from, length, dat, at + from, length) != 0;
        };
        // A slot moved whole is still a valid record.
        bool whole = false;
        for (std::size_t q = 0; q < static_cast<std::size_t>(b.count) && !whole; ++q)
            whole = original.compare(header + q * slot, b.g.recNullOffset, dat, at, b.g.recNullOffset) == 0 &&
                    original.compare(header + q * slot + b.g.recCrcOffset, RecordGeometry::kCrcTextSize, dat,
                                     at + b.g.recCrcOffset, RecordGeometry::kCrcTextSize) == 0;
        if (!whole && (changed(0, static_cast<std::size_t>(b.g.recordSize)) ||
                       changed(static_cast<std::size_t>(b.g.recCrcOffset), RecordGeometry::kCrcTextSize)))
            return true;
    }
    return false;
}

// Whether every row an export of the damaged copy writes must be a row of the table: the records
// are intact (the damage is in another file), or they are enciphered and only their data or
// checksum text changed (identifiers and null flags carry no checksum).
bool ExportJudgeable(const Base& b, const Damage& d) {
    const std::string& original = b.files.at("T.dat");
    if (d.dat == original) return true;
    if (b.password.empty() || d.dat.size() != original.size()) return false;
    const std::size_t header = static_cast<std::size_t>(b.header), slot = static_cast<std::size_t>(b.g.recInfoBufferSize);
    if (original.compare(0, header, d.dat, 0, header) != 0) return false;
    const auto unchecked = static_cast<std::size_t>(b.g.recCrcOffset - b.g.recordSize);
    for (std::size_t p = 0; p < static_cast<std::size_t>(b.count); ++p) {
        const std::size_t at = header + p * slot + static_cast<std::size_t>(b.g.recordSize);
        if (original.compare(at, unchecked, d.dat, at, unchecked) != 0) return false;
    }
    return true;
}

// The tool's export of the copy: it may refuse, but then leaves no file; what it writes holds
// only rows of the table where the damage is one it can tell.
void ExportCase(const Base& b, const Damage& d, const std::string& dir, campaign::Findings& findings) {
    const std::string out = dir + ".jsonl";
    const std::optional<std::string> failed = Export(DatabasePath(b.store, dir), out);
    const bool written = std::filesystem::exists(out);
    findings.Count(failed ? "export refused" : "exported");
    if (failed && written) findings.Fail("refused export left a file", d.what + ": " + *failed);
    if (failed || !ExportJudgeable(b, d)) return;
    for (const std::string& line : Lines(samples::ReadHostFile(out)))
        if (!b.rows.count(line)) findings.Fail("wrong row exported as good", d.what + ": " + line.substr(0, 200));
    std::filesystem::remove(out);
}

void RunCase(const Base& b, const Damage& d, const std::string& dir, campaign::Findings& findings) {
    std::map<std::string, std::string> files = b.files;
    files["T.dat"] = d.dat;
    if (d.file != "T.dat") files[d.file] = d.bytes;
    auto fs = Lay(b.store, dir, files);
    const std::string& original = b.files.at("T.dat");
    const std::size_t header = static_cast<std::size_t>(b.header), slot = static_cast<std::size_t>(b.g.recInfoBufferSize);
    const bool header_intact = d.dat.size() >= header && original.compare(0, header, d.dat, 0, header) == 0;
    // The encryption flag is stored in clear without a checksum: a table whose flag was cleared
    // reads its enciphered records as plain data, which nothing stored can tell apart.
    const bool cipher_kept = !b.password.empty() && d.dat.size() > 278 && d.dat[278] == 1;
    // Every record's data bytes, as text so that the lookups compare plain strings.
    const auto data_size = static_cast<std::size_t>(b.g.recordSize);
    std::set<std::string> data;
    for (const auto& s : b.slots) data.emplace(reinterpret_cast<const char*>(s.data()), data_size);
    {
        TKeloDataManager dm("T", *fs);
        dm.SetReadOnly(true);
        dm.SetPassword(b.password);
        const std::int32_t opened = dm.OpenTable();
        findings.Count(opened == kOpenOk ? "opened" : "refused");
        // A BLOB index that does not load refuses the table by design (-5).
        if (header_intact && opened != kOpenOk && d.dat.size() >= header + static_cast<std::size_t>(b.count) * slot &&
            opened != kOpenBlobsFailed)
            findings.Fail("intact headers refused", d.what + ": open result " + std::to_string(opened) + " " + dm.LastOpenError());
        for (std::int32_t p = 0; opened == kOpenOk && p < dm.tableHeader().recordCount; ++p) {
            const std::size_t at = header + static_cast<std::size_t>(p) * slot;
            const bool untouched = header_intact && at + slot <= d.dat.size() &&
                                   original.compare(at, slot, d.dat, at, slot) == 0;
            try {
                const std::byte* got = dm.GetRecordDataPtr(p);
                findings.Count("records read");
                if (cipher_kept && !data.count(std::string(reinterpret_cast<const char*>(got), data_size)))
                    findings.Fail("wrong value returned as good", d.what + ": record " + std::to_string(p));
                if (untouched && !std::equal(got, got + b.g.recCrcOffset, b.slots[static_cast<std::size_t>(p)].begin()))
                    findings.Fail("intact record read wrong", d.what + ": record " + std::to_string(p));
            } catch (const Exception& e) {
                findings.Count("records refused");
                if (untouched) findings.Fail("intact record refused", d.what + ": record " + std::to_string(p) + ": " + e.what());
            }
        }
    }
    const TableCheckReport report = CheckTable(*fs, "T", b.password);
    findings.Count(report.Clean() ? "checked clean" : "checked damaged");
    if (report.Clean() && d.file == "T.dat" && Visible(b, d.dat)) findings.Fail("check clean over visible damage", d.what);
    fs.reset();
    ExportCase(b, d, dir, findings);
}

TEST(TableDamageCampaign, DamagedTablesNeverCrashNeverReturnWrongDataAndNeverCheckClean) {
    const int per_base = campaign::Scale(40, 8, 1000);
    ::setenv("KELOTABLE_PASSWORD", kVolumePassword, 1);
    ::setenv("KELOTABLE_TABLE_PASSWORD", kTablePassword, 1);
    const auto scratch = campaign::ScratchDirectory("kelo-table-damage");
    std::vector<Base> bases;
    for (Store store : {Store::Directory, Store::Volume, Store::EncryptedVolume})
        for (bool encrypted : {false, true}) bases.push_back(MakeBase(store, encrypted));
    campaign::Tally tally;
    int number = 0;
    for (const Base& b : bases) {
        std::mt19937 random(static_cast<unsigned>(number + 1));
        for (int i = 0; i < per_base; ++i, ++number) {
            // Every fourth copy damages one of the other files.
            const char* others[] = {"T.idx", "T.bif", "T.bdf"};
            const Damage d = i % 4 == 3 ? MakeOtherDamage(b, random, others[i / 4 % 3]) : MakeDamage(b, random, i % 10);
            const std::string dir = scratch->File("case" + std::to_string(number));
            std::filesystem::create_directory(dir);
            campaign::RunIsolated([&](campaign::Findings& findings) { RunCase(b, d, dir, findings); },
                                  b.name + ", case " + std::to_string(number) + ": " + d.what, tally,
                                  std::chrono::seconds(30));
            std::filesystem::remove_all(dir);
        }

    }
    tally.Print("table damage campaign");
    EXPECT_TRUE(tally.failures.empty());
    EXPECT_EQ(tally.counts["checked clean"] + tally.counts["checked damaged"], number);
    EXPECT_EQ(tally.counts["exported"] + tally.counts["export refused"], number);
}

}  // namespace
}  // namespace kelo
