// Account operations over real sockets: the authenticator RPCs, the raw
// factor calls with the expired-challenge answer, delete-account's checks
// and what it removes (rows, and the objects of every bucket), and bug
// reports with their screenshot bucket.

#include "test_account_support.h"

#include "storage/storage_service.h"

#include <SQLiteCpp/Statement.h>

#include <filesystem>
#include <fstream>
#include <future>

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

// Most helpers go through the HTTP endpoints the app uses. accountExists and rowsOf read the
// SQLite database directly, under the server's lock, to see rows that no endpoint exposes.
class AccountOps : public AccountTest {
protected:
    // This posts to the bug-reports bucket with an image/png type. The default bytes are the three
    // letters PNG, which later public reads compare against.
    HttpResult upload(const std::string &key, const std::string &token, const std::string &bytes = "PNG")
    {
        auto h = backend.headers(token);
        h.emplace_back("Content-Type", "image/png");
        return backend.http().request("POST", "/storage/v1/object/bug-reports/" + key, bytes, h);
    }
    // The answer carries the inserted row, which the tests read as json()[0].
    HttpResult fileReport(const Person &p, const json &row)
    {
        return backend.http().postJson("/rest/v1/bug_reports", row, backend.returning(p.token));
    }
    HttpResult deleteAccount(const Person &p, const json &body) { return backend.fn("delete-account", body, p.token); }
    // lock is declared before q, so the statement is destroyed before the lock is released at
    // return. executeStep is true only when an auth_users row has this id.
    bool accountExists(const Person &p)
    {
        auto lock = backend.server().lockDatabase();
        SQLite::Statement q(backend.server().database(), "SELECT 1 FROM auth_users WHERE id = ?");
        q.bind(1, p.id);
        return q.executeStep();
    }
    // The table and column are pasted into the SQL text because only values can be bound; the user
    // id is bound. COUNT(*) always yields exactly one row, so the result of executeStep is not
    // needed.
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
    // For an account without a factor, user_totp_enabled answers false and user_totp_factor_id
    // answers null.
    EXPECT_EQ(backend.rpc("user_totp_enabled", own, p.token).json(), false);
    EXPECT_TRUE(backend.rpc("user_totp_factor_id", own, p.token).json().is_null());

    // Enrolled but not verified: still none.
    const auto enrolled = auth("/factors", {{"factor_type", "totp"}, {"friendly_name", "Pending"}}, p.token);
    // An enrolled factor that has not been verified still counts as none.
    ASSERT_EQ(enrolled.status, 200);
    EXPECT_EQ(backend.rpc("user_totp_enabled", own, p.token).json(), false);

    addVerifiedFactor(p);
    EXPECT_EQ(backend.rpc("user_totp_enabled", own, p.token).json(), true);
    // After verification, user_totp_factor_id returns the same id that addVerifiedFactor stored in
    // p.factorId.
    EXPECT_EQ(backend.rpc("user_totp_factor_id", own, p.token).json(), p.factorId);
}

TEST_F(AccountOps, TotpRpcsRefuseOtherUsersAndSignedOutCallers)
{
    auto p = newPerson();
    auto other = newPerson();
    addVerifiedFactor(other);
    for (const char *name : {"user_totp_enabled", "user_totp_factor_id"}) {
        // Both RPCs refuse another account's id with 403 and code 42501, and the body must not
        // contain that account's factor id. The anon key gets 401.
        const auto r = backend.rpc(name, {{"p_user_id", other.id}}, p.token);
        EXPECT_EQ(r.status, 403) << name;
        EXPECT_EQ(r.json()["code"], "42501") << r.body;
        EXPECT_EQ(r.body.find(other.factorId), std::string::npos);
        EXPECT_EQ(backend.rpc(name, {{"p_user_id", other.id}}, backend.anonKey()).status, 401) << name;
    }
}

TEST_F(AccountOps, RpcsAreFoundByTheirArgumentNames)
{
    const auto p = newPerson();
    // Each case names a known function with arguments that match none of its signatures: a wrong
    // name, none at all, one extra, one missing, or a misspelt one. Every case expects 404 with
    // code PGRST202.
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
        const auto r = backend.rpc(c.name, c.params, p.token);
        EXPECT_EQ(r.status, 404) << c.name << ' ' << c.params.dump();
        EXPECT_EQ(r.json()["code"], "PGRST202") << r.body;
    }
    // The message lists the argument names the call actually gave.
    EXPECT_EQ(backend.rpc("user_totp_enabled", {{"no_such_argument", 1}}, p.token).json()["message"],
              "Could not find the function public.user_totp_enabled(no_such_argument) in the schema cache");
    // vud with p_action and p_user_id does match a signature, so p_user_id is an accepted argument
    // of vud.
    EXPECT_EQ(backend.rpc("vud", {{"p_action", "get_status"}, {"p_user_id", p.id}}, p.token).status, 200);
}

