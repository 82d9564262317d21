// Support tickets over real sockets: the server-set columns of tickets and
// replies, the four RPCs within the caller's own tickets, the viewed marks,
// the bucket `support-attachments`, and the staff's `support` commands of
// the backend executable run against the running backend.

#include "backend_test.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

// Each test adds two fresh accounts to the backend started by BackendTest::SetUp. Person supplies
// the id, token and email that the requests and checks use.
class Support : public BackendTest {
protected:
    void SetUp() override
    {
        // The base SetUp must run first, since newAccount needs the running backend.
        BackendTest::SetUp();
        alice = backend.newAccount("support");
        bob = backend.newAccount("support");
    }

    // The default row is posted with backend.returning so the inserted row comes back with 201.
    // json::update lets `extra` overwrite defaults or add columns, such as server-set ones a test
    // expects the server to ignore. The first row of the answer is returned.
    json openTicket(const Person &p, const json &extra = json::object())
    {
        json row = {{"subject", "Cannot send"}, {"description", "It stops at 30 %"}, {"category", "bug_report"}, {"attached_files", json::array()}};
        row.update(extra);
        return expectJson(backend.http().postJson("/rest/v1/support_tickets", row, backend.returning(p.token)), 201).at(0);
    }

    // A staff reply as the operator command writes it (service_role).
    std::string staffReply(const std::string &ticket, const std::string &message)
    {
        // The service role key goes in both apikey and bearer, and return=representation makes the
        // insert answer the new row so its id can be returned.
        Headers h = {{"apikey", backend.server().serviceRoleKey()},
                     {"Authorization", "Bearer " + backend.server().serviceRoleKey()},
                     {"Prefer", "return=representation"}};
        // Sent with the service role, is_admin and user_name are kept. A user's reply has the same
        // fields reset, as the reply test shows.
        const auto r = backend.http().postJson("/rest/v1/support_ticket_replies",
                                               {{"ticket_id", ticket}, {"message", message}, {"is_admin", true}, {"user_name", "Dana"}}, h);
        return expectJson(r, 201).at(0).at("id");
    }

    int unread(const Person &p, const std::string &ticket)
    {
        // Counts the staff replies on the ticket that are not covered by the caller's viewed mark.
        // The answer's JSON body is a bare number.
        return expectJson(backend.rpc("get_unread_admin_replies_count", {{"p_ticket_id", ticket}}, p.token)).get<int>();
    }

    Person alice;
    Person bob;
};

TEST_F(Support, NewTicketIsOpenMediumAndTheCallersWhateverTheBodySays)
{
    // Every server-set column in the body is replaced: status open, priority medium, the caller as
    // user_id, and resolved_at null.
    const json t = openTicket(alice, {{"status", "resolved"}, {"priority", "urgent"}, {"user_id", bob.id}, {"resolved_at", "2026-01-01T00:00:00Z"}});
    EXPECT_EQ(t["status"], "open");
    EXPECT_EQ(t["priority"], "medium");
    EXPECT_EQ(t["user_id"], alice.id);
    EXPECT_TRUE(t["resolved_at"].is_null());

    // The owner cannot change or delete it afterwards; nobody else sees it.
    const auto patch = backend.http().request("PATCH", "/rest/v1/support_tickets?id=eq." + t["id"].get<std::string>(), R"({"status":"closed"})",
                                              backend.headers(alice.token));
    // Only a status of 400 or above is required, not a particular code. The same holds for the
    // DELETE and the bad attached_files.
    EXPECT_GE(patch.status, 400) << patch.body;
    const auto del = backend.http().request("DELETE", "/rest/v1/support_tickets?id=eq." + t["id"].get<std::string>(), {}, backend.headers(alice.token));
    EXPECT_GE(del.status, 400) << del.body;
    // Bob's list of alice's tickets is empty rather than an error.
    EXPECT_EQ(backend.http().get("/rest/v1/support_tickets?select=id", backend.headers(bob.token)).json(), json::array());
    // The refused PATCH left the status open.
    EXPECT_EQ(backend.http().get("/rest/v1/support_tickets?select=status", backend.headers(alice.token)).json(), json::parse(R"([{"status":"open"}])"));

    // attached_files must be a list.
    const auto bad = backend.http().postJson("/rest/v1/support_tickets", {{"subject", "s"}, {"attached_files", {{"a", 1}}}}, backend.headers(alice.token));
    // attached_files as a JSON object instead of a list is refused.
    EXPECT_GE(bad.status, 400) << bad.body;
}

