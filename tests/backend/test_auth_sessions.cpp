// Sign-up, password sign-in, refresh-token rotation with reuse detection,
// sign-out scopes and the user endpoints, over real sockets.

#include "backend_test.h"

#include "auth/auth_service.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <future>

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

std::string upper(std::string s)
{
    for (auto &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Fixture for the tests that share one started backend. refresh and getUser wrap the two endpoints
// that most tests call again and again to probe whether a session is still alive.
class AuthSessions : public BackendTest {
protected:
    // Posts the token with the refresh_token grant, using headers that carry no access token, so
    // only the refresh token itself decides the answer.
    HttpResult refresh(const std::string &token)
    {
        return backend.http().postJson("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", token}}, backend.headers());
    }
    // Its status serves as the liveness probe for a session: 200 while the session exists, 403
    // with session_not_found once it has been ended.
    HttpResult getUser(const std::string &access)
    {
        return backend.http().get("/auth/v1/user", backend.headers(access));
    }
};

// Under this fixture's settings, sign-up returns a full session before the address is confirmed.
// The AuthConfirmation test below shows the other setting.
TEST_F(AuthSessions, SignUpAnswersSessionForUnconfirmedAccountAndMailsLink)
{
    const auto email = backend.uniqueEmail();
    const auto session = backend.signUp(email, "correct-horse-1", {{"first_name", "Ada"}});

    EXPECT_EQ(session["token_type"], "bearer");
    // Access tokens live 3600 seconds. ExpiredAccessTokenIsRefusedWithBadJwt relies on this when
    // it advances the clock by 3601 seconds.
    EXPECT_EQ(session["expires_in"], 3600);
    const auto claims = jwtClaims(session["access_token"]);
    EXPECT_EQ(claims["sub"], session["user"]["id"]);
    EXPECT_EQ(claims["aud"], "authenticated");
    EXPECT_EQ(claims["role"], "authenticated");
    EXPECT_EQ(claims["email"], email);
    EXPECT_EQ(claims["aal"], "aal1");
    EXPECT_EQ(claims["amr"][0]["method"], "password");
    // expires_at in the body is an absolute time that must equal the token's exp claim. The next
    // line checks that exp sits exactly 3600 seconds after iat.
    EXPECT_EQ(claims["exp"], session["expires_at"]);
    EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), 3600);
    EXPECT_TRUE(claims["session_id"].is_string());

    const auto &user = session["user"];
    // The account is still unconfirmed, but a confirmation has already been sent.
    EXPECT_FALSE(user.contains("email_confirmed_at"));
    EXPECT_TRUE(user.contains("confirmation_sent_at"));
    EXPECT_EQ(user["phone"], "");
    EXPECT_EQ(user["user_metadata"]["first_name"], "Ada");
    EXPECT_EQ(user["app_metadata"]["provider"], "email");
    ASSERT_EQ(user["identities"].size(), 1u);
    EXPECT_EQ(user["identities"][0]["id"], user["id"]);
    EXPECT_FALSE(user.contains("factors"));

    // The confirmation link confirms the address (with no address of the
    // app's own it lands on the server's own page).
    const auto link = backend.lastMailLink(email);
    ASSERT_TRUE(link);
    // The mailed link is absolute. Cutting off backend.url() leaves the path and query that the
    // test client requests against the same server.
    const auto target = link->substr(backend.url().size());
    const auto r = backend.http().get(target);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("E-mail address confirmed"), std::string::npos) << r.body;
    // The access token issued before confirmation still works afterwards, and the same user now
    // shows email_confirmed_at.
    const auto after = getUser(session["access_token"]).json();
    EXPECT_TRUE(after.contains("email_confirmed_at"));
    // The link is single-use.
    const auto again = backend.http().get(target);
    EXPECT_EQ(again.status, 400);
    EXPECT_NE(again.body.find("expired or was already used"), std::string::npos) << again.body;
}

