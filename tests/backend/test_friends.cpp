// Friend relations over real sockets: who sees and changes which rows, the
// one-way road of a request (pending, accepted by the addressee only), one
// relation per pair, the exact address look-up and the summary RPC `fud`.

#include "backend_test.h"

#include "server/http_types.h"

#include <gtest/gtest.h>

using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

class Friends : public BackendTest {
protected:
    Person newPerson() { return backend.newAccount("friend"); }

    HttpResult send(const Person &from, const json &row) { return backend.http().postJson("/rest/v1/friends", row, backend.returning(from.token)); }

    HttpResult patch(const Person &who, const std::string &query, const json &values)
    {
        return backend.http().request("PATCH", "/rest/v1/friends?" + query, values.dump(), withJson(backend.returning(who.token)));
    }

    HttpResult remove(const Person &who, const std::string &query)
    {
        return backend.http().request("DELETE", "/rest/v1/friends?" + query, {}, backend.returning(who.token));
    }

    json rows(const Person &who, const std::string &query = "select=*")
    {
        return expectJson(backend.http().get("/rest/v1/friends?" + query, backend.headers(who.token)));
    }

    json fud(const Person &who) { return expectJson(backend.rpc("fud", json::object(), who.token)); }

    // The relation from `from` to `to`, pending; answers its id.
    std::string request(const Person &from, const Person &to)
    {
        return expectJson(send(from, {{"addressee_id", to.id}, {"status", "pending"}}), 201)[0]["id"];
    }

    static Headers withJson(Headers h)
    {
        h.emplace_back("Content-Type", "application/json");
        return h;
    }
};

TEST_F(Friends, NewRelationIsAPendingRequestOfTheCaller)
{
    const auto a = newPerson();
    const auto b = newPerson();
    const auto c = newPerson();

    struct Case {
        const char *what;
        json row;
        int status;
    };
    const Case cases[] = {
        {"accepted at once", {{"addressee_id", b.id}, {"status", "accepted"}}, 403},
        {"with a time of acceptance", {{"addressee_id", b.id}, {"status", "pending"}, {"accepted_at", "2026-01-01T00:00:00Z"}}, 403},
        {"to oneself", {{"addressee_id", a.id}, {"status", "pending"}}, 400},   // the table's own check
        {"unknown status", {{"addressee_id", b.id}, {"status", "blocked"}}, 400},
    };
    for (const auto &c : cases)
        EXPECT_EQ(send(a, c.row).status, c.status) << c.what;

    // A body naming another requester is written for the caller all the same.
    const auto r = send(a, {{"addressee_id", b.id}, {"requester_id", c.id}, {"status", "pending"}});
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.json()[0]["requester_id"], a.id);
    EXPECT_EQ(rows(c).size(), 0u);
}

TEST_F(Friends, OnePairHasOneRelationWhicheverSideAsks)
{
    const auto a = newPerson();
    const auto b = newPerson();
    request(a, b);
    const auto again = send(a, {{"addressee_id", b.id}, {"status", "pending"}});
    EXPECT_EQ(again.status, 409) << again.body;
    EXPECT_EQ(again.json()["code"], "23505");
    const auto reverse = send(b, {{"addressee_id", a.id}, {"status", "pending"}});
    EXPECT_EQ(reverse.status, 409) << reverse.body;
    EXPECT_EQ(rows(a).size(), 1u);
}

TEST_F(Friends, OnlyTheAddresseeAccepts)
{
    const auto a = newPerson();
    const auto b = newPerson();
    const auto id = request(a, b);
    const json accept = {{"status", "accepted"}, {"accepted_at", "2026-03-01T10:00:00Z"}};

    // The requester cannot accept its own request, filtered or not.
    EXPECT_EQ(patch(a, "id=eq." + id, accept).status, 400);
    EXPECT_EQ(rows(a)[0]["status"], "pending");
    // The addressee filtering on itself as addressee is the road of the client.
    const auto ok = patch(b, "id=eq." + id + "&addressee_id=eq." + b.id, accept);
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.json()[0]["status"], "accepted");
    EXPECT_EQ(ok.json()[0]["accepted_at"], "2026-03-01T10:00:00.000000+00:00");
    // Accepted stays accepted: no way back to pending, from either side.
    EXPECT_EQ(patch(b, "id=eq." + id, {{"status", "pending"}}).status, 400);
    EXPECT_EQ(patch(a, "id=eq." + id, {{"status", "pending"}}).status, 400);
}

