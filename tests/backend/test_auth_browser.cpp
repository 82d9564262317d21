// Browser sign-in through the local identity provider's page with PKCE,
// mail links in the PKCE flow, and ID-token sign-in for the provider apple.

#include "backend_test.h"

#include "core/crypto.h"
#include "core/jwt.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

// Pulls the hidden state value out of the authorize page's form. It takes the first name="state"
// value="..." pair and reads the value up to the next double quote. An empty string means no such
// field was found, which the caller counts as a failure.
std::string formState(const std::string &html)
{
    // Static, so the pattern is compiled once for all calls. It needs the two attributes in this
    // order and a non-empty value.
    static const std::regex re(R"re(name="state" value="([^"]+)")re");
    std::smatch m;
    return std::regex_search(html, m, re) ? m[1].str() : std::string();
}

// Each test gets its own fixture and so its own random verifier. The helpers below make the
// page-and-callback round trip that a browser would make.
class BrowserSignIn : public BackendTest {
protected:
    // Opens the authorize page and submits its form; answers the redirect.
    HttpResult signInThroughPage(const std::string &redirect, const std::string &challenge, const std::string &email, const std::string &action = "allow")
    {
        // The redirect is percent-encoded so that its own query, such as ?x=1, stays inside the
        // one redirect_to value. Otherwise it would be read as parameters of authorize.
        std::string target = "/auth/v1/authorize?provider=apple&redirect_to=" + percentEncode(redirect);
        // With no challenge the PKCE parameters are left out. The implicit-flow test relies on
        // this to get tokens in the fragment instead of a code.
        if (!challenge.empty())
            target += "&code_challenge=" + challenge + "&code_challenge_method=s256";
        const auto page = backend.http().get(target);   // no apikey: a browser opens it
        EXPECT_EQ(page.status, 200) << page.body;
        EXPECT_NE(page.header("content-type").find("text/html"), std::string::npos);
        // The state ties the form post to the flow the page opened. Without it the callback has no
        // flow to complete.
        const auto state = formState(page.body);
        EXPECT_FALSE(state.empty());
        // The form is posted urlencoded, with the fixed test password and "allow" or "deny". The
        // raw answer is returned so callers can check the 302 and its location themselves.
        return backend.http().request("POST", "/auth/v1/callback", formEncode({{"state", state}, {"email", email}, {"password", "correct-horse-1"}, {"action", action}}),
                                      {{"Content-Type", "application/x-www-form-urlencoded"}});
    }

    HttpResult exchange(const std::string &code, const std::string &verifier)
    {
        // Exchanges a code for a session through the pkce grant. The verifier must be the one the
        // challenge was made from.
        return backend.http().postJson("/auth/v1/token?grant_type=pkce", {{"auth_code", code}, {"code_verifier", verifier}}, backend.headers());
    }

    // 56 random bytes in hex make 112 characters, inside the 43 to 128 that PKCE allows for a
    // verifier.
    const std::string verifier = hexEncode(randomBytes(56));
};

TEST_F(BrowserSignIn, PkceCodeFromThePageExchangesOnceForASession)
{
    const auto email = backend.uniqueEmail();
    const auto redirect = signInThroughPage("http://127.0.0.1:8123/callback?x=1", challengeOf(verifier), email);
    ASSERT_EQ(redirect.status, 302) << redirect.body;
    const auto location = redirect.header("location");
    // rfind at position 0 is a starts-with test. It shows the redirect's own query is kept and the
    // code is appended after it with &.
    EXPECT_EQ(location.rfind("http://127.0.0.1:8123/callback?x=1&code=", 0), 0u) << location;
    const auto code = queryParam(location, "code");

    // A wrong verifier is refused without using up the code, since the right verifier still
    // succeeds on the next exchange.
    EXPECT_EQ(exchange(code, verifier + "x").json()["code"], "bad_code_verifier");
    const auto r = exchange(code, verifier);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["user"]["email"], email);
    EXPECT_TRUE(r.json()["user"].contains("email_confirmed_at"));
    EXPECT_EQ(r.json()["user"]["app_metadata"]["provider"], "apple");

    // The successful exchange spent the code, so the same code is no longer found.
    const auto again = exchange(code, verifier);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.json()["code"], "flow_state_not_found");
}

