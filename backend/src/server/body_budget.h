#pragma once

// The bytes of request bodies held in memory at once: at most `limit` over
// all connections, and at most `perClient` for the connections of one client
// address, so that one address holding its share leaves the rest to others.
// A body's share grows with the bytes that have arrived (never with a length
// only announced), so a client that announces much and sends little holds
// little.

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace velmora::server {

class BodyBudget {
public:
    BodyBudget(std::size_t limit, std::size_t perClient) : limit_(limit), perClient_(perClient) {}
    BodyBudget(const BodyBudget &) = delete;
    BodyBudget &operator=(const BodyBudget &) = delete;

    // One body's share, on behalf of one client address: grown as the body
    // needs, given back when it goes.
    class Share {
    public:
        Share(BodyBudget &budget, std::string client) : budget_(budget), client_(std::move(client)) {}
        ~Share() { release(); }
        Share(const Share &) = delete;
        Share &operator=(const Share &) = delete;

        // Holds `bytes` in all; false (and nothing more held) when they do
        // not fit beside what the others hold.
        bool cover(std::size_t bytes)
        {
            if (bytes <= held_)
                return true;
            if (!budget_.take(client_, bytes - held_))
                return false;
            held_ = bytes;
            return true;
        }
        std::size_t held() const { return held_; }
        void release() { budget_.give(client_, std::exchange(held_, 0)); }

    private:
        BodyBudget &budget_;
        const std::string client_;
        std::size_t held_ = 0;
    };

    // The largest share one body could ever get (with nothing else held).
    std::size_t largestShare() const { return std::min(limit_, perClient_); }
    std::size_t used() const
    {
        std::lock_guard lock(mutex_);
        return used_;
    }
    std::size_t usedBy(const std::string &client) const
    {
        std::lock_guard lock(mutex_);
        const auto it = byClient_.find(client);
        return it == byClient_.end() ? 0 : it->second;
    }

private:
    bool take(const std::string &client, std::size_t bytes)
    {
        std::lock_guard lock(mutex_);
        auto &ofClient = byClient_[client];
        const bool fits = bytes <= limit_ - used_ && bytes <= perClient_ - std::min(perClient_, ofClient);
        if (fits) {
            used_ += bytes;
            ofClient += bytes;
        }
        if (ofClient == 0)
            byClient_.erase(client);
        return fits;
    }
    void give(const std::string &client, std::size_t bytes)
    {
        if (bytes == 0)
            return;
        std::lock_guard lock(mutex_);
        used_ -= bytes;
        if (const auto it = byClient_.find(client); it != byClient_.end() && (it->second -= bytes) == 0)
            byClient_.erase(it);
    }

    const std::size_t limit_;
    const std::size_t perClient_;
    mutable std::mutex mutex_;
    std::size_t used_ = 0;
    std::unordered_map<std::string, std::size_t> byClient_;
};

} // namespace velmora::server
