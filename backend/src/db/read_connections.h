#pragma once

// Read-only connections beside the one writer. In WAL mode readers never
// wait for the writer and see what was committed when their statement (or
// transaction) began. Each connection is opened with `PRAGMA query_only`,
// keeps its own prepared statements, and is used by one thread at a time:
// acquire() lends an idle one, or opens another when all are busy (so there
// are never more than the threads reading at once).

#include "db/statement_cache.h"

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora::server {

class ReadConnections {
    struct Connection {
        std::unique_ptr<SQLite::Database> db;
        std::unique_ptr<StatementCache> statements;   // destroyed before its database
        ~Connection() { statements.reset(); }
    };

public:
    // `setup` runs once on every new connection (SQL functions the schema
    // and the engine use), after the connection settings.
    ReadConnections(std::filesystem::path path, std::function<void(SQLite::Database &)> setup);
    ~ReadConnections();
    ReadConnections(const ReadConnections &) = delete;
    ReadConnections &operator=(const ReadConnections &) = delete;

    class Lease {
    public:
        Lease(Lease &&other) noexcept : pool_(other.pool_), connection_(std::move(other.connection_)) {}
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        Lease &operator=(Lease &&) = delete;
        ~Lease();

        SQLite::Database &database() const { return *connection_->db; }
        StatementCache &statements() const { return *connection_->statements; }

    private:
        friend class ReadConnections;
        Lease(ReadConnections &pool, std::unique_ptr<Connection> connection) : pool_(pool), connection_(std::move(connection)) {}
        ReadConnections &pool_;
        std::unique_ptr<Connection> connection_;
    };

    Lease acquire();

    // Connections opened so far (idle and lent).
    std::size_t opened() const;

private:
    std::filesystem::path path_;
    std::function<void(SQLite::Database &)> setup_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::size_t opened_ = 0;
};

} // namespace velmora::server
