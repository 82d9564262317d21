// The realtime endpoint over real websockets: joins and their refusals, the
// delivery of notification rows under the row rule, token changes, the test
// control's socket drop, many subscribers; and the two RPCs of the polling
// road.

#include <utility>

#include "auth/crypto.h"
#include "test_transfers_fixture.h"

#include "realtime/realtime_service.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velmora::server::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A websocket client whose frames are read on a thread of their own.
class WsClient {
public:
    WsClient(std::uint16_t port, const std::string &apiKey) : ws_(io_)
    {
        asio::ip::tcp::resolver resolver(io_);
        asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/realtime/v1/websocket?apikey=" + apiKey + "&vsn=1.0.0");
        reader_ = std::thread([this] {
            for (;;) {
                beast::flat_buffer b;
                beast::error_code ec;
                ws_.read(b, ec);
                std::lock_guard lock(mutex_);
                if (ec) {
                    closed_ = true;
                    cv_.notify_all();
                    return;
                }
                frames_.push_back(json::parse(beast::buffers_to_string(b.data()), nullptr, false));
                cv_.notify_all();
            }
        });
    }
    ~WsClient()
    {
        beast::error_code ec;
        ws_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        ws_.next_layer().close(ec);
        reader_.join();
    }

    void send(const json &frame) { ws_.write(asio::buffer(frame.dump())); }

    // The next frame, waiting up to `limit` for it.
    std::optional<json> next(std::chrono::milliseconds limit = 5s)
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
    bool waitClosed(std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [this] { return closed_; });
    }

    json join(const std::string &topic, const std::string &token, const json &changes, const std::string &ref)
    {
        json payload = {{"config", {{"broadcast", {{"ack", false}, {"self", false}}}, {"presence", {{"key", ""}}}, {"postgres_changes", changes}, {"private", false}}}};
        if (!token.empty())
            payload["access_token"] = token;
        send({{"topic", topic}, {"event", "phx_join"}, {"payload", payload}, {"ref", ref}, {"join_ref", ref}});
        auto r = nextOf(topic, "phx_reply");
        return r ? *r : json();
    }

private:
    asio::io_context io_;
    websocket::stream<asio::ip::tcp::socket> ws_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<json> frames_;
    bool closed_ = false;
};

json insertBinding(const std::string &device, const std::string &event = "INSERT")
{
    return {{"event", event}, {"schema", "public"}, {"table", "realtime_notifications"}, {"filter", "device_id=eq." + device}};
}

class Realtime : public TransfersTest {
protected:
    std::unique_ptr<WsClient> connect() { return std::make_unique<WsClient>(backend.server().port(), backend.anonKey()); }

    // A text transfer to `device` and its notification row; answers the row id.
    std::string notify(const Account &a, const std::string &device, const std::string &title = "New Text")
    {
        const auto transfer = createTransfer(a, {device});
        const auto r = call("notifications",
                            {{"transfer_id", transfer}, {"target_device_ids", {device}}, {"sender_name", "alice"}, {"kind", "text"},
                             {"text_payload", "hello there"}, {"origin_device_id", a.devices[0].hardwareId}, {"title", title}, {"body", "From alice"}},
                            a.token);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json()["notification_ids"][0].get<std::string>();
    }

    HttpResult rpc(const std::string &name, const json &params, const std::string &token)
    {
        auto h = backend.headers(token);
        h.emplace_back("Content-Type", "application/json");
        return backend.http().request("POST", "/rest/v1/rpc/" + name, params.dump(), h);
    }

    std::string tokenFor(const Account &a, std::int64_t expiresIn)
    {
        // The account's own claims (its session included), with another expiry.
        const auto dot1 = a.token.find('.');
        const auto dot2 = a.token.find('.', dot1 + 1);
        auto claims = json::parse(*base64UrlDecode(a.token.substr(dot1 + 1, dot2 - dot1 - 1)));
        const auto now = backend.server().now();
        claims["iat"] = now - 100;
        claims["exp"] = now + expiresIn;
        return backend.server().signJwt(claims);
    }
};

