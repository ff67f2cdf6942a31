/*
 * Reads and writes rows in CSV, TSV, JSON and JSON lines. Delimited text is cut into records by
 * SplitRecords, and ReadDelimited pairs each later record with the header's names. JSON input goes
 * through JsonReader, which reads one flat object per row. Every input fault is a RowFormatError
 * naming a line or row. RowWriter is driven by Begin, then Row for each row, then End, and its
 * first_ flag places the JSON commas.
 */
#include "cli/RowFormats.h"

#include <cstdint>

#include "cli/Console.h"
#include "cli/FieldText.h"
#include "cli/OutputFormats.h"

namespace kelo::cli {
namespace {

RowFormatError Fault(std::size_t line, const std::string& what) {
    return RowFormatError("line " + std::to_string(line) + ": " + what);
}

// ---- CSV and TSV --------------------------------------------------------------------------------

// Splits text into records of fields. CSV: fields in double quotes may hold separators, quotes
// (doubled) and line breaks; an empty unquoted field is null. TSV: no quoting; \t \n \r \\ are
// escapes; an empty field is null. A line break is LF or CR LF; a last line break is optional.
std::vector<std::vector<Cell>> SplitRecords(const std::string& text, bool csv) {
    std::vector<std::vector<Cell>> records;
    std::vector<Cell> record;
    std::string field;
    // quoted marks a field that began with a quote, so "" stays an empty string rather than null.
    // in_quotes is true only between the quotes. any records that the current line has a
    // character, so a last line without a line break still yields its record.
    bool quoted = false, in_quotes = false, any = false;
    std::size_t line = 1;
    const char separator = csv ? ',' : '\t';
    const auto end_field = [&] {
        record.push_back(field.empty() && !quoted ? Cell() : Cell(field));
        field.clear();
        quoted = false;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        any = true;
        if (in_quotes) {
            // Inside quotes a doubled quote is one literal quote: "a""b" gives a"b.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                in_quotes = false;
                // A closing quote must be followed by a separator, a line break or the end of
                // text, so "ab"c is refused.
                if (i + 1 < text.size() && text[i + 1] != separator && text[i + 1] != '\n' && text[i + 1] != '\r')
                    throw Fault(line, "text after a closing quote");
            } else {
                if (c == '\n') ++line;
                field += c;
            }
        } else if (c == separator) {
            end_field();
        } else if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            if (c == '\r') ++i;
            end_field();
            records.push_back(std::move(record));
            record.clear();
            // Resetting any means text ending in a line break adds no empty last record.
            any = false;
            ++line;
        } else if (csv && c == '"' && field.empty() && !quoted) {
            in_quotes = quoted = true;
        } else if (csv && c == '"') {
            throw Fault(line, "a quote inside an unquoted field");
        } else if (!csv && c == '\\') {
            if (i + 1 >= text.size()) throw Fault(line, "a '\\' at the end");
            // Each known escape maps to one character. Any other escape appends '\0' as a marker,
            // which is refused at once, so \x is an error rather than being dropped.
            const char e = text[++i];
            field += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e == '\\' ? '\\' : '\0';
            if (field.back() == '\0') throw Fault(line, std::string("unknown escape \\") + e);
        } else {
            field += c;
        }
    }
    if (in_quotes) throw Fault(line, "a quoted field does not end");
    if (any) {
        end_field();
        records.push_back(std::move(record));
    }
    return records;
}

// The first record is the header, and every later record must have exactly as many cells. Record r
// becomes row number r, so the first data row is 1. Empty text, or a header alone, gives no rows.
std::vector<InputRow> ReadDelimited(const std::string& text, bool csv) {
    const std::vector<std::vector<Cell>> records = SplitRecords(text, csv);
    if (records.empty()) return {};
    std::vector<std::string> names;
    for (const Cell& name : records[0]) {
        // An empty header cell is refused whether quoted or not: unquoted it is null, quoted it is
        // an empty string.
        if (!name || name->empty()) throw Fault(1, "a column without a name in the header row");
        names.push_back(*name);
    }
    std::vector<InputRow> rows;
    for (std::size_t r = 1; r < records.size(); ++r) {
        if (records[r].size() != names.size())
            throw RowFormatError("row " + std::to_string(r) + ": " + std::to_string(records[r].size()) +
                                 " values for " + std::to_string(names.size()) + " columns");
        InputRow row;
        row.number = r;
        for (std::size_t k = 0; k < names.size(); ++k) row.cells.emplace_back(names[k], records[r][k]);
        rows.push_back(std::move(row));
    }
    return rows;
}

