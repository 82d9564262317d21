// Hostile requests from outside: each must get a clear answer (never a
// crash, never a forged header, never an account that is not the caller's),
// and the server must keep serving afterwards.

#include "backend_test.h"
#include "http_client.h"

#include "auth/crypto.h"
#include "auth/auth_service.h"
#include "auth/totp.h"
#include "server/http_types.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <string>

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

std::string nested(std::size_t depth)
{
    return "{\"data\":{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}}";
}

class HostileInputs : public BackendTest {};

TEST_F(HostileInputs, EveryCaseGetsAClearAnswerAndTheServerStaysUp)
{
    const auto session = backend.signUp(backend.uniqueEmail());
    const std::string token = session["access_token"];
    const std::string longUrl = "http://localhost:9/" + std::string(40'000, 'a');
    const std::string deep = nested(200'000);
    struct Case {
        std::string name;
        std::string method;
        std::string target;
        std::string body;
        bool userToken;
        int status;
    };
    const std::vector<Case> cases = {
        // Replaced by the site URL, the server's own root: the page of an unusable sign-up link.
        {"long redirect_to on verify", "GET", "/auth/v1/verify?type=signup&token=x&redirect_to=" + percentEncode(longUrl), "", false, 400},
        {"long redirect_to on authorize", "GET", "/auth/v1/authorize?provider=google&redirect_to=" + percentEncode(longUrl), "", false, 400},
        {"long redirect_to on recover", "POST", "/auth/v1/recover?redirect_to=" + percentEncode(longUrl), R"({"email":"nobody@example.test"})", false, 200},
        {"long redirect_to on signup", "POST", "/auth/v1/signup?redirect_to=" + percentEncode(longUrl),
         json{{"email", backend.uniqueEmail()}, {"password", "correct-horse-1"}}.dump(), false, 200},
        {"long factor id", "POST", "/auth/v1/factors/" + std::string(40'000, 'f') + "/challenge", "{}", true, 404},
        {"deep JSON on signup", "POST", "/auth/v1/signup", deep, false, 400},
        {"deep JSON on REST", "POST", "/rest/v1/devices", deep, true, 400},
        {"deep JSON on a function", "POST", "/functions/v1/delete-account", deep, true, 400},
        {"JSON just within the depth limit", "POST", "/auth/v1/signup", "{\"email\":\"x\",\"data\":" + std::string(60, '[') + std::string(60, ']') + "}", false, 400},
        {"unknown stand-in provider", "GET", "/auth/v1/authorize?provider=github&redirect_to=http://localhost:9/", "", false, 400},
    };
    for (const auto &c : cases) {
        auto headers = backend.headers(c.userToken ? token : std::string());
        headers.emplace_back("Content-Type", "application/json");
        const auto r = backend.http().request(c.method, c.target, c.body, headers);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 300);
        // Still serving.
        EXPECT_EQ(backend.http().get("/auth/v1/.well-known/jwks.json").status, 200) << c.name;
    }
    // Within the limit the body is parsed and judged on its content (a bad
    // address), beyond it the depth itself is named.
    const auto deepAnswer = backend.http().request("POST", "/auth/v1/signup", deep, backend.headers());
    EXPECT_NE(deepAnswer.body.find("nested deeper"), std::string::npos) << deepAnswer.body.substr(0, 300);
}

TEST_F(HostileInputs, StandInProviderWantsThePasswordOfAnExistingAccount)
{
    const auto email = backend.uniqueEmail("victim");
    const auto victim = backend.signUp(email);
    auto submit = [&](const std::string &password) {
        const auto page = backend.http().get("/auth/v1/authorize?provider=google&redirect_to=" + percentEncode("http://localhost:9/"));
        EXPECT_EQ(page.status, 200);
        std::smatch m;
        std::regex_search(page.body, m, std::regex(R"re(name="state" value="([^"]+)")re"));
        return backend.http().request("POST", "/auth/v1/callback", formEncode({{"state", m[1].str()}, {"action", "allow"}, {"email", email}, {"password", password}}),
                                      {{"Content-Type", "application/x-www-form-urlencoded"}});
    };
    for (const std::string password : {"", "wrong-password-1"}) {
        const auto r = submit(password);
        EXPECT_EQ(r.status, 200) << "the form again, no redirect with a session";
        EXPECT_TRUE(r.header("location").empty()) << r.header("location");
        EXPECT_NE(r.body.find("Wrong e-mail address or password."), std::string::npos);
    }
    const auto user = backend.server().auth().user(victim["user"]["id"]);
    ASSERT_TRUE(user);
    EXPECT_FALSE(user->contains("email_confirmed_at")) << "not confirmed without proof";
    EXPECT_EQ((*user)["identities"].size(), 1u) << "no identity linked without proof";

    EXPECT_EQ(submit("correct-horse-1").status, 302);

    // Off unless named as a development provider.
    BackendFixture plain;
    plain.start([](ServerOptions &o) { o.devIdentityProviders.clear(); });
    EXPECT_EQ(plain.http().get("/auth/v1/authorize?provider=google&redirect_to=" + percentEncode("http://localhost:9/")).status, 400);
}

TEST_F(HostileInputs, MediaTypesAreCheckedAndHeaderValuesCannotSplit)
{
    const std::vector<std::pair<std::string, bool>> types = {
        {"text/plain", true},
        {"text/plain; charset=utf-8", true},
        {"application/vnd.example+json; q=\"a b\"", true},
        {"text/html\r\nSet-Cookie: injected=1", false},
        {"text/html\nX: y", false},
        {"text", false},
        {"text/", false},
        {"text/plain; charset", false},
        {std::string("text/pl\0in", 10), false},
        {"text/plain; a=\"unterminated", false},
        {std::string(300, 'a') + "/b", false},
    };
    for (const auto &[type, ok] : types)
        EXPECT_EQ(validMediaType(type), ok) << type;

    const auto session = backend.signUp(backend.uniqueEmail());
    auto headers = backend.headers(session["access_token"]);
    const auto r = backend.http().postJson("/functions/v1/multipart-init",
                                           {{"filename", "a.html"}, {"size_bytes", 10}, {"mime_type", "text/html\r\nSet-Cookie: injected=1"}}, headers);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find("mime_type"), std::string::npos) << r.body;
}

TEST_F(HostileInputs, TokenDiesWithItsSession)
{
    const auto session = backend.signUp(backend.uniqueEmail());
    const auto headers = backend.headers(session["access_token"]);
    ASSERT_EQ(backend.http().get("/rest/v1/devices?select=*", headers).status, 200);
    ASSERT_EQ(backend.http().request("POST", "/auth/v1/logout", "", headers).status, 204);
    EXPECT_EQ(backend.http().get("/rest/v1/devices?select=*", headers).status, 401);
    EXPECT_EQ(backend.http().postJson("/functions/v1/delete-account", json::object(), headers).status, 401);
}

TEST_F(HostileInputs, SecondFactorChallengeDiesAfterWrongCodesAndTheFactorIsRateLimited)
{
    const auto session = backend.signUp(backend.uniqueEmail());
    const auto headers = backend.headers(session["access_token"]);
    const auto factor = backend.http().postJson("/auth/v1/factors", {{"factor_type", "totp"}}, headers).json();
    const std::string id = factor["id"];
    const std::string secret = factor["totp"]["secret"];
    const auto good = *totpCode(secret, backend.server().now());
    const std::string wrong = good == "000000" ? "111111" : "000000";
    auto challenge = [&] { return backend.http().postJson("/auth/v1/factors/" + id + "/challenge", json::object(), headers).json()["id"].get<std::string>(); };
    auto verify = [&](const std::string &c, const std::string &code) {
        return backend.http().postJson("/auth/v1/factors/" + id + "/verify", {{"challenge_id", c}, {"code", code}}, headers);
    };
    const auto c = challenge();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(verify(c, wrong).json()["code"], "mfa_verification_failed");
    EXPECT_EQ(verify(c, good).status, 422) << "the challenge is spent after five wrong codes";

    for (int i = 0; i < 15; ++i)
        verify(challenge(), wrong);
    const auto limited = verify(challenge(), good);
    EXPECT_EQ(limited.status, 429) << limited.body;
    EXPECT_EQ(limited.json()["code"], "over_request_rate_limit");
}

TEST_F(HostileInputs, DataFolderIsOwnerOnly)
{
    struct stat st {};
    ASSERT_EQ(::stat(backend.dataDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((backend.dataDir() / "velmora.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
}

} // namespace
