#include "db/database.h"
#include "db/schema.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <unistd.h>

using namespace velmora::server;

namespace {

// Returns the recorded names sorted by name, so comparisons with it check which files were
// recorded, not the order they ran in; the order is proven by the SQL contents instead.
std::vector<std::string> appliedNames(SQLite::Database &db)
{
    std::vector<std::string> names;
    SQLite::Statement query(db, "SELECT name FROM schema_versions ORDER BY name");
    while (query.executeStep())
        names.push_back(query.getColumn(0).getString());
    return names;
}

bool tableExists(SQLite::Database &db, const std::string &name)
{
    SQLite::Statement query(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
    query.bind(1, name);
    query.executeStep();
    // sqlite_master holds at most one table of a given name, so a count of 1 means present and 0
    // means absent.
    return query.getColumn(0).getInt() == 1;
}

} // namespace

TEST(SchemaMigrations, AppliesPendingFilesInNameOrderAndRecordsThem)
{
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    configureDatabase(db);
    // Given out of order: 002 depends on 001's table, so a wrong order fails.
    const std::vector<SchemaFile> files = {
        {"002_seed.sql", "INSERT INTO things(name) VALUES ('first');"},
        {"001_things.sql", "CREATE TABLE things (name TEXT NOT NULL);"},
    };
    applySchema(db, files);
    EXPECT_EQ(appliedNames(db), (std::vector<std::string>{"001_things.sql", "002_seed.sql"}));
    // One row proves that 002 ran after 001 and ran once.
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM things").getInt(), 1);

    // Applying again changes nothing: the seed row is not inserted twice.
    applySchema(db, files);
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM things").getInt(), 1);

    // A new file later on is applied alone.
    auto more = files;
    more.push_back({"003_more.sql", "INSERT INTO things(name) VALUES ('third');"});
    // Only 003 is new, so the count goes from 1 to 2; running 002 again would have made it 3.
    applySchema(db, more);
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM things").getInt(), 2);
    EXPECT_EQ(appliedNames(db).size(), 3u);
}

TEST(SchemaMigrations, FailingFileRollsBackAloneAndIsRetriedNextTime)
{
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    configureDatabase(db);
    std::vector<SchemaFile> files = {
        {"001_ok.sql", "CREATE TABLE a (x INTEGER);"},
        // The first statement succeeds, the second fails: both must be undone.
        {"002_broken.sql", "CREATE TABLE b (x INTEGER); INSERT INTO missing VALUES (1);"},
        {"003_after.sql", "CREATE TABLE c (x INTEGER);"},
    };
    // The throw stops the run at 002. 001 stays committed, 002's table b is rolled back with its
    // failed INSERT, and 003 is never attempted.
    EXPECT_THROW(applySchema(db, files), SQLite::Exception);
    EXPECT_TRUE(tableExists(db, "a"));
    EXPECT_FALSE(tableExists(db, "b"));
    EXPECT_FALSE(tableExists(db, "c"));
    EXPECT_EQ(appliedNames(db), (std::vector<std::string>{"001_ok.sql"}));

    // With the broken file fixed, a second run skips the recorded 001 and applies 002 and then
    // 003, so a failed file is left unrecorded and is retried.
    files[1].sql = "CREATE TABLE b (x INTEGER);";
    applySchema(db, files);
    EXPECT_TRUE(tableExists(db, "b"));
    EXPECT_TRUE(tableExists(db, "c"));
    EXPECT_EQ(appliedNames(db).size(), 3u);
}

TEST(SchemaMigrations, EmbeddedFilesAreSortedNumberedAndApplyCleanly)
{
    const auto &files = schemaFiles();
    // The embedded list must already be in name order, the order applySchema runs files in.
    EXPECT_TRUE(std::is_sorted(files.begin(), files.end(), [](const auto &a, const auto &b) { return a.name < b.name; }));
    // A valid name is three digits, an underscore, then lowercase letters, digits or underscores,
    // as in 001_things.sql; an uppercase letter or a dash fails the match.
    const std::regex pattern("[0-9]{3}_[a-z0-9_]+\\.sql");
    for (const auto &file : files) {
        EXPECT_TRUE(std::regex_match(file.name, pattern)) << file.name;
        EXPECT_FALSE(file.sql.empty()) << file.name;
    }
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    configureDatabase(db);
    // Without a file list, applySchema uses the embedded files; every one must apply on an empty
    // database and be recorded.
    applySchema(db);
    EXPECT_EQ(appliedNames(db).size(), files.size());
}

// A database whose clients added one computer twice keeps working when the
// rule of one row per computer comes: the rows stay and can be changed;
// only a further row for the same account and hardware id is refused.
TEST(SchemaMigrations, OneRowPerComputerKeepsTheDuplicatesOfBefore)
{
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    configureDatabase(db);
    std::vector<SchemaFile> before;
    // Names compare as strings, so 249_x.sql sorts below "250_" and 250_x.sql above it; this keeps
    // every file with a three-digit prefix below 250.
    for (const auto &file : schemaFiles())
        if (file.name < "250_")
            before.push_back(file);
    // At least one file must be held back, or the later run would add nothing.
    ASSERT_LT(before.size(), schemaFiles().size());
    applySchema(db, before);
    db.exec("PRAGMA foreign_keys = OFF");   // no accounts in this database
    // Two rows for the same user and hardware id, which are allowed before the rule exists.
    db.exec("INSERT INTO devices (id, user_id, device_id, name) VALUES ('row-1', 'u', 'hw', 'First'), ('row-2', 'u', 'hw', 'Second')");

    // Applies the remaining files on top of the existing duplicates, which must not make them
    // fail.
    applySchema(db);
    EXPECT_EQ(appliedNames(db).size(), schemaFiles().size());
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM devices WHERE user_id = 'u' AND device_id = 'hw'").getInt(), 2);
    // Setting device_id to its current value on a duplicate row is accepted, so the check ignores
    // the row being written.
    EXPECT_NO_THROW(db.exec("UPDATE devices SET name = 'Renamed', device_id = 'hw' WHERE id = 'row-2'"));
    EXPECT_EQ(db.execAndGet("SELECT name FROM devices WHERE id = 'row-2'").getString(), "Renamed");

    try {
        db.exec("INSERT INTO devices (user_id, device_id, name) VALUES ('u', 'hw', 'Third')");
        ADD_FAILURE() << "a third row for the computer was written";
    } catch (const SQLite::Exception &e) {
        // The extended code shows that a trigger refuses the row, not a UNIQUE index, which SQLite
        // could not build over the two existing duplicates.
        EXPECT_EQ(e.getExtendedErrorCode(), SQLITE_CONSTRAINT_TRIGGER);
        EXPECT_STREQ(e.what(), "duplicate key value violates unique constraint \"devices_user_id_device_id_key\"");
    }
    // Another computer, and the same computer in another account, are new rows.
    EXPECT_NO_THROW(db.exec("INSERT INTO devices (id, user_id, device_id, name) VALUES ('row-3', 'u', 'hw-2', 'Other')"));
    EXPECT_NO_THROW(db.exec("INSERT INTO devices (user_id, device_id, name) VALUES ('v', 'hw', 'Elsewhere')"));
    // A row moved onto another's computer is refused too.
    EXPECT_THROW(db.exec("UPDATE devices SET device_id = 'hw' WHERE id = 'row-3'"), SQLite::Exception);
    // The rows are row-1, row-2, row-3 and the row for account v; the refused insert and update
    // added nothing.
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM devices").getInt(), 4);
}

TEST(SchemaMigrations, DefaultsGenerateUuidsAndUtcTimestamps)
{
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    configureDatabase(db);
    // SQLite has no gen_random_uuid or now of its own, so these defaults depend on
    // configureDatabase adding them to the connection.
    db.exec("CREATE TABLE t (id uuid PRIMARY KEY DEFAULT (gen_random_uuid()), at timestamptz DEFAULT (now()), n INTEGER)");
    db.exec("INSERT INTO t(n) VALUES (1)");
    db.exec("INSERT INTO t(n) VALUES (2)");
    SQLite::Statement rows(db, "SELECT id, at FROM t ORDER BY n");
    std::vector<std::string> ids;
    while (rows.executeStep()) {
        ids.push_back(rows.getColumn(0).getString());
        // Version 4 UUID form: lowercase hex, with a 4 opening the third group and 8, 9, a or b
        // opening the fourth.
        EXPECT_TRUE(std::regex_match(ids.back(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << ids.back();
        // Timestamps carry six fractional digits and an explicit +00:00 offset, that is UTC.
        EXPECT_TRUE(std::regex_match(rows.getColumn(1).getString(), std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}\\+00:00")))
            << rows.getColumn(1).getString();
    }
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
}

TEST(SchemaMigrations, OpenedFileUsesWalAndForeignKeys)
{
    // The process id keeps concurrent test runs from sharing a directory.
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-schema-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // The database is closed at the end of this block, before the directory and its WAL side
        // files are removed.
        auto db = openDatabase(dir / "data.db");
        EXPECT_EQ(db->execAndGet("PRAGMA journal_mode").getString(), "wal");
        EXPECT_EQ(db->execAndGet("PRAGMA foreign_keys").getInt(), 1);
        db->exec("CREATE TABLE parent (id INTEGER PRIMARY KEY); CREATE TABLE child (p INTEGER REFERENCES parent(id))");
        // Row 42 has no parent, so the insert throws only if foreign keys are enforced on this
        // connection.
        EXPECT_THROW(db->exec("INSERT INTO child VALUES (42)"), SQLite::Exception);
    }
    std::filesystem::remove_all(dir);
}
