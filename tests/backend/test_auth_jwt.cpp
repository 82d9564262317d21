// The JWT reader against hostile input, and forged, expired and
// wrong-audience tokens at the endpoints that read them; the cache of
// verified tokens, which must refuse all of them just the same.

#include "backend_test.h"

#include "auth/auth_service.h"
#include "core/crypto.h"
#include "core/jwt.h"
#include "auth/session_checks.h"
#include "auth/verified_tokens.h"
#include "storage/storage_service.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

// Key for every HS256 token these tests sign and check; the "other secret" cases depend on
// differing from it.
const std::string secret = "0123456789abcdef0123456789abcdef";
// Fixed clock for every check, so each exp compares with a known value: a token with exp now + 60
// verifies at now + 59 and is expired at now + 60.
constexpr std::int64_t now = 1'800'000'000;

std::string b64(const std::string &s) { return base64UrlEncode(s); }

// Builds a three-part token around any raw header and payload text, with a real HMAC over
// "b64(header).b64(payload)". Malformed or odd headers can then reach the checks past the
// signature instead of failing on it.
std::string withSignature(const std::string &header, const std::string &payload, const std::string &key = secret)
{
    const auto input = b64(header) + '.' + b64(payload);
    return input + '.' + b64(hmacSha256(key, input));
}

// The expected status names the first check each token fails. Shape and JSON errors give
// Malformed, header alg gives WrongAlgorithm, then the signature, then exp. An alg of none is
// refused even when a signature follows.
TEST(JwtReader, HostileStringsNeverVerify)
{
    initCrypto();
    // The one well-formed token; the other cases are cut from it or spliced onto it.
    const auto good = signJwtHs256({{"role", "anon"}, {"exp", now + 60}}, secret);
    // dot1 and dot2 are the first and last dots. good.substr(0, dot1) is the header,
    // good.substr(dot1) is ".payload.signature", and good.substr(dot2) is ".signature".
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
    // Every case is read at the same `now`. An exp that is missing, a string or null is expected
    // as Expired, not Malformed. Two "=" characters appended to the signature are still expected
    // to verify.
    for (const auto &c : cases)
        EXPECT_EQ(verifyJwtHs256(c.token, secret, now).status, c.expected) << c.name;
}

// Two thousand random inputs must fail both the HS256 reader and the EdDSA reader.
TEST(JwtReader, RandomBytesNeverVerify)
{
    initCrypto();
    for (int i = 0; i < 2000; ++i) {
        // randombytes_uniform(200) returns 0 to 199, so len runs from 1 to 200 and the string is
        // never empty.
        const auto len = 1 + randombytes_uniform(200);
        std::string s = randomBytes(len);
        if (i % 3 == 0)   // keep the three-part shape, so parsing goes deeper
            s = b64(randomBytes(len)) + '.' + b64(randomBytes(len)) + '.' + b64(randomBytes(32));
        EXPECT_FALSE(verifyJwtHs256(s, secret, now).ok());
        // A 32-byte key of one repeated byte gives the EdDSA reader a key of the expected length,
        // so failures come from the input and not the key size.
        EXPECT_FALSE(verifyJwtEdDsa(s, std::string(32, 'k'), now).ok());
    }
}

// Runs against a started backend with real sessions, so tokens reach the auth and REST endpoints
// over HTTP.
class JwtAtEndpoints : public BackendTest {
protected:
    // A token with the session's claims changed and re-signed with a key.
    std::string forge(const json &session, const json &changes, const std::string &key)
    {
        // Starts from the claims of the session's real access token and overwrites each key named
        // in changes. With an empty changes object the claims are re-signed unchanged, which
        // isolates the key as the only difference.
        auto claims = jwtClaims(session["access_token"]);
        for (auto it = changes.begin(); it != changes.end(); ++it)
            claims[it.key()] = it.value();
        return signJwtHs256(claims, key);
    }

    // Reads the server's signing key from the first line of jwt_secret in its data directory.
    // Forged tokens signed with it pass the signature check, so later checks (exp, aud, session)
    // are the ones under test. If the file cannot be read, the string stays empty.
    std::string secretOfServer()
    {
        std::ifstream in(backend.dataDir() / "jwt_secret");
        std::string s;
        std::getline(in, s);
        return s;
    }
};

