#pragma once

// Sessions seen to exist. A user's token is honoured only while its session
// exists, and every request carries one: looking the session up each time
// costs a query per request for an answer that almost never changes. A
// session found is taken as existing for a short while (the recheck time,
// on the server clock) and looked up again after it.
//
// A session this server ends never outlives its end: the writer connection
// reports every removed session or user, and once that transaction has
// committed everything known is forgotten. A check that began before the
// commit is not kept (its generation no longer matches), so a request sent
// after the answer that ended a session finds it gone. Removals made by
// anything other than the writer (another process on the same file) are
// seen within the recheck time. Whoever must act on an end at once (the
// realtime channels of the session) listens with onEnded().
//
// Bounded: at most `capacity` sessions, in shards with a lock each; a full
// shard is emptied before the next one goes in.

#include "core/clock.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
namespace SQLite {
class Database;
}

namespace velmora::server {

class SessionChecks {
public:
    static constexpr std::size_t kDefaultCapacity = 4096;

    SessionChecks(const Clock &clock, int recheckMillis, std::size_t capacity = kDefaultCapacity);
    SessionChecks(const SessionChecks &) = delete;
    SessionChecks &operator=(const SessionChecks &) = delete;

    // Taken before a session is looked up; handed to remember().
    std::uint64_t generation() const { return generation_.load(); }
    // True when the session of `userId` was seen within the recheck time and
    // no session has ended since.
    bool known(const std::string &sessionId, const std::string &userId);
    // The session was found by a look-up that began at `generationBefore`.
    void remember(const std::string &sessionId, const std::string &userId, std::uint64_t generationBefore);
    // Forgets every session (one or more have ended).
    void forgetAll() { generation_.fetch_add(1); }

    // Hooks `writer`: a transaction that removes a session or a user makes
    // everything known be forgotten once it has committed. The database is
    // in WAL mode; its automatic checkpoint (every 1,000 pages) is kept.
    // The hooks are temporary triggers: call this after anything that sets
    // the connection's temp_store (which drops them).
    void watch(SQLite::Database &writer);

    // Told, once a transaction of the writer has committed, which sessions
    // it removed (or moved) and which users it removed (with every session
    // of theirs). Called on the committing thread under the database lock:
    // a listener only hands the ids on. Set before the server serves.
    using EndedListener = std::function<void(std::vector<std::string> sessionIds, std::vector<std::string> userIds)>;
    void onEnded(EndedListener listener) { listener_ = std::move(listener); }

    std::size_t size() const;

private:
    struct Seen {
        std::int64_t atMillis = 0;
        std::uint64_t generation = 0;
    };
    struct Shard {
        mutable std::mutex mutex;
        std::unordered_map<std::string, Seen> sessions;
    };
    static constexpr std::size_t kShards = 16;

    static std::string keyOf(const std::string &sessionId, const std::string &userId) { return sessionId + '/' + userId; }
    Shard &shardOf(const std::string &key);
    static int committed(void *self, ::sqlite3 *db, const char *schema, int walPages);
    static void rolledBack(void *self);

    const Clock &clock_;
    const std::int64_t recheckMillis_;
    const std::size_t perShard_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> endedInTransaction_{false};
    std::array<Shard, kShards> shards_;
    // What the writer's open transaction ended; under the database lock.
    std::vector<std::string> endedSessions_, endedUsers_;
    EndedListener listener_;
};

} // namespace velmora::server
