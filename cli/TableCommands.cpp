/*
 * Implements the tool's table commands: listing tables, showing their schema, running a filter
 * expression, creating, dropping, emptying, renaming and copying tables, and checking them. Each
 * Run function opens the database named by the first positional argument through
 * OpenTableDatabase. Commands that only inspect open it read only; commands that change tables
 * open it for writing. They then read table headers straight from the database's table files, or
 * work through a data manager for one table. Engine exceptions become CliError or UsageError with
 * the tool's messages, and table passwords held in strings are wiped with SecureWipe after use.
 * TableCommands registers the commands with their usage, help, options and handlers.
 */
#include "cli/TableCommands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/AnsiText.h"
#include "base/Exception.h"
#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/HostFiles.h"
#include "cli/Messages.h"
#include "cli/OutputFormats.h"
#include "cli/Passwords.h"
#include "cli/TableAccess.h"
#include "cli/TableData.h"
#include "cli/VolumePath.h"
#include "database/KeloDatabase.h"
#include "database/KeloDatabaseManager.h"
#include "engine/DataManager.h"
#include "engine/SearchParser.h"
#include "engine/TableSearch.h"
#include "engine/TableCheck.h"
#include "engine/TableInfo.h"
#include "platform/FileSystem.h"

namespace kelo::cli {
namespace {

// The files of the open database's tables.
TAbstractPlainFileSystem& TableFiles(TKeloDatabase& db) {
    // A null file system is turned into the not-opened message here, so every caller can use the
    // returned reference without a check of its own.
    TAbstractPlainFileSystem* files = db.Handle()->GetPFS(fsmDefault);
    if (files == nullptr) throw CliError(Say(Msg::DbNotOpened, {ShowHost(db.DatabaseFileName())}));
    return *files;
}

// The tables to show: those named (in the order given), else every table of the database by name.
std::vector<std::string> TableNames(TKeloDatabase& db, const Arguments& args) {
    std::vector<std::string> names;
    // positional[0] is the database, so any further positional arguments are table names. Each is
    // converted from UTF-8 by AnsiArgument and kept in the order given, duplicates included.
    if (args.positional.size() > 1) {
        for (std::size_t i = 1; i < args.positional.size(); ++i) names.push_back(AnsiArgument(args.positional[i]));
        return names;
    }
    // With no names given, every table of the database is listed, sorted with CompareText so the
    // output order does not depend on the order GetTablesList reports them.
    db.GetTablesList(names);
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return CompareText(a, b) < 0; });
    return names;
}

// Turns a stored field header into the type text that schema shows: the supported type's SqlName,
// or TYPE followed by the raw number when FindSupportedFieldType does not know it. Only STRING,
// WIDESTRING and BYTES get a length in brackets, derived from the stored size. A STRING stored
// with size 21 shows (20), a WIDESTRING of size 42 shows (40), and BYTES of size 16 shows (16).
std::string SqlTypeOf(const FieldHeaderType& field) {
    const TSupportedFieldType* type = FindSupportedFieldType(field.type);
    std::string text = type != nullptr ? type->SqlName : "TYPE " + std::to_string(field.type);
    const std::int32_t declared = field.type == ftString       ? field.size - 1
                                  : field.type == ftWideString ? field.size - 2
                                  : field.type == ftBytes      ? field.size
                                                               : -1;
    if (declared >= 0) text += "(" + std::to_string(declared) + ")";
    return text;
}

// Reads bit k of a packed bit vector, low bit first within each byte: k = 10 tests bit 2 of byte
// 1. A k past the end of the vector reads as 0 instead of indexing out of range.
bool Bit(const std::vector<std::uint8_t>& bits, std::size_t k) {
    return k / 8 < bits.size() && ((bits[k / 8] >> (k % 8)) & 1u) != 0;
}

// Names the index option flags set in options, in the fixed order of kNames; bits outside those
// six flags get no name.
std::vector<std::string> OptionNames(std::uint8_t options) {
    static const std::pair<std::uint8_t, const char*> kNames[] = {
        {ixPrimary, "primary"},   {ixUnique, "unique"},         {ixDescending, "descending"},
        {ixCaseInsensitive, "case-insensitive"}, {ixExpression, "expression"}, {ixNonMaintained, "non-maintained"},
    };
    std::vector<std::string> names;
    for (const auto& [flag, name] : kNames)
        if ((options & flag) != 0) names.emplace_back(name);
    return names;
}

// One key field of an index: its name (the sequence for -1) and how it sorts.
struct Key {
    std::string field;
    // Set when the index's order bit for this key is clear; see KeysOf.
    bool descending;
    bool case_insensitive;
};

// Builds one Key per stored index field. A field number of -1 stands for the table's sequence, 0
// up to the field count picks a field header, and any other number is shown raw. The order bits
// are read inverted, so a set bit means ascending. A key with no order bit stored, because the
// vector is shorter than the key list, comes out descending; a missing case bit means case
// sensitive.
std::vector<Key> KeysOf(const IndexHeaderType& index, const TableHeaders& headers) {
    std::vector<Key> keys;
    for (std::size_t k = 0; k < index.indexFields.size(); ++k) {
        const std::int32_t f = index.indexFields[k];
        std::string name;
        if (f == -1) name = headers.table.sequenceName;
        else if (f >= 0 && static_cast<std::size_t>(f) < headers.fields.size()) name = headers.fields[static_cast<std::size_t>(f)].name;
        else name = "field number " + std::to_string(f);  // damage: shown as it is stored
        keys.push_back({name, !Bit(index.indexOrders, k), Bit(index.indexCaseIns, k)});
    }
    return keys;
}

