// Rate limits of what an outsider can repeat cheaply: password sign-in,
// sign-up, mail sends, code checks and account look-ups, per address and per
// client address, answering 429 in the platform's error shapes. One table of endpoints, each
// run against a server whose only limit is the one under test.

#include "backend_fixture.h"

#include "auth/auth_service.h"
#include "server/http_types.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <string>

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

// Whom an attempt is about: an address, with an account and its session
// when the endpoint needs one.
struct Subject {
    std::string email;
    std::string token;
};

enum class Shape {
    Auth,       // {"code", "message"} and the x-sb-error-code header
    Function,   // {"error": ...}
    Rest,       // {"code", "details", "hint", "message"}
};

struct Case {
    const char *name;
    RateKind kind;
    bool needsAccount;
    bool hasAddress;          // false: the endpoint names no address (client limit only)
    Shape shape;              // the error body a refusal answers
    int allowedStatus;        // what an attempt within the limits answers
    std::function<HttpResult(BackendFixture &, const HttpClient &, const Subject &)> attempt;
};

HttpResult post(BackendFixture &b, const HttpClient &c, const std::string &path, const json &body, const std::string &token = {})
{
    return c.postJson(path, body, b.headers(token));
}

// The browser sign-in page of the stand-in provider: opened, then its form
// sent with the address and a wrong password (the page comes back with the
// reason).
HttpResult browserSignIn(BackendFixture &, const HttpClient &c, const Subject &s)
{
    const auto page = c.get("/auth/v1/authorize?provider=google&redirect_to=" + percentEncode("http://127.0.0.1:9/callback"));
    static const std::regex state(R"re(name="state" value="([^"]+)")re");
    std::smatch m;
    if (page.status != 200 || !std::regex_search(page.body, m, state))
        return page;
    return c.request("POST", "/auth/v1/callback",
                     formEncode({{"state", m[1].str()}, {"email", s.email}, {"password", "not-the-password"}, {"action", "allow"}}),
                     {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Supabase-Api-Version", "2024-01-01"}});
}

const Case kCases[] = {
    {"SignIn", RateKind::SignIn, true, true, Shape::Auth, 400,
     [](BackendFixture &b, const HttpClient &c, const Subject &s) {
         return post(b, c, "/auth/v1/token?grant_type=password", {{"email", s.email}, {"password", "not-the-password"}});
     }},
    {"BrowserSignIn", RateKind::SignIn, true, true, Shape::Auth, 200, browserSignIn},
    // Deleting the account asks for its password: the session's checks count.
    {"DeleteAccountPassword", RateKind::SessionPassword, true, true, Shape::Function, 401,
     [](BackendFixture &b, const HttpClient &c, const Subject &s) {
         return post(b, c, "/functions/v1/delete-account", {{"confirmation", "DELETE"}, {"password", "not-the-password"}}, s.token);
     }},
    // Setting a password costs a hash and tells whether it is the current
    // one (here it is: 422 same_password): the session's checks count.
    {"PasswordChange", RateKind::SessionPassword, true, true, Shape::Auth, 422,
     [](BackendFixture &b, const HttpClient &c, const Subject &s) {
         return c.putJson("/auth/v1/user", {{"password", "correct-horse-1"}}, b.headers(s.token));
     }},
    {"SignUp", RateKind::SignUp, false, true, Shape::Auth, 0,
     [](BackendFixture &b, const HttpClient &c, const Subject &s) {
         return post(b, c, "/auth/v1/signup", {{"email", s.email}, {"password", "correct-horse-1"}});
     }},
    {"Recover", RateKind::MailSend, true, true, Shape::Auth, 200,
     [](BackendFixture &b, const HttpClient &c, const Subject &s) { return post(b, c, "/auth/v1/recover", {{"email", s.email}}); }},
    {"ResendSignup", RateKind::MailSend, true, true, Shape::Auth, 200,
     [](BackendFixture &b, const HttpClient &c, const Subject &s) {
         return post(b, c, "/auth/v1/resend", {{"type", "signup"}, {"email", s.email}});
     }},
    {"SendOtpEmail", RateKind::MailSend, true, true, Shape::Function, 200,
     [](BackendFixture &b, const HttpClient &c, const Subject &s) {
         return post(b, c, "/functions/v1/send-otp-email", {{"email", s.email}, {"type", "registration"}}, s.token);
     }},
    {"VerifyLink", RateKind::Verify, false, false, Shape::Auth, 303,
     [](BackendFixture &b, const HttpClient &c, const Subject &) {
         return c.get("/auth/v1/verify?type=signup&token=0123456789abcdef&redirect_to=http%3A%2F%2F127.0.0.1%3A9%2F", b.headers());
     }},
    {"VerifyOtp", RateKind::Verify, true, true, Shape::Function, 400,
     [](BackendFixture &b, const HttpClient &c, const Subject &s) {
         return post(b, c, "/functions/v1/verify-otp", {{"email", s.email}, {"otp", "000000"}, {"type", "registration"}}, s.token);
     }},
    // The address here is the account that looks up (another address each time).
    {"UserLookup", RateKind::Lookup, true, true, Shape::Rest, 200,
     [](BackendFixture &b, const HttpClient &c, const Subject &s) {
         return c.get("/rest/v1/user_lookup?select=id,email&email=eq." + percentEncode(b.uniqueEmail("looked-up")) + "&limit=1", b.headers(s.token));
     }},
};

constexpr int kAllowed = 3;
constexpr int kWindow = 60;

class RateLimitsTest : public ::testing::TestWithParam<Case> {
protected:
    // Only the limit under test is on: kAllowed per kWindow seconds, per
    // address or per client.
    void startWith(bool perAddress)
    {
        const auto kind = GetParam().kind;
        backend.start([&](ServerOptions &o) {
            o.rateLimits = RateLimits::none();
            auto &limit = o.rateLimits.of(kind);
            (perAddress ? limit.perAddress : limit.perClient) = RateRule{kAllowed, kWindow};
        });
    }

    Subject subject()
    {
        Subject s{backend.uniqueEmail("limited"), {}};
        if (GetParam().needsAccount)
            s.token = backend.signUp(s.email)["access_token"];
        return s;
    }

    void expectAllowed(const HttpResult &r, const char *what)
    {
        const auto expected = GetParam().allowedStatus;
        if (expected)
            EXPECT_EQ(r.status, expected) << what << ": " << r.body;
        else
            EXPECT_NE(r.status, 429) << what << ": " << r.body;
    }

    void expectRefused(const HttpResult &r, bool byAddress)
    {
        ASSERT_EQ(r.status, 429) << r.body;
        const auto body = r.json();
        std::string message;
        const auto shape = GetParam().shape;
        if (shape == Shape::Function) {
            message = body.value("error", "");
        } else {
            const bool mail = GetParam().kind == RateKind::MailSend;
            EXPECT_EQ(body.value("code", ""), mail ? "over_email_send_rate_limit" : "over_request_rate_limit");
            if (shape == Shape::Auth)
                EXPECT_EQ(r.header("x-sb-error-code"), body.value("code", ""));
            else
                EXPECT_TRUE(body.contains("details") && body.contains("hint")) << r.body;
            message = body.value("message", "");
        }
        if (GetParam().kind != RateKind::MailSend)
            EXPECT_EQ(message, "Request rate limit reached");
        else if (byAddress)
            EXPECT_TRUE(message.starts_with("For security purposes, you can only request this after ") && message.ends_with(" seconds.")) << message;
        else
            EXPECT_EQ(message, "email rate limit exceeded");
    }

    BackendFixture backend;
};

TEST_P(RateLimitsTest, PerAddress)
{
    if (!GetParam().hasAddress)
        GTEST_SKIP() << "the endpoint names no address";
    startWith(true);
    const auto c = backend.http();
    const auto a = subject();
    // The sign-up's own confirmation mail counts among the account's mails
    // of its kind: its window is let pass first.
    backend.advanceClock(std::chrono::seconds(kWindow + 1));
    const auto mailsBefore = backend.outbox().size();
    for (int i = 0; i < kAllowed; ++i)
        expectAllowed(GetParam().attempt(backend, c, a), "within the limit");
    const auto mailsWithin = backend.outbox().size();
    expectRefused(GetParam().attempt(backend, c, a), true);
    // A refused mail is not sent.
    EXPECT_EQ(backend.outbox().size(), mailsWithin);
    if (GetParam().kind == RateKind::MailSend)
        EXPECT_EQ(mailsWithin - mailsBefore, static_cast<std::size_t>(kAllowed));

    // Another address from the same client goes on; the first one again once its window is over.
    expectAllowed(GetParam().attempt(backend, c, subject()), "another address");
    backend.advanceClock(std::chrono::seconds(kWindow + 1));
    expectAllowed(GetParam().attempt(backend, c, a), "after the window");
}

TEST_P(RateLimitsTest, PerClient)
{
    startWith(false);
    const auto c = backend.http();
    for (int i = 0; i < kAllowed; ++i)
        expectAllowed(GetParam().attempt(backend, c, subject()), "within the limit");
    expectRefused(GetParam().attempt(backend, c, subject()), false);

    // Another client address goes on; the first one again once its window is over.
    expectAllowed(GetParam().attempt(backend, c.from("127.0.0.2"), subject()), "another client");
    backend.advanceClock(std::chrono::seconds(kWindow + 1));
    expectAllowed(GetParam().attempt(backend, c, subject()), "after the window");
}

INSTANTIATE_TEST_SUITE_P(Endpoints, RateLimitsTest, ::testing::ValuesIn(kCases), [](const auto &info) { return std::string(info.param.name); });

const Case &caseNamed(std::string_view name)
{
    for (const auto &c : kCases)
        if (name == c.name)
            return c;
    throw std::logic_error("no such case");
}

// Password guesses at sign-in share one budget whichever road they take
// (the sign-in endpoint, the stand-in provider's page), per account and per
// client; a signed-in session's own password checks (a new password,
// delete-account's password) share the session's, and sign-in guesses never
// spend it: whoever knows only the address cannot stop the owner.
TEST(RateLimitBudgets, PasswordGuessesShareTheirRoadsBudgetOnly)
{
    const std::vector<const Case *> signIns = {&caseNamed("SignIn"), &caseNamed("BrowserSignIn")};
    const std::vector<const Case *> inSession = {&caseNamed("DeleteAccountPassword"), &caseNamed("PasswordChange")};
    struct Budget {
        const char *what;
        std::function<void(RateLimits &)> set;
        const std::vector<const Case *> *roads;
        bool sameSubject;   // the budget is the subject's (else the client's)
    };
    const Budget budgets[] = {
        {"account", [](RateLimits &l) { l.signIn.perAddress = RateRule{kAllowed, kWindow}; }, &signIns, true},
        {"client", [](RateLimits &l) { l.signIn.perClient = RateRule{kAllowed, kWindow}; }, &signIns, false},
        {"session", [](RateLimits &l) { l.sessionPassword.perAddress = RateRule{kAllowed, kWindow}; }, &inSession, true},
    };
    for (const auto &budget : budgets) {
        for (const auto *spent : *budget.roads) {
            SCOPED_TRACE(std::string(budget.what) + " budget, " + spent->name + " spends it");
            BackendFixture backend;
            backend.start([&](ServerOptions &o) {
                o.rateLimits = RateLimits::none();
                budget.set(o.rateLimits);
            });
            const auto c = backend.http();
            auto subject = [&] {
                const auto email = backend.uniqueEmail("guessed");
                return Subject{email, backend.signUp(email)["access_token"]};
            };
            const auto one = subject();
            for (int i = 0; i < kAllowed; ++i) {
                const auto r = spent->attempt(backend, c, budget.sameSubject ? one : subject());
                EXPECT_EQ(r.status, spent->allowedStatus) << r.body;
            }
            for (const auto *other : *budget.roads) {
                const auto r = other->attempt(backend, c, budget.sameSubject ? one : subject());
                EXPECT_EQ(r.status, 429) << "then " << other->name << ": " << r.body;
            }
            // The other kind of road goes on for the same account and client.
            for (const auto *other : budget.roads == &signIns ? inSession : signIns) {
                const auto r = other->attempt(backend, c, one);
                EXPECT_EQ(r.status, other->allowedStatus) << "then " << other->name << ": " << r.body;
            }
        }
    }
}

// The owner's roads after a stranger, knowing only the address, has spent
// what one client address may guess (the default rules). Each road is
// taken after 30 wrong sign-ins from the stranger's address, which is the
// owner's address too (both on one loopback address, as behind one network
// address translation); the sign-in comes from another address.
TEST(RateLimitDefaults, AStrangersGuessesLockOutNoOwner)
{
    BackendFixture backend;
    backend.start([](ServerOptions &o) { o.rateLimits = RateLimits{}; });
    const auto email = backend.uniqueEmail("owner");
    backend.signUp(email, "owners-password-0");
    const auto c = backend.http();
    int round = 0;
    auto strangerGuesses = [&] {
        for (int i = 0; i < 30; ++i) {
            const auto r = c.postJson("/auth/v1/token?grant_type=password", {{"email", email}, {"password", "guess-" + std::to_string(i)}},
                                      backend.headers());
            ASSERT_EQ(r.status, 400) << i << ": " << r.body;
        }
        const auto stopped = c.postJson("/auth/v1/token?grant_type=password", {{"email", email}, {"password", "guess-30"}}, backend.headers());
        EXPECT_EQ(stopped.status, 429) << stopped.body;
    };
    auto password = [&] { return "owners-password-" + std::to_string(round); };
    auto newPassword = [&] { return "owners-password-" + std::to_string(++round); };

    struct Road {
        const char *what;
        std::function<HttpResult()> take;
    };
    const Road roads[] = {
        {"a new password in a signed-in session",
         [&] {
             const auto signedIn = c.from("127.0.0.3").postJson("/auth/v1/token?grant_type=password", {{"email", email}, {"password", password()}},
                                                                backend.headers());
             EXPECT_EQ(signedIn.status, 200) << signedIn.body;
             const std::string token = signedIn.json().value("access_token", "");
             strangerGuesses();
             return c.putJson("/auth/v1/user", {{"password", newPassword()}}, backend.headers(token));
         }},
        {"a new password through a recovery link",
         [&] {
             strangerGuesses();
             EXPECT_EQ(c.postJson("/auth/v1/recover?redirect_to=" + percentEncode("http://127.0.0.1:7/reset"), {{"email", email}},
                                  backend.headers())
                           .status,
                       200);
             const auto link = backend.lastMailLink(email);
             if (!link)
                 return HttpResult{};
             const auto landed = c.get(link->substr(backend.url().size()));
             const auto location = landed.header("location");
             static const std::regex access("[#&]access_token=([^&]+)");
             std::smatch m;
             if (!std::regex_search(location, m, access))
                 return landed;
             return c.putJson("/auth/v1/user", {{"password", newPassword()}}, backend.headers(m[1].str()));
         }},
        {"the owner's sign-in from another address",
         [&] {
             strangerGuesses();
             return c.from("127.0.0.2").postJson("/auth/v1/token?grant_type=password", {{"email", email}, {"password", password()}},
                                                 backend.headers());
         }},
    };
    for (const auto &road : roads) {
        SCOPED_TRACE(road.what);
        const auto r = road.take();
        EXPECT_EQ(r.status, 200) << r.body;
        backend.advanceClock(std::chrono::seconds(301));   // the stranger's address may guess again
    }
}

// Mails are limited by the account an address names, not by its spelling:
// a stranger asking for the owner's address and for Cyrillic look-alikes
// that name the same account, all within a second, gets the answers an
// unknown address gets, and the owner one mail whose link still opens (a
// second mail would have voided it). Each road again once its minute is over.
TEST(RateLimitDefaults, MailsAreLimitedPerAccountNotPerSpelling)
{
    BackendFixture backend;
    backend.start([](ServerOptions &o) { o.rateLimits = RateLimits{}; });
    const std::string owner = "cora.pope@example.com";
    backend.signUp(owner);
    backend.advanceClock(std::chrono::seconds(61));   // past the sign-up's own mail
    // Cyrillic es, o and ie in place of c, o and e.
    const std::vector<std::string> spellings = {owner, "\u0441ora.pope@example.com", "cora.p\u043epe@example.com", "\u0441ora.pop\u0435@example.com"};
    const std::vector<std::string> unknown = {"nell.pope@example.com", "n\u0435ll.pope@example.com", "nell.p\u043epe@example.com",
                                              "n\u0435ll.p\u043ep\u0435@example.com"};
    ASSERT_TRUE(backend.server().auth().userIdByEmail(spellings[3]));   // the look-up names the owner

    struct Road {
        const char *what;
        const char *path;
        json body;
    };
    const Road roads[] = {
        {"the confirmation link again", "/auth/v1/resend", {{"type", "signup"}}},
        {"a recovery link", "/auth/v1/recover", json::object()},
    };
    const auto c = backend.http();
    const std::string query = "?redirect_to=" + percentEncode("http://127.0.0.1:7/back");
    auto ask = [&](const Road &road, const std::string &address) {
        auto body = road.body;
        body["email"] = address;
        const auto r = c.postJson(road.path + query, body, backend.headers());
        EXPECT_EQ(r.status, 200) << address << ": " << r.body;
        EXPECT_EQ(r.json(), json::object()) << address;
    };
    static const std::regex linkPattern(R"(https?://\S+)");
    for (const auto &road : roads) {   // the confirmation first: a recovery link would confirm the account
        SCOPED_TRACE(road.what);
        const auto before = backend.outbox().size();
        for (std::size_t i = 0; i < spellings.size(); ++i) {
            ask(road, spellings[i]);
            ask(road, unknown[i]);
        }
        const auto mails = backend.outbox();
        ASSERT_EQ(mails.size(), before + 1);
        EXPECT_EQ(mails.back().to, owner);
        std::smatch link;
        ASSERT_TRUE(std::regex_search(mails.back().body, link, linkPattern));
        const auto landed = c.get(link.str().substr(backend.url().size()));
        EXPECT_NE(landed.header("location").find("access_token="), std::string::npos) << landed.header("location");

        backend.advanceClock(std::chrono::seconds(61));
        if (std::string(road.path) == "/auth/v1/recover") {
            ask(road, spellings[2]);
            EXPECT_EQ(backend.outbox().size(), before + 2);
        }
    }
}

// Guesses from many client addresses (each within its own 30) stop at the
// account's 100 wrong passwords in five minutes: a further address is then
// refused, while the address the owner signed in from before goes on; once
// the window is over, any address may try again.
TEST(RateLimitDefaults, GuessesFromManyAddressesStopWhereTheOwnerIsNot)
{
    BackendFixture backend;
    backend.start([](ServerOptions &o) { o.rateLimits = RateLimits{}; });
    const auto email = backend.uniqueEmail();
    backend.signUp(email);
    const auto c = backend.http();
    auto attempt = [&](const HttpClient &from, const std::string &password) {
        return from.postJson("/auth/v1/token?grant_type=password", {{"email", email}, {"password", password}}, backend.headers());
    };
    const auto owners = c.from("127.0.0.50");
    ASSERT_EQ(attempt(owners, "correct-horse-1").status, 200);
    for (int i = 0; i < 100; ++i) {
        const auto r = attempt(c.from("127.0.0." + std::to_string(2 + i / 25)), "guess-" + std::to_string(i));
        ASSERT_EQ(r.status, 400) << i << ": " << r.body;
    }
    for (const char *password : {"guess-100", "correct-horse-1"}) {
        const auto refused = attempt(c.from("127.0.0.20"), password);
        EXPECT_EQ(refused.status, 429) << refused.body;
    }
    EXPECT_EQ(attempt(owners, "correct-horse-1").status, 200);
    backend.advanceClock(std::chrono::seconds(301));
    EXPECT_EQ(attempt(c.from("127.0.0.20"), "correct-horse-1").status, 200);
}

HttpResult lookUp(BackendFixture &backend, const HttpClient &from, const std::string &token, int i)
{
    return from.get("/rest/v1/user_lookup?select=id&email=eq.friend-" + std::to_string(i) + "%40example.com", backend.headers(token));
}

// With the defaults, an account looks up 60 addresses an hour: more than a
// person sends friend requests, far fewer than walking a list needs. The
// look-ups come from many client addresses, so only the account's budget
// counts them; another account goes on.
TEST(RateLimitDefaults, SixtyFirstLookUpOfAnAccountWithinTheHourIsRefused)
{
    BackendFixture backend;
    backend.start([](ServerOptions &o) { o.rateLimits = RateLimits{}; });
    const auto account = backend.newAccount("looking");
    std::string token = account.token;
    const auto c = backend.http();
    auto from = [&](int i) { return c.from("127.0.1." + std::to_string(1 + i % 50)); };
    for (int i = 0; i < 60; ++i)
        ASSERT_EQ(lookUp(backend, from(i), token, i).status, 200) << i;
    EXPECT_EQ(lookUp(backend, from(60), token, 60).status, 429);
    EXPECT_EQ(lookUp(backend, from(60), backend.newAccount("other").token, 60).status, 200);
    backend.advanceClock(std::chrono::seconds(3601));
    token = backend.signIn(account.email)["access_token"];   // the first token has expired too
    EXPECT_EQ(lookUp(backend, c, token, 61).status, 200);
}

// With the defaults, one client address looks up 300 addresses an hour,
// whichever accounts it uses (each below its own 60); the same account goes
// on from another client address.
TEST(RateLimitDefaults, ThreeHundredFirstLookUpOfAClientWithinTheHourIsRefused)
{
    BackendFixture backend;
    backend.start([](ServerOptions &o) { o.rateLimits = RateLimits{}; });
    const auto c = backend.http();
    std::vector<std::string> tokens;
    for (int i = 0; i < 11; ++i)
        tokens.push_back(backend.newAccount("looking").token);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(lookUp(backend, c, tokens[i / 30], i).status, 200) << i;
    const auto refused = lookUp(backend, c, tokens[10], 300);
    EXPECT_EQ(refused.status, 429) << refused.body;
    EXPECT_EQ(lookUp(backend, c.from("127.0.0.2"), tokens[10], 301).status, 200);
}

TEST(RateLimitOptions, SpecsChangeOneRuleOrAreRefused)
{
    struct Spec {
        const char *text;
        bool ok;
    };
    const Spec specs[] = {
        {"sign-in.address=5/60", true},  {"mail.client=0/0", true},       {"verify.client=100/300", true},
        {"sign-up.address=1/1", true},   {"lookup.client=600/3600", true}, {"login.address=5/60", false},   {"sign-in.ip=5/60", false},
        {"sign-in.address=5", false},    {"sign-in.address=-1/60", false}, {"sign-in.address=5/0", false},
        {"sign-in.address=5x/60", false}, {"", false},                     {"session-password.address=5/60", true},
    };
    for (const auto &spec : specs) {
        RateLimits limits;
        std::string error;
        EXPECT_EQ(applyRateLimitSpec(limits, spec.text, &error), spec.ok) << spec.text;
        EXPECT_EQ(error.empty(), spec.ok) << spec.text;
    }
    RateLimits limits;
    ASSERT_TRUE(applyRateLimitSpec(limits, "sign-in.client=7/90"));
    EXPECT_EQ(limits.signIn.perClient.count, 7);
    EXPECT_EQ(limits.signIn.perClient.windowSeconds, 90);
    EXPECT_EQ(limits.signIn.perAddress.count, RateLimits{}.signIn.perAddress.count);
}

TEST(RateLimitOptions, ClientAddressesAreCountedByHostOrIpv6Network)
{
    EXPECT_EQ(clientKey("192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(clientKey("::ffff:192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(clientKey("2001:db8:1:2:aaaa::1"), clientKey("2001:db8:1:2:bbbb::9"));
    EXPECT_NE(clientKey("2001:db8:1:2::1"), clientKey("2001:db8:1:3::1"));
}

} // namespace
