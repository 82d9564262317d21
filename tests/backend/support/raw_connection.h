#pragma once

// A plain TCP connection to the test backend, for requests the test client
// cannot make: a header or body sent in pieces, or cut off.

#include "backend_fixture.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <string>

namespace velmora::server::testing {

// A raw connection whose reads give up after 20 s (a test failure, never a hang).
class RawConnection {
public:
    // `from`: the local address to connect from (another loopback address,
    // such as 127.0.0.2, is another client to the server); `to`: the
    // server's address to connect to (of the family of `from`).
    explicit RawConnection(BackendFixture &backend, const std::string &from = {}, const std::string &to = "127.0.0.1") : socket_(io_)
    {
        const boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address(to), backend.server().port());
        socket_.open(server.protocol());
        if (!from.empty())
            socket_.bind({boost::asio::ip::make_address(from), 0});
        socket_.connect(server);
        timeval tv{20, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void send(const std::string &bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
    // Goes away, whatever was being sent.
    void close()
    {
        boost::system::error_code ec;
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }
    // Whether the server has closed the connection by now (without waiting).
    bool closedByServer()
    {
        char byte;
        const auto n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    // Whether the server has sent something or closed by now (without waiting).
    bool answeredOrClosed()
    {
        char byte;
        const auto n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
    // Everything the server sends until it closes; `closed` tells whether it did.
    std::string readToClose(bool &closed)
    {
        std::string all;
        char buf[4096];
        boost::system::error_code ec;
        for (;;) {
            const auto n = socket_.read_some(boost::asio::buffer(buf), ec);
            all.append(buf, n);
            if (ec) {
                closed = ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
                return all;
            }
        }
    }
    // One whole answer to a kept-alive request (header and a Content-Length body).
    std::string readAnswer()
    {
        std::string all;
        char buf[4096];
        for (;;) {
            boost::system::error_code ec;
            const auto n = socket_.read_some(boost::asio::buffer(buf), ec);
            all.append(buf, n);
            if (ec)
                return all;
            const auto end = all.find("\r\n\r\n");
            const auto lengthAt = all.find("Content-Length: ");
            if (end != std::string::npos && lengthAt != std::string::npos
                && all.size() >= end + 4 + std::stoul(all.substr(lengthAt + 16)))
                return all;
        }
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
};

} // namespace velmora::server::testing
