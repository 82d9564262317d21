// The gateway in front of the services (API key), both auth error formats,
// malformed and oversized requests, Expect: 100-continue, and the test
// control surface.

#include "backend_test.h"

#include "auth/auth_service.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

// Adds nothing to BackendTest; each test uses the backend it provides.
class Gateway : public BackendTest {};

TEST_F(Gateway, ApiKeyIsRequiredExceptOnOpenPaths)
{
    const auto http = backend.http();
    // These are the exact bodies the gateway must send with a 401, for a missing key and for a key
    // it does not accept.
    const json noKey{{"message", "No API key found in request"}, {"hint", "No `apikey` request header or url param was found."}};
    const json badKey{{"message", "Invalid API key"}, {"hint", "Double check your Supabase `anon` or `service_role` API key."}};
    // A real session, so that its access token can be tried as an API key.
    const auto session = backend.signUp(backend.uniqueEmail());
    // Each case gives a request and the 401 body it must get, or null when the gateway must let it
    // through. The key may come from the apikey header or the ?apikey= parameter. The open paths
    // listed last carry no key at all.
    struct Case {
        std::string method, target;
        Headers headers;
        json expected;   // null: passes the gateway
    } cases[] = {
        {"POST", "/auth/v1/signup", {}, noKey},
        {"GET", "/rest/v1/anything", {}, noKey},
        {"GET", "/realtime/v1/websocket", {}, noKey},
        {"POST", "/auth/v1/signup", {{"apikey", "nonsense"}}, badKey},
        {"POST", "/auth/v1/signup", {{"apikey", session["access_token"]}}, badKey},   // a user token is no API key
        {"GET", "/rest/v1/anything?apikey=nonsense", {}, badKey},
        {"GET", "/rest/v1/anything?apikey=" + backend.anonKey(), {}, nullptr},
        {"GET", "/rest/v1/anything", {{"apikey", backend.server().serviceRoleKey()}}, nullptr},
        {"GET", "/auth/v1/verify?token=x&type=signup", {}, nullptr},
        {"GET", "/auth/v1/authorize?provider=apple&redirect_to=http%3A%2F%2F127.0.0.1%3A1%2F", {}, nullptr},
        {"GET", "/storage/v1/object/public/none/x", {}, nullptr},
        {"GET", "/auth/v1/.well-known/jwks.json", {}, nullptr},
        {"POST", "/functions/v1/none", {}, nullptr},
    };
    for (const auto &c : cases) {
        // POST requests carry "{}" so the body is well formed. A null expectation only requires a
        // status other than 401, because the services behind may still refuse these made-up paths
        // in their own way.
        const auto r = http.request(c.method, c.target, c.method == "POST" ? "{}" : "", c.headers);
        if (c.expected.is_null()) {
            EXPECT_NE(r.status, 401) << c.target;
        } else {
            EXPECT_EQ(r.status, 401) << c.target;
            // Both the status and the exact JSON body must match.
            EXPECT_EQ(r.json(), c.expected) << c.target;
        }
    }
}

TEST_F(Gateway, JwksListsNoKeysForSharedSecretTokens)
{
    const auto r = backend.http().get("/auth/v1/.well-known/jwks.json");
    EXPECT_EQ(r.status, 200);
    // The keys array must be present and empty, not left out.
    EXPECT_EQ(r.json(), json({{"keys", json::array()}}));
}

TEST_F(Gateway, AuthErrorShapeFollowsTheVersionHeader)
{
    const json body{{"email", "nobody@example.test"}, {"password", "whatever-1"}};
    const Headers legacy{{"apikey", backend.anonKey()}};
    // With no version header, the legacy shape is used: a numeric code with error_code and msg
    // fields, and no version header in the response.
    const auto old = backend.http().postJson("/auth/v1/token?grant_type=password", body, legacy);
    EXPECT_EQ(old.status, 400);
    EXPECT_EQ(old.json(), json({{"code", 400}, {"error_code", "invalid_credentials"}, {"msg", "Invalid login credentials"}}));
    EXPECT_TRUE(old.header("x-supabase-api-version").empty());

    // Any version from 2024-01-01 on gets the newer shape. The response names 2024-01-01 even when
    // 2025-06-30 was sent, and repeats the error code in x-sb-error-code.
    for (const std::string version : {"2024-01-01", "2025-06-30"}) {
        auto h = legacy;
        h.emplace_back("X-Supabase-Api-Version", version);
        const auto r = backend.http().postJson("/auth/v1/token?grant_type=password", body, h);
        EXPECT_EQ(r.json(), json({{"code", "invalid_credentials"}, {"message", "Invalid login credentials"}})) << version;
        EXPECT_EQ(r.header("x-supabase-api-version"), "2024-01-01");
        EXPECT_EQ(r.header("x-sb-error-code"), "invalid_credentials");
    }
    // An earlier date or a value that does not parse falls back to the legacy shape, recognised
    // here by its numeric code 400.
    for (const std::string version : {"2023-12-31", "garbage"}) {
        auto h = legacy;
        h.emplace_back("X-Supabase-Api-Version", version);
        EXPECT_EQ(backend.http().postJson("/auth/v1/token?grant_type=password", body, h).json()["code"], 400) << version;
    }
}

