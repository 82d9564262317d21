#pragma once

// What realtime sockets make the server hold, in bytes, counted where it is
// held and at what it costs there (heap blocks with their headers, copies
// kept by the delivery index), not at the length of the text a client sent:
//
// - a joined channel's state: its topic, join ref, token and the claims read
//   from it, its bindings with their filters' operands, and their entries in
//   the delivery index; charged when the channel is joined, given back when
//   it leaves;
// - a frame waiting to be sent: its own text, the change data it shares with
//   other receivers (each queue that holds it keeps it alive, so each is
//   charged for it, once for the frames of one change that follow each other
//   there), and its slot in the queue; charged when it is queued, given back
//   when it is sent or dropped.
//
// Each socket charges both against bounds of its own, and against pools
// shared fairly (see FairShare): channel state by client address, queued
// frames by client address and by account (the account whose channels the
// socket holds), so that one account's sockets that never read cannot hold
// what every other account's deliveries need. State and frames have pools
// of their own, so that channels holding their share never close a socket
// at its next frame.

#include "core/fair_share.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace velmora::server {

// The heap a block asked for `n` bytes takes: glibc adds an 8-byte header and
// rounds to 16, 32 at least.
constexpr std::size_t heapBlock(std::size_t n)
{
    return n == 0 ? 0 : std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t(15));
}

// A string's heap beyond the object itself (none within its own small buffer).
inline std::size_t heapOf(const std::string &s)
{
    return s.capacity() > 15 ? heapBlock(s.capacity() + 1) : 0;
}

// A JSON value's heap beyond the value itself: each object member is a tree
// node holding its key and value, each array a block of values, each string
// a string object of its own and its text.
inline std::size_t heapOf(const nlohmann::json &j)
{
    using json = nlohmann::json;
    constexpr std::size_t kTreeNode = 32;   // colour and three links
    std::size_t n = 0;
    switch (j.type()) {
    case json::value_t::object:
        n += heapBlock(sizeof(json::object_t));
        for (const auto &[key, value] : j.items())
            n += heapBlock(kTreeNode + sizeof(std::string) + sizeof(json)) + heapOf(key) + heapOf(value);
        break;
    case json::value_t::array: {
        const auto &a = j.get_ref<const json::array_t &>();
        n += heapBlock(sizeof(json::array_t)) + heapBlock(a.capacity() * sizeof(json));
        for (const auto &value : a)
            n += heapOf(value);
        break;
    }
    case json::value_t::string:
        n += heapBlock(sizeof(std::string)) + heapOf(j.get_ref<const std::string &>());
        break;
    case json::value_t::binary:
        n += heapBlock(sizeof(json::binary_t)) + heapBlock(j.get_binary().capacity());
        break;
    default:
        break;
    }
    return n;
}

class HeldBytes {
public:
    enum class Refusal {
        None,
        Socket,    // past the socket's own bound
        Client,    // past its client address's share
        Account,   // past its account's share
        Full,      // the pool holds all it may
    };

    // `capacity` bytes of channel state, and as many of queued frames; one
    // client address (and for queued frames one account) holds at most
    // `perClient` (`perAccount`) of each, less as more hold some;
    // `allowance` is what a newcomer may still take from a reserve.
    HeldBytes(std::size_t capacity, std::size_t perClient, std::size_t perAccount, std::size_t allowance)
        : stateByClient_(capacity, perClient, allowance), queueByClient_(capacity, perClient, allowance), queueByAccount_(capacity, perAccount, allowance)
    {
    }
    HeldBytes(const HeldBytes &) = delete;
    HeldBytes &operator=(const HeldBytes &) = delete;

