// What the capture of changes holds: a row too large for one message goes
// out cut, with the platform's error; one transaction's changes are held up
// to a bound, past which the channels bound on its tables are told; and the
// bound is counted per transaction through commits, rollbacks and
// savepoints.

#include <utility>

#include "test_realtime_fixture.h"

#include "realtime/realtime_service.h"

#include <SQLiteCpp/Statement.h>

#include <functional>
#include <string>
#include <vector>

namespace velmora::server::testing {
namespace {

using json = nlohmann::json;

class RealtimeCapture : public RealtimeTest {
protected:
    static constexpr std::size_t kRecordBytes = 4 << 10;
    static constexpr std::size_t kBound = 64 << 10;

    void SetUp() override
    {
        backend.start([](ServerOptions &o) {
            o.realtimeMaxRecordBytes = kRecordBytes;
            o.realtimeMaxCaptureBytesPerTransaction = kBound;
        });
        ensureDevicesTable();
        alice = account("alice", {"Laptop"});
        bob = account("bob", {"Tablet"});
        aliceTicket = openTicket(alice);
        bobTicket = openTicket(bob);
    }

    // Statements straight on the writer, as one piece under its lock.
    void onWriter(const std::vector<std::string> &statements)
    {
        auto lock = backend.server().lockDatabase();
        for (const auto &sql : statements)
            backend.server().database().exec(sql);
    }
    std::string insertReplies(const Account &a, const std::string &ticket, int count, std::size_t size)
    {
        return "INSERT INTO support_ticket_replies (ticket_id, user_id, message) SELECT '" + ticket + "', '" + a.uid + "', replace(hex(zeroblob(" +
               std::to_string(size) + ")), '00', 'x') FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
               ") SELECT i FROM n)";
    }
    // The next postgres_changes on `topic`, failing on anything that ends the
    // channel first.
    json nextChange(WsClient &ws, const std::string &topic)
    {
        std::vector<json> skipped;
        const auto change = ws.nextOf(topic, "postgres_changes", &skipped);
        for (const auto &f : skipped)
            EXPECT_NE(f["event"], "phx_close") << f.dump();
        EXPECT_TRUE(change) << "no change came on " << topic;
        return change.value_or(json());
    }