TEST_F(AuthSessions, DuplicateSignUpAndBadInputAreRefused)
{
    const auto email = backend.uniqueEmail();
    backend.signUp(email);
    // Each body is posted on its own against the address already signed up above. An empty code
    // would skip the code checks, though every row here sets one.
    struct Case {
        json body;
        int status;
        std::string code;
    } cases[] = {
        {{{"email", email}, {"password", "another-pass"}}, 422, "user_already_exists"},
        {{{"email", upper(email)}, {"password", "another-pass"}}, 422, "user_already_exists"},
        {{{"email", "not-an-address"}, {"password", "another-pass"}}, 400, "validation_failed"},
        {{{"email", backend.uniqueEmail()}}, 400, "validation_failed"},
        {{{"email", backend.uniqueEmail()}, {"password", "short"}}, 422, "weak_password"},
        {{{"email", backend.uniqueEmail()}, {"password", "long-enough"}, {"code_challenge", "abc"}}, 400, "validation_failed"},
    };
    // The rows cover an exact duplicate, an uppercased duplicate, a malformed address, a missing
    // password, a too-short password, and a code_challenge that is refused as a validation
    // failure.
    for (const auto &c : cases) {
        const auto r = backend.http().postJson("/auth/v1/signup", c.body, backend.headers());
        EXPECT_EQ(r.status, c.status) << c.body.dump() << " -> " << r.body;
        if (!c.code.empty()) {
            EXPECT_EQ(r.json()["code"], c.code) << r.body;
            // The error code must also appear in the x-sb-error-code response header, not only in
            // the body.
            EXPECT_EQ(r.header("x-sb-error-code"), c.code);
        }
    }
    // A one-character password must report exactly ["length"] as its reasons. The whole array is
    // compared, so any extra reason fails the check.
    const auto weak = backend.http().postJson("/auth/v1/signup", {{"email", backend.uniqueEmail()}, {"password", "x"}}, backend.headers());
    EXPECT_EQ(weak.json()["weak_password"]["reasons"], json::array({"length"}));
}

TEST_F(AuthSessions, PasswordGrantChecksCredentials)
{
    const auto email = backend.uniqueEmail();
    backend.signUp(email, "correct-horse-1");
    EXPECT_NO_THROW(backend.signIn(email, "correct-horse-1"));
    EXPECT_NO_THROW(backend.signIn(upper(email), "correct-horse-1"));   // addresses compare case-insensitively

    // A wrong password for a known address and any password for an unknown address must give the
    // same status and exactly the same body.
    for (const auto &[mail, pass] : std::vector<std::pair<std::string, std::string>>{{email, "wrong-horse-1"}, {backend.uniqueEmail(), "correct-horse-1"}}) {
        const auto r = backend.http().postJson("/auth/v1/token?grant_type=password", {{"email", mail}, {"password", pass}}, backend.headers());
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.json(), json({{"code", "invalid_credentials"}, {"message", "Invalid login credentials"}}));
    }
    // An unknown grant type answers 400, and its message is the bare error name.
    const auto unknownGrant = backend.http().postJson("/auth/v1/token?grant_type=magic", json::object(), backend.headers());
    EXPECT_EQ(unknownGrant.status, 400);
    EXPECT_EQ(unknownGrant.json()["message"], "unsupported_grant_type");
}

