/*
 * Opens a database for the table commands, checks table names, and wraps one connected table in
 * OpenedTable. OpenedTable's constructor connects to the data manager reached through the
 * database's Handle, and Close or the destructor disconnects it. Engine exceptions become CliError
 * texts from Say, with EngineDetail adding the engine's own text.
 */
#include "cli/TableAccess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/AnsiText.h"
#include "base/Exception.h"
#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/HostFiles.h"
#include "cli/Messages.h"
#include "cli/Passwords.h"
#include "cli/VolumePath.h"
#include "volume/KSingleFileSystem.h"

namespace kelo::cli {

// A directory opens as a folder with no password. Any other path is checked as a database file,
// and only then is the password callback called. Write access is tested with access before
// opening, so a read-only store is refused with DbReadOnly.
std::unique_ptr<TKeloDatabase> OpenTableDatabase(const std::string& path, bool write,
                                                 const std::function<std::string()>& password,
                                                 const std::string& name) {
    auto db = std::make_unique<TKeloDatabase>();
    db->SetDatabaseName(name);
    db->SetReadOnly(!write);
    const std::optional<struct stat> st = HostStat(path);
    if (st && S_ISDIR(st->st_mode)) {
        if (write && ::access(path.c_str(), W_OK) != 0) throw CliError(Say(Msg::DbReadOnly, {ShowHost(path)}));
        db->SetDirectory(path);
    } else {
        CheckDatabaseFile(path);
        if (write && ::access(path.c_str(), W_OK) != 0) throw CliError(Say(Msg::DbReadOnly, {ShowHost(path)}));
        db->SetDatabaseFileName(path);
        db->SetPassword(password());
    }
    try {
        db->Open();
    } catch (const VolumeInUse&) {
        throw;
    } catch (const Exception& e) {
        throw CliError(Say(Msg::DbDamaged, {ShowHost(path)}) + EngineDetail(e.what()));
    }
    // A writer has the volume alone; the component would otherwise go on read only.
    if (write && !db->DatabaseFileName().empty()) CheckWritableStore(path, db->Handle()->GetPFS(fsmKSFS));
    return db;
}

std::unique_ptr<TKeloDatabase> OpenTableDatabase(const Arguments& args, bool write) {
    return OpenTableDatabase(args.positional[0], write, [&] { return VerifiedPassword(args, args.positional[0]); });
}

std::string ShownDatabase(const TKeloDatabase& database) {
    return ShowHost(database.DatabaseFileName().empty() ? database.Directory() : database.DatabaseFileName());
}

std::string TableNameArgument(const std::string& utf8) {
    std::string ansi;
    if (!Utf8ToAnsi(utf8, ansi)) throw CliError(Say(Msg::TableNameNotCp1252, {Shown(utf8)}));
    try {
        CheckTableName(ansi, "table name");
    } catch (const Exception& e) {
        throw UsageError(Shown(utf8) + " cannot name a table" + EngineDetail(e.what()));
    }
    return ansi;
}

std::string TablePassword(const Arguments& args, const std::string& table, bool confirm) {
    return ReadPassword({kTablePasswordEnv, args.Option("--table-password-file")},
                        "Password for table " + ShownAnsi(table) + ": ", confirm);
}

OpenedTable::OpenedTable(TKeloDatabase& database, const Arguments& args, std::string table, bool read_only)
    : database_(database), table_(std::move(table)), read_only_(read_only) {
    // dm_ is set only after a successful connect, and the destructor disconnects only through dm_,
    // so each failure path here releases dm itself.
    TKeloDataManager& dm = ovGetDataManager(table_, database_.Handle());
    std::int32_t opened = kOpenNoTable;
    try {
        if (dm.IsTableEncrypted()) password_ = TablePassword(args, table_, false);
        opened = dm.ConnectDataset(*this);
    } catch (const CliError&) {
        ReleaseDataManager(dm);
        throw;
    } catch (const Exception& e) {
        ReleaseDataManager(dm);
        ThrowTableFailure(e, table_);
    }
    // The engine's reason is copied before ReleaseDataManager, and the password is wiped before
    // the message is chosen.
    if (opened != kOpenOk) {
        const std::string why = dm.LastOpenError();
        ReleaseDataManager(dm);
        SecureWipe(password_);
        if (opened == kOpenNoTable) throw CliError(Say(Msg::TableMissing, {ShownAnsi(table_), ShownDatabase(database_)}));
        if (opened == kOpenWrongPassword) throw CliError(Say(Msg::TableWrongPassword, {ShownAnsi(table_)}));
        throw CliError(Say(Msg::TableDamaged, {ShownAnsi(table_)}) + EngineDetail(why));
    }
    dm_ = &dm;
}

OpenedTable::~OpenedTable() {
    try {
        // Failures are printed to stderr so the destructor does not throw; Close reports engine
        // failures as CliError instead.
        CloseDataset();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelotable: %s\n", ShownAnsi(e.what()).c_str());
    }
    SecureWipe(password_);
}

void OpenedTable::CloseDataset() {
    // std::exchange clears dm_ before disconnecting, so a later call, e.g. the destructor after
    // Close, does nothing even when the first call threw.
    if (TKeloDataManager* dm = std::exchange(dm_, nullptr)) dm->DisconnectDataset(*this);
}

void OpenedTable::Close() {
    try {
        CloseDataset();
    } catch (const Exception& e) {
        throw CliError(Say(Msg::TableOperationFailed, {"write", ShownAnsi(table_)}) + EngineDetail(e.what()));
    }
}

DatasetDescription OpenedTable::Describe() const {
    DatasetDescription d;
    d.Name = "kelotable";
    d.ClassName = "OpenedTable";
    d.TableName = table_;
    d.DatabaseName = database_.DatabaseName();
    d.DatabaseFileName = database_.DatabaseFileName();
    d.SessionName = database_.SessionName();
    d.Active = dm_ != nullptr;
    return d;
}

std::int32_t IndexNumber(TKeloDataManager& dm, const std::string& table, const std::string& utf8) {
    std::string name;
    const std::int32_t n = Utf8ToAnsi(utf8, name) ? dm.Indexes()->IndexNo(name) : -1;
    if (n < 0) throw CliError(Say(Msg::IndexMissing, {ShownAnsi(table), Shown(utf8)}));
    return n;
}

// A busy table is recognised by its message text. The part after " - Table is busy, table " names
// it, e.g. " - Table is busy, table ORDERS" reports ORDERS. Any other failure is reported as
// damage to table.
void ThrowTableFailure(const std::exception& e, const std::string& table) {
    const std::string text = e.what();
    const std::string busy = " - Table is busy, table ";
    if (const std::size_t at = text.find(busy); at != std::string::npos)
        throw CliError(Say(Msg::TableBusy, {ShownAnsi(text.substr(at + busy.size()))}) + EngineDetail(text));
    throw CliError(Say(Msg::TableDamaged, {ShownAnsi(table)}) + EngineDetail(text));
}

}  // namespace kelo::cli
