/*
 * Lends prepared statements keyed by SQL text. A lease over a cached entry marks it in use, and
 * its destructor resets the statement, clears its bindings and frees the entry; a one-off lease
 * owns its statement instead. Hits move to the list front, so the back holds the least recently
 * used.
 */
#include "db/statement_cache.h"

namespace velmora::server {

StatementCache::Lease::Lease(Lease &&other) noexcept
    : statement_(other.statement_), entry_(other.entry_), own_(std::move(other.own_))
{
    // Nulling entry_ makes the moved-from lease's destructor a no-op, so the entry is freed once.
    other.statement_ = nullptr;
    other.entry_ = nullptr;
}

StatementCache::Lease::~Lease()
{
    if (!entry_)
        return;
    statement_->tryReset();
    try {
        statement_->clearBindings();
    } catch (const std::exception &) {
        // never fails on a statement that is reset; the next bind replaces the values anyway
    }
    entry_->inUse = false;
}

StatementCache::Lease StatementCache::prepare(const std::string &sql)
{
    if (auto found = index_.find(sql); found != index_.end()) {
        auto it = found->second;
        // Sharing a statement already on loan would clobber its bindings and cursor, so a fresh
        // one is made.
        if (it->inUse) {
            auto own = std::make_unique<SQLite::Statement>(db_, sql);
            SQLite::Statement *raw = own.get();
            return Lease(raw, nullptr, std::move(own));
        }
        entries_.splice(entries_.begin(), entries_, it);
        it->inUse = true;
        return Lease(it->statement.get(), &*it, nullptr);
    }
    auto statement = std::make_unique<SQLite::Statement>(db_, sql);
    if (capacity_ == 0) {
        SQLite::Statement *raw = statement.get();
        return Lease(raw, nullptr, std::move(statement));
    }
    if (entries_.size() >= capacity_) {
        // Scans from the back for an idle entry; if all are on loan, none goes and the cache grows
        // past capacity.
        for (auto it = entries_.end(); it != entries_.begin();) {
            --it;
            if (!it->inUse) {
                index_.erase(it->sql);
                entries_.erase(it);
                break;
            }
        }
    }
    entries_.push_front(Entry{sql, std::move(statement), true});
    index_[sql] = entries_.begin();
    return Lease(entries_.front().statement.get(), &entries_.front(), nullptr);
}

} // namespace velmora::server