// Builds one table's schema as a JSON object by string concatenation, following the sections
// PrintSchema prints. The indexProblem and blobProblem keys appear only when the table info
// recorded damage, and blobs is null when no BLOB header was read. Text goes through JsonText;
// numbers are written unquoted.
std::string SchemaJson(const std::string& name, const TableInfo& info) {
    const TableHeaderType& t = info.headers.table;
    std::string out = "{\"table\": " + JsonText(name) + ", \"version\": " + FormatFixed(t.version, 2);
    // The sequence counts as visible for every ShowAutoInc value other than kSequenceHidden.
    out += ", \"sequence\": {\"name\": " + JsonText(t.sequenceName) +
           ", \"visible\": " + (t.ShowAutoInc == kSequenceHidden ? "false" : "true") +
           ", \"value\": " + std::to_string(t.sequenceValue) + "}";
    out += ", \"fields\": " + JsonList(info.headers.fields, [](const FieldHeaderType& f) {
               return "{\"name\": " + JsonText(f.name) + ", \"type\": " + JsonText(SqlTypeOf(f)) +
                      ", \"size\": " + std::to_string(f.size) + ", \"required\": " + (f.required ? "true" : "false") + "}";
           });
    // Each index becomes its name, its keys as built by KeysOf, and its option names as a JSON
    // list of strings.
    out += ", \"indexes\": " + JsonList(info.indexes, [&](const IndexHeaderType& ix) {
               return "{\"name\": " + JsonText(ix.name) + ", \"keys\": " + JsonList(KeysOf(ix, info.headers), [](const Key& k) {
                          return "{\"field\": " + JsonText(k.field) + ", \"descending\": " +
                                 (k.descending ? "true" : "false") + ", \"caseInsensitive\": " +
                                 (k.case_insensitive ? "true" : "false") + "}";
                      }) + ", \"options\": " + JsonList(OptionNames(ix.indexOptions), JsonText) + "}";
           });
    if (!info.indexDamage.empty()) out += ", \"indexProblem\": " + JsonText(info.indexDamage);
    out += ", \"blobs\": ";
    if (info.blobHeader) {
        out += "{\"level\": " + std::to_string(t.blobCompressed) + ", \"blockSize\": " +
               std::to_string(info.blobHeader->blockSize) + ", \"values\": " + std::to_string(info.blobValues) +
               ", \"freeRuns\": " + std::to_string(info.blobFreeRuns) +
               ", \"freeBlocks\": " + std::to_string(info.blobFreeBlocks) + "}";
    } else {
        out += "null";
    }
    if (!info.blobDamage.empty()) out += ", \"blobProblem\": " + JsonText(info.blobDamage);
    out += ", \"encrypted\": " + std::string(t.cipherUsed ? "true" : "false");
    out += ", \"geometry\": {\"headerSize\": " + std::to_string(info.headers.HeaderSize()) +
           ", \"slotSize\": " + std::to_string(info.geometry.recInfoBufferSize) + "}}";
    return out;
}

// Prints the same schema as indented text, with names and damage messages passed through ShownAnsi
// and field and index names padded to 24 columns. The BLOB line shows the header's figures when a
// header was read, else the recorded damage, else none.
void PrintSchema(const std::string& name, const TableInfo& info) {
    const TableHeaderType& t = info.headers.table;
    std::printf("table %s\n", ShownAnsi(name).c_str());
    std::printf("  version     %s\n", FormatFixed(t.version, 2).c_str());
    std::printf("  sequence    %s (%s), value %d\n", ShownAnsi(t.sequenceName).c_str(),
                t.ShowAutoInc == kSequenceHidden ? "hidden" : "visible", t.sequenceValue);
    std::printf("  fields\n");
    for (const FieldHeaderType& f : info.headers.fields)
        std::printf("    %-24s %-16s%s\n", ShownAnsi(f.name).c_str(), SqlTypeOf(f).c_str(), f.required ? " required" : "");
    std::printf("  indexes\n");
    for (const IndexHeaderType& ix : info.indexes) {
        std::string keys;
        // Keys are joined by commas, each followed by asc or desc and by nocase when case
        // insensitive, e.g. "City asc nocase, Name desc".
        for (const Key& k : KeysOf(ix, info.headers))
            keys += (keys.empty() ? "" : ", ") + ShownAnsi(k.field) + (k.descending ? " desc" : " asc") +
                    (k.case_insensitive ? " nocase" : "");
        std::string options;
        for (const std::string& o : OptionNames(ix.indexOptions)) options += (options.empty() ? "" : ", ") + o;
        // The option names follow the key list after one blank, and only when there are any.
        std::printf("    %-24s (%s)%s%s\n", ShownAnsi(ix.name).c_str(), keys.c_str(), options.empty() ? "" : " ",
                    options.c_str());
    }
    if (!info.indexDamage.empty()) std::printf("    problem: %s\n", ShownAnsi(info.indexDamage).c_str());
    if (info.blobHeader)
        std::printf("  blobs       compression level %d, block size %d, %d value%s, %d free run%s (%lld blocks)\n",
                    t.blobCompressed, info.blobHeader->blockSize, info.blobValues, info.blobValues == 1 ? "" : "s",
                    info.blobFreeRuns, info.blobFreeRuns == 1 ? "" : "s", static_cast<long long>(info.blobFreeBlocks));
    else if (!info.blobDamage.empty())
        std::printf("  blobs       problem: %s\n", ShownAnsi(info.blobDamage).c_str());
    else
        std::printf("  blobs       none\n");
    std::printf("  encrypted   %s\n", t.cipherUsed ? "yes" : "no");
    std::printf("  geometry    header %lld bytes, slot %d bytes\n", static_cast<long long>(info.headers.HeaderSize()),
                info.geometry.recInfoBufferSize);
}

