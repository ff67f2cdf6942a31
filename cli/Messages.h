// The tool's messages: one table of plain texts that say what failed, on which path, why and what
// to do, and the way names reach the terminal (UTF-8, control characters escaped).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kelo::cli {

enum class Msg {
    DbMissing,
    DbIsFolder,
    DbNotOpened,
    NotADatabase,
    WrongPassword,
    DbReadOnly,
    DbPartLost,
    DbExists,
    DbDamaged,
    DbInUse,
    NotFound,
    NotAFile,
    NotAFolder,
    IsAFolder,
    FileExistsHere,
    FolderNotEmpty,
    NameTaken,
    MoveIntoItself,
    FileBusy,
    DiskFull,
    DbWriteFailed,
    PageDamaged,
    PageNotFileData,
    PageCut,
    ReadFailed,
    WriteFailed,
    NotCreated,
    FolderNotCreated,
    DotDot,
    NotCp1252,
    NotUtf8,
    ControlCharacter,
    NameTooLong,
    PathTooLong,
    BackslashInName,
    EmptyPath,
    RootNotAFile,
    HostCannotOpen,
    HostCannotRead,
    HostCannotWrite,
    HostCannotCreate,
    HostCannotReplace,
    HostIsFolder,
    HostIsLink,
    HostLinkDangling,
    HostIsDatabase,
    HostIsSpecial,
    HostTargetIsFolder,
    HostNotFolder,
    HostNameTooLong,
    PasswordFileUnreadable,
    NoPassword,
    NoAnswer,
    PasswordsDiffer,
    NoPasswordEntered,
    EmptyEncryptPassword,
    PasswordTooLong,
    QuestionTooLong,
    FinishedFirst,
    RepairFailed,
    PasswdFailed,
    SomeNotCopied,
    CheckWrongPassword,
    DirExists,
    CompactFailed,
    NeedsDatabaseFile,
    TableMissing,
    TableExists,
    TableBusy,
    TableWrongPassword,
    TableDamaged,
    TableNameNotCp1252,
    EmptyTablePassword,
    TableOperationFailed,
    BadRowField,
    BadRow,
    BadInput,
    BadStoredValue,
    FieldSpecBad,
    IndexSpecBad,
    IndexMissing,
    IndexIsSequence,
    KeyBad,
};

// The text of a message with %1, %2... replaced by the arguments in order.
std::string Say(Msg id, std::initializer_list<std::string_view> args = {});
// The same followed by ": " and the operating system's reason for error_number.
std::string SayOs(Msg id, std::initializer_list<std::string_view> args, int error_number);

// --verbose: failures also show the engine's own text (class and operation names, codes).
void SetVerbose(bool verbose);
bool Verbose();
// " [engine: <text>]" when verbose, else empty.
std::string EngineDetail(std::string_view engine_text);

// A host path or other byte text for the terminal: control characters (C0, DEL, and C1 when the
// text is UTF-8) shown as \xNN, and a backslash as \\ so that the escapes stay unambiguous.
std::string Shown(std::string_view bytes);
// A name of the volume (CP1252) for the terminal: converted to UTF-8, then escaped as above.
std::string ShownAnsi(std::string_view ansi);

}  // namespace kelo::cli
