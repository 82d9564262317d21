// Mail links of one account asked for by many. The server cannot tell the
// owner from a stranger by a request alone, so whatever strangers ask (the
// owner's address with a redirect and a PKCE challenge of their own, from
// fresh client addresses, before and after the owner): the owner's own
// request ends in a link that works (its own flow's, where it shows a sign of
// the owner: an address it signed in from, its session; else a link of a
// mail a stranger caused that opens the reset page), no later request voids
// it, the mails strangers cause stay bounded, and a request held back answers
// exactly as one that mailed. The default limits, on the clock the tests move.

#include "backend_fixture.h"

#include "core/crypto.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <tuple>
#include <vector>

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

std::vector<std::string> linksIn(const std::string &body)
{
    static const std::regex link(R"(https?://\S+)");
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), link); it != std::sregex_iterator(); ++it)
        found.push_back(it->str());
    return found;
}

// Where a request's link is to lead (empty: no redirect asked) and the
// verifier its code is exchanged with (empty: no challenge sent).
struct Flow {
    std::string redirect;
    std::string verifier;
};

// How the owner shows itself, if at all.
enum class Owner {
    NewAddress,     // a computer it never signed in from, no session
    KnownAddress,   // an address it signed in from with its password
    Session,        // its session's token, from a new address
};

class MailFlows : public ::testing::Test {
protected:
    void SetUp() override
    {
        backend.start([](ServerOptions &o) { o.rateLimits = RateLimits{}; });
    }

    // A client address no one used before: each stranger's request comes
    // from one, so no client budget stops them.
    HttpClient freshAddress()
    {
        ++addresses_;
        return backend.http().from("127.0." + std::to_string(10 + addresses_ / 200) + '.' + std::to_string(1 + addresses_ % 200));
    }

    // A stranger's flow: a loopback redirect of its own and its own challenge.
    Flow strangersFlow()
    {
        return {"http://127.0.0.1:9/stolen", "stranger-verifier-" + std::to_string(++addresses_) + "-0123456789abcdefghijklmnopqrstuvwxyz"};
    }

    HttpResult ask(const HttpClient &from, const std::string &path, json body, const Flow &flow, const std::string &token = {})
    {
        if (!flow.verifier.empty()) {
            body["code_challenge"] = challengeOf(flow.verifier);
            body["code_challenge_method"] = "s256";
        }
        const std::string query = flow.redirect.empty() ? std::string() : "?redirect_to=" + percentEncode(flow.redirect);
        return from.postJson(path + query, body, backend.headers(token));
    }

    HttpResult recover(const HttpClient &from, const std::string &email, const Flow &flow, const std::string &token = {})
    {
        return ask(from, "/auth/v1/recover", {{"email", email}}, flow, token);
    }

    // The client the owner asks from, signed in from there first when it
    // shows itself by its address; `token` set to its session when it shows
    // itself by that.
    HttpClient ownersClient(Owner owner, const std::string &email, std::string &token)
    {
        const auto from = freshAddress();
        token.clear();
        if (owner == Owner::KnownAddress) {
            const auto signedIn = from.postJson("/auth/v1/token?grant_type=password", {{"email", email}, {"password", password_}}, backend.headers());
            EXPECT_EQ(signedIn.status, 200) << signedIn.body;
        } else if (owner == Owner::Session) {
            token = backend.signIn(email, password_)["access_token"];
        }
        return from;
    }

    std::vector<MailMessage> mailsTo(const std::string &to)
    {
        std::vector<MailMessage> found;
        for (auto &mail : backend.outbox())
            if (mail.to == to)
                found.push_back(std::move(mail));
        return found;
    }

    HttpResult open(const std::string &link) { return backend.http().get(link.substr(backend.url().size())); }

