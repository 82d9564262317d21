#pragma once

// A connection's deadline: closes its socket when it waits longer than
// allowed.

#include <utility>   // Boost 1.74's asio/awaitable.hpp needs it first

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace velmora::server {

// Closes a connection's socket when it waits longer than allowed: each
// read or write arms it anew. Runs on the connection's strand; the
// watcher only touches the socket while the connection still lives.
class ConnectionDeadline {
public:
    explicit ConnectionDeadline(boost::asio::ip::tcp::socket &socket) : state_(std::make_shared<State>(socket.get_executor()))
    {
        boost::asio::co_spawn(socket.get_executor(), watch(state_, &socket), boost::asio::detached);
    }
    ~ConnectionDeadline()
    {
        state_->done = true;
        state_->timer.cancel();
    }
    ConnectionDeadline(const ConnectionDeadline &) = delete;
    ConnectionDeadline &operator=(const ConnectionDeadline &) = delete;

    void arm(std::chrono::milliseconds within)
    {
        state_->expiry = std::chrono::steady_clock::now() + within;
        if (state_->expiry < state_->waitingUntil)
            state_->timer.cancel();   // sooner than the watcher waits: it looks again
    }
    bool expired() const { return state_->expired; }

private:
    struct State {
        explicit State(const boost::asio::ip::tcp::socket::executor_type &ex) : timer(ex) {}
        boost::asio::steady_timer timer;
        std::chrono::steady_clock::time_point expiry = std::chrono::steady_clock::time_point::max();
        std::chrono::steady_clock::time_point waitingUntil = std::chrono::steady_clock::time_point::max();
        bool done = false;
        bool expired = false;
    };

    static boost::asio::awaitable<void> watch(std::shared_ptr<State> st, boost::asio::ip::tcp::socket *socket)
    {
        while (!st->done) {
            st->waitingUntil = st->expiry;
            st->timer.expires_at(st->expiry);
            boost::system::error_code ec;
            co_await st->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (st->done)
                co_return;
            if (std::chrono::steady_clock::now() >= st->expiry) {
                st->expired = true;
                socket->close(ec);
                co_return;
            }
        }
    }

    std::shared_ptr<State> state_;
};

// How long a websocket may still wait for its peer: `silence` after
// anything heard, but never past `silence` after the first part of a message
// still unfinished, whatever comes meanwhile (its further parts, pings), so
// that a message begun ends within `silence` and its bytes are not held for
// ever. The clock is the steady clock unless one is given (tests).
class ReadLimit {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Now = TimePoint (*)();

    explicit ReadLimit(std::chrono::milliseconds silence, Now now = &std::chrono::steady_clock::now) : silence_(silence), now_(now) {}

    // A part of a message arrived and the message is not done: its limit
    // runs from the first such part.
    void messageGoesOn()
    {
        if (!messageEnds_)
            messageEnds_ = now_() + silence_;
    }
    void messageDone() { messageEnds_.reset(); }

    // How long from now the peer may stay silent.
    std::chrono::milliseconds within() const
    {
        if (!messageEnds_)
            return silence_;
        return std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*messageEnds_ - now_()), std::chrono::milliseconds(0), silence_);
    }

private:
    std::chrono::milliseconds silence_;
    Now now_;
    std::optional<TimePoint> messageEnds_;
};

// How long a body may still take to arrive: each pause at most `idle`, and
// by any moment no more than `idle` from the body's start plus a second for
// every `minBytesPerSecond` bytes received, so a trickle that never pauses
// long enough to meet the idle time-out still ends (0: no minimum pace).
class BodyPace {
public:
    BodyPace(std::chrono::milliseconds idle, int minBytesPerSecond)
        : start_(std::chrono::steady_clock::now()), idle_(idle), minBytesPerSecond_(minBytesPerSecond)
    {
    }
    std::chrono::milliseconds within(std::uint64_t received) const
    {
        if (minBytesPerSecond_ <= 0)
            return idle_;
        const auto earned = std::chrono::milliseconds(static_cast<std::int64_t>(received / static_cast<std::uint64_t>(minBytesPerSecond_) * 1000
                                                                                + received % static_cast<std::uint64_t>(minBytesPerSecond_) * 1000
                                                                                      / static_cast<std::uint64_t>(minBytesPerSecond_)));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start_ + idle_ + earned - std::chrono::steady_clock::now());
        return std::clamp(left, std::chrono::milliseconds(0), idle_);
    }

private:
    std::chrono::steady_clock::time_point start_;
    std::chrono::milliseconds idle_;
    int minBytesPerSecond_;
};

} // namespace velmora::server
