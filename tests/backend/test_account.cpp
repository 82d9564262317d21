// The account's profile row (`users`) and the RPC `sud` over real sockets:
// only one's own row, `email_confirmed` set by the backend alone, the summary
// with the profile and the authenticator state.

#include "backend_test.h"

#include <gtest/gtest.h>

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

// Each test makes its own accounts through newPerson and reads the users table only with that
// account's token, so what a test sees is decided by that token.
class Account : public BackendTest {
protected:
    Person newPerson() { return backend.newAccount(); }

    // The query selects every users row the token may read, with no id filter. The tests expect
    // exactly one row back, the caller's own, and they index [0] on that basis.
    json ownRows(const Person &p) { return expectJson(backend.http().get("/rest/v1/users?select=*", backend.headers(p.token))); }

    // sud is called with an empty object as its parameters. The answer depends only on the token:
    // the same call returns different summaries for a and b.
    HttpResult sud(const std::string &token) { return backend.rpc("sud", json::object(), token); }

    // This opens the newest link mailed to the person's address. The server's own prefix is cut
    // off, so the link has to begin with backend.url() or the path will be wrong. An ASSERT inside
    // this void helper only returns from the helper, so the calling test keeps running after a
    // failure here.
    void confirm(const Person &p)
    {
        const auto link = backend.lastMailLink(p.email);
        ASSERT_TRUE(link);
        ASSERT_EQ(backend.http().get(link->substr(backend.url().size())).status, 200);   // the server's own confirmation page
    }
};

TEST_F(Account, EveryAccountHasOneRowThatOnlyItsOwnerSees)
{
    const auto a = newPerson();
    const auto b = newPerson();
    const auto rows = ownRows(a);
    // A fresh account has one row that repeats its auth id and address, and email_confirmed starts
    // out false.
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    EXPECT_EQ(rows[0]["id"], a.id);
    EXPECT_EQ(rows[0]["email"], a.email);
    EXPECT_EQ(rows[0]["email_confirmed"], false);

    // Asking for the other account's row by id answers nothing.
    const auto other = backend.http().get("/rest/v1/users?select=id&id=eq." + b.id, backend.headers(a.token));
    // The other account's id is a real one, yet the answer is 200 with an empty array, the same as
    // for an id that matches nothing.
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.json(), json::array());
    // Writing it changes nothing; deleting is refused outright.
    const auto patch = backend.http().request("PATCH", "/rest/v1/users?id=eq." + b.id, json{{"first_name", "Mallory"}}.dump(),
                                              backend.headers(a.token, "return=representation"));
    // With return=representation the server echoes the rows it changed, so an empty array means
    // the PATCH touched nothing. Reading b's row through b's own token confirms that first_name is
    // still null.
    EXPECT_EQ(patch.json(), json::array()) << patch.body;
    EXPECT_EQ(ownRows(b)[0]["first_name"], nullptr);
    // Deleting even one's own row gets a 403, unlike the silent empty answer that writes to
    // another row get.
    EXPECT_EQ(backend.http().request("DELETE", "/rest/v1/users?id=eq." + a.id, {}, backend.headers(a.token)).status, 403);
    // Signed out: nothing to see.
    EXPECT_EQ(backend.http().get("/rest/v1/users?select=id", backend.headers()).json(), json::array());
}

