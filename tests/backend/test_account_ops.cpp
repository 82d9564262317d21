// Account operations over real sockets: the authenticator RPCs, the raw
// factor calls with the expired-challenge answer, delete-account's checks
// and what it removes, and bug reports with their screenshot bucket.

#include "test_account_support.h"

#include "storage/storage_service.h"

#include <SQLiteCpp/Statement.h>

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

class AccountOps : public AccountTest {
protected:
    HttpResult upload(const std::string &key, const std::string &token, const std::string &bytes = "PNG")
    {
        auto h = backend.headers(token);
        h.emplace_back("Content-Type", "image/png");
        return backend.http().request("POST", "/storage/v1/object/bug-reports/" + key, bytes, h);
    }
    HttpResult fileReport(const Person &p, const json &row)
    {
        auto h = backend.headers(p.token);
        h.emplace_back("Prefer", "return=representation");
        return backend.http().postJson("/rest/v1/bug_reports", row, h);
    }
    HttpResult deleteAccount(const Person &p, const json &body) { return fn("delete-account", body, p.token); }
    bool accountExists(const Person &p)
    {
        auto lock = backend.server().lockDatabase();
        SQLite::Statement q(backend.server().database(), "SELECT 1 FROM auth_users WHERE id = ?");
        q.bind(1, p.id);
        return q.executeStep();
    }
    int rowsOf(const std::string &table, const std::string &column, const std::string &userId)
    {
        auto lock = backend.server().lockDatabase();
        SQLite::Statement q(backend.server().database(), "SELECT COUNT(*) FROM " + table + " WHERE " + column + " = ?");
        q.bind(1, userId);
        q.executeStep();
        return q.getColumn(0).getInt();
    }
};

TEST_F(AccountOps, TotpRpcsFollowTheVerifiedFactor)
{
    auto p = newPerson();
    const json own = {{"p_user_id", p.id}};
    EXPECT_EQ(rpc("user_totp_enabled", own, p.token).json(), false);
    EXPECT_TRUE(rpc("user_totp_factor_id", own, p.token).json().is_null());

    // Enrolled but not verified: still none.
    const auto enrolled = auth("/factors", {{"factor_type", "totp"}, {"friendly_name", "Pending"}}, p.token);
    ASSERT_EQ(enrolled.status, 200);
    EXPECT_EQ(rpc("user_totp_enabled", own, p.token).json(), false);

    addVerifiedFactor(p);
    EXPECT_EQ(rpc("user_totp_enabled", own, p.token).json(), true);
    EXPECT_EQ(rpc("user_totp_factor_id", own, p.token).json(), p.factorId);
}

TEST_F(AccountOps, TotpRpcsRefuseOtherUsersAndSignedOutCallers)
{
    auto p = newPerson();
    auto other = newPerson();
    addVerifiedFactor(other);
    for (const char *name : {"user_totp_enabled", "user_totp_factor_id"}) {
        const auto r = rpc(name, {{"p_user_id", other.id}}, p.token);
        EXPECT_EQ(r.status, 403) << name;
        EXPECT_EQ(r.json()["code"], "42501") << r.body;
        EXPECT_EQ(r.body.find(other.factorId), std::string::npos);
        EXPECT_EQ(rpc(name, {{"p_user_id", other.id}}, backend.anonKey()).status, 401) << name;
    }
}

TEST_F(AccountOps, RpcsAreFoundByTheirArgumentNames)
{
    const auto p = newPerson();
    const struct {
        const char *name;
        json params;
    } unknown[] = {
        {"user_totp_enabled", {{"no_such_argument", 1}}},
        {"user_totp_enabled", json::object()},
        {"user_totp_factor_id", {{"p_user_id", p.id}, {"extra", true}}},
        {"create_pending_email_change", {{"p_user_id", p.id}, {"p_new_email", "a@example.com"}}},
        {"vud", {{"p_email", "a@example.com"}}},
        {"vud", {{"p_action", "get_status"}, {"p_mail", "a@example.com"}}},
    };
    for (const auto &c : unknown) {
        const auto r = rpc(c.name, c.params, p.token);
        EXPECT_EQ(r.status, 404) << c.name << ' ' << c.params.dump();
        EXPECT_EQ(r.json()["code"], "PGRST202") << r.body;
    }
    EXPECT_EQ(rpc("user_totp_enabled", {{"no_such_argument", 1}}, p.token).json()["message"],
              "Could not find the function public.user_totp_enabled(no_such_argument) in the schema cache");
    EXPECT_EQ(rpc("vud", {{"p_action", "get_status"}, {"p_user_id", p.id}}, p.token).status, 200);
}