// A plain TEST with its own BackendFixture, because it must start the server with
// allowUnverifiedEmailSignIns turned off.
TEST(AuthConfirmation, WithoutUnverifiedSignInsSignUpAnswersUserAndSignInWaitsForConfirmation)
{
    BackendFixture backend;
    backend.start([](ServerOptions &o) { o.allowUnverifiedEmailSignIns = false; });
    const auto email = backend.uniqueEmail();
    // With that option off, sign-up answers the user object itself: no access_token, but
    // confirmation_sent_at at the top level.
    const auto r = backend.http().postJson("/auth/v1/signup", {{"email", email}, {"password", "correct-horse-1"}}, backend.headers());
    ASSERT_EQ(r.status, 200);
    EXPECT_FALSE(r.json().contains("access_token"));
    EXPECT_TRUE(r.json().contains("confirmation_sent_at"));

    // The correct password is still refused before confirmation, with email_not_confirmed rather
    // than invalid_credentials.
    const auto early = backend.http().postJson("/auth/v1/token?grant_type=password", {{"email", email}, {"password", "correct-horse-1"}}, backend.headers());
    EXPECT_EQ(early.status, 400);
    EXPECT_EQ(early.json()["code"], "email_not_confirmed");
    EXPECT_EQ(early.json()["message"], "Email not confirmed");

    const auto link = backend.lastMailLink(email);
    ASSERT_TRUE(link);
    EXPECT_EQ(backend.http().get(link->substr(backend.url().size())).status, 200);   // the server's own confirmation page
    EXPECT_NO_THROW(backend.signIn(email, "correct-horse-1"));
}

// Each refresh returns a new refresh token, while the session_id claim in the access token stays
// the same across rotations.
TEST_F(AuthSessions, RefreshRotatesTokensAndKeepsTheSession)
{
    const auto s0 = backend.signUp(backend.uniqueEmail());
    const auto r1 = refresh(s0["refresh_token"]);
    ASSERT_EQ(r1.status, 200) << r1.body;
    const auto s1 = r1.json();
    EXPECT_NE(s1["refresh_token"], s0["refresh_token"]);
    EXPECT_EQ(jwtClaims(s1["access_token"])["session_id"], jwtClaims(s0["access_token"])["session_id"]);

    const auto r2 = refresh(s1["refresh_token"]);
    ASSERT_EQ(r2.status, 200);
    EXPECT_NE(r2.json()["refresh_token"], s1["refresh_token"]);

    // An arbitrary string that was never issued is reported as not found, with this exact message.
    const auto unknown = refresh("no-such-token");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.json()["code"], "refresh_token_not_found");
    EXPECT_EQ(unknown.json()["message"], "Invalid Refresh Token: Refresh Token Not Found");
}

// Trace: s0 gives s1. Sixty seconds later s0 is replayed and gives s2. s2 gives s3. After another
// sixty seconds s0 is replayed again; this is refused, and every token of the session stops
// working.
TEST_F(AuthSessions, ReplayedParentTokenIsToleratedButOldReuseRevokesTheSession)
{
    const auto s0 = backend.signUp(backend.uniqueEmail());
    const auto s1 = refresh(s0["refresh_token"]).json();

    // A retry with the direct parent (a refresh whose answer was lost) still works.
    backend.advanceClock(std::chrono::seconds(60));
    const auto retry = refresh(s0["refresh_token"]);
    ASSERT_EQ(retry.status, 200) << retry.body;
    const auto s2 = retry.json();
    EXPECT_EQ(jwtClaims(s2["access_token"])["session_id"], jwtClaims(s0["access_token"])["session_id"]);

    // s0 is now two generations back: replaying it outside the reuse
    // interval means it leaked, and the whole session ends.
    const auto s3 = refresh(s2["refresh_token"]).json();
    backend.advanceClock(std::chrono::seconds(60));
    const auto replay = refresh(s0["refresh_token"]);
    EXPECT_EQ(replay.status, 400);
    EXPECT_EQ(replay.json()["code"], "refresh_token_already_used");
    // The revocation reaches the newest tokens too: s3's refresh token is gone, and its
    // still-unexpired access token gets session_not_found.
    EXPECT_EQ(refresh(s3["refresh_token"]).json()["code"], "refresh_token_not_found");
    const auto user = getUser(s3["access_token"]);
    EXPECT_EQ(user.status, 403);
    EXPECT_EQ(user.json()["code"], "session_not_found");
}

