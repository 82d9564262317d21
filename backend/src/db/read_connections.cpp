/*
 * Pools read connections. acquire() reuses an idle connection under the mutex or opens a new one,
 * and a Lease's destructor hands the connection back to the idle list.
 */
#include "db/read_connections.h"

#include "db/database.h"

#include <sqlite3.h>

namespace velmora::server {

ReadConnections::ReadConnections(std::filesystem::path path, std::function<void(SQLite::Database &)> setup)
    : path_(std::move(path)), setup_(std::move(setup))
{
}

ReadConnections::~ReadConnections() = default;

ReadConnections::Lease::~Lease()
{
    // A moved-from Lease owns nothing and returns nothing.
    if (!connection_)
        return;
    // A transaction left open by a failed read would pin its snapshot.
    if (!connection_->db->getHandle() || sqlite3_get_autocommit(connection_->db->getHandle()) == 0) {
        try {
            connection_->db->exec("ROLLBACK");
        } catch (const std::exception &) {
            return;   // the connection is dropped rather than reused
        }
    }
    std::lock_guard lock(pool_.mutex_);
    pool_.idle_.push_back(std::move(connection_));
}

ReadConnections::Lease ReadConnections::acquire()
{
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            auto connection = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(connection));
        }
    }
    // The connection is opened outside the mutex, so other leases can come and go in the meantime.
    // If opening or setup throws, nothing is counted or pooled.
    auto connection = std::make_unique<Connection>();
    connection->db = openReadConnection(path_);
    if (setup_)
        setup_(*connection->db);
    connection->statements = std::make_unique<StatementCache>(*connection->db);
    std::lock_guard lock(mutex_);
    // Counted only once the connection is fully set up.
    ++opened_;
    return Lease(*this, std::move(connection));
}

std::size_t ReadConnections::opened() const
{
    std::lock_guard lock(mutex_);
    return opened_;
}

} // namespace velmora::server
