// The JWT reader against hostile input, and forged, expired and
// wrong-audience tokens at the endpoints that read them.

#include "backend_fixture.h"

#include "auth/crypto.h"
#include "auth/jwt.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

const std::string secret = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t now = 1'800'000'000;

std::string b64(const std::string &s) { return base64UrlEncode(s); }

std::string withSignature(const std::string &header, const std::string &payload, const std::string &key = secret)
{
    const auto input = b64(header) + '.' + b64(payload);
    return input + '.' + b64(hmacSha256(key, input));
}

TEST(JwtReader, HostileStringsNeverVerify)
{
    initCrypto();
    const auto good = signJwtHs256({{"role", "anon"}, {"exp", now + 60}}, secret);
    const auto dot1 = good.find('.');
    const auto dot2 = good.rfind('.');
    struct Case {
        std::string name;
        std::string token;
        JwtStatus expected;
    } cases[] = {
        {"empty", "", JwtStatus::Malformed},
        {"one part", "abc", JwtStatus::Malformed},
        {"two parts", "abc.def", JwtStatus::Malformed},
        {"four parts", good + ".x", JwtStatus::Malformed},
        {"only dots", "..", JwtStatus::Malformed},
        {"not base64", "%%%.^^^.***", JwtStatus::Malformed},
        {"header not json", b64("{nope") + '.' + b64("{}") + ".sig", JwtStatus::Malformed},
        {"header an array", withSignature("[]", R"({"exp":1900000000})"), JwtStatus::Malformed},
        {"payload a string", withSignature(R"({"alg":"HS256"})", R"("hello")"), JwtStatus::Malformed},
        {"payload with NUL", withSignature(R"({"alg":"HS256"})", std::string("{\"a\":1}\0", 8)), JwtStatus::Malformed},
        {"alg none", b64(R"({"alg":"none"})") + '.' + b64(R"({"role":"service_role","exp":1900000000})") + '.', JwtStatus::WrongAlgorithm},
        {"alg none, signature kept", b64(R"({"alg":"none"})") + good.substr(dot1), JwtStatus::WrongAlgorithm},
        {"alg lower case", withSignature(R"({"alg":"hs256"})", R"({"exp":1900000000})"), JwtStatus::WrongAlgorithm},
        {"alg number", withSignature(R"({"alg":256})", R"({"exp":1900000000})"), JwtStatus::WrongAlgorithm},
        {"alg EdDSA", withSignature(R"({"alg":"EdDSA"})", R"({"exp":1900000000})"), JwtStatus::WrongAlgorithm},
        {"no header alg", withSignature(R"({})", R"({"exp":1900000000})"), JwtStatus::WrongAlgorithm},
        {"other secret", withSignature(R"({"alg":"HS256"})", R"({"role":"service_role","exp":1900000000})", "another secret"), JwtStatus::BadSignature},
        {"payload swapped", good.substr(0, dot1) + '.' + b64(R"({"role":"service_role","exp":1900000000})") + good.substr(dot2), JwtStatus::BadSignature},
        {"signature cut", good.substr(0, good.size() - 3), JwtStatus::BadSignature},
        {"signature empty", good.substr(0, dot2 + 1), JwtStatus::BadSignature},
        {"signature padded", good + "==", JwtStatus::Valid},
        {"huge", std::string(kMaxJwtLength + 1, 'a'), JwtStatus::Malformed},
        {"expired", signJwtHs256({{"exp", now}}, secret), JwtStatus::Expired},
        {"no exp", signJwtHs256({{"role", "anon"}}, secret), JwtStatus::Expired},
        {"exp a string", signJwtHs256({{"exp", "1900000000"}}, secret), JwtStatus::Expired},
        {"exp null", signJwtHs256({{"exp", nullptr}}, secret), JwtStatus::Expired},
        {"valid", good, JwtStatus::Valid},
    };
    for (const auto &c : cases)
        EXPECT_EQ(verifyJwtHs256(c.token, secret, now).status, c.expected) << c.name;
}