// Three refreshes with no clock advance: s0 twice, then the child of the first. All fall inside
// the reuse interval, so none counts as reuse, even though the calls run one after another.
TEST_F(AuthSessions, ConcurrentRefreshWithinReuseIntervalAnswersBoth)
{
    const auto s0 = backend.signUp(backend.uniqueEmail());
    const auto first = refresh(s0["refresh_token"]);
    const auto refreshed = first.json();
    const auto second = refresh(s0["refresh_token"]);
    const auto third = refresh(refreshed["refresh_token"]);   // rotated moments ago, still in the interval
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(third.status, 200) << third.body;
}

TEST_F(AuthSessions, LogoutScopes)
{
    const auto email = backend.uniqueEmail();
    backend.signUp(email);
    const auto a = backend.signIn(email);
    const auto b = backend.signIn(email);
    const auto c = backend.signIn(email);

    auto logout = [&](const json &session, const std::string &scope) {
        // The scope query is appended only when the scope is non-empty. The request has an empty
        // body and carries the session's access token.
        return backend.http().request("POST", "/auth/v1/logout" + (scope.empty() ? std::string() : "?scope=" + scope), {}, backend.headers(session["access_token"]));
    };
    auto alive = [&](const json &session) { return getUser(session["access_token"]).status == 200; };

    // An unknown scope is refused, and it ends nothing: the local logout that follows still finds
    // a alive.
    EXPECT_EQ(logout(a, "everywhere").status, 400);
    const auto local = logout(a, "local");
    // The local scope ends only the caller's session, answers 204 with no body, and also removes
    // that session's refresh token.
    EXPECT_EQ(local.status, 204);
    EXPECT_TRUE(local.body.empty());
    EXPECT_FALSE(alive(a));
    EXPECT_TRUE(alive(b));
    EXPECT_EQ(refresh(a["refresh_token"]).json()["code"], "refresh_token_not_found");

    // The others scope ends every session of the account except the caller's, so b survives and c
    // does not.
    EXPECT_EQ(logout(b, "others").status, 204);
    EXPECT_TRUE(alive(b));
    EXPECT_FALSE(alive(c));

    const auto d = backend.signIn(email);
    // With no scope, logout is global: it ends the caller too, and d, a session opened just
    // before.
    EXPECT_EQ(logout(b, "").status, 204);   // default scope: global
    EXPECT_FALSE(alive(b));
    EXPECT_FALSE(alive(d));
    EXPECT_EQ(refresh(d["refresh_token"]).status, 400);
}

TEST_F(AuthSessions, UpdateUserMergesMetadataAndChangesPassword)
{
    const auto email = backend.uniqueEmail();
    const auto s = backend.signUp(email, "correct-horse-1", {{"first_name", "Ada"}, {"country", "France"}});
    const auto h = backend.headers(s["access_token"]);

    // Metadata is merged. A new key is added, a null value removes its key, and keys not mentioned
    // stay. Starting from first_name and country, the result is first_name plus last_name.
    const auto r = backend.http().putJson("/auth/v1/user", {{"data", {{"last_name", "Lovelace"}, {"country", nullptr}}}}, h);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["user_metadata"], json({{"first_name", "Ada"}, {"last_name", "Lovelace"}}));
    // The server's own auth service reports the same metadata as the response, so the merge was
    // stored and not only echoed.
    EXPECT_EQ(backend.server().auth().userMetadata(s["user"]["id"]), r.json()["user_metadata"]);

    EXPECT_EQ(backend.http().putJson("/auth/v1/user", {{"password", "correct-horse-1"}}, h).json()["code"], "same_password");
    EXPECT_EQ(backend.http().putJson("/auth/v1/user", {{"password", "abc"}}, h).json()["code"], "weak_password");
    // A user may not set app_metadata on their own account, and the attempt is refused with 403.
    EXPECT_EQ(backend.http().putJson("/auth/v1/user", {{"app_metadata", {{"role", "admin"}}}}, h).status, 403);
    ASSERT_EQ(backend.http().putJson("/auth/v1/user", {{"password", "battery-staple-2"}}, h).status, 200);
    EXPECT_THROW(backend.signIn(email, "correct-horse-1"), std::runtime_error);
    EXPECT_NO_THROW(backend.signIn(email, "battery-staple-2"));
}