TEST_F(BrowserSignIn, SameAccountIsFoundAgainAndCodesExpire)
{
    const auto email = backend.uniqueEmail();
    const auto first = exchange(queryParam(signInThroughPage("http://localhost:9/cb", challengeOf(verifier), email).header("location"), "code"), verifier).json();
    const auto location = signInThroughPage("http://[::1]:9/cb", challengeOf(verifier), email).header("location");
    const auto code = queryParam(location, "code");
    // 301 seconds is past the code's lifetime, so the exchange after it is refused as expired.
    backend.advanceClock(std::chrono::seconds(301));
    const auto late = exchange(code, verifier);
    EXPECT_EQ(late.status, 422);
    EXPECT_EQ(late.json()["code"], "flow_state_expired");

    // Signing in through the page again with the same address finds the account made the first
    // time.
    const auto again = exchange(queryParam(signInThroughPage("http://127.0.0.1:9/cb", challengeOf(verifier), email).header("location"), "code"), verifier).json();
    EXPECT_EQ(again["user"]["id"], first["user"]["id"]);
}

TEST_F(BrowserSignIn, CancelRedirectsWithErrorAndNoCode)
{
    // "deny" stands for cancelling on the page. The browser is still sent back to the redirect,
    // with an error and no code.
    const auto r = signInThroughPage("http://127.0.0.1:8123/cb", challengeOf(verifier), backend.uniqueEmail(), "deny");
    ASSERT_EQ(r.status, 302);
    const auto location = r.header("location");
    EXPECT_EQ(queryParam(location, "error"), "access_denied");
    EXPECT_FALSE(queryParam(location, "error_description").empty());
    EXPECT_TRUE(queryParam(location, "code").empty()) << location;
}

TEST_F(BrowserSignIn, ImplicitFlowPutsTokensInTheFragment)
{
    const auto r = signInThroughPage("http://127.0.0.1:8123/cb", "", backend.uniqueEmail());
    ASSERT_EQ(r.status, 302);
    const auto location = r.header("location");
    const auto hash = location.find('#');
    ASSERT_NE(hash, std::string::npos);
    // The tokens ride in the fragment after #, so the fragment must begin with the access token.
    const auto fragment = location.substr(hash + 1);
    EXPECT_EQ(fragment.rfind("access_token=", 0), 0u);
    const auto access = queryParam(location, "access_token");
    EXPECT_EQ(backend.http().get("/auth/v1/user", backend.headers(access)).status, 200);
    EXPECT_EQ(queryParam(location, "token_type"), "bearer");
}

TEST_F(BrowserSignIn, AuthorizeRefusesForeignRedirectsAndBadChallenges)
{
    const std::string good = challengeOf(verifier);
    // Each query but the last breaks one rule. They are a foreign host, a host that only begins
    // with a loopback address, a loopback name used as user info before a foreign host, a too
    // short challenge, a missing or unknown method, and an empty provider. The method is matched
    // without regard to case, since s256 works elsewhere and S256 here.
    struct Case {
        std::string query;
        int status;
    } cases[] = {
        {"provider=apple&redirect_to=" + percentEncode("https://evil.example/cb") + "&code_challenge=" + good + "&code_challenge_method=s256", 400},
        {"provider=apple&redirect_to=" + percentEncode("http://127.0.0.1.evil.example/cb") + "&code_challenge=" + good + "&code_challenge_method=s256", 400},
        {"provider=apple&redirect_to=" + percentEncode("http://localhost@evil.example/") + "&code_challenge=" + good + "&code_challenge_method=s256", 400},
        {"provider=apple&redirect_to=" + percentEncode("http://127.0.0.1:1/cb") + "&code_challenge=short&code_challenge_method=s256", 400},
        {"provider=apple&redirect_to=" + percentEncode("http://127.0.0.1:1/cb") + "&code_challenge=" + good, 400},
        {"provider=apple&redirect_to=" + percentEncode("http://127.0.0.1:1/cb") + "&code_challenge=" + good + "&code_challenge_method=md5", 400},
        {"provider=&redirect_to=" + percentEncode("http://127.0.0.1:1/cb"), 400},
        {"provider=apple&redirect_to=" + percentEncode("http://127.0.0.1:1/cb") + "&code_challenge=" + good + "&code_challenge_method=S256", 200},
    };
    for (const auto &c : cases)
        EXPECT_EQ(backend.http().get("/auth/v1/authorize?" + c.query).status, c.status) << c.query;
}