TEST(JwtReader, RandomBytesNeverVerify)
{
    initCrypto();
    for (int i = 0; i < 2000; ++i) {
        const auto len = 1 + randombytes_uniform(200);
        std::string s = randomBytes(len);
        if (i % 3 == 0)   // keep the three-part shape, so parsing goes deeper
            s = b64(randomBytes(len)) + '.' + b64(randomBytes(len)) + '.' + b64(randomBytes(32));
        EXPECT_FALSE(verifyJwtHs256(s, secret, now).ok());
        EXPECT_FALSE(verifyJwtEdDsa(s, std::string(32, 'k'), now).ok());
    }
}

class JwtAtEndpoints : public ::testing::Test {
protected:
    void SetUp() override { backend.start(); }

    static json claimsOf(const std::string &t)
    {
        const auto a = t.find('.');
        return json::parse(*base64UrlDecode(t.substr(a + 1, t.find('.', a + 1) - a - 1)));
    }

    // A token with the session's claims changed and re-signed with a key.
    std::string forge(const json &session, const json &changes, const std::string &key)
    {
        auto claims = claimsOf(session["access_token"]);
        for (auto it = changes.begin(); it != changes.end(); ++it)
            claims[it.key()] = it.value();
        return signJwtHs256(claims, key);
    }

    std::string secretOfServer()
    {
        std::ifstream in(backend.dataDir() / "jwt_secret");
        std::string s;
        std::getline(in, s);
        return s;
    }

    BackendFixture backend;
};

TEST_F(JwtAtEndpoints, ForgedExpiredAndWrongAudienceTokensAreRefused)
{
    const auto session = backend.signUp(backend.uniqueEmail());
    const auto other = backend.signUp(backend.uniqueEmail());
    const auto real = secretOfServer();
    struct Case {
        std::string name;
        std::string token;
        int authStatus;
        std::string authCode;
        int restStatus;
        std::string restCode;
    } cases[] = {
        {"signed with another key", forge(session, json::object(), "not the secret at all, but long"), 403, "bad_jwt", 401, "PGRST301"},
        {"sub of another user, other key", forge(session, {{"sub", other["user"]["id"]}}, "guess"), 403, "bad_jwt", 401, "PGRST301"},
        {"expired", forge(session, {{"exp", backend.server().now() - 5}}, real), 403, "bad_jwt", 401, "PGRST303"},
        {"wrong audience", forge(session, {{"aud", "somebody-else"}}, real), 400, "validation_failed", 200, ""},
        {"session of someone else", forge(session, {{"session_id", claimsOf(other["access_token"])["session_id"]}}, real), 403, "session_not_found", 401, "PGRST301"},
        {"garbage", "not-a-token", 403, "bad_jwt", 401, "PGRST301"},
    };
    for (const auto &c : cases) {
        const auto user = backend.http().get("/auth/v1/user", backend.headers(c.token));
        EXPECT_EQ(user.status, c.authStatus) << c.name << ": " << user.body;
        EXPECT_EQ(user.json()["code"], c.authCode) << c.name;
        const auto rest = backend.http().get("/rest/v1/no_such_table_for_jwt_test?select=*", backend.headers(c.token));
        if (c.restStatus == 401) {
            EXPECT_EQ(rest.status, 401) << c.name << ": " << rest.body;
            EXPECT_EQ(rest.json()["code"], c.restCode) << c.name;
        } else {
            EXPECT_NE(rest.status, 401) << c.name << ": " << rest.body;   // verified: the REST engine answers
        }
    }
    const auto expired = backend.http().get("/rest/v1/x", backend.headers(forge(session, {{"exp", backend.server().now() - 5}}, real)));
    EXPECT_EQ(expired.json()["message"], "JWT expired");
    EXPECT_EQ(expired.header("www-authenticate"), R"(Bearer error="invalid_token", error_description="JWT expired")");

    const auto missing = backend.http().get("/auth/v1/user", {{"apikey", backend.anonKey()}});
    EXPECT_EQ(missing.status, 401);
    EXPECT_EQ(missing.json()["error_code"], "no_authorization");   // no version header: legacy shape
    EXPECT_EQ(missing.json()["code"], 401);
}

} // namespace
