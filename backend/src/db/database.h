#pragma once

// Opening the backend's SQLite database with the settings every connection
// needs: WAL journal, foreign keys on, a busy timeout.

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <memory>

namespace velmora::backend {

// Opens (creating if needed) the database at `path`. ":memory:" opens a
// private in-memory database (WAL is then not used).
std::unique_ptr<SQLite::Database> openDatabase(const std::filesystem::path &path);

// Applies the connection settings to an already opened database.
void configureDatabase(SQLite::Database &db);

} // namespace velmora::backend
