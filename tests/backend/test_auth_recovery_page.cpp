// What a new account's mail holds, the page its confirmation link opens when
// it lands on the backend itself, and the page a password-reset link opens
// there: the new password is set through the same update an app makes, with
// its checks.

#include "backend_fixture.h"

#include "core/crypto.h"
#include "auth/totp.h"

#include <gtest/gtest.h>

#include <regex>

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

std::string hiddenToken(const std::string &html)
{
    static const std::regex re(R"re(name="access_token" value="([^"]+)")re");
    std::smatch m;
    return std::regex_search(html, m, re) ? m[1].str() : std::string();
}

std::string form(const std::vector<std::pair<std::string, std::string>> &fields)
{
    return formEncode(fields);
}

int mailsWithSubject(BackendFixture &backend, const std::string &to, const std::string &subject)
{
    int count = 0;
    for (const auto &mail : backend.outbox())
        count += mail.to == to && mail.subject == subject;
    return count;
}

} // namespace

TEST(SignupMail, ConfirmationLinkOnlyWhenConfigured)
{
    for (const bool linkMail : {true, false}) {
        SCOPED_TRACE(linkMail ? "link mail on" : "link mail off");
        BackendFixture backend;
        backend.start([linkMail](ServerOptions &o) {
            o.quiet = true;
            o.fastPasswordHashing = true;
            o.signupConfirmationLinkMail = linkMail;
        });
        const auto email = backend.uniqueEmail("mail");
        const auto session = backend.signUp(email);
        EXPECT_TRUE(session.contains("access_token"));   // the account works either way
        EXPECT_EQ(mailsWithSubject(backend, email, "Confirm Your Signup"), linkMail ? 1 : 0);
        EXPECT_EQ(backend.outbox().size(), linkMail ? 1u : 0u);
        // Asking again for the link still sends it.
        const auto resend = backend.http().postJson("/auth/v1/resend", {{"type", "signup"}, {"email", email}}, backend.headers());
        EXPECT_EQ(resend.status, 200) << resend.body;
        EXPECT_EQ(mailsWithSubject(backend, email, "Confirm Your Signup"), linkMail ? 2 : 1);
    }
}

// A sign-up confirmation link that lands on the server's own root (no site
// of the project's own) shows what happened and sends the person back to
// the app, instead of redirecting to a root where nothing answers.
TEST(SignupLinkPage, SaysWhatHappenedAndLeadsBackToTheApp)
{
    BackendFixture backend;
    backend.start([](ServerOptions &o) { o.signupConfirmationLinkMail = true; });
    auto openLink = [&](const std::string &email) {
        const auto link = backend.lastMailLink(email);
        EXPECT_TRUE(link) << email;
        return link ? backend.http().get(link->substr(backend.url().size())) : HttpResult{};
    };

    // The address (echoed escaped) is confirmed; no session is made for a page.
    const std::string email = "a&b" + backend.uniqueEmail("confirm");
    const auto session = backend.signUp(email);
    const auto page = openLink(email);
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.header("content-type").find("text/html"), std::string::npos);
    EXPECT_EQ(page.header("cache-control"), "no-store");
    EXPECT_TRUE(page.header("location").empty());
    EXPECT_NE(page.body.find("E-mail address confirmed"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("<b>a&amp;b" + email.substr(3) + "</b>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("return to the Velmora app"), std::string::npos) << page.body;
    EXPECT_EQ(page.body.find("access_token"), std::string::npos);
    const auto user = backend.http().get("/auth/v1/user", backend.headers(session["access_token"])).json();
    EXPECT_TRUE(user.contains("email_confirmed_at")) << user.dump();

    // Used once: opened again it says so.
    const auto again = openLink(email);
    EXPECT_EQ(again.status, 400);
    EXPECT_NE(again.body.find("expired or was already used"), std::string::npos) << again.body;

    // Expired, unopened: the same page, and the address stays unconfirmed.
    const auto late = backend.uniqueEmail("late");
    const auto lateSession = backend.signUp(late);
    backend.advanceClock(std::chrono::hours(25));
    const auto expired = openLink(late);
    EXPECT_EQ(expired.status, 400);
    EXPECT_NE(expired.body.find("Link expired or already used"), std::string::npos) << expired.body;
    const auto signedIn = backend.signIn(late);
    EXPECT_FALSE(signedIn["user"].contains("email_confirmed_at"));

    // A link to an address of the app's own still redirects there.
    const auto app = backend.uniqueEmail("app");
    ASSERT_EQ(backend.http()
                  .postJson("/auth/v1/signup?redirect_to=http%3A%2F%2F127.0.0.1%3A45678%2Fcallback", {{"email", app}, {"password", "correct-horse-1"}},
                            backend.headers())
                  .status,
              200);
    const auto redirected = openLink(app);
    EXPECT_EQ(redirected.status, 303);
    EXPECT_EQ(redirected.header("location").rfind("http://127.0.0.1:45678/callback#access_token=", 0), 0u) << redirected.header("location");
}

class RecoveryPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        backend.start([](ServerOptions &o) {
            o.quiet = true;
            o.fastPasswordHashing = true;
        });
        email = backend.uniqueEmail("reset");
        backend.signUp(email, "old-password-1");
    }

    // Asks for the reset mail as the app does (with a PKCE challenge, no
    // redirect address) and opens its link; answers the page.
    HttpResult openResetLink()
    {
        const auto asked = backend.http().postJson(
            "/auth/v1/recover",
            {{"email", email}, {"code_challenge", base64UrlEncode(sha256("verifier-of-the-app-0123456789abcdefghijklmno"))},
             {"code_challenge_method", "s256"}},
            backend.headers());
        EXPECT_EQ(asked.status, 200) << asked.body;
        const auto link = backend.lastMailLink(email);
        EXPECT_TRUE(link);
        if (!link)
            return {};
        return backend.http().get(link->substr(backend.url().size()));
    }

    HttpResult submit(const std::string &token, const std::string &password, const std::string &confirmation,
                      const std::vector<std::pair<std::string, std::string>> &more = {})
    {
        auto fields = more;
        fields.insert(fields.begin(), {{"access_token", token}, {"password", password}, {"confirmation", confirmation}});
        // A browser's form post: no API key, no bearer token.
        return backend.http().request("POST", "/auth/v1/recover-password", form(fields), {{"Content-Type", "application/x-www-form-urlencoded"}});
    }

    // Enrols an authenticator named `name` as the account; verified (with a
    // code of the server's clock, which then moves on a step) unless not
    // `verify`. Its id and secret; `token` is the session to enrol in (an
    // aal2 one once a factor is verified).
    std::pair<std::string, std::string> enrol(std::string &token, const std::string &name, bool verify = true)
    {
        const auto enrolled = backend.http().postJson("/auth/v1/factors", {{"factor_type", "totp"}, {"friendly_name", name}}, backend.headers(token));
        EXPECT_EQ(enrolled.status, 200) << enrolled.body;
        const std::string id = enrolled.json()["id"], secret = enrolled.json()["totp"]["secret"];
        if (verify) {
            const auto challenge = backend.http().postJson("/auth/v1/factors/" + id + "/challenge", json::object(), backend.headers(token));
            const auto verified = backend.http().postJson("/auth/v1/factors/" + id + "/verify",
                                                          {{"challenge_id", challenge.json()["id"]}, {"code", *totpCode(secret, backend.server().now())}},
                                                          backend.headers(token));
            EXPECT_EQ(verified.status, 200) << verified.body;
            token = verified.json().value("access_token", std::string());
            backend.advanceClock(std::chrono::seconds(30));
        }
        return {id, secret};
    }

    // The authenticator's code at the server's time (`steps` periods on).
    std::string codeNow(const std::string &secret, int steps = 0) { return *totpCode(secret, backend.server().now() + 30 * steps); }
    // A code that the factor of `secret` refuses now (none of its codes
    // within the window the server accepts).
    std::string wrongCodeFor(const std::string &secret)
    {
        std::string wrong = "000000";
        while (wrong == codeNow(secret, -1) || wrong == codeNow(secret) || wrong == codeNow(secret, 1))
            wrong = std::to_string(std::stoi(wrong) + 111111);
        return wrong;
    }

    bool signsIn(const std::string &password)
    {
        return backend.http()
                   .postJson("/auth/v1/token?grant_type=password", {{"email", email}, {"password", password}}, backend.headers())
                   .status
            == 200;
    }

    BackendFixture backend;
    std::string email;
};

TEST_F(RecoveryPage, ResetLinkOpensAFormThatSetsTheNewPassword)
{
    // An authenticator enrolled but never verified asks for nothing.
    std::string session = backend.signIn(email, "old-password-1")["access_token"];
    enrol(session, "Unfinished", false);

    const auto page = openResetLink();
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.header("content-type").find("text/html"), std::string::npos);
    EXPECT_EQ(page.header("cache-control"), "no-store");
    EXPECT_NE(page.body.find("action=\"/auth/v1/recover-password\""), std::string::npos) << page.body;
    const auto token = hiddenToken(page.body);
    ASSERT_FALSE(token.empty()) << page.body;
    EXPECT_EQ(page.body.find("name=\"code\""), std::string::npos) << page.body;

    // Refusals keep the form (and the old password).
    struct Case {
        const char *what;
        std::string password, confirmation, expected;
    };
    const std::vector<Case> refusals = {
        {"passwords differ", "new-password-1", "new-password-2", "The two passwords differ."},
        {"too short", "abc", "abc", "Password should be at least 6 characters."},
    };
    for (const auto &c : refusals) {
        SCOPED_TRACE(c.what);
        const auto answer = submit(token, c.password, c.confirmation);
        EXPECT_EQ(answer.status, 200);
        EXPECT_NE(answer.body.find(c.expected), std::string::npos) << answer.body;
        EXPECT_EQ(hiddenToken(answer.body), token);
        EXPECT_TRUE(signsIn("old-password-1"));
    }

    const auto done = submit(token, "new-password-1", "new-password-1");
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_NE(done.body.find("Password changed"), std::string::npos) << done.body;
    EXPECT_TRUE(signsIn("new-password-1"));
    EXPECT_FALSE(signsIn("old-password-1"));

    // The link was used up.
    const auto link = backend.lastMailLink(email);
    ASSERT_TRUE(link);
    const auto again = backend.http().get(link->substr(backend.url().size()));
    EXPECT_EQ(again.status, 303);
    EXPECT_NE(again.header("location").find("otp_expired"), std::string::npos);
}

