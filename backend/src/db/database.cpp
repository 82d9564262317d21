#include "db/database.h"

#include "core/address_text.h"
#include "db/sql_values.h"

#include <sqlite3.h>

#include <chrono>

namespace velmora::server {

namespace {

void sqlRandomUuid(sqlite3_context *context, int, sqlite3_value **)
{
    const std::string uuid = randomUuid();
    sqlite3_result_text(context, uuid.c_str(), static_cast<int>(uuid.size()), SQLITE_TRANSIENT);
}

void sqlNow(sqlite3_context *context, int, sqlite3_value **)
{
    const std::string now = formatColumnTimestamp(std::chrono::system_clock::now());
    sqlite3_result_text(context, now.c_str(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
}

void addSqlFunctions(SQLite::Database &db)
{
    // The column defaults of the schema files: DEFAULT (gen_random_uuid()), DEFAULT (now()).
    sqlite3_create_function_v2(db.getHandle(), "gen_random_uuid", 0, SQLITE_UTF8, nullptr, sqlRandomUuid, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(db.getHandle(), "now", 0, SQLITE_UTF8, nullptr, sqlNow, nullptr, nullptr, nullptr);
    // Kept by the triggers of auth_users.email_skeleton.
    addAddressSqlFunctions(db);
}

// Before the first connection of the process: SQLite's memory statistics
// take one process-wide mutex on every allocation of every connection, which
// the parallel readers would queue on; nothing here reads the statistics.
// (Once SQLite is initialised the call is refused and changes nothing.)
void tuneSqliteOnce()
{
    static const bool tuned = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)tuned;
}

} // namespace

void configureDatabase(SQLite::Database &db)
{
    db.setBusyTimeout(5000);
    db.exec("PRAGMA foreign_keys = ON");
    addSqlFunctions(db);
    if (db.getFilename().empty())
        return;   // in-memory: no journal file to speak of
    db.exec("PRAGMA journal_mode = WAL");
    db.exec("PRAGMA synchronous = NORMAL");
}

std::unique_ptr<SQLite::Database> openDatabase(const std::filesystem::path &path)
{
    tuneSqliteOnce();
    auto db = std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX);
    configureDatabase(*db);
    return db;
}

std::unique_ptr<SQLite::Database> openReadConnection(const std::filesystem::path &path)
{
    tuneSqliteOnce();
    auto db = std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX);
    db->setBusyTimeout(5000);
    db->exec("PRAGMA query_only = ON");
    addSqlFunctions(*db);
    return db;
}

} // namespace velmora::server
