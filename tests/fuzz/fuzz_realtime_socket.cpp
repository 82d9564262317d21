// A realtime socket's read loop over a connected pair of local sockets: the
// input's first byte picks the protocol version (bit 0: 2.0.0) and the
// memory budget for bodies (bit 1: 48 KiB, else 4 MiB), the rest is
// what the client sends after its upgrade request (websocket frames, whole,
// cut short or broken). The server side reads as a socket of the service
// does: each message whole by MessageReader (its buffer grown with the bytes
// that came, each growth covered in a small memory budget for bodies), read
// as a client's message within the values the largest join needs, and a
// join's config read into bindings.

#include <utility>   // Boost 1.74's asio/awaitable.hpp needs it first

#include "fuzz_support.h"

#include "core/body_budget.h"
#include "realtime/channel_config.h"
#include "realtime/message_reader.h"
#include "realtime/realtime_message.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <string>

using namespace velmora::server;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using Local = asio::local::stream_protocol;

namespace {

constexpr std::size_t kBindingsPerChannel = 100;
constexpr std::size_t kMaxMessage = 1 << 20;

const std::string kUpgrade =
    "GET /realtime/v1/websocket?vsn=1.0.0 HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// The published tables a join may name: "t" of every column type, and
// "open" (the same columns) that callers without an account may read.
std::optional<PublishedColumns> published(const std::string &name)
{
    if (name != "t" && name != "open")
        return std::nullopt;
    return PublishedColumns{name == "open", velmora::fuzz::tableColumn};
}

void handle(Vsn vsn, std::string_view text, const JsonLimits &limits, bool &closed)
{
    JsonFault fault = JsonFault::None;
    const auto in = readClientMessage(vsn, text, limits, fault);
    if (fault != JsonFault::None) {
        FUZZ_CHECK(fault == JsonFault::TooDeep || fault == JsonFault::TooManyValues);
        closed = true;   // the socket is closed for it
        return;
    }
    if (!in)
        return;
    FUZZ_CHECK(in->payload.is_object());
    if (in->event != "phx_join")
        return;
    const auto config = readChannelConfig(in->payload, kBindingsPerChannel, published);
    FUZZ_CHECK(config.bindings.size() <= kBindingsPerChannel);
}

asio::awaitable<void> serve(Local::socket &socket, Vsn vsn, BodyBudget &budget)
{
    websocket::stream<Local::socket &> ws(socket);
    ws.read_message_max(kMaxMessage);
    boost::system::error_code ec;
    co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        socket.close(ec);
        co_return;
    }
    ReadLimit limit(std::chrono::seconds(60));
    const JsonLimits limits = clientMessageLimits(kBindingsPerChannel);
    {
        MessageReader reader(budget, "fuzz");
        for (;;) {
            const auto outcome = co_await reader.read(ws, limit, [] {}, ec);
            // Never more room than twice what came, nor a step past it;
            // all of it past the first small part counted in the budget.
            const std::size_t size = reader.text().size(), room = reader.capacity();
            if (outcome == MessageReader::Outcome::Refused) {
                FUZZ_CHECK(reader.held() == 0);
                break;
            }
            FUZZ_CHECK(room <= std::max(MessageReader::kUncountedRead, size + std::min(size, MessageReader::kReadStep)));
            FUZZ_CHECK(reader.held() == (room > MessageReader::kUncountedRead ? room : 0));
            FUZZ_CHECK(budget.used() == reader.held());
            if (outcome == MessageReader::Outcome::Failed)
                break;
            FUZZ_CHECK(size <= kMaxMessage);
            if (!ws.got_text())
                continue;
            bool closed = false;
            handle(vsn, reader.text(), limits, closed);
            if (closed)
                break;
        }
    }
    FUZZ_CHECK(budget.used() == 0);
    socket.close(ec);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FUZZ_TARGET_TEXT(input);
    const Vsn vsn = !input.empty() && (input[0] & 1) ? Vsn::V2 : Vsn::V1;
    const bool small = !input.empty() && (input[0] & 2);
    const std::string sent = kUpgrade + std::string(input.empty() ? input : input.substr(1));

    asio::io_context io;
    Local::socket server(io), client(io);
    asio::local::connect_pair(server, client);
    // A budget small enough that a message of some 48 KiB is refused, or
    // one where the largest message fits.
    BodyBudget budget(small ? 48 << 10 : 4 << 20, small ? 32 << 10 : 2 << 20);
    asio::async_write(client, asio::buffer(sent), [&](boost::system::error_code, std::size_t) {
        boost::system::error_code ec;
        client.shutdown(Local::socket::shutdown_send, ec);
    });
    // What the server writes (its answer, pongs, a close) is read and dropped.
    std::array<char, 4096> sink;
    std::function<void()> drain = [&] {
        client.async_read_some(asio::buffer(sink), [&](boost::system::error_code ec, std::size_t) {
            if (!ec)
                drain();
        });
    };
    drain();
    asio::co_spawn(io, serve(server, vsn, budget), asio::detached);
    io.run();
    return 0;
}