TEST_F(Gateway, MalformedAndOversizedBodiesChangeNothing)
{
    const auto email = backend.uniqueEmail();
    // The first three bodies are not a JSON object: a cut-off object, an array and a string. The
    // last is a valid signup padded with 1100 KiB (1,126,400 bytes) of data, which must be refused
    // as too large.
    struct Case {
        std::string body;
        int status;
        std::string code;
    } cases[] = {
        {"{\"email\":", 400, "bad_json"},
        {"[1,2,3]", 400, "bad_json"},
        {"\"just a string\"", 400, "bad_json"},
        {std::string("{\"email\":\"") + email + "\",\"password\":\"long-enough\",\"data\":{\"pad\":\"" + std::string(1100 * 1024, 'x') + "\"}}", 413,
         "request_entity_too_large"},
    };
    for (const auto &c : cases) {
        const auto r = backend.http().request("POST", "/auth/v1/signup", c.body, backend.headers());
        EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
        EXPECT_EQ(r.json()["code"], c.code) << c.body.substr(0, 40);
    }
    // The email appears only in the oversized body. No user for it and an empty outbox show the
    // request was refused before any signup work happened.
    EXPECT_FALSE(backend.server().auth().userIdByEmail(email));
    EXPECT_TRUE(backend.outbox().empty());

    // Not HTTP at all: a 400 and a closed connection, and the server goes on.
    const auto raw = backend.http().raw("HELLO THERE\r\n\r\n");
    // rfind at position 0 is a prefix test: the reply must begin with the 400 status line.
    EXPECT_EQ(raw.rfind("HTTP/1.1 400", 0), 0u) << raw;
    // A single header line of 100 KiB is refused the same way.
    const auto hugeHeader = backend.http().raw("GET / HTTP/1.1\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n");
    EXPECT_EQ(hugeHeader.rfind("HTTP/1.1 400", 0), 0u);
    // A normal signup afterwards shows that neither bad connection stopped the server.
    EXPECT_NO_THROW(backend.signUp(backend.uniqueEmail()));
}