// Lists every table, or each named one, with record and field counts taken from the headers that
// ReadTableInfo returns. A table whose headers cannot be read is reported in place of its row. It
// sets the exit status to 1 and does not stop the listing.
int RunTables(const Arguments& args) {
    const std::unique_ptr<TKeloDatabase> db = OpenTableDatabase(args, false);
    TAbstractPlainFileSystem& files = TableFiles(*db);
    // The table password is taken only when offered; per the command's help it is never prompted
    // for. The same password is tested against every encrypted table.
    std::optional<std::string> password = OfferedTablePassword(args);
    const bool json = args.Flag("--json");
    int status = 0;
    std::vector<std::string> objects;
    // The header row uses the same column widths as the rows printed in the loop, so the columns
    // line up.
    if (!json) std::printf("%-24s %10s %7s  %-26s %s\n", "TABLE", "RECORDS", "FIELDS", "ENCRYPTED", "BLOBS");
    for (const std::string& name : TableNames(*db, args)) {
        TableInfo info;
        try {
            info = ReadTableInfo(files, name);
        } catch (const Exception& e) {
            if (json) objects.push_back("{\"table\": " + JsonText(name) + ", \"problem\": " + JsonText(e.what()) + "}");
            else std::printf("%-24s damaged: %s\n", ShownAnsi(name).c_str(), ShownAnsi(e.what()).c_str());
            status = 1;
            continue;
        }
        const TableHeaderType& t = info.headers.table;
        std::string encrypted = t.cipherUsed ? "yes" : "no";
        std::string password_state = "null";
        // Only an encrypted table with an offered password is tested, by a separate read-only data
        // manager. The three check results become a suffix in the text column, and right, wrong or
        // not verified in JSON. password stays null in JSON when nothing was tested.
        if (t.cipherUsed && password) {
            TKeloDataManager dm(name, files);
            dm.SetReadOnly(true);
            dm.SetPassword(*password);
            const PasswordCheck check = dm.CheckTablePassword();
            encrypted += check == PasswordCheck::Verified  ? " (password right)"
                         : check == PasswordCheck::Wrong   ? " (password wrong)"
                                                           : " (password not verified)";
            password_state = check == PasswordCheck::Verified ? "\"right\""
                             : check == PasswordCheck::Wrong  ? "\"wrong\""
                                                              : "\"not verified\"";
        }
        // A table counts as having BLOBs when any field is a BLOB type. Only then is its
        // compression level shown; otherwise the text says none and JSON says null.
        const bool blobs = std::any_of(info.headers.fields.begin(), info.headers.fields.end(),
                                       [](const FieldHeaderType& f) { return IsBlobFieldType(f.type); });
        if (json)
            objects.push_back("{\"table\": " + JsonText(name) + ", \"records\": " + std::to_string(t.recordCount) +
                              ", \"fields\": " + std::to_string(t.fieldCount) + ", \"encrypted\": " +
                              (t.cipherUsed ? "true" : "false") + ", \"password\": " + password_state +
                              ", \"blobLevel\": " + (blobs ? std::to_string(t.blobCompressed) : "null") + "}");
        else
            std::printf("%-24s %10d %7d  %-26s %s\n", ShownAnsi(name).c_str(), t.recordCount, t.fieldCount,
                        encrypted.c_str(), blobs ? ("level " + std::to_string(t.blobCompressed)).c_str() : "none");
    }
    // In JSON mode nothing is printed per table; all objects, damaged tables included, go out as
    // one array at the end.
    if (json) PrintJsonArray(objects);
    // Wiped only after the loop, because the same password serves every encrypted table.
    if (password) SecureWipe(*password);
    return status;
}