TEST_F(Friends, OutsidersSeeAndChangeNothingAndTheUsersStay)
{
    const auto a = newPerson();
    const auto b = newPerson();
    const auto c = newPerson();
    const auto id = request(a, b);

    EXPECT_EQ(rows(c).size(), 0u);
    // Changes and deletions by an outsider match no row.
    const auto pin = patch(c, "id=eq." + id, {{"is_pinned", true}});
    EXPECT_EQ(pin.status, 200);
    EXPECT_EQ(pin.json().size(), 0u);
    EXPECT_EQ(remove(c, "id=eq." + id).json().size(), 0u);
    // The requester cannot turn the request towards somebody else, nor can
    // the addressee hand it on.
    EXPECT_NE(patch(a, "id=eq." + id, {{"addressee_id", c.id}}).status, 200);
    EXPECT_NE(patch(b, "id=eq." + id, {{"addressee_id", c.id}}).status, 200);
    const auto stored = rows(a);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["addressee_id"], b.id);
    EXPECT_EQ(stored[0]["is_pinned"], false);
}

TEST_F(Friends, RepeatedOrFiltersAreAnded)
{
    const auto a = newPerson();
    const auto b = newPerson();
    const auto c = newPerson();
    request(a, b);
    request(c, a);
    request(b, c);
    // Rows with a on one side AND b on one side: only the relation a-b.
    const std::string q = "select=requester_id,addressee_id&or=(requester_id.eq." + a.id + ",addressee_id.eq." + a.id
                          + ")&or=(requester_id.eq." + b.id + ",addressee_id.eq." + b.id + ")";
    const auto found = rows(a, q);
    ASSERT_EQ(found.size(), 1u) << found.dump();
    EXPECT_EQ(found[0]["addressee_id"], b.id);
    EXPECT_EQ(rows(b, q).size(), 1u);
    EXPECT_EQ(rows(c, q).size(), 0u);
}

TEST_F(Friends, LookupAnswersOneExactAddressAndNeverLists)
{
    const auto a = newPerson();
    const auto b = newPerson();
    const auto http = backend.http();
    const auto one = http.get("/rest/v1/user_lookup?select=id,email&email=eq." + b.email + "&limit=1", backend.headers(a.token));
    ASSERT_EQ(one.status, 200) << one.body;
    ASSERT_EQ(one.json().size(), 1u);
    EXPECT_EQ(one.json()[0]["id"], b.id);

    const char *listings[] = {
        "select=id,email",
        "select=id&email=like.*",
        "select=id&email=neq.x",
        "select=id&or=(email.eq.x,email.like.*)",
        "select=id&email=not.eq.x",
    };
    for (const char *q : listings) {
        const auto r = http.get(std::string("/rest/v1/user_lookup?") + q, backend.headers(a.token));
        EXPECT_EQ(r.status, 403) << q << " " << r.body;
    }
    // Signed out: nothing at all.
    EXPECT_EQ(http.get("/rest/v1/user_lookup?select=id&email=eq." + b.email, backend.headers()).json().size(), 0u);
    // Unknown addresses find nobody; the view is read-only.
    EXPECT_EQ(http.get("/rest/v1/user_lookup?select=id&email=eq.nobody@example.com", backend.headers(a.token)).json().size(), 0u);
    EXPECT_NE(http.postJson("/rest/v1/user_lookup", {{"id", a.id}, {"email", "x@example.com"}}, backend.returning(a.token)).status, 201);
}