TEST_F(AccountOps, RawFactorCallsWithAnExpiredChallenge)
{
    auto p = newPerson();
    addVerifiedFactor(p);
    auto aal1 = signInAal1(p);
    const auto challenge = auth("/factors/" + p.factorId + "/challenge", json::object(), aal1);
    ASSERT_EQ(challenge.status, 200);
    // After 301 seconds the old challenge is refused with 422 and mfa_challenge_expired, even with
    // a current code.
    backend.advanceClock(std::chrono::seconds(301));
    const auto expired = auth("/factors/" + p.factorId + "/verify", {{"challenge_id", challenge.json()["id"]}, {"code", totpNow(p)}}, aal1);
    EXPECT_EQ(expired.status, 422);
    EXPECT_NE(expired.body.find("mfa_challenge_expired"), std::string::npos) << expired.body;

    // A new challenge with the same kind of code passes, and the answer is an aal2 session.
    p.token = aal1;
    // stepUp starts from the password-only token set just above and runs a new challenge.
    const auto aal2 = stepUp(p);
    ASSERT_FALSE(aal2.empty());
    // Removing the factor from a fresh password-only session is refused with 422. The stepped-up
    // session may remove it, after which user_totp_enabled reads false.
    EXPECT_EQ(backend.http().request("DELETE", "/auth/v1/factors/" + p.factorId, {}, backend.headers(signInAal1(p))).status, 422);
    const auto removed = backend.http().request("DELETE", "/auth/v1/factors/" + p.factorId, {}, backend.headers(aal2));
    EXPECT_EQ(removed.status, 200) << removed.body;
    EXPECT_EQ(backend.rpc("user_totp_enabled", {{"p_user_id", p.id}}, aal2).json(), false);
}

TEST_F(AccountOps, DeleteAccountRefusesWrongInputAndKeepsTheAccount)
{
    const auto p = newPerson();
    // Each body is paired with its expected status. A confirmation that is not DELETE, is empty or
    // is missing is a 400, as is an empty or missing password; only a wrong password is a 401.
    // Every case has to leave the account in place.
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
    // The anon key with a correct body gets 401 and deletes nothing, and the password still signs
    // in.
    EXPECT_EQ(backend.fn("delete-account", {{"password", p.password}, {"confirmation", "DELETE"}}, backend.anonKey()).status, 401);
    EXPECT_TRUE(accountExists(p));
    EXPECT_NO_THROW(backend.signIn(p.email, p.password));
}