TEST_F(Support, TicketListIsTheCallersOwnOnly)
{
    openTicket(alice, {{"subject", "first"}, {"attached_files", {"https://x/a.png"}}});
    openTicket(alice, {{"subject", "second"}});
    openTicket(bob, {{"subject", "bob's"}});

    const auto own = backend.rpc("get_user_support_tickets", {{"p_user_id", alice.id}}, alice.token);
    ASSERT_EQ(own.status, 200) << own.body;
    const json rows = own.json();
    // Exactly two rows, so bob's ticket is not in alice's list.
    ASSERT_EQ(rows.size(), 2u) << rows.dump();
    for (const auto &row : rows) {
        for (const char *key : {"ticket_id", "subject", "description", "priority", "category", "status", "attached_files", "created_at", "updated_at", "resolved_at"})
            EXPECT_TRUE(row.contains(key)) << key;
        // The RPC's rows name the ticket ticket_id and leave out user_id.
        EXPECT_FALSE(row.contains("user_id"));
    }
    // rows[1] is the ticket opened first, "first", with its attached list kept as sent.
    EXPECT_EQ(rows[1]["attached_files"], json::array({"https://x/a.png"}));

    // Another user's id, or none, is refused rather than answered.
    EXPECT_EQ(backend.rpc("get_user_support_tickets", {{"p_user_id", alice.id}}, bob.token).status, 403);
    EXPECT_EQ(backend.rpc("get_user_support_tickets", {{"p_user_id", alice.id}}, "").status, 401);
}

TEST_F(Support, RepliesAreOwnTicketsOnlyAndNeverStaffReplies)
{
    const std::string ticket = openTicket(alice)["id"];
    Headers h = backend.returning(alice.token);
    const auto mine = backend.http().postJson("/rest/v1/support_ticket_replies",
                                              {{"ticket_id", ticket}, {"message", "more detail"}, {"is_admin", true}, {"user_name", "Support"}, {"user_id", bob.id}}, h);
    ASSERT_EQ(mine.status, 201) << mine.body;
    EXPECT_EQ(mine.json()[0]["is_admin"], false);
    EXPECT_TRUE(mine.json()[0]["user_name"].is_null());
    EXPECT_EQ(mine.json()[0]["user_id"], alice.id);
    EXPECT_EQ(mine.json()[0]["attached_files"], json::array());

    // Bob can neither write into nor read alice's ticket.
    EXPECT_EQ(backend.http().postJson("/rest/v1/support_ticket_replies", {{"ticket_id", ticket}, {"message", "hi"}}, backend.headers(bob.token)).status, 403);
    EXPECT_EQ(backend.http().get("/rest/v1/support_ticket_replies?select=id", backend.headers(bob.token)).json(), json::array());
    EXPECT_EQ(backend.rpc("get_ticket_replies", {{"p_ticket_id", ticket}}, bob.token).json(), json::array());

    staffReply(ticket, "We are on it");
    // Replies come in the order they were written: alice's own at 0, the staff reply at 1.
    const json replies = backend.rpc("get_ticket_replies", {{"p_ticket_id", ticket}}, alice.token).json();
    ASSERT_EQ(replies.size(), 2u) << replies.dump();
    EXPECT_EQ(replies[0]["is_admin"], false);
    EXPECT_EQ(replies[0]["user_email"], alice.email);
    EXPECT_EQ(replies[1]["is_admin"], true);
    EXPECT_EQ(replies[1]["user_name"], "Dana");
    // A staff reply has an empty user_email, while a user's reply carries the user's address.
    EXPECT_EQ(replies[1]["user_email"], "");
    EXPECT_EQ(replies[1]["message"], "We are on it");
    for (const char *key : {"id", "ticket_id", "user_id", "created_at", "updated_at", "attached_files"})
        EXPECT_TRUE(replies[1].contains(key)) << key;
}

// A closed ticket is read-only for its user: the server refuses a reply as
// it refuses any row its rule does not allow (403, 42501), and keeps none.
TEST_F(Support, ClosedTicketRefusesTheUsersReplies)
{
    // Without a Prefer header the PATCH answers 204 with no body.
    Headers staff = {{"apikey", backend.server().serviceRoleKey()}, {"Authorization", "Bearer " + backend.server().serviceRoleKey()}};
    // Each status gets its own ticket. Only the closed one must refuse the reply.
    for (const char *status : {"open", "in_progress", "resolved", "closed"}) {
        const std::string ticket = openTicket(alice)["id"];
        const auto set = backend.http().request("PATCH", "/rest/v1/support_tickets?id=eq." + ticket, json{{"status", status}}.dump(), staff);
        ASSERT_EQ(set.status, 204) << set.body;
        const auto reply = backend.http().postJson("/rest/v1/support_ticket_replies", {{"ticket_id", ticket}, {"message", "still there?"}},
                                                   backend.headers(alice.token));
        const json replies = backend.rpc("get_ticket_replies", {{"p_ticket_id", ticket}}, alice.token).json();
        // status is a const char*, so it is wrapped in std::string to compare text rather than
        // pointers.
        if (std::string(status) != "closed") {
            EXPECT_EQ(reply.status, 201) << status << ": " << reply.body;
            EXPECT_EQ(replies.size(), 1u) << status;
            continue;
        }
        EXPECT_EQ(reply.status, 403) << reply.body;
        // 42501 is the PostgreSQL error code for insufficient privilege, sent with the row-level
        // security message below.
        EXPECT_EQ(reply.json()["code"], "42501") << reply.body;
        EXPECT_EQ(reply.json()["message"], "new row violates row-level security policy for table \"support_ticket_replies\"");
        EXPECT_EQ(replies, json::array());
    }
}

