// What a realtime socket may cost the server: hostile frames (each followed
// by a check that the server still answers HTTP and realtime), the caps of
// realtime sockets apart from the HTTP connection cap, the bindings a
// channel, a socket and an account may hold, the idle rule and an
// unfinished message's own limit, partly received messages in the memory
// budget, the bound of a socket's outgoing queue, and deliveries that leave
// the writer free for other accounts and serve one account's backlog in
// turn with the others' changes.

#include <utility>

#include "test_realtime_fixture.h"
#include "raw_connection.h"

#include "realtime/realtime_service.h"
#include "server/test_control.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <future>
#include <thread>

namespace velmora::server::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class RealtimeLimits : public RealtimeTest {
protected:
    void SetUp() override { start({}); }

    void start(const std::function<void(ServerOptions &)> &configure)
    {
        backend.start([&](ServerOptions &o) {
            o.multipartPartSize = kPartSize;
            if (configure)
                configure(o);
        });
        ensureDevicesTable();
        alice = account("alice", {"Laptop", "Phone"});
        bob = account("bob", {"Tablet"});
    }

    // The server answers: HTTP, and a new realtime socket's heartbeat.
    void expectServerAnswers(const std::string &after)
    {
        const auto r = backend.http().get("/auth/v1/.well-known/jwks.json");
        EXPECT_EQ(r.status, 200) << "HTTP after " << after;
        auto probe = connect();
        EXPECT_TRUE(probe->heartbeat("probe")) << "realtime after " << after;
    }

    HttpResult fileBugReport(const Account &a)
    {
        auto h = backend.headers(a.token);
        h.emplace_back("Content-Type", "application/json");
        return backend.http().request("POST", "/rest/v1/bug_reports",
                                      json({{"title", "Crash"}, {"description", "It fell over"}, {"image_paths", json::array()}, {"status", "pending"}}).dump(), h);
    }
};