TEST_F(AccountOps, DeleteAccountWithAuthenticatorNeedsItsCurrentCode)
{
    auto p = newPerson();
    addVerifiedFactor(p);
    const json noCode = {{"password", p.password}, {"confirmation", "DELETE"}};
    // Once a factor is verified, a missing totp_code is a 400, and a wrong code or a wrong
    // password is a 401.
    EXPECT_EQ(deleteAccount(p, noCode).status, 400);
    EXPECT_EQ(deleteAccount(p, {{"password", p.password}, {"totp_code", wrongTotp(p)}, {"confirmation", "DELETE"}}).status, 401);
    EXPECT_EQ(deleteAccount(p, {{"password", "wrong-password"}, {"totp_code", totpNow(p)}, {"confirmation", "DELETE"}}).status, 401);
    EXPECT_TRUE(accountExists(p));

    // Spaces around the code and a lower-case confirmation padded with spaces are accepted.
    const auto r = deleteAccount(p, {{"password", p.password}, {"totp_code", " " + totpNow(p) + " "}, {"confirmation", " delete "}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(accountExists(p));
}

// The code that raised the session cannot also delete the account: a code
// works once, whichever check takes it.
TEST_F(AccountOps, DeleteAccountRefusesACodeAlreadyUsed)
{
    auto p = newPerson();
    addVerifiedFactor(p);
    // usedCode is the code addVerifiedFactor spent. The replay check runs only when that code
    // differs from the current one, while deleting with the current code must succeed in either
    // case.
    if (p.usedCode != totpNow(p)) {   // else the next code has the same six digits
        const auto replay = deleteAccount(p, {{"password", p.password}, {"totp_code", p.usedCode}, {"confirmation", "DELETE"}});
        EXPECT_EQ(replay.status, 401) << replay.body;
        EXPECT_TRUE(accountExists(p));
    }
    const auto r = deleteAccount(p, {{"password", p.password}, {"totp_code", totpNow(p)}, {"confirmation", "DELETE"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(accountExists(p));
}

// Wrong codes at the deletion count with the factor's verification: 20
// within 15 minutes, then both refuse every code for the rest of the window.
TEST_F(AccountOps, DeleteAccountWrongCodesAreLimitedWithTheFactorsChecks)
{
    auto p = newPerson();
    addVerifiedFactor(p);
    const json wrong = {{"password", p.password}, {"totp_code", wrongTotp(p)}, {"confirmation", "DELETE"}};
    // Twenty wrong codes each answer 401. After them, even the right code is a 429.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(deleteAccount(p, wrong).status, 401) << i;

    const auto refused = deleteAccount(p, {{"password", p.password}, {"totp_code", totpNow(p)}, {"confirmation", "DELETE"}});
    EXPECT_EQ(refused.status, 429) << refused.body;
    EXPECT_EQ(refused.json()["error"], "Too many verification attempts for this factor. Please try again later.");
    // The raw factor verify shares that count: a fresh challenge answered with the right code gets
    // 429 over_request_rate_limit.
    const auto aal1 = signInAal1(p);
    const auto challenge = auth("/factors/" + p.factorId + "/challenge", json::object(), aal1);
    const auto verify = auth("/factors/" + p.factorId + "/verify", {{"challenge_id", challenge.json()["id"]}, {"code", totpNow(p)}}, aal1);
    EXPECT_EQ(verify.status, 429) << verify.body;
    EXPECT_EQ(verify.json()["code"], "over_request_rate_limit");
    EXPECT_TRUE(accountExists(p));

    // Once the clock has moved 15 minutes, the right code deletes the account.
    backend.advanceClock(std::chrono::minutes(15));
    const auto r = deleteAccount(p, {{"password", p.password}, {"totp_code", totpNow(p)}, {"confirmation", "DELETE"}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(accountExists(p));
}

// Password guesses at the deletion spend the session's own budget: 30
// within 5 minutes. Sign-in has a budget of its own, which they leave alone.
TEST_F(AccountOps, DeleteAccountPasswordGuessesSpendTheSessionsBudget)
{
    const auto p = newPerson();
    const json wrong = {{"password", "wrong-password"}, {"confirmation", "DELETE"}};
    // Thirty wrong passwords each answer 401. The next request, with the right password, is a 429,
    // while the password sign-in endpoint still answers 200.
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(deleteAccount(p, wrong).status, 401) << i;
    const auto refused = deleteAccount(p, {{"password", p.password}, {"confirmation", "DELETE"}});
    EXPECT_EQ(refused.status, 429) << refused.body;
    EXPECT_EQ(refused.json()["error"], "Request rate limit reached");
    const auto signIn = backend.http().postJson("/auth/v1/token?grant_type=password", {{"email", p.email}, {"password", p.password}},
                                                backend.headers());
    EXPECT_EQ(signIn.status, 200) << signIn.body;
    EXPECT_TRUE(accountExists(p));

    // 301 seconds later the count no longer refuses, and the deletion goes through.
    backend.advanceClock(std::chrono::seconds(301));
    EXPECT_EQ(deleteAccount(p, {{"password", p.password}, {"confirmation", "DELETE"}}).status, 200);
    EXPECT_FALSE(accountExists(p));
}

// The deletion checks the password outside the database lock. Held between
// the check and the removal while another session sets a new password, it
// removes nothing: the password it proved is no longer the account's.
TEST_F(AccountOps, DeleteAccountCheckedBeforeAPasswordChangeRemovesNothing)
{
    const auto p = newPerson();
    // A second session of the same account, used to change the password while the deletion is
    // held.
    const std::string other = backend.signIn(p.email, p.password)["access_token"];
    auto &control = backend.server().testControl();
    // holdAt stops the deletion at that named point. eventually polls until exactly one request is
    // waiting there, so the password change lands between the check and the removal.
    control.holdAt("delete-account:checked");
    auto deleting = std::async(std::launch::async, [&] { return deleteAccount(p, {{"password", p.password}, {"confirmation", "DELETE"}}); });
    ASSERT_TRUE(eventually([&] { return control.waitingAt("delete-account:checked") == 1; }));
    const auto changed = backend.http().putJson("/auth/v1/user", {{"password", "battery-staple-2"}}, backend.headers(other));
    ASSERT_EQ(changed.status, 200) << changed.body;
    // Passing false releases the hold, so the held request continues.
    control.holdAt("delete-account:checked", false);

    // get() blocks until the deletion's answer arrives. That answer must match a wrong password's:
    // 401 with "Invalid password".
    const auto late = deleting.get();
    EXPECT_EQ(late.status, 401) << late.body;
    EXPECT_EQ(late.json()["error"], "Invalid password") << late.body;
    EXPECT_TRUE(accountExists(p));
}

TEST_F(AccountOps, DeleteAccountRemovesTheAccountsData)
{
    const auto p = newPerson();
    const auto other = newPerson();
    // Both accounts get an object and a report, and send-otp-email leaves a code row for p, so the
    // deletion has data to remove in several tables.
    ASSERT_EQ(upload(p.id + "/1_0.png", p.token).status, 200);
    ASSERT_EQ(upload(other.id + "/1_0.png", other.token).status, 200);
    ASSERT_EQ(fileReport(p, {{"title", "Crash"}, {"description", "It fell over"}, {"image_paths", json::array()}, {"status", "pending"}}).status, 201);
    ASSERT_EQ(fileReport(other, {{"title", "Other"}, {"description", "Kept"}, {"image_paths", json::array()}, {"status", "pending"}}).status, 201);
    ASSERT_EQ(backend.fn("send-otp-email", {{"email", p.email}, {"type", "registration"}}, p.token).status, 200);
    {
        // A row of a feature table that holds the id without a reference.
        auto lock = backend.server().lockDatabase();
        // The other NOT-filled columns get fixed filler values; the test only looks at the row's
        // user_id.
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
    // After deletion, none of p's rows remain in these tables, and its screenshot object is gone.
    EXPECT_EQ(rowsOf("users", "id", p.id), 0);
    EXPECT_EQ(rowsOf("bug_reports", "user_id", p.id), 0);
    EXPECT_EQ(rowsOf("email_otp_codes", "user_id", p.id), 0);
    EXPECT_EQ(rowsOf("multipart_uploads", "user_id", p.id), 0);
    EXPECT_FALSE(backend.server().storage().object("bug-reports", p.id + "/1_0.png"));

    // The other account is untouched.
    EXPECT_TRUE(accountExists(other));
    // The other account keeps its report and its screenshot.
    EXPECT_EQ(rowsOf("bug_reports", "user_id", other.id), 1);
    EXPECT_TRUE(backend.server().storage().object("bug-reports", other.id + "/1_0.png"));
}

// The objects of every bucket that belong to an account: what it uploaded
// (screenshots, attachments, transfer files, multipart parts) and what was
// stored in its folder on its behalf.
struct AccountObjects {
    // keys[i] and files[i] describe the same object, and remaining() walks both by one index, so
    // they must always be pushed together.
    std::vector<std::pair<std::string, std::string>> keys;   // bucket, key
    // The file on disk behind each object, kept so that its removal can still be checked after the
    // row is gone.
    std::vector<std::filesystem::path> files;
};

class AccountDeletion : public AccountOps {
protected:
    // This stores five objects for p in four buckets, each through a different route: a screenshot
    // upload, an attachment upload, a PUT to a signed URL, and two files written directly through
    // storage. Each object must exist as a row and as a file before it is recorded.
    void storeObjects(const Person &p, AccountObjects &o)
    {
        // An ASSERT inside this lambda returns only from the lambda, so callers wrap storeObjects
        // in ASSERT_NO_FATAL_FAILURE to stop the test.
        auto add = [&](const std::string &bucket, const std::string &key) {
            const auto stored = backend.server().storage().object(bucket, key);
            ASSERT_TRUE(stored) << bucket << '/' << key;
            ASSERT_TRUE(std::filesystem::exists(stored->file));
            o.keys.emplace_back(bucket, key);
            o.files.push_back(stored->file);
        };
        ASSERT_EQ(upload(p.id + "/1_0.png", p.token).status, 200);
        add("bug-reports", p.id + "/1_0.png");
        auto h = backend.headers(p.token);
        h.emplace_back("Content-Type", "text/plain");
        ASSERT_EQ(backend.http().request("POST", "/storage/v1/object/support-attachments/" + p.id + "/ticket/a.txt", "note", h).status, 200);
        add("support-attachments", p.id + "/ticket/a.txt");
        const auto transferKey = "uploads/" + p.id + "/1/file.txt";
        const auto signedUrl = backend.fn("signed-url", {{"key", transferKey}, {"contentType", "text/plain"}}, p.token);
        ASSERT_EQ(signedUrl.status, 200) << signedUrl.body;
        // The signed URL is absolute. Cutting off the server's address leaves the path the PUT
        // goes to, and the PUT carries no session header.
        const auto url = signedUrl.json()["signed_url"].get<std::string>().substr(backend.url().size());
        ASSERT_EQ(backend.http().request("PUT", url, "transfer bytes", {{"Content-Type", "text/plain"}}).status, 200);
        add("velmora", transferKey);
        // A part of a multipart upload, and a file the service stored in the
        // account's folder (no owner).
        const auto temp = [&](const std::string &bytes) {
            // The ofstream is a temporary, so it is flushed and closed at the end of its
            // statement, before storeFile reads the path.
            const auto path = backend.server().storage().newTempFile();
            std::ofstream(path) << bytes;
            return path;
        };
        // The owner argument is p.id for the part and std::nullopt for the reply, which still sits
        // under p's folder.
        ASSERT_TRUE(backend.server().storage().storeFile("multipart-parts", "uploads/" + p.id + "/2/part-1", temp("part"), "application/octet-stream", p.id, false));
        add("multipart-parts", "uploads/" + p.id + "/2/part-1");
        ASSERT_TRUE(backend.server().storage().storeFile("support-attachments", p.id + "/reply/b.txt", temp("reply"), "text/plain", std::nullopt, false));
        add("support-attachments", p.id + "/reply/b.txt");
    }

    // How many of the objects are still there, as rows and as files.
    int remaining(const AccountObjects &o)
    {
        // This counts the objects whose row is still there and checks that each file agrees with
        // its row, so a row without a file, or a file without a row, fails the test.
        int n = 0;
        for (std::size_t i = 0; i < o.keys.size(); ++i) {
            const bool row = backend.server().storage().object(o.keys[i].first, o.keys[i].second).has_value();
            const bool file = std::filesystem::exists(o.files[i]);
            EXPECT_EQ(row, file) << o.keys[i].first << '/' << o.keys[i].second;
            n += row;
        }
        return n;
    }
};

TEST_F(AccountDeletion, WithAnAuthenticatorRemovesRowsAndObjectsOfEveryBucket)
{
    auto p = newPerson();
    auto other = newPerson();
    addVerifiedFactor(p);
    AccountObjects mine, theirs;
    ASSERT_NO_FATAL_FAILURE(storeObjects(p, mine));
    ASSERT_NO_FATAL_FAILURE(storeObjects(other, theirs));
    ASSERT_EQ(fileReport(p, {{"title", "Crash"}, {"description", "It fell over"}, {"image_paths", json::array()}, {"status", "pending"}}).status, 201);
    // An upload address handed out before the deletion.
    const auto pending = backend.fn("signed-url", {{"key", "uploads/" + p.id + "/3/late.txt"}, {"contentType", "text/plain"}}, p.token);
    ASSERT_EQ(pending.status, 200) << pending.body;

    // A wrong or missing code removes nothing.
    for (const json &body : {json{{"password", p.password}, {"totp_code", wrongTotp(p)}, {"confirmation", "DELETE"}},
                             json{{"password", p.password}, {"confirmation", "DELETE"}}}) {
        // EXPECT_GE 400 accepts any refusal. All objects, the report and the factor row must
        // remain afterwards.
        EXPECT_GE(deleteAccount(p, body).status, 400) << body.dump();
        EXPECT_TRUE(accountExists(p));
        EXPECT_EQ(remaining(mine), int(mine.keys.size()));
        EXPECT_EQ(rowsOf("bug_reports", "user_id", p.id), 1);
        EXPECT_EQ(rowsOf("auth_mfa_factors", "user_id", p.id), 1);
    }

    const auto r = deleteAccount(p, {{"password", p.password}, {"totp_code", totpNow(p)}, {"confirmation", "DELETE"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(accountExists(p));
    EXPECT_EQ(remaining(mine), 0);
    EXPECT_EQ(rowsOf("users", "id", p.id), 0);
    for (const char *table : {"bug_reports", "auth_mfa_factors", "auth_sessions"})
        EXPECT_EQ(rowsOf(table, "user_id", p.id), 0) << table;
    const auto late = backend.http().request("PUT", pending.json()["signed_url"].get<std::string>().substr(backend.url().size()), "late",
                                             {{"Content-Type", "text/plain"}});
    // The refused PUT answers HTTP 400 and carries statusCode "403" in its body.
    EXPECT_EQ(late.status, 400) << late.body;
    EXPECT_EQ(late.json()["statusCode"], "403") << late.body;
    EXPECT_FALSE(backend.server().storage().object("velmora", "uploads/" + p.id + "/3/late.txt"));

    // The other account keeps everything.
    EXPECT_TRUE(accountExists(other));
    // The other account's objects all remain, as rows and as files.
    EXPECT_EQ(remaining(theirs), int(theirs.keys.size()));
    EXPECT_NO_THROW(backend.signIn(other.email, other.password));
}

// A deletion killed after its commit, before the files were removed: the
// account and every row of its objects went at once, so nothing of it is
// served meanwhile, and the next start removes the files no row names.
TEST_F(AccountDeletion, CutAfterItsCommitLeavesNothingServedAndTheNextStartRemovesTheFiles)
{
    auto p = newPerson();
    auto other = newPerson();
    AccountObjects mine, theirs;
    ASSERT_NO_FATAL_FAILURE(storeObjects(p, mine));
    ASSERT_NO_FATAL_FAILURE(storeObjects(other, theirs));

    // cutAt ends the deletion right after its commit, so the answer is 500 while the account and
    // every object row of it are already gone.
    backend.server().testControl().cutAt("delete-account:after-commit");
    const auto r = deleteAccount(p, {{"password", p.password}, {"confirmation", "DELETE"}});
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_FALSE(accountExists(p));
    for (const auto &[bucket, key] : mine.keys)
        EXPECT_FALSE(backend.server().storage().object(bucket, key)) << bucket << '/' << key;
    // The read goes by the row: with the row gone, the screenshot is not served even though its
    // file is still on disk.
    const auto shot = backend.http().get("/storage/v1/object/public/bug-reports/" + p.id + "/1_0.png");
    EXPECT_EQ(shot.json()["statusCode"], "404") << shot.status << ' ' << shot.body.substr(0, 80);
    for (const auto &file : mine.files)
        EXPECT_TRUE(std::filesystem::exists(file)) << "the cut left the files, as a killed process would";

    // The restart removes the files that no row names. The other account's files are named by
    // rows, so they stay and are still served.
    backend.stop();
    backend.start();
    for (const auto &file : mine.files)
        EXPECT_FALSE(std::filesystem::exists(file)) << file;
    EXPECT_EQ(remaining(theirs), int(theirs.keys.size()));
    EXPECT_EQ(backend.http().get("/storage/v1/object/public/bug-reports/" + other.id + "/1_0.png").body, "PNG");
}

TEST_F(AccountOps, BugReportScreenshotsOnlyUnderTheCallersOwnFolder)
{
    const auto p = newPerson();
    const auto other = newPerson();
    EXPECT_EQ(upload(p.id + "/1700000000000_0.png", p.token).status, 200);
    // Keys under another account's id, at the bucket's top level, or in a folder whose name merely
    // starts with the caller's id are all refused, and so is the anon key. The other account's key
    // is left without an object.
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
    // The body claims other.id as the author, and the stored row must still say p.id. The image
    // paths are kept as given.
    const auto filed = fileReport(p, {{"user_id", other.id}, {"title", "Crash"}, {"description", "Steps"}, {"image_paths", paths}, {"status", "pending"}});
    ASSERT_EQ(filed.status, 201) << filed.body;
    EXPECT_EQ(filed.json()[0]["user_id"], p.id);   // taken from the token
    EXPECT_EQ(filed.json()[0]["image_paths"], paths);
    // A report filed with status resolved is refused with 403.
    EXPECT_EQ(fileReport(p, {{"title", "T"}, {"description", "D"}, {"status", "resolved"}}).status, 403);

    // Each author sees only their own reports: one for p, none for other. Filing without a token
    // is a 401.
    const auto own = backend.http().get("/rest/v1/bug_reports?select=title", backend.headers(p.token));
    EXPECT_EQ(own.json().size(), 1u);
    const auto others = backend.http().get("/rest/v1/bug_reports?select=title", backend.headers(other.token));
    EXPECT_EQ(others.json().size(), 0u);
    EXPECT_EQ(backend.http().postJson("/rest/v1/bug_reports", {{"title", "T"}, {"description", "D"}}, backend.headers()).status, 401);
}

} // namespace