// A reset through the link ends every session of the account but the
// link's own: whoever signed in with the old password is out at once.
TEST_F(RecoveryPage, ResetEndsEverySessionButTheLinks)
{
    const auto before = backend.signIn(email, "old-password-1");
    const std::string access = before["access_token"];
    auto readsRest = [&](const std::string &token) { return backend.http().get("/rest/v1/users?select=id", backend.headers(token)).status; };
    ASSERT_EQ(readsRest(access), 200);

    const auto page = openResetLink();
    ASSERT_EQ(page.status, 200) << page.body;
    const auto token = hiddenToken(page.body);
    const auto done = submit(token, "new-password-1", "new-password-1");
    ASSERT_NE(done.body.find("Password changed"), std::string::npos) << done.body;

    EXPECT_EQ(readsRest(access), 401);
    EXPECT_EQ(backend.http().postJson("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", before["refresh_token"]}}, backend.headers()).status,
              400);
    EXPECT_EQ(readsRest(token), 200);   // the link's session
}

// With an authenticator on, the platform changes a password only in a
// session raised by the second factor: the form asks for the app's code
// (which app, when there are several, their names shown as plain text),
// checks it as an app does, then sets the password. A missing or wrong code
// changes nothing, and the same form takes the right one.
TEST_F(RecoveryPage, WithAnAuthenticatorTheFormAsksForItsCode)
{
    std::string session = backend.signIn(email, "old-password-1")["access_token"];
    const auto phone = enrol(session, "Phone");
    const std::string hostileName = "<script>alert(1)</script>\xe2\x80\xae\"&'";
    const auto tablet = enrol(session, hostileName);

    const auto page = openResetLink();
    ASSERT_EQ(page.status, 200) << page.body;
    const auto token = hiddenToken(page.body);
    ASSERT_FALSE(token.empty()) << page.body;
    EXPECT_NE(page.body.find("name=\"code\""), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("<option value=\"" + phone.first + "\"><bdi>Phone</bdi></option>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("<option value=\"" + tablet.first + "\"><bdi>&lt;script&gt;alert(1)&lt;/script&gt;\xe2\x80\xae&quot;&amp;&#39;</bdi>"),
              std::string::npos)
        << page.body;
    EXPECT_EQ(page.body.find("<script>"), std::string::npos);

    const auto now = [&](const std::string &secret) { return codeNow(secret); };
    const std::string wrong = wrongCodeFor(tablet.second);
    struct Case {
        const char *what;
        std::string password;
        std::vector<std::pair<std::string, std::string>> more;
        std::string expected;
    };
    const std::vector<Case> refusals = {
        {"no code", "new-password-1", {}, "Enter the code from your authenticator app."},
        {"wrong code", "new-password-1", {{"factor_id", tablet.first}, {"code", wrong}}, "The code is not right."},
        {"another app's code", "new-password-1", {{"factor_id", tablet.first}, {"code", now(phone.second)}}, "The code is not right."},
        // Named before the code is checked: the right code is not used up.
        {"too short", "abc", {{"factor_id", tablet.first}, {"code", now(tablet.second)}}, "Password should be at least 6 characters."},
    };
    for (const auto &c : refusals) {
        SCOPED_TRACE(c.what);
        const auto answer = submit(token, c.password, c.password, c.more);
        EXPECT_EQ(answer.status, 200);
        EXPECT_NE(answer.body.find(c.expected), std::string::npos) << answer.body;
        EXPECT_EQ(hiddenToken(answer.body), token);
        EXPECT_NE(answer.body.find("name=\"code\""), std::string::npos);
        EXPECT_TRUE(signsIn("old-password-1"));
    }

    const auto done = submit(token, "new-password-1", "new-password-1", {{"factor_id", tablet.first}, {"code", now(tablet.second)}});
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_NE(done.body.find("Password changed"), std::string::npos) << done.body;
    EXPECT_TRUE(signsIn("new-password-1"));
    EXPECT_FALSE(signsIn("old-password-1"));
}