TEST_F(BrowserSignIn, PageEscapesWhatItShowsAndCallbackRefusesUnknownState)
{
    // The redirect carries a quote and a tag. The page must show it escaped, so no literal
    // <script> appears in the body.
    const auto page = backend.http().get("/auth/v1/authorize?provider=apple&redirect_to=" + percentEncode("http://127.0.0.1:1/cb\"><script>"));
    EXPECT_EQ(page.body.find("<script>"), std::string::npos);
    const auto r = backend.http().request("POST", "/auth/v1/callback", "state=not-a-flow&email=a%40b.co&action=allow",
                                          {{"Content-Type", "application/x-www-form-urlencoded"}});
    // A state that names no flow is refused outright, with no redirect to follow.
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.header("location").empty());
}

TEST_F(BrowserSignIn, PkceRecoveryLinkComesBackAsCode)
{
    const auto email = backend.uniqueEmail();
    backend.signUp(email);
    ASSERT_EQ(backend.http()
                  .postJson("/auth/v1/recover?redirect_to=" + percentEncode("http://127.0.0.1:7/reset"),
                            {{"email", email}, {"code_challenge", challengeOf(verifier)}, {"code_challenge_method", "s256"}}, backend.headers())
                  .status,
              200);
    const auto link = backend.lastMailLink(email);
    ASSERT_TRUE(link);
    // The mail link is absolute. Cutting off the server's base URL leaves the path that the test
    // client requests.
    const auto landed = backend.http().get(link->substr(backend.url().size()));
    // The link lands with a 303 to the PKCE redirect carrying a code, not tokens. Only the holder
    // of the verifier can turn that code into a session.
    ASSERT_EQ(landed.status, 303);
    const auto location = landed.header("location");
    EXPECT_EQ(location.rfind("http://127.0.0.1:7/reset?code=", 0), 0u) << location;
    const auto session = exchange(queryParam(location, "code"), verifier);
    ASSERT_EQ(session.status, 200);
    const auto claims = jwtClaims(session.json()["access_token"]);
    // The session records recovery as its first authentication method.
    EXPECT_EQ(claims["amr"][0]["method"], "recovery");
}

// ---------------------------------------------------------------- id_token

class IdTokenSignIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fresh Ed25519 pair is made for each test. The server gets the public half as the
        // issuer's key, and idToken signs with the secret half.
        crypto_sign_keypair(publicKey, secretKey);
        backend.start([&](ServerOptions &o) {
            o.appleIssuerPublicKey = base64Encode(std::string(reinterpret_cast<char *>(publicKey), sizeof publicKey));
            o.appleClientIds = {"com.velmora.desktop"};
        });
    }

    static std::string base64Encode(const std::string &raw)
    {
        // sodium_base64_encoded_len counts the closing NUL. The resize below therefore cuts the
        // string at the first NUL, leaving only the encoded text.
        std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char *>(raw.data()), raw.size(), sodium_base64_VARIANT_ORIGINAL);
        out.resize(std::strlen(out.c_str()));
        return out;
    }

    // Builds a token that passes every check, valid for 600 seconds by the server's clock, then
    // applies the overrides. A null value removes that claim; any other value replaces or adds it.
    std::string idToken(json overrides, const unsigned char *key = nullptr)
    {
        const auto now = backend.server().now();
        // The nonce claim is the hex SHA-256 of rawNonce, while the request sends rawNonce itself.
        // So the server must hash the request's nonce to match.
        json claims{{"iss", "https://appleid.apple.com"}, {"aud", "com.velmora.desktop"}, {"sub", "apple-subject-1"}, {"email", "apple.person@example.test"},
                    {"email_verified", "true"}, {"iat", now}, {"exp", now + 600}, {"nonce", hexEncode(sha256(rawNonce))}};
        for (auto it = overrides.begin(); it != overrides.end(); ++it) {
            if (it.value().is_null())
                claims.erase(it.key());
            else
                claims[it.key()] = it.value();
        }
        // A key given by the caller signs instead of the fixture's own, which is how the
        // unknown-key case is built.
        return signJwtEdDsa(claims, std::string(reinterpret_cast<const char *>(key ? key : secretKey), crypto_sign_SECRETKEYBYTES));
    }

    HttpResult grant(const std::string &token, const std::string &nonce)
    {
        json body{{"provider", "apple"}, {"id_token", token}};
        // An empty nonce leaves the field out of the body entirely, as the case with a nonce only
        // in the token needs.
        if (!nonce.empty())
            body["nonce"] = nonce;
        return backend.http().postJson("/auth/v1/token?grant_type=id_token", body, backend.headers());
    }

    BackendFixture backend;
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    const std::string rawNonce = "raw-nonce-value-123";
};