TEST_F(Account, EmailConfirmedFollowsTheAccountWhateverClientsWrite)
{
    const auto a = newPerson();
    const auto b = newPerson();
    // PATCH, upsert into the own row, and an upsert aimed at another's id.
    backend.http().request("PATCH", "/rest/v1/users?id=eq." + a.id, json{{"email_confirmed", true}}.dump(), backend.headers(a.token));
    EXPECT_EQ(ownRows(a)[0]["email_confirmed"], false);
    // With merge-duplicates, a POST of an existing id updates that row. The columns the client may
    // set are stored, while email_confirmed is dropped.
    const auto upsert = backend.http().request(
        "POST", "/rest/v1/users",
        json{{"id", a.id}, {"email", a.email}, {"first_name", "Ada"}, {"email_confirmed", true}, {"is_online", true}, {"updated_at", "2026-01-02T03:04:05Z"}}
            .dump(),
        backend.headers(a.token, "resolution=merge-duplicates,return=representation"));
    // Any 2xx status passes here; the stored values are what the test checks.
    ASSERT_LT(upsert.status, 300) << upsert.body;
    const auto row = ownRows(a)[0];
    EXPECT_EQ(row["first_name"], "Ada");
    EXPECT_EQ(row["is_online"], true);
    EXPECT_EQ(row["email_confirmed"], false);
    // An upsert from a's token that targets b's id must neither create nor change b's row.
    backend.http().request("POST", "/rest/v1/users", json{{"id", b.id}, {"first_name", "Mallory"}}.dump(), backend.headers(a.token, "resolution=merge-duplicates"));
    EXPECT_EQ(ownRows(b)[0]["first_name"], nullptr);

    // The confirmation link sets it; a client cannot take it back either.
    confirm(a);
    EXPECT_EQ(ownRows(a)[0]["email_confirmed"], true);
    backend.http().request("PATCH", "/rest/v1/users?id=eq." + a.id, json{{"email_confirmed", false}}.dump(), backend.headers(a.token));
    EXPECT_EQ(ownRows(a)[0]["email_confirmed"], true);
    EXPECT_EQ(ownRows(b)[0]["email_confirmed"], false);
}

TEST_F(Account, SummaryCarriesProfileAndVerifiedAuthenticatorOnly)
{
    const auto a = newPerson();
    auto r = sud(a.token);
    ASSERT_EQ(r.status, 200) << r.body;
    // For a fresh account, every profile field except email is null, and totp_enabled is false.
    EXPECT_EQ(r.json(), (json{{"user_data", {{"first_name", nullptr}, {"last_name", nullptr}, {"email", a.email}, {"country", nullptr}, {"hear_about", nullptr}}},
                              {"security_data", {{"totp_enabled", false}}}}));

    backend.http().request("PATCH", "/rest/v1/users?id=eq." + a.id,
                           json{{"first_name", "Ada"}, {"last_name", "Lovelace"}, {"country", "United Kingdom"}, {"hear_about", "friend"}}.dump(), backend.headers(a.token));
    // Enrolling creates a factor, and its answer carries the id and the totp secret that
    // verifyFactor needs below.
    const auto enrol = backend.http().postJson("/auth/v1/factors", {{"factor_type", "totp"}, {"friendly_name", "Laptop"}}, backend.headers(a.token));
    ASSERT_EQ(enrol.status, 200) << enrol.body;
    const auto factor = enrol.json();
    r = sud(a.token);
    EXPECT_EQ(r.json()["user_data"]["first_name"], "Ada");
    EXPECT_EQ(r.json()["user_data"]["last_name"], "Lovelace");
    EXPECT_EQ(r.json()["user_data"]["country"], "United Kingdom");
    EXPECT_EQ(r.json()["user_data"]["hear_about"], "friend");
    EXPECT_EQ(r.json()["security_data"]["totp_enabled"], false) << "an unverified factor is not an authenticator";

    // Verifying answers with a new session, and that session's access_token is used for the next
    // summary, which then reports the authenticator.
    const auto verify = verifyFactor(a.token, factor["id"], factor["totp"]["secret"]);
    ASSERT_EQ(verify.status, 200) << verify.body;
    EXPECT_EQ(sud(verify.json()["access_token"]).json()["security_data"]["totp_enabled"], true);

    // Another account's summary is its own.
    const auto b = newPerson();
    // b's summary is built from b's own account; a's verified factor does not show in it.
    EXPECT_EQ(sud(b.token).json()["security_data"]["totp_enabled"], false);
    EXPECT_EQ(sud(b.token).json()["user_data"]["email"], b.email);
}

TEST_F(Account, SummaryNeedsASignedInCaller)
{
    // The anon key alone is not a signed-in caller: the answer is 401 with code 42501.
    const auto r = sud(backend.anonKey());
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(r.json()["code"], "42501");
}

} // namespace
