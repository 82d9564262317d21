/*
 * Implements the sharded cache of verified tokens. Each token hashes to one shard, and lookups and
 * inserts lock only that shard. The caller's verify function always runs outside any lock.
 */
#include "auth/verified_tokens.h"

#include <algorithm>

namespace velmora::server {

// Capacity is split evenly across shards, rounding down, with at least one entry per shard: 1024
// gives 64 per shard, and 10 gives 1.
VerifiedTokens::VerifiedTokens(std::size_t capacity) : perShard_(std::max<std::size_t>(1, capacity / kShards)) {}

VerifiedTokens::Shard &VerifiedTokens::shardOf(const std::string &token)
{
    return shards_[std::hash<std::string>{}(token) % kShards];
}

JwtResult VerifiedTokens::verify(const std::string &token, std::int64_t now, const Verify &verify)
{
    if (token.size() > kMaxCachedTokenLength)
        return verify(token, now);

    Shard &shard = shardOf(token);
    std::shared_ptr<const Verified> known;
    {
        std::lock_guard lock(shard.mutex);
        if (const auto it = shard.tokens.find(token); it != shard.tokens.end()) {
            known = it->second;
            // An expired entry is dropped here, but this lookup still answers Expired from it.
            if (known->exp <= static_cast<double>(now))
                shard.tokens.erase(it);   // it never becomes valid again
        }
    }
    if (known) {
        JwtResult r;
        r.header = known->header;
        r.claims = known->claims;
        r.status = known->exp > static_cast<double>(now) ? JwtStatus::Valid : JwtStatus::Expired;
        return r;
    }

    // Two threads may verify the same token at once; the later insert replaces the earlier one.
    JwtResult r = verify(token, now);
    if (!r.ok())
        return r;
    const auto exp = r.claims.find("exp");
    if (exp == r.claims.end() || !exp->is_number())   // a valid result always has one; keep nothing odd
        return r;
    auto entry = std::make_shared<const Verified>(Verified{r.header, r.claims, exp->get<double>()});
    std::lock_guard lock(shard.mutex);
    // When a shard is full, it is cleared entirely instead of evicting a single entry.
    if (shard.tokens.size() >= perShard_)
        shard.tokens.clear();
    shard.tokens.insert_or_assign(token, std::move(entry));
    return r;
}

std::size_t VerifiedTokens::size() const
{
    // Shards are locked one after another, so the total is not a single consistent snapshot.
    std::size_t n = 0;
    for (const auto &shard : shards_) {
        std::lock_guard lock(shard.mutex);
        n += shard.tokens.size();
    }
    return n;
}

} // namespace velmora::server
