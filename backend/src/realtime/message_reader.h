#pragma once

// A realtime socket's incoming messages, each read whole into one buffer.
// The buffer grows only with the bytes that came: by what it holds (at
// least a small first part, kUncountedRead, the socket's own and never
// counted) and by no more than a step (kReadStep) at a time, so that it is
// never more than twice what arrived, nor more than a step past it. Each
// growth is first covered in the server's memory budget for bodies (by
// the client address, see BodyBudget), as a request body's is: a length a
// frame's header only announces holds nothing. What a message took is given
// back once the next read begins (or the reader goes).

#include <utility>   // Boost 1.74's asio/awaitable.hpp needs it first

#include "core/body_budget.h"
#include "server/connection_deadline.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::server {

class MessageReader {
public:
    // A buffer this small is the socket's own, kept between messages and not counted.
    static constexpr std::size_t kUncountedRead = 4 << 10;
    // The most the buffer grows by at once.
    static constexpr std::size_t kReadStep = 64 << 10;

    enum class Outcome {
        Read,      // a whole message: text()
        Refused,   // its next bytes did not fit in the budget (nothing is held any more)
        Failed,    // the stream failed or closed: `ec`
    };

    MessageReader(BodyBudget &budget, std::string client) : inMemory_(budget, std::move(client)) {}
    MessageReader(const MessageReader &) = delete;
    MessageReader &operator=(const MessageReader &) = delete;

    // Reads the next message of `ws` (a beast websocket stream). `heard()`
    // is called for each part that arrives while the message goes on, and
    // `limit` learns when it begins and ends.
    template <class WebSocket, class Heard>
    boost::asio::awaitable<Outcome> read(WebSocket &ws, ReadLimit &limit, Heard &&heard, boost::system::error_code &ec)
    {
        forget();
        for (;;) {
            std::size_t room = buffer_.capacity() - buffer_.size();
            if (room == 0) {
                const std::size_t grown = buffer_.size() + std::min(std::max(buffer_.size(), kUncountedRead), kReadStep);
                if (grown > kUncountedRead && !inMemory_.cover(grown)) {
                    // Its room goes back at once, not after the closing
                    // handshake (which waits on the peer): the address's
                    // other messages may need it now.
                    forget();
                    limit.messageDone();
                    co_return Outcome::Refused;
                }
                mostHeld_ = std::max(mostHeld_, grown);
                // Exactly that: left to itself, flat_buffer would double.
                const std::size_t most = buffer_.max_size();
                buffer_.max_size(grown);
                buffer_.reserve(grown);
                buffer_.max_size(most);
                room = buffer_.capacity() - buffer_.size();
            }
            co_await ws.async_read_some(buffer_, room, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (ec || ws.is_message_done())
                break;
            limit.messageGoesOn();
            heard();
        }
        limit.messageDone();
        co_return ec ? Outcome::Failed : Outcome::Read;
    }

    // The last message read.
    std::string_view text() const { return {static_cast<const char *>(buffer_.data().data()), buffer_.size()}; }

    // Drops the last message and gives back what it took.
    void forget()
    {
        buffer_.clear();
        if (buffer_.capacity() > kUncountedRead)
            buffer_.shrink_to_fit();
        inMemory_.release();
    }

    // What the buffer holds of the budget now, and the largest it grew to.
    std::size_t held() const { return inMemory_.held(); }
    std::size_t capacity() const { return buffer_.capacity(); }
    std::size_t mostHeld() const { return mostHeld_; }

private:
    BodyBudget::Share inMemory_;
    boost::beast::flat_buffer buffer_;
    std::size_t mostHeld_ = 0;
};

} // namespace velmora::server
