/*
 * Reads rows from a CSV, TSV, JSON or JSON-lines text and adds them to a table, and writes a
 * table's rows out as such text. Column is the link between a row's cells and a record image: one
 * entry per stored field, plus a last entry for the visible sequence, which is read and written as
 * the record identifier. Insert parses the whole input before opening the database. It builds each
 * record in one reused slot, and with flushes held it removes the run's rows again when any row
 * fails. Export opens the table, maps a key range to positions of one index (index 0 by default)
 * and writes the records in that index's order. The output is committed only after the last row.
 */
#include "cli/TableData.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "base/AnsiText.h"
#include "base/Exception.h"
#include "cli/Console.h"
#include "cli/FieldText.h"
#include "cli/HostFiles.h"
#include "cli/Messages.h"
#include "cli/RowFormats.h"
#include "cli/TableAccess.h"
#include "cli/VolumePath.h"
#include "crypto/StringFormat.h"

namespace kelo::cli {
namespace {

// Negative, so it can never equal a stored field's number; such a column is read with GetRecordId
// and written with SetRecordId.
constexpr std::int32_t kSequence = -1;  // the column of a visible AUTOINC field

// A column of the table as the tool shows it: a stored field, or the visible sequence.
struct Column {
    std::string name;  // CP1252
    std::int32_t field_no = kSequence;
    // Points into the vector that dm.fieldHeaders() returns, so the columns must not be used after
    // the table is closed.
    const FieldHeaderType* field = nullptr;  // none for the sequence
    // The sequence column reports ftAutoInc, so JsonKindOf and IsBlobFieldType still get a real
    // field type for it.
    TFieldType Type() const { return field != nullptr ? field->type : ftAutoInc; }
};

// Stored fields in order, then a visible sequence (as the dataset layer shows it).
std::vector<Column> ColumnsOf(TKeloDataManager& dm) {
    std::vector<Column> columns;
    const std::vector<FieldHeaderType>& fields = dm.fieldHeaders();
    for (std::size_t i = 0; i < fields.size(); ++i)
        columns.push_back({fields[i].name, static_cast<std::int32_t>(i), &fields[i]});
    // Only the name is given, so the default members make this the kSequence column with no field.
    // It comes last, after every stored field.
    if (dm.tableHeader().ShowAutoInc == kSequenceVisible) columns.push_back({dm.tableHeader().sequenceName});
    return columns;
}

// --format wins over the file's extension, and the extension test is case sensitive. For example
// "rows.jsonl" gives JSON lines, while "rows.TSV", "-" or an empty -o path fall back to CSV.
RowFormat FormatOf(const Arguments& args, const std::string& file) {
    if (!args.Option("--format").empty()) return ParseRowFormat(args.Option("--format"));
    for (const char* ext : {"tsv", "jsonl", "json"})
        if (file.size() > std::strlen(ext) && file.ends_with(std::string(".") + ext)) return ParseRowFormat(ext);
    return RowFormat::Csv;
}

// Only memo BLOBs carry text, converted between UTF-8 and CP1252; every other BLOB type is written
// as base64.
bool IsTextBlob(TFieldType type) { return type == ftMemo || type == ftFmtMemo; }

// A record image of the table with every byte 0 and every field null.
void ClearSlot(TKeloDataManager& dm, std::vector<std::byte>& slot) {
    // Zeroing alone would leave an omitted field holding zero, so every field is also flagged
    // null. Both InsertRow and ParseKey rely on this for the fields they leave alone.
    std::fill(slot.begin(), slot.end(), std::byte{0});
    for (std::size_t f = 0; f < dm.fieldHeaders().size(); ++f)
        SetFieldNull(slot.data(), dm.Geometry(), static_cast<std::int32_t>(f), true);
}

// ---- insert -------------------------------------------------------------------------------------

// A row that cannot be inserted: its number, the field (if one is to blame) and why.
struct BadRow {
    // The number ReadRows gave the row, reported as it stands.
    std::size_t row;
    std::string field;  // CP1252, empty for the row as a whole
    std::string reason;
};

std::string Describe(const BadRow& bad) {
    if (bad.field.empty()) return Say(Msg::BadRow, {std::to_string(bad.row), bad.reason});
    return Say(Msg::BadRowField, {std::to_string(bad.row), ShownAnsi(bad.field), bad.reason});
}

// Adds one row; raises BadRow. BLOB values go into the BLOB record of the record to come.
void InsertRow(TKeloDataManager& dm, const std::vector<Column>& columns, const InputRow& row, std::vector<std::byte>& slot) {
    const RecordGeometry& g = dm.Geometry();
    ClearSlot(dm, slot);
    std::vector<bool> given(columns.size(), false);
    std::optional<std::uint32_t> id;
    std::vector<std::pair<std::int32_t, std::string>> blobs;
    for (const auto& [utf8_name, cell] : row.cells) {
        std::string name;
        std::size_t k = columns.size();
        // A name that cannot be converted to CP1252 leaves k at columns.size() and is reported as
        // an unknown field.
        if (Utf8ToAnsi(utf8_name, name))
            for (k = 0; k < columns.size() && !SameText(columns[k].name, name); ++k) {
            }
        if (k == columns.size()) throw BadRow{row.number, "", "unknown field " + Shown(utf8_name)};
        const Column& column = columns[k];
        // given is indexed like columns, so the same field named twice under any spelling that
        // SameText matches is refused.
        if (given[k]) throw BadRow{row.number, column.name, "given twice"};
        given[k] = true;
        // A null cell leaves the field null but still counts as given.
        if (!cell) continue;
        try {
            if (column.field_no == kSequence) {
                id = TextToRecordId(*cell);
            } else if (IsBlobFieldType(column.Type())) {
                std::string bytes;
                if (IsTextBlob(column.Type())) {
                    if (!Utf8ToAnsi(*cell, bytes))
                        throw FieldTextError("holds a character that Windows-1252 (Western) cannot store");
                } else {
                    try {
                        bytes = FormatToStr(cell->data(), cell->size(), kFormatMIME64);
                    } catch (const std::exception&) {
                        throw FieldTextError("not base64");
                    }
                }
                // An empty BLOB value stays null; export turns an empty BLOB back into null, so
                // both directions agree.
                if (!bytes.empty()) {
                    blobs.emplace_back(column.field_no, std::move(bytes));
                    // The bytes go to the BLOB record, but the slot must show the field as set, or
                    // the required check below would refuse it.
                    SetFieldNull(slot.data(), g, column.field_no, false);
                }
            } else {
                TextToField(*cell, slot.data(), g, *column.field, column.field_no);
            }
        } catch (const FieldTextError& e) {
            throw BadRow{row.number, column.name, e.what()};
        }
    }
    // This runs after all cells are read, so a required field that is omitted and one given as
    // null fail alike.
    for (const Column& column : columns)
        if (column.field != nullptr && column.field->required && IsFieldNull(slot.data(), g, column.field_no))
            throw BadRow{row.number, column.name, "a value is required"};
    try {
        SetRecordId(slot.data(), g, id ? *id : dm.NextRecordId());
        if (!blobs.empty()) {
            // recordCount before the add is the physical number the new record will get. Its BLOB
            // record is added and filled under that number before ovAddRecord.
            const std::int32_t p = dm.tableHeader().recordCount;
            dm.ovAddBLOBRecord();
            for (const auto& [field_no, bytes] : blobs)
                dm.ovWriteBLOBValue(std::as_bytes(std::span(bytes.data(), bytes.size())), field_no, p);
        }
        dm.ovAddRecord(slot.data(), 0);
    } catch (const Exception& e) {
        // Any engine failure while adding blames the whole row, with no field named.
        throw BadRow{row.number, "", ShownAnsi(e.what())};
    }
}

std::string ReadAll(const std::string& file) {
    HostSource source(file);
    std::string text;
    char buffer[1 << 16];
    // Reads until Read returns 0, in 64 KiB steps.
    for (std::size_t got; (got = source.Read(buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    return text;
}

// ---- export ------------------------------------------------------------------------------------

// A key of index n as a record image that holds it (the other fields null) and the number of
// key fields it gives, from the value of option (KEY: the values of the first key fields in
// order, as one CSV line). Raises UsageError.
struct SearchKey {
    std::vector<std::byte> image;
    std::int32_t fields = 0;
};

// Example: for an index on F_LARGEINT;F_DATE, the text "5" gives one value, an image with
// F_LARGEINT 5 and F_DATE null, and fields = 1. Three values would be refused.
SearchKey ParseKey(TKeloDataManager& dm, std::int32_t n, const std::string& option, const std::string& text) {
    const auto bad = [&](const std::string& why) { return UsageError(Say(Msg::KeyBad, {option, Shown(text), why})); };
    const std::vector<std::int32_t>& key_fields = dm.Indexes()->Header(n).indexFields;
    std::vector<Cell> values;
    try {
        values = ReadCsvLine(text);
    } catch (const RowFormatError& e) {
        throw bad(e.what());
    }
    if (values.size() > key_fields.size())
        throw bad(std::to_string(values.size()) + " values for an index of " + std::to_string(key_fields.size()) +
                  " key field" + (key_fields.size() == 1 ? "" : "s"));
    // The key is a full record image, so the index compares it like any record, over the first
    // key.fields key fields only.
    SearchKey key{std::vector<std::byte>(static_cast<std::size_t>(dm.Geometry().recInfoBufferSize)),
                  static_cast<std::int32_t>(values.size())};
    ClearSlot(dm, key.image);
    for (std::size_t k = 0; k < values.size(); ++k) {
        const std::int32_t f = key_fields[k];
        try {
            // A negative key field is the record identifier. An empty or null cell is passed as ""
            // to TextToRecordId, which decides whether that is accepted.
            if (f < 0)
                SetRecordId(key.image.data(), dm.Geometry(), TextToRecordId(values[k].value_or("")));
            else if (values[k])
                TextToField(*values[k], key.image.data(), dm.Geometry(), dm.fieldHeaders()[static_cast<std::size_t>(f)], f);
        } catch (const FieldTextError& e) {
            throw bad((f < 0 ? "the identifier" : "field " + ShownAnsi(dm.fieldHeaders()[static_cast<std::size_t>(f)].name)) +
                      ": " + e.what());
        }
    }
    return key;
}

// The positions [first, end) of index n that export writes: all, those whose key equals --key,
// or those from --from to --to (both inclusive, in the index's order), found by bisection.
std::pair<std::int32_t, std::int32_t> ExportRange(const Arguments& args, TKeloDataManager& dm, std::int32_t n) {
    IndexSet& indexes = *dm.Indexes();
    const std::int32_t count = dm.tableHeader().recordCount;
    const auto given = [&](const char* option) { return args.options.count(option) != 0; };
    const auto bound = [&](const char* option, bool upper) {
        const SearchKey key = ParseKey(dm, n, option, args.Option(option));
        // LowerBound gives the first position not below the key and UpperBound the first position
        // above it. For keys 1, 3, 3, 5 and --key 3 this gives [1, 3).
        return upper ? indexes.UpperBound(n, key.image.data(), key.fields, count)
                     : indexes.LowerBound(n, key.image.data(), key.fields, count);
    };
    if (given("--key")) {
        if (given("--from") || given("--to")) throw UsageError("--key cannot go with --from or --to");
        return {bound("--key", false), bound("--key", true)};
    }
    // Either bound may be given alone. If --from sorts after --to, first can exceed end, and the
    // export loop then writes no rows.
    return {given("--from") ? bound("--from", false) : 0, given("--to") ? bound("--to", true) : count};
}

}  // namespace

int RunInsert(const Arguments& args) {
    const std::string table = TableNameArgument(args.positional[1]);
    // "-" stands for standard input, as the error message below shows.
    const std::string file = args.positional.size() > 2 ? args.positional[2] : "-";
    const RowFormat format = FormatOf(args, file);
    // Reading and parsing before the database opens means malformed input never touches the table.
    const std::string text = ReadAll(file);
    std::vector<InputRow> rows;
    try {
        rows = ReadRows(format, text);
    } catch (const RowFormatError& e) {
        throw CliError(Say(Msg::BadInput, {file == "-" ? "standard input" : ShowHost(file), e.what()}));
    }
    const std::unique_ptr<TKeloDatabase> db = OpenTableDatabase(args, true);
    OpenedTable opened(*db, args, table, false);
    TKeloDataManager& dm = opened.Dm();
    if (dm.ReadOnly()) throw CliError(Say(Msg::DbReadOnly, {ShownDatabase(*db)}));
    const std::vector<Column> columns = ColumnsOf(dm);
    // Both values are kept so that a failed row can undo the whole run.
    const std::int32_t records_before = dm.tableHeader().recordCount;
    const std::int32_t sequence_before = dm.tableHeader().sequenceValue;
    // Nothing reaches the files before every row is in: a failed or killed run leaves the table.
    dm.DisableFlushes();
    // One slot, sized like a stored record, serves every row.
    std::vector<std::byte> slot(static_cast<std::size_t>(dm.Geometry().recInfoBufferSize));
    ProgressBar bar("insert");
    try {
        for (std::size_t r = 0; r < rows.size(); ++r) {
            InsertRow(dm, columns, rows[r], slot);
            bar.Update(100.0 * static_cast<double>(r + 1) / static_cast<double>(rows.size()));
        }
    } catch (const BadRow& bad) {
        // The rows of this run go again, last first, and the sequence goes back to where it was.
        while (dm.tableHeader().recordCount > records_before) dm.ovDeleteRecord(0, dm.tableHeader().recordCount - 1);
        // The value set is one past the stored sequenceValue read before the run, for example 11
        // when it was 10.
        dm.SetAutoIncValue(sequence_before + 1);
        // Flushes are enabled again before Close on both paths, so Close writes the table as it
        // stands, rolled back or complete.
        dm.EnableFlushes(false);
        opened.Close();
        throw CliError(Describe(bad));
    }
    dm.EnableFlushes(false);
    opened.Close();
    return 0;
}

int RunExport(const Arguments& args) {
    const std::string table = TableNameArgument(args.positional[1]);
    // An empty -o means standard output; see the target below.
    const std::string out_path = args.Option("-o");
    const RowFormat format = FormatOf(args, out_path);
    const std::unique_ptr<TKeloDatabase> db = OpenTableDatabase(args, false);
    OpenedTable opened(*db, args, table, true);
    TKeloDataManager& dm = opened.Dm();
    const std::int32_t index_no = args.Option("--index").empty() ? 0 : IndexNumber(dm, table, args.Option("--index"));
    const auto [first, end] = ExportRange(args, dm, index_no);
    const std::vector<Column> columns = ColumnsOf(dm);
    std::vector<std::string> names;
    // For each column, whether its values are written without quotes, namely those whose JSON kind
    // is not text.
    std::vector<bool> bare;
    for (const Column& column : columns) {
        names.push_back(AnsiToUtf8(column.name));
        bare.push_back(JsonKindOf(column.Type()) != JsonKind::Text);
    }
    std::vector<std::string> database_files;
    // A directory database has no database file name, so the list stays empty for it.
    if (!db->DatabaseFileName().empty()) database_files.push_back(db->DatabaseFileName());
    HostTarget target(out_path.empty() ? "-" : out_path, false, database_files);
    RowWriter writer(format, names, bare);
    const auto write = [&](const std::string& text) { target.Write(text.data(), text.size()); };
    write(writer.Begin());
    // order maps positions in the index to physical record numbers; first and end are positions,
    // not record numbers.
    const PositionArray& order = dm.Indexes()->Positions(index_no, dm.tableHeader().recordCount);
    const RecordGeometry& g = dm.Geometry();
    ProgressBar bar("export");
    std::vector<Cell> cells(columns.size());
    std::vector<std::byte> bytes;
    for (std::int32_t k = first; k < end; ++k) {
        const std::int32_t p = order.At(static_cast<std::size_t>(k));
        const std::byte* slot = dm.GetRecordDataPtr(p);
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const Column& column = columns[c];
            if (column.field_no == kSequence) {
                cells[c] = std::to_string(GetRecordId(slot, g));
            } else if (IsBlobFieldType(column.Type())) {
                dm.ovReadBLOBValue(bytes, column.field_no, p);
                slot = dm.GetRecordDataPtr(p);  // reading may have moved the cache
                const std::string value(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                // An empty BLOB is written as null, the same way insert stores it.
                if (value.empty()) cells[c] = std::nullopt;
                else cells[c] = IsTextBlob(column.Type()) ? AnsiToUtf8(value)
                                                          : StrToFormat(value.data(), value.size(), kFormatMIME64);
            } else {
                try {
                    cells[c] = FieldToText(slot, g, *column.field, column.field_no);
                } catch (const FieldTextError& e) {
                    // This is raised before target.Commit, so a stored value the text conversion
                    // rejects leaves the output uncommitted.
                    throw CliError(Say(Msg::BadStoredValue, {std::to_string(GetRecordId(slot, g)),
                                                             ShownAnsi(column.name), e.what()}));
                }
            }
        }
        write(writer.Row(cells));
        // The bar runs only when writing to a file. Example: with first 10, end 20 and k 14, it
        // shows 50 percent.
        if (!out_path.empty()) bar.Update(100.0 * (k + 1 - first) / (end - first));
    }
    write(writer.End());
    // Commit follows End, so a committed output always holds the whole range.
    target.Commit(std::nullopt);
    return 0;
}

}  // namespace kelo::cli