TEST_F(Support, ViewedMarksCoverTheStaffRepliesThereWhenMarked)
{
    const std::string ticket = openTicket(alice)["id"];
    // A ticket without staff replies counts 0.
    EXPECT_EQ(unread(alice, ticket), 0);
    staffReply(ticket, "one");
    staffReply(ticket, "two");
    EXPECT_EQ(unread(alice, ticket), 2);
    EXPECT_EQ(unread(bob, ticket), 0);   // not bob's ticket: nothing to count

    // Bob cannot mark alice's ticket; alice can.
    EXPECT_EQ(backend.rpc("mark_ticket_as_viewed", {{"p_ticket_id", ticket}}, bob.token).status, 404);
    EXPECT_EQ(unread(alice, ticket), 2);
    EXPECT_EQ(backend.rpc("mark_ticket_as_viewed", {{"p_ticket_id", ticket}}, alice.token).status, 204);
    // The mark covers both replies present when it was set.
    EXPECT_EQ(unread(alice, ticket), 0);

    // A reply after the mark is unread again, though the server clock stands still.
    staffReply(ticket, "three");
    // Only the reply written after the mark counts, 1 of 3.
    EXPECT_EQ(unread(alice, ticket), 1);
    // A malformed ticket id is 404 for the mark and simply 0 for the count.
    EXPECT_EQ(backend.rpc("mark_ticket_as_viewed", {{"p_ticket_id", "not-a-uuid"}}, alice.token).status, 404);
    EXPECT_EQ(backend.rpc("get_unread_admin_replies_count", {{"p_ticket_id", "not-a-uuid"}}, alice.token).json(), 0);
}

TEST_F(Support, AttachmentsLiveInTheCallersFolderAndAreListedToTheirOwnerOnly)
{
    // Uploads straight to the support-attachments bucket as the person, with a body of "bytes of
    // <key>" so reads can be matched to keys.
    const auto upload = [&](const Person &p, const std::string &key) {
        return backend.http().request("POST", "/storage/v1/object/support-attachments/" + key, "bytes of " + key,
                                      {{"Authorization", "Bearer " + p.token}, {"Content-Type", "image/png"}});
    };
    const std::string key = alice.id + "/1700000000000_shot.png";
    ASSERT_EQ(upload(alice, key).status, 200);
    EXPECT_EQ(backend.http().get("/storage/v1/object/public/support-attachments/" + key).body, "bytes of " + key);
    // Refusals come as the storage service sends them: 400 with the real status in the body.
    for (const std::string &key : {alice.id + "/1700000000001_x.png", std::string("1700000000001_x.png")}) {
        const auto refused = upload(bob, key);
        EXPECT_NE(refused.status, 200) << key;
        EXPECT_EQ(refused.json().value("statusCode", ""), "403") << refused.body;
    }
    // Alice's second upload of the same key, sent without x-upsert, is refused.
    EXPECT_NE(upload(alice, key).status, 200);   // never over an existing object

    // A listing shows an attachment to its owner only.
    const auto listing = [&](const Person &p) {
        // Lists objects whose names start with alice's id, as the given person.
        return backend.http().postJson("/storage/v1/object/list/support-attachments", {{"prefix", alice.id}}, backend.headers(p.token));
    };
    // Bob's listing of alice's folder is an empty array, not an error.
    EXPECT_EQ(listing(bob).json(), nlohmann::json::array());
    EXPECT_NE(listing(alice).body.find("1700000000000_shot.png"), std::string::npos);
}

// ------------------------------------------------------------ staff commands

CommandRun runSupport(const BackendFixture &backend, const std::string &args)
{
    // Runs the backend executable's support subcommand against this backend's data directory and
    // URL. The data dir is in single quotes, as the --attach path is, so a path with spaces stays
    // one word of the command line.
    return runCommand(std::string(VELMORA_BACKEND_EXE) + " support " + args + " --data-dir '" + backend.dataDir().string() + "' --url " + backend.url());
}

