// Rows of named values in the tool's four row formats: CSV (RFC 4180, a header row, "" quoting),
// TSV (a header row; \t \n \r \\ escaped), JSON (an array of objects) and JSON lines (one object a
// line). A value is UTF-8 text or null: empty in CSV and TSV, null in JSON.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelo::cli {

enum class RowFormat { Csv, Tsv, Json, JsonLines };

// "csv", "tsv", "json", "jsonl"; raises UsageError for another name.
RowFormat ParseRowFormat(const std::string& name);

using Cell = std::optional<std::string>;

// One row as read: the cells by column name, in the order met.
struct InputRow {
    std::size_t number = 0;  // 1 for the first row of data
    std::vector<std::pair<std::string, Cell>> cells;
};

// Input that is not in its format; what() names the row (or line) and the fault.
class RowFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads every row of text. Raises RowFormatError.
std::vector<InputRow> ReadRows(RowFormat format, const std::string& text);

// The values of one CSV line without a header row (an empty unquoted value is null; an empty
// text is one null value). Raises RowFormatError.
std::vector<Cell> ReadCsvLine(const std::string& text);

// Writes rows of a fixed set of columns. json_bare marks the columns written as JSON numbers
// or booleans instead of strings.
class RowWriter {
public:
    RowWriter(RowFormat format, std::vector<std::string> columns, std::vector<bool> json_bare);
    std::string Begin() const;  // the header row, or "[" for JSON
    std::string Row(const std::vector<Cell>& cells);
    std::string End() const;  // "]" for JSON

private:
    // Appends field k of a CSV or TSV line with the separator before it.
    void AppendDelimited(std::string& out, std::size_t k, const Cell& cell) const;

    RowFormat format_;
    std::vector<std::string> columns_;
    std::vector<bool> json_bare_;
    bool first_ = true;
};

}  // namespace kelo::cli
