#pragma once

// The bytes of request bodies held in memory at once: at most `limit` over
// all connections, shared fairly by client address (see FairShare): one
// address holds at most `perClient`, and less as more addresses hold bodies,
// and half the budget is kept for addresses that hold little (64 KiB each),
// so that a few addresses holding their shares leave room for everyone
// else. A body's share grows with the bytes that have arrived (never with a
// length only announced), so a client that announces much and sends little
// holds little.

#include "core/fair_share.h"

#include <cstddef>
#include <string>
#include <utility>

namespace velmora::server {

class BodyBudget {
public:
    // What an address holding little may still take from the reserve.
    static constexpr std::size_t kNewcomerAllowance = 64 << 10;

    BodyBudget(std::size_t limit, std::size_t perClient) : pool_(limit, perClient, kNewcomerAllowance) {}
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
            if (budget_.pool_.take(client_, bytes - held_) != FairShare::Verdict::Taken)
                return false;
            held_ = bytes;
            return true;
        }
        std::size_t held() const { return held_; }
        void release() { budget_.pool_.give(client_, std::exchange(held_, 0)); }

    private:
        BodyBudget &budget_;
        const std::string client_;
        std::size_t held_ = 0;
    };

    // The largest share one body could ever get (with nothing else held).
    std::size_t largestShare() const { return pool_.largestShare(); }
    std::size_t used() const { return pool_.used(); }
    std::size_t usedBy(const std::string &client) const { return pool_.usedBy(client); }

private:
    FairShare pool_;
};

} // namespace velmora::server