TEST_F(Support, StaffCommandsListReplyWithAnAttachmentAndChangeTheStatus)
{
    const std::string ticket = openTicket(alice, {{"subject", "Where is my file"}})["id"];
    openTicket(bob, {{"subject", "Bob asks"}});

    const CommandRun all = runSupport(backend, "list");
    ASSERT_EQ(all.status, 0);
    // The list shows tickets of every user, with the owner's email, not only one caller's.
    EXPECT_NE(all.out.find(ticket), std::string::npos) << all.out;
    EXPECT_NE(all.out.find(alice.email), std::string::npos);
    EXPECT_NE(all.out.find("Bob asks"), std::string::npos);

    // The file name has spaces and alice's id, so it is unique and its spaces show up as
    // underscores in the stored name.
    const std::filesystem::path shot = std::filesystem::temp_directory_path() / ("staff shot " + alice.id + ".png");
    std::ofstream(shot) << "staff png";
    // The ticket is named by the first 8 characters of its id, which the command accepts.
    const CommandRun reply = runSupport(backend, "reply --ticket " + ticket.substr(0, 8) + " --message 'Here it is' --name Dana --attach '" + shot.string() + "'");
    // The local file is gone before any check, so the bytes read back below come from storage.
    std::filesystem::remove(shot);
    ASSERT_EQ(reply.status, 0) << reply.out;
    const json replies = backend.rpc("get_ticket_replies", {{"p_ticket_id", ticket}}, alice.token).json();
    ASSERT_EQ(replies.size(), 1u) << replies.dump();
    EXPECT_EQ(replies[0]["is_admin"], true);
    EXPECT_EQ(replies[0]["user_name"], "Dana");
    ASSERT_EQ(replies[0]["attached_files"].size(), 1u);
    const std::string url = replies[0]["attached_files"][0];
    // Staff attachments are stored under staff/<ticket id>/ in support-attachments, and the reply
    // lists their full public URL.
    const std::string prefix = backend.url() + "/storage/v1/object/public/support-attachments/staff/" + ticket + "/";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    // Spaces in the local name are replaced by underscores in the stored name.
    EXPECT_NE(url.find("_staff_shot_"), std::string::npos) << url;
    // Dropping backend.url() from the front leaves the path that the test client requests.
    EXPECT_EQ(backend.http().get(url.substr(backend.url().size())).body, "staff png");
    // A staff reply from the command counts as unread for the ticket's owner.
    EXPECT_EQ(unread(alice, ticket), 1);

    // Setting resolved fills resolved_at. Moving back to in_progress below clears it.
    ASSERT_EQ(runSupport(backend, "status --ticket " + ticket + " --status resolved").status, 0);
    json mine = backend.rpc("get_user_support_tickets", {{"p_user_id", alice.id}}, alice.token).json();
    EXPECT_EQ(mine[0]["status"], "resolved");
    EXPECT_FALSE(mine[0]["resolved_at"].is_null());
    ASSERT_EQ(runSupport(backend, "status --ticket " + ticket + " --status in_progress").status, 0);
    mine = backend.rpc("get_user_support_tickets", {{"p_user_id", alice.id}}, alice.token).json();
    EXPECT_EQ(mine[0]["status"], "in_progress");
    EXPECT_TRUE(mine[0]["resolved_at"].is_null());

    // The filter keeps only in_progress tickets: alice's is listed, bob's open one is not.
    const CommandRun resolvedOnly = runSupport(backend, "list --status in_progress");
    EXPECT_NE(resolvedOnly.out.find(ticket), std::string::npos);
    EXPECT_EQ(resolvedOnly.out.find("Bob asks"), std::string::npos);

    // Usage errors answer 2, refusals and unknown tickets 1.
    EXPECT_EQ(runSupport(backend, "status --ticket " + ticket + " --status done").status, 2);
    EXPECT_EQ(runSupport(backend, "reply --ticket " + ticket).status, 2);
    EXPECT_EQ(runSupport(backend, "reply --ticket 00000000 --message x").status, 1);
    EXPECT_EQ(runSupport(backend, "frobnicate").status, 2);
}

TEST_F(Support, StaffOverviewIsForServiceRoleOnly)
{
    // The staff overview RPC is 403 for a signed-in user and 401 with no token.
    EXPECT_EQ(backend.rpc("support_staff_tickets", json::object(), alice.token).status, 403);
    EXPECT_EQ(backend.rpc("support_staff_tickets", json::object(), "").status, 401);
}

} // namespace