TEST_F(AccountOps, RawFactorCallsWithAnExpiredChallenge)
{
    auto p = newPerson();
    addVerifiedFactor(p);
    auto aal1 = signInAal1(p);
    const auto challenge = auth("/factors/" + p.factorId + "/challenge", json::object(), aal1);
    ASSERT_EQ(challenge.status, 200);
    backend.advanceClock(std::chrono::seconds(301));
    const auto expired = auth("/factors/" + p.factorId + "/verify", {{"challenge_id", challenge.json()["id"]}, {"code", totpNow(p)}}, aal1);
    EXPECT_EQ(expired.status, 422);
    EXPECT_NE(expired.body.find("mfa_challenge_expired"), std::string::npos) << expired.body;

    // A new challenge with the same kind of code passes, and the answer is an aal2 session.
    p.token = aal1;
    const auto aal2 = stepUp(p);
    ASSERT_FALSE(aal2.empty());
    EXPECT_EQ(backend.http().request("DELETE", "/auth/v1/factors/" + p.factorId, {}, backend.headers(signInAal1(p))).status, 422);
    const auto removed = backend.http().request("DELETE", "/auth/v1/factors/" + p.factorId, {}, backend.headers(aal2));
    EXPECT_EQ(removed.status, 200) << removed.body;
    EXPECT_EQ(rpc("user_totp_enabled", {{"p_user_id", p.id}}, aal2).json(), false);
}

TEST_F(AccountOps, DeleteAccountRefusesWrongInputAndKeepsTheAccount)
{
    const auto p = newPerson();
    const struct {
        json body;
        int status;
    } cases[] = {
        {{{"password", p.password}, {"confirmation", "DELET"}}, 400},
        {{{"password", p.password}, {"confirmation", ""}}, 400},
        {{{"password", p.password}}, 400},
        {{{"password", "wrong-password"}, {"confirmation", "DELETE"}}, 401},
        {{{"password", ""}, {"confirmation", "DELETE"}}, 400},
        {{{"confirmation", "DELETE"}}, 400},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(deleteAccount(p, c.body).status, c.status) << c.body.dump();
        EXPECT_TRUE(accountExists(p)) << c.body.dump();
    }
    EXPECT_EQ(fn("delete-account", {{"password", p.password}, {"confirmation", "DELETE"}}, backend.anonKey()).status, 401);
    EXPECT_TRUE(accountExists(p));
    EXPECT_NO_THROW(backend.signIn(p.email, p.password));
}