// Each case pairs the /auth/v1/user answer with the REST answer. A wrong audience is rejected by
// auth with 400 but accepted by REST, which then answers for the unknown table with something
// other than 401.
TEST_F(JwtAtEndpoints, ForgedExpiredAndWrongAudienceTokensAreRefused)
{
    const auto session = backend.signUp(backend.uniqueEmail());
    const auto other = backend.signUp(backend.uniqueEmail());
    // Must be read after the backend has started and written its key.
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
        {"session of someone else", forge(session, {{"session_id", jwtClaims(other["access_token"])["session_id"]}}, real), 403, "session_not_found", 401, "PGRST301"},
        {"garbage", "not-a-token", 403, "bad_jwt", 401, "PGRST301"},
    };
    for (const auto &c : cases) {
        const auto user = backend.http().get("/auth/v1/user", backend.headers(c.token));
        EXPECT_EQ(user.status, c.authStatus) << c.name << ": " << user.body;
        EXPECT_EQ(user.json()["code"], c.authCode) << c.name;
        // The table name does not exist, so any non-401 answer means the token itself got past the
        // JWT check.
        const auto rest = backend.http().get("/rest/v1/no_such_table_for_jwt_test?select=*", backend.headers(c.token));
        if (c.restStatus == 401) {
            EXPECT_EQ(rest.status, 401) << c.name << ": " << rest.body;
            EXPECT_EQ(rest.json()["code"], c.restCode) << c.name;
        } else {
            EXPECT_NE(rest.status, 401) << c.name << ": " << rest.body;   // verified: the REST engine answers
        }
    }
    // An expired but correctly signed token gets the specific message and a Bearer challenge
    // naming invalid_token.
    const auto expired = backend.http().get("/rest/v1/x", backend.headers(forge(session, {{"exp", backend.server().now() - 5}}, real)));
    EXPECT_EQ(expired.json()["message"], "JWT expired");
    EXPECT_EQ(expired.header("www-authenticate"), R"(Bearer error="invalid_token", error_description="JWT expired")");

    // The request carries an apikey but no Authorization header, so the user endpoint has no token
    // to read.
    const auto missing = backend.http().get("/auth/v1/user", {{"apikey", backend.anonKey()}});
    EXPECT_EQ(missing.status, 401);
    EXPECT_EQ(missing.json()["error_code"], "no_authorization");   // no version header: legacy shape
    EXPECT_EQ(missing.json()["code"], 401);
}

// A token that verified once is kept, yet a tampered sibling, an expired
// token, or a token of an ended session is still refused, and no stream of
// tokens grows the cache.

// The full check, counting how often it runs.
struct CountingCheck {
    // Atomic because the concurrency test calls the check from eight threads at once.
    std::atomic<int> calls{0};
    // The returned function captures `this`, so the CountingCheck must outlive every cache call
    // made with it. Each call counts once, then runs the uncached HS256 check at the time passed
    // in.
    VerifiedTokens::Verify verify()
    {
        return [this](const std::string &token, std::int64_t at) {
            ++calls;
            return verifyJwtHs256(token, secret, at);
        };
    }
};

// Splits at the first two dots: for "a.b.c", index 1 gives "b", and index 2 gives all text after
// the second dot, including any further dots. It expects a token with at least two dots.
std::string partOf(const std::string &token, int index)
{
    const auto a = token.find('.');
    const auto b = token.find('.', a + 1);
    if (index == 0)
        return token.substr(0, a);
    if (index == 1)
        return token.substr(a + 1, b - a - 1);
    return token.substr(b + 1);
}

TEST(VerifiedTokens, RepeatedTokenIsCheckedOnceAndAnswersTheSameClaims)
{
    initCrypto();
    VerifiedTokens cache;
    CountingCheck check;
    const auto token = signJwtHs256({{"role", "authenticated"}, {"sub", "u1"}, {"exp", now + 60}}, secret);
    // The second call is one second later and still before exp, so it must be answered from the
    // stored entry.
    const auto first = cache.verify(token, now, check.verify());
    const auto second = cache.verify(token, now + 1, check.verify());
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.claims, first.claims);
    EXPECT_EQ(second.header, first.header);
    // A count of one shows the full check ran only for the first call.
    EXPECT_EQ(check.calls, 1);
    EXPECT_EQ(cache.size(), 1u);
}

