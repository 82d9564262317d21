#pragma once

// A websocket client of the realtime endpoint for the backend tests: frames
// are read on a thread of their own; 2.0.0 frames (arrays) are handed out
// as objects like 1.0.0 ones, with "join_ref" and the original "array".

#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::server::testing {

struct WsClientOptions {
    std::string vsn = "1.0.0";   // empty: no vsn parameter
    std::string source;          // local address to connect from (127.0.0.x)
};

class WsClient {
public:
    using json = nlohmann::json;
    using Options = WsClientOptions;

    // Connects and upgrades; throws when the upgrade is refused.
    WsClient(std::uint16_t port, const std::string &apiKey, Options options = {}) : ws_(io_), vsn2_(options.vsn.rfind("2.", 0) == 0)
    {
        boost::beast::error_code ec;
        connectFrom(ws_.next_layer(), port, options.source, ec);
        if (!ec)
            ws_.handshake("127.0.0.1:" + std::to_string(port), target(apiKey, options), ec);
        if (ec)
            throw boost::system::system_error(ec);
        reader_ = std::thread([this] { readLoop(); });
    }
    ~WsClient()
    {
        boost::beast::error_code ec;
        ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        ws_.next_layer().close(ec);
        reader_.join();
    }

    // The answer to an upgrade that is refused: status and body (status 101
    // when it was accepted after all).
    static std::pair<int, std::string> refusal(std::uint16_t port, const std::string &apiKey, Options options = {})
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        boost::beast::error_code ec;
        connectFrom(socket, port, options.source, ec);
        if (ec)
            return {0, ec.message()};
        boost::beast::http::request<boost::beast::http::empty_body> req{boost::beast::http::verb::get, target(apiKey, options), 11};
        req.set(boost::beast::http::field::host, "127.0.0.1");
        req.set(boost::beast::http::field::upgrade, "websocket");
        req.set(boost::beast::http::field::connection, "Upgrade");
        req.set(boost::beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        req.set(boost::beast::http::field::sec_websocket_version, "13");
        boost::beast::http::write(socket, req, ec);
        boost::beast::flat_buffer buffer;
        boost::beast::http::response<boost::beast::http::string_body> answer;
        boost::beast::http::read(socket, buffer, answer, ec);
        return {static_cast<int>(answer.result_int()), answer.body()};
    }

    void send(const json &frame) { sendText(frame.dump()); }
    void sendText(const std::string &bytes, bool binary = false)
    {
        boost::beast::error_code ec;   // the server may close while a large frame is on its way
        ws_.binary(binary);
        ws_.write(boost::asio::buffer(bytes), ec);
    }

    // The first part of a text message that does not end (more parts may
    // follow, or none).
    void sendFragment(const std::string &bytes)
    {
        boost::beast::error_code ec;
        ws_.binary(false);
        ws_.write_some(false, boost::asio::buffer(bytes), ec);
    }

    // The last part of the message sendFragment began.
    void sendLastFragment(const std::string &bytes)
    {
        boost::beast::error_code ec;
        ws_.write_some(true, boost::asio::buffer(bytes), ec);
    }

    // A websocket control frame of the client's own (a ping, or an
    // unasked pong as a one-way keep-alive).
    void ping()
    {
        boost::beast::error_code ec;
        ws_.ping({}, ec);
    }
    void pong()
    {
        boost::beast::error_code ec;
        ws_.pong({}, ec);
    }

    // The next frame, waiting up to `limit` for it (a generous bound: a
    // busy machine may take seconds to deliver).
    std::optional<json> next(std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [this] { return !frames_.empty() || closed_; });
        if (frames_.empty())
            return std::nullopt;
        json f = std::move(frames_.front());
        frames_.pop_front();
        return f;
    }
    // The next frame of `topic` and `event`, the frames before it appended to `skipped`.
    std::optional<json> nextOf(const std::string &topic, const std::string &event, std::vector<json> *skipped = nullptr)
    {
        while (auto f = next()) {
            if ((*f)["topic"] == topic && (*f)["event"] == event)
                return f;
            if (skipped)
                skipped->push_back(*f);
        }
        return std::nullopt;
    }
    bool waitClosed(std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [this] { return closed_; });
    }
    // The close code the server sent (0: none, the connection just ended).
    int closeCode()
    {
        std::lock_guard lock(mutex_);
        return closeCode_;
    }

    // A heartbeat and its reply; false when none came.
    bool heartbeat(const std::string &ref)
    {
        if (vsn2_)
            send(json::array({nullptr, ref, "phoenix", "heartbeat", json::object()}));
        else
            send({{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", json::object()}, {"ref", ref}});
        const auto r = nextOf("phoenix", "phx_reply");
        return r && (*r)["ref"] == ref && (*r)["payload"]["status"] == "ok";
    }

    static json joinPayload(const std::string &token, const json &changes)
    {
        json payload = {{"config", {{"broadcast", {{"ack", false}, {"self", false}}}, {"presence", {{"key", ""}}}, {"postgres_changes", changes}, {"private", false}}}};
        if (!token.empty())
            payload["access_token"] = token;
        return payload;
    }

    json join(const std::string &topic, const std::string &token, const json &changes, const std::string &ref)
    {
        const json payload = joinPayload(token, changes);
        if (vsn2_)
            send(json::array({ref, ref, topic, "phx_join", payload}));
        else
            send({{"topic", topic}, {"event", "phx_join"}, {"payload", payload}, {"ref", ref}, {"join_ref", ref}});
        auto r = nextOf(topic, "phx_reply");
        return r ? *r : json();
    }

private:
    static std::string target(const std::string &apiKey, const Options &options)
    {
        std::string t = "/realtime/v1/websocket?apikey=" + apiKey;
        if (!options.vsn.empty())
            t += "&vsn=" + options.vsn;
        return t;
    }

    static void connectFrom(boost::asio::ip::tcp::socket &socket, std::uint16_t port, const std::string &source, boost::beast::error_code &ec)
    {
        const auto server = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
        socket.open(server.protocol());
        if (!source.empty())
            socket.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(source), 0));
        socket.connect(server, ec);
    }

    void readLoop()
    {
        for (;;) {
            boost::beast::flat_buffer b;
            boost::beast::error_code ec;
            ws_.read(b, ec);
            std::lock_guard lock(mutex_);
            if (ec) {
                // The code of the close frame read, also when the answer to
                // it could not be written (the test's own thread may be
                // writing a large frame at that moment): none when the
                // connection just ended.
                closeCode_ = static_cast<int>(ws_.reason().code);
                closed_ = true;
                cv_.notify_all();
                return;
            }
            auto frame = json::parse(boost::beast::buffers_to_string(b.data()), nullptr, false);
            if (vsn2_ && frame.is_array() && frame.size() == 5)
                frame = {{"join_ref", frame[0]}, {"ref", frame[1]}, {"topic", frame[2]}, {"event", frame[3]}, {"payload", frame[4]}, {"array", frame}};
            frames_.push_back(std::move(frame));
            cv_.notify_all();
        }
    }

    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    bool vsn2_ = false;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<json> frames_;
    bool closed_ = false;
    int closeCode_ = 0;
};

} // namespace velmora::server::testing