// Null is written as nothing and an empty string as "", so the two read back differently. A value
// holding a comma, quote, CR or LF is quoted with inner quotes doubled, e.g. a"b becomes "a""b".
std::string CsvField(const Cell& cell) {
    if (!cell) return {};
    if (cell->empty() || cell->find_first_of(",\"\r\n") != std::string::npos) {
        std::string out = "\"";
        for (char c : *cell) out += c == '"' ? std::string("\"\"") : std::string(1, c);
        return out + "\"";
    }
    return *cell;
}

// The inverse of SplitRecords' TSV escapes. Null and an empty string both become an empty field,
// which reads back as null.
std::string TsvField(const Cell& cell) {
    std::string out;
    if (!cell) return out;
    for (char c : *cell) {
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\\': out += "\\\\"; break;
            default: out += c;
        }
    }
    return out;
}

// ---- JSON ---------------------------------------------------------------------------------------

// A reader of JSON objects whose values are strings, numbers, true, false or null.
class JsonReader {
public:
    explicit JsonReader(const std::string& text) : text_(text) {}

    void SkipBlanks() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n')) {
            if (text_[at_] == '\n') ++line_;
            ++at_;
        }
    }
    bool AtEnd() {
        SkipBlanks();
        return at_ >= text_.size();
    }
    bool Take(char c) {
        SkipBlanks();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    void Need(char c) {
        if (!Take(c)) throw Fault(line_, std::string("'") + c + "' expected");
    }
    std::size_t Line() const { return line_; }

    // Reads one flat object into a row with the given number; {} gives a row without cells.
    // Duplicate names are all kept, in the order met.
    InputRow Object(std::size_t number) {
        InputRow row;
        row.number = number;
        Need('{');
        if (Take('}')) return row;
        do {
            SkipBlanks();
            std::string name = String();
            Need(':');
            row.cells.emplace_back(std::move(name), Value());
        } while (Take(','));
        Need('}');
        return row;
    }

private:
    // true and false become the texts "true" and "false", and null becomes a null cell. Anything
    // else is the run of characters from +-0123456789.eE and is not checked as a number, so 1e+
    // passes as text.
    Cell Value() {
        SkipBlanks();
        if (at_ >= text_.size()) throw Fault(line_, "a value expected");
        const char c = text_[at_];
        if (c == '"') return String();
        if (c == '{' || c == '[') throw Fault(line_, "nested objects and arrays are not values of a field");
        for (const char* word : {"null", "true", "false"}) {
            if (text_.compare(at_, std::char_traits<char>::length(word), word) == 0) {
                at_ += std::char_traits<char>::length(word);
                return word == std::string("null") ? Cell() : Cell(word);
            }
        }
        const std::size_t start = at_;
        while (at_ < text_.size() && std::string("+-0123456789.eE").find(text_[at_]) != std::string::npos) ++at_;
        if (at_ == start) throw Fault(line_, "a value expected");
        return text_.substr(start, at_ - start);
    }

    unsigned Hex4() {
        if (at_ + 4 > text_.size()) throw Fault(line_, "a bad \\u escape");
        unsigned value = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = text_[at_++];
            const int digit = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
            if (digit < 0) throw Fault(line_, "a bad \\u escape");
            value = value * 16 + static_cast<unsigned>(digit);
        }
        return value;
    }

    std::string String() {
        if (at_ >= text_.size() || text_[at_] != '"') throw Fault(line_, "a string expected");
        ++at_;
        std::string out;
        while (true) {
            if (at_ >= text_.size()) throw Fault(line_, "a string does not end");
            const char c = text_[at_++];
            if (c == '"') return out;
            // Raw control bytes must be escaped in a JSON string; bytes 0x80 and above are copied
            // unchanged.
            if (static_cast<unsigned char>(c) < 0x20) throw Fault(line_, "a control character inside a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size()) throw Fault(line_, "a string does not end");
            const char e = text_[at_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    char32_t code = Hex4();
                    if (code >= 0xD800 && code <= 0xDBFF && text_.compare(at_, 2, "\\u") == 0) {
                        at_ += 2;
                        const unsigned low = Hex4();
                        if (low < 0xDC00 || low > 0xDFFF) throw Fault(line_, "a lone surrogate in a \\u escape");
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    } else if (code >= 0xD800 && code <= 0xDFFF) {
                        throw Fault(line_, "a lone surrogate in a \\u escape");
                    }
                    AppendUtf8(out, code);
                    break;
                }
                default: throw Fault(line_, std::string("unknown escape \\") + e);
            }
        }
    }

    // A reference, so the text must outlive the reader. at_ indexes the next unread byte, and
    // line_ is 1 plus the newlines skipped between tokens.
    const std::string& text_;
    std::size_t at_ = 0;
    std::size_t line_ = 1;
};

