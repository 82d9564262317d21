// Hostile requests from outside: each must get a clear answer (never a
// crash, never a forged header, never an account that is not the caller's),
// and the server must keep serving afterwards.

#include "backend_test.h"
#include "http_client.h"

#include "core/crypto.h"
#include "auth/auth_service.h"
#include "auth/totp.h"
#include "core/http_types.h"
#include "core/json_reader.h"

#include <gtest/gtest.h>

#include <sodium.h>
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

TEST_F(HostileInputs, BodiesWithMoreValuesThanTheBoundAreRefused)
{
    backend.server().registerFunction("count", [](Server &, const FunctionRequest &r) {
        return FunctionResponse{200, {{"elements", r.body.size()}}, {}};
    });
    const std::size_t bound = kMaxJsonValues;
    // An array of empty objects: `n` values in all. Parsed, each takes a
    // hundred bytes or so for its three characters.
    const auto objects = [](std::size_t n) {
        std::string text = "[";
        for (std::size_t i = 1; i < n; ++i)
            text += i == 1 ? "{}" : ",{}";
        return text + "]";
    };
    // An object of `n` members with empty arrays: 1 + 2n values.
    const auto members = [](std::size_t n) {
        std::string text = "{";
        for (std::size_t i = 0; i < n; ++i)
            text += (i ? ",\"" : "\"") + std::to_string(i) + "\":[]";
        return text + "}";
    };
    const std::string refused = "more than " + std::to_string(bound) + " values";
    const struct {
        std::string name;
        std::string target;
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {"REST insert", "/rest/v1/devices", objects(bound + 1), 400, "PGRST102"},
        {"RPC", "/rest/v1/rpc/nud", members(bound / 2), 400, "PGRST102"},
        {"sign-up", "/auth/v1/signup", objects(bound + 1), 400, "bad_json"},
        {"function", "/functions/v1/count", objects(bound + 1), 400, "invalid_json"},
        {"function, member names counted", "/functions/v1/count", members(bound / 2), 400, "invalid_json"},
        {"function at the bound", "/functions/v1/count", objects(bound), 200, "{\"elements\":" + std::to_string(bound - 1) + "}"},
    };
    for (const auto &c : cases) {
        auto headers = backend.headers();   // the public key alone
        headers.emplace_back("Content-Type", "application/json");
        const auto r = backend.http().request("POST", c.target, c.body, headers);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 300);
        EXPECT_NE(r.body.find(c.answer), std::string::npos) << c.name << ": " << r.body.substr(0, 300);
        if (c.status == 400)
            EXPECT_NE(r.body.find(refused), std::string::npos) << c.name << ": " << r.body.substr(0, 300);
    }
    EXPECT_EQ(backend.http().get("/auth/v1/.well-known/jwks.json").status, 200);
}

