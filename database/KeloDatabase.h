// TKeloDatabase: the database component. It connects to a database (a volume file, a directory
// of table files, or "MEMORY") through the shared TKeloDatabaseManager of that database, and
// creates, deletes, renames, copies, compacts, repairs and re-enciphers it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/EngineHooks.h"
#include "database/DatasetHandle.h"
#include "filestore/FileStoreMode.h"

namespace kelo {

class TAbstractPlainFileSystem;
class TKSFSPlainFileSystem;
class TKSingleFileSystem;
class TKeloDatabaseManager;
class TKeloSession;

class TKeloDatabase;
using TProgressEvent =
    std::function<void(TKeloDatabase& Sender, double PercentDone, TovProgressProcess ProgressProcess, bool& Cancel)>;

// Failures are kelo::Exception with fixed texts, or KTblException for the numbered ones.
// Progress goes to OnProgress, or without a handler to the engine hooks; either can cancel.
class TKeloDatabase {
public:
    // Joins the session (the default one when none is given).
    explicit TKeloDatabase(TKeloSession* session = nullptr);
    // Closes and leaves the session; the password is wiped.
    ~TKeloDatabase();
    TKeloDatabase(const TKeloDatabase&) = delete;
    TKeloDatabase& operator=(const TKeloDatabase&) = delete;

    // Opening a database file that does not exist creates it.
    void Open();
    void Close();
    void SetConnected(bool value) { value ? Open() : Close(); }
    bool GetConnected() const { return FHandle != nullptr; }
    void CloseDataSets();

    void CreateDatabase();
    void CreateDatabase(const std::string& new_database_file_name);
    void DeleteDatabase();
    // Rebuilds the volume. A cancelled run keeps the original file and ends the log with
    // "CompactDatabase cancelled. Original database file restored.".
    bool CompactDatabase(std::string& log);
    // Rebuilds the volume of a database file (the tables inside are not repaired here).
    bool RepairDatabase(std::string& log, bool delete_corrupted_files);
    // Renames the file inside its own directory.
    bool RenameDatabase(const std::string& new_database_name);
    bool CopyDatabase(const std::string& new_database_name);
    // An empty password leaves the database plain. On success Password becomes new_password.
    // The volume's control question and answer are replaced by the ones given (none by default);
    // with the same password and a question only those change.
    bool ChangeEncryption(const std::string& new_password, const std::string& new_question = {},
                          const std::string& new_answer = {});
    // Connects when needed; the table names as the store lists them.
    void GetTablesList(std::vector<std::string>& list);
    // Both connect for the call when the component is not connected. DeleteTable refuses a table
    // that a data manager of this process holds ("TKeloDataSet.InternalDeleteTable - Table is
    // busy, table " + name) and deletes T.dat first.
    bool TableExists(const std::string& table_name);
    void DeleteTable(const std::string& table_name);

    // Writes the program exe_file_name followed by the database file to exe_database_file_name:
    // a program that opens as the database.
    void MakeExeDatabase(const std::string& exe_file_name, const std::string& exe_database_file_name);

    static bool IsKeloTableDatabaseFile(const std::string& file_name);
    // Refuses (1082) a name another database component of the session has; a temporary one
    // that nobody uses is freed instead.
    void ValidateName(const std::string& name);

    bool GetEncrypted() const;
    bool GetExists() const;
    int GetDataSetCount() const { return static_cast<int>(FDataSets.size()); }

    // Properties. DatabaseName, the directory and SessionName refuse a change while connected
    // (1080); DatabaseFileName closes the database first.
    const std::string& DatabaseName() const { return FDatabaseName; }
    void SetDatabaseName(const std::string& value);
    const std::string& DatabaseFileName() const { return FDatabaseFileName; }
    void SetDatabaseFileName(const std::string& value);
    const std::string& Directory() const { return FDirectory; }
    void SetDirectory(const std::string& value);
    const std::string& SessionName() const { return FSessionName; }
    void SetSessionName(const std::string& value);
    bool InMemory() const { return FInMemory; }
    void SetInMemory(bool value) { FInMemory = value; }
    const std::string& Password() const { return FPassword; }
    void SetPassword(std::string value);
    bool ReadOnly() const { return FReadOnly; }
    void SetReadOnly(bool value) { FReadOnly = value; }
    bool KeepConnection() const { return FKeepConnection; }
    void SetKeepConnection(bool value);
    TDatabaseFileMode DatabaseFileMode() const { return FDatabaseFileMode; }
    void SetDatabaseFileMode(TDatabaseFileMode value) { FDatabaseFileMode = value; }
    bool Temporary() const { return FTemporary; }
    // The manager while connected.
    TKeloDatabaseManager* Handle() const { return FHandle; }
    // Closes, then connects through handle, which must belong to the session's manager (1084).
    void SetHandle(TKeloDatabaseManager& handle);
    TKeloSession* Session() const { return FSession; }

    // The component's name, put before the text of its engine errors.
    std::string Name;
    TProgressEvent OnProgress;

    // For the dataset layer: its datasets on this database.
    void AddDataSet(DatasetHandle& dataset);
    void RemoveDataSet(DatasetHandle& dataset);
    // For the session: uses through OpenDatabase.
    int RefCount() const { return FRefCount; }

private:
    friend class TKeloSession;
    class ConnectedForCall;
    // The file system of the connected database's tables; raises (where + " - Cannot open
    // database ...") when it cannot be reached.
    TAbstractPlainFileSystem& TableFiles(const char* where);
    // Connects through the database manager; false when the volume cannot be opened.
    bool ConnectManager();
    void DisconnectManager();
    void RefuseWhileConnected() const;
    // Reports progress; returns (and remembers) whether to cancel.
    bool Progress(double percent_done, TovProgressProcess process);
    // The volume of the database file with the component's password, or none. Raises VolumeInUse
    // when another program reads it (after the wait for a writer): the rebuilds that use it
    // replace the file.
    TKSFSPlainFileSystem* VolumeOf();
    // Runs a volume operation with the volume's progress reported as process (percent * scale).
    bool WithVolumeProgress(TKSingleFileSystem& volume, TovProgressProcess process, double scale,
                            const std::function<bool()>& run);
    // The volume to rebuild; raises (where + " - ...") while datasets are connected or when the
    // volume cannot be opened (no_volume when it is not for want of the password).
    TKSingleFileSystem& VolumeForRebuild(const TKeloDatabaseManager& manager, const std::string& where,
                                         const char* no_volume);
    // Progress 100; a cancelled run adds a line break and cancelled_line to the log and fails.
    bool FinishRun(std::string& log, bool result, TovProgressProcess process, const char* cancelled_line);

    std::vector<DatasetHandle*> FDataSets;
    bool FKeepConnection = true;
    bool FTemporary = false;
    bool FReadOnly = false;
    int FRefCount = 0;
    TKeloDatabaseManager* FHandle = nullptr;
    TKeloSession* FSession = nullptr;
    std::string FSessionName;
    std::string FDatabaseName;
    std::string FDirectory;
    std::string FDatabaseFileName;
    bool FInMemory = false;
    bool FCancel = false;
    std::string FPassword;
    TDatabaseFileMode FDatabaseFileMode = dfmNormal;
};

}  // namespace kelo