TEST(VerifiedTokens, TamperedSiblingsOfACachedTokenAreRefused)
{
    initCrypto();
    VerifiedTokens cache;
    CountingCheck check;
    const auto good = signJwtHs256({{"role", "authenticated"}, {"sub", "u1"}, {"exp", now + 60}}, secret);
    ASSERT_TRUE(cache.verify(good, now, check.verify()).ok());

    const auto header = partOf(good, 0);
    const auto payload = partOf(good, 1);
    auto signature = partOf(good, 2);
    std::string flipped = signature;
    // The character at index 10 is always changed, to B if it was A and to A otherwise. The HS256
    // signature is long enough to have that index.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    struct Case {
        std::string name;
        std::string token;
        JwtStatus expected;
    } cases[] = {
        {"other subject, same signature", header + '.' + base64UrlEncode(R"({"role":"authenticated","sub":"u2","exp":1800000060})") + '.' + signature,
         JwtStatus::BadSignature},
        {"service role, same signature", header + '.' + base64UrlEncode(R"({"role":"service_role","exp":1800000060})") + '.' + signature,
         JwtStatus::BadSignature},
        {"later expiry, same signature", header + '.' + base64UrlEncode(R"({"role":"authenticated","sub":"u1","exp":1900000000})") + '.' + signature,
         JwtStatus::BadSignature},
        {"one signature character changed", header + '.' + payload + '.' + flipped, JwtStatus::BadSignature},
        {"signature cut", header + '.' + payload + '.' + signature.substr(0, 20), JwtStatus::BadSignature},
        {"no signature", header + '.' + payload + '.', JwtStatus::BadSignature},
        {"alg none", base64UrlEncode(R"({"alg":"none"})") + '.' + payload + '.', JwtStatus::WrongAlgorithm},
        {"signed with another key", signJwtHs256({{"role", "authenticated"}, {"sub", "u1"}, {"exp", now + 60}}, "another secret of enough length"),
         JwtStatus::BadSignature},
        {"trailing text", good + "x", JwtStatus::BadSignature},
    };
    for (const auto &c : cases) {
        for (int attempt = 0; attempt < 2; ++attempt) {   // a refusal is not remembered as good either
            const int before = check.calls;
            EXPECT_EQ(cache.verify(c.token, now, check.verify()).status, c.expected) << c.name;
            // Each refused sibling costs a full check on both attempts; the cache never answers it
            // from the good token's entry.
            EXPECT_EQ(check.calls, before + 1) << c.name << ": checked in full";
        }
    }
    // Refusals add nothing to the cache, and the good entry survives them.
    EXPECT_EQ(cache.size(), 1u) << "only the good token is kept";
    EXPECT_TRUE(cache.verify(good, now, check.verify()).ok());
}

TEST(VerifiedTokens, CachedTokenExpiresOnTheClock)
{
    initCrypto();
    VerifiedTokens cache;
    CountingCheck check;
    const auto token = signJwtHs256({{"role", "anon"}, {"exp", now + 60}}, secret);
    ASSERT_TRUE(cache.verify(token, now, check.verify()).ok());
    EXPECT_TRUE(cache.verify(token, now + 59, check.verify()).ok());
    // At exactly exp the token counts as expired, even when served from the cache. The claims are
    // still returned with that status.
    const auto atExp = cache.verify(token, now + 60, check.verify());
    EXPECT_EQ(atExp.status, JwtStatus::Expired);
    EXPECT_EQ(atExp.claims["role"], "anon") << "the claims still come with an expired answer";
    EXPECT_EQ(cache.verify(token, now + 3600, check.verify()).status, JwtStatus::Expired);
    // Reading an expired entry removes it rather than keeping it for later.
    EXPECT_EQ(cache.size(), 0u) << "an expired token is dropped";
}

TEST(VerifiedTokens, ManyDistinctTokensStayWithinTheBound)
{
    initCrypto();
    // 5000 distinct valid tokens go through a cache capped at 64. The size must never exceed the
    // cap after any insert, and the newest token must still answer its own claims.
    constexpr std::size_t capacity = 64;
    VerifiedTokens cache(capacity);
    CountingCheck check;
    std::string last;
    for (int i = 0; i < 5000; ++i) {
        last = signJwtHs256({{"role", "authenticated"}, {"sub", "u" + std::to_string(i)}, {"exp", now + 60}}, secret);
        ASSERT_TRUE(cache.verify(last, now, check.verify()).ok());
        ASSERT_LE(cache.size(), capacity) << "after " << i + 1 << " tokens";
    }
    EXPECT_GT(cache.size(), 0u);
    EXPECT_EQ(cache.verify(last, now, check.verify()).claims["sub"], "u4999");

    // Tokens too long to keep are checked every time and never stored.
    VerifiedTokens small;
    // A pad of kMaxCachedTokenLength characters alone, once base64url-encoded with the rest of the
    // token, makes the token longer than that limit.
    const auto longToken = signJwtHs256({{"role", "anon"}, {"pad", std::string(VerifiedTokens::kMaxCachedTokenLength, 'x')}, {"exp", now + 60}}, secret);
    const int before = check.calls;
    EXPECT_TRUE(small.verify(longToken, now, check.verify()).ok());
    EXPECT_TRUE(small.verify(longToken, now, check.verify()).ok());
    // Both calls ran the full check, so nothing was stored.
    EXPECT_EQ(check.calls, before + 2);
    EXPECT_EQ(small.size(), 0u);
}

