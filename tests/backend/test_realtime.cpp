// The realtime endpoint over real websockets: joins and their refusals, the
// delivery of notification rows under the row rule, nothing of a refused
// write, token changes, channels ended with their session, both protocol
// versions, the test control's socket drop, many subscribers; and the two
// RPCs of the polling road.

#include <utility>

#include "test_realtime_fixture.h"

#include "realtime/realtime_service.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>

namespace velmora::server::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Adds one token helper to RealtimeTest; the tests below rely on its backend, its accounts alice
// and bob, and its helpers connect, notify, rpc, call, account and notificationBinding.
class Realtime : public RealtimeTest {
protected:
    // The copy keeps every claim of the account's token and changes only iat and exp, counted in
    // seconds from the server's now(), as JWT times are. For example, tokenFor(alice, -30) gives
    // exp 30 seconds in the past and iat 100 seconds back, so the token is well formed and only
    // expired. tokenFor(alice, 600) gives ten minutes left.
    std::string tokenFor(const Account &a, std::int64_t expiresIn)
    {
        // The account's own claims (its session included), with another expiry.
        auto claims = jwtClaims(a.token);
        // Times are taken from the server's own now(), so the expiry is set against the clock the
        // server itself reads rather than the test machine's.
        const auto now = backend.server().now();
        claims["iat"] = now - 100;
        claims["exp"] = now + expiresIn;
        // Signed with the server's key, so a refusal of this token can come only from its claims,
        // never from its signature.
        return backend.server().signJwt(claims);
    }
};

