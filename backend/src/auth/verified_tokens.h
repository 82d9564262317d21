#pragma once

// Tokens whose signature was already checked. Every request carries one or
// two tokens (the API key and the user's access token), and the same few
// tokens come back thousands of times a second: checking the signature and
// parsing the claims again each time costs more than the request's query.
//
// Only a token that verified as valid is kept, keyed by its whole text, so a
// token that differs in any character (another signature, other claims) is
// checked in full. Expiry is checked against the caller's clock on every
// lookup, so a kept token stops working the second it expires. What a token
// grants beyond its signature (its session still existing) is for the caller
// to check on every request; this cache only saves the signature check.
//
// Bounded: at most `capacity` tokens of at most kMaxCachedTokenLength
// characters; a full shard is emptied before the next token goes in, so no
// stream of distinct tokens can grow it. Thread-safe, in shards with a lock
// each, so concurrent requests rarely meet on one lock.

#include "core/jwt.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velmora::server {

class VerifiedTokens {
public:
    // Longer tokens are always checked in full (ours are well under 2 KiB).
    static constexpr std::size_t kMaxCachedTokenLength = 4096;
    static constexpr std::size_t kDefaultCapacity = 1024;

    // The full check: signature, algorithm and expiry at `now`.
    using Verify = std::function<JwtResult(const std::string &token, std::int64_t now)>;

    explicit VerifiedTokens(std::size_t capacity = kDefaultCapacity);

    // The result of `verify(token, now)`, from the cache when this exact
    // token verified before (then Expired once `now` has reached its exp).
    JwtResult verify(const std::string &token, std::int64_t now, const Verify &verify);

    std::size_t size() const;

private:
    struct Verified {
        nlohmann::json header;
        nlohmann::json claims;
        double exp = 0;
    };
    struct Shard {
        mutable std::mutex mutex;
        std::unordered_map<std::string, std::shared_ptr<const Verified>> tokens;
    };
    static constexpr std::size_t kShards = 16;

    Shard &shardOf(const std::string &token);

    std::size_t perShard_;
    std::array<Shard, kShards> shards_;
};

} // namespace velmora::server
