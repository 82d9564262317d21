/*
 * Caches which sessions have recently been found, so each request need not query for them again. A
 * caller takes generation() before its look-up and hands it to remember(). Any ended session bumps
 * the generation, and every older entry then stops counting in known(). The writer connection
 * reports ends through a SQL function called from temporary triggers. The ids it collects are held
 * until the WAL commit hook. That hook forgets everything and passes the ids to the listener,
 * while a rollback discards them.
 */
#include "auth/session_checks.h"

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <utility>

namespace velmora::server {

namespace {

// This is the WAL page count at which committed() runs a passive checkpoint.
constexpr int kAutoCheckpointPages = 1000;   // SQLite's own default

} // namespace

SessionChecks::SessionChecks(const Clock &clock, int recheckMillis, std::size_t capacity)
    : clock_(clock), recheckMillis_(std::max(0, recheckMillis)), perShard_(std::max<std::size_t>(1, capacity / kShards))
{
}

SessionChecks::Shard &SessionChecks::shardOf(const std::string &key)
{
    return shards_[std::hash<std::string>{}(key) % kShards];
}

bool SessionChecks::known(const std::string &sessionId, const std::string &userId)
{
    if (recheckMillis_ == 0)
        return false;
    const auto key = keyOf(sessionId, userId);
    Shard &shard = shardOf(key);
    const auto now = clock_.nowMillis();
    std::lock_guard lock(shard.mutex);
    const auto it = shard.sessions.find(key);
    if (it == shard.sessions.end())
        return false;
    const auto &seen = it->second;
    // The entry must match the current generation and be younger than the recheck time. With a
    // recheck of 1000 and an entry seen at 5000, it holds at 5999 and is erased at 6000. A clock
    // running backwards also discards it.
    if (seen.generation == generation_.load() && now >= seen.atMillis && now - seen.atMillis < recheckMillis_)
        return true;
    shard.sessions.erase(it);
    return false;
}

void SessionChecks::remember(const std::string &sessionId, const std::string &userId, std::uint64_t generationBefore)
{
    // If the generation moved while the look-up ran, a session may have ended meanwhile, so the
    // result is not stored.
    if (recheckMillis_ == 0 || generationBefore != generation_.load())
        return;
    auto key = keyOf(sessionId, userId);
    Shard &shard = shardOf(key);
    const Seen seen{clock_.nowMillis(), generationBefore};
    std::lock_guard lock(shard.mutex);
    // Only a new key into a full shard empties it; refreshing an existing key does not.
    if (shard.sessions.size() >= perShard_ && !shard.sessions.count(key))
        shard.sessions.clear();
    shard.sessions.insert_or_assign(std::move(key), seen);
}

std::size_t SessionChecks::size() const
{
    std::size_t n = 0;
    for (const auto &shard : shards_) {
        // Shards are locked one at a time, so the total is not a single snapshot.
        std::lock_guard lock(shard.mutex);
        n += shard.sessions.size();
    }
    return n;
}

int SessionChecks::committed(void *self, sqlite3 *db, const char *schema, int walPages)
{
    auto &checks = *static_cast<SessionChecks *>(self);
    // The flag is reset in the same step, so one commit forgets everything once.
    if (checks.endedInTransaction_.exchange(false))
        checks.forgetAll();
    // The lists are moved out before the listener runs, so the next transaction starts empty.
    auto sessions = std::exchange(checks.endedSessions_, {});
    auto users = std::exchange(checks.endedUsers_, {});
    if (checks.listener_ && (!sessions.empty() || !users.empty()))
        checks.listener_(std::move(sessions), std::move(users));
    // Setting a commit hook of our own replaces the automatic checkpoint.
    if (walPages >= kAutoCheckpointPages)
        sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

void SessionChecks::rolledBack(void *self)
{
    auto &checks = *static_cast<SessionChecks *>(self);
    // The ids a rolled-back transaction noted are never reported.
    checks.endedSessions_.clear();
    checks.endedUsers_.clear();
}

void SessionChecks::watch(SQLite::Database &writer)
{
    sqlite3 *db = writer.getHandle();
    // velmora_session_ended(session id or NULL, user id or NULL)
    sqlite3_create_function_v2(
        db, "velmora_session_ended", 2, SQLITE_UTF8, this,
        [](sqlite3_context *context, int, sqlite3_value **args) {
            auto &checks = *static_cast<SessionChecks *>(sqlite3_user_data(context));
            checks.endedInTransaction_ = true;
            const auto note = [](sqlite3_value *value, std::vector<std::string> &into) {
                // A NULL argument is skipped, so a removed user adds only to the user list.
                if (const auto *text = sqlite3_value_text(value))
                    into.emplace_back(reinterpret_cast<const char *>(text), static_cast<std::size_t>(sqlite3_value_bytes(value)));
            };
            note(args[0], checks.endedSessions_);
            note(args[1], checks.endedUsers_);
            // The function returns NULL, so the trigger's SELECT has no other effect.
            sqlite3_result_null(context);
        },
        nullptr, nullptr, nullptr);
    writer.exec("CREATE TEMP TRIGGER IF NOT EXISTS velmora_session_removed AFTER DELETE ON main.auth_sessions "
                "BEGIN SELECT velmora_session_ended(OLD.id, NULL); END");
    // Changing a session's id or owner reports the old id as ended.
    writer.exec("CREATE TEMP TRIGGER IF NOT EXISTS velmora_session_moved AFTER UPDATE OF id, user_id ON main.auth_sessions "
                "BEGIN SELECT velmora_session_ended(OLD.id, NULL); END");
    writer.exec("CREATE TEMP TRIGGER IF NOT EXISTS velmora_user_removed AFTER DELETE ON main.auth_users "
                "BEGIN SELECT velmora_session_ended(NULL, OLD.id); END");
    sqlite3_wal_hook(db, &SessionChecks::committed, this);
    sqlite3_rollback_hook(db, &SessionChecks::rolledBack, this);
}

} // namespace velmora::server
