// Edge functions: dispatch by name to registered handlers, the caller taken
// from the bearer token, and the platform's answers for unknown names and
// missing or bad tokens.

#include "backend_fixture.h"

#include <gtest/gtest.h>

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

class Functions : public ::testing::Test {
protected:
    void SetUp() override
    {
        backend.start();
        backend.server().registerFunction("echo-caller", [](Server &, const FunctionRequest &r) {
            FunctionResponse out;
            out.body = {{"role", r.caller.role},
                        {"user", r.caller.userId ? json(*r.caller.userId) : json()},
                        {"method", r.method},
                        {"body", r.body},
                        {"raw", r.rawBody}};
            out.headers.emplace_back("X-Handled-By", "echo");
            return out;
        });
        backend.server().registerFunction("needs-user", [](Server &, const FunctionRequest &r) {
            if (!r.caller.userId)
                return FunctionResponse{401, {{"error", "Unauthorized"}}, {}};
            return FunctionResponse{201, {{"ok", true}}, {}};
        });
        backend.server().registerFunction("throws", [](Server &, const FunctionRequest &) -> FunctionResponse { throw std::runtime_error("boom"); });
    }

    BackendFixture backend;
};

TEST_F(Functions, HandlerSeesVerifiedCallerAndBody)
{
    const auto session = backend.signUp(backend.uniqueEmail());
    // Transfer-engine calls carry no apikey: only the bearer token.
    const auto r = backend.http().postJson("/functions/v1/echo-caller", {{"fileName", "a.txt"}}, {{"Authorization", "Bearer " + session["access_token"].get<std::string>()}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("x-handled-by"), "echo");
    EXPECT_EQ(r.json()["role"], "authenticated");
    EXPECT_EQ(r.json()["user"], session["user"]["id"]);
    EXPECT_EQ(r.json()["body"], json({{"fileName", "a.txt"}}));
    EXPECT_EQ(r.json()["method"], "POST");

    const auto anon = backend.http().postJson("/functions/v1/echo-caller", json::object(), backend.headers());
    EXPECT_EQ(anon.json()["role"], "anon");
    EXPECT_TRUE(anon.json()["user"].is_null());

    const auto text = backend.http().request("POST", "/functions/v1/echo-caller", "not json", {{"Authorization", "Bearer " + backend.anonKey()}, {"Content-Type", "text/plain"}});
    EXPECT_TRUE(text.json()["body"].is_null());
    EXPECT_EQ(text.json()["raw"], "not json");
}

TEST_F(Functions, StatusesOfHandlersUnknownNamesAndBadTokens)
{
    const auto session = backend.signUp(backend.uniqueEmail());
    const Headers user{{"Authorization", "Bearer " + session["access_token"].get<std::string>()}};
    const auto created = backend.http().postJson("/functions/v1/needs-user", json::object(), user);
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(backend.http().postJson("/functions/v1/needs-user", json::object(), backend.headers()).json(), json({{"error", "Unauthorized"}}));

    // Unknown names, whoever asks and however: the platform's JSON answer
    // (a text body is more than some official clients can read).
    for (const auto &[method, headers] : std::vector<std::pair<std::string, Headers>>{{"POST", user}, {"POST", {}}, {"GET", backend.headers()}, {"DELETE", user}}) {
        const auto unknown = backend.http().request(method, "/functions/v1/no-such-function", method == "GET" ? "" : "{}", headers);
        EXPECT_EQ(unknown.status, 404) << method;
        EXPECT_EQ(unknown.header("content-type"), "application/json") << method;
        EXPECT_EQ(unknown.json(), json({{"code", "NOT_FOUND"}, {"message", "Requested function was not found"}})) << method << ' ' << unknown.body;
    }

    const auto missing = backend.http().postJson("/functions/v1/echo-caller", json::object());
    EXPECT_EQ(missing.status, 401);
    EXPECT_EQ(missing.json(), json({{"msg", "Error: Missing authorization header"}}));
    const auto forged = backend.http().postJson("/functions/v1/echo-caller", json::object(), {{"Authorization", "Bearer eyJhbGciOiJub25lIn0.e30."}});
    EXPECT_EQ(forged.status, 401);
    EXPECT_EQ(forged.json(), json({{"msg", "Invalid JWT"}}));
    backend.advanceClock(std::chrono::seconds(3601));
    EXPECT_EQ(backend.http().postJson("/functions/v1/echo-caller", json::object(), user).status, 401);

    const auto crashed = backend.http().postJson("/functions/v1/throws", json::object(), backend.headers());
    EXPECT_EQ(crashed.status, 500);
    EXPECT_EQ(crashed.json()["code"], "WORKER_ERROR");
    EXPECT_EQ(crashed.body.find("boom"), std::string::npos);
}

} // namespace