// Shows the stored layout of each table, or of each named one. Any failure goes to stderr with the
// table's name and sets the exit status to 1. The remaining tables are still shown.
int RunSchema(const Arguments& args) {
    const std::unique_ptr<TKeloDatabase> db = OpenTableDatabase(args, false);
    TAbstractPlainFileSystem& files = TableFiles(*db);
    const bool json = args.Flag("--json");
    int status = 0;
    std::vector<std::string> objects;
    for (const std::string& name : TableNames(*db, args)) {
        TableInfo info;
        try {
            // Thrown inside the try, so a named table without its .dat file takes the same
            // report-and-continue path as a damaged one.
            if (!files.FileExists(name + ".dat")) throw Exception("table \"" + name + "\" not found");
            info = ReadTableInfo(files, name);
        } catch (const Exception& e) {
            std::fprintf(stderr, "kelotable: %s: %s\n", ShownAnsi(name).c_str(), ShownAnsi(e.what()).c_str());
            status = 1;
            continue;
        }
        if (json) objects.push_back(SchemaJson(name, info));
        else PrintSchema(name, info);
    }
    if (json) PrintJsonArray(objects);
    return status;
}

// Prints the physical record numbers of the records the filter selects, one a line, ascending.
int RunFilter(const Arguments& args) {
    const std::unique_ptr<TKeloDatabase> db = OpenTableDatabase(args, false);
    TAbstractPlainFileSystem& files = TableFiles(*db);
    // The command's registration admits exactly three positional arguments, so positional[1] and
    // positional[2] exist here.
    const std::string table = AnsiArgument(args.positional[1]);
    const std::string filter = AnsiArgument(args.positional[2]);
    const std::string shown = "table \"" + ShownAnsi(table) + "\"";
    // Checked up front, so a missing table gets a plain not-found message rather than whatever the
    // data manager would report.
    if (!files.FileExists(table + ".dat")) throw CliError(shown + " not found");
    TKeloDataManager dm(table, files);
    dm.SetReadOnly(true);
    std::optional<std::string> password = OfferedTablePassword(args);
    if (password) {
        dm.SetPassword(*password);
        // The local copy is wiped as soon as it has been handed to the data manager.
        SecureWipe(*password);
    }
    const std::int32_t opened = dm.OpenTable();
    // An encrypted table that opened with no password at all is refused like a wrong password. The
    // message adds a hint naming the two places a table password can come from, and the hint is
    // left out when a password was given.
    if (opened == kOpenWrongPassword || (opened == kOpenOk && dm.IsTableEncrypted() && !password))
        throw CliError(Say(Msg::WrongPassword, {shown}) + (password ? "" : " (give it in KELOTABLE_TABLE_PASSWORD or --table-password-file)"));
    // Any other open result is refused, with the data manager's last open error appended when it
    // has one.
    if (opened != kOpenOk)
        throw CliError(shown + " cannot be opened" + (dm.LastOpenError().empty() ? "" : ": " + ShownAnsi(dm.LastOpenError())));
    TableSearchTarget target(dm);
    TSearchParser parser(target);
    // The two flags combine into one TFilterOptions value; with neither given, it is 0.
    parser.SetFilterOptions(static_cast<TFilterOptions>((args.Flag("--case-insensitive") ? foCaseInsensitive : 0) |
                                                        (args.Flag("--no-partial") ? foNoPartialCompare : 0)));
    try {
        // An error from either PreParse or Parse becomes a CliError prefixed with "filter:", so a
        // bad expression is reported in the tool's words.
        parser.PreParse(filter);
        parser.Parse();
    } catch (const Exception& e) {
        throw CliError("filter: " + ShownAnsi(e.what()));
    }
    // The loop prints each position that FindFirst and FindNext yield, stopping when they return a
    // negative number.
    TBitsArray& found = parser.Result();
    for (std::int32_t r = found.FindFirst(1); r >= 0; r = found.FindNext()) std::printf("%d\n", r);
    return 0;
}

// ---- create-table -------------------------------------------------------------------------------

TFieldType TypeNamed(const std::string& name) {
    // Matches a type name against the SqlName of every supported type, ignoring case through
    // SameText. An unknown name gives ftUnknown, which ParseField refuses.
    for (const TSupportedFieldType& type : GetSupportedFieldTypes())
        if (SameText(name, type.SqlName)) return type.Type;
    return ftUnknown;
}

// NAME:TYPE[:SIZE][:required]
FieldDefinition ParseField(const std::string& spec) {
    // Splits spec at every colon and keeps empty parts. "Qty:INTEGER:required" gives three parts,
    // while a trailing colon adds an empty last part that a later check refuses.
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
        const std::size_t colon = spec.find(':', at);
        parts.push_back(spec.substr(at, colon - at));
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    // bad builds the UsageError carrying the whole spec and the reason; each failed check throws
    // it.
    const auto bad = [&](const std::string& why) { return UsageError(Say(Msg::FieldSpecBad, {Shown(spec), why})); };
    if (parts.size() < 2 || parts[0].empty()) throw bad("a name and a type are needed");
    FieldDefinition field;
    // The field name must convert to Windows-1252, the code page the tables' names are kept in.
    if (!Utf8ToAnsi(parts[0], field.Name)) throw bad("the name holds characters that Windows-1252 cannot store");
    field.DataType = TypeNamed(parts[1]);
    if (field.DataType == ftUnknown) throw bad("unknown type " + Shown(parts[1]));
    // A negative fixed size marks the types that need a SIZE part (STRING, WIDESTRING and BYTES in
    // the command's help); only these read one.
    const bool sized = FixedFieldSize(field.DataType) < 0;
    std::size_t next = 2;
    if (sized) {
        if (parts.size() <= next) throw bad(std::string(parts[1]) + " needs a size");
        char* end = nullptr;
        const long size = std::strtol(parts[next].c_str(), &end, 10);
        // strtol must consume the whole part: "20" is taken, while "20x", an empty part or a value
        // outside 1 to 65535 is refused.
        if (parts[next].empty() || *end != '\0' || size < 1 || size > 65535) throw bad("the size must be a number from 1");
        field.Size = static_cast<std::int32_t>(size);
        ++next;
    }
    // required may follow only the type, or the size where there is one, and at most once; a
    // second required or anything else after it is refused below.
    if (parts.size() > next && parts[next] == "required") {
        field.Required = true;
        ++next;
    }
    if (parts.size() > next) throw bad("unexpected " + Shown(parts[next]));
    return field;
}