// The look-up reads an address as sign-in does: a spelling that signs in to
// an account (another letter case, full-width letters, a look-alike of
// another script) finds that account and no other; two ASCII addresses that
// print alike are two people, each found by its own address only.
TEST_F(Friends, LookupFindsTheAccountAnAddressSignsInTo)
{
    const auto a = newPerson();
    backend.signUp("anna.lind@example.com");
    const auto barn = backend.signUp("barn.n@example.com");
    const auto bam = backend.signUp("bam.n@example.com");
    struct Case {
        const char *what;
        std::string typed;
        std::string found;   // the account's address; empty: none
    };
    const Case cases[] = {
        {"the address itself", "anna.lind@example.com", "anna.lind@example.com"},
        {"capitals", "Anna.Lind@Example.COM", "anna.lind@example.com"},
        {"full-width letters", "\uff41\uff4e\uff4e\uff41.lind@example.com", "anna.lind@example.com"},
        {"a Cyrillic a", "\u0430nna.lind@example.com", "anna.lind@example.com"},
        {"rn of one ASCII address", "barn.n@example.com", "barn.n@example.com"},
        {"m of another", "bam.n@example.com", "bam.n@example.com"},
        {"a digit one for an l, both ASCII", "anna.1ind@example.com", ""},
        {"a Latin alpha printing like two accounts", "b\u0251m.n@example.com", ""},
    };
    const auto http = backend.http();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = http.get("/rest/v1/user_lookup?select=id,email&email=eq." + velmora::server::percentEncode(c.typed), backend.headers(a.token));
        ASSERT_EQ(r.status, 200) << r.body;
        const auto rows = r.json();
        if (c.found.empty()) {
            EXPECT_EQ(rows.size(), 0u) << r.body;
            continue;
        }
        ASSERT_EQ(rows.size(), 1u) << r.body;
        EXPECT_EQ(rows[0]["email"], c.found);
        EXPECT_EQ(rows[0]["id"], backend.signIn(c.typed)["user"]["id"]);   // the account the spelling signs in to
    }
    EXPECT_NE(barn["user"]["id"], bam["user"]["id"]);
}

TEST_F(Friends, SummaryShowsFriendsAndBothKindsOfRequests)
{
    const auto a = newPerson();
    const auto b = newPerson();
    const auto c = newPerson();
    const auto d = newPerson();
    const auto ab = request(a, b);
    request(c, a);
    request(a, d);
    ASSERT_EQ(patch(b, "id=eq." + ab, {{"status", "accepted"}, {"accepted_at", "2026-03-01T10:00:00Z"}}).status, 200);

    const auto mine = fud(a);
    ASSERT_EQ(mine["friends"].size(), 1u);
    EXPECT_EQ(mine["friends"][0]["id"], b.id);
    EXPECT_EQ(mine["friends"][0]["email"], b.email);
    ASSERT_EQ(mine["pending_requests"].size(), 1u);
    EXPECT_EQ(mine["pending_requests"][0]["sender_id"], c.id);
    EXPECT_EQ(mine["pending_requests"][0]["sender_email"], c.email);
    EXPECT_TRUE(mine["pending_requests"][0]["created_at"].is_string());
    ASSERT_EQ(mine["sent_requests"].size(), 1u);
    EXPECT_EQ(mine["sent_requests"][0]["recipient_id"], d.id);
    EXPECT_EQ(mine["sent_requests"][0]["recipient_email"], d.email);

    const auto theirs = fud(b);
    ASSERT_EQ(theirs["friends"].size(), 1u);
    EXPECT_EQ(theirs["friends"][0]["id"], a.id);
    EXPECT_EQ(theirs["pending_requests"].size(), 0u);
    EXPECT_EQ(fud(d)["pending_requests"][0]["sender_id"], a.id);

    const auto signedOut = backend.http().postJson("/rest/v1/rpc/fud", json::object(), backend.headers());
    EXPECT_EQ(signedOut.status, 401);
}

} // namespace