    // Whether `link` opens the reset page and a new password set there signs in.
    bool resetsThroughThePage(const std::string &email, const std::string &link)
    {
        const auto page = open(link);
        static const std::regex hidden(R"re(name="access_token" value="([^"]+)")re");
        std::smatch m;
        if (page.status != 200 || !std::regex_search(page.body, m, hidden))
            return false;
        const auto next = "owners-new-password-" + std::to_string(++passwords_);
        const auto set = backend.http().request("POST", "/auth/v1/recover-password",
                                                formEncode({{"access_token", m[1].str()}, {"password", next}, {"confirmation", next}}),
                                                {{"Content-Type", "application/x-www-form-urlencoded"}});
        if (set.status != 200)
            return false;
        password_ = next;
        return backend.http().postJson("/auth/v1/token?grant_type=password", {{"email", email}, {"password", next}}, backend.headers()).status == 200;
    }

    // Whether `link` leads to `flow`'s redirect with a code that `flow`'s
    // verifier exchanges for a session of `kind` ("recovery", "otp", ...).
    bool exchangesWith(const std::string &link, const Flow &flow, const std::string &kind)
    {
        const auto landed = open(link);
        const auto location = landed.header("location");
        if (landed.status != 303 || location.rfind(flow.redirect + "?code=", 0) != 0)
            return false;
        const auto session = backend.http().postJson("/auth/v1/token?grant_type=pkce",
                                                     {{"auth_code", queryParam(location, "code")}, {"code_verifier", flow.verifier}}, backend.headers());
        return session.status == 200 && jwtClaims(session.json()["access_token"])["amr"][0]["method"] == kind;
    }

    std::string newOwner()
    {
        const auto email = backend.uniqueEmail("owner");
        backend.signUp(email, password_);
        return email;
    }

    BackendFixture backend;
    std::string password_ = "owners-password-0";

private:
    int addresses_ = 0;
    int passwords_ = 0;
};

// The flows the owner may ask with: the desktop app's (no redirect, so the
// link opens this server's reset page, and a challenge of its own) and an
// app of the owner's that takes the code on a loopback address.
const Flow kAppsPage{"", "owners-app-verifier-0123456789abcdefghijklmnopqrstuvwxyz"};
const Flow kOwnersApp{"http://127.0.0.1:8/owner", "owners-loopback-verifier-0123456789abcdefghijklmnopqrstuvwxyz"};

// A stranger's flow first, then the owner's within the minute, shown by an
// address it signed in from or by its session: the owner's own mail comes
// (no 429 for the address the stranger asked for too, no silent hold-back
// for the stranger's mail), and neither the stranger's next request within
// the minute nor one after it (both from fresh addresses) voids its link,
// which then does what the owner asked.
TEST_F(MailFlows, AnOwnerShowingItselfGetsItsOwnWorkingRecoveryLink)
{
    struct Case {
        const char *what;
        Owner owner;
        Flow flow;
    };
    const Case cases[] = {
        {"the app's page, from an address it signed in from", Owner::KnownAddress, kAppsPage},
        {"the app's page, with its session", Owner::Session, kAppsPage},
        {"its loopback app, from an address it signed in from", Owner::KnownAddress, kOwnersApp},
        {"its loopback app, with its session", Owner::Session, kOwnersApp},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto email = newOwner();
        std::string token;
        const auto owners = ownersClient(c.owner, email, token);
        const auto before = mailsTo(email).size();
        ASSERT_EQ(recover(freshAddress(), email, strangersFlow()).status, 200);
        const auto owned = recover(owners, email, c.flow, token);
        ASSERT_EQ(owned.status, 200) << owned.body;
        auto mails = mailsTo(email);
        ASSERT_EQ(mails.size(), before + 2) << "the owner's request was held back";
        const auto ownLink = linksIn(mails.back().body).at(0);

        EXPECT_EQ(recover(freshAddress(), email, strangersFlow()).status, 200);
        backend.advanceClock(std::chrono::seconds(61));
        EXPECT_EQ(recover(freshAddress(), email, strangersFlow()).status, 200);
        EXPECT_EQ(mailsTo(email).size(), before + 3);   // the first held back, the one after the minute mailed

        if (c.flow.redirect.empty())
            EXPECT_TRUE(resetsThroughThePage(email, ownLink));
        else
            EXPECT_TRUE(exchangesWith(ownLink, c.flow, "recovery"));
        backend.advanceClock(std::chrono::seconds(61));
    }
}

// The owner on a computer it never signed in from, without a session, asks
// within the minute after a stranger: it cannot be told from the stranger,
// so its request is held back (no flood for the strangers to cause), and
// the stranger's mail holds a link that opens the reset page, where the
// owner sets a new password. Asked again each minute, by a stranger from a
// fresh address and then by the owner, every mail keeps a working page link
// (no later mail voids one).
TEST_F(MailFlows, EveryMailAStrangerCausesOpensTheResetPageForTheOwner)
{
    struct Case {
        const char *what;
        Flow stranger;
        Flow owner;
    };
    const Case cases[] = {
        {"stranger's loopback flow, the app's page", {"http://127.0.0.1:9/stolen", "a-strangers-verifier-0123456789abcdefghijklmnopqrstuvwxyz"}, kAppsPage},
        {"stranger's loopback flow, the owner's loopback app", {"http://127.0.0.1:9/stolen", "a-strangers-verifier-0123456789abcdefghijklmnopqrstuvwxyz"}, kOwnersApp},
        {"stranger's implicit loopback flow, the app's page", {"http://localhost:9/stolen", ""}, kAppsPage},
        {"stranger's challenge to the page, the app's page", {"", "a-strangers-verifier-0123456789abcdefghijklmnopqrstuvwxyz"}, kAppsPage},
    };
    constexpr int kMinutes = 3;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto email = newOwner();
        const auto before = mailsTo(email).size();
        for (int minute = 0; minute < kMinutes; ++minute) {
            auto stranger = c.stranger;
            stranger.verifier += stranger.verifier.empty() ? "" : std::to_string(minute);
            ASSERT_EQ(recover(freshAddress(), email, stranger).status, 200);
            const auto owned = recover(freshAddress(), email, c.owner);
            ASSERT_EQ(owned.status, 200) << owned.body;
            backend.advanceClock(std::chrono::seconds(61));
        }
        const auto mails = mailsTo(email);
        ASSERT_EQ(mails.size(), before + kMinutes);
        for (std::size_t m = before; m < mails.size(); ++m) {
            const auto links = linksIn(mails[m].body);
            ASSERT_FALSE(links.empty());
            // The page link: the mail's own when it opens the page, else the second.
            const auto &pageLink = c.stranger.redirect.empty() ? links.front() : links.back();
            EXPECT_EQ(links.size(), c.stranger.redirect.empty() ? 1u : 2u) << mails[m].body;
            EXPECT_TRUE(resetsThroughThePage(email, pageLink)) << "mail " << m - before;
        }
    }
}

// Strangers asking from fresh addresses, each with a flow of its own and
// the owner's address or a look-alike that names it, cause at most one mail
// a minute; each answer is the one any address gets.
TEST_F(MailFlows, StrangersFromFreshAddressesMailAtMostOnceAMinute)
{
    const std::string email = "ivy.rowe@example.com";
    backend.signUp(email, password_);
    const std::vector<std::string> spellings = {email, "ivy.r\u043ewe@example.com", "ivy.row\u0435@example.com"};
    const auto before = mailsTo(email).size();
    constexpr int kMinutes = 4, kPerMinute = 6;
    for (int minute = 0; minute < kMinutes; ++minute) {
        for (int i = 0; i < kPerMinute; ++i) {
            const auto r = recover(freshAddress(), spellings[static_cast<std::size_t>(i) % spellings.size()], strangersFlow());
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(r.json(), json::object());
            backend.advanceClock(std::chrono::seconds(5));
        }
        backend.advanceClock(std::chrono::seconds(61 - 5 * kPerMinute));
    }
    EXPECT_EQ(mailsTo(email).size(), before + kMinutes);
}

// A request held back answers exactly as one that mailed and as one for an
// address without an account: status, headers (but the date) and body.
TEST_F(MailFlows, AHeldBackRequestAnswersAsAMailedOne)
{
    const auto email = newOwner();
    auto comparable = [](HttpResult r) {
        r.headers.erase("date");
        return std::make_tuple(r.status, r.headers, r.body);
    };
    const auto before = mailsTo(email).size();
    const auto mailed = recover(freshAddress(), email, strangersFlow());
    const auto held = recover(freshAddress(), email, strangersFlow());
    const auto unknown = recover(freshAddress(), backend.uniqueEmail("nobody"), strangersFlow());
    EXPECT_EQ(mailsTo(email).size(), before + 1) << "one mailed, one held back";
    EXPECT_EQ(comparable(held), comparable(mailed));
    EXPECT_EQ(comparable(unknown), comparable(mailed));
}

// The confirmation links again (`/resend`): a stranger's flow first, then
// the owner's within the minute. With its session the owner gets its own
// mail, whose link no later stranger's request voids and whose code its
// verifier exchanges; from a new address without one it is held back, and
// the stranger's link (any confirmation link does) confirms what the owner
// asked to confirm.
TEST_F(MailFlows, ConfirmationLinksAgainAreTheOwnersToo)
{
    struct Case {
        const char *what;
        std::string type;
        Owner owner;
    };
    const Case cases[] = {
        {"sign-up, with its session", "signup", Owner::Session},
        {"sign-up, from a new address", "signup", Owner::NewAddress},
        {"change of address, with its session", "email_change", Owner::Session},
        {"change of address, from a new address", "email_change", Owner::NewAddress},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto email = backend.uniqueEmail("confirming");
        std::string session = backend.signUp(email, password_)["access_token"];
        auto to = email;
        if (c.type == "email_change") {
            to = backend.uniqueEmail("moving");
            const auto changed = backend.http().putJson("/auth/v1/user", {{"email", to}}, backend.headers(session));
            ASSERT_EQ(changed.status, 200) << changed.body;
        }
        backend.advanceClock(std::chrono::seconds(61));   // past the mail of the sign-up or the change
        const auto before = mailsTo(to).size();
        const json body{{"type", c.type}, {"email", to}};
        ASSERT_EQ(ask(freshAddress(), "/auth/v1/resend", body, strangersFlow()).status, 200);
        ASSERT_EQ(mailsTo(to).size(), before + 1);
        const auto strangersLink = linksIn(mailsTo(to).back().body).at(0);
        const auto owned = ask(freshAddress(), "/auth/v1/resend", body, kOwnersApp, c.owner == Owner::Session ? session : std::string());
        ASSERT_EQ(owned.status, 200) << owned.body;
        const auto kind = c.type == "signup" ? "otp" : "email_change";
        if (c.owner == Owner::Session) {
            ASSERT_EQ(mailsTo(to).size(), before + 2) << "the owner's request was held back";
            const auto ownLink = linksIn(mailsTo(to).back().body).at(0);
            backend.advanceClock(std::chrono::seconds(61));
            EXPECT_EQ(ask(freshAddress(), "/auth/v1/resend", body, strangersFlow()).status, 200);
            EXPECT_EQ(mailsTo(to).size(), before + 3);
            EXPECT_TRUE(exchangesWith(ownLink, kOwnersApp, kind));
        } else {
            EXPECT_EQ(mailsTo(to).size(), before + 1);
            EXPECT_EQ(open(strangersLink).status, 303);
        }
        const auto user = backend.http().get("/auth/v1/user", backend.headers(backend.signIn(c.type == "signup" ? email : to, password_)["access_token"]));
        if (c.type == "signup")
            EXPECT_TRUE(user.json().contains("email_confirmed_at")) << user.body;
        else
            EXPECT_EQ(user.json().value("email", ""), to) << user.body;
        backend.advanceClock(std::chrono::seconds(61));
    }
}

// Links of one change of address do not void each other, but a new change
// voids every link of the earlier one, whichever flow: opened, such a link
// would confirm the new address from the old one's mailbox.
TEST_F(MailFlows, ANewChangeOfAddressVoidsTheLinksOfTheEarlierOne)
{
    const auto email = backend.uniqueEmail("moving");
    const std::string session = backend.signUp(email, password_)["access_token"];
    const auto first = backend.uniqueEmail("first-new"), second = backend.uniqueEmail("second-new");
    ASSERT_EQ(backend.http().putJson("/auth/v1/user", {{"email", first}}, backend.headers(session)).status, 200);
    backend.advanceClock(std::chrono::seconds(61));
    ASSERT_EQ(ask(freshAddress(), "/auth/v1/resend", {{"type", "email_change"}, {"email", first}}, kOwnersApp, session).status, 200);
    const auto firstMails = mailsTo(first);
    ASSERT_EQ(firstMails.size(), 2u);
    ASSERT_EQ(backend.http().putJson("/auth/v1/user", {{"email", second}}, backend.headers(session)).status, 200);
    for (const auto &mail : firstMails) {
        const auto landed = open(linksIn(mail.body).at(0));
        EXPECT_NE(landed.header("location").find("error_code=otp_expired"), std::string::npos) << landed.header("location");
    }
    EXPECT_EQ(backend.http().get("/auth/v1/user", backend.headers(session)).json().value("email", ""), email);
    EXPECT_EQ(open(linksIn(mailsTo(second).back().body).at(0)).status, 303);
    EXPECT_EQ(backend.http().get("/auth/v1/user", backend.headers(session)).json().value("email", ""), second);
}

} // namespace
