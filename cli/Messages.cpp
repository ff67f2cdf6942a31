/*
 * Turns message identifiers into the tool's report texts and formats them for display. Say looks
 * up an identifier's template in a fixed table and fills its %1 to %9 slots from the arguments;
 * SayOs appends the system's text for an errno value. A file-wide verbose flag, set through
 * SetVerbose, decides whether EngineDetail adds the engine's own text. Shown and ShownAnsi escape
 * bytes that would disturb a terminal before a name goes into a message.
 */
#include "cli/Messages.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "base/AnsiText.h"

namespace kelo::cli {

namespace {

// Shared by SetVerbose, Verbose and EngineDetail; false until SetVerbose changes it.
bool g_verbose = false;

// Every text the tool reports, in one place. Paths arrive already quoted and escaped.
constexpr std::pair<Msg, const char*> kMessages[] = {
    {Msg::DbMissing, "database %1 does not exist"},
    {Msg::DbIsFolder, "%1 is a folder, not a database file"},
    {Msg::DbNotOpened, "cannot open database %1"},
    {Msg::NotADatabase, "%1 is not a KeloTable database, or its header is damaged"},
    {Msg::WrongPassword, "wrong password for %1"},
    {Msg::DbReadOnly, "cannot change %1: the database is read only (no write permission, or a read-only disk)"},
    {Msg::DbPartLost, "cannot change %1: %2, so it opens read only; 'kelotable repair' rebuilds what is left"},
    {Msg::DbExists, "%1 already exists (add --force to replace it)"},
    {Msg::DbDamaged, "the database %1 is damaged; run 'kelotable check' on it, then 'kelotable repair'"},
    {Msg::DbInUse, "%1: the database is in use by another program (waited %2 s; --wait SECONDS waits longer)"},
    {Msg::NotFound, "%1 not found in the database"},
    {Msg::NotAFile, "%1 is a folder, not a file"},
    {Msg::NotAFolder, "%1 is a file, not a folder"},
    {Msg::IsAFolder, "%1 is a folder (add -r to copy a folder)"},
    {Msg::FileExistsHere, "cannot create folder %1: a file of that name exists"},
    {Msg::FolderNotEmpty, "cannot remove folder %1: it is not empty"},
    {Msg::NameTaken, "cannot move %1 to %2: that name is taken"},
    {Msg::MoveIntoItself, "cannot move folder %1 into itself"},
    {Msg::FileBusy, "%1 is in use by another program; try again when it is closed"},
    {Msg::DiskFull, "no space left for the database %1"},
    {Msg::DbWriteFailed, "cannot write the database file %1 (is its disk full?); %2 was not stored"},
    {Msg::PageDamaged, "a page of %1 is damaged (checksum mismatch); the copy was not made"},
    {Msg::PageNotFileData, "a page of %1 is damaged (not the file's data); the copy was not made"},
    {Msg::PageCut, "a page of %1 is missing (the database file ends before it); the copy was not made"},
    {Msg::ReadFailed, "reading %1 from the database failed"},
    {Msg::WriteFailed, "writing %1 into the database failed; it was not stored"},
    {Msg::NotCreated, "cannot create %1 in the database"},
    {Msg::FolderNotCreated, "cannot create folder %1 in the database"},
    {Msg::DotDot, "%1: '..' is not allowed in a path inside the database"},
    {Msg::NotCp1252,
     "%1: the character %2 cannot be stored; names inside a database hold only Windows-1252 (Western) characters"},
    {Msg::NotUtf8, "%1 is not UTF-8 text; names inside a database are given in UTF-8"},
    {Msg::ControlCharacter, "%1: names cannot hold control characters"},
    {Msg::NameTooLong, "%1: the name %2 is %3 bytes long; names can be at most 255 bytes (in UTF-8)"},
    {Msg::PathTooLong, "%1 is %2 bytes long; paths can be at most 4095 bytes (in UTF-8)"},
    {Msg::BackslashInName, "%1: a name with '\\' cannot be stored ('\\' separates folders in a database)"},
    {Msg::EmptyPath, "name the file inside the database"},
    {Msg::RootNotAFile, "the top folder of the database is not a file"},
    {Msg::HostCannotOpen, "cannot open %1"},
    {Msg::HostCannotRead, "cannot read %1"},
    {Msg::HostCannotWrite, "cannot write %1"},
    {Msg::HostCannotCreate, "cannot create %1"},
    {Msg::HostCannotReplace, "cannot replace %1"},
    {Msg::HostIsFolder, "%1 is a folder (add -r to copy a folder)"},
    {Msg::HostIsLink, "%1 is a symbolic link; add --force to write the file it points to"},
    {Msg::HostLinkDangling, "%1 is a symbolic link to nothing; remove it or name another file"},
    {Msg::HostIsDatabase, "%1 is the database itself or a part of it; name another file"},
    {Msg::HostIsSpecial, "cannot write %1: it is a socket"},
    {Msg::HostTargetIsFolder, "cannot write %1: it is a folder"},
    {Msg::HostNotFolder, "%1 exists and is not a folder"},
    {Msg::HostNameTooLong, "%1: the name is %2 bytes long; this system holds at most 255 bytes"},
    {Msg::PasswordFileUnreadable, "cannot read the password file %1"},
    {Msg::NoPassword, "a password is needed: set %1 or give a password file (no terminal to ask)"},
    {Msg::NoAnswer, "an answer is needed: set %1 (no terminal to ask)"},
    {Msg::PasswordsDiffer, "the two passwords differ; nothing was changed"},
    {Msg::NoPasswordEntered, "no password entered; nothing was changed"},
    {Msg::EmptyEncryptPassword, "an encrypted database needs a non-empty password"},
    {Msg::PasswordTooLong, "a password can be at most %1 bytes long; nothing was changed"},
    {Msg::QuestionTooLong, "a control question can be at most %1 bytes long; nothing was changed"},
    {Msg::FinishedFirst, "Ctrl-C came after the work had finished; nothing was cancelled"},
    {Msg::RepairFailed, "repair of %1 failed; the database is unchanged"},
    {Msg::PasswdFailed, "changing the password of %1 failed; the database is unchanged"},
    {Msg::SomeNotCopied, "%1 of %2 files were not copied (see the messages above)"},
    {Msg::CheckWrongPassword, "wrong password for %1: nothing was checked"},
    {Msg::DirExists, "%1 already exists"},
    {Msg::CompactFailed, "compacting %1 failed; the database is unchanged"},
    {Msg::NeedsDatabaseFile, "%1 is a folder; only a database file can be %2"},
    {Msg::TableMissing, "table '%1' not found in %2"},
    {Msg::TableExists, "table '%1' already exists in %2"},
    {Msg::TableBusy, "table '%1' is in use; try again when it is closed"},
    {Msg::TableWrongPassword,
     "wrong password for table '%1' (set KELOTABLE_TABLE_PASSWORD or give --table-password-file)"},
    {Msg::TableDamaged, "table '%1' cannot be opened; it may be damaged"},
    {Msg::TableNameNotCp1252, "the table name '%1' holds characters that Windows-1252 (Western) cannot store"},
    {Msg::EmptyTablePassword, "an encrypted table needs a non-empty password"},
    {Msg::TableOperationFailed, "cannot %1 table '%2'"},
    {Msg::BadRowField, "row %1, field %2: %3; the table was left as it was"},
    {Msg::BadRow, "row %1: %2; the table was left as it was"},
    {Msg::BadInput, "%1: %2; nothing was inserted"},
    {Msg::BadStoredValue, "record %1, field %2: the stored value is %3; it may be damaged (run 'kelotable check' on it)"},
    {Msg::FieldSpecBad, "bad field %1: %2 (FIELD is NAME:TYPE[:SIZE][:required])"},
    {Msg::IndexSpecBad, "bad index %1: %2 (an index is NAME:FIELDS[:OPTIONS])"},
    {Msg::IndexMissing, "table '%1' has no index '%2'"},
    {Msg::IndexIsSequence, "index '%1' orders table '%2' by identifier and cannot be dropped"},
    {Msg::KeyBad, "%1 '%2': %3 (KEY is the values of the index's key fields, separated by commas)"},
};

// A linear search over the table; an identifier with no entry yields "?" so a report is still
// printed.
const char* Template(Msg id) {
    for (const auto& [key, text] : kMessages)
        if (key == id) return text;
    return "?";
}

}  // namespace

std::string Say(Msg id, std::initializer_list<std::string_view> args) {
    const std::string_view text = Template(id);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only %1 to %9 are placeholders; any other % is copied as it is, and a placeholder
        // without a matching argument is dropped. Example: TableMissing with {"T", "x.db"} gives
        // "table 'T' not found in x.db".
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
            const auto n = static_cast<std::size_t>(text[i + 1] - '1');
            if (n < args.size()) out += *(args.begin() + n);
            // Skips the digit so it is not copied into the output.
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string SayOs(Msg id, std::initializer_list<std::string_view> args, int error_number) {
    // The C library's text for the error number follows a colon and a space, after the filled
    // template.
    return Say(id, args) + ": " + std::strerror(error_number);
}

void SetVerbose(bool verbose) { g_verbose = verbose; }
bool Verbose() { return g_verbose; }

std::string EngineDetail(std::string_view engine_text) {
    // Empty unless verbose, so callers can always append the result.
    return g_verbose ? " [engine: " + std::string(engine_text) + "]" : std::string();
}

std::string Shown(std::string_view bytes) {
    std::string out;
    // Works byte by byte; bytes outside the cases below, including invalid UTF-8, are copied
    // unchanged.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        const bool c1 = c == 0xC2 && i + 1 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(bytes[i + 1]) <= 0x9F;
        char escape[8];
        // C0 controls and DEL become \x and two hex digits, so a newline shows as \x0A.
        if (c < 0x20 || c == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
        } else if (c1) {
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned char>(bytes[++i]));
            out += escape;
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The text is converted from the engine's ANSI encoding with AnsiToUtf8 before it is escaped.
std::string ShownAnsi(std::string_view ansi) { return Shown(AnsiToUtf8(ansi)); }

}  // namespace kelo::cli