TEST(VerifiedTokens, ConcurrentCallersGetTheirOwnTokensClaims)
{
    initCrypto();
    VerifiedTokens cache(32);   // small, so shards are emptied while others read
    CountingCheck check;
    std::vector<std::string> tokens;
    for (int i = 0; i < 100; ++i)
        tokens.push_back(signJwtHs256({{"role", "authenticated"}, {"sub", "u" + std::to_string(i)}, {"exp", now + 60}}, secret));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 300; ++round) {
                // Spreads the eight threads over different tokens in shifting order. For t = 1 and
                // round = 2 the index is (14 + 13) % 100 = 27. Mixing tokens this way makes
                // entries evict one another during reads.
                const int i = (round * 7 + t * 13) % 100;
                const auto r = cache.verify(tokens[i], now, check.verify());
                // Counts a failure if the check fails or returns another token's subject, which
                // would show entries crossing between callers.
                if (!r.ok() || r.claims.value("sub", "") != "u" + std::to_string(i))
                    ++wrong;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_LE(cache.size(), 32u);
}

TEST(SessionChecks, KeepOnlyLookUpsThatBeganAfterTheLastEndAndForTheRecheckTime)
{
    Clock clock;
    // Remembered look-ups stay valid for 2000 ms on this clock.
    SessionChecks checks(clock, 2000);
    const auto before = checks.generation();
    // Ends a generation after `before` was taken. A look-up begun under the old generation is then
    // stale and must not be stored.
    checks.forgetAll();   // a session ended while the look-up ran
    checks.remember("s1", "u1", before);
    EXPECT_FALSE(checks.known("s1", "u1"));

    checks.remember("s1", "u1", checks.generation());
    EXPECT_TRUE(checks.known("s1", "u1"));
    EXPECT_FALSE(checks.known("s1", "u2"));   // another user's claim to the session
    // At exactly the recheck interval the entry is no longer known.
    clock.advance(std::chrono::milliseconds(2000));
    EXPECT_FALSE(checks.known("s1", "u1"));

    checks.remember("s1", "u1", checks.generation());
    // Ending any session drops entries remembered before the end.
    checks.forgetAll();
    EXPECT_FALSE(checks.known("s1", "u1"));
}

// The same rules through the server, where tokens are kept between requests.
class VerifiedTokensAtEndpoints : public ::testing::Test {
protected:
    // Each test gets a freshly started backend with a private bucket and a whoami function. The
    // function reports the caller's user id, or an empty string when none is present.
    void SetUp() override
    {
        backend.start();
        backend.server().storage().createBucket("cache-bucket", false);
        backend.server().registerFunction("whoami", [](Server &, const FunctionRequest &r) {
            return FunctionResponse{200, {{"sub", r.caller.userId.value_or("")}}, {}};
        });
    }

    // The surfaces that read a user's access token; each answers its own
    // success status for a live token.
    struct Surface {
        std::string name;
        std::function<int(const std::string &token)> status;
        int ok;
    };
    // Each call builds fresh lambdas that capture `this`, so the fixture must live while they run.
    std::vector<Surface> surfaces()
    {
        return {
            {"rest", [this](const std::string &t) { return backend.http().get("/rest/v1/devices?select=*", backend.headers(t)).status; }, 200},
            {"function", [this](const std::string &t) { return backend.http().postJson("/functions/v1/whoami", json::object(), backend.headers(t)).status; }, 200},
            {"storage",
             [this](const std::string &t) {
                 auto h = backend.headers(t);
                 h.emplace_back("Content-Type", "text/plain");
                 h.emplace_back("x-upsert", "true");
                 // Every upload goes to a new object name, so repeated uploads never collide on
                 // one path.
                 return backend.http().request("POST", "/storage/v1/object/cache-bucket/" + std::to_string(++uploads) + ".txt", "x", h).status;
             },
             200},
        };
    }

    BackendFixture backend;
    // Shared by all storage calls in a test, giving each upload its own name.
    int uploads = 0;
};