// Whoever knew the old password may hold a session: a new password ends
// every other session of the account at once (their access tokens on REST
// and the user endpoint, their refresh tokens), and keeps the one that set it.
TEST_F(AuthSessions, PasswordChangeEndsEveryOtherSession)
{
    const auto email = backend.uniqueEmail();
    const auto changer = backend.signUp(email);
    const std::vector<json> others = {backend.signIn(email), backend.signIn(email)};
    // A session of another account, used to show that the revocation stays within the changed
    // account.
    const auto bystander = backend.newAccount("bystander");
    // Returns the status of a REST read made with the given access token. It answers 401 rather
    // than 403 once the session has ended.
    auto readsRest = [&](const std::string &access) { return backend.http().get("/rest/v1/users?select=id", backend.headers(access)).status; };
    for (const auto &o : others)
        ASSERT_EQ(readsRest(o["access_token"]), 200);

    // Other changes of the account end nothing.
    ASSERT_EQ(backend.http().putJson("/auth/v1/user", {{"data", {{"first_name", "Ada"}}}}, backend.headers(changer["access_token"])).status, 200);
    for (const auto &o : others)
        EXPECT_EQ(getUser(o["access_token"]).status, 200);

    const auto changed = backend.http().putJson("/auth/v1/user", {{"password", "battery-staple-2"}}, backend.headers(changer["access_token"]));
    ASSERT_EQ(changed.status, 200) << changed.body;
    for (const auto &o : others) {
        // Each other session fails on all three paths: REST, the user endpoint and refresh.
        EXPECT_EQ(readsRest(o["access_token"]), 401);
        EXPECT_EQ(getUser(o["access_token"]).json()["code"], "session_not_found");
        EXPECT_EQ(refresh(o["refresh_token"]).json()["code"], "refresh_token_not_found");
    }
    // The changer's own session keeps working for both reads and refresh.
    EXPECT_EQ(readsRest(changer["access_token"]), 200);
    EXPECT_EQ(refresh(changer["refresh_token"]).status, 200);
    EXPECT_EQ(readsRest(bystander.token), 200);   // another account's session stays
}

// A sign-in checks the password outside the database lock and makes its
// session afterwards. Held between the two while the password changes, it
// must not come back with a session of the old password (the change ended
// every session it found, and this one was not yet made).
TEST_F(AuthSessions, SignInCheckedBeforeAPasswordChangeMakesNoSession)
{
    const auto email = backend.uniqueEmail();
    const auto owner = backend.signUp(email);
    auto &control = backend.server().testControl();
    // The hold is set before the request starts, so the sign-in is sure to stop after its password
    // check and before it makes a session.
    control.holdAt("sign-in:checked");
    auto signingIn = std::async(std::launch::async, [&] {
        return backend.http().postJson("/auth/v1/token?grant_type=password", {{"email", email}, {"password", "correct-horse-1"}},
                                       backend.headers());
    });
    // Waits until exactly one request is parked at the hold point. Only then does the password
    // change run, between the check and the session creation.
    ASSERT_TRUE(eventually([&] { return control.waitingAt("sign-in:checked") == 1; }));

    const auto changed = backend.http().putJson("/auth/v1/user", {{"password", "battery-staple-2"}}, backend.headers(owner["access_token"]));
    ASSERT_EQ(changed.status, 200) << changed.body;
    // Releases the parked sign-in. It must now fail even though its password check passed against
    // the old password.
    control.holdAt("sign-in:checked", false);

    const auto late = signingIn.get();
    EXPECT_EQ(late.status, 400) << late.body;
    EXPECT_EQ(late.json()["code"], "invalid_credentials") << late.body;
    // If the sign-in wrongly succeeded, these checks show whether the session it got is usable at
    // all.
    if (late.status == 200) {
        EXPECT_NE(getUser(late.json()["access_token"]).status, 200);
        EXPECT_NE(refresh(late.json()["refresh_token"]).status, 200);
    }
    {
        // The database lock is held while counting, so the count does not race the server's own
        // writes.
        auto lock = backend.server().lockDatabase();
        SQLite::Statement sessions(backend.server().database(), "SELECT COUNT(*) FROM auth_sessions WHERE user_id = ?");
        sessions.bind(1, std::string(owner["user"]["id"]));
        ASSERT_TRUE(sessions.executeStep());
        // Exactly one session remains for the account, the one created at sign-up that made the
        // change.
        EXPECT_EQ(sessions.getColumn(0).getInt(), 1);   // the changer's own
    }
    // The new password signs in as ever.
    EXPECT_NO_THROW(backend.signIn(email, "battery-staple-2"));
}

