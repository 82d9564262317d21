// Authenticator-app factors: enrol, challenge, verify with a real TOTP code
// on the server clock, expiry, and what an aal2 session changes.

#include "backend_fixture.h"

#include "auth/auth_txn.h"
#include "core/crypto.h"
#include "auth/totp.h"

#include <gtest/gtest.h>

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

class Mfa : public ::testing::Test {
protected:
    void SetUp() override
    {
        backend.start();
        email = backend.uniqueEmail();
        session = backend.signUp(email);
    }

    HttpResult post(const std::string &path, const json &body, const json &s)
    {
        return backend.http().postJson("/auth/v1" + path, body, backend.headers(s["access_token"]));
    }
    json enroll(const json &s, const std::string &name = "Laptop")
    {
        const auto r = post("/factors", {{"factor_type", "totp"}, {"friendly_name", name}}, s);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }
    std::string challenge(const std::string &factorId, const json &s)
    {
        const auto r = post("/factors/" + factorId + "/challenge", json::object(), s);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json()["id"];
    }
    std::string code(const json &factor) { return *totpCode(factor["totp"]["secret"], backend.server().now()); }
    int challengeRows(const std::string &factorId)
    {
        const auto lock = backend.server().lockDatabase();
        SQLite::Statement q(backend.server().database(), "SELECT count(*) FROM auth_mfa_challenges WHERE factor_id = ?");
        q.bind(1, factorId);
        q.executeStep();
        return q.getColumn(0).getInt();
    }

    BackendFixture backend;
    std::string email;
    json session;
};

TEST_F(Mfa, EnrolAnswersSecretUriAndSvgQrCode)
{
    const auto f = enroll(session);
    EXPECT_EQ(f["type"], "totp");
    EXPECT_EQ(f["friendly_name"], "Laptop");
    const std::string uri = f["totp"]["uri"];
    EXPECT_EQ(uri.rfind("otpauth://totp/", 0), 0u);
    EXPECT_NE(uri.find("secret=" + f["totp"]["secret"].get<std::string>()), std::string::npos);
    EXPECT_NE(uri.find("algorithm=SHA1&digits=6"), std::string::npos);
    EXPECT_NE(uri.find("period=30"), std::string::npos);
    EXPECT_EQ(f["totp"]["qr_code"].get<std::string>().rfind("<svg", 0), 0u);

    const auto user = backend.http().get("/auth/v1/user", backend.headers(session["access_token"])).json();
    ASSERT_EQ(user["factors"].size(), 1u);
    EXPECT_EQ(user["factors"][0]["status"], "unverified");

    const auto dup = post("/factors", {{"factor_type", "totp"}, {"friendly_name", "Laptop"}}, session);
    EXPECT_EQ(dup.status, 422);
    EXPECT_EQ(dup.json()["code"], "mfa_factor_name_conflict");
    EXPECT_EQ(post("/factors", {{"factor_type", "phone"}}, session).status, 400);
}

TEST_F(Mfa, VerifyRaisesSessionToAal2AndRetiresTheOldRefreshToken)
{
    const auto f = enroll(session);
    const auto wrong = post("/factors/" + f["id"].get<std::string>() + "/verify", {{"challenge_id", challenge(f["id"], session)}, {"code", "000000"}}, session);
    if (code(f) != "000000") {
        EXPECT_EQ(wrong.status, 422);
        EXPECT_EQ(wrong.json()["code"], "mfa_verification_failed");
    }
    const auto r = post("/factors/" + f["id"].get<std::string>() + "/verify", {{"challenge_id", challenge(f["id"], session)}, {"code", code(f)}}, session);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto aal2 = r.json();
    const auto claims = jwtClaims(aal2["access_token"]);
    EXPECT_EQ(claims["aal"], "aal2");
    EXPECT_EQ(claims["amr"][0]["method"], "totp");
    EXPECT_EQ(claims["amr"][1]["method"], "password");
    EXPECT_EQ(claims["session_id"], jwtClaims(session["access_token"])["session_id"]);
    EXPECT_EQ(aal2["user"]["factors"][0]["status"], "verified");

    // The aal1 refresh token cannot mint sessions any more; the new one can.
    const auto old = backend.http().postJson("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", session["refresh_token"]}}, backend.headers());
    EXPECT_EQ(old.status, 400);
    const auto fresh = backend.http().postJson("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", aal2["refresh_token"]}}, backend.headers());
    ASSERT_EQ(fresh.status, 200);
    EXPECT_EQ(jwtClaims(fresh.json()["access_token"])["aal"], "aal2");
}