// Once the code was right, a password refused after it (the old one again)
// leaves the session risen: the form comes back without asking for a code,
// and the next password is set.
TEST_F(RecoveryPage, ACodeIsAskedOnce)
{
    std::string session = backend.signIn(email, "old-password-1")["access_token"];
    const auto phone = enrol(session, "Phone");
    const auto token = hiddenToken(openResetLink().body);
    ASSERT_FALSE(token.empty());

    const auto same = submit(token, "old-password-1", "old-password-1", {{"code", *totpCode(phone.second, backend.server().now())}});
    EXPECT_EQ(same.status, 200);
    EXPECT_NE(same.body.find("New password should be different from the old password."), std::string::npos) << same.body;
    const auto risen = hiddenToken(same.body);
    ASSERT_FALSE(risen.empty()) << same.body;
    EXPECT_EQ(jwtClaims(risen).value("aal", ""), "aal2");
    EXPECT_EQ(same.body.find("name=\"code\""), std::string::npos) << same.body;

    const auto done = submit(risen, "new-password-1", "new-password-1");
    EXPECT_NE(done.body.find("Password changed"), std::string::npos) << done.body;
    EXPECT_TRUE(signsIn("new-password-1"));
}

TEST_F(RecoveryPage, BadOrForgedTokensChangeNothing)
{
    const std::vector<std::string> tokens = {
        "",
        "not-a-token",
        // A token of another kind: the anonymous key is no user's session.
        backend.anonKey(),
    };
    for (const auto &token : tokens) {
        SCOPED_TRACE(token);
        const auto answer = submit(token, "new-password-1", "new-password-1");
        EXPECT_GE(answer.status, 400);
        EXPECT_EQ(answer.body.find("Password changed"), std::string::npos);
        EXPECT_NE(answer.body.find("invalid or has expired"), std::string::npos) << answer.body;
    }
    EXPECT_TRUE(signsIn("old-password-1"));
}

