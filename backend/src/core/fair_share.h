#pragma once

// What the clients of the server share (bytes of request bodies held in
// memory, HTTP connections, realtime sockets and those of the public key,
// places in the password queue), each client address (its client key: IPv6 by its /64)
// holding a share of it, so that a handful of addresses cannot take it all.
//
// - Half the pool is kept in reserve for newcomers: an address may draw on
//   it only while what it holds stays within a newcomer's allowance (one
//   connection, socket or place; 64 KiB of bodies). Filling the reserve so
//   takes as many addresses as it holds allowances.
// - The other half is shared by the addresses that hold part of the pool:
//   one holds at most `mostPerClient`, and less as more addresses hold part:
//   that half divided by their number (itself included), never less than a
//   newcomer's allowance. Nothing held is taken back: an address over its
//   shrunken share only stops growing until it holds less.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmora::server {

class FairShare {
public:
    enum class Verdict {
        Taken,
        OverShare,   // this address holds its share (or only the reserve is left)
        Full,        // no room left at all, whoever asks
    };

    FairShare(std::size_t capacity, std::size_t mostPerClient, std::size_t allowance)
        : capacity_(capacity), reserve_(capacity / 2), most_(std::min(mostPerClient, capacity)), allowance_(std::min(allowance, capacity))
    {
    }
    FairShare(const FairShare &) = delete;
    FairShare &operator=(const FairShare &) = delete;

    Verdict take(const std::string &client, std::size_t amount)
    {
        std::lock_guard lock(mutex_);
        if (amount > capacity_ - used_)
            return Verdict::Full;
        const auto it = held_.find(client);
        const std::size_t held = it == held_.end() ? 0 : it->second;
        if (held + amount > shareLocked(held_.size() + (held == 0 ? 1 : 0)))
            return Verdict::OverShare;
        if (used_ + amount > capacity_ - reserve_ && held + amount > allowance_)
            return Verdict::OverShare;   // what is left is kept for newcomers
        if (amount > 0) {
            used_ += amount;
            held_[client] = held + amount;
        }
        return Verdict::Taken;
    }

    void give(const std::string &client, std::size_t amount)
    {
        if (amount == 0)
            return;
        std::lock_guard lock(mutex_);
        const auto it = held_.find(client);
        if (it == held_.end())
            return;
        amount = std::min(amount, it->second);
        used_ -= amount;
        if ((it->second -= amount) == 0)
            held_.erase(it);
    }

    // The most one address could ever hold (with nothing else held).
    std::size_t largestShare() const { return std::min(capacity_, std::max(allowance_, std::min(most_, capacity_ - reserve_))); }

    std::size_t used() const
    {
        std::lock_guard lock(mutex_);
        return used_;
    }
    std::size_t usedBy(const std::string &client) const
    {
        std::lock_guard lock(mutex_);
        const auto it = held_.find(client);
        return it == held_.end() ? 0 : it->second;
    }

private:
    // What one of `holders` addresses may hold.
    std::size_t shareLocked(std::size_t holders) const
    {
        return std::max(allowance_, std::min(most_, (capacity_ - reserve_) / std::max<std::size_t>(1, holders)));
    }

    const std::size_t capacity_;
    const std::size_t reserve_;
    const std::size_t most_;
    const std::size_t allowance_;
    mutable std::mutex mutex_;
    std::size_t used_ = 0;
    std::unordered_map<std::string, std::size_t> held_;   // only addresses holding something
};

// Work waiting its turn, taken by address in rounds: each address with work
// waiting has one item taken per round, so an address's next item waits
// behind the first of every other address that waits, and a newcomer waits
// behind at most one item of each address.
//
// An address may be paused: its items stay, out of the turns, until it is
// resumed; the others' turns go on meanwhile.
template <typename Item>
class FairTurns {
public:
    void push(const std::string &client, Item item)
    {
        std::lock_guard lock(mutex_);
        auto &queue = waiting_[client];
        if (queue.empty() && !paused_.count(client))
            round_.push_back(client);
        queue.push_back(std::move(item));
    }

    std::optional<Item> pop()
    {
        return pop([](const std::string &) { return false; });
    }

    // The next item of an address in turn that `pause` does not pause; each
    // address it pauses leaves the turns, its items kept, until resumed.
    // `pause` is asked under the turns' lock, after pausing() counts it: one
    // who makes an address resumable and then finds pausing() zero knows
    // that `pause` will see it so.
    template <class Pause>
    std::optional<Item> pop(Pause &&pause)
    {
        std::lock_guard lock(mutex_);
        while (!round_.empty()) {
            std::string client = std::move(round_.front());
            round_.pop_front();
            ++pausing_;
            if (pause(client)) {
                paused_.insert(std::move(client));
                continue;
            }
            --pausing_;
            auto it = waiting_.find(client);
            Item item = std::move(it->second.front());
            it->second.pop_front();
            if (it->second.empty())
                waiting_.erase(it);
            else
                round_.push_back(client);   // its next item waits for the others' turns
            return item;
        }
        return std::nullopt;
    }

    // Puts a paused address back in the turns; whether it was paused.
    bool resume(const std::string &client)
    {
        std::lock_guard lock(mutex_);
        if (!paused_.erase(client))
            return false;
        --pausing_;
        if (waiting_.count(client))
            round_.push_back(client);
        return true;
    }

    // Addresses paused, and being asked whether to pause.
    std::size_t pausing() const { return pausing_.load(); }
    // The addresses paused now.
    std::vector<std::string> paused()
    {
        std::lock_guard lock(mutex_);
        return {paused_.begin(), paused_.end()};
    }

    // Items waiting, over all clients.
    std::size_t size()
    {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto &[client, queue] : waiting_)
            n += queue.size();
        return n;
    }

    // Takes everything `client` has waiting out of the turns.
    std::deque<Item> drop(const std::string &client)
    {
        std::lock_guard lock(mutex_);
        std::deque<Item> out;
        if (auto it = waiting_.find(client); it != waiting_.end()) {
            out = std::move(it->second);
            waiting_.erase(it);
            std::erase(round_, client);
        }
        return out;
    }

private:
    std::mutex mutex_;
    std::deque<std::string> round_;   // addresses with work waiting, in turn, none paused
    std::unordered_map<std::string, std::deque<Item>> waiting_;
    std::unordered_set<std::string> paused_;
    std::atomic<std::size_t> pausing_{0};
};

} // namespace velmora::server