    // What one socket holds. Channel state and queued frames are charged
    // from different threads (under the socket's mutex, on its strand), each
    // only from its own.
    class Socket {
    public:
        Socket(HeldBytes &pools, std::string client, std::size_t stateBound, std::size_t queueBound)
            : pools_(pools), client_(std::move(client)), stateBound_(stateBound), queueBound_(queueBound)
        {
        }
        ~Socket()
        {
            releaseState(state_);
            releaseQueue(queue_);
        }
        Socket(const Socket &) = delete;
        Socket &operator=(const Socket &) = delete;

        // Channel state of `bytes` more, beside `replaced` bytes that a
        // channel it replaces gives back once it is joined.
        Refusal chargeState(std::size_t bytes, std::size_t replaced = 0)
        {
            if (state_ - std::min(state_, replaced) + bytes > stateBound_)
                return Refusal::Socket;
            if (const auto r = verdict(pools_.stateByClient_.take(client_, bytes), Refusal::Client); r != Refusal::None)
                return r;
            state_ += bytes;
            return Refusal::None;
        }
        void releaseState(std::size_t bytes)
        {
            bytes = std::min(bytes, state_);
            state_ -= bytes;
            pools_.stateByClient_.give(client_, bytes);
        }

        // Frames of `bytes` queued, for `account` (empty: none), beside
        // `inFlight` of those queued before that are being written. Past
        // the socket's bound only when frames wait already besides the one
        // being written: frames larger than the bound still go to a socket
        // that has taken what came before.
        Refusal chargeQueue(std::size_t bytes, const std::string &account, std::size_t inFlight = 0)
        {
            const std::size_t waiting = queue_ - std::min(queue_, inFlight);
            if (waiting > 0 && waiting + bytes > queueBound_)
                return Refusal::Socket;
            if (queue_ == 0)
                account_ = account;
            if (const auto r = verdict(pools_.queueByClient_.take(client_, bytes), Refusal::Client); r != Refusal::None)
                return r;
            if (!account_.empty()) {
                if (const auto r = verdict(pools_.queueByAccount_.take(account_, bytes), Refusal::Account); r != Refusal::None) {
                    pools_.queueByClient_.give(client_, bytes);
                    return r;
                }
            }
            queue_ += bytes;
            return Refusal::None;
        }
        void releaseQueue(std::size_t bytes)
        {
            bytes = std::min(bytes, queue_);
            queue_ -= bytes;
            pools_.queueByClient_.give(client_, bytes);
            if (!account_.empty()) {
                pools_.queueByAccount_.give(account_, bytes);
                if (bytes > 0 && pools_.accountReleased_)
                    pools_.accountReleased_(account_);
            }
        }

        std::size_t state() const { return state_; }
        std::size_t queued() const { return queue_; }

    private:
        static Refusal verdict(FairShare::Verdict v, Refusal overShare)
        {
            return v == FairShare::Verdict::Taken ? Refusal::None : v == FairShare::Verdict::Full ? Refusal::Full : overShare;
        }

        HeldBytes &pools_;
        const std::string client_;
        const std::size_t stateBound_;
        const std::size_t queueBound_;
        std::size_t state_ = 0;   // under the socket's mutex
        std::size_t queue_ = 0;   // on the socket's strand
        std::string account_;     // on the socket's strand: whose share the queue holds
    };

    std::size_t used() const { return stateByClient_.used() + queueByClient_.used(); }
    std::size_t usedBy(const std::string &client) const { return stateByClient_.usedBy(client) + queueByClient_.usedBy(client); }
    std::size_t usedByAccount(const std::string &account) const { return queueByAccount_.usedBy(account); }
    // The most one account's frames could ever hold.
    std::size_t accountShare() const { return queueByAccount_.largestShare(); }
    // Called (on the releasing socket's thread) each time an account's
    // frames give bytes back. Set before any socket charges frames.
    void onAccountReleased(std::function<void(const std::string &account)> f) { accountReleased_ = std::move(f); }

private:
    FairShare stateByClient_;
    FairShare queueByClient_;
    FairShare queueByAccount_;
    std::function<void(const std::string &)> accountReleased_;
};

} // namespace velmora::server