    Account alice, bob;
    std::string aliceTicket, bobTicket;
};

TEST_F(RealtimeCapture, ARowTooLargeForOneMessageArrivesCutWithThePlatformsError)
{
    // Deletions show only the primary key, which the ticket's filter cannot
    // match: they come on a binding of their own.
    auto bindings = replyBinding(aliceTicket, "*");
    bindings.push_back({{"event", "DELETE"}, {"schema", "public"}, {"table", "support_ticket_replies"}});
    auto ws = connect();
    ASSERT_EQ(ws->join("realtime:replies", alice.token, bindings, "1")["payload"]["status"], "ok");
    ASSERT_TRUE(ws->nextOf("realtime:replies", "system"));   // the subscription's confirmation

    struct Case {
        const char *what;
        std::size_t size;
        bool cut;
    };
    for (const Case &c : {Case{"a row within the bound", 100, false}, Case{"a row past it", kRecordBytes, true}}) {
        SCOPED_TRACE(c.what);
        reply(alice, aliceTicket, 1, c.size);
        const auto inserted = nextChange(*ws, "realtime:replies")["payload"]["data"];
        ASSERT_EQ(inserted["type"], "INSERT");
        const auto &record = inserted["record"];
        EXPECT_EQ(record.contains("message"), !c.cut) << record.dump();
        EXPECT_EQ(inserted["errors"], c.cut ? json::array({"Error 413: Payload Too Large"}) : json(nullptr));
        // What is kept of a cut row: every value of at most 64 bytes.
        for (const char *kept : {"id", "ticket_id", "user_id", "is_admin", "user_name", "attached_files", "created_at"})
            EXPECT_TRUE(record.contains(kept)) << kept << " left out of " << record.dump();
        EXPECT_EQ(record["ticket_id"], aliceTicket);

        // Its update: the old row is cut the same way.
        onWriter({"UPDATE support_ticket_replies SET is_admin = 1 WHERE id = '" + record["id"].get<std::string>() + "'"});
        const auto updated = nextChange(*ws, "realtime:replies")["payload"]["data"];
        ASSERT_EQ(updated["type"], "UPDATE");
        EXPECT_EQ(updated["record"]["is_admin"], true);
        EXPECT_EQ(updated["old_record"]["is_admin"], false);
        EXPECT_EQ(updated["record"].contains("message"), !c.cut);
        EXPECT_EQ(updated["old_record"].contains("message"), !c.cut);
        EXPECT_EQ(updated["errors"], inserted["errors"]);

        // Its deletion shows the primary key, and reaches its owner: the
        // columns the row rule reads were captured for it.
        onWriter({"DELETE FROM support_ticket_replies WHERE id = '" + record["id"].get<std::string>() + "'"});
        const auto deleted = nextChange(*ws, "realtime:replies")["payload"]["data"];
        ASSERT_EQ(deleted["type"], "DELETE");
        EXPECT_EQ(deleted["old_record"], json({{"id", record["id"]}}));
        EXPECT_EQ(deleted["errors"], nullptr);
    }
}

TEST_F(RealtimeCapture, ATransactionPastItsBoundHoldsNoMoreAndTheChannelsOnItsTablesAreTold)
{
    auto hers = connect();
    ASSERT_EQ(hers->join("realtime:replies", alice.token, replyBinding(aliceTicket, "*"), "1")["payload"]["status"], "ok");
    ASSERT_TRUE(hers->nextOf("realtime:replies", "system"));
    auto his = connect();
    ASSERT_EQ(his->join("realtime:replies", bob.token, replyBinding(bobTicket, "*"), "1")["payload"]["status"], "ok");
    ASSERT_TRUE(his->nextOf("realtime:replies", "system"));
    ASSERT_EQ(his->join("realtime:n", bob.token, json::array({notificationBinding(bob.devices[0].id)}), "2")["payload"]["status"], "ok");

    // Alice's one transaction writes four times what one may hold.
    constexpr int kRows = 128;
    constexpr std::size_t kSize = 2 << 10;
    reply(alice, aliceTicket, kRows, kSize);

    // Her channel on the replies is told, in the platform's words, and
    // closed, having received at most what the bound held; bob, who may see
    // none of the rows not held, is not.
    for (auto *ws : {hers.get()}) {
        std::vector<json> before;
        const auto told = ws->nextOf("realtime:replies", "system", &before);
        ASSERT_TRUE(told) << "a channel on the table was not told";
        EXPECT_EQ((*told)["payload"], json({{"extension", "system"}, {"status", "error"}, {"message", "Too many messages per second"}, {"channel", "replies"}}));
        std::size_t delivered = 0;
        for (const auto &f : before)
            delivered += f["event"] == "postgres_changes";
        EXPECT_LT(delivered * kSize, kBound);
        const auto closed = ws->nextOf("realtime:replies", "phx_close");
        ASSERT_TRUE(closed);
        EXPECT_EQ((*closed)["ref"], "1");
    }
    // What the transaction held stayed within the bound, and the log holds
    // nothing once read.
    EXPECT_GT(backend.server().realtime().largestCapture(), kBound / 2);
    EXPECT_LE(backend.server().realtime().largestCapture(), kBound);
    EXPECT_TRUE(eventually([&] { return backend.server().realtime().capturedBytes() == 0; }));

    // Bob's channels, on the same table and another, go on, and a channel
    // joined again gets alice's next reply.
    const auto id = notify(bob, bob.devices[0].id);
    EXPECT_EQ(nextChange(*his, "realtime:n")["payload"]["data"]["record"]["id"], id);
    reply(bob, bobTicket, 1, 5);
    std::vector<json> meanwhile;
    const auto hisReply = his->nextOf("realtime:replies", "postgres_changes", &meanwhile);
    ASSERT_TRUE(hisReply) << "bob's channel on the replies was ended with alice's transaction";
    EXPECT_EQ((*hisReply)["payload"]["data"]["record"]["message"], std::string(5, 'r'));
    for (const auto &f : meanwhile)
        EXPECT_NE(f["event"], "phx_close") << f.dump();
    ASSERT_EQ(hers->join("realtime:again", alice.token, replyBinding(aliceTicket, "*"), "2")["payload"]["status"], "ok");
    reply(alice, aliceTicket, 1, 7);
    EXPECT_EQ(nextChange(*hers, "realtime:again")["payload"]["data"]["record"]["message"], std::string(7, 'r'));
}

TEST_F(RealtimeCapture, ATransactionPastItsBoundEndsOnlyTheChannelsItsChangesCouldReach)
{
    // Alice's replies are there before she listens for new ones only.
    constexpr int kRows = 128;
    constexpr std::size_t kSize = 2 << 10;
    reply(alice, aliceTicket, kRows, kSize);
    auto hers = connect();
    ASSERT_EQ(hers->join("realtime:replies", alice.token, replyBinding(aliceTicket, "INSERT"), "1")["payload"]["status"], "ok");
    ASSERT_TRUE(hers->nextOf("realtime:replies", "system"));

    // One transaction updates all of them, four times what one may hold:
    // none of those changes could reach her channel, so it is not ended.
    onWriter({"UPDATE support_ticket_replies SET is_admin = 1 WHERE ticket_id = '" + aliceTicket + "'"});
    EXPECT_TRUE(eventually([&] { return backend.server().realtime().capturedBytes() == 0; }));
    reply(alice, aliceTicket, 1, 7);
    std::vector<json> before;
    const auto next = hers->nextOf("realtime:replies", "postgres_changes", &before);
    ASSERT_TRUE(next) << "her channel for new replies was ended by an update of old ones";
    EXPECT_EQ((*next)["payload"]["data"]["record"]["message"], std::string(7, 'r'));
    for (const auto &f : before)
        EXPECT_NE(f["event"], "system") << f.dump();
}

TEST_F(RealtimeCapture, TheBoundCountsOneTransactionThroughCommitsRollbacksAndSavepoints)
{
    // Each case writes changes worth two thirds of the bound and ends them (a
    // commit, a rollback, a savepoint rolled back), then writes as much
    // again: what comes after each ending must arrive whole, what it ended
    // counting for nothing in it.
    constexpr int kRows = 16;
    constexpr std::size_t kSize = 2 << 10;   // 16 x (2 KiB and the rest of the row) is about 2/3 of 64 KiB
    struct Case {
        const char *what;
        std::function<void()> first;
        int firstDelivered;
    };
    const std::vector<Case> cases = {
        {"a committed transaction before", [this] { reply(alice, aliceTicket, kRows, kSize, 'a'); }, kRows},
        // Under one hold of the writer's lock: the log is not read between
        // them.
        {"transactions committed back to back",
         [this] {
             onWriter({"BEGIN", insertReplies(alice, aliceTicket, kRows, kSize), "COMMIT", "BEGIN", insertReplies(alice, aliceTicket, kRows, kSize), "COMMIT"});
         },
         2 * kRows},
        {"a rolled-back transaction, then a committed one",
         [this] {
             onWriter({"BEGIN", insertReplies(alice, aliceTicket, kRows, kSize), "ROLLBACK", "BEGIN", insertReplies(alice, aliceTicket, kRows, kSize), "COMMIT"});
         },
         kRows},
        {"a savepoint rolled back in the same transaction",
         [this] {
             onWriter({"BEGIN", "SAVEPOINT first", insertReplies(alice, aliceTicket, kRows, kSize), "ROLLBACK TO first", "RELEASE first",
                         insertReplies(alice, aliceTicket, kRows, kSize), "COMMIT"});
         },
         kRows},
        {"nested savepoints, the inner one rolled back",
         [this] {
             onWriter({"BEGIN", "SAVEPOINT outer", "SAVEPOINT inner", insertReplies(alice, aliceTicket, kRows, kSize), "ROLLBACK TO inner",
                         "RELEASE inner", insertReplies(alice, aliceTicket, kRows, kSize), "RELEASE outer", "COMMIT"});
         },
         kRows},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto ws = connect();
        ASSERT_EQ(ws->join("realtime:replies", alice.token, replyBinding(aliceTicket, "*"), "1")["payload"]["status"], "ok");
        ASSERT_TRUE(ws->nextOf("realtime:replies", "system"));
        c.first();
        reply(alice, aliceTicket, kRows, kSize, 'b');
        reply(alice, aliceTicket, 1, 7);   // the last, after all of them
        // Changes of different writers (the test's own statements and
        // alice's requests) may come in another order than they committed:
        // read until all that should come, and the last, came, or nothing more
        // does.
        int first = 0, second = 0;
        bool last = false;
        while (!last || first < c.firstDelivered || second < kRows) {
            const auto change = nextChange(*ws, "realtime:replies");
            if (change.is_null())
                break;
            const auto message = change["payload"]["data"]["record"]["message"].get<std::string>();
            if (message.size() == 7)
                last = true;
            else
                (message[0] == 'b' ? second : first) += 1;
        }
        EXPECT_EQ(first, c.firstDelivered);
        EXPECT_EQ(second, kRows) << "the changes after it were not all held";
        EXPECT_TRUE(eventually([&] { return backend.server().realtime().capturedBytes() == 0; }));
    }
}

} // namespace
} // namespace velmora::server::testing
