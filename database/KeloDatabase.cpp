/*
 * Implements the database component: it joins a session, connects to a shared database manager
 * when opened, and runs maintenance on the database file or directory it names. Open resolves the
 * session and chooses between a directory, a database file (created first when missing) and
 * neither, then connects through ConnectManager. Close notifies the session, closes the attached
 * datasets and disconnects, in that order. Create, delete, rename, compact and repair need a
 * disconnected component and hold the manager with DatabaseOperation for their whole length.
 * Compact, repair and encryption changes reach the volume through VolumeOf and relay its progress
 * to Progress.
 */
#include "database/KeloDatabase.h"

#include <algorithm>
#include <memory>

#include "base/AnsiText.h"
#include "base/Exception.h"
#include "database/KeloDatabaseManager.h"
#include "database/KeloSession.h"
#include "filestore/KSFSPlainFileSystem.h"
#include "filestore/PFSManager.h"
#include "filestore/TableFileSet.h"
#include "platform/FileSystem.h"
#include "sql/KTblExcept.h"
#include "volume/PageFileManager.h"

namespace kelo {

// Holds the database manager of a component that is not connected for the length of one
// database operation, so that the manager is neither freed nor opens the volume meanwhile.
class DatabaseOperation {
public:
    explicit DatabaseOperation(TKeloDatabase& database) {
        // The registry lock covers both the lookup and HoldForOperation, so no other caller under
        // that lock sees the manager unheld in between.
        std::lock_guard guard(DatabaseManagers().Lock());
        manager_ = &DatabaseManagers().GetDatabaseManager(database);
        manager_->HoldForOperation();
    }
    // The release runs in the destructor, so it also happens when the operation throws.
    ~DatabaseOperation() { manager_->ReleaseOperation(); }
    // A copy would release the manager a second time.
    DatabaseOperation(const DatabaseOperation&) = delete;
    DatabaseOperation& operator=(const DatabaseOperation&) = delete;
    TKeloDatabaseManager* operator->() const { return manager_; }
    TKeloDatabaseManager& operator*() const { return *manager_; }

private:
    TKeloDatabaseManager* manager_;
};

namespace {

constexpr const char* kCancelledCompact = "CompactDatabase cancelled. Original database file restored.";
constexpr const char* kCancelledRepair = "RepairDatabase cancelled. Original database file restored.";

}  // namespace

TKeloDatabase::TKeloDatabase(TKeloSession* session) {
    // Without a session the component joins the default one, and FSessionName is left as it is.
    TKeloSession& joined = session != nullptr ? *session : Sessions().DefaultSession();
    if (session != nullptr) FSessionName = session->SessionName();
    joined.AddDatabase(*this);
}

TKeloDatabase::~TKeloDatabase() {
    // Closing first closes the datasets and disconnects from the manager before the component
    // leaves its session.
    Close();
    if (FSession != nullptr) FSession->RemoveDatabase(*this);
    SecureWipe(FPassword);
}

void TKeloDatabase::Open() {
    if (GetConnected()) return;
    // A component needs a DatabaseName unless it is temporary.
    if (FDatabaseName.empty() && !FTemporary) throw KTblException(1081, {}, Name);
    TKeloSession& session = Sessions().GetSession(FSessionName);
    // The component moves when FSessionName now resolves to a different session from the one it is
    // in.
    if (&session != FSession) {
        if (FSession != nullptr) FSession->RemoveDatabase(*this);
        session.AddDatabase(*this);
    }
    session.Open();
    SessionLockGuard guard(session);
    // With neither a file nor a directory set, a DatabaseName that is a path is taken as the
    // directory.
    if (FDatabaseFileName.empty() && FDirectory.empty() && IsPathName(FDatabaseName)) FDirectory = FDatabaseName;
    if (!FDirectory.empty()) {
        const auto info = GetDiskFileInfo(FDirectory);
        if (!info || !info->directory)
            throw Exception("TKeloDatabase.Open - Directory \"" + FDirectory + "\" doesn't exist.");
        ConnectManager();
    } else if (!FDatabaseFileName.empty()) {
        if (!GetExists()) CreateDatabase();
        // ConnectManager returns false when the manager refuses the connection, which this message
        // reports as a bad password or a damaged file.
        if (!ConnectManager()) throw Exception("TKeloDatabase.Open - Invalid password or corrupted database file.");
        // The password is kept only while the file is encrypted; otherwise it is wiped once
        // connected.
        if (!GetEncrypted()) SecureWipe(FPassword);
    } else {
        ConnectManager();
    }
    // The session is told only after the connection has succeeded.
    session.DBNotify(dbOpen, *this);
}

void TKeloDatabase::Close() {
    if (!GetConnected()) return;
    // The session is notified while the component is still connected, before its datasets close
    // and the manager is released.
    if (FSession != nullptr) FSession->DBNotify(dbClose, *this);
    CloseDataSets();
    DisconnectManager();
    FRefCount = 0;
}

void TKeloDatabase::CloseDataSets() {
    // Iterates over a copy, since a dataset that closes may detach itself through RemoveDataSet
    // and change FDataSets.
    const std::vector<DatasetHandle*> datasets = FDataSets;
    for (DatasetHandle* dataset : datasets)
        if (dataset->Active()) dataset->CloseDataset();
}

bool TKeloDatabase::ConnectManager() {
    std::lock_guard guard(DatabaseManagers().Lock());
    TKeloDatabaseManager& manager = DatabaseManagers().GetDatabaseManager(*this);
    if (!manager.ConnectDatabase(*this)) return false;
    // FHandle is set only when the manager accepts the connection.
    FHandle = &manager;
    return true;
}

void TKeloDatabase::DisconnectManager() {
    // FHandle is cleared before the manager is told, so this runs at most once per connection.
    TKeloDatabaseManager* manager = std::exchange(FHandle, nullptr);
    if (manager != nullptr) manager->DisconnectDatabase(*this);
}

void TKeloDatabase::RefuseWhileConnected() const {
    if (GetConnected()) throw KTblException(1080, {}, Name);
}

bool TKeloDatabase::Progress(double percent_done, TovProgressProcess process) {
    bool cancel = false;
    // A handler on the component takes precedence; without one, the engine hooks decide on
    // cancelling.
    if (OnProgress)
        OnProgress(*this, percent_done, process, cancel);
    else
        cancel = CurrentEngineHooks().Progress(process, percent_done);
    // FCancel is sticky: one cancel lasts until an operation resets it at its start, even if later
    // calls return false.
    FCancel = FCancel || cancel;
    return cancel;
}

TKSFSPlainFileSystem* TKeloDatabase::VolumeOf() {
    // Records whether the volume was registered before this call. A volume that this call itself
    // opened is closed again before throwing, while one opened earlier is left open.
    const bool registered = PFSManager().FindPFS(FDatabaseFileName, fsmKSFS, FInMemory) != nullptr;
    bool read_only = FReadOnly;
    auto* pfs = dynamic_cast<TKSFSPlainFileSystem*>(
        PFSManager().GetPFSHandle(FDatabaseFileName, FPassword, fsmKSFS, read_only, FInMemory, FDatabaseFileMode));
    if (pfs != nullptr && pfs->OthersRead()) {
        // A rebuild replaces the file under its readers: it needs the volume alone.
        if (!registered) PFSManager().ClosePhysKSFS(FDatabaseFileName, FInMemory);
        throw VolumeInUse(FDatabaseFileName);
    }
    return pfs;
}

// ---- database operations ------------------------------------------------------------------------

void TKeloDatabase::CreateDatabase() {
    if (FDatabaseFileName.empty()) throw Exception("DatabaseFileName property is blank.");
    if (GetConnected()) throw Exception("CreateDatabase error. Database is connected.");
    DatabaseOperation manager(*this);
    manager->CreateDatabase(FPassword);
}

void TKeloDatabase::CreateDatabase(const std::string& new_database_file_name) {
    SetDatabaseFileName(new_database_file_name);
    CreateDatabase();
}

void TKeloDatabase::DeleteDatabase() {
    if (FDatabaseFileName.empty()) throw Exception("DatabaseFileName property is blank.");
    if (GetConnected()) throw Exception("DeleteDatabase error. Database is connected.");
    DatabaseOperation manager(*this);
    manager->DeleteDatabase();
}

bool TKeloDatabase::RenameDatabase(const std::string& new_database_name) {
    if (FDatabaseFileName.empty()) throw Exception("DatabaseFileName property is blank.");
    if (GetConnected()) throw Exception("RenameDatabase error. Database is connected.");
    if (FInMemory) throw Exception("Cannot rename in-memory database. Only disk database can be renamed.");
    DatabaseOperation manager(*this);
    if (!manager->RenameDatabase(new_database_name)) return false;
    // Keeps the old directory and takes only the file part of the new name: "/data/a.kdb" renamed
    // with "x/b.kdb" becomes "/data/b.kdb".
    const std::string directory = ExtractFileDir(FDatabaseFileName);
    const std::string file_name = ExtractFileName(new_database_name);
    FDatabaseFileName = directory.empty() ? file_name : directory + "/" + file_name;
    return true;
}

bool TKeloDatabase::CopyDatabase(const std::string& new_database_name) {
    if (FDatabaseFileName.empty()) throw Exception("DatabaseFileName property is blank.");
    const bool was_connected = GetConnected();
    // A disconnected component is opened for the copy and closed again on both paths, so its
    // connection state is unchanged.
    if (!was_connected) Open();
    bool copied = false;
    try {
        copied = FHandle->CopyDatabase(new_database_name);
    } catch (...) {
        if (!was_connected) Close();
        throw;
    }
    if (!was_connected) Close();
    return copied;
}

bool TKeloDatabase::WithVolumeProgress(TKSingleFileSystem& volume, TovProgressProcess process, double scale,
                                       const std::function<bool()>& run) {
    // The callback captures this call's arguments by reference, so it is removed on both the
    // normal and the exception path before they go out of scope. A cancel from Progress is handed
    // back to the volume through cancel.
    volume.OnProgress = [&](TKSingleFileSystem&, double percent, bool& cancel) {
        cancel = Progress(percent * scale, process);
    };
    bool result = false;
    try {
        result = run();
    } catch (...) {
        volume.OnProgress = nullptr;
        throw;
    }
    volume.OnProgress = nullptr;
    return result;
}

TKSingleFileSystem& TKeloDatabase::VolumeForRebuild(const TKeloDatabaseManager& manager, const std::string& where,
                                                    const char* no_volume) {
    // Rebuilding refuses while any dataset is attached to the manager.
    if (!manager.DataSetList().empty()) throw Exception(where + " - Some datasets are connected.");
    TKSFSPlainFileSystem* pfs = VolumeOf();
    // A missing volume is blamed on the password when the file is encrypted, and reported with
    // no_volume otherwise.
    if (pfs == nullptr) throw Exception(GetEncrypted() ? where + " - Invalid password." : std::string(no_volume));
    return pfs->Volume();
}

bool TKeloDatabase::FinishRun(std::string& log, bool result, TovProgressProcess process, const char* cancelled_line) {
    // Reports 100 percent even after a cancel; a cancel then turns the result false and appends
    // cancelled_line to the log.
    Progress(100, process);
    if (!FCancel) return result;
    log += "\r\n";
    log += cancelled_line;
    return false;
}

bool TKeloDatabase::CompactDatabase(std::string& log) {
    log.clear();
    if (FDatabaseFileName.empty())
        throw Exception("TKeloDatabase.CompactDatabase - DatabaseFileName property is blank.");
    if (GetConnected()) throw Exception("TKeloDatabase.CompactDatabase -  Database is connected.");
    FCancel = false;
    Progress(0, ovppCompactDB);
    DatabaseOperation manager(*this);
    // When the manager reports no database file, there is nothing to compact and the call
    // succeeds.
    if (!manager->IsDatabaseFile()) return true;
    TKSingleFileSystem& volume =
        VolumeForRebuild(*manager, "TKeloDatabase.CompactDatabase", "TKeloDatabase.CompactDatabase - PFSHandle = nil.");
    const bool result = WithVolumeProgress(volume, ovppCompactDB, 1, [&] { return volume.Repair(log, false); });
    return FinishRun(log, result, ovppCompactDB, kCancelledCompact);
}

bool TKeloDatabase::RepairDatabase(std::string& log, bool delete_corrupted_files) {
    if (GetConnected()) throw Exception("TKeloDatabase.RepairDatabase -  Database is connected.");
    FCancel = false;
    Progress(0, ovppRepairDB);
    DatabaseOperation manager(*this);
    bool result = true;
    if (manager->IsDatabaseFile()) {
        // A volume that no longer opens (its directory does not load) is opened for the repair
        // alone, with what still reads of its directory.
        std::unique_ptr<TKSingleFileSystem> salvaged;
        if (!FInMemory && manager->DataSetList().empty()) {
            bool opens = true;
            try {
                // Treated as opening when VolumeOf returns a volume, or when the password is not
                // valid. In the second case VolumeForRebuild later reports the password, rather
                // than the volume being salvaged.
                opens = VolumeOf() != nullptr || !IsKSFSPasswordValid(FDatabaseFileName, FPassword);
            } catch (const VolumeInUse&) {
                // A volume read by others stops the repair; any other Exception counts as a volume
                // that does not open.
                throw;
            } catch (const Exception&) {
                opens = false;
            }
            if (!opens) salvaged = TKSingleFileSystem::OpenForRepair(FDatabaseFileName, FPassword);
        }
        // The salvaged volume is owned here and is destroyed at the end of this block.
        TKSingleFileSystem& volume = salvaged ? *salvaged
                                              : VolumeForRebuild(*manager, "TKeloDatabase.RepairDatabase",
                                                                 "TKeloDatabase.RepairDatabase -  PFSHandle = nil.");
        // The volume takes the first half of the progress; the tables inside take the rest.
        result =
            WithVolumeProgress(volume, ovppRepairDB, 0.5, [&] { return volume.Repair(log, delete_corrupted_files); });
    }
    return FinishRun(log, result, ovppRepairDB, kCancelledRepair);
}

bool TKeloDatabase::ChangeEncryption(const std::string& new_password, const std::string& new_question,
                                     const std::string& new_answer) {
    // Nothing changes when the password is the same and no new question is given.
    if (new_password == FPassword && new_question.empty()) return true;
    if (FDatabaseFileName.empty())
        throw Exception("TKeloDatabase.ChangeEncryption - DatabaseFileName property is blank.");
    const bool was_connected = GetConnected();
    // The component is closed for the change and reopened at the end only if it was connected
    // before.
    Close();
    FCancel = false;
    Progress(0, ovppChangeEncryptionDB);
    bool changed = false;
    if (TKSFSPlainFileSystem* pfs = VolumeOf()) {
        TKSingleFileSystem& volume = pfs->Volume();
        changed = WithVolumeProgress(volume, ovppChangeEncryptionDB, 1,
                                     [&] { return volume.ChangeEncryption(new_password, new_question, new_answer); });
        // A volume on disk is opened again with the new password when it is next needed.
        if (!FInMemory) PFSManager().ClosePhysKSFS(FDatabaseFileName, false);
    }
    Progress(100, ovppChangeEncryptionDB);
    // The stored password changes only when the volume reports success; without a volume, changed
    // stays false.
    if (changed) SetPassword(new_password);
    if (was_connected) Open();
    return changed;
}

void TKeloDatabase::GetTablesList(std::vector<std::string>& list) {
    // Unlike TableExists, this leaves a component it opened connected.
    if (!GetConnected()) Open();
    FHandle->GetNonTempTablesList(list);
}

// Connects a component for one call and restores its connection state afterwards.
class TKeloDatabase::ConnectedForCall {
public:
    explicit ConnectedForCall(TKeloDatabase& database) : database_(database), was_connected_(database.GetConnected()) {
        // Opens only a disconnected component, and the destructor closes only in that case, so an
        // existing connection survives the call.
        if (!was_connected_) database_.Open();
    }
    ~ConnectedForCall() {
        if (!was_connected_) database_.Close();
    }
    ConnectedForCall(const ConnectedForCall&) = delete;
    ConnectedForCall& operator=(const ConnectedForCall&) = delete;

private:
    TKeloDatabase& database_;
    bool was_connected_;
};

TAbstractPlainFileSystem& TKeloDatabase::TableFiles(const char* where) {
    // Requires a connection, since FHandle must be set; the callers make sure of it through
    // ConnectedForCall.
    TAbstractPlainFileSystem* files = FHandle->GetPFS(fsmDefault);
    if (files == nullptr)
        throw Exception(std::string(where) + " - Cannot open database \"" + FHandle->DatabaseName() + "\"");
    return *files;
}

bool TKeloDatabase::TableExists(const std::string& table_name) {
    ConnectedForCall connected(*this);
    // A table counts as existing when its ".dat" file is present in the database's files.
    return TableFiles("TKeloDatabase.TableExists").FileExists(table_name + ".dat");
}

void TKeloDatabase::DeleteTable(const std::string& table_name) {
    ConnectedForCall connected(*this);
    SessionLockGuard guard(*FSession);
    TAbstractPlainFileSystem& files = TableFiles("TKeloDatabase.DeleteTable");
    // The busy check and the deletion both run under the session lock, so no table can open
    // between them.
    if (IsTableHeld(FHandle->DatabaseName(), table_name) || TableFilesOpen(files, table_name))
        throw Exception("TKeloDataSet.InternalDeleteTable - Table is busy, table " + table_name);
    DeleteTableFiles(files, table_name, "TKeloDataManager.DeleteTable");
}

void TKeloDatabase::MakeExeDatabase(const std::string& exe_file_name, const std::string& exe_database_file_name) {
    MakeSFX(FDatabaseFileName, exe_file_name, exe_database_file_name);
}

bool TKeloDatabase::IsKeloTableDatabaseFile(const std::string& file_name) { return IsKSFSFile(file_name); }

void TKeloDatabase::ValidateName(const std::string& name) {
    if (FSession == nullptr || name.empty()) return;
    SessionLockGuard guard(*FSession);
    // Another component in the session with the same name blocks the rename unless it is temporary
    // and unreferenced; in that case it is freed to make room.
    TKeloDatabase* other = FSession->FindDatabase(name, "");
    if (other == nullptr || other == this) return;
    if (!other->FTemporary || other->FRefCount > 0) throw KTblException(1082, {name}, Name);
    FSession->FreeTemporary(*other);
}

bool TKeloDatabase::GetEncrypted() const {
    if (FDatabaseFileName.empty()) return false;
    // A registered volume answers for itself; otherwise the file on disk is checked, and a missing
    // file counts as not encrypted.
    if (auto* pfs = dynamic_cast<TKSFSPlainFileSystem*>(PFSManager().FindPFS(FDatabaseFileName, fsmKSFS, FInMemory)))
        return pfs->Volume().Encrypted();
    return DiskFileExists(FDatabaseFileName) && IsKSFSFileEncrypted(FDatabaseFileName);
}

bool TKeloDatabase::GetExists() const {
    if (GetConnected()) return FHandle->GetExists();
    if (!FDatabaseFileName.empty())
        return FInMemory ? PFSManager().FindPFS(FDatabaseFileName, fsmKSFS, true) != nullptr
                         : DiskFileExists(FDatabaseFileName);
    // With no file and no directory, only the name MEMORY, in any case, counts as existing.
    if (FDirectory.empty()) return UpperCase(FDatabaseName) == "MEMORY";
    const auto info = GetDiskFileInfo(FDirectory);
    return info && info->directory;
}

// ---- properties ---------------------------------------------------------------------------------

void TKeloDatabase::SetDatabaseName(const std::string& value) {
    if (value == FDatabaseName) return;
    RefuseWhileConnected();
    ValidateName(value);
    FDatabaseName = value;
}

void TKeloDatabase::SetDatabaseFileName(const std::string& value) {
    // Closes even when the name is unchanged; a non-empty file name clears the directory, because
    // the two are exclusive.
    Close();
    FDatabaseFileName = value;
    if (!value.empty()) FDirectory.clear();
}

void TKeloDatabase::SetDirectory(const std::string& value) {
    if (value == FDirectory) return;
    RefuseWhileConnected();
    FDirectory = value;
    // A non-empty directory clears the file name, the converse of SetDatabaseFileName.
    if (!value.empty()) FDatabaseFileName.clear();
}

void TKeloDatabase::SetSessionName(const std::string& value) {
    if (value == FSessionName) return;
    RefuseWhileConnected();
    FSessionName = value;
}

void TKeloDatabase::SetPassword(std::string value) {
    // The old password is wiped before it is replaced.
    SecureWipe(FPassword);
    FPassword = std::move(value);
}

void TKeloDatabase::SetKeepConnection(bool value) {
    FKeepConnection = value;
    // Turning the option off closes the component at once when no reference or dataset still uses
    // it.
    if (!value && FRefCount == 0 && FDataSets.empty()) Close();
}

void TKeloDatabase::SetHandle(TKeloDatabaseManager& handle) {
    Close();
    TKeloSession& session = Sessions().GetSession(FSessionName);
    // The manager must belong to the same session manager as the component's session.
    if (handle.SMHandle() != &session.GetHandle()) throw KTblException(1084, {}, Name);
    std::lock_guard guard(DatabaseManagers().Lock());
    // FHandle is set only when the manager accepts the connection; otherwise the component stays
    // closed.
    if (handle.ConnectDatabase(*this)) FHandle = &handle;
}

void TKeloDatabase::AddDataSet(DatasetHandle& dataset) {
    // Adding a dataset that is already listed has no effect.
    if (std::find(FDataSets.begin(), FDataSets.end(), &dataset) == FDataSets.end()) FDataSets.push_back(&dataset);
}

// Removes every entry for the dataset; a dataset that is not listed is ignored.
void TKeloDatabase::RemoveDataSet(DatasetHandle& dataset) { std::erase(FDataSets, &dataset); }

}  // namespace kelo