TEST_F(Mfa, AChallengeIsUsedOnceAndExpires)
{
    const auto f = enroll(session);
    const std::string id = f["id"];
    const auto used = challenge(id, session);
    ASSERT_EQ(post("/factors/" + id + "/verify", {{"challenge_id", used}, {"code", code(f)}}, session).status, 200);
    const auto aal2 = backend.signIn(email);   // a fresh aal1 session of the now-protected account
    const auto replay = post("/factors/" + id + "/verify", {{"challenge_id", used}, {"code", code(f)}}, aal2);
    EXPECT_EQ(replay.status, 422);

    const auto late = challenge(id, aal2);
    backend.advanceClock(std::chrono::seconds(301));
    const auto expired = post("/factors/" + id + "/verify", {{"challenge_id", late}, {"code", code(f)}}, aal2);
    EXPECT_EQ(expired.status, 422);
    EXPECT_EQ(expired.json()["code"], "mfa_challenge_expired");
    // A new challenge on the advanced clock works, with the code of that time.
    const auto next = post("/factors/" + id + "/verify", {{"challenge_id", challenge(id, aal2)}, {"code", code(f)}}, aal2);
    EXPECT_EQ(next.status, 200) << next.body;
}

// Challenges asked for again and again keep no more rows than the bound:
// a new one replaces the oldest (which then answers as an unknown
// challenge), and those past their lifetime go at the next challenge.
TEST_F(Mfa, ChallengesOfAFactorAreBounded)
{
    const auto f = enroll(session);
    const std::string id = f["id"];
    std::vector<std::string> ids;
    for (int i = 0; i < 3 * authn::kMaxOpenChallenges; ++i)
        ids.push_back(challenge(id, session));
    EXPECT_EQ(challengeRows(id), authn::kMaxOpenChallenges);
    const auto oldest = post("/factors/" + id + "/verify", {{"challenge_id", ids.front()}, {"code", code(f)}}, session);
    EXPECT_EQ(oldest.status, 422);
    EXPECT_EQ(oldest.json()["code"], "mfa_factor_not_found");
    const auto kept = post("/factors/" + id + "/verify", {{"challenge_id", ids[ids.size() - authn::kMaxOpenChallenges]}, {"code", code(f)}}, session);
    ASSERT_EQ(kept.status, 200) << kept.body;

    // Another factor's challenges are its own.
    const auto aal2 = kept.json();
    const auto other = enroll(aal2, "Phone");
    const std::string otherId = other["id"];
    challenge(otherId, aal2);
    EXPECT_EQ(challengeRows(otherId), 1);
    EXPECT_EQ(challengeRows(id), authn::kMaxOpenChallenges);

    backend.advanceClock(std::chrono::seconds(301));
    challenge(id, aal2);
    EXPECT_EQ(challengeRows(id), 1);
    EXPECT_EQ(challengeRows(otherId), 1);   // removed when its own factor is challenged
}

// The bound is each factor's own: challenging one factor again and again
// never removes a live challenge of another, also when that one is
// challenged again afterwards.
TEST_F(Mfa, ChallengingOneFactorOftenLeavesAnothersChallengesLive)
{
    const auto laptop = enroll(session, "Laptop");
    const auto phone = enroll(session, "Phone");
    const std::string phoneId = phone["id"];
    const auto first = challenge(phoneId, session);
    for (int i = 0; i < 2 * authn::kMaxOpenChallenges; ++i)
        challenge(laptop["id"], session);
    challenge(phoneId, session);
    EXPECT_EQ(challengeRows(phoneId), 2);
    const auto r = post("/factors/" + phoneId + "/verify", {{"challenge_id", first}, {"code", code(phone)}}, session);
    EXPECT_EQ(r.status, 200) << r.body;
}

// A code works once: after it raised one session, neither it nor an
// earlier code raises another until the next code comes.
TEST_F(Mfa, ACodeWorksOnceWhateverTheSession)
{
    const auto f = enroll(session);
    const std::string id = f["id"];
    const auto used = code(f);
    ASSERT_EQ(post("/factors/" + id + "/verify", {{"challenge_id", challenge(id, session)}, {"code", used}}, session).status, 200);

    const auto other = backend.signIn(email);
    const std::string secret = f["totp"]["secret"];
    const auto earlier = *totpCode(secret, backend.server().now() - 30);
    for (const auto &replayed : {used, earlier}) {
        if (replayed == *totpCode(secret, backend.server().now() + 30))
            continue;   // the same six digits as the next code
        const auto r = post("/factors/" + id + "/verify", {{"challenge_id", challenge(id, other)}, {"code", replayed}}, other);
        EXPECT_EQ(r.status, 422) << r.body;
        EXPECT_EQ(r.json()["code"], "mfa_verification_failed");
    }
    backend.advanceClock(std::chrono::seconds(30));
    const auto next = post("/factors/" + id + "/verify", {{"challenge_id", challenge(id, other)}, {"code", code(f)}}, other);
    EXPECT_EQ(next.status, 200) << next.body;
}