// Maps the --blob-compression value. An option that was not given comes back empty and selects no
// compression, as none does.
TCompressionLevel CompressionNamed(const std::string& name) {
    if (name.empty() || name == "none") return clNone;
    if (name == "fastest") return clFastest;
    if (name == "default") return clDefault;
    if (name == "max") return clMax;
    throw UsageError("--blob-compression must be none, fastest, default or max");
}

// Reads --blob-block-size. No value gives the BLOB header's default block size. Otherwise a whole
// decimal number from 1 to 2^24 (16777216) is needed, so trailing characters such as "4k" are
// refused.
std::int32_t BlobBlockSize(const std::string& text) {
    if (text.empty()) return BLOBIndexFileHeaderType::kDefaultBlockSize;
    char* end = nullptr;
    const long size = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || size < 1 || size > 1 << 24) throw UsageError("--blob-block-size takes a number of bytes from 1");
    return static_cast<std::int32_t>(size);
}

// Used before creating a table and for the target name of rename and copy, so these commands
// refuse rather than replace an existing table.
void RefuseExisting(TKeloDatabase& db, const std::string& table) {
    if (db.TableExists(table)) throw CliError(Say(Msg::TableExists, {ShownAnsi(table), ShownDatabase(db)}));
}

void RequireExisting(TKeloDatabase& db, const std::string& table) {
    if (!db.TableExists(table)) throw CliError(Say(Msg::TableMissing, {ShownAnsi(table), ShownDatabase(db)}));
}

// A failed operation: a busy table in the tool's words, else what the engine said.
[[noreturn]] void OperationFailed(const char* operation, const std::string& table, const Exception& e) {
    // A busy table is recognized only by this text inside the engine's message and is handed to
    // ThrowTableFailure. Every other failure names the operation and the table and carries the
    // engine's message.
    if (std::string(e.what()).find(" - Table is busy, table ") != std::string::npos) ThrowTableFailure(e, table);
    throw CliError(Say(Msg::TableOperationFailed, {operation, ShownAnsi(table)}) + ": " + ShownAnsi(e.what()));
}

// Parses every field spec, --index spec and BLOB option before the database is opened, so a bad
// argument fails as a usage error without touching it. An existing table name is refused before
// any password is asked for. --encrypt asks for the table password with confirmation and refuses
// an empty one.
int RunCreateTable(const Arguments& args) {
    const std::string table = TableNameArgument(args.positional[1]);
    std::vector<FieldDefinition> fields;
    for (std::size_t i = 2; i < args.positional.size(); ++i) fields.push_back(ParseField(args.positional[i]));
    std::vector<IndexDefinition> indexes;
    for (const std::string& spec : args.Options("--index")) indexes.push_back(ParseIndex(spec));
    const TCompressionLevel compression = CompressionNamed(args.Option("--blob-compression"));
    const std::int32_t block_size = BlobBlockSize(args.Option("--blob-block-size"));
    const std::unique_ptr<TKeloDatabase> db = OpenTableDatabase(args, true);
    RefuseExisting(*db, table);
    std::string password;
    if (args.Flag("--encrypt")) {
        password = TablePassword(args, table, true);
        if (password.empty()) throw CliError(Say(Msg::EmptyTablePassword));
    }
    try {
        DataManagerForTable dm(table, db->Handle());
        // Encryption follows from the password alone: without --encrypt the password stays empty
        // and the table is created unencrypted.
        dm->SetEncrypted(!password.empty());
        dm->SetPassword(password);
        dm->SetBlobCompression(compression);
        dm->SetBLOBBlockSize(block_size);
        dm->CreateTable(fields, indexes, false, 1000);
    } catch (const Exception& e) {
        // Wiped here as well, because OperationFailed never returns.
        SecureWipe(password);
        OperationFailed("create", table, e);
    }
    SecureWipe(password);
    return 0;
}

// ---- drop-table / empty-table / rename-table / copy-table ---------------------------------------

int RunDropTable(const Arguments& args) {
    // Deletes through the database itself rather than through a data manager, after refusing a
    // table that does not exist with the tool's message.
    const std::string table = TableNameArgument(args.positional[1]);
    const std::unique_ptr<TKeloDatabase> db = OpenTableDatabase(args, true);
    RequireExisting(*db, table);
    try {
        db->DeleteTable(table);
    } catch (const Exception& e) {
        OperationFailed("drop", table, e);
    }
    return 0;
}

