/*
 * Keeps the process's sessions and their database components. TKeloSessionList is made once by
 * Sessions(); it creates "Default" as its first session, owns the sessions it makes, and tracks
 * which session's password manager is current. The default session shares the list's manager,
 * while any other session owns one and activates the default session first. OpenDatabase and
 * CloseDatabase count uses of a component, making and freeing temporary components as needed. The
 * process-wide session lock (SessionListLock) is held around activation and the public session
 * operations.
 */
#include "database/KeloSession.h"

#include <algorithm>

#include "base/AnsiText.h"
#include "base/EngineHooks.h"
#include "database/KeloDatabase.h"
#include "database/KeloDatabaseManager.h"
#include "database/SessionLock.h"
#include "filestore/PFSManager.h"
#include "platform/Locale.h"
#include "sql/KTblExcept.h"

namespace kelo {

// ---- TKeloSessionManager ------------------------------------------------------------------------

TKeloSessionManager::~TKeloSessionManager() { DeleteAllPasswords(); }

// Duplicates are kept. DeletePassword removes only the first matching entry.
void TKeloSessionManager::AddPassword(std::string_view password) { FPasswords.emplace_back(password); }

void TKeloSessionManager::DeletePassword(std::string_view password) {
    const auto it = std::find(FPasswords.begin(), FPasswords.end(), password);
    // When nothing matches, the message an index of -1 would give is raised.
    if (it == FPasswords.end()) throw Exception("List index out of bounds (-1)");
    // The text is wiped before the entry is erased, so its bytes are not left behind in freed
    // memory.
    SecureWipe(*it);
    FPasswords.erase(it);
}

void TKeloSessionManager::DeleteAllPasswords() {
    for (std::string& password : FPasswords) SecureWipe(password);
    FPasswords.clear();
}

// ---- TKeloSession -------------------------------------------------------------------------------

TKeloSession::TKeloSession(std::string session_name) : TKeloSession(Sessions(), std::move(session_name)) {}

// The name is checked before the session joins the list. A duplicate name therefore throws 1075
// and leaves the list unchanged. Add marks the first session to join as the default.
TKeloSession::TKeloSession(TKeloSessionList& list, std::string session_name) : list_(list) {
    SetSessionName(std::move(session_name));
    list_.Add(*this);
}

TKeloSession::~TKeloSession() {
    Deactivate();
    // Components that are still joined keep no pointer back to a session that is being destroyed.
    for (TKeloDatabase* database : FDatabases) database->FSession = nullptr;
    list_.Remove(*this);
}

// The lock is left by hand on both paths, so an exception from OnStartup, the name check or
// activating the default session never keeps it held.
void TKeloSession::SetActive(bool value) {
    if (value == GetActive()) return;
    SessionListLock::Enter();
    try {
        if (value) {
            // OnStartup runs before the name check, while the session is still inactive, so a
            // handler may still set the name.
            if (OnStartup) OnStartup(*this);
            if (FSessionName.empty()) throw KTblException(1076);
            if (FDefault) {
                if (!list_.default_manager_) list_.default_manager_ = std::make_unique<TKeloSessionManager>();
                FHandle = list_.default_manager_.get();
            } else {
                // A non-default session needs the shared default manager, so the default session
                // is activated first.
                list_.DefaultSession().SetActive(true);
                own_manager_ = std::make_unique<TKeloSessionManager>();
                FHandle = own_manager_.get();
            }
        } else {
            Deactivate();
        }
    } catch (...) {
        SessionListLock::Leave();
        throw;
    }
    SessionListLock::Leave();
}

void TKeloSession::Deactivate() {
    if (!GetActive()) return;
    // This session is made current while its components close, and current falls back to the
    // default manager afterwards. That fallback is null once the default session itself has
    // deactivated.
    list_.current_manager_ = FHandle;
    temporaries_.clear();  // each temporary component closes and leaves FDatabases
    // The loop runs over a copy, so any change to FDatabases during Close cannot disturb it.
    const std::vector<TKeloDatabase*> databases = FDatabases;
    for (TKeloDatabase* database : databases) database->Close();
    FHandle = nullptr;
    if (FDefault)
        list_.default_manager_.reset();
    else
        own_manager_.reset();
    list_.current_manager_ = list_.default_manager_.get();
}

TKeloSessionManager& TKeloSession::GetHandle() {
    SetActive(true);
    list_.current_manager_ = FHandle;
    return *FHandle;
}

// Lookups and the new temporary are done under the session lock. An existing component is reused.
// A new temporary takes the session's keep-connections setting and is in-memory when the name is
// "MEMORY" in any case.
TKeloDatabase& TKeloSession::OpenDatabase(const std::string& database_name, const std::string& database_file_name) {
    SessionLockGuard guard(*this);
    TKeloDatabase* database = FindDatabase(database_name, database_file_name);
    const bool created = database == nullptr;
    if (created) {
        auto temporary = std::make_unique<TKeloDatabase>(this);
        temporary->FTemporary = true;
        temporary->FDatabaseName = database_name;
        temporary->FDatabaseFileName = database_file_name;
        temporary->FKeepConnection = FKeepConnections;
        temporary->FInMemory = UpperCase(database_name) == "MEMORY";
        database = temporary.get();
        temporaries_.push_back(std::move(temporary));
    }
    try {
        database->Open();
    } catch (...) {
        // Only a temporary made by this call is freed on failure. The use count rises only after a
        // successful Open.
        if (created) FreeTemporary(*database);
        throw;
    }
    ++database->FRefCount;
    return *database;
}

// The count never goes below zero. For example, after two OpenDatabase calls one CloseDatabase
// leaves 1 and nothing closes. At 0, a keep-connection component stays open; otherwise a temporary
// is destroyed and a regular one is closed.
void TKeloSession::CloseDatabase(TKeloDatabase& database) {
    SessionLockGuard guard(*this);
    if (database.FRefCount > 0) --database.FRefCount;
    if (database.FRefCount > 0 || database.FKeepConnection) return;
    if (database.FTemporary)
        FreeTemporary(database);
    else
        database.Close();
}

// Unnamed regular components never match, but unnamed temporaries can. Names compare with
// SameText. An empty asked name also needs an exact match of the file name, so ("", "a.kdb") finds
// only the temporary made for "a.kdb".
TKeloDatabase* TKeloSession::FindDatabase(std::string_view database_name, std::string_view database_file_name) const {
    for (TKeloDatabase* database : FDatabases) {
        if (database->FDatabaseName.empty() && !database->FTemporary) continue;
        if (!SameText(database->FDatabaseName, database_name)) continue;
        if (database_name.empty() && database->FDatabaseFileName != database_file_name) continue;
        return database;
    }
    return nullptr;
}

void TKeloSession::DropConnections() {
    // Unused temporaries go even when they were kept for keep-connections.
    std::erase_if(temporaries_, [](const std::unique_ptr<TKeloDatabase>& d) { return d->FRefCount == 0; });
}

void TKeloSession::GetDatabaseNames(std::vector<std::string>& list) const {
    list.clear();
    for (const TKeloDatabase* database : FDatabases)
        if (!database->FDatabaseName.empty() && !IsPathName(database->FDatabaseName))
            list.push_back(database->FDatabaseName);
    // Names are ordered with CompareText.
    std::sort(list.begin(), list.end(),
              [](const std::string& a, const std::string& b) { return CompareText(a, b) < 0; });
}

// The use taken by OpenDatabase is given back on both the normal and the throwing path.
void TKeloSession::GetTableNames(const std::string& database_name, const std::string& database_file_name,
                                 std::vector<std::string>& list) {
    TKeloDatabase& database = OpenDatabase(database_name, database_file_name);
    try {
        database.GetTablesList(list);
    } catch (...) {
        CloseDatabase(database);
        throw;
    }
    CloseDatabase(database);
}

void TKeloSession::LockSession() {
    // Enter returns the thread's nesting depth. Only the outermost lock activates the session and
    // makes it current; on success the lock stays held until UnlockSession.
    if (SessionListLock::Enter() > 1) return;
    try {
        GetHandle();
    } catch (...) {
        SessionListLock::Leave();
        throw;
    }
}

void TKeloSession::UnlockSession() { SessionListLock::Leave(); }

void TKeloSession::AddPassword(std::string_view password) {
    SessionLockGuard guard(*this);
    GetHandle().AddPassword(password);
}

void TKeloSession::RemovePassword(std::string_view password) {
    SessionLockGuard guard(*this);
    GetHandle().DeletePassword(password);
}

void TKeloSession::RemoveAllPasswords() {
    SessionLockGuard guard(*this);
    GetHandle().DeleteAllPasswords();
}

// With a handler, the handler alone decides. Otherwise the engine hooks ask, and the local copy of
// the answer is wiped after it has been added to the manager.
bool TKeloSession::GetPassword() {
    if (OnPassword) {
        bool go_on = false;
        OnPassword(*this, go_on);
        return go_on;
    }
    std::string password;
    const bool given = CurrentEngineHooks().AskPassword("Password for session " + FSessionName, password);
    if (given) AddPassword(password);
    SecureWipe(password);
    return given;
}

void TKeloSession::SetSessionName(std::string value) {
    if (GetActive()) throw KTblException(1073);
    // An empty name finds the default session, but the duplicate check skips empty names. The
    // empty name is refused later, when the session activates (1076).
    const TKeloSession* other = list_.FindSession(value);
    if (!value.empty() && other != nullptr && other != this) throw KTblException(1075, {value});
    FSessionName = std::move(value);
}

void TKeloSession::AddDatabase(TKeloDatabase& database) {
    FDatabases.push_back(&database);
    database.FSession = this;
    DBNotify(dbAdd, database);
}

void TKeloSession::RemoveDatabase(TKeloDatabase& database) {
    DBNotify(dbRemove, database);
    std::erase(FDatabases, &database);
    database.FSession = nullptr;
}

void TKeloSession::DBNotify(TKTblDatabaseEvent event, TKeloDatabase& database) {
    if (OnDBNotify) OnDBNotify(event, database);
}

// Erasing the owning pointer destroys the component. A component not in temporaries_ is left as it
// is.
void TKeloSession::FreeTemporary(TKeloDatabase& database) {
    std::erase_if(temporaries_, [&](const std::unique_ptr<TKeloDatabase>& d) { return d.get() == &database; });
}

// ---- TKeloSessionList ---------------------------------------------------------------------------

TKeloSessionList::TKeloSessionList() {
    // The registries the sessions' databases reach are made first, so that they outlive the
    // sessions at the end of the process.
    PFSManager();
    DatabaseManagers();
    // The TKeloSession constructor is private, so the pointer is built with new inside this friend
    // rather than with make_unique.
    owned_.push_back(std::unique_ptr<TKeloSession>(new TKeloSession(*this, "Default")));
}

// Sessions are destroyed newest first, so "Default", the front of FSessions, outlives the sessions
// that were made after it.
TKeloSessionList::~TKeloSessionList() {
    while (!owned_.empty()) owned_.pop_back();
}

void TKeloSessionList::Add(TKeloSession& session) {
    std::lock_guard guard(list_lock_);
    session.FDefault = FSessions.empty();
    FSessions.push_back(&session);
}

void TKeloSessionList::Remove(TKeloSession& session) {
    std::lock_guard guard(list_lock_);
    std::erase(FSessions, &session);
}

TKeloSession* TKeloSessionList::FindSession(std::string_view session_name) const {
    std::lock_guard guard(list_lock_);
    // An empty name gives the first session, which is "Default".
    if (session_name.empty()) return FSessions.empty() ? nullptr : FSessions.front();
    for (TKeloSession* session : FSessions)
        if (AnsiSameText(session->SessionName(), session_name)) return session;
    return nullptr;
}

TKeloSession& TKeloSessionList::GetSession(std::string_view session_name) const {
    TKeloSession* session = FindSession(session_name);
    if (session == nullptr) throw KTblException(1072, {session_name});
    return *session;
}

TKeloSession& TKeloSessionList::OpenSession(std::string_view session_name) {
    TKeloSession* session = FindSession(session_name);
    if (session == nullptr) {
        owned_.push_back(std::unique_ptr<TKeloSession>(new TKeloSession(*this, std::string(session_name))));
        session = owned_.back().get();
    }
    session->Open();
    return *session;
}

void TKeloSessionList::GetSessionNames(std::vector<std::string>& list) const {
    std::lock_guard guard(list_lock_);
    list.clear();
    for (const TKeloSession* session : FSessions) list.push_back(session->SessionName());
}

int TKeloSessionList::GetCount() const {
    std::lock_guard guard(list_lock_);
    return static_cast<int>(FSessions.size());
}

TKeloSession* TKeloSessionList::GetCurrentSession() const {
    std::lock_guard guard(list_lock_);
    // The current session is the one whose manager is current_manager_. An inactive session, with
    // a null manager, never matches.
    for (TKeloSession* session : FSessions)
        if (session->FHandle != nullptr && session->FHandle == current_manager_) return session;
    return nullptr;
}

// GetHandle activates the session when needed and records its manager as current.
void TKeloSessionList::SetCurrentSession(TKeloSession& value) { value.GetHandle(); }

TKeloSessionList& Sessions() {
    // The function-local static builds the list on first call, in a thread-safe way under C++11
    // rules.
    static TKeloSessionList list;
    return list;
}

}  // namespace kelo
