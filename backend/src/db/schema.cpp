/*
 * Brings a database up to date with the embedded migration files and records the name of each
 * applied file in schema_versions.
 */
#include "db/schema.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <set>

namespace velmora::server {

void applySchema(SQLite::Database &db, const std::vector<SchemaFile> &files)
{
    db.exec("CREATE TABLE IF NOT EXISTS schema_versions ("
            " name TEXT PRIMARY KEY,"
            " applied_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')))");

    std::set<std::string> applied;
    {
        SQLite::Statement query(db, "SELECT name FROM schema_versions");
        while (query.executeStep())
            applied.insert(query.getColumn(0).getString());
    }

    std::vector<const SchemaFile *> pending;
    for (const auto &file : files)
        if (!applied.contains(file.name))
            pending.push_back(&file);
    // Sorting by name means "002_x.sql" runs after "001_auth.sql" whatever order the list holds
    // them in.
    std::sort(pending.begin(), pending.end(), [](const SchemaFile *a, const SchemaFile *b) { return a->name < b->name; });

    for (const SchemaFile *file : pending) {
        // A file and its record commit together. If either throws, the Transaction's destructor
        // rolls both back, so the file is tried again on the next start.
        SQLite::Transaction transaction(db);
        db.exec(file->sql);
        SQLite::Statement record(db, "INSERT INTO schema_versions(name) VALUES (?)");
        record.bind(1, file->name);
        record.exec();
        transaction.commit();
    }
}

void applySchema(SQLite::Database &db)
{
    applySchema(db, schemaFiles());
}

} // namespace velmora::server