// A change refused before it is made (the same password, a weak one) ends
// nothing, nor does a forged token's try.
TEST_F(AuthSessions, RefusedPasswordChangeEndsNoSession)
{
    const auto email = backend.uniqueEmail();
    const auto changer = backend.signUp(email);
    const auto other = backend.signIn(email);
    // Both the current password and a weak one are refused with 422, and after each try the other
    // session must still answer 200.
    for (const char *password : {"correct-horse-1", "abc"}) {
        SCOPED_TRACE(password);
        EXPECT_EQ(backend.http().putJson("/auth/v1/user", {{"password", password}}, backend.headers(changer["access_token"])).status, 422);
        EXPECT_EQ(getUser(other["access_token"]).status, 200);
    }
}

// The caller's token is checked before anything of the password: a forged
// or ended token is refused as such whatever password it carries, so it
// costs no hash and spends no one's guess budget.
TEST_F(AuthSessions, PasswordUpdateChecksTheTokenFirst)
{
    const auto email = backend.uniqueEmail();
    const auto s = backend.signUp(email);
    const auto ended = backend.signIn(email);
    ASSERT_EQ(backend.http().request("POST", "/auth/v1/logout?scope=local", {}, backend.headers(ended["access_token"])).status, 204);
    std::string forged = s["access_token"];
    // Changes the fifth character from the end, which lies in the signature part of the token.
    // Choosing B when the character is A, and A otherwise, always changes it.
    auto &inSignature = forged[forged.size() - 5];   // a whole character of the signature
    inSignature = inSignature == 'A' ? 'B' : 'A';

    struct Case {
        const char *what;
        std::string token;
        std::string code;
    };
    const Case cases[] = {
        {"forged signature", forged, "bad_jwt"},
        {"not a token", "not-a-token", "bad_jwt"},
        {"ended session", ended["access_token"], "session_not_found"},
    };
    for (const auto &c : cases) {
        // With a valid token these three passwords would give three different answers (success,
        // weak_password, same_password). The same 403 for every one shows the token is checked
        // before the password.
        for (const char *password : {"battery-staple-2", "abc", "correct-horse-1"}) {
            SCOPED_TRACE(std::string(c.what) + ", password " + password);
            const auto r = backend.http().putJson("/auth/v1/user", {{"password", password}}, backend.headers(c.token));
            EXPECT_EQ(r.status, 403) << r.body;
            EXPECT_EQ(r.json()["code"], c.code) << r.body;
        }
    }
    // None of the attempts changed the password: the original one still signs in.
    EXPECT_NO_THROW(backend.signIn(email, "correct-horse-1"));
}