// A byte-order mark before a body is skipped and the body read as any other:
// within the bounds it is taken, past them it is refused in the endpoint's
// own shape (far past them too, where a parse that recursed would end the
// process), and nothing of it is kept.
TEST_F(HostileInputs, ABodyAfterAByteOrderMarkIsReadAndBoundedAsAnyOther)
{
    backend.server().registerFunction("count", [](Server &, const FunctionRequest &r) {
        return FunctionResponse{200, {{"elements", r.body.size()}}, {}};
    });
    const auto user = backend.newAccount("bom");
    const std::string bom = "\xEF\xBB\xBF";
    const auto deep = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Nearly 8 MiB (REST's body limit) of empty objects: far more values
    // than the bound.
    std::string objects = "[{}";
    while (objects.size() < (8u << 20) - 16)
        objects += ",{}";
    objects += "]";
    const std::string noDevice = "/rest/v1/devices?id=eq.00000000-0000-0000-0000-000000000000";
    const std::string list = "/storage/v1/object/list/support-attachments";
    // A sign-up body; each request gets an address of its own in place of `@`.
    const auto signUp = [](const std::string &data) { return R"({"email":"@","password":"correct-horse-1","data":)" + data + "}"; };
    std::vector<std::string> refusedAddresses;
    const std::string tooDeep = "JSON nested deeper than 64 levels";
    const std::string tooMany = "JSON holds more than 100000 values";
    const struct {
        std::string name, method, target, body;
        int status;
        std::string code;   // the answer's code (REST, auth, functions) or storage's
        std::string message;
    } cases[] = {
        {"REST within the bounds", "PATCH", noDevice, R"({"name":"x"})", 204, "", ""},
        {"REST nested 20,000 levels", "PATCH", noDevice, R"({"name":)" + deep(20'000) + "}", 400, "PGRST102", tooDeep},
        {"REST nested 200,000 levels", "PATCH", noDevice, R"({"name":)" + deep(200'000) + "}", 400, "PGRST102", tooDeep},
        {"REST, 8 MiB of empty objects", "POST", "/rest/v1/devices", objects, 400, "PGRST102", tooMany},
        {"sign-up within the bounds", "POST", "/auth/v1/signup", signUp(R"({"a":[1]})"), 200, "", ""},
        {"sign-up data nested 20,000 levels", "POST", "/auth/v1/signup", signUp(deep(20'000)), 400, "bad_json", "Could not parse request body as JSON: " + tooDeep},
        {"sign-up data nested 200,000 levels", "POST", "/auth/v1/signup", signUp(deep(200'000)), 400, "bad_json", "Could not parse request body as JSON: " + tooDeep},
        {"storage within the bounds", "POST", list, R"({"prefix":""})", 200, "", ""},
        {"storage nested 200,000 levels", "POST", list, R"({"prefix":"","x":)" + deep(200'000) + "}", 400, "InvalidRequest", tooDeep},
        {"function within the bounds", "POST", "/functions/v1/count", "[{},{}]", 200, "", ""},
        {"function nested 200,000 levels", "POST", "/functions/v1/count", deep(200'000), 400, "invalid_json", tooDeep},
        {"function, 8 MiB of empty objects", "POST", "/functions/v1/count", objects, 400, "invalid_json", tooMany},
    };
    for (const auto &c : cases) {
        for (const bool withMark : {true, false}) {
            auto headers = backend.headers(user.token);
            headers.emplace_back("Content-Type", "application/json");
            std::string body = c.body;
            if (c.target == "/auth/v1/signup") {
                const auto email = backend.uniqueEmail("bom");
                body.replace(body.find('@'), 1, email);
                if (c.status != 200)
                    refusedAddresses.push_back(email);
            }
            const auto r = backend.http().request(c.method, c.target, (withMark ? bom : std::string()) + body, headers);
            const std::string what = c.name + (withMark ? " (with a byte-order mark)" : "");
            EXPECT_EQ(r.status, c.status) << what << ": " << r.body.substr(0, 300);
            if (!c.code.empty()) {
                EXPECT_NE(r.body.find('"' + c.code + '"'), std::string::npos) << what << ": " << r.body.substr(0, 300);
                EXPECT_NE(r.body.find('"' + c.message + '"'), std::string::npos) << what << ": " << r.body.substr(0, 300);
            }
            EXPECT_EQ(backend.http().get("/auth/v1/.well-known/jwks.json").status, 200) << what;
        }
    }
    // A sign-up whose data was refused made no account.
    for (const auto &email : refusedAddresses)
        EXPECT_FALSE(backend.server().auth().userIdByEmail(email)) << email;
}

// User data is merged into what the account holds: a merge that would hold
// more values than one body may is refused, and what was held stays.
TEST_F(HostileInputs, MergedUserDataStaysWithinTheBounds)
{
    const auto user = backend.newAccount("merge");
    const auto zeros = [](std::size_t n) {
        std::string text = "[0";
        for (std::size_t i = 1; i < n; ++i)
            text += ",0";
        return text + "]";
    };
    const auto put = [&](const std::string &data) {
        auto headers = backend.headers(user.token);
        headers.emplace_back("Content-Type", "application/json");
        return backend.http().request("PUT", "/auth/v1/user", R"({"data":)" + data + "}", headers);
    };
    const std::size_t half = kMaxJsonValues / 2 + 10;
    ASSERT_EQ(put(R"({"a":)" + zeros(half) + "}").status, 200);
    const auto refused = put(R"({"b":)" + zeros(half) + "}");
    EXPECT_EQ(refused.status, 400) << refused.body.substr(0, 300);
    EXPECT_NE(refused.body.find("data: JSON holds more than 100000 values"), std::string::npos) << refused.body.substr(0, 300);
    const auto held = backend.http().get("/auth/v1/user", backend.headers(user.token)).json()["user_metadata"];
    EXPECT_EQ(held["a"].size(), half);
    EXPECT_FALSE(held.contains("b"));
    // A member replaced keeps the count down.
    EXPECT_EQ(put(R"({"a":null,"b":)" + zeros(half) + "}").status, 200);
}

// JSON in a header is held to the same bounds: an object's metadata nested
// past them is refused, not stored.
TEST_F(HostileInputs, MetadataInAHeaderIsBoundedAsABodyIs)
{
    const auto user = backend.newAccount("meta");
    const auto base64 = [](const std::string &bytes) {
        std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
        out.pop_back();   // the terminating NUL
        return out;
    };
    const struct {
        std::string name, metadata;
        int status;
    } cases[] = {
        {"within the bounds", R"({"a":[[1]]})", 200},
        {"nested 20,000 levels", R"({"a":)" + std::string(20'000, '[') + std::string(20'000, ']') + "}", 400},
    };
    for (const auto &c : cases) {
        const std::string target = "/storage/v1/object/support-attachments/" + user.id + "/meta.txt";
        auto headers = backend.headers(user.token);
        headers.emplace_back("Content-Type", "text/plain");
        headers.emplace_back("x-upsert", "true");
        headers.emplace_back("x-metadata", base64(c.metadata));
        const auto r = backend.http().request("POST", target, "hello", headers);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 300);
        if (c.status == 400) {
            EXPECT_EQ(r.json()["code"], "InvalidRequest") << r.body.substr(0, 300);
            EXPECT_EQ(r.json()["message"], "x-metadata: JSON nested deeper than 64 levels") << r.body.substr(0, 300);
        }
    }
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

// An address that prints as another one (or carries a control character
// into a mail header) is refused wherever an address is chosen: at sign-up,
// at a change through the user endpoint and at the account's own change of
// address. Nothing is created or recorded. Ordinary addresses in any script
// still pass on every road.
TEST_F(HostileInputs, LookAlikeAddressesAreRefusedWhereAnAddressIsChosen)
{
    const auto person = backend.newAccount("changing");
    const auto personHeaders = backend.headers(person.token);
    auto signUp = [&](const std::string &email) {
        return backend.http().postJson("/auth/v1/signup", {{"email", email}, {"password", "correct-horse-1"}}, backend.headers());
    };
    auto change = [&](const std::string &email) { return backend.http().request("PUT", "/auth/v1/user", json{{"email", email}}.dump(), personHeaders); };
    auto ownChange = [&](const std::string &email) {
        return backend.rpc("vud", {{"p_action", "initiate_email_change"}, {"p_email", email}}, person.token);
    };

    struct Hidden {
        const char *name;
        std::string text;
    };
    const std::vector<Hidden> hidden = {
        {"NUL", std::string(1, '\0')},
        {"ESC", "\x1b"},
        {"backspace", "\b"},
        {"DEL", "\x7f"},
        {"C1 next line", "\xc2\x85"},
        {"line break into a header", "\r\nBcc: x"},
        {"zero-width space", "\xe2\x80\x8b"},
        {"zero-width joiner", "\xe2\x80\x8d"},
        {"word joiner", "\xe2\x81\xa0"},
        {"soft hyphen", "\xc2\xad"},
        {"byte order mark", "\xef\xbb\xbf"},
        {"left-to-right mark", "\xe2\x80\x8e"},
        {"right-to-left mark", "\xe2\x80\x8f"},
        {"Arabic letter mark", "\xd8\x9c"},
        {"right-to-left override", "\xe2\x80\xae"},
        {"left-to-right embedding", "\xe2\x80\xaa"},
        {"right-to-left isolate", "\xe2\x81\xa7"},
        {"first strong isolate", "\xe2\x81\xa8"},
        {"pop directional isolate", "\xe2\x81\xa9"},
        {"no-break space", "\xc2\xa0"},
        {"ideographic space", "\xe3\x80\x80"},
        {"line separator", "\xe2\x80\xa8"},
        {"Hangul filler", "\xe3\x85\xa4"},
        {"variation selector", "\xef\xb8\x8f"},
        {"tag character", "\xf3\xa0\x81\x81"},
    };
    int n = 0;
    for (const auto &h : hidden) {
        SCOPED_TRACE(h.name);
        const std::string local = "someone." + std::to_string(++n);
        const std::string email = local + h.text + "@example.com";

        const auto created = signUp(email);
        EXPECT_EQ(created.status, 400) << created.body;
        EXPECT_EQ(created.json().value("code", ""), "validation_failed") << created.body;
        EXPECT_EQ(created.header("x-sb-error-code"), "validation_failed");
        EXPECT_FALSE(backend.server().auth().userIdByEmail(email));

        const auto changed = change(local + h.text + "@change.example");
        EXPECT_EQ(changed.status, 400) << changed.body;
        EXPECT_EQ(changed.json().value("code", ""), "validation_failed") << changed.body;

        const auto own = ownChange(local + h.text + "@own.example");
        EXPECT_EQ(own.status, 400) << own.body;
        EXPECT_EQ(own.json().value("code", ""), "22023") << own.body;
    }
    const auto user = backend.http().get("/auth/v1/user", personHeaders).json();
    EXPECT_FALSE(user.contains("new_email") && user["new_email"].is_string()) << user.dump();
    EXPECT_EQ(backend.rpc("vud", {{"p_action", "get_status"}}, person.token).json()["pending_changes"], json()) << "no change recorded";
    for (const auto &mail : backend.outbox())
        EXPECT_EQ(mail.to, person.email) << "no mail to a refused address";

    const std::vector<std::string> ordinary = {"jörg.müller", "用户", "δοκιμή", "o'brien+tag", "أحمد", "ñandú_1"};
    for (const auto &local : ordinary) {
        SCOPED_TRACE(local);
        const auto created = signUp(local + "@example.com");
        EXPECT_EQ(created.status, 200) << created.body;
        EXPECT_TRUE(backend.server().auth().userIdByEmail(local + "@example.com"));
        const auto changed = change(local + "@change.example");
        EXPECT_EQ(changed.status, 200) << changed.body;
        EXPECT_EQ(changed.json().value("new_email", ""), local + "@change.example");
        const auto own = ownChange(local + "@own.example");
        EXPECT_EQ(own.status, 200) << own.body;
    }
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
