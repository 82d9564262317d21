// Read connections and prepared statements on a database file of their own:
// a statement handed back mid-read pins no old snapshot, a reader cannot
// write, a nested use of the same SQL gets its own statement, and a full
// cache drops only idle statements.

#include "db/database.h"
#include "db/read_connections.h"
#include "db/statement_cache.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

using namespace velmora::server;

namespace {

// Fixture: each test gets a fresh directory and database holding two rows, one writer connection
// and a ReadConnections pool opened on the same file.
class ReadConnectionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A random number from std::random_device in the directory name keeps this run's database
        // apart from directories left by other runs.
        dir = std::filesystem::temp_directory_path() / ("velmora-readers-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir);
        writer = openDatabase(dir / "test.db");
        writer->exec("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)");
        // Row 'one' gets id 1 and row 'two' gets id 2; the counts of 2 and the id lookups later in
        // this file rely on exactly these rows.
        writer->exec("INSERT INTO items (name) VALUES ('one'), ('two')");
        readers = std::make_unique<ReadConnections>(dir / "test.db", nullptr);
    }
    void TearDown() override
    {
        // The pool and the writer are closed before the directory is removed, so no connection
        // still has the database file open when it is deleted.
        readers.reset();
        writer.reset();
        std::filesystem::remove_all(dir);
    }

    // The lease and the statement are locals, so both are handed back when this returns; calling
    // it again borrows the same connection.
    std::int64_t countOnReader()
    {
        auto reader = readers->acquire();
        auto q = reader.statements().prepare("SELECT count(*) FROM items");
        q->executeStep();
        return q->getColumn(0).getInt64();
    }

    std::filesystem::path dir;
    std::unique_ptr<SQLite::Database> writer;
    std::unique_ptr<ReadConnections> readers;
};

// After one step the statement still has a second row to give when the lease ends. Had it kept
// that read open, this reader would go on seeing 2 rows after the writer's insert instead of 3.
TEST_F(ReadConnectionsTest, AStatementLeftMidReadPinsNoSnapshot)
{
    {
        auto reader = readers->acquire();
        auto q = reader.statements().prepare("SELECT name FROM items ORDER BY id");
        ASSERT_TRUE(q->executeStep());   // one row of two: the read is still open here
    }
    writer->exec("INSERT INTO items (name) VALUES ('three')");
    EXPECT_EQ(countOnReader(), 3);
    EXPECT_EQ(readers->opened(), 1u) << "the one connection was lent again";
}

TEST_F(ReadConnectionsTest, AReaderCannotWrite)
{
    auto reader = readers->acquire();
    // Both an insert and a delete throw on the reader's connection; the writer's count below
    // confirms the two rows are untouched.
    EXPECT_THROW(reader.database().exec("INSERT INTO items (name) VALUES ('x')"), SQLite::Exception);
    EXPECT_THROW(reader.database().exec("DELETE FROM items"), SQLite::Exception);
    SQLite::Statement count(*writer, "SELECT count(*) FROM items");
    count.executeStep();
    EXPECT_EQ(count.getColumn(0).getInt64(), 2);
}

TEST_F(ReadConnectionsTest, ConnectionsInUseAreNeverShared)
{
    auto first = readers->acquire();
    auto second = readers->acquire();
    // Two leases held at the same time point at different connection objects, so the pool had to
    // open a second one.
    EXPECT_NE(&first.database(), &second.database());
    EXPECT_EQ(readers->opened(), 2u);
}

TEST_F(ReadConnectionsTest, TheSameSqlNestedGetsItsOwnStatement)
{
    StatementCache cache(*writer);
    const std::string sql = "SELECT name FROM items WHERE id = ?";
    auto outer = cache.prepare(sql);
    outer->bind(1, 1);
    ASSERT_TRUE(outer->executeStep());
    {
        // Outer is mid-read on the same SQL, so prepare hands out a distinct statement; binding id
        // 2 here leaves outer's current row alone.
        auto inner = cache.prepare(sql);
        EXPECT_NE(&*inner, &*outer);
        inner->bind(1, 2);
        ASSERT_TRUE(inner->executeStep());
        EXPECT_EQ(inner->getColumn(0).getString(), "two");
    }
    EXPECT_EQ(outer->getColumn(0).getString(), "one");
    // Even though two statements were handed out for this SQL, the cache reports one entry while
    // outer is still held.
    EXPECT_EQ(cache.size(), 1u);
}

TEST_F(ReadConnectionsTest, AStatementComesBackResetWithoutItsValues)
{
    StatementCache cache(*writer);
    const std::string sql = "SELECT count(*) FROM items WHERE name = ?";
    const SQLite::Statement *first = nullptr;
    {
        auto q = cache.prepare(sql);
        first = &*q;
        q->bind(1, "one");
        ASSERT_TRUE(q->executeStep());
        EXPECT_EQ(q->getColumn(0).getInt64(), 1);
    }
    auto again = cache.prepare(sql);
    // Same object as before, yet the step below counts 0, not 1: the bind of 'one' and the
    // finished step were cleared when it came back.
    EXPECT_EQ(&*again, first) << "prepared once";
    ASSERT_TRUE(again->executeStep());   // nothing bound: NULL matches no row
    EXPECT_EQ(again->getColumn(0).getInt64(), 0);
}

TEST_F(ReadConnectionsTest, AFullCacheDropsOnlyIdleStatements)
{
    // The cache holds at most 2 statements.
    StatementCache cache(*writer, 2);
    const SQLite::Statement *first = nullptr;
    {
        auto held = cache.prepare("SELECT 1");
        first = &*held;
        for (int i = 2; i < 10; ++i)
            cache.prepare("SELECT " + std::to_string(i));
        EXPECT_EQ(cache.size(), 2u);
        ASSERT_TRUE(held->executeStep());   // still alive while lent
        EXPECT_EQ(held->getColumn(0).getInt(), 1);
    }
    auto again = cache.prepare("SELECT 1");
    // After nine distinct SQL texts, "SELECT 1" comes back as the very object that was lent while
    // the cache was trimmed.
    EXPECT_EQ(&*again, first) << "the statement in use stayed in the cache";
}

} // namespace