// The reply to a join must echo each binding as sent, each with an integer id of its own. A
// "system" frame then confirms the subscription. A heartbeat on the phoenix topic gets its own
// phx_reply.
TEST_F(Realtime, JoinEchoesTheBindingsWithIdsAndAnswersHeartbeats)
{
    auto ws = connect();
    // Two bindings on alice's devices; the second passes "*" as its event, so the echo is checked
    // for more than the default event.
    const json changes = json::array({notificationBinding(alice.devices[1].id), notificationBinding(alice.devices[2].id, "*")});
    const auto r = ws->join("realtime:device_notifications", alice.token, changes, "1");
    ASSERT_EQ(r["payload"]["status"], "ok") << r.dump();
    EXPECT_EQ(r["ref"], "1");
    const auto echoed = r["payload"]["response"]["postgres_changes"];
    ASSERT_EQ(echoed.size(), 2u);
    // Only the four keys the client sent are compared; the id is added by the server and is
    // checked for its type alone.
    for (std::size_t i = 0; i < 2; ++i) {
        for (const char *key : {"event", "schema", "table", "filter"})
            EXPECT_EQ(echoed[i][key], changes[i][key]) << key;
        EXPECT_TRUE(echoed[i]["id"].is_number_integer());
    }
    // Distinct ids let a delivered change name, in payload.ids, which of a channel's bindings it
    // matched.
    EXPECT_NE(echoed[0]["id"], echoed[1]["id"]);
    // nextOf reads frames until one has this topic and event, so the ok reply above and the
    // confirmation here may come as separate frames.
    const auto system = ws->nextOf("realtime:device_notifications", "system");
    ASSERT_TRUE(system);
    EXPECT_EQ((*system)["payload"]["status"], "ok");

    // The heartbeat goes to the "phoenix" topic rather than to a channel, and the check below ties
    // the answer to it by the echoed ref "7".
    ws->send({{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", json::object()}, {"ref", "7"}});
    const auto beat = ws->nextOf("phoenix", "phx_reply");
    ASSERT_TRUE(beat);
    EXPECT_EQ((*beat)["ref"], "7");
    EXPECT_EQ((*beat)["payload"]["status"], "ok");
}

TEST_F(Realtime, JoinRefusals)
{
    // Flips one character among the last three of the token, which lie in its final dot-separated
    // part, the signature. An 'a' becomes 'b' and anything else becomes 'a', so the character
    // always changes.
    std::string forged = alice.token;
    forged[forged.size() - 3] = forged[forged.size() - 3] == 'a' ? 'b' : 'a';
    struct Case {
        const char *what;
        std::string topic;
        std::string token;
        // Matched as a prefix, so a case such as "InvalidJWTToken:" accepts whatever detail
        // follows it.
        std::string reason;   // start of the refusal's reason
    };
    const std::vector<Case> cases = {
        {"expired token", "realtime:x", tokenFor(alice, -30), "InvalidJWTToken: Token has expired"},
        {"forged token", "realtime:x", forged, "InvalidJWTToken:"},
        {"malformed token", "realtime:x", "not-a-jwt", "InvalidJWTToken:"},
        {"empty topic name", "realtime:", alice.token, "TopicNameRequired"},
        {"topic outside realtime", "elsewhere", alice.token, "unmatched topic"},
    };
    // All five refusals share one socket, each with a fresh ref, so the good channel joined later
    // sits beside the refused ones.
    auto ws = connect();
    int ref = 0;
    for (const auto &c : cases) {
        // ++ref gives the refs "1" to "5" in case order.
        const auto r = ws->join(c.topic, c.token, json::array({notificationBinding(alice.devices[1].id)}), std::to_string(++ref));
        EXPECT_EQ(r["payload"]["status"], "error") << c.what << ": " << r.dump();
        // rfind(prefix, 0) returns 0 only when the reason starts with the prefix and npos
        // otherwise. So "InvalidJWTToken: Token has expired" passes for both "InvalidJWTToken:"
        // and the full expired text.
        EXPECT_EQ(r["payload"]["response"]["reason"].get<std::string>().rfind(c.reason, 0), 0u) << c.what << ": " << r.dump();
    }
    // A refused join delivers nothing: the channel of the expired token stays silent
    // while a good channel on the same socket receives the row.
    ASSERT_EQ(ws->join("realtime:good", alice.token, json::array({notificationBinding(alice.devices[1].id)}), "99")["payload"]["status"], "ok");
    // The row is read on the good channel. Every earlier frame lands in before, where a change
    // sent to a refused channel would show up.
    notify(alice, alice.devices[1].id);
    std::vector<json> before;
    // The third argument collects each frame read before the match.
    ASSERT_TRUE(ws->nextOf("realtime:good", "postgres_changes", &before));
    for (const auto &f : before)
        EXPECT_NE(f["event"], "postgres_changes") << f.dump();

    // A socket holds at most 100 channels; a rejoin of a held topic still works.
    auto many = connect();
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(many->join("realtime:c" + std::to_string(i), alice.token, json::array(), std::to_string(i + 1))["payload"]["status"], "ok") << i;
    // The 101st distinct topic on one socket is expected to be refused with exactly this reason.
    const auto refused = many->join("realtime:one-more", alice.token, json::array(), "200");
    EXPECT_EQ(refused["payload"]["response"]["reason"], "ChannelRateLimitReached: Too many channels");
    // Rejoining realtime:c0, which the socket already holds, is not counted as a new channel and
    // still succeeds.
    EXPECT_EQ(many->join("realtime:c0", alice.token, json::array(), "201")["payload"]["status"], "ok");

    // Without an API key the upgrade itself is refused.
    EXPECT_THROW(WsClient(backend.server().port(), ""), std::exception);
}

// Alice's channel on bob's device is the case the row rule must stop: her filter names the device,
// but the row is not hers to read.
TEST_F(Realtime, AnInsertReachesOnlyTheSubscriberThatMayReadIt)
{
    auto ws = connect();
    // One socket: alice's own device, and bob's device named in alice's filter.
    ASSERT_EQ(ws->join("realtime:other", alice.token, json::array({notificationBinding(bob.devices[0].id)}), "1")["payload"]["status"], "ok");
    // A second channel on the same socket, for her own device, gives a change to wait for.
    ASSERT_EQ(ws->join("realtime:own", alice.token, json::array({notificationBinding(alice.devices[1].id)}), "2")["payload"]["status"], "ok");
    // Bob uses his own socket and token. The topic name matches alice's, so delivery must follow
    // the socket and token, not the name.
    auto bobs = connect();
    const auto bobJoin = bobs->join("realtime:own", bob.token, json::array({notificationBinding(bob.devices[0].id)}), "1");
    ASSERT_EQ(bobJoin["payload"]["status"], "ok");

    // Bob's row is written first. Anything sent to alice's realtime:other is read into before
    // while her own change is awaited.
    const auto bobsRow = notify(bob, bob.devices[0].id);
    const auto alicesRow = notify(alice, alice.devices[1].id);

    std::vector<json> before;
    const auto change = ws->nextOf("realtime:own", "postgres_changes", &before);
    ASSERT_TRUE(change);
    for (const auto &f : before)
        EXPECT_NE(f["event"], "postgres_changes") << "delivered to another account's filter: " << f.dump();
    // An INSERT has no old row; the record carries the row's columns, with data as a JSON object
    // holding the device id.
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
    // The same binding joined on another channel is expected to get the same id that the change
    // named in ids. A binding's id follows from its content rather than from the channel.
    const auto ownId = ws->join("realtime:own2", alice.token, json::array({notificationBinding(alice.devices[1].id)}), "3");
    EXPECT_EQ((*change)["payload"]["ids"], json::array({ownId["payload"]["response"]["postgres_changes"][0]["id"]}));

    // Bob's own subscription receives his row, so the row rule still lets the owner read his row.
    const auto bobsChange = bobs->nextOf("realtime:own", "postgres_changes");
    ASSERT_TRUE(bobsChange);
    EXPECT_EQ((*bobsChange)["payload"]["data"]["record"]["id"], bobsRow);
}

TEST_F(Realtime, UpdatesCarryTheOldRowAndFollowTheEventOfTheBinding)
{
    auto ws = connect();
    // The fourth argument narrows the binding to UPDATE, so the insert below is expected to stay
    // undelivered.
    ASSERT_EQ(ws->join("realtime:all", alice.token, json::array({notificationBinding(alice.devices[1].id, "UPDATE")}), "1")["payload"]["status"], "ok");
    const auto id = notify(alice, alice.devices[1].id);   // an INSERT: not for an UPDATE binding
    // Marking the row seen turns its seen from false to true, which is the UPDATE the channel
    // waits for.
    ASSERT_EQ(rpc("mark_notifications_seen", {{"p_notification_ids", {id}}}, alice.token).status, 204);
    std::vector<json> before;
    const auto change = ws->nextOf("realtime:all", "postgres_changes", &before);
    ASSERT_TRUE(change);
    // The one frame allowed before the change is the join's confirmation; a delivered INSERT would
    // make two.
    EXPECT_TRUE(before.size() <= 1u);   // the "system" confirmation only
    const auto &data = (*change)["payload"]["data"];
    EXPECT_EQ(data["type"], "UPDATE");
    // record holds the row after the update and old_record the row before it.
    EXPECT_EQ(data["record"]["seen"], true);
    EXPECT_EQ(data["old_record"]["seen"], false);
}

TEST_F(Realtime, ARefusedWriteSendsNothingAndTheNextOneStillGoes)
{
    // Two tickets: alice's, whose replies she follows, and bob's.
    const auto openTicket = [&](const Account &a) {
        // The headers from returning ask for the created row back, so the ticket's id is read from
        // the first element of the reply.
        const auto t = backend.http().postJson("/rest/v1/support_tickets",
                                               {{"subject", "s"}, {"description", "d"}, {"category", "bug_report"}, {"attached_files", json::array()}},
                                               backend.returning(a.token));
        EXPECT_EQ(t.status, 201) << t.body;
        return t.json()[0]["id"].get<std::string>();
    };
    const std::string own = openTicket(alice), bobs = openTicket(bob);
    auto ws = connect();
    // The filter limits the channel to replies on alice's own ticket, so only rows of that ticket
    // can reach it.
    const json replies = json::array({{{"event", "INSERT"}, {"schema", "public"}, {"table", "support_ticket_replies"}, {"filter", "ticket_id=eq." + own}}});
    ASSERT_EQ(ws->join("realtime:replies", alice.token, replies, "1")["payload"]["status"], "ok");

    // The first row is written (and logged for delivery) before the second
    // breaks the row rule; the whole write is undone, and so is its log.
    const auto refused = backend.http().postJson("/rest/v1/support_ticket_replies",
                                                 json::array({{{"ticket_id", own}, {"message", "undone"}}, {{"ticket_id", bobs}, {"message", "not hers"}}}),
                                                 backend.headers(alice.token));
    // One refused row refuses the whole batch, including the reply on her own ticket.
    ASSERT_EQ(refused.status, 403) << refused.body;
    // A single good reply afterwards shows the channel still delivers after the refusal.
    const auto kept = backend.http().postJson("/rest/v1/support_ticket_replies", {{"ticket_id", own}, {"message", "kept"}}, backend.headers(alice.token));
    ASSERT_EQ(kept.status, 201) << kept.body;

    std::vector<json> before;
    const auto change = ws->nextOf("realtime:replies", "postgres_changes", &before);
    ASSERT_TRUE(change);
    // The first change must be the kept reply. A change for "undone" would come first or show up
    // in before.
    EXPECT_EQ((*change)["payload"]["data"]["record"]["message"], "kept");
    for (const auto &f : before)
        EXPECT_NE(f["event"], "postgres_changes") << "a change of the refused write went out: " << f.dump();
    // next(300ms) returns nothing when no frame comes within that time, so a quiet wait shows no
    // second change followed.
    EXPECT_FALSE(ws->next(300ms)) << "a second change went out";
}

TEST_F(Realtime, TokenChangesOnAJoinedChannel)
{
    auto ws = connect();
    // A channel joined with alice's token; it takes a fresh token below and then an expired one.
    ASSERT_EQ(ws->join("realtime:n", alice.token, json::array({notificationBinding(alice.devices[1].id)}), "1")["payload"]["status"], "ok");
    // A channel joined with the public key alone, then given alice's token.
    auto keyOnly = connect();
    // An empty token joins with the socket's API key alone.
    ASSERT_EQ(keyOnly->join("realtime:k", "", json::array({notificationBinding(alice.devices[1].id)}), "1")["payload"]["status"], "ok");
    // join_ref "1" ties the token change to the channel joined with ref "1".
    keyOnly->send({{"topic", "realtime:k"}, {"event", "access_token"}, {"payload", {{"access_token", alice.token}}}, {"ref", "2"}, {"join_ref", "1"}});
    // Waits for the reply to a heartbeat sent after the token, before any row is written.
    ASSERT_TRUE(keyOnly->heartbeat("3"));
    // A fresh valid token is taken without a reply; delivery goes on.
    ws->send({{"topic", "realtime:n"}, {"event", "access_token"}, {"payload", {{"access_token", tokenFor(alice, 600)}}}, {"ref", "2"}, {"join_ref", "1"}});
    // One row serves both sockets: ws proves the fresh token kept delivery going, keyOnly proves
    // the given token took effect.
    notify(alice, alice.devices[1].id);
    std::vector<json> before;
    ASSERT_TRUE(ws->nextOf("realtime:n", "postgres_changes", &before));
    // Every frame before the change is checked, since an access_token reply would have been sent
    // before the row arrived.
    for (const auto &f : before)
        EXPECT_NE(f["event"], "phx_reply") << "access_token got a reply: " << f.dump();
    EXPECT_TRUE(keyOnly->nextOf("realtime:k", "postgres_changes"));

    // An expired one closes the channel: a system error, then phx_close with the join ref.
    ws->send({{"topic", "realtime:n"}, {"event", "access_token"}, {"payload", {{"access_token", tokenFor(alice, -5)}}}, {"ref", "3"}, {"join_ref", "1"}});
    // An expired token must end the channel: the system frame reports the error before the close.
    const auto system = ws->nextOf("realtime:n", "system");
    ASSERT_TRUE(system);
    EXPECT_EQ((*system)["payload"]["status"], "error");
    const auto close = ws->nextOf("realtime:n", "phx_close");
    ASSERT_TRUE(close);
    // The close carries the channel's join ref "1", not the ref "3" of the token message that
    // caused it.
    EXPECT_EQ((*close)["ref"], "1");
}

TEST_F(Realtime, LeaveRepliesAndCloses)
{
    auto ws = connect();
    ASSERT_EQ(ws->join("realtime:n", alice.token, json::array({notificationBinding(alice.devices[1].id)}), "1")["payload"]["status"], "ok");
    // The leave has its own ref "2", which the reply echoes; the close below carries the join ref
    // "1".
    ws->send({{"topic", "realtime:n"}, {"event", "phx_leave"}, {"payload", json::object()}, {"ref", "2"}, {"join_ref", "1"}});
    const auto reply = ws->nextOf("realtime:n", "phx_reply");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ref"], "2");
    const auto close = ws->nextOf("realtime:n", "phx_close");
    ASSERT_TRUE(close);
    EXPECT_EQ((*close)["ref"], "1");
    // Left: a new row is not delivered; a second channel proves the order.
    ASSERT_EQ(ws->join("realtime:m", alice.token, json::array({notificationBinding(alice.devices[1].id)}), "3")["payload"]["status"], "ok");
    // Realtime:m is joined after the leave with the same binding. The row's delivery to it marks
    // the point by which a change for the left channel would already be in before.
    notify(alice, alice.devices[1].id);
    std::vector<json> before;
    ASSERT_TRUE(ws->nextOf("realtime:m", "postgres_changes", &before));
    for (const auto &f : before)
        EXPECT_NE(f["event"], "postgres_changes") << f.dump();
}

// Forty sockets each hold one channel on alice's device. One insert must reach every one of them,
// and then the test control must drop them all.
TEST_F(Realtime, TestControlDropsEverySocketAndAnInsertFansOutToManySubscribers)
{
    std::vector<std::unique_ptr<WsClient>> sockets;
    for (int i = 0; i < 40; ++i) {
        sockets.push_back(connect());
        ASSERT_EQ(sockets.back()->join("realtime:n", alice.token, json::array({notificationBinding(alice.devices[1].id)}), "1")["payload"]["status"], "ok");
    }
    const auto id = notify(alice, alice.devices[1].id);
    for (auto &ws : sockets) {
        const auto change = ws->nextOf("realtime:n", "postgres_changes");
        ASSERT_TRUE(change);
        EXPECT_EQ((*change)["payload"]["data"]["record"]["id"], id);
    }
    // The server is expected to hold exactly the forty sockets opened here at this point.
    EXPECT_EQ(backend.server().realtime().connectionCount(), 40u);
    // The test route answers with the number of sockets it dropped.
    const auto r = backend.http().request("POST", "/__test/realtime/drop", "{}", {{"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["dropped"], 40);
    // Each client must see its socket closed, not just the server report a count.
    for (auto &ws : sockets)
        EXPECT_TRUE(ws->waitClosed());
}

TEST_F(Realtime, EndingTheSessionEndsItsChannels)
{
    // end ends carol's session one way. deletesAccount chooses whose row is written afterwards and
    // which of her channels must end.
    struct Case {
        const char *what;
        std::function<void(const Account &)> end;
        bool deletesAccount = false;
    };
    // scope picks which sessions the logout ends; a success answers 204.
    const auto logout = [&](const std::string &token, const std::string &scope) {
        const auto r = backend.http().request("POST", "/auth/v1/logout?scope=" + scope, {}, backend.headers(token));
        ASSERT_EQ(r.status, 204) << r.body;
    };
    // The second case signs in again to get another session's token, and signs out globally with
    // it, ending carol's first session from elsewhere.
    const std::vector<Case> cases = {
        {"sign-out of this session", [&](const Account &a) { logout(a.token, "local"); }},
        {"sign-out everywhere from another session",
         [&](const Account &a) { logout(backend.signIn(a.session["user"]["email"].get<std::string>())["access_token"].get<std::string>(), "global"); }},
        {"account deletion",
         [&](const Account &a) {
             // Deletion asks for the confirmation word and the account's password.
             const auto r = call("delete-account", {{"confirmation", "DELETE"}, {"password", "correct-horse-1"}}, a.token);
             ASSERT_EQ(r.status, 200) << r.body;
         },
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new account for each case, since every case ends its session or deletes it.
        const auto carol = account("carol", {"Laptop", "Phone"});
        auto ws = connect();
        // Her own device, and every row of the table (the rule shows her only hers).
        ASSERT_EQ(ws->join("realtime:own", carol.token, json::array({notificationBinding(carol.devices[1].id)}), "1")["payload"]["status"], "ok");
        // With no filter the channel listens to every row of the table, so another account's row
        // can still reach it after carol is gone.
        ASSERT_EQ(ws->join("realtime:all", carol.token, json::array({{{"event", "INSERT"}, {"schema", "public"}, {"table", "realtime_notifications"}}}), "2")["payload"]["status"], "ok");
        // The session ends before any row is written, so the end is found when a change reaches
        // the channel.
        c.end(carol);

        // A change for the channels: her own row after signing in again, or
        // (her account gone) another account's row.
        if (c.deletesAccount) {
            // Bob's row reaches only realtime:all, because realtime:own is filtered on carol's
            // device.
            notify(bob, bob.devices[0].id);
        } else {
            // A copy of carol with a token from a new sign-in, so her row can be written while the
            // old session stays ended.
            Account again = carol;
            again.token = backend.signIn(carol.session["user"]["email"].get<std::string>())["access_token"].get<std::string>();
            notify(again, carol.devices[1].id);
        }
        // Each channel that the change reaches gets a system error and its
        // close instead of the row.
        std::map<std::string, std::string> ending = {{"realtime:all", "2"}};
        if (!c.deletesAccount)
            ending.emplace("realtime:own", "1");   // (a deleted account's device has no rows any more)
        // Frames are kept per topic so that each channel's order can be checked after the loop.
        std::map<std::string, std::vector<json>> seen;
        std::size_t closed = 0;
        // Reads until as many phx_close frames have come as channels are expected to end; a read
        // that returns nothing fails the case.
        while (closed < ending.size()) {
            const auto f = ws->next();
            ASSERT_TRUE(f) << "frames so far: " << json(seen).dump();
            ASSERT_NE((*f)["event"], "postgres_changes") << "delivered after the session ended: " << f->dump();
            // The join confirmations may still be unread, so an ok system frame is skipped rather
            // than counted.
            if ((*f)["event"] == "system" && (*f)["payload"]["status"] == "ok")
                continue;   // a join's confirmation
            seen[(*f)["topic"].get<std::string>()].push_back(*f);
            // The comparison adds 1 for a close and 0 for anything else.
            closed += (*f)["event"] == "phx_close";
        }
        // Each ending channel must show exactly two frames: the system error, then the close with
        // its join ref.
        for (const auto &[topic, joinRef] : ending) {
            const auto &frames = seen[topic];
            ASSERT_EQ(frames.size(), 2u) << topic << ": " << json(frames).dump();
            EXPECT_EQ(frames[0]["event"], "system");
            EXPECT_EQ(frames[0]["payload"]["status"], "error");
            EXPECT_EQ(frames[0]["payload"]["message"], "Session from session_id claim in JWT does not exist");
            EXPECT_EQ(frames[1]["event"], "phx_close");
            EXPECT_EQ(frames[1]["ref"], joinRef);
        }
    }
}

TEST_F(Realtime, AChangeReachesTheAccountsThatMaySeeItsRowAndTheServiceKey)
{
    // Every row of the table, for alice, bob and the service key: a row of
    // alice's goes to her channel and the service key's, not to bob's.
    const json all = json::array({{{"event", "INSERT"}, {"schema", "public"}, {"table", "realtime_notifications"}}});
    // A single socket carries all three channels, so the frames read show which channels a row
    // reached.
    auto ws = connect();
    ASSERT_EQ(ws->join("realtime:bob", bob.token, all, "1")["payload"]["status"], "ok");
    // The service role key is passed as the channel's token.
    ASSERT_EQ(ws->join("realtime:service", backend.server().serviceRoleKey(), all, "2")["payload"]["status"], "ok");
    ASSERT_EQ(ws->join("realtime:alice", alice.token, all, "3")["payload"]["status"], "ok");
    const auto id = notify(alice, alice.devices[1].id);
    std::map<std::string, int> reached;
    // Reads until the row has reached both alice's and the service key's channel; operator[] on a
    // missing topic counts it as zero.
    while (reached["realtime:alice"] < 1 || reached["realtime:service"] < 1) {
        const auto f = ws->next();
        ASSERT_TRUE(f) << "changes so far: " << json(reached).dump();
        if ((*f)["event"] != "postgres_changes")
            continue;
        EXPECT_EQ((*f)["payload"]["data"]["record"]["id"], id);
        ++reached[(*f)["topic"].get<std::string>()];
    }
    // Exactly once each. Bob's zero covers the frames read until both of those had arrived.
    EXPECT_EQ(reached["realtime:alice"], 1);
    EXPECT_EQ(reached["realtime:service"], 1);
    EXPECT_EQ(reached["realtime:bob"], 0);
}

TEST_F(Realtime, ASessionsSocketsCloseWhenItEndsWithoutWaitingForAChange)
{
    // Two sessions of one account, a socket each. The way of ending is done
    // with the token of session `by`; the sockets of the sessions it ends
    // get their channel's end and close, with no change to look at them and
    // while they beat; the other session's socket goes on being served.
    enum Session { First, Second };
    // by chooses whose token performs the ending; ended lists the sessions whose sockets must then
    // close.
    struct Case {
        const char *what;
        Session by;
        std::function<void(const std::string &token)> end;
        std::vector<Session> ended;
    };
    // Returns a function of the token. scope is captured by value because the function is stored
    // in cases and outlives this call.
    const auto logout = [&](const std::string &scope) {
        return [this, scope](const std::string &token) {
            const auto r = backend.http().request("POST", "/auth/v1/logout?scope=" + scope, {}, backend.headers(token));
            ASSERT_EQ(r.status, 204) << r.body;
        };
    };
    // Only "signing out this session" ends the session that acts. Only "signing out everywhere"
    // ends both sessions.
    const std::vector<Case> cases = {
        {"a password change ends the other sessions", Second,
         [this](const std::string &token) {
             // A password change made with the second session's token.
             const auto r = backend.http().request("PUT", "/auth/v1/user", json{{"password", "another-horse-2"}}.dump(), backend.headers(token));
             ASSERT_EQ(r.status, 200) << r.body;
         },
         {First}},
        {"signing out the others", Second, logout("others"), {First}},
        {"signing out this session", First, logout("local"), {First}},
        {"signing out everywhere", Second, logout("global"), {First, Second}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new account for each case, as the sessions ended here cannot be reused.
        const auto dave = account("dave", {"Laptop"});
        const std::string email = dave.session["user"]["email"].get<std::string>();
        // tokens[First] is the account's own session and tokens[Second] a new sign-in, so the two
        // sockets belong to separate sessions.
        const std::array<std::string, 2> tokens = {dave.token, backend.signIn(email)["access_token"].get<std::string>()};
        std::array<std::unique_ptr<WsClient>, 2> sockets;
        for (int i : {First, Second}) {
            sockets[i] = connect();
            ASSERT_EQ(sockets[i]->join("realtime:own", tokens[i], json::array({notificationBinding(dave.devices[0].id)}), "1")["payload"]["status"], "ok");
            // The confirmation is read here so that the next frame on each socket is whatever the
            // ending sends.
            ASSERT_TRUE(sockets[i]->nextOf("realtime:own", "system"));   // subscribed
        }
        // No row is written before the checks, so any close must come from the ending itself.
        c.end(tokens[c.by]);
        for (int i : {First, Second}) {
            SCOPED_TRACE(i == First ? "the first session's socket" : "the second session's socket");
            auto &ws = *sockets[i];
            // Sockets of sessions that stay are checked in the second loop.
            if (std::find(c.ended.begin(), c.ended.end(), static_cast<Session>(i)) == c.ended.end())
                continue;
            // next, not nextOf: the error must be the very next frame, with nothing between the
            // confirmation and it.
            const auto error = ws.next();
            ASSERT_TRUE(error) << "the channel of an ended session stayed";
            EXPECT_EQ((*error)["event"], "system");
            EXPECT_EQ((*error)["payload"]["status"], "error");
            EXPECT_EQ((*error)["payload"]["message"], "Session from session_id claim in JWT does not exist");
            const auto close = ws.next();
            ASSERT_TRUE(close);
            EXPECT_EQ((*close)["event"], "phx_close");
            EXPECT_EQ((*close)["ref"], "1");
            // A heartbeat after the close must not keep the socket alive; it closes with code
            // 1000, the normal websocket closure.
            ws.heartbeat("2");   // a beat does not keep it
            EXPECT_TRUE(ws.waitClosed());
            EXPECT_EQ(ws.closeCode(), 1000);
        }
        // The session that stays is still served.
        for (int i : {First, Second}) {
            // Only sessions not in ended are checked here.
            if (std::find(c.ended.begin(), c.ended.end(), static_cast<Session>(i)) != c.ended.end())
                continue;
            // A copy of dave carrying the session that stays, so his row is written with a live
            // token.
            Account stays = dave;
            stays.token = tokens[i];
            notify(stays, dave.devices[0].id);
            const auto change = sockets[i]->nextOf("realtime:own", "postgres_changes");
            ASSERT_TRUE(change) << "the session that stays lost its channel";
            EXPECT_EQ((*change)["payload"]["data"]["type"], "INSERT");
        }
    }
}

TEST_F(Realtime, Protocol2SpeaksArraysAndDeliversChanges)
{
    // vsn "2.0.0" makes both sides speak arrays of [join_ref, ref, topic, event, payload] instead
    // of objects.
    auto ws = connect({.vsn = "2.0.0"});
    const auto r = ws->join("realtime:n", alice.token, json::array({notificationBinding(alice.devices[1].id)}), "5");
    ASSERT_EQ(r["payload"]["status"], "ok") << r.dump();
    // The reply holds join ref "5" and ref "5", since the join is the frame that set the join ref.
    EXPECT_EQ(r["array"], json::array({"5", "5", "realtime:n", "phx_reply", r["payload"]}));
    const auto bindingId = r["payload"]["response"]["postgres_changes"][0]["id"];
    const auto system = ws->nextOf("realtime:n", "system");
    ASSERT_TRUE(system);
    // A server-sent system frame keeps the join ref and has a null ref.
    EXPECT_EQ((*system)["join_ref"], "5");
    EXPECT_EQ((*system)["ref"], nullptr);
    EXPECT_TRUE(ws->heartbeat("6"));

    const auto id = notify(alice, alice.devices[1].id);
    const auto change = ws->nextOf("realtime:n", "postgres_changes");
    ASSERT_TRUE(change);
    // A change is a five-element array with both refs null, matched to its binding through
    // payload.ids.
    EXPECT_EQ((*change)["array"].size(), 5u);
    EXPECT_EQ((*change)["join_ref"], nullptr);
    EXPECT_EQ((*change)["ref"], nullptr);
    EXPECT_EQ((*change)["payload"]["ids"], json::array({bindingId}));
    EXPECT_EQ((*change)["payload"]["data"]["record"]["id"], id);

    // An object frame is not a 2.0.0 message: dropped, the socket goes on.
    ws->send({{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", json::object()}, {"ref", "7"}});
    // An array leave with join_ref "5" and ref "8", sent after the object frame that is dropped.
    ws->send(json::array({"5", "8", "realtime:n", "phx_leave", json::object()}));
    const auto left = ws->nextOf("realtime:n", "phx_reply");
    ASSERT_TRUE(left);
    // The reply echoes the leave's ref "8".
    EXPECT_EQ((*left)["ref"], "8");
    const auto close = ws->nextOf("realtime:n", "phx_close");
    ASSERT_TRUE(close);
    // The close carries the join ref "5" in both ref places and an empty payload.
    EXPECT_EQ((*close)["array"], json::array({"5", "5", "realtime:n", "phx_close", json::object()}));

    // No vsn means 1.0.0 (objects); an unknown one is refused at the upgrade.
    auto plain = connect({.vsn = ""});
    // With no vsn, an object heartbeat is answered.
    EXPECT_TRUE(plain->heartbeat("1"));
    // refusal returns the status and body of an upgrade that fails; an unknown vsn gets 403.
    const auto refused = WsClient::refusal(backend.server().port(), backend.anonKey(), {.vsn = "3.0.0"});
    EXPECT_EQ(refused.first, 403) << refused.second;
}

TEST_F(Realtime, UnseenNotificationsAndMarkingSeenStayWithinTheAccount)
{
    // The third argument sets the title, so the two rows of alice can be told apart.
    const auto first = notify(alice, alice.devices[1].id, "one");
    const auto second = notify(alice, alice.devices[1].id, "two");
    const auto bobs = notify(bob, bob.devices[0].id);

    // Her unseen rows for the device come in the order they were written.
    auto unseen = rpc("get_unseen_notifications", {{"p_device_id", alice.devices[1].id}}, alice.token);
    ASSERT_EQ(unseen.status, 200) << unseen.body;
    ASSERT_EQ(unseen.json().size(), 2u);
    EXPECT_EQ(unseen.json()[0]["id"], first);
    EXPECT_EQ(unseen.json()[1]["id"], second);
    EXPECT_EQ(unseen.json()[0]["title"], "one");
    EXPECT_TRUE(unseen.json()[0]["data"].is_object());

    // Another account's device: nothing; marking another account's row: no effect.
    EXPECT_EQ(rpc("get_unseen_notifications", {{"p_device_id", bob.devices[0].id}}, alice.token).json(), json::array());
    // The call succeeds with a list mixing bob's id and her own; only her row is marked.
    EXPECT_EQ(rpc("mark_notifications_seen", {{"p_notification_ids", {bobs, first}}}, alice.token).status, 204);
    // Bob's row stays unseen for bob.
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
    // A missing token gives 401; a device id that is not a uuid, ids that are not a list, or a
    // list holding a number each give 400.
    const std::vector<Case> refusals = {
        {"signed out", "get_unseen_notifications", {{"p_device_id", alice.devices[1].id}}, "", 401},
        {"not a uuid", "get_unseen_notifications", {{"p_device_id", "x"}}, alice.token, 400},
        {"ids not a list", "mark_notifications_seen", {{"p_notification_ids", "x"}}, alice.token, 400},
        {"an id not a uuid", "mark_notifications_seen", {{"p_notification_ids", {second, 5}}}, alice.token, 400},
    };
    // Each request is checked for its status alone.
    for (const auto &c : refusals)
        EXPECT_EQ(rpc(c.name, c.params, c.token).status, c.status) << c.what;
    // The refused list marked nothing, not even its good id.
    EXPECT_EQ(rpc("get_unseen_notifications", {{"p_device_id", alice.devices[1].id}}, alice.token).json().size(), 1u);
}

} // namespace
} // namespace velmora::server::testing