int RunEmptyTable(const Arguments& args) {
    const std::string table = TableNameArgument(args.positional[1]);
    const std::unique_ptr<TKeloDatabase> db = OpenTableDatabase(args, true);
    RequireExisting(*db, table);
    try {
        DataManagerForTable dm(table, db->Handle());
        // Only an encrypted table needs its password, asked without confirmation. A wrong password
        // stops the command before any row is deleted, while a check that cannot verify the
        // password lets the emptying go ahead.
        if (dm->IsTableEncrypted()) {
            std::string password = TablePassword(args, table, false);
            dm->SetPassword(password);
            // The local copy is wiped right after it is handed over, before the password check.
            SecureWipe(password);
            if (dm->CheckTablePassword() == PasswordCheck::Wrong)
                throw CliError(Say(Msg::TableWrongPassword, {ShownAnsi(table)}));
        }
        dm->EmptyTable();
    } catch (const Exception& e) {
        OperationFailed("empty", table, e);
    }
    return 0;
}

int RunRenameTable(const Arguments& args) {
    const std::string table = TableNameArgument(args.positional[1]);
    const std::string new_name = TableNameArgument(args.positional[2]);
    const std::unique_ptr<TKeloDatabase> db = OpenTableDatabase(args, true);
    RequireExisting(*db, table);
    // A new name equal to the old one apart from case is not refused as existing, so a table can
    // be renamed to another case of its own name.
    if (!SameText(table, new_name)) RefuseExisting(*db, new_name);
    try {
        // The data manager is a temporary that lives only for the rename.
        DataManagerForTable(table, db->Handle())->RenameTable(new_name);
    } catch (const Exception& e) {
        OperationFailed("rename", table, e);
    }
    return 0;
}

int RunCopyTable(const Arguments& args) {
    const std::string table = TableNameArgument(args.positional[1]);
    const std::string new_name = TableNameArgument(args.positional[2]);
    const std::string other = args.Option("--to");
    // The two paths are compared with SameDiskFile before anything is opened.
    if (!other.empty() && SameDiskFile(other, args.positional[0]))
        throw UsageError("--to names the database itself; leave it out to copy within it");
    // The source is opened for writing only when the copy stays inside it. With --to, the source
    // is opened read only and the target database for writing.
    const std::unique_ptr<TKeloDatabase> db = OpenTableDatabase(args, other.empty());
    RequireExisting(*db, table);
    std::unique_ptr<TKeloDatabase> target;
    if (!other.empty())
        target = OpenTableDatabase(
            other, true, [&] { return VerifiedPassword(other, {kToPasswordEnv, args.Option("--to-password-file")}); },
            "kelotable-target");
    TKeloDatabase& into = target ? *target : *db;
    RefuseExisting(into, new_name);
    try {
        // CopyTable receives the target's DatabaseName, or an empty name when the copy stays in
        // the source database.
        DataManagerForTable(table, db->Handle())->CopyTable(new_name, target ? into.DatabaseName() : "");
    } catch (const Exception& e) {
        OperationFailed("copy", table, e);
    }
    return 0;
}

// Every table of the command line's database, checked.
std::vector<std::pair<std::string, TableCheckReport>> CheckedTables(const Arguments& args,
                                                                    const std::string& db_password) {
    // Opens the database read only with the password the caller already holds, so the lambda hands
    // it over without prompting. The table password defaults to an empty string when none is
    // offered.
    const std::unique_ptr<TKeloDatabase> db = OpenTableDatabase(args.positional[0], false, [&] { return db_password; });
    TAbstractPlainFileSystem& files = TableFiles(*db);
    std::optional<std::string> password = OfferedTablePassword(args);
    std::vector<std::pair<std::string, TableCheckReport>> reports;
    for (const std::string& name : TableNames(*db, args))
        reports.emplace_back(name, CheckTable(files, name, password.value_or("")));
    if (password) SecureWipe(*password);
    return reports;
}

}  // namespace

// Parses NAME:FIELDS[:OPTIONS] for create-table's --index.
// "ByCity:City,Name:unique+caseinsensitive" gives the name ByCity, the fields City;Name (commas
// become semicolons), and the unique and case-insensitive flags. Only the first two colons split
// the spec, so any further colon stays inside the options, where no option accepts it.
IndexDefinition ParseIndex(const std::string& spec) {
    const auto bad = [&](const std::string& why) { return UsageError(Say(Msg::IndexSpecBad, {Shown(spec), why})); };
    const std::size_t first = spec.find(':');
    if (first == std::string::npos || first == 0) throw bad("a name and fields are needed");
    const std::size_t second = spec.find(':', first + 1);
    IndexDefinition index;
    if (!Utf8ToAnsi(spec.substr(0, first), index.Name)) throw bad("the name holds characters that Windows-1252 cannot store");
    // "@" names the automatic indexes and "$" the temporary ones, which are never stored.
    if (index.Name[0] == '@' || index.Name[0] == '$') throw bad("a name starting with @ or $ is the engine's own");
    std::string fields = spec.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (fields.empty()) throw bad("no fields");
    std::replace(fields.begin(), fields.end(), ',', ';');
    if (!Utf8ToAnsi(fields, index.Fields)) throw bad("a field name holds characters that Windows-1252 cannot store");
    if (second == std::string::npos) return index;
    const std::string options = spec.substr(second + 1);
    // Options are split at each +. The loop runs while at is at most the length, so an empty
    // options part ("X:a:") or a trailing + yields an empty option that is refused as unknown.
    // When no + is left, plus becomes the length and at moves past it, which ends the loop.
    for (std::size_t at = 0; at <= options.size();) {
        const std::size_t plus = std::min(options.find('+', at), options.size());
        const std::string option = options.substr(at, plus - at);
        if (option == "primary") index.Options |= ixPrimary;
        else if (option == "unique") index.Options |= ixUnique;
        else if (option == "descending") index.Options |= ixDescending;
        else if (option == "caseinsensitive") index.Options |= ixCaseInsensitive;
        else throw bad("unknown option " + Shown(option) + " (primary, unique, descending, caseinsensitive)");
        at = plus + 1;
    }
    return index;
}

