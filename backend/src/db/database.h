#pragma once

// Opening the backend's SQLite database with the settings every connection
// needs: WAL journal, foreign keys on, a busy timeout.

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <memory>

namespace velmora::server {

// Opens (creating if needed) the database at `path`. ":memory:" opens a
// private in-memory database (WAL is then not used).
std::unique_ptr<SQLite::Database> openDatabase(const std::filesystem::path &path);

// Opens a read-only connection beside the writer of an existing database:
// `PRAGMA query_only` (a write fails with SQLITE_READONLY), the busy timeout
// and the SQL functions of configureDatabase(). For use by one thread at a
// time.
std::unique_ptr<SQLite::Database> openReadConnection(const std::filesystem::path &path);

// Applies the connection settings to an already opened database and adds the
// SQL functions the schema files use in column defaults: gen_random_uuid()
// (a random version-4 UUID) and now() (RFC 3339 UTC text with zone).
void configureDatabase(SQLite::Database &db);

} // namespace velmora::server
