/*
 * Exercises TKeloDatabase against volume files, plain directories and the process-wide memory
 * database. The helpers make each component a distinct name, write and read table files through
 * the component's manager, and start a second process that keeps the database open. The tests
 * cover managers shared between differently spelled paths, property rules in a session, operations
 * refused in the wrong state, renaming, copying and exe wrapping, access by another process,
 * compact and repair cancelled through the engine hooks, and changing the password. Several tests
 * restore what they change (hooks, current directory, memory files), so later tests in the same
 * process start clean.
 */
#include "database/KeloDatabase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/Exception.h"
#include "database/KeloDatabaseManager.h"
#include "database/KeloSession.h"
#include "filestore/KSFSPlainFileSystem.h"
#include "filestore/TestProcess.h"
#include "platform/FileSystem.h"
#include "sql/KTblExcept.h"

namespace kelo {
namespace {

using ::testing::EndsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Installs hooks for one test and puts the previous ones back.
class ScopedHooks {
public:
    // SetEngineHooks hands back the hooks it replaced. They are kept so the destructor can put
    // them back, even when an expectation inside the scope fails.
    explicit ScopedHooks(EngineHooks hooks) : previous_(SetEngineHooks(std::move(hooks))) {}
    ~ScopedHooks() { SetEngineHooks(previous_); }

private:
    EngineHooks previous_;
};

// The bytes of a host file.
std::string FileBytes(const std::string& path) {
    // Binary mode keeps every byte, so two reads of an unchanged file compare equal.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A database component on a volume file, under a name of its own.
void UseFile(TKeloDatabase& db, const std::string& file, const std::string& password = "") {
    // The counter gives every component a name of its own ("Shop1", then "Shop2", ...). A session
    // refuses a second database with the same name, as PropertyRules shows with error 01082.
    static int count = 0;
    db.SetDatabaseName("Shop" + std::to_string(++count));
    db.SetDatabaseFileName(file);
    db.SetPassword(password);
}

// Writes a table file through the database's manager (the table layer's road to its files).
void WriteTableFile(TKeloDatabase& db, const std::string& name, const std::string& content) {
    TKeloDatabaseManager& manager = *db.Handle();
    // The file goes back to the manager with CloseFile once the write is done, so the next open of
    // the same name sees the content.
    TAbstractFile& file = manager.OpenFile(name, fsmDefault, true, false, false);
    file.WriteBuffer(content.data(), static_cast<std::int32_t>(content.size()));
    manager.CloseFile(file);
}

std::string ReadTableFile(TKeloDatabase& db, const std::string& name) {
    TKeloDatabaseManager& manager = *db.Handle();
    TAbstractFile& file = manager.OpenFile(name, fsmDefault, false, false, true);
    // The buffer is sized from the file's size before reading, so an empty table file reads as an
    // empty string.
    std::string content(static_cast<std::size_t>(file.GetSize()), '\0');
    file.ReadBuffer(content.data(), static_cast<std::int32_t>(content.size()));
    manager.CloseFile(file);
    return content;
}

std::vector<std::string> Tables(TKeloDatabase& db) {
    std::vector<std::string> list;
    db.GetTablesList(list);
    // Sorted so that comparisons do not depend on the order GetTablesList returns.
    std::sort(list.begin(), list.end());
    return list;
}

// Open on a file that does not exist makes a valid volume. A table file written into it survives a
// close and reopen. The listed table name is the .dat name without its extension.
TEST(TKeloDatabase, OpeningAMissingFileCreatesIt) {
    TempDirectory dir;
    const std::string file = dir.File("new shop \xe9t\xe9.kdb");  // a blank and Latin-1 letters
    TKeloDatabase db;
    UseFile(db, file);
    EXPECT_FALSE(db.GetExists());
    db.Open();
    EXPECT_TRUE(db.GetConnected());
    EXPECT_TRUE(TKeloDatabase::IsKeloTableDatabaseFile(file));
    WriteTableFile(db, "Items.dat", "rows");
    db.Close();
    db.Open();
    EXPECT_EQ(Tables(db), std::vector<std::string>{"Items"});
    EXPECT_EQ(ReadTableFile(db, "Items.dat"), "rows");
}

// Every spelling below (a "." segment, a "sub/.." detour, a doubled slash and a symlink from
// another directory) must reach the manager of the first component. The registry count grows by
// one only, for the first open.
TEST(TKeloDatabase, ComponentsNamingOneFileShareOneManager) {
    TempDirectory dir, links;
    std::filesystem::create_directory(dir.File("sub"));
    const std::string file = dir.File("x.kdb");
    std::filesystem::create_symlink(file, links.File("link.kdb"));
    const std::size_t managers = DatabaseManagers().Count();
    TKeloDatabase first;
    UseFile(first, file);
    first.Open();
    for (const std::string& spelling :
         {dir.Path() + "/./x.kdb", dir.File("sub/../x.kdb"), dir.Path() + "//x.kdb", links.File("link.kdb")}) {
        SCOPED_TRACE(spelling);
        TKeloDatabase other;
        other.SetDatabaseName("Other");
        other.SetDatabaseFileName(spelling);
        other.Open();
        EXPECT_EQ(other.Handle(), first.Handle());
        // Each "other" component is destroyed at the end of its loop pass. So after the loop,
        // "first" is the only user of the shared manager.
        EXPECT_EQ(DatabaseManagers().Count(), managers + 1);
    }
    TKeloDatabase in_memory;
    UseFile(in_memory, file);
    in_memory.SetInMemory(true);
    // The manager is shared by file, so a component asking for in-memory mode on a file already
    // open without it is refused rather than given a second manager.
    EXPECT_THAT([&] { in_memory.Open(); },
                ThrowsMessage<Exception>(StrEq("TKeloDatabaseManager.ConnectDatabase - database is already open with "
                                               "other in-memory mode value.")));
    first.Close();
    EXPECT_EQ(DatabaseManagers().Count(), managers);  // the last user freed it
}

// The current directory is switched so that "x.kdb" and "./x.kdb" resolve into dir. It is put back
// only after the inner block has destroyed the three components.
TEST(TKeloDatabase, RelativeAndAbsoluteNamesShareOneManager) {
    TempDirectory dir;
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    {
        TKeloDatabase relative, dotted, absolute;
        UseFile(relative, "x.kdb");
        UseFile(dotted, "./x.kdb");
        UseFile(absolute, dir.File("x.kdb"));
        relative.Open();
        dotted.Open();
        absolute.Open();
        EXPECT_EQ(relative.Handle(), dotted.Handle());
        EXPECT_EQ(relative.Handle(), absolute.Handle());
    }
    std::filesystem::current_path(previous);
}

// The name "MEMORY" is matched without regard to case, so "memory" reaches the same files. The
// table file is deleted at the end so that later tests in the process do not list it.
TEST(TKeloDatabase, MemoryDatabaseSurvivesReconnection) {
    {
        TKeloDatabase db;
        db.SetDatabaseName("MEMORY");
        db.Open();
        WriteTableFile(db, "Scratch.dat", "kept");
    }  // the component is gone; the memory files stay for the process
    TKeloDatabase again;
    again.SetDatabaseName("memory");
    again.Open();
    EXPECT_THAT(Tables(again), ::testing::Contains("Scratch"));
    EXPECT_EQ(ReadTableFile(again, "Scratch.dat"), "kept");
    again.Handle()->ovDeleteFile("Scratch.dat", fsmDefault);
}

TEST(TKeloDatabase, DirectoryDatabaseListsItsTables) {
    TempDirectory dir;
    // Only .dat files count as tables. "a.idx" neither adds a table nor duplicates "a", and
    // "notes.txt" is ignored.
    for (const char* name : {"b.dat", "a.dat", "a.idx", "notes.txt"}) std::ofstream(dir.File(name)) << "x";
    TKeloDatabase db;
    db.SetDatabaseName("Folder");
    db.SetDirectory(dir.Path());
    EXPECT_EQ(Tables(db), (std::vector<std::string>{"a", "b"}));

    TKeloDatabase missing;
    // A database name that is a path is taken as a directory, and Open checks that the directory
    // exists.
    missing.SetDatabaseName(dir.File("nowhere"));  // a path names a directory
    EXPECT_THAT([&] { missing.Open(); }, ThrowsMessage<Exception>(StrEq("TKeloDatabase.Open - Directory \"" +
                                                                        dir.File("nowhere") + "\" doesn't exist.")));
}

// The refusal message is the same text whatever password was given. Compact and repair check the
// password before doing any work.
TEST(TKeloDatabase, WrongPasswordIsRefusedWithoutShowingIt) {
    TempDirectory dir;
    const std::string file = dir.File("secret.kdb");
    {
        TKeloDatabase db;
        UseFile(db, file, "right horse");
        db.CreateDatabase();
        EXPECT_TRUE(db.GetEncrypted());
    }
    TKeloDatabase db;
    UseFile(db, file, "wrong battery");
    EXPECT_THAT([&] { db.Open(); },
                ThrowsMessage<Exception>(StrEq("TKeloDatabase.Open - Invalid password or corrupted database file.")));
    EXPECT_FALSE(db.GetConnected());
    std::string log;
    EXPECT_THAT([&] { db.CompactDatabase(log); },
                ThrowsMessage<Exception>(StrEq("TKeloDatabase.CompactDatabase - Invalid password.")));
    EXPECT_THAT([&] { db.RepairDatabase(log, false); },
                ThrowsMessage<Exception>(StrEq("TKeloDatabase.RepairDatabase - Invalid password.")));
}

// Both components belong to session "Rules", whose duplicate check compares names without regard
// to case. On an open database, the name, directory and session cannot change, but a new file name
// is accepted because it closes the database first.
TEST(TKeloDatabase, PropertyRules) {
    TKeloSession s("Rules");
    TKeloDatabase shop(&s), other(&s);
    shop.Name = "Database1";
    shop.SetDatabaseName("Shop");
    EXPECT_THAT([&] { other.SetDatabaseName("SHOP"); },
                ThrowsMessage<KTblException>(StrEq("Duplicate database name 'SHOP' - Native error: 01082")));
    shop.SetDatabaseName("MEMORY");
    shop.Open();
    EXPECT_THAT([&] { shop.SetDatabaseName("Other"); },
                ThrowsMessage<KTblException>(
                    StrEq("Database1: Cannot perform this operation on an open database - Native error: 01080")));
    EXPECT_THROW(shop.SetDirectory("/tmp"), KTblException);
    EXPECT_THROW(shop.SetSessionName("Default"), KTblException);
    shop.SetDatabaseFileName("/tmp/x.kdb");  // closes first
    EXPECT_FALSE(shop.GetConnected());
    shop.SetDatabaseName("Shop");

    // A component without a database name cannot open (01081). A component naming a session that
    // does not exist fails only when it opens (01072).
    TKeloDatabase unnamed(&s);
    EXPECT_THAT([&] { unnamed.Open(); },
                ThrowsMessage<KTblException>(StrEq("Database name missing - Native error: 01081")));
    TKeloDatabase lost;
    lost.SetDatabaseName("MEMORY");
    lost.SetSessionName("No such session");
    EXPECT_THAT([&] { lost.Open(); },
                ThrowsMessage<KTblException>(StrEq("Invalid session name 'No such session' - Native error: 01072")));

    TKeloDatabase memory(&s);
    memory.SetDatabaseName("MEMORY");
    memory.Open();
    TKeloDatabase stranger;  // of the default session
    stranger.SetDatabaseName("Stranger");
    // A manager handle of one session cannot be given to a component of another, here the default
    // session.
    EXPECT_THAT(
        [&] { stranger.SetHandle(*memory.Handle()); },
        ThrowsMessage<KTblException>(StrEq("Database handle owned by a different session - Native error: 01084")));
}

// Each operation is tried in three states, with the exact message expected: file name blank,
// database connected, and target directory missing. The messages differ between operations, so
// each case carries its own text.
TEST(TKeloDatabase, OperationsRefusedInTheirState) {
    TempDirectory dir;
    TKeloDatabase blank;
    blank.SetDatabaseName("Blank");
    std::string log;
    const std::vector<std::pair<std::function<void()>, std::string>> blank_cases = {
        {[&] { blank.CreateDatabase(); }, "DatabaseFileName property is blank."},
        {[&] { blank.DeleteDatabase(); }, "DatabaseFileName property is blank."},
        {[&] { blank.RenameDatabase("y.kdb"); }, "DatabaseFileName property is blank."},
        {[&] { blank.CompactDatabase(log); }, "TKeloDatabase.CompactDatabase - DatabaseFileName property is blank."},
        {[&] { blank.ChangeEncryption("x"); }, "TKeloDatabase.ChangeEncryption - DatabaseFileName property is blank."},
    };
    for (const auto& [run, text] : blank_cases) {
        SCOPED_TRACE(text);
        EXPECT_THAT(run, ThrowsMessage<Exception>(StrEq(text)));
    }
    TKeloDatabase open;
    UseFile(open, dir.File("open.kdb"));
    open.Open();
    const std::vector<std::pair<std::function<void()>, std::string>> connected_cases = {
        {[&] { open.CreateDatabase(); }, "CreateDatabase error. Database is connected."},
        {[&] { open.DeleteDatabase(); }, "DeleteDatabase error. Database is connected."},
        {[&] { open.RenameDatabase("y.kdb"); }, "RenameDatabase error. Database is connected."},
        {[&] { open.CompactDatabase(log); }, "TKeloDatabase.CompactDatabase -  Database is connected."},
        {[&] { open.RepairDatabase(log, false); }, "TKeloDatabase.RepairDatabase -  Database is connected."},
    };
    for (const auto& [run, text] : connected_cases) {
        SCOPED_TRACE(text);
        EXPECT_THAT(run, ThrowsMessage<Exception>(StrEq(text)));
    }
    TKeloDatabase nowhere;
    UseFile(nowhere, dir.File("missing/x.kdb"));
    EXPECT_THAT([&] { nowhere.CreateDatabase(); },
                ThrowsMessage<Exception>(StrEq("TKeloDatabaseManager.CreateDatabase - Cannot create database file \"" +
                                               dir.File("missing/x.kdb") + "\" as the directory \"" +
                                               dir.File("missing") + "\" does not exist")));
}

TEST(TKeloDatabase, RenameCopyExeAndDelete) {
    TempDirectory dir, elsewhere;
    TKeloDatabase db;
    UseFile(db, dir.File("old.kdb"));
    db.CreateDatabase();
    // The rename keeps the file in its current directory and takes only the file name from the
    // argument. So nothing appears in "elsewhere", and DatabaseFileName follows the new name.
    ASSERT_TRUE(db.RenameDatabase(elsewhere.File("new.kdb")));
    EXPECT_EQ(db.DatabaseFileName(), dir.File("new.kdb"));
    EXPECT_TRUE(DiskFileExists(dir.File("new.kdb")));
    EXPECT_FALSE(DiskFileExists(dir.File("old.kdb")));
    EXPECT_FALSE(DiskFileExists(elsewhere.File("new.kdb")));
    EXPECT_TRUE(db.CopyDatabase(dir.File("copy.kdb")));
    EXPECT_TRUE(TKeloDatabase::IsKeloTableDatabaseFile(dir.File("copy.kdb")));
    // A 3000-byte stub stands in front of the database in the exe file. The volume is still
    // recognised and opens from that file.
    std::ofstream(dir.File("stub")) << std::string(3000, 'x');
    db.MakeExeDatabase(dir.File("stub"), dir.File("shop.exe"));
    TKeloDatabase exe;
    UseFile(exe, dir.File("shop.exe"));
    EXPECT_TRUE(TKeloDatabase::IsKeloTableDatabaseFile(dir.File("shop.exe")));
    exe.Open();
    EXPECT_TRUE(exe.GetConnected());
    db.DeleteDatabase();
    EXPECT_FALSE(db.GetExists());
}

// A database file holding one table file, written and closed.
std::string MakeShop(const TempDirectory& dir, const std::string& password = "") {
    const std::string file = dir.File("shop.kdb");
    TKeloDatabase db;
    UseFile(db, file, password);
    db.Open();
    WriteTableFile(db, "Items.dat", std::string(100000, 'i'));
    return file;
}

// Another process that has the database open, for reading or writing, until the object ends.
OtherProcess Holding(const std::string& file, bool read_only) {
    // The lambda runs in the child process. It reports whether the child got the read-only state
    // it asked for, and Opened() on the parent's side reflects that result.
    return OtherProcess([&] {
        auto* held = new TKeloDatabase;  // kept open until the child ends
        UseFile(*held, file);
        held->SetReadOnly(read_only);
        held->Open();
        return held->ReadOnly() == read_only;
    });
}

// A reader in another process does not block this open, but it forces this component into
// read-only mode. The table content is still readable in full.
TEST(TKeloDatabase, DatabaseReadByAnotherProcessOpensReadOnly) {
    TempDirectory dir;
    const std::string file = MakeShop(dir);
    const OtherProcess reader = Holding(file, true);
    ASSERT_TRUE(reader.Opened());
    TKeloDatabase db;
    UseFile(db, file);
    db.Open();
    EXPECT_TRUE(db.ReadOnly());
    EXPECT_EQ(ReadTableFile(db, "Items.dat"), std::string(100000, 'i'));
    db.Close();
    std::string log;
    EXPECT_FALSE(db.CompactDatabase(log));  // never rebuilt under a reader
}

// While another process holds the database for writing, both open and compact throw VolumeInUse,
// and the component stays disconnected.
TEST(TKeloDatabase, DatabaseWrittenByAnotherProcessIsRefused) {
    TempDirectory dir;
    const std::string file = MakeShop(dir);
    const OtherProcess writer = Holding(file, false);
    ASSERT_TRUE(writer.Opened());
    TKeloDatabase db;
    UseFile(db, file);
    EXPECT_THROW(db.Open(), VolumeInUse);  // a reader would see the writer's changes half-way
    EXPECT_FALSE(db.GetConnected());
    std::string log;
    EXPECT_THROW(db.CompactDatabase(log), VolumeInUse);
}

// Compact and repair run the same script. A progress hook cancels at the first report above zero.
// The call must return false, append the cancel message to the log, and leave the file byte for
// byte as before with its table readable. A second run without the hook must then succeed.
TEST(TKeloDatabase, CompactAndRepairCancelledThroughTheHooksKeepTheOriginal) {
    struct Case {
        const char* name;
        std::function<bool(TKeloDatabase&, std::string&)> run;
        TovProgressProcess process;
        const char* cancelled;
    };
    const Case cases[] = {
        {"compact", [](TKeloDatabase& db, std::string& log) { return db.CompactDatabase(log); }, ovppCompactDB,
         "\r\nCompactDatabase cancelled. Original database file restored."},
        {"repair", [](TKeloDatabase& db, std::string& log) { return db.RepairDatabase(log, false); }, ovppRepairDB,
         "\r\nRepairDatabase cancelled. Original database file restored."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory dir;
        const std::string file = MakeShop(dir, "pw");
        const std::string before = FileBytes(file);
        std::vector<double> seen;
        EngineHooks hooks;
        hooks.Progress = [&](TovProgressProcess process, double percent) {
            EXPECT_EQ(process, c.process);
            seen.push_back(percent);
            return percent > 0;  // cancel as soon as the rebuild reports
        };
        TKeloDatabase db;
        UseFile(db, file, "pw");
        std::string log;
        {
            // The hooks are active only inside this block, so the reopen and the uncancelled run
            // below use the hooks that were there before.
            ScopedHooks scoped(hooks);
            EXPECT_FALSE(c.run(db, log));
        }
        EXPECT_THAT(log, EndsWith(c.cancelled));
        // Reports keep coming in after the one that cancels, for more than two in all. Each report
        // is checked against the process kind of the case.
        EXPECT_GT(seen.size(), 2u);
        EXPECT_TRUE(FileBytes(file) == before);
        db.Open();
        EXPECT_EQ(ReadTableFile(db, "Items.dat"), std::string(100000, 'i'));
        db.Close();
        // Without cancelling the rebuild goes through.
        log.clear();
        EXPECT_TRUE(c.run(db, log)) << log;
        db.Open();
        EXPECT_EQ(ReadTableFile(db, "Items.dat"), std::string(100000, 'i'));
    }
}

// ChangeEncryption on an open database reconnects it under the new password and updates the
// component's Password property. A component still holding the old blank password can no longer
// open the file.
TEST(TKeloDatabase, ChangeOfPasswordAndBack) {
    TempDirectory dir;
    const std::string file = MakeShop(dir);
    TKeloDatabase db;
    UseFile(db, file);
    db.Open();
    ASSERT_TRUE(db.ChangeEncryption("n\xe9w pass"));
    EXPECT_TRUE(db.GetConnected());  // the connection is restored
    EXPECT_EQ(db.Password(), "n\xe9w pass");
    db.Close();
    EXPECT_TRUE(db.GetEncrypted());
    EXPECT_TRUE(IsKSFSPasswordValid(file, "n\xe9w pass"));

    TKeloDatabase stale;
    UseFile(stale, file);
    EXPECT_THROW(stale.Open(), Exception);

    // The same password with a control question changes only the question.
    ASSERT_TRUE(db.ChangeEncryption("n\xe9w pass", "Pet?", "Rex"));
    {
        // The volume is opened directly, read-only with sharing allowed, to read the control
        // question the change stored.
        TKSingleFileSystem volume(file, fmOpenRead | fmShareDenyNone, "n\xe9w pass", "", "", ksfsNone);
        EXPECT_EQ(volume.GetControlQuestion(), "Pet?");
    }

    // An empty password removes encryption, and the data is still readable afterwards.
    ASSERT_TRUE(db.ChangeEncryption(""));
    EXPECT_FALSE(db.GetEncrypted());
    db.Open();
    EXPECT_EQ(ReadTableFile(db, "Items.dat"), std::string(100000, 'i'));
}

}  // namespace
}  // namespace kelo