TEST_F(AccountOps, DeleteAccountWithAuthenticatorNeedsItsCurrentCode)
{
    auto p = newPerson();
    addVerifiedFactor(p);
    const json noCode = {{"password", p.password}, {"confirmation", "DELETE"}};
    EXPECT_EQ(deleteAccount(p, noCode).status, 400);
    EXPECT_EQ(deleteAccount(p, {{"password", p.password}, {"totp_code", wrongTotp(p)}, {"confirmation", "DELETE"}}).status, 401);
    EXPECT_EQ(deleteAccount(p, {{"password", "wrong-password"}, {"totp_code", totpNow(p)}, {"confirmation", "DELETE"}}).status, 401);
    EXPECT_TRUE(accountExists(p));

    const auto r = deleteAccount(p, {{"password", p.password}, {"totp_code", " " + totpNow(p) + " "}, {"confirmation", " delete "}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(accountExists(p));
}

TEST_F(AccountOps, DeleteAccountRemovesTheAccountsData)
{
    const auto p = newPerson();
    const auto other = newPerson();
    ASSERT_EQ(upload(p.id + "/1_0.png", p.token).status, 200);
    ASSERT_EQ(upload(other.id + "/1_0.png", other.token).status, 200);
    ASSERT_EQ(fileReport(p, {{"title", "Crash"}, {"description", "It fell over"}, {"image_paths", json::array()}, {"status", "pending"}}).status, 201);
    ASSERT_EQ(fileReport(other, {{"title", "Other"}, {"description", "Kept"}, {"image_paths", json::array()}, {"status", "pending"}}).status, 201);
    ASSERT_EQ(fn("send-otp-email", {{"email", p.email}, {"type", "registration"}}, p.token).status, 200);
    {
        // A row of a feature table that holds the id without a reference.
        auto lock = backend.server().lockDatabase();
        SQLite::Statement q(backend.server().database(),
                            "INSERT INTO multipart_uploads (id, user_id, object_key, mime_type, size_bytes, part_size) VALUES (?, ?, ?, 'x', 1, 1)");
        q.bind(1, "11111111-1111-4111-8111-111111111111");
        q.bind(2, p.id);
        q.bind(3, "uploads/" + p.id + "/a");
        q.exec();
    }

    const auto r = deleteAccount(p, {{"password", p.password}, {"confirmation", "DELETE"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(accountExists(p));
    EXPECT_THROW(backend.signIn(p.email, p.password), std::exception);
    EXPECT_EQ(rowsOf("users", "id", p.id), 0);
    EXPECT_EQ(rowsOf("bug_reports", "user_id", p.id), 0);
    EXPECT_EQ(rowsOf("email_otp_codes", "user_id", p.id), 0);
    EXPECT_EQ(rowsOf("multipart_uploads", "user_id", p.id), 0);
    EXPECT_FALSE(backend.server().storage().object("bug-reports", p.id + "/1_0.png"));

    // The other account is untouched.
    EXPECT_TRUE(accountExists(other));
    EXPECT_EQ(rowsOf("bug_reports", "user_id", other.id), 1);
    EXPECT_TRUE(backend.server().storage().object("bug-reports", other.id + "/1_0.png"));
}

TEST_F(AccountOps, BugReportScreenshotsOnlyUnderTheCallersOwnFolder)
{
    const auto p = newPerson();
    const auto other = newPerson();
    EXPECT_EQ(upload(p.id + "/1700000000000_0.png", p.token).status, 200);
    EXPECT_NE(upload(other.id + "/1700000000000_0.png", p.token).status, 200);
    EXPECT_NE(upload("1700000000000_0.png", p.token).status, 200);
    EXPECT_NE(upload(p.id + "x/1_0.png", p.token).status, 200);   // a longer id is not the caller's folder
    EXPECT_NE(upload(p.id + "/2_0.png", backend.anonKey()).status, 200);
    EXPECT_FALSE(backend.server().storage().object("bug-reports", other.id + "/1700000000000_0.png"));
    // No overwrite by default, public read for everyone.
    EXPECT_NE(upload(p.id + "/1700000000000_0.png", p.token, "other").status, 200);
    const auto read = backend.http().get("/storage/v1/object/public/bug-reports/" + p.id + "/1700000000000_0.png");
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, "PNG");
}

TEST_F(AccountOps, BugReportRowsArePendingAndTheirAuthorsOwn)
{
    const auto p = newPerson();
    const auto other = newPerson();
    const auto paths = json::array({backend.url() + "/storage/v1/object/public/bug-reports/" + p.id + "/1_0.png"});
    const auto filed = fileReport(p, {{"user_id", other.id}, {"title", "Crash"}, {"description", "Steps"}, {"image_paths", paths}, {"status", "pending"}});
    ASSERT_EQ(filed.status, 201) << filed.body;
    EXPECT_EQ(filed.json()[0]["user_id"], p.id);   // taken from the token
    EXPECT_EQ(filed.json()[0]["image_paths"], paths);
    EXPECT_EQ(fileReport(p, {{"title", "T"}, {"description", "D"}, {"status", "resolved"}}).status, 403);

    const auto own = backend.http().get("/rest/v1/bug_reports?select=title", backend.headers(p.token));
    EXPECT_EQ(own.json().size(), 1u);
    const auto others = backend.http().get("/rest/v1/bug_reports?select=title", backend.headers(other.token));
    EXPECT_EQ(others.json().size(), 0u);
    EXPECT_EQ(backend.http().postJson("/rest/v1/bug_reports", {{"title", "T"}, {"description", "D"}}, backend.headers()).status, 401);
}

} // namespace