// Prints each table's problem and leak lines, then one verdict line. The exit status is 1 once any
// table has problems, and 3 when only leaked space was found and nothing set it before. A skipped
// or clean table leaves the status unchanged. A damaged first table and a leaking second one end
// with 1; the reverse order also ends with 1.
int CheckTables(const Arguments& args, const std::string& db_password) {
    int status = 0;
    for (const auto& [name, report] : CheckedTables(args, db_password)) {
        const std::string shown = "table " + ShownAnsi(name);
        for (const std::string& line : report.Problems) std::printf("%s: %s\n", shown.c_str(), ShownAnsi(line).c_str());
        for (const std::string& line : report.Leaks) std::printf("%s: %s\n", shown.c_str(), ShownAnsi(line).c_str());
        if (!report.Problems.empty()) {
            std::printf("%s: %zu problem%s found\n", shown.c_str(), report.Problems.size(),
                        report.Problems.size() == 1 ? "" : "s");
            status = 1;
        } else if (report.RecordsSkipped) {
            std::printf("%s: headers clean; records and BLOB values not read: no table password\n", shown.c_str());
        } else if (!report.Leaks.empty()) {
            std::printf("%s: no damage; only leaked space\n", shown.c_str());
            if (status == 0) status = 3;
        } else {
            std::printf("%s: clean (%d records, %d indexes, %d BLOB values)\n", shown.c_str(), report.RecordsChecked,
                        report.IndexesChecked, report.BlobValuesChecked);
        }
    }
    return status;
}

// Returns how many tables have at least one problem, printing only the first problem of each;
// leaks alone do not count.
int ReportTablesNotWhole(const Arguments& args, const std::string& db_password) {
    int count = 0;
    for (const auto& [name, report] : CheckedTables(args, db_password)) {
        if (report.Problems.empty()) continue;
        std::printf("table %s: not whole: %s\n", ShownAnsi(name).c_str(), ShownAnsi(report.Problems.front()).c_str());
        ++count;
    }
    return count;
}