TEST_F(Mfa, FactorErrorsAndUnknownIds)
{
    const auto f = enroll(session);
    struct Case {
        std::string path;
        json body;
        int status;
        std::string code;
    } cases[] = {
        {"/factors/not-a-uuid/challenge", json::object(), 404, "validation_failed"},
        {"/factors/" + newUuid() + "/challenge", json::object(), 404, "mfa_factor_not_found"},
        {"/factors/" + f["id"].get<std::string>() + "/verify", {{"challenge_id", newUuid()}, {"code", "123456"}}, 422, "mfa_factor_not_found"},
        {"/factors/" + f["id"].get<std::string>() + "/verify", {{"challenge_id", newUuid()}, {"code", ""}}, 400, "validation_failed"},
    };
    for (const auto &c : cases) {
        const auto r = post(c.path, c.body, session);
        EXPECT_EQ(r.status, c.status) << c.path << ' ' << r.body;
        EXPECT_EQ(r.json()["code"], c.code) << c.path;
    }
    // Another user's factor is not found either.
    const auto other = backend.signUp(backend.uniqueEmail());
    EXPECT_EQ(post("/factors/" + f["id"].get<std::string>() + "/challenge", json::object(), other).status, 404);
    EXPECT_EQ(backend.http().postJson("/auth/v1/factors", {{"factor_type", "totp"}}, backend.headers()).status, 403);   // anon key as bearer
}

TEST_F(Mfa, VerifiedFactorGuardsPasswordEmailNewFactorsAndItsOwnRemoval)
{
    const auto f = enroll(session);
    const std::string id = f["id"];
    const auto aal2 = post("/factors/" + id + "/verify", {{"challenge_id", challenge(id, session)}, {"code", code(f)}}, session).json();
    const auto aal1 = backend.signIn(email);
    const auto h1 = backend.headers(aal1["access_token"]);

    const auto pw = backend.http().putJson("/auth/v1/user", {{"password", "another-pass-9"}}, h1);
    EXPECT_EQ(pw.status, 401);
    EXPECT_EQ(pw.json()["code"], "insufficient_aal");
    EXPECT_EQ(post("/factors", {{"factor_type", "totp"}, {"friendly_name", "Second"}}, aal1).json()["code"], "insufficient_aal");
    const auto remove1 = backend.http().request("DELETE", "/auth/v1/factors/" + id, {}, h1);
    EXPECT_EQ(remove1.status, 422);
    EXPECT_EQ(remove1.json()["code"], "insufficient_aal");

    EXPECT_EQ(backend.http().putJson("/auth/v1/user", {{"password", "another-pass-9"}}, backend.headers(aal2["access_token"])).status, 200);
    const auto removed = backend.http().request("DELETE", "/auth/v1/factors/" + id, {}, backend.headers(aal2["access_token"]));
    ASSERT_EQ(removed.status, 200);
    EXPECT_EQ(removed.json(), json({{"id", id}}));
    const auto user = backend.http().get("/auth/v1/user", backend.headers(aal2["access_token"])).json();
    EXPECT_FALSE(user.contains("factors"));
    // The session that rose with the factor is back at aal1 on its next refresh.
    const auto refreshed = backend.http().postJson("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", aal2["refresh_token"]}}, backend.headers()).json();
    EXPECT_EQ(jwtClaims(refreshed["access_token"])["aal"], "aal1");
}

// A first-level session of an account with an authenticator may not change
// the password, and its answer must not tell whether the password it sent
// is the current one: the same refusal for the current password and for
// another, before any hash, and nothing changed.
TEST_F(Mfa, AFirstLevelSessionCannotTellTheCurrentPasswordThroughAChange)
{
    const auto f = enroll(session);
    const std::string id = f["id"];
    ASSERT_EQ(post("/factors/" + id + "/verify", {{"challenge_id", challenge(id, session)}, {"code", code(f)}}, session).status, 200);
    const auto aal1 = backend.signIn(email);
    for (const char *password : {"correct-horse-1", "another-pass-9"}) {
        SCOPED_TRACE(password);
        const auto r = backend.http().putJson("/auth/v1/user", {{"password", password}}, backend.headers(aal1["access_token"]));
        EXPECT_EQ(r.status, 401) << r.body;
        EXPECT_EQ(r.json()["code"], "insufficient_aal") << r.body;
    }
    EXPECT_NO_THROW(backend.signIn(email, "correct-horse-1"));
}

TEST(Totp, CodesAreAcceptedOneStepEitherSideAndNameTheirStep)
{
    initCrypto();
    const auto secret = newTotpSecretBase32();
    const std::int64_t t = 1'800'000'000;   // a multiple of 30: step t / 30 begins here
    const auto now = *totpCode(secret, t);
    EXPECT_EQ(totpStep(secret, now, t), t / 30);
    EXPECT_EQ(totpStep(secret, now, t + 29), t / 30);
    EXPECT_EQ(totpStep(secret, *totpCode(secret, t - 30), t), t / 30 - 1);
    EXPECT_EQ(totpStep(secret, *totpCode(secret, t + 30), t), t / 30 + 1);
    const auto old = *totpCode(secret, t - 90);
    if (old != now)
        EXPECT_FALSE(totpStep(secret, old, t));
    EXPECT_FALSE(totpStep(secret, "12345", t));
    EXPECT_FALSE(totpStep(secret, "abcdef", t));
    EXPECT_FALSE(totpStep("!!not base32!!", now, t));
}

} // namespace
