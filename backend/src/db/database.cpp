#include "db/database.h"

namespace velmora::backend {

void configureDatabase(SQLite::Database &db)
{
    db.setBusyTimeout(5000);
    db.exec("PRAGMA foreign_keys = ON");
    if (db.getFilename().empty())
        return;   // in-memory: no journal file to speak of
    db.exec("PRAGMA journal_mode = WAL");
    db.exec("PRAGMA synchronous = NORMAL");
}

std::unique_ptr<SQLite::Database> openDatabase(const std::filesystem::path &path)
{
    auto db = std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX);
    configureDatabase(*db);
    return db;
}

} // namespace velmora::backend