// Registers the table commands. Each entry gives the name, usage line, summary, help text, the
// options that take values, the flags, the fewest and most positional arguments, and the handler
// wrapped in Waiting. The counts bound what the handlers index: filter's 3, 3 lets RunFilter read
// positional[1] and positional[2] unchecked, and create-table's lower bound of 3 guarantees a
// table name.
std::vector<Command> TableCommands() {
    return {
        {"tables", "tables DB|DIR [--json] [--password-file F] [--table-password-file F]",
         "List the tables with their record and field counts, encryption and BLOB compression.",
         "Opens the database (a database file, or a directory of table files) read only and\n"
         "changes nothing. A table password (KELOTABLE_TABLE_PASSWORD or --table-password-file;\n"
         "never asked for) is tested against each encrypted table.\n"
         "  --json  one JSON array of table objects\n"
         "Exit status: 0, or 1 when a table's headers are damaged.\n",
         kTablePasswordOptions, {"--json"}, 1, 1, Waiting<RunTables>},
        {"schema", "schema DB|DIR [TABLE...] [--json] [--password-file F]",
         "Show how tables are stored: version, sequence, fields, indexes, BLOB settings, geometry.",
         "Opens the database (a database file, or a directory of table files) read only and\n"
         "changes nothing; without TABLE every table is shown.\n"
         "  --json  one JSON array of table objects\n"
         "Exit status: 0, or 1 when a table is missing or damaged.\n",
         kPasswordOptions, {"--json"}, 1, 1000, Waiting<RunSchema>},
        {"filter", "filter DB|DIR TABLE EXPRESSION [--case-insensitive] [--no-partial] [--password-file F] [--table-password-file F]",
         "Print the physical record numbers of the records a filter expression selects.",
         "Opens the database and the table read only and changes nothing. The expression\n"
         "compares fields with constants, joined by and, or, not and brackets:\n"
         "  City = 'Ber*' and not (Age > 30 or Age is null)\n"
         "Text constants compare as prefixes (a trailing * is allowed) and = '' means is null;\n"
         "numbers and dates are written in the engine locale; [Field Name] allows blanks.\n"
         "The table password of an encrypted table comes from KELOTABLE_TABLE_PASSWORD or\n"
         "--table-password-file.\n"
         "  --case-insensitive  text compares and LIKE patterns ignore case\n"
         "  --no-partial        text constants compare whole\n"
         "Exit status: 0 (also when nothing matches), or 1 for a missing table, a wrong table\n"
         "password or an expression that does not parse.\n",
         kTablePasswordOptions, {"--case-insensitive", "--no-partial"}, 3, 3,
         Waiting<RunFilter>},
        {"create-table",
         "create-table DB|DIR TABLE FIELD... [--index NAME:FIELDS[:OPTIONS]]... [--blob-compression L] "
         "[--blob-block-size N] [--encrypt]",
         "Create a table.",
         "FIELD is NAME:TYPE[:SIZE][:required]: TYPE one of AUTOINC, INTEGER, STRING, WIDESTRING, DATE,\n"
         "TIME, DATETIME, CURRENCY, LOGICAL, MEMO, FMTMEMO, GRAPHIC, BLOB, SMALLINT, WORD, FLOAT, BCD,\n"
         "BYTES, LARGEINT (any case); STRING, WIDESTRING and BYTES take a SIZE. An AUTOINC field shows\n"
         "the records' identifiers.\n"
         "  --index NAME:FIELDS[:OPTIONS]  FIELDS separated by commas, OPTIONS joined by '+' from\n"
         "                                primary, unique, descending, caseinsensitive\n"
         "  --blob-compression L           none (default), fastest, default or max\n"
         "  --blob-block-size N            bytes per BLOB block\n"
         "  --encrypt                      encipher the records; the table password comes from\n"
         "                                KELOTABLE_TABLE_PASSWORD, --table-password-file or the prompt\n",
         {"--index", "--blob-compression", "--blob-block-size", "--password-file", "--table-password-file", "--wait"},
         {"--encrypt"}, 3, 1000, Waiting<RunCreateTable>},
        {"insert", "insert DB|DIR TABLE [FILE|-] [--format csv|tsv|json|jsonl]",
         "Add rows from a file (or standard input) to a table, all of them or none.",
         "Rows name their fields: CSV and TSV by a header row, JSON as an array of objects, JSON lines as\n"
         "one object a line. Values are UTF-8; NULL is empty in CSV and TSV and null in JSON; DATE is\n"
         "YYYY-MM-DD, TIME HH:MM:SS.mmm, DATETIME YYYY-MM-DDTHH:MM:SS.mmm, LOGICAL true or false, BYTES\n"
         "and BLOB base64, numbers in C notation. A given AUTOINC value becomes the record's\n"
         "identifier. A bad row stops the run with its number, field and reason, and the table is left\n"
         "as it was. The format defaults to the file's extension, else csv.\n",
         {"--format", "--password-file", "--table-password-file", "--wait"}, {}, 2, 3, Waiting<RunInsert>},
        {"export",
         "export DB|DIR TABLE [--format csv|tsv|json|jsonl] [--index NAME] [--key KEY | --from KEY --to KEY] [-o FILE]",
         "Write a table's rows in identifier order (or an index's order).",
         "Values are written as insert reads them; a visible AUTOINC field is a column. Without -o the\n"
         "rows go to standard output; a FILE is written whole or not at all.\n"
         "  --index NAME  the rows in the order of that index\n"
         "  --key KEY     only the rows whose key equals KEY\n"
         "  --from KEY    the rows from the first whose key is KEY or follows it in the index's order\n"
         "  --to KEY      ... up to the last whose key is KEY or precedes it (on a descending key, --from\n"
         "                is the larger value)\n"
         "KEY gives values of the index's key fields in order (without --index: an identifier), written\n"
         "as insert reads them and separated by commas as in a CSV line: quote a value that holds a\n"
         "comma; an empty value is NULL. Fewer values than key fields compare the first ones only.\n"
         "The rows are found by a search of the index, not by reading the whole table.\n",
         {"--format", "--index", "--key", "--from", "--to", "-o", "--password-file", "--table-password-file", "--wait"},
         {}, 2, 2,
         Waiting<RunExport>},
        {"drop-table", "drop-table DB|DIR TABLE", "Delete a table.", "", kPasswordOptions, {}, 2, 2,
         Waiting<RunDropTable>},
        {"empty-table", "empty-table DB|DIR TABLE", "Delete every row of a table; its identifiers start again at 1.", "",
         kTablePasswordOptions, {}, 2, 2, Waiting<RunEmptyTable>},
        {"rename-table", "rename-table DB|DIR TABLE NEW", "Rename a table.", "", kPasswordOptions, {}, 3, 3,
         Waiting<RunRenameTable>},
        {"copy-table", "copy-table DB|DIR TABLE NEW [--to OTHERDB]",
         "Copy a table, within the database or into another one.",
         "  --to OTHERDB  a database file or directory to copy into; its password comes from\n"
         "                KELOTABLE_TO_PASSWORD, --to-password-file or the prompt\n",
         {"--to", "--to-password-file", "--password-file", "--wait"}, {}, 3, 3, Waiting<RunCopyTable>},
    };
}

}  // namespace kelo::cli
