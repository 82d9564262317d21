#pragma once

// Statements prepared once per connection. The REST engine builds the same
// SQL text for the same shape of request (values are always bound), so a
// connection keeps its recent statements and hands them out again, reset and
// with their bindings cleared. Not thread-safe: a cache belongs to one
// connection, used by one thread at a time.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

namespace velmora::server {

class StatementCache {
    struct Entry {
        std::string sql;
        std::unique_ptr<SQLite::Statement> statement;
        bool inUse = false;
    };

public:
    // A statement on loan. Returned (reset, bindings cleared) when the lease
    // ends, so no read transaction stays open behind it.
    class Lease {
    public:
        Lease(Lease &&other) noexcept;
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        Lease &operator=(Lease &&) = delete;
        ~Lease();

        SQLite::Statement &operator*() const { return *statement_; }
        SQLite::Statement *operator->() const { return statement_; }

    private:
        friend class StatementCache;
        Lease(SQLite::Statement *statement, Entry *entry, std::unique_ptr<SQLite::Statement> own)
            : statement_(statement), entry_(entry), own_(std::move(own)) {}

        SQLite::Statement *statement_;
        Entry *entry_;                              // the cache's entry, or null
        std::unique_ptr<SQLite::Statement> own_;    // a one-off statement
    };

    explicit StatementCache(SQLite::Database &db, std::size_t capacity = 128) : db_(db), capacity_(capacity) {}
    StatementCache(const StatementCache &) = delete;
    StatementCache &operator=(const StatementCache &) = delete;

    // The statement for `sql`, prepared on first use. A statement of the
    // same text that is already on loan (a nested use) yields a one-off
    // statement instead. The least recently used idle statement goes when
    // the cache is full.
    Lease prepare(const std::string &sql);

    SQLite::Database &database() const { return db_; }
    std::size_t size() const { return entries_.size(); }

private:
    SQLite::Database &db_;
    std::size_t capacity_;
    std::list<Entry> entries_;   // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

} // namespace velmora::server