TEST_F(RealtimeLimits, HostileFramesAreRefusedAndTheServerKeepsAnswering)
{
    const auto nested = [](std::size_t arrays) {
        return R"({"topic":"phoenix","event":"heartbeat","ref":"h","payload":{"x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}}";
    };
    // A heartbeat whose payload holds `n` empty objects: the frame counts
    // n + 11 values (the objects, the array, the payload, its key and the
    // message's four keys and three texts).
    const auto emptyObjects = [](std::size_t n) {
        std::string objects;
        objects.reserve(n * 3);
        for (std::size_t i = 0; i < n; ++i)
            objects += i ? ",{}" : "{}";
        return R"({"topic":"phoenix","event":"heartbeat","ref":"h","payload":{"x":[)" + objects + "]}}";
    };
    const auto nested2 = [](std::size_t arrays) {
        return R"([null,"h","phoenix","heartbeat",{"x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}]";
    };
    // A join with the public key alone asking for `n` bindings (as many as
    // fit in a frame under 1 MiB came to ~200 MiB a socket).
    const auto manyBindings = [](std::size_t n) {
        json changes = json::array();
        for (std::size_t i = 0; i < n; ++i)
            changes.push_back(notificationBinding("device-" + std::to_string(i)));
        return json({{"topic", "realtime:many"}, {"event", "phx_join"}, {"ref", "j"}, {"payload", WsClient::joinPayload("", changes)}}).dump();
    };
    struct Case {
        const char *what;
        std::string frame;
        std::string vsn = "1.0.0";
        bool binary = false;
        int closedWith = 0;             // the close code (-1: any); 0: the socket stays open
        std::string replyReason;        // the reply's error reason, when one is due
        bool heartbeatAnswered = false; // the frame is itself a heartbeat that is answered
    };
    const std::vector<Case> cases = {
        {"100,000 levels of nesting", nested(100'000), "1.0.0", false, 1007},
        {"65 levels of nesting", nested(63), "1.0.0", false, 1007},
        {"64 levels of nesting, the limit", nested(62), "1.0.0", false, 0, "", true},
        {"100,000 levels of nesting, 2.0.0", nested2(100'000), "2.0.0", false, 1007},
        // No message needs more values than a join of the most bindings a
        // channel may hold: 64 and 15 a binding, 1,564 at the default 100.
        {"one value more than the largest join may hold", emptyObjects(1'564 - 10), "1.0.0", false, 1007},
        {"as many values as the largest join may hold", emptyObjects(1'564 - 11), "1.0.0", false, 0, "", true},
        {"as many values as a body may hold", emptyObjects(100'000 - 11), "1.0.0", false, 1007},
        {"a frame over 1 MiB", R"({"topic":"phoenix","event":"heartbeat","ref":"h","payload":{"x":")" + std::string(1100 << 10, 'a') + "\"}}",
         // (closed with 1009, though the close frame may be lost to the
         // reset of a socket whose frame was left unread)
         "1.0.0", false, -1},
        {"a binary frame", std::string("\x00\x01\x02{\"topic\":", 12), "1.0.0", true},
        {"bad UTF-8", "{\"topic\":\"phoenix\",\"event\":\"heartbeat\",\"ref\":\"\xff\xfe\",\"payload\":{}}", "1.0.0", false, 1007},
        {"not JSON", "{\"topic\":", "1.0.0"},
        {"an unknown event", R"({"topic":"realtime:nowhere","event":"shout","ref":"u","payload":{}})", "1.0.0", false, 0, "unmatched topic"},
        {"a join of 7,500 bindings, more values than any message needs", manyBindings(7'500), "1.0.0", false, 1007},
        {"a join of 101 bindings", manyBindings(101), "1.0.0", false, 0,
         "PostgresChangesLimitReached: Too many postgres_changes bindings on this channel (at most 100)"},
        {"a join without a topic", R"({"event":"phx_join","ref":"j","payload":{}})", "1.0.0"},
        {"a join with a topic that is not text", R"({"topic":7,"event":"phx_join","ref":"j","payload":{}})", "1.0.0"},
        {"a join with an empty topic name", R"({"topic":"realtime:","event":"phx_join","ref":"j","payload":{}})", "1.0.0", false, 0, "TopicNameRequired: You must provide a topic name"},
        {"a join whose config is not an object", R"({"topic":"realtime:x","event":"phx_join","ref":"j","payload":{"config":[1,2]}})", "1.0.0"},
        {"a 2.0.0 message of four parts", R"([null,"j","realtime:x","phx_join"])", "2.0.0"},
        {"an object on a 2.0.0 socket", R"({"topic":"phoenix","event":"heartbeat","ref":"h","payload":{}})", "2.0.0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto ws = connect({.vsn = c.vsn});
        ws->sendText(c.frame, c.binary);
        if (c.closedWith) {
            ASSERT_TRUE(ws->waitClosed());
            if (c.closedWith > 0)
                EXPECT_EQ(ws->closeCode(), c.closedWith);
        } else {
            if (!c.replyReason.empty()) {
                const auto r = ws->next();
                ASSERT_TRUE(r);
                EXPECT_EQ((*r)["payload"]["status"], "error") << r->dump();
                EXPECT_EQ((*r)["payload"]["response"]["reason"], c.replyReason);
            }
            if (c.heartbeatAnswered) {
                const auto r = ws->next();
                ASSERT_TRUE(r);
                EXPECT_EQ((*r)["ref"], "h");
            }
            // The socket itself goes on.
            EXPECT_TRUE(ws->heartbeat("after"));
        }
        expectServerAnswers(c.what);
    }
    EXPECT_TRUE(eventually([&] { return backend.server().realtime().connectionCount() == 0; }));
    EXPECT_EQ(backend.server().realtime().bindingCount(), 0u);
}

class RealtimeCaps : public RealtimeLimits {
protected:
    void SetUp() override
    {
        start([](ServerOptions &o) {
            o.maxConnections = 3;
            o.realtimeMaxSockets = 24;
            o.realtimeMaxSocketsPerClient = 6;
            // Each cap a number of its own, so that one read for another shows.
            o.realtimeMaxSocketsPerAccount = 2;
            o.realtimeMaxAnonSockets = 8;
        });
    }

    std::vector<std::unique_ptr<WsClient>> sockets(int n, const std::string &source = {})
    {
        std::vector<std::unique_ptr<WsClient>> open;
        for (int i = 0; i < n; ++i)
            open.push_back(connect({.source = source}));
        return open;
    }
    static inline const std::string kAccountFull = "TooManyConnections: Too many realtime connections for this account";
    static inline const std::string kAnonFull = "TooManyConnections: Too many realtime connections with the public key";
    static inline const std::string kAnonShareFull = "TooManyConnections: Too many realtime connections with the public key from this client address";
};

TEST_F(RealtimeCaps, SocketsHaveCapsOfTheirOwnAndHttpKeepsAnswering)
{
    // Twice the HTTP cap in realtime sockets: HTTP answers beside them.
    std::vector<std::unique_ptr<WsClient>> open;
    for (int i = 0; i < 6; ++i)
        open.push_back(connect());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(backend.http().get("/auth/v1/.well-known/jwks.json").status, 200) << i;

    // One more from the same client address is refused; another address may.
    const auto fromSame = WsClient::refusal(backend.server().port(), backend.anonKey());
    EXPECT_EQ(fromSame.first, 429);
    EXPECT_EQ(json::parse(fromSame.second, nullptr, false), json({{"error", "Too many realtime connections from this client address"}}));
    // Another address its six too, which fills the shared half; then every
    // other address gets one from the reserve.
    for (int i = 0; i < 6; ++i)
        open.push_back(connect({.source = "127.0.0.2"}));
    for (int i = 0; i < 12; ++i)
        open.push_back(connect({.source = "127.0.0." + std::to_string(3 + i)}));
    // Past the server's cap, whatever the address.
    const auto overall = WsClient::refusal(backend.server().port(), backend.anonKey(), {.source = "127.0.0.15"});
    EXPECT_EQ(overall.first, 429);
    EXPECT_EQ(json::parse(overall.second, nullptr, false), json({{"error", "Too many connected users"}}));
    EXPECT_TRUE(open[0]->heartbeat("1"));

    // One account's channels on at most two sockets; more channels on those
    // two are fine, another account is not counted with it.
    const json none = json::array();
    ASSERT_EQ(open[0]->join("realtime:a", alice.token, none, "1")["payload"]["status"], "ok");
    ASSERT_EQ(open[1]->join("realtime:a", alice.token, none, "1")["payload"]["status"], "ok");
    ASSERT_EQ(open[1]->join("realtime:b", alice.token, none, "2")["payload"]["status"], "ok");
    const auto third = open[2]->join("realtime:a", alice.token, none, "1");
    EXPECT_EQ(third["payload"]["status"], "error");
    EXPECT_EQ(third["payload"]["response"]["reason"], "TooManyConnections: Too many realtime connections for this account");
    ASSERT_EQ(open[2]->join("realtime:a", bob.token, none, "2")["payload"]["status"], "ok");
    // A socket that left its last channel of the account, or closed, frees its place.
    open[1]->send({{"topic", "realtime:a"}, {"event", "phx_leave"}, {"payload", json::object()}, {"ref", "3"}});
    ASSERT_TRUE(open[1]->nextOf("realtime:a", "phx_close"));
    EXPECT_EQ(open[2]->join("realtime:c", alice.token, none, "3")["payload"]["status"], "error");
    open[1]->send({{"topic", "realtime:b"}, {"event", "phx_leave"}, {"payload", json::object()}, {"ref", "4"}});
    ASSERT_TRUE(open[1]->nextOf("realtime:b", "phx_close"));
    EXPECT_EQ(open[2]->join("realtime:c", alice.token, none, "4")["payload"]["status"], "ok");
    open[0].reset();
    EXPECT_TRUE(eventually([&] { return backend.server().realtime().connectionCount() == 23; }));
    EXPECT_EQ(open[3]->join("realtime:a", alice.token, none, "1")["payload"]["status"], "ok");
}

TEST_F(RealtimeCaps, ChannelsOfThePublicKeyAloneHaveACapOfTheirOwnAndOneAddressAShareOfIt)
{
    // Joined without a token, a channel stands for the socket's public key:
    // such channels are on at most eight sockets, however many accounts
    // there are. One client address holds at most two (a quarter) of them,
    // fewer as more addresses hold some, and half are kept for addresses
    // that hold none.
    const json none = json::array();
    const auto reason = [&](WsClient &ws, const std::string &topic, const std::string &token, const std::string &ref) {
        const auto r = ws.join(topic, token, none, ref);
        return r["payload"]["status"] == "ok" ? std::string("ok") : r["payload"]["response"]["reason"].get<std::string>();
    };
    auto first = sockets(3);
    ASSERT_EQ(reason(*first[0], "realtime:a", "", "1"), "ok");
    ASSERT_EQ(reason(*first[1], "realtime:a", "", "1"), "ok");
    ASSERT_EQ(reason(*first[1], "realtime:b", "", "2"), "ok");
    EXPECT_EQ(reason(*first[2], "realtime:a", "", "1"), kAnonShareFull);

    // A second address takes its two: the shared half is full. Then each
    // address gets one from the reserve, up to the eight in all.
    std::vector<std::unique_ptr<WsClient>> others;
    for (const char *source : {"127.0.0.2", "127.0.0.3"}) {
        auto two = sockets(2, source);
        ASSERT_EQ(reason(*two[0], "realtime:a", "", "1"), "ok") << source;
        EXPECT_EQ(reason(*two[1], "realtime:a", "", "1"), std::string(source) == "127.0.0.2" ? "ok" : kAnonShareFull) << source;
        for (auto &ws : two)
            others.push_back(std::move(ws));
    }
    for (const char *source : {"127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
        others.push_back(connect({.source = source}));
        ASSERT_EQ(reason(*others.back(), "realtime:a", "", "1"), "ok") << source;
    }
    auto late = connect({.source = "127.0.0.7"});
    EXPECT_EQ(reason(*late, "realtime:a", "", "1"), kAnonFull);

    // Accounts are not counted with it.
    ASSERT_EQ(reason(*first[2], "realtime:u", alice.token, "2"), "ok");
    // A socket that leaves its last such channel frees its place...
    first[0]->send({{"topic", "realtime:a"}, {"event", "phx_leave"}, {"payload", json::object()}, {"ref", "2"}});
    ASSERT_TRUE(first[0]->nextOf("realtime:a", "phx_close"));
    EXPECT_EQ(reason(*late, "realtime:a", "", "2"), "ok");
    auto later = connect({.source = "127.0.0.8"});
    EXPECT_EQ(reason(*later, "realtime:a", "", "1"), kAnonFull);
    // ...and so does one that closes.
    others[0].reset();
    ASSERT_TRUE(eventually([&] { return backend.server().realtime().connectionCount() == 11; }));
    EXPECT_EQ(reason(*later, "realtime:a", "", "2"), "ok");
}

// Realtime sockets are shared by client address as HTTP connections are:
// sixteen addresses opening far more than they may leave room for a newcomer.
class RealtimeSocketPool : public RealtimeLimits {
protected:
    void SetUp() override
    {
        start([](ServerOptions &o) {
            o.realtimeMaxSockets = 40;
            o.realtimeMaxSocketsPerClient = 10;
        });
    }
};

TEST_F(RealtimeSocketPool, SixteenAddressesHoldingAllTheyMayLeaveRoomForANewcomer)
{
    std::vector<std::unique_ptr<WsClient>> open;
    int opened = 0;
    for (int a = 0; a < 16; ++a) {
        const auto source = "127.0.0." + std::to_string(10 + a);
        int fromAddress = 0;
        for (int i = 0; i < 10; ++i) {
            try {
                open.push_back(connect({.source = source}));
                ++fromAddress;
            } catch (const boost::system::system_error &) {
                // refused: the address holds its share
            }
        }
        // The first two take their ten, the shared half; the others one each
        // from the reserve.
        EXPECT_EQ(fromAddress, a < 2 ? 10 : 1) << source;
        opened += fromAddress;
    }
    EXPECT_EQ(opened, 34);
    EXPECT_EQ(backend.server().realtime().connectionCount(), 34u);
    auto newcomer = connect({.source = "127.0.0.99"});
    EXPECT_TRUE(newcomer->heartbeat("1"));
}

// With the public key's sockets shared by address, four addresses holding
// their quarter no longer shut everyone else out: sixteen addresses holding
// all they may still leave a place for a newcomer.
class RealtimeAnonPool : public RealtimeLimits {
protected:
    void SetUp() override
    {
        start([](ServerOptions &o) { o.realtimeMaxAnonSockets = 40; });
    }
};

TEST_F(RealtimeAnonPool, SixteenAddressesHoldingAllTheyMayLeaveRoomForANewcomer)
{
    const json none = json::array();
    std::vector<std::unique_ptr<WsClient>> open;
    int joined = 0;
    for (int a = 0; a < 16; ++a) {
        const auto source = "127.0.0." + std::to_string(10 + a);
        int fromAddress = 0;
        for (int i = 0; i < 10; ++i) {
            open.push_back(connect({.source = source}));
            fromAddress += open.back()->join("realtime:a", "", none, "1")["payload"]["status"] == "ok";
        }
        // The first two take their quarter (ten), the shared half; the
        // others one each from the reserve.
        EXPECT_EQ(fromAddress, a < 2 ? 10 : 1) << source;
        joined += fromAddress;
    }
    EXPECT_EQ(joined, 34);
    auto newcomer = connect({.source = "127.0.0.99"});
    EXPECT_EQ(newcomer->join("realtime:a", "", none, "1")["payload"]["status"], "ok");
}

TEST_F(RealtimeCaps, AChannelWhoseTokenMovesToAnotherAccountGivesUpItsPlace)
{
    auto open = sockets(4);
    const json none = json::array();
    ASSERT_EQ(open[0]->join("realtime:a", alice.token, none, "1")["payload"]["status"], "ok");
    ASSERT_EQ(open[1]->join("realtime:a", alice.token, none, "1")["payload"]["status"], "ok");
    ASSERT_EQ(open[2]->join("realtime:a", alice.token, none, "1")["payload"]["response"]["reason"], kAccountFull);

    // Socket 0's only channel of alice's now runs on bob's token (no reply;
    // the heartbeat after it is answered once it was handled).
    open[0]->send({{"topic", "realtime:a"}, {"event", "access_token"}, {"payload", {{"access_token", bob.token}}}, {"ref", "2"}});
    ASSERT_TRUE(open[0]->heartbeat("3"));
    // Alice may open her second socket again, and is then at her cap once more...
    EXPECT_EQ(open[2]->join("realtime:a", alice.token, none, "2")["payload"]["status"], "ok");
    EXPECT_EQ(open[3]->join("realtime:a", alice.token, none, "1")["payload"]["response"]["reason"], kAccountFull);
    // ...while socket 0 counts for bob: one more of his, and he is at his.
    EXPECT_EQ(open[3]->join("realtime:b", bob.token, none, "2")["payload"]["status"], "ok");
    EXPECT_EQ(open[1]->join("realtime:b", bob.token, none, "2")["payload"]["response"]["reason"], kAccountFull);
}

class RealtimeBindings : public RealtimeLimits {
protected:
    void SetUp() override
    {
        start([](ServerOptions &o) {
            o.realtimeMaxBindingsPerChannel = 4;
            o.realtimeMaxBindingsPerSocket = 10;
        });
    }
    // The id of a device that is no one's.
    static std::string nowhereDevice(int i) { return "00000000-0000-4000-8000-" + std::to_string(100000000000LL + i); }
    // `n` bindings on devices that are no one's: they match no row.
    static json nowhere(int n, int from = 0)
    {
        json changes = json::array();
        for (int i = from; i < from + n; ++i)
            changes.push_back(notificationBinding(nowhereDevice(i)));
        return changes;
    }
};

TEST_F(RealtimeBindings, BindingsAreBoundPerChannelAndPerSocketAndLeaveWithTheirSocket)
{
    auto ws = connect();
    auto other = connect();
    ASSERT_EQ(other->join("realtime:x", alice.token, nowhere(4, 100), "1")["payload"]["status"], "ok");

    // Alice's own device among bindings that match nothing, and all her
    // rows of the table: a change of hers matches the second and the third.
    json own = nowhere(1, 50);
    own.push_back(notificationBinding(alice.devices[1].id));
    own.push_back({{"event", "INSERT"}, {"schema", "public"}, {"table", "realtime_notifications"}});
    const std::string perChannel = "PostgresChangesLimitReached: Too many postgres_changes bindings on this channel (at most 4)";
    const std::string perSocket = "PostgresChangesLimitReached: Too many postgres_changes bindings on this socket (at most 10)";
    struct Step {
        const char *what;
        std::string topic;
        json changes;
        std::string refusal;    // empty: joined
        std::size_t held;       // bindings held over both sockets after it
    };
    const std::vector<Step> steps = {
        {"five on one channel", "realtime:a", nowhere(5), perChannel, 4},
        {"four, the channel's limit", "realtime:a", nowhere(4), "", 8},
        {"four more", "realtime:b", nowhere(4, 10), "", 12},
        {"three more would pass the socket's limit", "realtime:c", nowhere(3, 20), perSocket, 12},
        {"two, up to the socket's limit", "realtime:c", nowhere(2, 20), "", 14},
        {"a again with three: its four no longer count", "realtime:a", own, "", 13},
        {"then one more fits", "realtime:d", nowhere(1, 30), "", 14},
        {"and then none", "realtime:e", nowhere(1, 40), perSocket, 14},
    };
    json ids;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        const auto reply = ws->join(step.topic, alice.token, step.changes, step.topic);
        if (step.refusal.empty()) {
            ASSERT_EQ(reply["payload"]["status"], "ok") << reply.dump();
            if (step.changes == own)
                ids = reply["payload"]["response"]["postgres_changes"];
        } else {
            EXPECT_EQ(reply["payload"]["response"]["reason"], step.refusal) << reply.dump();
        }
        EXPECT_EQ(backend.server().realtime().bindingCount(), step.held);
    }

    // A change reaches the bindings that match it, in the join's order, and
    // nothing else.
    const auto row = notify(alice, alice.devices[1].id);
    const auto change = ws->nextOf("realtime:a", "postgres_changes");
    ASSERT_TRUE(change);
    EXPECT_EQ((*change)["payload"]["data"]["record"]["id"], row);
    EXPECT_EQ((*change)["payload"]["ids"], json::array({ids[1]["id"], ids[2]["id"]}));
    // A second change comes once the first was offered to every socket;
    // the other one, whose bindings name other devices, had none of it (a
    // heartbeat's reply comes after anything sent to it before).
    notify(alice, alice.devices[1].id);
    ASSERT_TRUE(ws->nextOf("realtime:a", "postgres_changes"));
    other->send({{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", json::object()}, {"ref", "h"}});
    std::vector<json> skipped;
    ASSERT_TRUE(other->nextOf("phoenix", "phx_reply", &skipped));
    for (const auto &f : skipped)
        EXPECT_NE(f["event"], "postgres_changes") << f.dump();

    // Leaving, and closing, give the bindings up.
    ws->send({{"topic", "realtime:b"}, {"event", "phx_leave"}, {"payload", json::object()}, {"ref", "l"}});
    ASSERT_TRUE(ws->nextOf("realtime:b", "phx_close"));
    EXPECT_EQ(backend.server().realtime().bindingCount(), 10u);
    ws.reset();
    EXPECT_TRUE(eventually([&] { return backend.server().realtime().bindingCount() == 4; }));
    other.reset();
    EXPECT_TRUE(eventually([&] { return backend.server().realtime().bindingCount() == 0; }));
}

TEST_F(RealtimeBindings, BindingsThatShareAKeyLeaveTogetherAndAnInListTakesAPlacePerItem)
{
    auto ws = connect();
    const auto leave = [&](const std::string &topic) {
        ws->send({{"topic", topic}, {"event", "phx_leave"}, {"payload", json::object()}, {"ref", "l" + topic}});
        ASSERT_TRUE(ws->nextOf(topic, "phx_close"));
    };
    // Two events on one device, and two on the whole table: the platform's
    // clients send one binding per event.
    const auto whole = [](const char *event) { return json{{"event", event}, {"schema", "public"}, {"table", "realtime_notifications"}}; };
    const json shared = json::array({notificationBinding(alice.devices[1].id, "INSERT"), notificationBinding(alice.devices[1].id, "UPDATE"),
                                     whole("INSERT"), whole("DELETE")});
    ASSERT_EQ(ws->join("realtime:shared", alice.token, shared, "1")["payload"]["status"], "ok");
    EXPECT_EQ(backend.server().realtime().bindingCount(), 4u);
    leave("realtime:shared");
    EXPECT_EQ(backend.server().realtime().bindingCount(), 0u);

    // An `in` filter of n devices takes n of the socket's ten places.
    const auto among = [](int n) {
        std::string list;
        for (int i = 0; i < n; ++i)
            list += (i ? "," : "") + nowhereDevice(i);
        json b = notificationBinding("");
        b["filter"] = "device_id=in.(" + list + ")";
        return b;
    };
    const std::string perSocket = "PostgresChangesLimitReached: Too many postgres_changes bindings on this socket (at most 10)";
    json eight = nowhere(1, 50);
    eight.push_back(among(8));
    ASSERT_EQ(ws->join("realtime:in", alice.token, eight, "2")["payload"]["status"], "ok");
    EXPECT_EQ(backend.server().realtime().bindingCount(), 2u);
    EXPECT_EQ(ws->join("realtime:more", alice.token, nowhere(2, 60), "3")["payload"]["response"]["reason"], perSocket);
    ASSERT_EQ(ws->join("realtime:more", alice.token, nowhere(1, 60), "4")["payload"]["status"], "ok");
    // The same topic again: its own nine places no longer count.
    EXPECT_EQ(ws->join("realtime:in", alice.token, json::array({among(10)}), "5")["payload"]["response"]["reason"], perSocket);
    ASSERT_EQ(ws->join("realtime:in", alice.token, json::array({among(9)}), "6")["payload"]["status"], "ok");
    EXPECT_EQ(backend.server().realtime().bindingCount(), 2u);
    leave("realtime:in");
    leave("realtime:more");
    EXPECT_EQ(backend.server().realtime().bindingCount(), 0u);
}

class RealtimeUnnarrowed : public RealtimeLimits {
protected:
    static constexpr int kBound = 150;
    void SetUp() override
    {
        start([](ServerOptions &o) { o.realtimeMaxUnnarrowedBindingsPerAccount = kBound; });
    }
    static std::string uuid(int i) { return "00000000-0000-4000-8000-" + std::to_string(100000000000LL + i); }
    // `n` bindings that no filter value narrows, of every kind in turn: no
    // filter, neq, lt, lte, gt, gte.
    static json unnarrowed(int n)
    {
        static const std::vector<std::string> ops = {"", "neq", "lt", "lte", "gt", "gte"};
        json changes = json::array();
        for (int i = 0; i < n; ++i) {
            json b = {{"event", "INSERT"}, {"schema", "public"}, {"table", "realtime_notifications"}};
            if (const auto &op = ops[i % ops.size()]; !op.empty())
                b["filter"] = "id=" + op + "." + uuid(i);
            changes.push_back(std::move(b));
        }
        return changes;
    }
    // `n` bindings that a filter value narrows (eq, and in).
    static json narrowed(int n)
    {
        json changes = json::array();
        for (int i = 0; i < n; ++i)
            changes.push_back({{"event", "INSERT"}, {"schema", "public"}, {"table", "realtime_notifications"},
                               {"filter", i % 2 ? "id=eq." + uuid(i) : "id=in.(" + uuid(i) + "," + uuid(i + 1000) + ")"}});
        return changes;
    }
};

TEST_F(RealtimeUnnarrowed, BindingsNoFilterValueNarrowsAreBoundPerAccountOverItsSockets)
{
    const std::string full = "PostgresChangesLimitReached: Too many postgres_changes bindings without an eq or in filter for this account (at most " +
                             std::to_string(kBound) + ")";
    const auto status = [](const json &reply) { return reply["payload"]["status"].get<std::string>(); };
    const auto reason = [](const json &reply) { return reply["payload"]["response"].value("reason", std::string()); };
    auto first = connect();
    auto second = connect();
    auto third = connect();
    ASSERT_EQ(status(first->join("realtime:a", alice.token, unnarrowed(100), "1")), "ok");
    // Past the account's bound on another socket: refused; up to it: taken.
    EXPECT_EQ(reason(second->join("realtime:b", alice.token, unnarrowed(51), "2")), full);
    EXPECT_EQ(status(second->join("realtime:b", alice.token, unnarrowed(50), "3")), "ok");
    // Bindings a value narrows do not count; another account has a bound of its own.
    EXPECT_EQ(status(second->join("realtime:c", alice.token, narrowed(100), "4")), "ok");
    EXPECT_EQ(status(third->join("realtime:a", bob.token, unnarrowed(100), "5")), "ok");
    // A channel joined again counts its new bindings only.
    EXPECT_EQ(status(first->join("realtime:a", alice.token, unnarrowed(100), "6")), "ok");
    EXPECT_EQ(reason(first->join("realtime:d", alice.token, unnarrowed(1), "7")), full);
    // A channel that leaves gives its room back.
    first->send({{"topic", "realtime:a"}, {"event", "phx_leave"}, {"payload", json::object()}, {"ref", "8"}});
    ASSERT_TRUE(first->nextOf("realtime:a", "phx_close"));
    EXPECT_EQ(status(first->join("realtime:d", alice.token, unnarrowed(100), "9")), "ok");
    // A channel whose token moves to an account at its bound ends.
    third->send({{"topic", "realtime:a"}, {"event", "access_token"}, {"payload", {{"access_token", alice.token}}}, {"ref", "10"}});
    std::optional<json> ended;
    do
        ended = third->nextOf("realtime:a", "system");   // (after the join's own confirmation)
    while (ended && (*ended)["payload"]["status"] == "ok");
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["payload"]["status"], "error");
    EXPECT_EQ((*ended)["payload"]["message"], full.substr(full.find(": ") + 2));
    EXPECT_TRUE(third->nextOf("realtime:a", "phx_close"));
    // And all of it leaves with the sockets.
    first.reset();
    second.reset();
    third.reset();
    EXPECT_TRUE(eventually([&] { return backend.server().realtime().bindingCount() == 0; }));
    auto again = connect();
    EXPECT_EQ(status(again->join("realtime:a", alice.token, unnarrowed(kBound / 2), "1")), "ok");
    EXPECT_EQ(status(again->join("realtime:b", alice.token, unnarrowed(kBound / 2), "2")), "ok");
}

TEST_F(RealtimeLimits, OneAccountsBacklogDoesNotHoldBackAnotherAccountsChange)
{
    // One socket: a channel of alice's with bindings that each of her
    // changes walks (filters on other devices), and a channel of dora's.
    const auto dora = account("dora", {"Laptop", "Phone"});
    auto ws = connect();
    json many = json::array();
    for (int i = 0; i < 100; ++i)
        many.push_back({{"event", "INSERT"}, {"schema", "public"}, {"table", "realtime_notifications"},
                        {"filter", "device_id=neq.00000000-0000-4000-8000-" + std::to_string(100000000000LL + i)}});
    ASSERT_EQ(ws->join("realtime:alice", alice.token, many, "1")["payload"]["status"], "ok");
    ASSERT_TRUE(ws->nextOf("realtime:alice", "system"));
    ASSERT_EQ(ws->join("realtime:dora", dora.token, json::array({notificationBinding(dora.devices[1].id)}), "2")["payload"]["status"], "ok");
    ASSERT_TRUE(ws->nextOf("realtime:dora", "system"));

    // Alice's first change is held on its way; her backlog and then dora's
    // change are committed behind it.
    backend.server().testControl().holdRealtimeDelivery(true);
    struct Release {
        BackendFixture &backend;
        ~Release() { backend.server().testControl().holdRealtimeDelivery(false); }
    } release{backend};
    constexpr int kBacklog = 30;
    const auto before = backend.server().realtime().capturedChanges();
    notify(alice, alice.devices[1].id);
    ASSERT_TRUE(eventually([&] { return backend.server().testControl().realtimeDeliveryWaiting() == 1; }));
    for (int i = 0; i < kBacklog; ++i)
        notify(alice, alice.devices[1].id);
    const auto doras = notify(dora, dora.devices[1].id);
    // (Read from the log and queued, as the delivery alone is held.)
    ASSERT_TRUE(eventually([&] { return backend.server().realtime().capturedChanges() == before + kBacklog + 2; }));
    backend.server().testControl().holdRealtimeDelivery(false);

    // Dora's change comes in turn with alice's, not after all of them; and
    // all of alice's come.
    int aliceBefore = -1, aliceAll = 0;
    while (aliceAll < kBacklog + 1 || aliceBefore < 0) {
        const auto f = ws->next();
        ASSERT_TRUE(f) << aliceAll << " of alice's changes came, dora's " << (aliceBefore < 0 ? "not" : "too");
        if ((*f)["event"] != "postgres_changes")
            continue;
        if ((*f)["topic"] == "realtime:dora") {
            EXPECT_EQ((*f)["payload"]["data"]["record"]["id"], doras);
            aliceBefore = aliceAll;
        } else {
            EXPECT_EQ((*f)["payload"]["ids"].size(), 100u);
            ++aliceAll;
        }
    }
    EXPECT_LT(aliceBefore, kBacklog / 2) << "dora's change waited for alice's backlog";
    EXPECT_EQ(aliceAll, kBacklog + 1);
}

class RealtimeIdle : public RealtimeLimits {
protected:
    // The beats come every fiftieth of the idle time: a busy machine would
    // have to hold one back by almost the whole idle time to close a socket
    // that shows its life.
    static constexpr int kIdleMs = 5000;
    static constexpr auto kBeat = std::chrono::milliseconds(kIdleMs / 50);
    void SetUp() override
    {
        start([](ServerOptions &o) {
            o.maxConnections = 4;
            o.realtimeIdleTimeoutMs = kIdleMs;
        });
    }
};

TEST_F(RealtimeIdle, ASocketThatSendsNothingIsClosedAndAnySignOfLifeKeepsOneOpen)
{
    // Each way a client shows it is there: the protocol's heartbeat, a
    // websocket ping, an unasked pong (a one-way keep-alive).
    struct Way {
        const char *what;
        std::function<bool(WsClient &, int)> beat;
    };
    const std::vector<Way> ways = {
        {"heartbeats", [](WsClient &ws, int n) { return ws.heartbeat(std::to_string(n)); }},
        {"pings", [](WsClient &ws, int) { return ws.ping(), true; }},
        {"pongs", [](WsClient &ws, int) { return ws.pong(), true; }},
    };
    auto silent = connect();
    std::vector<std::unique_ptr<WsClient>> alive;
    for (std::size_t i = 0; i < ways.size(); ++i)
        alive.push_back(connect());
    ASSERT_EQ(alive[0]->join("realtime:n", alice.token, json::array({notificationBinding(alice.devices[1].id)}), "j")["payload"]["status"], "ok");
    const auto beatAll = [&](int n) {
        for (std::size_t i = 0; i < ways.size(); ++i)
            ASSERT_TRUE(ways[i].beat(*alive[i], n)) << ways[i].what;
    };
    // A sign of life every fiftieth of the idle time keeps each socket,
    // while the silent one is closed by the server...
    int beats = 0;
    while (!silent->waitClosed(kBeat)) {
        beatAll(++beats);
        ASSERT_LT(beats, 4 * 50) << "the silent socket was never closed";
    }
    // ...and they stay for one and a half idle times more.
    for (int i = 0; i < 3 * 50 / 2; ++i) {
        std::this_thread::sleep_for(kBeat);
        beatAll(++beats);
    }
    for (std::size_t i = 0; i < ways.size(); ++i) {
        EXPECT_FALSE(alive[i]->waitClosed(0ms)) << ways[i].what;
        EXPECT_TRUE(alive[i]->heartbeat("check")) << ways[i].what;
    }
    notify(alice, alice.devices[1].id);
    EXPECT_TRUE(alive[0]->nextOf("realtime:n", "postgres_changes"));
    EXPECT_EQ(backend.http().get("/auth/v1/.well-known/jwks.json").status, 200);
    EXPECT_TRUE(eventually([&] { return backend.server().realtime().connectionCount() == ways.size(); }));
}

class RealtimeMessages : public RealtimeLimits {
protected:
    static constexpr int kIdleMs = 2000;
    static constexpr std::size_t kPerClient = 3 << 20;
    void SetUp() override
    {
        start([](ServerOptions &o) {
            o.realtimeIdleTimeoutMs = kIdleMs;
            o.maxBufferedBodies = 8 << 20;
            o.maxBufferedBodiesPerClient = kPerClient;
        });
    }
};

TEST_F(RealtimeMessages, AnUnfinishedMessageEndsWithinTheIdleTimeWhateverComesAfterItsFirstPart)
{
    // Each way a client could keep a message begun open, on a socket of its
    // own: pings, further small parts of the message every quarter of the
    // idle time, and both. Beats every fortieth of the idle time keep an
    // idle socket (see the idle test), not one that holds a message begun.
    // Its bytes are held with the bodies in memory while it waits.
    struct Way {
        const char *what;
        std::function<void(WsClient &, int)> beat;
    };
    const std::vector<Way> ways = {
        {"pings", [](WsClient &ws, int) { ws.ping(); }},
        {"parts every quarter of the idle time",
         [](WsClient &ws, int n) {
             if (n % 10 == 0)
                 ws.sendFragment(std::string(16, ' '));
         }},
        {"parts and pings",
         [](WsClient &ws, int n) {
             if (n % 10 == 0)
                 ws.sendFragment(std::string(16, ' '));
             else
                 ws.ping();
         }},
    };
    std::vector<std::unique_ptr<WsClient>> sockets;
    for (std::size_t i = 0; i < ways.size(); ++i) {
        sockets.push_back(connect());
        sockets.back()->sendFragment(std::string(100 << 10, ' '));
    }
    bool counted = false;
    std::vector<bool> closed(ways.size(), false);
    for (int beats = 1; std::find(closed.begin(), closed.end(), false) != closed.end(); ++beats) {
        counted = counted || backend.server().bodiesInMemory() >= (100u << 10);
        for (std::size_t i = 0; i < ways.size(); ++i) {
            if (!closed[i] && !(closed[i] = sockets[i]->waitClosed(std::chrono::milliseconds(kIdleMs / 40 / ways.size()))))
                ways[i].beat(*sockets[i], beats);
        }
        for (std::size_t i = 0; i < ways.size(); ++i)
            ASSERT_TRUE(closed[i] || beats < 40 * 15) << ways[i].what << " kept the unfinished message for fifteen idle times";
    }
    EXPECT_TRUE(counted) << "the messages' bytes were not counted while they were held";
    EXPECT_TRUE(eventually([&] { return backend.server().bodiesInMemory() == 0; }));
    EXPECT_TRUE(eventually([&] { return backend.server().realtime().connectionCount() == 0; }));
    expectServerAnswers("an unfinished message");
}

TEST_F(RealtimeMessages, AFinishedMessageGivesBackItsBytesWhileItsSocketStays)
{
    backend.server().registerFunction("size", [](Server &, const FunctionRequest &r) {
        return FunctionResponse{200, {{"bytes", r.rawBody.size()}}, {}};
    });
    // A heartbeat of 900 KiB, sent whole and answered: the socket stays open,
    // and what its address holds in memory returns to nothing.
    auto ws = connect();
    ws->send({{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", {{"pad", std::string(900 << 10, 'x')}}}, {"ref", "large"}});
    const auto reply = ws->nextOf("phoenix", "phx_reply");
    ASSERT_TRUE(reply && (*reply)["ref"] == "large") << "the large message was not answered";
    EXPECT_TRUE(eventually([&] { return backend.server().bodiesInMemoryFrom("127.0.0.1") == 0; }))
        << "held after the message was read: " << backend.server().bodiesInMemoryFrom("127.0.0.1");
    EXPECT_FALSE(ws->waitClosed(0ms));
    // A body of the address's whole share is then taken beside the socket.
    RawConnection body(backend, "127.0.0.1");
    body.send("POST /functions/v1/size HTTP/1.1\r\nHost: x\r\napikey: " + backend.anonKey() + "\r\nAuthorization: Bearer " + backend.anonKey()
              + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kPerClient) + "\r\n\r\n" + std::string(kPerClient, ' '));
    const auto answer = body.readAnswer();
    EXPECT_NE(answer.find("{\"bytes\":" + std::to_string(kPerClient) + "}"), std::string::npos) << answer.substr(0, 300);
    EXPECT_TRUE(ws->heartbeat("after"));
}

TEST_F(RealtimeMessages, PartlyReceivedMessagesCountWithTheBodiesInMemory)
{
    // Six sockets of one address each begin a message of 700 KiB: the ones
    // that fit in the address's share are held (and counted), the rest are
    // closed with 1013 "try again later". Nothing is held once they go.
    std::vector<std::unique_ptr<WsClient>> sockets;
    for (int i = 0; i < 6; ++i) {
        sockets.push_back(connect());
        sockets.back()->sendFragment(std::string(700 << 10, ' '));
    }
    // The sockets still open hold what they sent, counted.
    std::size_t refused = 0;
    ASSERT_TRUE(eventually([&] {
        refused = 0;
        for (auto &ws : sockets)
            refused += ws->waitClosed(0ms);
        return refused > 0 && backend.server().bodiesInMemoryFrom("127.0.0.1") >= (6 - refused) * (700u << 10);
    })) << "held: " << backend.server().bodiesInMemoryFrom("127.0.0.1") << " bytes, " << refused << " sockets refused";
    for (auto &ws : sockets)
        if (ws->waitClosed(0ms))
            EXPECT_EQ(ws->closeCode(), 1013);
    EXPECT_LE(backend.server().bodiesInMemoryFrom("127.0.0.1"), kPerClient);
    EXPECT_GE(6 - refused, 1u);
    // A request body still fits beside them once they are gone.
    sockets.clear();
    EXPECT_TRUE(eventually([&] { return backend.server().bodiesInMemory() == 0; }));
    EXPECT_EQ(fileBugReport(alice).status, 201);
}

// Messages sent in parts, with time enough between them for a loaded
// machine: the unfinished message's own limit is not what is tested here.
class RealtimeMessagesInParts : public RealtimeLimits {
protected:
    static constexpr std::size_t kPerClient = 3 << 20;
    void SetUp() override
    {
        start([](ServerOptions &o) {
            o.realtimeIdleTimeoutMs = 120000;
            o.maxBufferedBodies = 8 << 20;
            o.maxBufferedBodiesPerClient = kPerClient;
        });
    }
};

TEST_F(RealtimeMessagesInParts, MessagesBegunSideBySideAreHeldWholeOrRefusedNotAllRefusedHalfWay)
{
    // Six sockets of one address each send the first 300 KiB of a 700 KiB
    // heartbeat, one after the other, and then all send the rest. Room for
    // what a message still needs is taken when its part announces it, so
    // at least one of them ends and is answered; were each buffer grown by
    // doubling, the six first parts would fill the address's 3 MiB share
    // and every message would be refused before its end.
    constexpr std::size_t kFirst = 300 << 10, kRest = 400 << 10;
    std::vector<std::unique_ptr<WsClient>> sockets;
    for (int i = 0; i < 6; ++i) {
        const std::size_t before = backend.server().bodiesInMemoryFrom("127.0.0.1");
        sockets.push_back(connect());
        std::string first = json({{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", json::object()}, {"ref", std::to_string(i)}}).dump();
        first.pop_back();   // the object goes on in the last part
        first.resize(kFirst, ' ');
        sockets.back()->sendFragment(first);
        // Read by the server (and held) before the next socket begins.
        ASSERT_TRUE(eventually([&] { return backend.server().bodiesInMemoryFrom("127.0.0.1") >= before + kFirst || sockets.back()->waitClosed(0ms); }))
            << i;
    }
    for (auto &ws : sockets) {
        std::string rest(kRest, ' ');
        rest.back() = '}';
        ws->sendLastFragment(rest);
    }
    std::size_t answered = 0;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        const auto reply = sockets[i]->nextOf("phoenix", "phx_reply");
        if (reply) {
            EXPECT_EQ((*reply)["ref"], std::to_string(i));
            ++answered;
        } else {
            EXPECT_EQ(sockets[i]->closeCode(), 1013) << i;
        }
    }
    EXPECT_GE(answered, 1u) << "every message was refused half-way";
    sockets.clear();
    EXPECT_TRUE(eventually([&] { return backend.server().bodiesInMemory() == 0; }));
}

class RealtimeQueue : public RealtimeLimits {
protected:
    static constexpr std::size_t kBound = 1 << 20;
    void SetUp() override
    {
        start([](ServerOptions &o) { o.realtimeMaxQueueBytes = kBound; });
    }
};

TEST_F(RealtimeQueue, AReaderThatFallsBehindIsClosedAndItsQueueFreed)
{
    // A ticket of alice's, and its replies on 30 channels of a socket that
    // joins and then never reads again.
    const auto ticket = backend.http().postJson("/rest/v1/support_tickets",
                                                {{"subject", "s"}, {"description", "d"}, {"category", "bug_report"}, {"attached_files", json::array()}},
                                                backend.returning(alice.token));
    ASSERT_EQ(ticket.status, 201) << ticket.body;
    const std::string ticketId = ticket.json()[0]["id"];
    const json replies = json::array({{{"event", "INSERT"}, {"schema", "public"}, {"table", "support_ticket_replies"}, {"filter", "ticket_id=eq." + ticketId}}});

    boost::asio::io_context io;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> stalled(io);
    boost::asio::ip::tcp::resolver resolver(io);
    boost::asio::connect(stalled.next_layer(), resolver.resolve("127.0.0.1", std::to_string(backend.server().port())));
    stalled.handshake("127.0.0.1", "/realtime/v1/websocket?apikey=" + backend.anonKey() + "&vsn=1.0.0");
    for (int i = 0; i < 30; ++i) {
        const std::string topic = "realtime:t" + std::to_string(i);
        stalled.write(boost::asio::buffer(json({{"topic", topic}, {"event", "phx_join"}, {"ref", std::to_string(i)}, {"payload", WsClient::joinPayload(alice.token, replies)}}).dump()));
        for (int frames = 0; frames < 2; ++frames) {   // the reply and the system message
            boost::beast::flat_buffer b;
            stalled.read(b);
        }
    }
    auto reader = connect();
    ASSERT_EQ(reader->join("realtime:t", alice.token, replies, "1")["payload"]["status"], "ok");

    // Each reply is 30 frames of 256 KiB for the stalled socket.
    const std::string message(256 << 10, 'r');
    for (int i = 0; i < 6; ++i) {
        const auto r = backend.http().postJson("/rest/v1/support_ticket_replies", {{"ticket_id", ticketId}, {"message", message}}, backend.headers(alice.token));
        ASSERT_EQ(r.status, 201) << r.body;
        const auto change = reader->nextOf("realtime:t", "postgres_changes");
        ASSERT_TRUE(change) << i;
        EXPECT_EQ((*change)["payload"]["data"]["record"]["message"].get<std::string>().size(), message.size());
    }
    // The stalled socket is gone and nothing stays queued for it; the
    // reading one goes on.
    EXPECT_TRUE(eventually([&] { return backend.server().realtime().connectionCount() == 1; }));
    EXPECT_TRUE(eventually([&] { return backend.server().realtime().queuedBytes() == 0; }));
    EXPECT_TRUE(reader->heartbeat("2"));
}

// What sockets make the server hold, in bytes: channel state against a
// socket's bound and its address's share, unsent frames against their
// account's and address's share.
class RealtimeHeld : public RealtimeLimits {
protected:
    static constexpr std::size_t kSocketBound = 256 << 10;
    static constexpr std::size_t kShare = 2 << 20;   // an address's, an account's
    // How far apart a paused holder's sockets are checked for bytes written.
    int pauseCheckMs = ServerOptions{}.realtimePauseCheckMs;
    void SetUp() override
    {
        start([this](ServerOptions &o) {
            o.realtimeMaxChannelBytesPerSocket = kSocketBound;
            o.realtimeMaxHeldBytes = 4 * kShare;
            o.realtimeMaxHeldBytesPerClient = kShare;
            o.realtimeMaxHeldBytesPerAccount = kShare;
            o.realtimePauseCheckMs = pauseCheckMs;
        });
    }

    // Sends a join and answers the frames the server answers it with, up to
    // its phx_reply or its phx_close.
    static std::vector<json> joinFrames(WsClient &ws, const std::string &topic, const std::string &token, const json &changes)
    {
        ws.send({{"topic", topic}, {"event", "phx_join"}, {"payload", WsClient::joinPayload(token, changes)}, {"ref", "j"}, {"join_ref", "j"}});
        std::vector<json> out;
        bool replied = false;
        while (auto f = ws.next()) {
            if ((*f)["topic"] != topic)
                continue;
            out.push_back(*f);
            const auto &event = (*f)["event"];
            if (event == "phx_close" || (event == "phx_reply" && (*f)["payload"]["status"] != "ok"))
                break;
            if (event == "phx_reply" && changes.empty())
                break;   // no subscription's answer follows
            if (event == "system" && replied)
                break;   // the subscription's answer
            replied = replied || event == "phx_reply";
        }
        return out;
    }

    // A socket of `who`'s from `source`, its `channels` channels joined to
    // the replies of `ticket`, that reads only when the caller reads it,
    // with a small window, so that little of what the server writes waits
    // in the kernel instead of in its queue.
    using RawSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
    std::unique_ptr<RawSocket> slowReader(boost::asio::io_context &io, const Account &who, const std::string &ticket, const std::string &source = "127.0.0.1",
                                          int channels = 1)
    {
        auto ws = std::make_unique<RawSocket>(io);
        ws->next_layer().open(boost::asio::ip::tcp::v4());
        ws->next_layer().set_option(boost::asio::socket_base::receive_buffer_size(4096));
        ws->next_layer().bind({boost::asio::ip::make_address_v4(source), 0});
        ws->next_layer().connect({boost::asio::ip::make_address_v4("127.0.0.1"), backend.server().port()});
        ws->handshake("127.0.0.1", "/realtime/v1/websocket?apikey=" + backend.anonKey() + "&vsn=1.0.0");
        for (int i = 0; i < channels; ++i) {
            ws->write(boost::asio::buffer(json({{"topic", "realtime:s" + std::to_string(i)},
                                                {"event", "phx_join"},
                                                {"ref", std::to_string(i)},
                                                {"payload", WsClient::joinPayload(who.token, replyBinding(ticket))}})
                                              .dump()));
            for (int frames = 0; frames < 2; ++frames) {   // the reply and the system message
                boost::beast::flat_buffer b;
                ws->read(b);
            }
        }
        return ws;
    }

    // Whether the frames end the join with a `system` error naming `why`, then phx_close.
    static bool endedFor(const std::vector<json> &frames, const std::string &why)
    {
        return frames.size() == 2 && frames[0]["event"] == "system" && frames[0]["payload"]["status"] == "error" &&
               frames[0]["payload"]["message"].get<std::string>().find(why) != std::string::npos && frames[1]["event"] == "phx_close" &&
               frames[1]["ref"] == "j";
    }
};

TEST_F(RealtimeHeld, AJoinWhoseStatePassesTheSocketsBoundIsEndedAndLeavesNothingHeld)
{
    const std::string longText(300 << 10, 'x');
    const auto replies = [](const std::string &filter) {
        return json({{"event", "INSERT"}, {"schema", "public"}, {"table", "support_ticket_replies"}, {"filter", filter}});
    };
    json manyBindings = json::array();
    for (int i = 0; i < 100; ++i)
        manyBindings.push_back(replies("message=eq." + std::to_string(i) + std::string(3 << 10, 'm')));
    std::string inList = "message=in.(";
    for (int i = 0; i < 100; ++i)
        inList += (i ? "," : "") + std::to_string(i) + std::string(3 << 10, 'i');
    inList += ")";
    struct Case {
        const char *what;
        std::string topic;
        json changes;
    };
    const std::vector<Case> cases = {
        {"a long topic", "realtime:" + longText, json::array()},
        {"a long table name in the join payload", "realtime:t", json::array({{{"event", "*"}, {"schema", "public"}, {"table", longText}}})},
        {"a long eq operand", "realtime:t", json::array({replies("message=eq." + longText)})},
        {"many bindings", "realtime:t", manyBindings},
        {"a long in list", "realtime:t", json::array({replies(inList)})},
    };
    auto ws = connect();
    // A small channel is held beside them, and stays.
    ASSERT_EQ(joinFrames(*ws, "realtime:small", alice.token, json::array({replies("message=eq.hi")})).front()["payload"]["status"], "ok");
    // What it holds once its answers are sent: the channel alone.
    ASSERT_TRUE(eventually([&] { return backend.server().realtime().queuedBytes() == 0; }));
    const std::size_t small = backend.server().realtime().heldBytes();
    EXPECT_GT(small, 0u);
    for (const auto &c : cases) {
        const auto frames = joinFrames(*ws, c.topic, alice.token, c.changes);
        EXPECT_TRUE(endedFor(frames, "Channels on this socket would hold more than 262144 bytes")) << c.what << ": " << json(frames).dump().substr(0, 300);
        EXPECT_TRUE(eventually([&] { return backend.server().realtime().heldBytes() == small; })) << c.what;
    }
    EXPECT_TRUE(ws->heartbeat("h"));
    ws.reset();
    EXPECT_TRUE(eventually([&] { return backend.server().realtime().heldBytes() == 0; }));
}

TEST_F(RealtimeHeld, SocketsOfOneAddressHoldTheirShareAndAnotherAddressStillJoins)
{
    // Each socket's one channel holds about 200 KiB (a topic of 100 KiB, kept
    // twice): ten of them fill an address's 2 MiB.
    const std::string topic = "realtime:" + std::string(100 << 10, 't');
    std::vector<std::unique_ptr<WsClient>> sockets;
    int joined = 0, refused = 0;
    for (int i = 0; i < 14; ++i) {
        sockets.push_back(connect({.source = "127.0.0.20"}));
        const auto frames = joinFrames(*sockets.back(), topic, alice.token, json::array());
        if (!frames.empty() && frames.front()["event"] == "phx_reply" && frames.front()["payload"]["status"] == "ok")
            ++joined;
        else if (endedFor(frames, "from this client address hold all the memory they may"))
            ++refused;
        else
            ADD_FAILURE() << json(frames).dump().substr(0, 300);
    }
    EXPECT_GE(joined, 8);
    EXPECT_GE(refused, 1);
    EXPECT_EQ(joined + refused, 14);
    EXPECT_LE(backend.server().realtime().heldBytesFrom("127.0.0.20"), kShare);
    // Another address joins the same as ever.
    auto other = connect({.source = "127.0.0.21"});
    const auto frames = joinFrames(*other, topic, bob.token, json::array());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front()["payload"]["status"], "ok");
    sockets.clear();
    other.reset();
    EXPECT_TRUE(eventually([&] { return backend.server().realtime().heldBytes() == 0; }));
}

TEST_F(RealtimeHeld, SocketsThatNeverReadHoldTheirAccountsOrAddresssShareAndAnotherAccountIsServed)
{
    const auto carol = account("carol", {"Desk"});
    struct Case {
        const char *what;
        std::vector<std::pair<const Account *, std::string>> stalled;   // whose socket, from where
    };
    // Four sockets of one account from four addresses: the account's share
    // holds them; four of two accounts from one address: the address's.
    const std::vector<Case> cases = {
        {"one account", {{&alice, "127.0.0.30"}, {&alice, "127.0.0.31"}, {&alice, "127.0.0.32"}, {&alice, "127.0.0.33"}}},
        {"one address", {{&alice, "127.0.0.40"}, {&alice, "127.0.0.40"}, {&carol, "127.0.0.40"}, {&carol, "127.0.0.40"}}},
    };
    const std::map<const Account *, std::string> tickets = {{&alice, openTicket(alice)}, {&carol, openTicket(carol)}};
    // Bob reads his notifications throughout.
    auto bobSocket = connect();
    ASSERT_EQ(bobSocket->join("realtime:b", bob.token, json::array({notificationBinding(bob.devices[0].id)}), "1")["payload"]["status"], "ok");

    for (const auto &c : cases) {
        boost::asio::io_context io;
        std::vector<std::unique_ptr<RawSocket>> stalled;
        for (const auto &[who, source] : c.stalled)
            stalled.push_back(slowReader(io, *who, tickets.at(who), source, 10));
        const std::size_t open = backend.server().realtime().connectionCount();
        // Their channels hold a pool of their own beside the frames'.
        const std::size_t channelsHeld = backend.server().realtime().heldBytesFrom("127.0.0.40");
        // Each reply is ten frames of 256 KiB for each stalled socket of its
        // account: 15 MiB for each by the end, within a socket's own bound.
        const std::string message(256 << 10, 'r');
        std::size_t most = 0;
        for (int i = 0; i < 6; ++i) {
            for (const auto &[who, ticket] : tickets) {
                const auto r = backend.http().postJson("/rest/v1/support_ticket_replies", {{"ticket_id", ticket}, {"message", message}}, backend.headers(who->token));
                ASSERT_EQ(r.status, 201) << r.body;
            }
            // Bob's row still comes, after all of theirs.
            notify(bob, bob.devices[0].id);
            ASSERT_TRUE(bobSocket->nextOf("realtime:b", "postgres_changes")) << c.what << " " << i;
            most = std::max(most, backend.server().realtime().queuedBytes());
            EXPECT_LE(backend.server().realtime().heldBytesOfAccount(alice.uid), kShare) << c.what;
            EXPECT_LE(backend.server().realtime().heldBytesFrom("127.0.0.40"), channelsHeld + kShare) << c.what;
        }
        // Their queues stopped at the share: the sockets past it are closed
        // (once their account's last replies, which waited for them to be
        // written, are found not to be waiting for anything written).
        EXPECT_LE(most, kShare + (64 << 10)) << c.what;
        EXPECT_TRUE(eventually([&] { return backend.server().realtime().connectionCount() < open; })) << c.what;
        stalled.clear();
        EXPECT_TRUE(eventually([&] { return backend.server().realtime().connectionCount() == 1; })) << c.what;
        EXPECT_TRUE(eventually([&] { return backend.server().realtime().queuedBytes() == 0; })) << c.what;
    }
    EXPECT_TRUE(bobSocket->heartbeat("2"));
    bobSocket.reset();
    EXPECT_TRUE(eventually([&] { return backend.server().realtime().heldBytes() == 0; }));
}

// A lagging socket is one the test reads only when it is done writing:
// however long that takes, it is not taken for stalled.
class RealtimeLagging : public RealtimeHeld {
protected:
    void SetUp() override
    {
        pauseCheckMs = 24 * 3600 * 1000;
        RealtimeHeld::SetUp();
    }
};

TEST_F(RealtimeLagging, AHolderWhoseSocketLagsWaitsForItToBeWrittenAndNoSocketIsClosed)
{
    const std::string ticket = openTicket(alice);
    // Alice's socket reads nothing until the test reads it, as a reader does
    // that the server writes to more slowly than it makes frames; bob reads
    // throughout.
    boost::asio::io_context io;
    auto lagging = slowReader(io, alice, ticket);
    auto bobSocket = connect();
    ASSERT_EQ(bobSocket->join("realtime:b", bob.token, json::array({notificationBinding(bob.devices[0].id)}), "1")["payload"]["status"], "ok");
    const auto open = backend.server().realtime().connectionCount();

    // Each reply is a frame of 128 KiB. Once the kernel's buffers are full,
    // her frames wait in her socket's queue, until they hold more than half
    // her account's share.
    const std::string message(128 << 10, 'r');
    std::vector<std::string> sent;
    const auto reply = [&] {
        const auto r = backend.http().postJson("/rest/v1/support_ticket_replies", {{"ticket_id", ticket}, {"message", message}},
                                               backend.returning(alice.token));
        ASSERT_EQ(r.status, 201) << r.body;
        sent.push_back(r.json()[0]["id"].get<std::string>());
        // Bob's change is served in turn after hers, whether hers waits or not.
        notify(bob, bob.devices[0].id);
        ASSERT_TRUE(bobSocket->nextOf("realtime:b", "postgres_changes")) << sent.size();
    };
    while (backend.server().realtime().heldBytesOfAccount(alice.uid) <= kShare / 2 && sent.size() < 100)
        reply();
    ASSERT_GT(backend.server().realtime().heldBytesOfAccount(alice.uid), kShare / 2);
    // Past half her share, her next replies wait for her socket.
    for (int i = 0; i < 7; ++i)
        reply();
    EXPECT_GE(backend.server().realtime().pendingChangeBytes(), 7 * message.size());
    EXPECT_LE(backend.server().realtime().heldBytesOfAccount(alice.uid), kShare);
    EXPECT_EQ(backend.server().realtime().connectionCount(), open);

    // Once she reads, every reply comes, in order, on the same socket.
    std::size_t got = 0;
    while (got < sent.size()) {
        boost::beast::flat_buffer b;
        boost::beast::error_code ec;
        lagging->read(b, ec);
        ASSERT_FALSE(ec) << "closed after " << got << " of " << sent.size() << " replies: " << ec.message();
        const auto f = json::parse(boost::beast::buffers_to_string(b.data()));
        if (f["event"] != "postgres_changes")
            continue;
        EXPECT_EQ(f["payload"]["data"]["record"]["id"], sent[got]) << got;
        ++got;
    }
    EXPECT_EQ(backend.server().realtime().connectionCount(), open);
    EXPECT_TRUE(eventually([&] { return backend.server().realtime().pendingChangeBytes() == 0; }));
    EXPECT_TRUE(eventually([&] { return backend.server().realtime().heldBytesOfAccount(alice.uid) == 0; }));
}

TEST_F(RealtimeHeld, AHolderWhoseSocketStopsReadingIsNotHeldBackForGood)
{
    const std::string ticket = openTicket(alice);
    // One of alice's sockets stops reading while it holds more than half
    // her share of unsent frames, and nothing more comes for it.
    boost::asio::io_context io;
    auto stopped = slowReader(io, alice, ticket);
    int replies = 0;
    while (backend.server().realtime().heldBytesOfAccount(alice.uid) <= kShare / 2 && replies++ < 100)
        reply(alice, ticket, 1, 128 << 10);
    ASSERT_GT(backend.server().realtime().heldBytesOfAccount(alice.uid), kShare / 2);

    // Her other socket still gets her notifications, each of them: what
    // waits for a socket that is not being written holds back nothing.
    auto other = connect();
    ASSERT_EQ(other->join("realtime:n", alice.token, json::array({notificationBinding(alice.devices[0].id)}), "1")["payload"]["status"], "ok");
    for (int i = 0; i < 3; ++i) {
        const auto row = notify(alice, alice.devices[0].id);
        const auto got = other->nextOf("realtime:n", "postgres_changes");
        ASSERT_TRUE(got) << "notification " << i << " never came";
        EXPECT_EQ((*got)["payload"]["data"]["record"]["id"], row);
    }
    // Nothing of hers is left waiting (given back once each is delivered).
    EXPECT_TRUE(eventually([&] { return backend.server().realtime().pendingChangeBytes() == 0; }));
}

TEST_F(RealtimeLimits, DeliveryLeavesTheWriterFreeForOtherAccounts)
{
    auto ws = connect();
    ASSERT_EQ(ws->join("realtime:n", alice.token, json::array({notificationBinding(alice.devices[1].id)}), "1")["payload"]["status"], "ok");
    // Alice's change is held on its way to her channel, after its commit...
    backend.server().testControl().holdRealtimeDelivery(true);
    struct Release {
        BackendFixture &backend;
        ~Release() { backend.server().testControl().holdRealtimeDelivery(false); }
    } release{backend};
    const auto id = notify(alice, alice.devices[1].id);
    ASSERT_TRUE(eventually([&] { return backend.server().testControl().realtimeDeliveryWaiting() == 1; }));
    // ...and meanwhile bob writes as if no one were subscribed.
    auto write = std::async(std::launch::async, [&] { return fileBugReport(bob).status; });
    ASSERT_EQ(write.wait_for(10s), std::future_status::ready) << "bob's write waited for alice's delivery";
    EXPECT_EQ(write.get(), 201);
    backend.server().testControl().holdRealtimeDelivery(false);
    const auto change = ws->nextOf("realtime:n", "postgres_changes");
    ASSERT_TRUE(change);
    EXPECT_EQ((*change)["payload"]["data"]["record"]["id"], id);
}

TEST_F(RealtimeLimits, AChangeOfATableNoBindingIsHeldOnIsNeverLogged)
{
    // Alice's channel holds a binding on the notifications only; her
    // ticket's replies, written meanwhile, are not even read by the service.
    auto ws = connect();
    ASSERT_EQ(ws->join("realtime:n", alice.token, json::array({notificationBinding(alice.devices[1].id)}), "1")["payload"]["status"], "ok");
    const auto ticket = backend.http().postJson("/rest/v1/support_tickets",
                                                {{"subject", "s"}, {"description", "d"}, {"category", "bug_report"}, {"attached_files", json::array()}},
                                                backend.returning(alice.token));
    ASSERT_EQ(ticket.status, 201) << ticket.body;
    const auto before = backend.server().realtime().capturedChanges();
    json replies = json::array();
    for (int i = 0; i < 50; ++i)
        replies.push_back({{"ticket_id", ticket.json()[0]["id"]}, {"message", "reply " + std::to_string(i)}});
    const auto r = backend.http().postJson("/rest/v1/support_ticket_replies", replies, backend.headers(alice.token));
    ASSERT_EQ(r.status, 201) << r.body;
    // The notification, committed after them, is read after them.
    const auto id = notify(alice, alice.devices[1].id);
    const auto change = ws->nextOf("realtime:n", "postgres_changes");
    ASSERT_TRUE(change);
    EXPECT_EQ((*change)["payload"]["data"]["record"]["id"], id);
    // (Counted once queued, which may be just after the delivery.)
    ASSERT_TRUE(eventually([&] { return backend.server().realtime().capturedChanges() > before; }));
    EXPECT_EQ(backend.server().realtime().capturedChanges() - before, 1u) << "changes of a table without a binding were logged";
}

TEST_F(RealtimeLimits, AnEndedSessionsSocketClosesWhileChangesWait)
{
    // Bob's second session holds a socket; alice's changes wait on their way
    // to her channel (held), and more are committed behind them.
    auto own = connect();
    ASSERT_EQ(own->join("realtime:n", alice.token, json::array({notificationBinding(alice.devices[1].id)}), "1")["payload"]["status"], "ok");
    const std::string second = backend.signIn(bob.session["user"]["email"].get<std::string>())["access_token"];
    auto ended = connect();
    ASSERT_EQ(ended->join("realtime:b", second, json::array({notificationBinding(bob.devices[0].id)}), "1")["payload"]["status"], "ok");
    ASSERT_TRUE(ended->nextOf("realtime:b", "system"));   // the subscription's confirmation
    backend.server().testControl().holdRealtimeDelivery(true);
    struct Release {
        BackendFixture &backend;
        ~Release() { backend.server().testControl().holdRealtimeDelivery(false); }
    } release{backend};
    std::vector<std::string> ids = {notify(alice, alice.devices[1].id)};
    ASSERT_TRUE(eventually([&] { return backend.server().testControl().realtimeDeliveryWaiting() == 1; }));
    for (int i = 0; i < 10; ++i)
        ids.push_back(notify(alice, alice.devices[1].id));
    const auto r = backend.http().request("POST", "/auth/v1/logout?scope=local", {}, backend.headers(second));
    ASSERT_EQ(r.status, 204) << r.body;
    // Its channel ends and its socket closes while they still wait.
    const auto system = ended->nextOf("realtime:b", "system");
    ASSERT_TRUE(system) << "the ended session's channel waited behind the changes";
    EXPECT_EQ((*system)["payload"]["message"], "Session from session_id claim in JWT does not exist");
    EXPECT_TRUE(ended->nextOf("realtime:b", "phx_close"));
    EXPECT_TRUE(ended->waitClosed());
    EXPECT_EQ(backend.server().testControl().realtimeDeliveryWaiting(), 1);
    backend.server().testControl().holdRealtimeDelivery(false);
    for (const auto &id : ids) {
        const auto change = own->nextOf("realtime:n", "postgres_changes");
        ASSERT_TRUE(change);
        EXPECT_EQ((*change)["payload"]["data"]["record"]["id"], id);
    }
}

class RealtimePending : public RealtimeLimits {
protected:
    static constexpr std::size_t kBound = 64 << 10;
    void SetUp() override
    {
        start([](ServerOptions &o) {
            o.realtimeMaxPendingChangeBytes = 1 << 20;
            o.realtimeMaxPendingChangeBytesPerAccount = kBound;
        });
    }
};

TEST_F(RealtimePending, AnAccountPastItsBoundIsToldWhileAnothersChangesFlow)
{
    const auto ticket = openTicket(alice);
    auto hers = connect();
    ASSERT_EQ(hers->join("realtime:replies", alice.token, replyBinding(ticket), "1")["payload"]["status"], "ok");
    ASSERT_TRUE(hers->nextOf("realtime:replies", "system"));   // the subscription's confirmation
    auto his = connect();
    ASSERT_EQ(his->join("realtime:n", bob.token, json::array({notificationBinding(bob.devices[0].id)}), "1")["payload"]["status"], "ok");

    // Alice's first reply is held on its way; a bulk insert of hers, far
    // past her bound, and then bob's change are committed behind it.
    backend.server().testControl().holdRealtimeDelivery(true);
    struct Release {
        BackendFixture &backend;
        ~Release() { backend.server().testControl().holdRealtimeDelivery(false); }
    } release{backend};
    reply(alice, ticket, 1, 100);
    ASSERT_TRUE(eventually([&] { return backend.server().testControl().realtimeDeliveryWaiting() == 1; }));
    constexpr int kBulk = 200;
    reply(alice, ticket, kBulk, 2 << 10);
    const auto bobs = notify(bob, bob.devices[0].id);
    backend.server().testControl().holdRealtimeDelivery(false);

    // Bob's change comes.
    const auto change = his->nextOf("realtime:n", "postgres_changes");
    ASSERT_TRUE(change);
    EXPECT_EQ((*change)["payload"]["data"]["record"]["id"], bobs);
    // Alice's channel is told, in the platform's words, and closed, having
    // received at most what fits in her bound.
    std::vector<json> before;
    const auto told = hers->nextOf("realtime:replies", "system", &before);
    ASSERT_TRUE(told) << "alice's channel was not told";
    EXPECT_EQ((*told)["payload"], json({{"extension", "system"}, {"status", "error"}, {"message", "Too many messages per second"}, {"channel", "replies"}}));
    std::size_t delivered = 0;
    for (const auto &f : before)
        delivered += f["event"] == "postgres_changes";
    EXPECT_LT(delivered * (2 << 10), kBound);
    const auto closed = hers->nextOf("realtime:replies", "phx_close");
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["ref"], "1");

    // Nothing waits any more, and a channel joined again gets her next reply.
    EXPECT_TRUE(eventually([&] { return backend.server().realtime().pendingChangeBytes() == 0; }));
    ASSERT_EQ(hers->join("realtime:again", alice.token, replyBinding(ticket), "2")["payload"]["status"], "ok");
    reply(alice, ticket, 1, 7);
    std::optional<json> next;
    while ((next = hers->nextOf("realtime:again", "postgres_changes")) && (*next)["payload"]["data"]["record"]["message"].get<std::string>().size() != 7)
        ;
    EXPECT_TRUE(next) << "her reply after the bound was not delivered";
}

// Alice's first reply is held on its way to her channel, so what comes after
// waits for her. The guard lets the delivery go however the test ends.
struct HeldDelivery {
    BackendFixture &backend;
    explicit HeldDelivery(BackendFixture &b) : backend(b) { backend.server().testControl().holdRealtimeDelivery(true); }
    ~HeldDelivery() { backend.server().testControl().holdRealtimeDelivery(false); }
};

TEST_F(RealtimePending, AHolderPastItsBoundIsToldOnEveryTableWhoseChangeWasDropped)
{
    // Alice's channels on two tables; a notification of hers waits behind
    // her held reply, then her replies, one at a time, take her past her
    // bound of waiting changes.
    const auto ticket = openTicket(alice);
    auto hers = connect();
    ASSERT_EQ(hers->join("realtime:replies", alice.token, replyBinding(ticket), "1")["payload"]["status"], "ok");
    ASSERT_TRUE(hers->nextOf("realtime:replies", "system"));
    ASSERT_EQ(hers->join("realtime:n", alice.token, json::array({notificationBinding(alice.devices[1].id)}), "2")["payload"]["status"], "ok");
    ASSERT_TRUE(hers->nextOf("realtime:n", "system"));
    HeldDelivery held(backend);
    auto &realtime = backend.server().realtime();
    reply(alice, ticket, 1, 100);
    ASSERT_TRUE(eventually([&] { return backend.server().testControl().realtimeDeliveryWaiting() == 1; }));
    auto before = realtime.capturedChanges();
    const auto id = notify(alice, alice.devices[1].id);
    ASSERT_TRUE(eventually([&] { return realtime.capturedChanges() > before; }));
    for (int i = 0; i < 20 && realtime.bindingCount() == 2; ++i) {
        // Each read and queued for her before the next (her bound as a
        // holder is passed, not her bound as a writer); once her replies'
        // channel has ended, they are no longer read.
        before = realtime.capturedChanges();
        reply(alice, ticket, 1, 2 << 10);
        ASSERT_TRUE(eventually([&] { return realtime.capturedChanges() > before || realtime.bindingCount() < 2; }));
    }
    backend.server().testControl().holdRealtimeDelivery(false);

    // Her notifications channel is told as her replies' is: its change was
    // dropped with them (or it comes).
    std::optional<json> told;
    while (auto f = hers->next()) {
        if ((*f)["topic"] == "realtime:n" && ((*f)["event"] == "system" || (*f)["event"] == "postgres_changes")) {
            told = f;
            break;
        }
    }
    ASSERT_TRUE(told) << "the notifications channel was neither told nor sent its change";
    if ((*told)["event"] == "postgres_changes") {
        EXPECT_EQ((*told)["payload"]["data"]["record"]["id"], id);
    } else {
        EXPECT_EQ((*told)["payload"]["message"], "Too many messages per second");
        EXPECT_TRUE(hers->nextOf("realtime:n", "phx_close"));
    }
}

TEST_F(RealtimePending, AnAccountPastItsBoundEndsItsOwnChannelsOnTheTableOnly)
{
    // Alice and bob listen to the replies of their own tickets. Alice goes
    // past her bound either way: one bulk insert (her bound as a writer) or
    // replies one at a time (her bound as a holder).
    const auto hersTicket = openTicket(alice), hisTicket = openTicket(bob);
    struct Shape {
        const char *what;
        int requests, rows;
    };
    const Shape shapes[] = {{"one bulk insert", 1, 200}, {"replies one at a time", 20, 1}};
    auto &realtime = backend.server().realtime();
    for (const auto &shape : shapes) {
        SCOPED_TRACE(shape.what);
        auto hers = connect();
        ASSERT_EQ(hers->join("realtime:replies", alice.token, replyBinding(hersTicket), "1")["payload"]["status"], "ok");
        ASSERT_TRUE(hers->nextOf("realtime:replies", "system"));
        auto his = connect();
        ASSERT_EQ(his->join("realtime:replies", bob.token, replyBinding(hisTicket), "1")["payload"]["status"], "ok");
        ASSERT_TRUE(his->nextOf("realtime:replies", "system"));
        {
            HeldDelivery held(backend);
            reply(alice, hersTicket, 1, 100);
            ASSERT_TRUE(eventually([&] { return backend.server().testControl().realtimeDeliveryWaiting() == 1; }));
            for (int i = 0; i < shape.requests; ++i) {
                const auto before = realtime.capturedChanges();
                reply(alice, hersTicket, shape.rows, 2 << 10);
                ASSERT_TRUE(eventually([&] { return realtime.capturedChanges() > before; }));
            }
            const auto told = hers->nextOf("realtime:replies", "system");
            ASSERT_TRUE(told) << "alice's channel was not told";
            EXPECT_EQ((*told)["payload"]["message"], "Too many messages per second");
        }
        // Bob's channel on the same table stays joined and gets his reply.
        reply(bob, hisTicket, 1, 7);
        std::vector<json> before;
        const auto change = his->nextOf("realtime:replies", "postgres_changes", &before);
        ASSERT_TRUE(change) << "bob's channel did not get his reply";
        EXPECT_EQ((*change)["payload"]["data"]["record"]["message"], std::string(7, 'r'));
        for (const auto &f : before)
            EXPECT_NE(f["event"], "phx_close") << f.dump();
        EXPECT_TRUE(eventually([&] { return realtime.pendingChangeBytes() == 0; }));
    }
}

TEST_F(RealtimePending, ChangesOfATableAreNoLongerLoggedOnceItsLastBindingLeaves)
{
    // A channel on the notifications stays throughout: its change is read
    // after the reply.
    const auto ticket = openTicket(alice);
    auto own = connect();
    ASSERT_EQ(own->join("realtime:n", alice.token, json::array({notificationBinding(alice.devices[1].id)}), "1")["payload"]["status"], "ok");
    ASSERT_TRUE(own->nextOf("realtime:n", "system"));
    auto &realtime = backend.server().realtime();
    struct Road {
        const char *what;
        bool closeSocket;
    };
    for (const Road road : {Road{"phx_leave", false}, Road{"the socket closes", true}}) {
        SCOPED_TRACE(road.what);
        auto ws = connect();
        ASSERT_EQ(ws->join("realtime:replies", alice.token, replyBinding(ticket), "1")["payload"]["status"], "ok");
        ASSERT_TRUE(ws->nextOf("realtime:replies", "system"));
        // While it is bound, her replies are read and come.
        reply(alice, ticket, 1, 10);
        ASSERT_TRUE(ws->nextOf("realtime:replies", "postgres_changes"));
        if (road.closeSocket) {
            ws.reset();
        } else {
            ws->send({{"topic", "realtime:replies"}, {"event", "phx_leave"}, {"payload", json::object()}, {"ref", "2"}});
            ASSERT_TRUE(ws->nextOf("realtime:replies", "phx_reply"));
        }
        ASSERT_TRUE(eventually([&] { return realtime.bindingCount() == 1; }));
        // Once it has left, they are not even read.
        const auto before = realtime.capturedChanges();
        reply(alice, ticket, 20, 10);
        const auto id = notify(alice, alice.devices[1].id);
        const auto change = own->nextOf("realtime:n", "postgres_changes");
        ASSERT_TRUE(change);
        EXPECT_EQ((*change)["payload"]["data"]["record"]["id"], id);
        ASSERT_TRUE(eventually([&] { return realtime.capturedChanges() > before; }));
        EXPECT_EQ(realtime.capturedChanges() - before, 1u) << "replies were logged after the last binding on their table left";
    }
}

TEST_F(RealtimePending, AnotherWritersChangeIsOfferedInTurnWithOneWritersBacklog)
{
    // One socket: alice's channel on the replies of one of her tickets, and
    // dora's on her notifications.
    const auto dora = account("dora", {"Laptop", "Phone"});
    const auto listened = openTicket(alice), other = openTicket(alice);
    auto ws = connect();
    ASSERT_EQ(ws->join("realtime:alice", alice.token, replyBinding(listened), "1")["payload"]["status"], "ok");
    ASSERT_TRUE(ws->nextOf("realtime:alice", "system"));
    ASSERT_EQ(ws->join("realtime:dora", dora.token, json::array({notificationBinding(dora.devices[1].id)}), "2")["payload"]["status"], "ok");
    ASSERT_TRUE(ws->nextOf("realtime:dora", "system"));
    auto &control = backend.server().testControl();
    auto &realtime = backend.server().realtime();

    // Alice's first reply waits on its way to her channel; then the next
    // change read waits before it is offered.
    HeldDelivery held(backend);
    reply(alice, listened, 1, 5);
    ASSERT_TRUE(eventually([&] { return control.realtimeDeliveryWaiting() == 1; }));
    control.holdAt("realtime offer");
    struct ReleaseOffers {
        TestControl &control;
        ~ReleaseOffers() { control.holdAt("realtime offer", false); }
    } releaseOffers{control};
    // Alice's backlog, one insert: 29 replies no one receives, then one to
    // her channel; dora's change after it.
    json rows = json::array();
    for (int i = 0; i < 29; ++i)
        rows.push_back({{"ticket_id", other}, {"message", "backlog"}});
    rows.push_back({{"ticket_id", listened}, {"message", "last"}});
    const auto r = backend.http().postJson("/rest/v1/support_ticket_replies", rows, backend.headers(alice.token));
    ASSERT_EQ(r.status, 201) << r.body;
    const auto doras = notify(dora, dora.devices[1].id);
    // (The first of alice's waits to be offered, the rest and dora's are read.)
    ASSERT_TRUE(eventually([&] { return control.waitingAt("realtime offer") == 1 && realtime.stagedChanges() == 30; }));
    const auto before = realtime.capturedChanges();
    control.holdAt("realtime offer", false);
    ASSERT_TRUE(eventually([&] { return realtime.capturedChanges() == before + 31; }));
    control.holdRealtimeDelivery(false);

    // Dora's change was offered in turn with alice's, not after her whole
    // backlog: it is delivered before alice's last reply.
    std::vector<std::string> order;
    while (order.size() < 3) {
        const auto f = ws->next();
        ASSERT_TRUE(f) << order.size() << " changes came";
        if ((*f)["event"] != "postgres_changes")
            continue;
        const auto &record = (*f)["payload"]["data"]["record"];
        order.push_back((*f)["topic"] == "realtime:dora" ? (record["id"] == doras ? "dora's" : "another of dora's") : record["message"].get<std::string>());
    }
    EXPECT_EQ(order, (std::vector<std::string>{std::string(5, 'r'), "dora's", "last"}));
}

// A ticket of `a`'s, and a binding to its replies.
std::string openTicketOf(BackendFixture &backend, const Account &a)
{
    const auto ticket = backend.http().postJson("/rest/v1/support_tickets",
                                                {{"subject", "s"}, {"description", "d"}, {"category", "bug_report"}, {"attached_files", json::array()}},
                                                backend.returning(a.token));
    EXPECT_EQ(ticket.status, 201) << ticket.body;
    return ticket.status == 201 ? ticket.json()[0]["id"].get<std::string>() : std::string();
}
json repliesOf(const std::string &ticket)
{
    return json::array({{{"event", "INSERT"}, {"schema", "public"}, {"table", "support_ticket_replies"}, {"filter", "ticket_id=eq." + ticket}}});
}

TEST_F(RealtimeLimits, AMessageHoldsNoMoreJsonValuesThanTheLargestJoinNeeds)
{
    // The largest join there is: the most bindings a channel may hold, each
    // with its four keys and three more a client may add. It is answered.
    json bindings = json::array();
    for (int i = 0; i < 100; ++i)
        bindings.push_back({{"event", "INSERT"}, {"schema", "public"}, {"table", "realtime_notifications"}, {"filter", "device_id=eq.d" + std::to_string(i)},
                            {"a", 1}, {"b", true}, {"c", nullptr}});
    for (const std::string vsn : {"1.0.0", "2.0.0"}) {
        auto ws = connect({.vsn = vsn});
        EXPECT_EQ(ws->join("realtime:largest", alice.token, bindings, "1")["payload"]["status"], "ok") << vsn;
        EXPECT_TRUE(ws->heartbeat("h")) << vsn;
    }
    // A message holding more than any message needs is refused as the JSON
    // bounds refuse (the reading stops there), whatever the event.
    json many = json::array();
    for (int i = 0; i < 2000; ++i)
        many.push_back(json::object());
    const std::vector<std::pair<const char *, json>> cases = {
        {"a heartbeat", {{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", {{"pad", many}}}, {"ref", "1"}}},
        {"a join", {{"topic", "realtime:x"}, {"event", "phx_join"}, {"payload", {{"config", {{"postgres_changes", many}}}}}, {"ref", "1"}}},
        {"a broadcast", {{"topic", "realtime:x"}, {"event", "broadcast"}, {"payload", {{"payload", many}}}, {"ref", "1"}}},
    };
    for (const auto &[what, frame] : cases) {
        auto ws = connect();
        ws->send(frame);
        ASSERT_TRUE(ws->waitClosed()) << what;
        EXPECT_EQ(ws->closeCode(), 1007) << what;
        expectServerAnswers(what);
    }
}

TEST_F(RealtimeLimits, ASocketRefusedForItsMessageIsClosedWhileItsPeerGoesOnSending)
{
    // A peer that is refused a message and never answers the close, sending
    // on instead: the server tells it (1007) and closes, reading nothing more
    // (a closing handshake would read and drop its bytes until the idle time).
    boost::asio::io_context io;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(io);
    ws.next_layer().connect({boost::asio::ip::make_address_v4("127.0.0.1"), backend.server().port()});
    ws.handshake("127.0.0.1", "/realtime/v1/websocket?apikey=" + backend.anonKey() + "&vsn=1.0.0");
    std::string objects;
    for (int i = 0; i < 2000; ++i)
        objects += i ? ",{}" : "{}";
    ws.write(boost::asio::buffer(R"({"topic":"phoenix","event":"heartbeat","ref":"h","payload":{"x":[)" + objects + "]}}"));
    // Masked text frames of 1 KiB, written raw (the stream would answer the
    // close it reads), until the server has closed.
    std::string frame = {'\x81', '\xfe', '\x04', '\x00', 0, 0, 0, 0};
    frame += std::string(1 << 10, ' ');
    boost::system::error_code ec;
    const bool closed = eventually([&] {
        if (!ec)
            boost::asio::write(ws.next_layer(), boost::asio::buffer(frame), ec);
        return backend.server().realtime().connectionCount() == 0;
    });
    EXPECT_TRUE(closed) << "the refused socket stayed open while its peer sent";
    expectServerAnswers("a refused socket's peer sending on");
}

TEST_F(RealtimeLimits, EachClientAddressGetsATurnHoweverManySocketsItHas)
{
    // Thirty sockets of one address each send a heartbeat, then one socket
    // of another address does; all wait their turn.
    backend.server().realtime().holdMessageTurns(0);
    struct Release {
        BackendFixture &backend;
        ~Release() { backend.server().realtime().holdMessageTurns(std::nullopt); }
    } release{backend};
    constexpr int kMany = 30;
    std::vector<std::unique_ptr<WsClient>> many;
    for (int i = 0; i < kMany; ++i) {
        many.push_back(connect({.source = "127.0.0.60"}));
        many.back()->send({{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", json::object()}, {"ref", "m" + std::to_string(i)}});
    }
    ASSERT_TRUE(eventually([&] { return backend.server().realtime().messageTurnsWaiting() == kMany; }));
    auto one = connect({.source = "127.0.0.61"});
    one->send({{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", json::object()}, {"ref", "one"}});
    ASSERT_TRUE(eventually([&] { return backend.server().realtime().messageTurnsWaiting() == kMany + 1; }));
    // Two turns: the first address's first message, then the other's.
    backend.server().realtime().holdMessageTurns(2);
    const auto reply = one->nextOf("phoenix", "phx_reply");
    ASSERT_TRUE(reply) << "the other address's heartbeat waited behind the first address's sockets";
    EXPECT_EQ((*reply)["ref"], "one");
    ASSERT_TRUE(eventually([&] { return backend.server().realtime().messageTurnsWaiting() == kMany - 1; }));
    int answered = 0;
    ASSERT_TRUE(eventually([&] {
        for (auto &ws : many)
            answered += ws->next(0ms).has_value();
        return answered == 1;
    })) << answered;
    // The rest are answered once the turns go on.
    backend.server().realtime().holdMessageTurns(std::nullopt);
    EXPECT_TRUE(eventually([&] {
        for (auto &ws : many)
            answered += ws->next(0ms).has_value();
        return answered == kMany;
    })) << answered;
}

TEST_F(RealtimeMessages, AnAnnouncedLengthHoldsNothingButTheBytesThatCame)
{
    backend.server().registerFunction("size", [](Server &, const FunctionRequest &r) {
        return FunctionResponse{200, {{"bytes", r.rawBody.size()}}, {}};
    });
    // Seventy sockets from each of two addresses each send the header of a
    // frame of nearly 1 MiB and its first 10 KiB, and no more.
    constexpr int kSockets = 70;
    constexpr std::size_t kSent = 10 << 10;
    boost::asio::io_context io;
    std::vector<std::unique_ptr<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>>> halves;
    std::string head = {'\x81', '\xff', 0, 0, 0, 0, 0, '\x0f', '\xff', '\xff', 0, 0, 0, 0};   // text, masked by zeros, 1 MiB - 1
    for (const std::string source : {"127.0.0.70", "127.0.0.71"}) {
        for (int i = 0; i < kSockets; ++i) {
            auto ws = std::make_unique<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>>(io);
            ws->next_layer().open(boost::asio::ip::tcp::v4());
            ws->next_layer().bind({boost::asio::ip::make_address_v4(source), 0});
            ws->next_layer().connect({boost::asio::ip::make_address_v4("127.0.0.1"), backend.server().port()});
            ws->handshake("127.0.0.1", "/realtime/v1/websocket?apikey=" + backend.anonKey() + "&vsn=1.0.0");
            boost::asio::write(ws->next_layer(), boost::asio::buffer(head + std::string(kSent, ' ')));
            halves.push_back(std::move(ws));
        }
    }
    // Once the server has read what came, that is what each address holds,
    // the buffer at most twice it: not the length announced.
    for (const std::string source : {"127.0.0.70", "127.0.0.71"}) {
        ASSERT_TRUE(eventually([&] { return backend.server().bodiesInMemoryFrom(source) >= kSockets * kSent; }))
            << source << " holds " << backend.server().bodiesInMemoryFrom(source);
        EXPECT_LE(backend.server().bodiesInMemoryFrom(source), kSockets * 2 * kSent) << source;
    }
    // Another address's large body fits beside them.
    RawConnection body(backend, "127.0.0.72");
    constexpr std::size_t kBody = 900 << 10;
    body.send("POST /functions/v1/size HTTP/1.1\r\nHost: x\r\napikey: " + backend.anonKey() + "\r\nAuthorization: Bearer " + backend.anonKey()
              + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" + std::string(kBody, ' '));
    const auto answer = body.readAnswer();
    EXPECT_NE(answer.find("{\"bytes\":" + std::to_string(kBody) + "}"), std::string::npos) << answer.substr(0, 300);
    halves.clear();
    EXPECT_TRUE(eventually([&] { return backend.server().bodiesInMemory() == 0; }));
}

class RealtimeSmallQueue : public RealtimeLimits {
protected:
    static constexpr std::size_t kBound = 64 << 10;
    void SetUp() override
    {
        start([](ServerOptions &o) { o.realtimeMaxQueueBytes = kBound; });
    }
};

TEST_F(RealtimeSmallQueue, ChangesLargerThanTheQueueBoundReachAReadingSocket)
{
    // Replies of 100 KiB, past the socket's 64 KiB bound, to a socket that
    // reads, on one channel and on two: each channel gets each reply, and
    // the socket stays.
    const auto ticket = openTicketOf(backend, alice);
    for (const int channels : {1, 2}) {
        auto ws = connect();
        for (int c = 0; c < channels; ++c) {
            const std::string topic = "realtime:r" + std::to_string(c);
            ASSERT_EQ(ws->join(topic, alice.token, repliesOf(ticket), std::to_string(c))["payload"]["status"], "ok");
            ASSERT_TRUE(ws->nextOf(topic, "system"));
        }
        const std::string message(100 << 10, 'r');
        for (int i = 0; i < 3; ++i) {
            const auto r = backend.http().postJson("/rest/v1/support_ticket_replies", {{"ticket_id", ticket}, {"message", message}}, backend.headers(alice.token));
            ASSERT_EQ(r.status, 201) << r.body;
            for (int c = 0; c < channels; ++c) {
                const auto change = ws->nextOf("realtime:r" + std::to_string(c), "postgres_changes");
                ASSERT_TRUE(change) << channels << " channels, reply " << i << ", channel " << c;
                EXPECT_EQ((*change)["payload"]["data"]["record"]["message"].get<std::string>().size(), message.size());
            }
        }
        EXPECT_TRUE(ws->heartbeat("h")) << channels << " channels";
        EXPECT_TRUE(eventually([&] { return backend.server().realtime().queuedBytes() == 0; }));
    }
}

TEST_F(RealtimeHeld, AChangesDataIsCountedOnceForTheChannelsOfAReadingSocket)
{
    // Thirty channels of a socket that reads, each getting a reply of
    // 256 KiB: its data is kept once for them, within the account's 2 MiB.
    const auto ticket = openTicketOf(backend, alice);
    auto ws = connect();
    // (Named so that their order is the order of their names: a change's
    // frames come in that order.)
    const auto topic = [](int c) { return "realtime:r" + std::string(c < 10 ? "0" : "") + std::to_string(c); };
    for (int c = 0; c < 30; ++c) {
        ASSERT_EQ(ws->join(topic(c), alice.token, repliesOf(ticket), std::to_string(c))["payload"]["status"], "ok");
        ASSERT_TRUE(ws->nextOf(topic(c), "system"));
    }
    const std::string message(256 << 10, 'r');
    for (int i = 0; i < 3; ++i) {
        const auto r = backend.http().postJson("/rest/v1/support_ticket_replies", {{"ticket_id", ticket}, {"message", message}}, backend.headers(alice.token));
        ASSERT_EQ(r.status, 201) << r.body;
        for (int c = 0; c < 30; ++c)
            ASSERT_TRUE(ws->nextOf(topic(c), "postgres_changes")) << "reply " << i << ", channel " << c;
    }
    EXPECT_TRUE(ws->heartbeat("h"));
    EXPECT_TRUE(eventually([&] { return backend.server().realtime().queuedBytes() == 0; }));
}

TEST_F(RealtimeHeld, AChannelLeftGivesBackWhatItHeldWhileItsSocketStays)
{
    auto ws = connect({.source = "127.0.0.80"});
    ASSERT_EQ(joinFrames(*ws, "realtime:small", alice.token, json::array()).front()["payload"]["status"], "ok");
    ASSERT_TRUE(eventually([&] { return backend.server().realtime().queuedBytes() == 0; }));
    const std::size_t small = backend.server().realtime().heldBytes();
    ASSERT_EQ(backend.server().realtime().heldBytesFrom("127.0.0.80"), small);
    // A channel with a long topic and bindings, then left: the socket holds
    // what it held before it, and stays.
    const std::string topic = "realtime:" + std::string(50 << 10, 't');
    json bindings = json::array();
    for (int i = 0; i < 20; ++i)
        bindings.push_back(notificationBinding("device-" + std::to_string(i) + std::string(1 << 10, 'd')));
    ASSERT_EQ(joinFrames(*ws, topic, alice.token, bindings).front()["payload"]["status"], "ok");
    ASSERT_TRUE(eventually([&] { return backend.server().realtime().queuedBytes() == 0; }));
    EXPECT_GT(backend.server().realtime().heldBytes(), small + (100 << 10));
    ws->send({{"topic", topic}, {"event", "phx_leave"}, {"payload", json::object()}, {"ref", "l"}});
    ASSERT_TRUE(ws->nextOf(topic, "phx_close"));
    EXPECT_TRUE(eventually([&] { return backend.server().realtime().heldBytes() == small && backend.server().realtime().queuedBytes() == 0; }))
        << backend.server().realtime().heldBytes() << " held, " << small << " before";
    EXPECT_EQ(backend.server().realtime().heldBytesFrom("127.0.0.80"), small);
    EXPECT_EQ(backend.server().realtime().bindingCount(), 0u);
    EXPECT_TRUE(ws->heartbeat("h"));
    ws.reset();
    EXPECT_TRUE(eventually([&] { return backend.server().realtime().heldBytes() == 0; }));
}

} // namespace
} // namespace velmora::server::testing
