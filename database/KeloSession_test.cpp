/*
 * Exercises the session list and sessions through the process-wide Sessions() registry, which
 * every test here shares. The tests cover the default session, case-insensitive naming, finding or
 * making active sessions, per-session password lists and password prompts through a handler or
 * engine hooks. They also cover the re-entrant session lock across threads, shared temporary
 * databases, database names and database events. A session registers under its name as soon as it
 * is constructed, so each test uses names no other test uses.
 */
#include "database/KeloSession.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/EngineHooks.h"
#include "database/KeloDatabase.h"
#include "database/SessionLock.h"
#include "sql/KTblExcept.h"

namespace kelo {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(TKeloSessionList, DefaultSessionExistsFromStartUp) {
    TKeloSession& default_session = Sessions().DefaultSession();
    EXPECT_EQ(default_session.SessionName(), "Default");
    EXPECT_TRUE(default_session.IsDefault());
    // An empty name and a name that differs from "Default" only in case both find the default
    // session.
    EXPECT_EQ(Sessions().FindSession(""), &default_session);
    EXPECT_EQ(Sessions().FindSession("dEfAuLt"), &default_session);
}

TEST(TKeloSession, NamingRules) {
    // Each spelling raises because names compare without regard to case and the default session
    // already holds the name.
    for (const char* name : {"Default", "default", "DEFAULT"}) {
        SCOPED_TRACE(name);
        EXPECT_THAT([&] { TKeloSession s(name); },
                    ThrowsMessage<KTblException>(
                        StrEq("Duplicate session name '" + std::string(name) + "' - Native error: 01075")));
    }
    // A session may be constructed without a name; only Open requires one.
    TKeloSession unnamed("");
    EXPECT_THAT([&] { unnamed.Open(); },
                ThrowsMessage<KTblException>(StrEq("Session name missing - Native error: 01076")));
    TKeloSession reports("Reports");
    EXPECT_EQ(&Sessions().GetSession("REPORTS"), &reports);
    reports.Open();
    // Renaming is refused while the session is open and allowed again once it is closed.
    EXPECT_THAT([&] { reports.SetSessionName("Other"); },
                ThrowsMessage<KTblException>(StrEq("Cannot perform this operation on an active session - Native "
                                                   "error: 01073")));
    reports.Close();
    reports.SetSessionName("Other");
    // After the rename the old name no longer finds the session.
    EXPECT_THAT([] { Sessions().GetSession("Reports"); },
                ThrowsMessage<KTblException>(StrEq("Invalid session name 'Reports' - Native error: 01072")));
}

TEST(TKeloSessionList, OpenSessionFindsOrMakesAnActiveSession) {
    TKeloSession& batch = Sessions().OpenSession("Batch");
    EXPECT_TRUE(batch.GetActive());
    // A second OpenSession whose name differs only in case returns the same session instead of
    // making a new one.
    EXPECT_EQ(&Sessions().OpenSession("BATCH"), &batch);
    std::vector<std::string> names;
    Sessions().GetSessionNames(names);
    // The default session is listed first, ahead of sessions made later.
    EXPECT_EQ(names.front(), "Default");
    EXPECT_THAT(names, ::testing::Contains("Batch"));
    batch.Close();
}

TEST(TKeloSession, ActivationGivesEachSessionItsOwnPasswordList) {
    TKeloSession a("A");
    TKeloSession b("B");
    a.AddPassword("alpha");
    b.AddPassword("beta");
    EXPECT_TRUE(Sessions().DefaultSession().GetActive());  // activated first
    EXPECT_EQ(a.GetHandle().Passwords(), std::vector<std::string>{"alpha"});
    EXPECT_EQ(b.GetHandle().Passwords(), std::vector<std::string>{"beta"});
    EXPECT_EQ(Sessions().GetCurrentSession(), &b);
    a.RemovePassword("alpha");
    EXPECT_TRUE(a.GetHandle().Passwords().empty());
    // The error of an unknown password never shows the password.
    EXPECT_THAT([&] { a.RemovePassword("hunter2"); }, ThrowsMessage<Exception>(StrEq("List index out of bounds (-1)")));
    b.Close();
    EXPECT_FALSE(b.GetActive());
    EXPECT_TRUE(b.GetHandle().Passwords().empty());  // a new manager on the next activation
}

TEST(TKeloSession, GetPasswordAsksTheHandlerOrTheHooks) {
    TKeloSession s("Asking");
    // The handler adds a password itself and sets go_on, which makes GetPassword return true.
    s.OnPassword = [](TKeloSession& sender, bool& go_on) {
        sender.AddPassword("from handler");
        go_on = true;
    };
    EXPECT_TRUE(s.GetPassword());
    s.OnPassword = nullptr;
    EXPECT_FALSE(s.GetPassword());  // the default hooks give no password
    EngineHooks hooks;
    hooks.AskPassword = [](const std::string&, std::string& password) {
        password = "from hook";
        return true;
    };
    // SetEngineHooks returns the hooks it replaces; restoring them afterwards keeps later tests on
    // the default hooks.
    const EngineHooks previous = SetEngineHooks(hooks);
    EXPECT_TRUE(s.GetPassword());
    SetEngineHooks(previous);
    // The hook's password lands in the same list as the handler's, after it.
    EXPECT_EQ(s.GetHandle().Passwords(), (std::vector<std::string>{"from handler", "from hook"}));
}

TEST(TKeloSession, LockNestsPerThreadAndExcludesOtherThreads) {
    TKeloSession mine("Mine");
    TKeloSession theirs("Theirs");
    // The same thread locks twice, so the depth reaches 2 and one unlock leaves 1.
    mine.LockSession();
    mine.LockSession();
    mine.UnlockSession();  // still held once
    EXPECT_EQ(SessionListLock::Depth(), 1);

    std::atomic<bool> entered{false};
    // theirs uses the same process-wide lock as mine, so this thread must wait for the main
    // thread's last unlock before it can lock.
    std::thread other([&] {
        // Releasing a lock this thread does not hold is refused instead of freeing ours.
        EXPECT_THROW(theirs.UnlockSession(), std::logic_error);
        theirs.LockSession();
        entered = true;
        theirs.UnlockSession();
    });
    // The pause gives the other thread time to reach LockSession and block there; entered must
    // still be false afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(entered);
    mine.UnlockSession();
    other.join();
    EXPECT_TRUE(entered);
    EXPECT_EQ(SessionListLock::Depth(), 0);
}

TEST(TKeloSession, OpenDatabaseSharesOneTemporaryComponent) {
    TKeloSession s("Temporaries");
    s.SetKeepConnections(false);
    TKeloDatabase& first = s.OpenDatabase("MEMORY", "");
    // The two names differ only in case and reach one temporary database; each OpenDatabase counts
    // one use and each CloseDatabase drops one.
    TKeloDatabase& second = s.OpenDatabase("memory", "");
    EXPECT_EQ(&first, &second);
    EXPECT_TRUE(first.Temporary());
    EXPECT_TRUE(first.GetConnected());
    EXPECT_EQ(s.GetDatabaseCount(), 1);
    s.CloseDatabase(first);
    EXPECT_EQ(s.GetDatabaseCount(), 1);
    s.CloseDatabase(first);  // last use: the temporary component is freed
    EXPECT_EQ(s.GetDatabaseCount(), 0);
}

TEST(TKeloSession, DatabaseNamesLeaveOutPaths) {
    TKeloSession s("Names");
    TKeloDatabase shop(&s), archive(&s), path(&s);
    shop.SetDatabaseName("shop");
    archive.SetDatabaseName("Archive");
    // A database name that is a path is left out of the list of names.
    path.SetDatabaseName("/data/tables");
    std::vector<std::string> names;
    s.GetDatabaseNames(names);
    EXPECT_EQ(names, (std::vector<std::string>{"Archive", "shop"}));
}

TEST(TKeloSession, DatabaseEventsAreAnnounced) {
    TKeloSession s("Events");
    std::vector<TKTblDatabaseEvent> events;
    s.OnDBNotify = [&](TKTblDatabaseEvent event, TKeloDatabase&) { events.push_back(event); };
    {
        TKeloDatabase db(&s);
        db.SetDatabaseName("MEMORY");
        db.Open();
        db.Close();
    }
    // dbAdd and dbRemove come from constructing the database and from destroying it at the end of
    // the block.
    EXPECT_EQ(events, (std::vector<TKTblDatabaseEvent>{dbAdd, dbOpen, dbClose, dbRemove}));
}

}  // namespace
}  // namespace kelo