// Blank or empty text gives no rows. Otherwise the text must be one array of objects, numbered 1,
// 2, ... in order, with only blanks after it.
std::vector<InputRow> ReadJson(const std::string& text) {
    JsonReader reader(text);
    std::vector<InputRow> rows;
    if (reader.AtEnd()) return rows;
    reader.Need('[');
    if (!reader.Take(']')) {
        do rows.push_back(reader.Object(rows.size() + 1));
        while (reader.Take(','));
        reader.Need(']');
    }
    if (!reader.AtEnd()) throw Fault(reader.Line(), "text after the array");
    return rows;
}

// Objects follow one another separated by any whitespace. A comma between them fails with '{'
// expected.
std::vector<InputRow> ReadJsonLines(const std::string& text) {
    JsonReader reader(text);
    std::vector<InputRow> rows;
    while (!reader.AtEnd()) rows.push_back(reader.Object(rows.size() + 1));
    return rows;
}

}  // namespace

RowFormat ParseRowFormat(const std::string& name) {
    if (name == "csv") return RowFormat::Csv;
    if (name == "tsv") return RowFormat::Tsv;
    if (name == "json") return RowFormat::Json;
    if (name == "jsonl") return RowFormat::JsonLines;
    throw UsageError("--format must be csv, tsv, json or jsonl");
}

std::vector<InputRow> ReadRows(RowFormat format, const std::string& text) {
    switch (format) {
        case RowFormat::Csv: return ReadDelimited(text, true);
        case RowFormat::Tsv: return ReadDelimited(text, false);
        case RowFormat::Json: return ReadJson(text);
        case RowFormat::JsonLines: return ReadJsonLines(text);
    }
    return {};
}

// A single trailing line break is accepted, but a line break followed by more text makes a second
// record and is refused.
std::vector<Cell> ReadCsvLine(const std::string& text) {
    std::vector<std::vector<Cell>> records = SplitRecords(text, true);
    if (records.size() > 1) throw RowFormatError("more than one line");
    return records.empty() ? std::vector<Cell>{Cell()} : std::move(records[0]);
}

RowWriter::RowWriter(RowFormat format, std::vector<std::string> columns, std::vector<bool> json_bare)
    : format_(format), columns_(std::move(columns)), json_bare_(std::move(json_bare)) {}

// Column names go through the same field writer as data, so a name holding a comma is quoted. JSON
// lines have no opening text.
std::string RowWriter::Begin() const {
    if (format_ == RowFormat::Json) return "[";
    if (format_ == RowFormat::JsonLines) return {};
    std::string out;
    for (std::size_t k = 0; k < columns_.size(); ++k) AppendDelimited(out, k, columns_[k]);
    return out + "\n";
}

void RowWriter::AppendDelimited(std::string& out, std::size_t k, const Cell& cell) const {
    const bool csv = format_ == RowFormat::Csv;
    if (k > 0) out += csv ? ',' : '\t';
    out += csv ? CsvField(cell) : TsvField(cell);
}

// For JSON, columns_ and json_bare_ are indexed by cell position, so cells must not outnumber the
// columns. The first JSON row is preceded by a newline and later rows by a comma and a newline.
std::string RowWriter::Row(const std::vector<Cell>& cells) {
    std::string out;
    if (format_ == RowFormat::Csv || format_ == RowFormat::Tsv) {
        for (std::size_t k = 0; k < cells.size(); ++k) AppendDelimited(out, k, cells[k]);
        return out + "\n";
    }
    if (format_ == RowFormat::Json) out += first_ ? "\n" : ",\n";
    first_ = false;
    out += "{";
    for (std::size_t k = 0; k < cells.size(); ++k) {
        out += (k > 0 ? ", " : "") + JsonUtf8(columns_[k]) + ": ";
        // A bare column is written as the stored text itself, with no quotes or escaping, e.g. 42
        // rather than "42".
        out += !cells[k] ? "null" : json_bare_[k] ? *cells[k] : JsonUtf8(*cells[k]);
    }
    return out + (format_ == RowFormat::JsonLines ? "}\n" : "}");
}

// A JSON array without rows ends as "[]" and a newline; one with rows closes on its own line.
std::string RowWriter::End() const { return format_ == RowFormat::Json ? (first_ ? "]\n" : "\n]\n") : std::string(); }

}  // namespace kelo::cli