TEST_F(Gateway, ExpectContinueIsAnswered)
{
    const std::string body = R"({"email":")" + backend.uniqueEmail() + R"(","password":"long-enough"})";
    const auto response = backend.http().raw("POST /auth/v1/signup HTTP/1.1\r\nHost: x\r\napikey: " + backend.anonKey()
                                             + "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nConnection: close\r\nContent-Length: "
                                             + std::to_string(body.size()) + "\r\n\r\n" + body,
                                             /*halfClose=*/false);
    // The interim 100 Continue must come first, exactly as written, and the final 200 must follow
    // in the same stream.
    EXPECT_EQ(response.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << response.substr(0, 80);
    EXPECT_NE(response.find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST_F(Gateway, KeepAliveServesSeveralRequestsOnOneConnection)
{
    const std::string get = "GET /functions/v1/none HTTP/1.1\r\nHost: x\r\n\r\n";
    // Three requests are written at once on one connection. Only the last asks to close, so the
    // server must answer all three in turn before closing.
    const auto response = backend.http().raw(get + get + "GET /functions/v1/none HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    size_t count = 0;
    // Searching from pos + 1 counts each status line once; the unknown function answers 404.
    for (auto pos = response.find("HTTP/1.1 404"); pos != std::string::npos; pos = response.find("HTTP/1.1 404", pos + 1))
        ++count;
    EXPECT_EQ(count, 3u);
}

TEST_F(Gateway, TestControlInjectsStatusesDelaysAndDrops)
{
    auto &control = backend.server().testControl();
    EndpointFault fault;
    // times = 2 limits the fault to two requests. Its key combines method and path, without the
    // query string.
    fault.status = 503;
    fault.body = R"({"message":"down for a test"})";
    fault.times = 2;
    control.setFault("POST /auth/v1/token", fault);
    const json body{{"email", "x@example.test"}, {"password", "whatever-1"}};
    for (int i = 0; i < 2; ++i) {
        const auto r = backend.http().postJson("/auth/v1/token?grant_type=password", body, backend.headers());
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.json()["message"], "down for a test");
    }
    // The third request reaches the real handler, which refuses the unknown login with 400.
    EXPECT_EQ(backend.http().postJson("/auth/v1/token?grant_type=password", body, backend.headers()).status, 400);   // used up

    EndpointFault drop;
    drop.dropConnection = true;
    // This key has no method, so it also matches a GET. dropConnection closes without any
    // response, and the client throws.
    control.setFault("/auth/v1/user", drop);
    EXPECT_ANY_THROW(backend.http().get("/auth/v1/user", backend.headers()));
    control.clearFault("/auth/v1/user");
    // With the fault cleared, the real handler answers again.
    EXPECT_EQ(backend.http().get("/auth/v1/user", backend.headers()).status, 403);

    // The HTTP surface does the same, and reads the outbox and moves the clock.
    const auto set = backend.http().postJson("/__test/fault", {{"endpoint", "/functions/v1/none"}, {"status", 418}, {"body", "teapot"}});
    EXPECT_EQ(set.status, 200);
    const auto hit = backend.http().request("POST", "/functions/v1/none");
    EXPECT_EQ(hit.status, 418);
    EXPECT_EQ(hit.body, "teapot");
    // DELETE with no endpoint clears the fault, so the real 404 comes back.
    EXPECT_EQ(backend.http().request("DELETE", "/__test/fault").status, 200);
    EXPECT_EQ(backend.http().request("POST", "/functions/v1/none").status, 404);

    const auto email = backend.uniqueEmail();
    backend.signUp(email);
    const auto outbox = backend.http().get("/__test/outbox").json();
    ASSERT_FALSE(outbox.empty());
    // The newest outbox entry is the message the signup queued for the new address.
    EXPECT_EQ(outbox.back()["to"], email);
    const auto before = backend.server().now();
    const auto moved = backend.http().postJson("/__test/clock", {{"advance_seconds", 3600}}).json();
    // The check uses >= rather than == because real time may pass between the two reads.
    EXPECT_GE(moved["now"].get<std::int64_t>(), before + 3600);
}

TEST(GatewayWithoutTestControl, TestSurfaceIsAbsent)
{
    BackendFixture backend;
    // The options callback turns test control off before the server starts, after which every
    // /__test path is unknown.
    backend.start([](ServerOptions &o) { o.testControl = false; });
    EXPECT_EQ(backend.http().get("/__test/outbox").status, 404);
    EXPECT_EQ(backend.http().postJson("/__test/clock", {{"advance_seconds", 10}}).status, 404);
}

TEST(ServerFiles, SecretIsPrivateKeyIsPublicAndBothSurviveRestart)
{
    BackendFixture backend;
    backend.start();
    namespace fs = std::filesystem;
    const auto secretPerms = fs::status(backend.dataDir() / "jwt_secret").permissions();
    // jwt_secret must have no group or other permission bits. anon_key must be readable by others,
    // and its first line is the key the fixture uses.
    EXPECT_EQ(secretPerms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    const auto keyPerms = fs::status(backend.dataDir() / "anon_key").permissions();
    EXPECT_NE(keyPerms & fs::perms::others_read, fs::perms::none);
    std::ifstream in(backend.dataDir() / "anon_key");
    std::string key;
    std::getline(in, key);
    EXPECT_EQ(key, backend.anonKey());

    const auto email = backend.uniqueEmail();
    const auto session = backend.signUp(email);
    backend.stop();
    // Restarting on the same data directory must reuse the stored secret and the stored accounts.
    backend.start();
    // Same secret: the old access token still verifies, the account is still there.
    EXPECT_EQ(backend.http().get("/auth/v1/user", backend.headers(session["access_token"])).status, 200);
    EXPECT_NO_THROW(backend.signIn(email));
}

} // namespace