TEST_F(VerifiedTokensAtEndpoints, UsedTokenIsRefusedOnceItsSessionEndsOrItExpires)
{
    // Each ending removes a token's standing a different way. The test checks that a token already
    // cached at every surface is refused afterwards.
    struct Ending {
        std::string name;
        std::function<void(const std::string &token)> end;
    } endings[] = {
        {"signed out", [this](const std::string &t) { ASSERT_EQ(backend.http().request("POST", "/auth/v1/logout", "", backend.headers(t)).status, 204); }},
        {"expired", [this](const std::string &) { backend.advanceClock(std::chrono::seconds(3601)); }},
        {"signed out everywhere from another sign-in",
         [this](const std::string &t) {
             const std::string other = backend.signIn(jwtClaims(t)["email"])["access_token"];
             ASSERT_EQ(backend.http().request("POST", "/auth/v1/logout?scope=global", "", backend.headers(other)).status, 204);
         }},
        {"account deleted", [this](const std::string &t) { ASSERT_TRUE(backend.server().auth().deleteUser(jwtClaims(t)["sub"])); }},
        // Not by this server: it may take the time sessions are taken as known.
        {"session removed by another program",
         [this](const std::string &t) {
             // A separate connection to the server's own database file deletes the session row, so
             // the server learns of it only by looking again.
             SQLite::Database other((backend.dataDir() / "velmora.db").string(), SQLite::OPEN_READWRITE);
             // Waits up to ten seconds for the server's locks instead of failing at once.
             other.setBusyTimeout(10'000);
             SQLite::Statement remove(other, "DELETE FROM auth_sessions WHERE id = ?");
             remove.bind(1, jwtClaims(t)["session_id"].get<std::string>());
             ASSERT_EQ(remove.exec(), 1);
             // Rounds the recheck interval up to whole seconds before advancing the clock, so at
             // least the full interval passes. For example, 2500 ms becomes 3 s.
             const auto recheck = std::chrono::milliseconds(backend.server().options().sessionRecheckMs);
             backend.advanceClock(std::chrono::ceil<std::chrono::seconds>(recheck));
         }},
    };
    for (const auto &ending : endings) {
        // A new account for each ending, so one ending cannot affect the next.
        const std::string token = backend.signUp(backend.uniqueEmail())["access_token"];
        for (const auto &s : surfaces())
            for (int i = 0; i < 2; ++i)   // the second use is served by the cache
                ASSERT_EQ(s.status(token), s.ok) << ending.name << ", " << s.name << " before";
        ending.end(token);
        for (const auto &s : surfaces()) {
            const int status = s.status(token);
            // Any of 401, 403 or 400 counts as refusal, since the surfaces answer ended sessions
            // with different codes.
            EXPECT_TRUE(status == 401 || status == 403 || status == 400) << ending.name << ", " << s.name << " after: " << status;
        }
    }
}

TEST_F(VerifiedTokensAtEndpoints, TamperedSiblingsOfUsedKeysAndTokensAreRefused)
{
    const auto alice = backend.signUp(backend.uniqueEmail("alice"));
    const auto bob = backend.signUp(backend.uniqueEmail("bob"));
    const std::string token = alice["access_token"];
    // This first use stores Alice's verified token before the spliced copies are tried.
    ASSERT_EQ(backend.http().get("/rest/v1/devices?select=*", backend.headers(token)).status, 200);

    // Alice's signature on Bob's claims, and the anon key's signature on a
    // service role key's claims.
    const auto bobClaims = partOf(bob["access_token"].get<std::string>(), 1);
    // Alice's header and signature wrapped around Bob's payload: a signature that is cached as
    // good, but over other bytes.
    const auto asBob = partOf(token, 0) + '.' + bobClaims + '.' + partOf(token, 2);
    auto anonClaims = jwtClaims(backend.anonKey());
    anonClaims["role"] = "service_role";
    // The anon key's header and signature around its own claims, re-encoded with role
    // service_role.
    const auto asService = partOf(backend.anonKey(), 0) + '.' + base64UrlEncode(anonClaims.dump()) + '.' + partOf(backend.anonKey(), 2);

    EXPECT_EQ(backend.http().get("/rest/v1/devices?select=*", backend.headers(asBob)).status, 401);
    EXPECT_EQ(backend.http().postJson("/functions/v1/whoami", json::object(), backend.headers(asBob)).status, 401);
    // A valid bearer token with a forged apikey must still fail on the key.
    const auto key = backend.http().get("/rest/v1/devices?select=*", {{"apikey", asService}, {"Authorization", "Bearer " + token}});
    EXPECT_EQ(key.status, 401);
    EXPECT_EQ(key.json()["message"], "Invalid API key");
    // The originals still work.
    EXPECT_EQ(backend.http().postJson("/functions/v1/whoami", json::object(), backend.headers(token)).json()["sub"], alice["user"]["id"]);
}

} // namespace