TEST_F(IdTokenSignIn, ValidTokenWithMatchingNonceSignsInTheSameUserEachTime)
{
    const auto first = grant(idToken({}), rawNonce);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.json()["user"]["email"], "apple.person@example.test");
    EXPECT_TRUE(first.json()["user"].contains("email_confirmed_at"));
    const auto second = grant(idToken({{"email", nullptr}}), rawNonce);   // later tokens may omit the address
    ASSERT_EQ(second.status, 200) << second.body;
    // With the address gone and the subject unchanged, the same account is still found.
    EXPECT_EQ(second.json()["user"]["id"], first.json()["user"]["id"]);
}

TEST_F(IdTokenSignIn, HostileTokensAreRefusedInTheOAuthShape)
{
    // A second pair whose public half the server never receives, so tokens signed with it must
    // fail verification.
    unsigned char otherPk[crypto_sign_PUBLICKEYBYTES], otherSk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(otherPk, otherSk);
    // The raw-nonce case puts the unhashed value in the token, which must not count as a match.
    // The anon key is a token of another algorithm signed by the server's own secret, and it must
    // still be refused here.
    struct Case {
        std::string name;
        std::string token;
        std::string nonce;
        std::string error;
    } cases[] = {
        {"other key", idToken({}, otherSk), rawNonce, "invalid request"},
        {"expired", idToken({{"exp", backend.server().now() - 1}}), rawNonce, "invalid request"},
        {"other issuer", idToken({{"iss", "https://issuer.example"}}), rawNonce, "invalid request"},
        {"other audience", idToken({{"aud", "com.someone.else"}}), rawNonce, "invalid request"},
        {"nonce mismatch", idToken({}), "another-nonce", "invalid nonce"},
        {"raw nonce in token", idToken({{"nonce", rawNonce}}), rawNonce, "invalid nonce"},
        {"nonce only in token", idToken({}), "", "invalid nonce"},
        {"nonce only in request", idToken({{"nonce", nullptr}}), rawNonce, "invalid nonce"},
        {"HS256 with our own secret", backend.anonKey(), rawNonce, "invalid request"},
        {"garbage", "a.b.c", rawNonce, "invalid request"},
    };
    // Every case answers 400 with an OAuth-style error and a string description. The four nonce
    // cases answer "invalid nonce"; the rest answer "invalid request".
    for (const auto &c : cases) {
        const auto r = grant(c.token, c.nonce);
        EXPECT_EQ(r.status, 400) << c.name;
        EXPECT_EQ(r.json()["error"], c.error) << c.name << ": " << r.body;
        EXPECT_TRUE(r.json()["error_description"].is_string()) << c.name;
    }
}

TEST(IdTokenWithoutIssuer, AnswersClearError)
{
    // Started without the issuer's key or client ids, the server answers that the provider is not
    // enabled, whatever the token holds.
    BackendFixture backend;
    backend.start();
    const auto r = backend.http().postJson("/auth/v1/token?grant_type=id_token", {{"provider", "apple"}, {"id_token", "x.y.z"}}, backend.headers());
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.json()["error_description"].get<std::string>().find("is not enabled"), std::string::npos) << r.body;
}

} // namespace
