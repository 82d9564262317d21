#pragma once

// The database schema: plain SQL files under backend/schema/ (NNN_name.sql),
// compiled into the library and applied in name order at start.

#include <SQLiteCpp/Database.h>

#include <string>
#include <vector>

namespace velmora::server {

// One migration file as embedded at build time.
struct SchemaFile {
    std::string name;   // file name, e.g. "001_auth.sql"
    std::string sql;    // its text
};

// Every embedded backend/schema/*.sql file, sorted by name.
const std::vector<SchemaFile> &schemaFiles();

// Applies every migration not yet recorded in the table `schema_versions`,
// in name order, each in its own transaction. Already-applied files are
// skipped; a failing file rolls back and throws SQLite::Exception, leaving the
// earlier ones applied.
void applySchema(SQLite::Database &db);

// Same, for an explicit list of files (used by tests).
void applySchema(SQLite::Database &db, const std::vector<SchemaFile> &files);

} // namespace velmora::server
