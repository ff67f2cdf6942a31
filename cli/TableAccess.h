// How the tool reaches tables: a database (a database file with its verified password, or a
// directory of table files) opened through a database component, read only or for writing, a
// table name from the command line, and one table opened through its data manager.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cli/Arguments.h"
#include "database/KeloDatabase.h"
#include "engine/DataManager.h"

namespace kelo::cli {

// Opens the database at path (a database file, its password from password(), or a directory)
// as a component called name. Nothing is ever created: a missing path is refused.
std::unique_ptr<TKeloDatabase> OpenTableDatabase(const std::string& path, bool write,
                                                 const std::function<std::string()>& password,
                                                 const std::string& name = "kelotable");
// The database of the command line (its first argument).
std::unique_ptr<TKeloDatabase> OpenTableDatabase(const Arguments& args, bool write);
// The database's path for messages.
std::string ShownDatabase(const TKeloDatabase& database);

// A table name given in UTF-8 as the database's CP1252 name; refused when it cannot be one.
std::string TableNameArgument(const std::string& utf8);

// The table password of a command: KELOTABLE_TABLE_PASSWORD, --table-password-file, or the
// prompt on a terminal.
std::string TablePassword(const Arguments& args, const std::string& table, bool confirm);

// One table opened through its data manager as a dataset of the tool. A table that does not
// exist, a wrong table password and damage are refused with the tool's messages. An encrypted
// table asks for its password (TablePassword) when it is opened.
class OpenedTable : public TableDataset {
public:
    OpenedTable(TKeloDatabase& database, const Arguments& args, std::string table, bool read_only);
    // Disconnects; a failure to write the table's changes is reported on stderr.
    ~OpenedTable() override;
    OpenedTable(const OpenedTable&) = delete;
    OpenedTable& operator=(const OpenedTable&) = delete;

    TKeloDataManager& Dm() { return *dm_; }
    // Disconnects, raising CliError when the table's changes cannot be written.
    void Close();

    std::int32_t PageRecordCount() const override { return 1000; }
    std::string Password() const override { return password_; }
    bool ReadOnly() const override { return read_only_; }
    void SetReadOnly(bool value) override { read_only_ = value; }
    bool InMemory() const override { return false; }
    bool Temporary() const override { return false; }
    bool FastOpen() const override { return false; }
    void CloseDataset() override;
    DatasetDescription Describe() const override;

private:
    TKeloDatabase& database_;
    std::string table_;
    std::string password_;
    bool read_only_;
    TKeloDataManager* dm_ = nullptr;
};

// The number of the index of the open table that a UTF-8 argument names (ASCII case ignored);
// refused when the table has none of that name.
std::int32_t IndexNumber(TKeloDataManager& dm, const std::string& table, const std::string& utf8);

// Engine failures of table operations as the tool's messages: busy tables and missing files.
[[noreturn]] void ThrowTableFailure(const std::exception& e, const std::string& table);

}  // namespace kelo::cli