TEST_F(RecoveryPage, ALinkToTheAppsOwnAddressStillRedirects)
{
    const auto asked = backend.http().postJson("/auth/v1/recover?redirect_to=http%3A%2F%2F127.0.0.1%3A45678%2Fcallback",
                                               {{"email", email}}, backend.headers());
    ASSERT_EQ(asked.status, 200) << asked.body;
    const auto link = backend.lastMailLink(email);
    ASSERT_TRUE(link);
    const auto answer = backend.http().get(link->substr(backend.url().size()));
    EXPECT_EQ(answer.status, 303);
    EXPECT_EQ(answer.header("location").rfind("http://127.0.0.1:45678/callback#access_token=", 0), 0u) << answer.header("location");
}

namespace {

// The <input> or <option> tag of the answered form that `marker` names
// (say `name="password"`), empty when there is none.
std::string tagOf(const std::string &html, const std::string &element, const std::string &marker)
{
    for (std::size_t at = html.find("<" + element); at != std::string::npos; at = html.find("<" + element, at + 1)) {
        const std::string tag = html.substr(at, html.find('>', at) - at + 1);
        if (tag.find(marker) != std::string::npos)
            return tag;
    }
    return {};
}

} // namespace

// A refusal of the authenticator code (none, a wrong one, another app's)
// gives the form back with the new password still in both fields (escaped
// as markup), the chosen app still chosen and the focus on the code, so
// only the code is entered again. A refusal of the password itself gives
// empty fields.
TEST_F(RecoveryPage, ARefusedCodeKeepsTheNewPassword)
{
    std::string session = backend.signIn(email, "old-password-1")["access_token"];
    const auto phone = enrol(session, "Phone");
    const auto tablet = enrol(session, "Tablet");
    const auto token = hiddenToken(openResetLink().body);
    ASSERT_FALSE(token.empty());

    const std::string typed = "new-\"pass<&'word-1";
    const std::string kept = "value=\"" + htmlEscape(typed) + "\"";
    const auto now = [&](const std::string &secret) { return codeNow(secret); };
    const std::string wrong = wrongCodeFor(tablet.second);

    struct Case {
        const char *what;
        std::string password, confirmation;
        std::vector<std::pair<std::string, std::string>> more;
        bool keeps;
    };
    const std::vector<Case> cases = {
        {"no code", typed, typed, {{"factor_id", tablet.first}}, true},
        {"wrong code", typed, typed, {{"factor_id", tablet.first}, {"code", wrong}}, true},
        {"another app's code", typed, typed, {{"factor_id", tablet.first}, {"code", now(phone.second)}}, true},
        {"passwords differ", typed, typed + "x", {{"factor_id", tablet.first}, {"code", wrong}}, false},
        {"too short", "abc", "abc", {{"factor_id", tablet.first}, {"code", wrong}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto answer = submit(token, c.password, c.confirmation, c.more);
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(hiddenToken(answer.body), token);
        const auto password = tagOf(answer.body, "input", "name=\"password\"");
        const auto confirmation = tagOf(answer.body, "input", "name=\"confirmation\"");
        const auto code = tagOf(answer.body, "input", "name=\"code\"");
        ASSERT_FALSE(password.empty() || confirmation.empty() || code.empty()) << answer.body;
        EXPECT_EQ(password.find(kept) != std::string::npos, c.keeps) << password;
        EXPECT_EQ(confirmation.find(kept) != std::string::npos, c.keeps) << confirmation;
        if (!c.keeps) {
            EXPECT_EQ(password.find("value="), std::string::npos) << password;
            EXPECT_EQ(confirmation.find("value="), std::string::npos) << confirmation;
        }
        EXPECT_EQ(answer.body.find(typed), std::string::npos);   // never as raw markup
        EXPECT_EQ(code.find("value="), std::string::npos) << code;   // the code is entered anew
        EXPECT_EQ(code.find("autofocus") != std::string::npos, c.keeps) << code;
        EXPECT_EQ(password.find("autofocus") != std::string::npos, !c.keeps) << password;
        EXPECT_EQ(tagOf(answer.body, "option", tablet.first).find("selected") != std::string::npos, c.keeps) << answer.body;
        EXPECT_EQ(tagOf(answer.body, "option", phone.first).find("selected"), std::string::npos) << answer.body;
        EXPECT_TRUE(signsIn("old-password-1"));
    }

    // The kept password is what the form sends once the code is right.
    const auto done = submit(token, typed, typed, {{"factor_id", tablet.first}, {"code", now(tablet.second)}});
    EXPECT_NE(done.body.find("Password changed"), std::string::npos) << done.body;
    EXPECT_TRUE(signsIn(typed));
}