TEST_F(AuthSessions, EmailChangeWaitsForTheLinkSentToTheNewAddress)
{
    const auto s = backend.signUp(backend.uniqueEmail());
    const auto other = backend.uniqueEmail();
    backend.signUp(other);
    const auto h = backend.headers(s["access_token"]);
    // An address that already belongs to another account is refused with email_exists.
    EXPECT_EQ(backend.http().putJson("/auth/v1/user", {{"email", other}}, h).json()["code"], "email_exists");

    const auto fresh = backend.uniqueEmail("new");
    const auto r = backend.http().putJson("/auth/v1/user", {{"email", fresh}}, h);
    ASSERT_EQ(r.status, 200);
    // Until the link is followed, email stays the old address and new_email holds the pending one.
    EXPECT_EQ(r.json()["email"], s["user"]["email"]);
    EXPECT_EQ(r.json()["new_email"], fresh);
    const auto link = backend.lastMailLink(fresh);
    ASSERT_TRUE(link);
    // The link sent to the new address answers with a 303 redirect. After it, the address has
    // switched and no change is pending.
    EXPECT_EQ(backend.http().get(link->substr(backend.url().size())).status, 303);
    const auto after = getUser(s["access_token"]).json();
    EXPECT_EQ(after["email"], fresh);
    EXPECT_FALSE(after.contains("new_email"));
}

TEST_F(AuthSessions, RecoverAndResendAnswerEmptyObjectsAndMailOnlyKnownAddresses)
{
    const auto email = backend.uniqueEmail();
    backend.signUp(email);
    const auto before = backend.outbox().size();
    // An unknown address answers the same empty object as a known one, but nothing is mailed; the
    // outbox size is unchanged.
    const auto unknown = backend.http().postJson("/auth/v1/recover", {{"email", backend.uniqueEmail()}}, backend.headers());
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(unknown.json(), json::object());
    EXPECT_EQ(backend.outbox().size(), before);

    EXPECT_EQ(backend.http().postJson("/auth/v1/recover", {{"email", email}}, backend.headers()).json(), json::object());
    ASSERT_EQ(backend.outbox().size(), before + 1);
    EXPECT_EQ(backend.outbox().back().subject, "Reset Your Password");
    const auto link = backend.lastMailLink(email);
    ASSERT_TRUE(link);
    EXPECT_NE(link->find("type=recovery"), std::string::npos);
    // With no app address to return to, the link opens the backend's own page
    // that sets the new password.
    const auto landed = backend.http().get(link->substr(backend.url().size()));
    EXPECT_EQ(landed.status, 200);
    // The landing page holds a form that posts to the recover-password endpoint.
    EXPECT_NE(landed.body.find("action=\"/auth/v1/recover-password\""), std::string::npos) << landed.body;

    EXPECT_EQ(backend.http().postJson("/auth/v1/resend", {{"type", "signup"}, {"email", email}}, backend.headers()).status, 200);
    EXPECT_EQ(backend.outbox().back().subject, "Confirm Your Signup");
    // An unknown resend type is refused, and the message lists the accepted types.
    const auto badType = backend.http().postJson("/auth/v1/resend", {{"type", "carrier-pigeon"}, {"email", email}}, backend.headers());
    EXPECT_EQ(badType.status, 400);
    EXPECT_EQ(badType.json()["message"], "Missing one of these types: signup, email_change, sms, phone_change");
}

TEST_F(AuthSessions, ExpiredAccessTokenIsRefusedWithBadJwt)
{
    const auto s = backend.signUp(backend.uniqueEmail());
    EXPECT_EQ(getUser(s["access_token"]).status, 200);
    // One second past the 3600-second lifetime. Expiry is reported as bad_jwt with 403, not as an
    // ended session.
    backend.advanceClock(std::chrono::seconds(3601));
    const auto r = getUser(s["access_token"]);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json()["code"], "bad_jwt");
    EXPECT_NE(r.json()["message"].get<std::string>().find("token is expired"), std::string::npos);
    // The refresh token still works and gives a fresh access token.
    const auto fresh = refresh(s["refresh_token"]).json();
    EXPECT_EQ(getUser(fresh["access_token"]).status, 200);
}

} // namespace
