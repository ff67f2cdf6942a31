// Sessions: TKeloSessionList (every session of the process, with "Default" from start-up),
// TKeloSessionManager (the password list of an active session) and TKeloSession, which groups
// database components and holds the session lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

class TKeloDatabase;
class TKeloSession;
class TKeloSessionList;

enum TKTblDatabaseEvent : std::uint8_t { dbOpen, dbClose, dbAdd, dbRemove };
using TKTblDatabaseNotifyEvent = std::function<void(TKTblDatabaseEvent DBEvent, TKeloDatabase& Param)>;
// Continue starts false; a handler that offers passwords (AddPassword) sets it to go on.
using TKTblPasswordEvent = std::function<void(TKeloSession& Sender, bool& Continue)>;

// The passwords a program has offered. They are wiped from memory when removed or freed.
class TKeloSessionManager {
public:
    TKeloSessionManager() = default;
    ~TKeloSessionManager();
    TKeloSessionManager(const TKeloSessionManager&) = delete;
    TKeloSessionManager& operator=(const TKeloSessionManager&) = delete;

    void AddPassword(std::string_view password);
    // A password that is not in the list raises "List index out of bounds (-1)".
    void DeletePassword(std::string_view password);
    void DeleteAllPasswords();
    const std::vector<std::string>& Passwords() const { return FPasswords; }

private:
    std::vector<std::string> FPasswords;
};

// A session is active from activation (Open, or implicitly when one of its databases opens or
// it is locked) until Close. Its database components join it when they are made and leave it
// when they are freed; the temporary ones that OpenDatabase makes belong to the session.
class TKeloSession {
public:
    // Joins the session list. A name another session has raises engine error 1075.
    explicit TKeloSession(std::string session_name);
    // Deactivates and leaves the session list; databases still joined are detached.
    ~TKeloSession();
    TKeloSession(const TKeloSession&) = delete;
    TKeloSession& operator=(const TKeloSession&) = delete;

    void Open() { SetActive(true); }
    void Close() { SetActive(false); }
    void SetActive(bool value);
    bool GetActive() const { return FHandle != nullptr; }
    // Activates when needed, makes the session current and returns its manager.
    TKeloSessionManager& GetHandle();

    // An open database component of the session for those names (a temporary one is made when
    // none exists); each call is one use, given back with CloseDatabase.
    TKeloDatabase& OpenDatabase(const std::string& database_name, const std::string& database_file_name);
    void CloseDatabase(TKeloDatabase& database);
    TKeloDatabase* FindDatabase(std::string_view database_name, std::string_view database_file_name) const;
    // Frees every temporary database component that nobody uses.
    void DropConnections();
    // Sorted names of the database components, without names that are paths.
    void GetDatabaseNames(std::vector<std::string>& list) const;
    void GetTableNames(const std::string& database_name, const std::string& database_file_name,
                       std::vector<std::string>& list);
    int GetDatabaseCount() const { return static_cast<int>(FDatabases.size()); }

    // The process-wide session lock; the outermost lock of a thread makes this session current,
    // activating it when needed (a failure releases the lock and is raised).
    void LockSession();
    void UnlockSession();

    void AddPassword(std::string_view password);
    void RemovePassword(std::string_view password);
    void RemoveAllPasswords();
    // Asks OnPassword, or without a handler the engine hooks (a password given is added);
    // returns whether to go on.
    bool GetPassword();

    const std::string& SessionName() const { return FSessionName; }
    // Refused on an active session (1073) and for a name another session has (1075).
    void SetSessionName(std::string value);
    bool KeepConnections() const { return FKeepConnections; }
    void SetKeepConnections(bool value) { FKeepConnections = value; }
    bool IsDefault() const { return FDefault; }

    TKTblDatabaseNotifyEvent OnDBNotify;
    TKTblPasswordEvent OnPassword;
    std::function<void(TKeloSession& Sender)> OnStartup;

    // For TKeloDatabase: joining and leaving, and the events of its life.
    void AddDatabase(TKeloDatabase& database);
    void RemoveDatabase(TKeloDatabase& database);
    void DBNotify(TKTblDatabaseEvent event, TKeloDatabase& database);

private:
    friend class TKeloSessionList;
    friend class TKeloDatabase;  // frees a temporary namesake (ValidateName)
    TKeloSession(TKeloSessionList& list, std::string session_name);
    void Deactivate();
    // Frees a temporary database component of this session.
    void FreeTemporary(TKeloDatabase& database);

    TKeloSessionList& list_;
    TKeloSessionManager* FHandle = nullptr;  // the default manager for the default session, else own_manager_
    std::unique_ptr<TKeloSessionManager> own_manager_;
    std::vector<TKeloDatabase*> FDatabases;
    std::vector<std::unique_ptr<TKeloDatabase>> temporaries_;
    bool FKeepConnections = true;
    bool FDefault = false;
    std::string FSessionName;
};

// Holds the session lock of a session for a scope.
class SessionLockGuard {
public:
    explicit SessionLockGuard(TKeloSession& session) : session_(session) { session_.LockSession(); }
    ~SessionLockGuard() { session_.UnlockSession(); }
    SessionLockGuard(const SessionLockGuard&) = delete;
    SessionLockGuard& operator=(const SessionLockGuard&) = delete;

private:
    TKeloSession& session_;
};

class TKeloSessionList {
public:
    TKeloSessionList(const TKeloSessionList&) = delete;
    TKeloSessionList& operator=(const TKeloSessionList&) = delete;

    // Names compare without regard to case; an empty name gives the default session.
    TKeloSession* FindSession(std::string_view session_name) const;
    // As FindSession; none raises engine error 1072 with the name.
    TKeloSession& GetSession(std::string_view session_name) const;
    // Finds the session or makes one (owned by the list), then activates it.
    TKeloSession& OpenSession(std::string_view session_name);
    void GetSessionNames(std::vector<std::string>& list) const;
    int GetCount() const;
    TKeloSession* GetCurrentSession() const;
    void SetCurrentSession(TKeloSession& value);
    TKeloSession& DefaultSession() const { return *FSessions.front(); }

private:
    friend class TKeloSession;
    friend TKeloSessionList& Sessions();
    TKeloSessionList();
    ~TKeloSessionList();
    void Add(TKeloSession& session);
    void Remove(TKeloSession& session);

    mutable std::mutex list_lock_;  // guards FSessions
    std::vector<TKeloSession*> FSessions;
    std::vector<std::unique_ptr<TKeloSession>> owned_;  // "Default" and those made by OpenSession
    std::unique_ptr<TKeloSessionManager> default_manager_;
    TKeloSessionManager* current_manager_ = nullptr;
};

// The process's session list, made on first use with the session "Default".
TKeloSessionList& Sessions();

}  // namespace kelo