TEST_F(Realtime, JoinEchoesTheBindingsWithIdsAndAnswersHeartbeats)
{
    auto ws = connect();
    const json changes = json::array({insertBinding(alice.devices[1].id), insertBinding(alice.devices[2].id, "*")});
    const auto r = ws->join("realtime:device_notifications", alice.token, changes, "1");
    ASSERT_EQ(r["payload"]["status"], "ok") << r.dump();
    EXPECT_EQ(r["ref"], "1");
    const auto echoed = r["payload"]["response"]["postgres_changes"];
    ASSERT_EQ(echoed.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        for (const char *key : {"event", "schema", "table", "filter"})
            EXPECT_EQ(echoed[i][key], changes[i][key]) << key;
        EXPECT_TRUE(echoed[i]["id"].is_number_integer());
    }
    EXPECT_NE(echoed[0]["id"], echoed[1]["id"]);
    const auto system = ws->nextOf("realtime:device_notifications", "system");
    ASSERT_TRUE(system);
    EXPECT_EQ((*system)["payload"]["status"], "ok");

    ws->send({{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", json::object()}, {"ref", "7"}});
    const auto beat = ws->nextOf("phoenix", "phx_reply");
    ASSERT_TRUE(beat);
    EXPECT_EQ((*beat)["ref"], "7");
    EXPECT_EQ((*beat)["payload"]["status"], "ok");
}

TEST_F(Realtime, JoinRefusals)
{
    std::string forged = alice.token;
    forged[forged.size() - 3] = forged[forged.size() - 3] == 'a' ? 'b' : 'a';
    struct Case {
        const char *what;
        std::string topic;
        std::string token;
        std::string reason;   // start of the refusal's reason
    };
    const std::vector<Case> cases = {
        {"expired token", "realtime:x", tokenFor(alice, -30), "InvalidJWTToken: Token has expired"},
        {"forged token", "realtime:x", forged, "InvalidJWTToken:"},
        {"malformed token", "realtime:x", "not-a-jwt", "InvalidJWTToken:"},
        {"empty topic name", "realtime:", alice.token, "TopicNameRequired"},
        {"topic outside realtime", "elsewhere", alice.token, "unmatched topic"},
    };
    auto ws = connect();
    int ref = 0;
    for (const auto &c : cases) {
        const auto r = ws->join(c.topic, c.token, json::array({insertBinding(alice.devices[1].id)}), std::to_string(++ref));
        EXPECT_EQ(r["payload"]["status"], "error") << c.what << ": " << r.dump();
        EXPECT_EQ(r["payload"]["response"]["reason"].get<std::string>().rfind(c.reason, 0), 0u) << c.what << ": " << r.dump();
    }
    // A refused join delivers nothing: the channel of the expired token stays silent
    // while a good channel on the same socket receives the row.
    ASSERT_EQ(ws->join("realtime:good", alice.token, json::array({insertBinding(alice.devices[1].id)}), "99")["payload"]["status"], "ok");
    notify(alice, alice.devices[1].id);
    std::vector<json> before;
    ASSERT_TRUE(ws->nextOf("realtime:good", "postgres_changes", &before));
    for (const auto &f : before)
        EXPECT_NE(f["event"], "postgres_changes") << f.dump();

    // A socket holds at most 100 channels; a rejoin of a held topic still works.
    auto many = connect();
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(many->join("realtime:c" + std::to_string(i), alice.token, json::array(), std::to_string(i + 1))["payload"]["status"], "ok") << i;
    const auto refused = many->join("realtime:one-more", alice.token, json::array(), "200");
    EXPECT_EQ(refused["payload"]["response"]["reason"], "ChannelRateLimitReached: Too many channels");
    EXPECT_EQ(many->join("realtime:c0", alice.token, json::array(), "201")["payload"]["status"], "ok");

    // Without an API key the upgrade itself is refused.
    EXPECT_THROW(WsClient(backend.server().port(), ""), std::exception);
}

TEST_F(Realtime, AnInsertReachesOnlyTheSubscriberThatMayReadIt)
{
    auto ws = connect();
    // One socket: alice's own device, and bob's device named in alice's filter.
    ASSERT_EQ(ws->join("realtime:other", alice.token, json::array({insertBinding(bob.devices[0].id)}), "1")["payload"]["status"], "ok");
    ASSERT_EQ(ws->join("realtime:own", alice.token, json::array({insertBinding(alice.devices[1].id)}), "2")["payload"]["status"], "ok");
    auto bobs = connect();
    const auto bobJoin = bobs->join("realtime:own", bob.token, json::array({insertBinding(bob.devices[0].id)}), "1");
    ASSERT_EQ(bobJoin["payload"]["status"], "ok");

    const auto bobsRow = notify(bob, bob.devices[0].id);
    const auto alicesRow = notify(alice, alice.devices[1].id);

    std::vector<json> before;
    const auto change = ws->nextOf("realtime:own", "postgres_changes", &before);
    ASSERT_TRUE(change);
    for (const auto &f : before)
        EXPECT_NE(f["event"], "postgres_changes") << "delivered to another account's filter: " << f.dump();
    const auto &data = (*change)["payload"]["data"];
    EXPECT_EQ(data["type"], "INSERT");
    EXPECT_EQ(data["table"], "realtime_notifications");
    EXPECT_EQ(data["schema"], "public");
    EXPECT_FALSE(data.contains("old_record"));
    EXPECT_EQ(data["record"]["id"], alicesRow);
    EXPECT_EQ(data["record"]["title"], "New Text");
    EXPECT_EQ(data["record"]["seen"], false);
    EXPECT_TRUE(data["record"]["data"].is_object());
    EXPECT_EQ(data["record"]["data"]["deviceId"], alice.devices[1].id);
    const auto ownId = ws->join("realtime:own2", alice.token, json::array({insertBinding(alice.devices[1].id)}), "3");
    EXPECT_EQ((*change)["payload"]["ids"], json::array({ownId["payload"]["response"]["postgres_changes"][0]["id"]}));

    const auto bobsChange = bobs->nextOf("realtime:own", "postgres_changes");
    ASSERT_TRUE(bobsChange);
    EXPECT_EQ((*bobsChange)["payload"]["data"]["record"]["id"], bobsRow);
}

TEST_F(Realtime, UpdatesCarryTheOldRowAndFollowTheEventOfTheBinding)
{
    auto ws = connect();
    ASSERT_EQ(ws->join("realtime:all", alice.token, json::array({insertBinding(alice.devices[1].id, "UPDATE")}), "1")["payload"]["status"], "ok");
    const auto id = notify(alice, alice.devices[1].id);   // an INSERT: not for an UPDATE binding
    ASSERT_EQ(rpc("mark_notifications_seen", {{"p_notification_ids", {id}}}, alice.token).status, 204);
    std::vector<json> before;
    const auto change = ws->nextOf("realtime:all", "postgres_changes", &before);
    ASSERT_TRUE(change);
    EXPECT_TRUE(before.size() <= 1u);   // the "system" confirmation only
    const auto &data = (*change)["payload"]["data"];
    EXPECT_EQ(data["type"], "UPDATE");
    EXPECT_EQ(data["record"]["seen"], true);
    EXPECT_EQ(data["old_record"]["seen"], false);
}

TEST_F(Realtime, TokenChangesOnAJoinedChannel)
{
    auto ws = connect();
    ASSERT_EQ(ws->join("realtime:n", alice.token, json::array({insertBinding(alice.devices[1].id)}), "1")["payload"]["status"], "ok");
    // A fresh valid token is taken without a reply; delivery goes on.
    ws->send({{"topic", "realtime:n"}, {"event", "access_token"}, {"payload", {{"access_token", tokenFor(alice, 600)}}}, {"ref", "2"}, {"join_ref", "1"}});
    notify(alice, alice.devices[1].id);
    std::vector<json> before;
    ASSERT_TRUE(ws->nextOf("realtime:n", "postgres_changes", &before));
    for (const auto &f : before)
        EXPECT_NE(f["event"], "phx_reply") << "access_token got a reply: " << f.dump();

    // An expired one closes the channel: a system error, then phx_close with the join ref.
    ws->send({{"topic", "realtime:n"}, {"event", "access_token"}, {"payload", {{"access_token", tokenFor(alice, -5)}}}, {"ref", "3"}, {"join_ref", "1"}});
    const auto system = ws->nextOf("realtime:n", "system");
    ASSERT_TRUE(system);
    EXPECT_EQ((*system)["payload"]["status"], "error");
    const auto close = ws->nextOf("realtime:n", "phx_close");
    ASSERT_TRUE(close);
    EXPECT_EQ((*close)["ref"], "1");
}

TEST_F(Realtime, LeaveRepliesAndCloses)
{
    auto ws = connect();
    ASSERT_EQ(ws->join("realtime:n", alice.token, json::array({insertBinding(alice.devices[1].id)}), "1")["payload"]["status"], "ok");
    ws->send({{"topic", "realtime:n"}, {"event", "phx_leave"}, {"payload", json::object()}, {"ref", "2"}, {"join_ref", "1"}});
    const auto reply = ws->nextOf("realtime:n", "phx_reply");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ref"], "2");
    const auto close = ws->nextOf("realtime:n", "phx_close");
    ASSERT_TRUE(close);
    EXPECT_EQ((*close)["ref"], "1");
    // Left: a new row is not delivered; a second channel proves the order.
    ASSERT_EQ(ws->join("realtime:m", alice.token, json::array({insertBinding(alice.devices[1].id)}), "3")["payload"]["status"], "ok");
    notify(alice, alice.devices[1].id);
    std::vector<json> before;
    ASSERT_TRUE(ws->nextOf("realtime:m", "postgres_changes", &before));
    for (const auto &f : before)
        EXPECT_NE(f["event"], "postgres_changes") << f.dump();
}

TEST_F(Realtime, TestControlDropsEverySocketAndAnInsertFansOutToManySubscribers)
{
    std::vector<std::unique_ptr<WsClient>> sockets;
    for (int i = 0; i < 40; ++i) {
        sockets.push_back(connect());
        ASSERT_EQ(sockets.back()->join("realtime:n", alice.token, json::array({insertBinding(alice.devices[1].id)}), "1")["payload"]["status"], "ok");
    }
    const auto id = notify(alice, alice.devices[1].id);
    for (auto &ws : sockets) {
        const auto change = ws->nextOf("realtime:n", "postgres_changes");
        ASSERT_TRUE(change);
        EXPECT_EQ((*change)["payload"]["data"]["record"]["id"], id);
    }
    EXPECT_EQ(backend.server().realtime().connectionCount(), 40u);
    const auto r = backend.http().request("POST", "/__test/realtime/drop", "{}", {{"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["dropped"], 40);
    for (auto &ws : sockets)
        EXPECT_TRUE(ws->waitClosed());
}

TEST_F(Realtime, UnseenNotificationsAndMarkingSeenStayWithinTheAccount)
{
    const auto first = notify(alice, alice.devices[1].id, "one");
    const auto second = notify(alice, alice.devices[1].id, "two");
    const auto bobs = notify(bob, bob.devices[0].id);

    auto unseen = rpc("get_unseen_notifications", {{"p_device_id", alice.devices[1].id}}, alice.token);
    ASSERT_EQ(unseen.status, 200) << unseen.body;
    ASSERT_EQ(unseen.json().size(), 2u);
    EXPECT_EQ(unseen.json()[0]["id"], first);
    EXPECT_EQ(unseen.json()[1]["id"], second);
    EXPECT_EQ(unseen.json()[0]["title"], "one");
    EXPECT_TRUE(unseen.json()[0]["data"].is_object());

    // Another account's device: nothing; marking another account's row: no effect.
    EXPECT_EQ(rpc("get_unseen_notifications", {{"p_device_id", bob.devices[0].id}}, alice.token).json(), json::array());
    EXPECT_EQ(rpc("mark_notifications_seen", {{"p_notification_ids", {bobs, first}}}, alice.token).status, 204);
    EXPECT_EQ(rpc("get_unseen_notifications", {{"p_device_id", bob.devices[0].id}}, bob.token).json().size(), 1u);
    unseen = rpc("get_unseen_notifications", {{"p_device_id", alice.devices[1].id}}, alice.token);
    ASSERT_EQ(unseen.json().size(), 1u);
    EXPECT_EQ(unseen.json()[0]["id"], second);

    struct Case {
        const char *what;
        std::string name;
        json params;
        std::string token;
        int status;
    };
    const std::vector<Case> refusals = {
        {"signed out", "get_unseen_notifications", {{"p_device_id", alice.devices[1].id}}, "", 401},
        {"not a uuid", "get_unseen_notifications", {{"p_device_id", "x"}}, alice.token, 400},
        {"ids not a list", "mark_notifications_seen", {{"p_notification_ids", "x"}}, alice.token, 400},
        {"an id not a uuid", "mark_notifications_seen", {{"p_notification_ids", {second, 5}}}, alice.token, 400},
    };
    for (const auto &c : refusals)
        EXPECT_EQ(rpc(c.name, c.params, c.token).status, c.status) << c.what;
    // The refused list marked nothing, not even its good id.
    EXPECT_EQ(rpc("get_unseen_notifications", {{"p_device_id", alice.devices[1].id}}, alice.token).json().size(), 1u);
}

} // namespace
} // namespace velmora::server::testing
