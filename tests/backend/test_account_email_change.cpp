// Changing the account's address over real sockets: vud's actions, the code
// mailed to the new address, finalize with wrong and right codes, the aal2
// rule for accounts with an authenticator, other people's ids refused, and
// the mailed link that confirms the change in a browser.

#include "test_account_support.h"

#include <algorithm>

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

// The helpers cover the vud actions, finalize, the mailed link and the confirm form. The tests
// call them in the app's order: record a change, mail it, then finish it with a code or with a
// link.
class EmailChange : public AccountTest {
protected:
    HttpResult vud(const Person &p, const json &params) { return backend.rpc("vud", params, p.token); }
    // This reads the pending change through get_status. It returns an empty string when there is
    // no pending_changes key or that key holds no id, so callers test for emptiness.
    std::string changeId(const Person &p)
    {
        const auto r = vud(p, {{"p_action", "get_status"}});
        EXPECT_EQ(r.status, 200) << r.body;
        const auto j = r.json();
        return j.contains("pending_changes") ? j["pending_changes"].value("id", std::string()) : std::string();
    }
    // Across the tests, finalize answers 400 for a wrong, expired or not-yet-sent code and 404 for
    // an unknown, superseded or finished change. It answers 409 when the new address was taken in
    // the meantime, and 429 after five wrong codes.
    HttpResult finalize(const Person &p, const std::string &id, const std::string &otp)
    {
        return backend.fn("finalize-email-change", {{"change_id", id}, {"otp", otp}}, p.token);
    }

    // An account with an authenticator records a change the way the app
    // does after the code check; the change's id.
    std::string recordWithAuthenticator(Person &p, const std::string &newEmail)
    {
        // addVerifiedFactor updates p, including the token the RPC below is called with, so p is
        // taken by reference. The RPC answers with the change id as a JSON string; any other
        // answer gives an empty id.
        addVerifiedFactor(p);
        const auto created = backend.rpc("create_pending_email_change", {{"p_user_id", p.id}, {"p_old_email", p.email}, {"p_new_email", newEmail}}, p.token);
        EXPECT_EQ(created.status, 200) << created.body;
        return created.json().is_string() ? created.json().get<std::string>() : std::string();
    }
    // The link of the newest mail to `to`, as a path on this server.
    std::string mailedLinkTarget(const std::string &to)
    {
        // rfind at position 0 only tests whether the link starts with the server's address. The
        // failure message shows the whole link, or "no link" when no mail has one.
        const auto link = backend.lastMailLink(to);
        EXPECT_TRUE(link && link->rfind(backend.url(), 0) == 0) << (link ? *link : "no link");
        return link ? link->substr(backend.url().size()) : std::string();
    }
    // Everything after the first "token=" is taken as the token, so the token has to be the last
    // query parameter.
    static std::string tokenOf(const std::string &target) { return target.substr(target.find("token=") + 6); }
    // This submits the confirm form the way a browser would: a url-encoded body with no session
    // header, so the token is all that identifies the change.
    HttpResult confirmInBrowser(const std::string &token)
    {
        return backend.http().request("POST", "/email-change/confirm", "token=" + token,
                                      {{"Content-Type", "application/x-www-form-urlencoded"}});
    }
    // Used to show that the address has not moved until a confirmation succeeds.
    std::string currentEmail(const Person &p) { return vud(p, {{"p_action", "get_status"}}).json()["email"]; }
};

TEST_F(EmailChange, FlowWithoutAuthenticatorEndToEnd)
{
    auto p = newPerson();
    const auto newEmail = backend.uniqueEmail("moved");

    // For an account without an authenticator, initiate records the change and reports
    // totp_enabled false. No mail goes to the new address at this step.
    const auto start = vud(p, {{"p_action", "initiate_email_change"}, {"p_email", newEmail}});
    ASSERT_EQ(start.status, 200) << start.body;
    EXPECT_EQ(start.json()["verification_status"]["totp_enabled"], false);
    EXPECT_EQ(mailsTo(newEmail), 0u);   // nothing is mailed before the user asks

    const auto send = vud(p, {{"p_action", "send_email_confirmation"}});
    ASSERT_EQ(send.status, 200) << send.body;
    // send_email_confirmation hands back the same change id that initiate returned, and get_status
    // shows that id too.
    const std::string id = send.json()["action_result"]["change_id"];
    EXPECT_EQ(id, start.json()["action_result"]["change_id"]);
    EXPECT_EQ(changeId(p), id);

    const auto mailed = backend.fn("send-email-change-confirmation", {{"change_id", id}}, p.token);
    ASSERT_EQ(mailed.status, 200) << mailed.body;
    // The code is read from the outbox only: the send call's response body must not contain it.
    const auto code = mailedCode(newEmail);
    ASSERT_TRUE(code);
    EXPECT_EQ(mailed.body.find(*code), std::string::npos);
    EXPECT_EQ(mailsTo(p.email), 1u);   // only the sign-up mail: the code goes to the new address

    // A wrong code answers 400 and leaves the address alone.
    const auto wrong = finalize(p, id, otherThan(*code));
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(vud(p, {{"p_action", "get_status"}}).json()["email"], p.email);

    const auto done = finalize(p, id, *code);
    ASSERT_EQ(done.status, 200) << done.body;
    // The right code moves the address in the users row, in the auth user and in its identity,
    // marks it confirmed, and pending_changes disappears. After that, sign-in works only with the
    // new address.
    const auto status = vud(p, {{"p_action", "get_status"}}).json();
    EXPECT_EQ(status["email"], newEmail);
    EXPECT_FALSE(status.contains("pending_changes")) << status.dump();
    EXPECT_EQ(usersRow(p)["email"], newEmail);
    const auto user = backend.http().get("/auth/v1/user", backend.headers(p.token)).json();
    EXPECT_EQ(user["email"], newEmail);
    EXPECT_TRUE(user["email_confirmed_at"].is_string());
    EXPECT_EQ(user["identities"][0]["identity_data"]["email"], newEmail);
    EXPECT_NO_THROW(backend.signIn(newEmail, p.password));
    EXPECT_THROW(backend.signIn(p.email, p.password), std::exception);
    // A finished change is gone: the same id and code now answer 404.
    EXPECT_EQ(finalize(p, id, *code).status, 404);   // done once
}

TEST_F(EmailChange, ResendReplacesTheCodeAndExpiredCodesAreRefused)
{
    const auto p = newPerson();
    const auto newEmail = backend.uniqueEmail("moved");
    ASSERT_EQ(vud(p, {{"p_action", "initiate_email_change"}, {"p_email", newEmail}}).status, 200);
    const auto id = changeId(p);
    ASSERT_FALSE(id.empty());
    // Until a code has been mailed, every code is refused with 400.
    EXPECT_EQ(finalize(p, id, "123456").status, 400);   // no code sent yet

    ASSERT_EQ(backend.fn("send-email-change-confirmation", {{"change_id", id}}, p.token).status, 200);
    const auto first = *mailedCode(newEmail);
    // The clock moves 601 seconds, and the first code must then be refused with a body that
    // mentions "expired".
    backend.advanceClock(std::chrono::seconds(601));
    const auto expired = finalize(p, id, first);
    EXPECT_EQ(expired.status, 400);
    EXPECT_NE(expired.body.find("expired"), std::string::npos) << expired.body;

    // A resend after expiry mails a new code, and only that second code is used from here on.
    ASSERT_EQ(backend.fn("send-email-change-confirmation", {{"change_id", id}}, p.token).status, 200);
    const auto second = *mailedCode(newEmail);
    // Five wrong codes each answer 400, and the sixth try is refused with 429 even though it
    // carries the right code, so the address stays unchanged.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(finalize(p, id, otherThan(second)).status, 400);
    EXPECT_EQ(finalize(p, id, second).status, 429);
    EXPECT_EQ(vud(p, {{"p_action", "get_status"}}).json()["email"], p.email);
}

TEST_F(EmailChange, NoPendingChangeAnswersWithoutIds)
{
    const auto p = newPerson();
    const auto send = vud(p, {{"p_action", "send_email_confirmation"}});
    ASSERT_EQ(send.status, 200);
    // With nothing pending, send_email_confirmation still answers 200, but without a change_id.
    EXPECT_FALSE(send.json()["action_result"].contains("change_id"));
    const auto status = vud(p, {{"p_action", "get_status"}});
    ASSERT_EQ(status.status, 200);
    EXPECT_FALSE(status.json().contains("pending_changes"));
    // An unknown p_action is a 400.
    EXPECT_EQ(vud(p, {{"p_action", "something_else"}}).status, 400);
    // The send call answers 404 for a change id that names none of the caller's changes.
    EXPECT_EQ(backend.fn("send-email-change-confirmation", {{"change_id", "00000000-0000-4000-8000-000000000000"}}, p.token).status, 404);
}

TEST_F(EmailChange, BadOrTakenAddressesAreRefused)
{
    const auto p = newPerson();
    const auto other = newPerson();
    // Another account's address is a 409. A malformed address, the caller's current address or a
    // missing p_email is a 400. None of these records a change.
    EXPECT_EQ(vud(p, {{"p_action", "initiate_email_change"}, {"p_email", other.email}}).status, 409);
    EXPECT_EQ(vud(p, {{"p_action", "initiate_email_change"}, {"p_email", "not-an-address"}}).status, 400);
    EXPECT_EQ(vud(p, {{"p_action", "initiate_email_change"}, {"p_email", p.email}}).status, 400);
    EXPECT_EQ(vud(p, {{"p_action", "initiate_email_change"}}).status, 400);
    EXPECT_TRUE(changeId(p).empty());

    // Taken after the change was recorded: finalize refuses and nothing moves.
    const auto late = backend.uniqueEmail("late");
    // The address is free when the change is recorded. signUp takes it afterwards, so finalize
    // with the right code answers 409 and the old address stays.
    ASSERT_EQ(vud(p, {{"p_action", "initiate_email_change"}, {"p_email", late}}).status, 200);
    const auto id = changeId(p);
    ASSERT_EQ(backend.fn("send-email-change-confirmation", {{"change_id", id}}, p.token).status, 200);
    const auto code = *mailedCode(late);
    backend.signUp(late);
    EXPECT_EQ(finalize(p, id, code).status, 409);
    EXPECT_EQ(vud(p, {{"p_action", "get_status"}}).json()["email"], p.email);
}

TEST_F(EmailChange, AnotherUsersIdsAreRefused)
{
    const auto p = newPerson();
    const auto other = newPerson();
    ASSERT_EQ(vud(other, {{"p_action", "initiate_email_change"}, {"p_email", backend.uniqueEmail("x")}}).status, 200);
    const auto othersChange = changeId(other);

    // Another account's change id answers 404 on both calls, the same as an id that does not
    // exist.
    EXPECT_EQ(backend.fn("send-email-change-confirmation", {{"change_id", othersChange}}, p.token).status, 404);
    EXPECT_EQ(finalize(p, othersChange, "123456").status, 404);
    // Naming another account in p_user_id is a 403 for vud and for create_pending_email_change,
    // and the other account's pending change keeps its id.
    EXPECT_EQ(vud(p, {{"p_action", "get_status"}, {"p_user_id", other.id}}).status, 403);
    const auto create = backend.rpc("create_pending_email_change", {{"p_user_id", other.id}, {"p_old_email", other.email}, {"p_new_email", backend.uniqueEmail("y")}}, p.token);
    EXPECT_EQ(create.status, 403) << create.body;
    EXPECT_EQ(changeId(other), othersChange);   // the other person's change is untouched
    // Without a signed-in user, vud answers 401.
    EXPECT_EQ(backend.rpc("vud", {{"p_action", "get_status"}}, backend.anonKey()).status, 401);
}

TEST_F(EmailChange, AuthenticatorAccountsNeedAal2ToRecordAChange)
{
    auto p = newPerson();
    addVerifiedFactor(p);
    // The token that addVerifiedFactor left is kept; it is used below to show that p_old_email is
    // still checked on a verified session.
    const auto aal2 = p.token;
    const auto newEmail = backend.uniqueEmail("moved");

    // vud sends such accounts to the code check and records nothing.
    p.token = signInAal1(p);
    const auto start = vud(p, {{"p_action", "initiate_email_change"}, {"p_email", newEmail}});
    ASSERT_EQ(start.status, 200);
    EXPECT_EQ(start.json()["verification_status"]["totp_enabled"], true);
    EXPECT_TRUE(changeId(p).empty());

    const json params = {{"p_user_id", p.id}, {"p_old_email", p.email}, {"p_new_email", newEmail}};
    // create_pending_email_change refuses that session with 403 and records nothing.
    const auto refused = backend.rpc("create_pending_email_change", params, p.token);
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_TRUE(changeId(p).empty());

    // After the authenticator check the same session may.
    p.token = stepUp(p);
    const auto created = backend.rpc("create_pending_email_change", params, p.token);
    ASSERT_EQ(created.status, 200) << created.body;
    ASSERT_TRUE(created.json().is_string());
    EXPECT_EQ(created.json(), changeId(p));
    // A p_old_email that is not the account's address is a 400 even from the verified session.
    EXPECT_EQ(backend.rpc("create_pending_email_change", {{"p_user_id", p.id}, {"p_old_email", "wrong@example.com"}, {"p_new_email", newEmail}}, aal2).status, 400);

    const std::string id = created.json();
    // For such an account the mail carries a link, and confirming it in the browser finishes the
    // change.
    ASSERT_EQ(backend.fn("send-email-change-confirmation", {{"change_id", id}}, p.token).status, 200);
    ASSERT_EQ(confirmInBrowser(tokenOf(mailedLinkTarget(newEmail))).status, 200);
    EXPECT_NO_THROW(backend.signIn(newEmail, p.password));
}

TEST_F(EmailChange, ANewerChangeSupersedesTheOlder)
{
    const auto p = newPerson();
    const auto first = backend.uniqueEmail("first");
    const auto second = backend.uniqueEmail("second");
    ASSERT_EQ(vud(p, {{"p_action", "initiate_email_change"}, {"p_email", first}}).status, 200);
    const auto oldId = changeId(p);
    ASSERT_EQ(backend.fn("send-email-change-confirmation", {{"change_id", oldId}}, p.token).status, 200);
    const auto oldCode = *mailedCode(first);
    // A second initiate replaces the pending change with a new id. The first change then answers
    // 404 even with its own correct code, and the address does not move.
    ASSERT_EQ(vud(p, {{"p_action", "initiate_email_change"}, {"p_email", second}}).status, 200);
    EXPECT_NE(changeId(p), oldId);
    EXPECT_EQ(finalize(p, oldId, oldCode).status, 404);
    EXPECT_EQ(vud(p, {{"p_action", "get_status"}}).json()["email"], p.email);
}

TEST_F(EmailChange, TheMailedLinkConfirmsTheChangeInABrowser)
{
    auto p = newPerson();
    const auto newEmail = backend.uniqueEmail("moved");
    const auto id = recordWithAuthenticator(p, newEmail);
    ASSERT_EQ(backend.fn("send-email-change-confirmation", {{"change_id", id}}, p.token).status, 200);
    const auto target = mailedLinkTarget(newEmail);
    // The link has to point at the confirm page, with the token as its query.
    ASSERT_EQ(target.rfind("/email-change/confirm?token=", 0), 0u) << target;

    // Opening the link only asks: nothing changes until the button is pressed.
    const auto page = backend.http().get(target);
    // A GET only shows the page: it names the new address, offers a POST form and is sent with
    // no-store. The account keeps its old address afterwards.
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find(newEmail), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("method=\"post\""), std::string::npos) << page.body;
    EXPECT_EQ(page.header("cache-control"), "no-store");
    EXPECT_EQ(currentEmail(p), p.email);

    // A changed token and an empty token are both refused with 400, and neither one moves the
    // address.
    EXPECT_EQ(confirmInBrowser(otherThan(tokenOf(target))).status, 400);
    EXPECT_EQ(confirmInBrowser("").status, 400);
    EXPECT_EQ(currentEmail(p), p.email);

    // The right token moves the address in vud's status, in the users row and for sign-in, and the
    // success page names the new address.
    const auto done = confirmInBrowser(tokenOf(target));
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_NE(done.body.find(newEmail), std::string::npos);
    EXPECT_EQ(currentEmail(p), newEmail);
    EXPECT_EQ(usersRow(p)["email"], newEmail);
    EXPECT_NO_THROW(backend.signIn(newEmail, p.password));
    EXPECT_THROW(backend.signIn(p.email, p.password), std::exception);

    // Once only; and the change is over for the code road as well.
    EXPECT_EQ(confirmInBrowser(tokenOf(target)).status, 400);
    // After use, a GET of the link also answers 400, and the code road finds no change, so it
    // answers 404.
    EXPECT_EQ(backend.http().get(target).status, 400);
    EXPECT_EQ(finalize(p, id, "123456").status, 404);
}

// The mail says what the app asks at that point: without an authenticator
// the app's confirmation page waits for the code (no link: a change made in
// the browser would leave that page waiting); with one the app ends with
// "open it and confirm", so the mail carries the link and no code.
TEST_F(EmailChange, TheMailSaysWhatTheAppAsks)
{
    // Each road runs with a fresh account. what labels the trace, and authenticator chooses
    // whether the change is recorded after a verified factor or through initiate.
    struct Road {
        const char *what;
        bool authenticator;
    };
    for (const Road road : {Road{"code", false}, Road{"link", true}}) {
        SCOPED_TRACE(road.what);
        auto p = newPerson();
        const auto newEmail = backend.uniqueEmail("moved");
        std::string id;
        if (road.authenticator) {
            id = recordWithAuthenticator(p, newEmail);
        } else {
            ASSERT_EQ(vud(p, {{"p_action", "initiate_email_change"}, {"p_email", newEmail}}).status, 200);
            id = changeId(p);
        }
        ASSERT_FALSE(id.empty());
        ASSERT_EQ(backend.fn("send-email-change-confirmation", {{"change_id", id}}, p.token).status, 200);
        // The newest mail to the new address is found by scanning the outbox backwards from its
        // end.
        const auto mails = backend.outbox();
        const auto mail = std::find_if(mails.rbegin(), mails.rend(), [&](const auto &m) { return m.to == newEmail; });
        ASSERT_NE(mail, mails.rend());
        const std::string &body = mail->body;
        // The code road's mail must ask for the code and contain no link. The link road's mail
        // must carry the link, ask for it to be opened, and not contain the word "code" at all.
        const bool asksForCode = body.find("Enter it in the app") != std::string::npos;
        const bool mentionsCode = body.find("code") != std::string::npos;
        const bool carriesLink = backend.lastMailLink(newEmail).has_value();
        const bool asksToOpenLink = body.find("open this link and confirm") != std::string::npos;
        EXPECT_EQ(asksForCode, !road.authenticator) << body;
        EXPECT_EQ(mentionsCode, !road.authenticator) << body;
        EXPECT_EQ(carriesLink, road.authenticator) << body;
        EXPECT_EQ(asksToOpenLink, road.authenticator) << body;
        if (road.authenticator) {
            // The link of that mail finishes the change.
            ASSERT_EQ(confirmInBrowser(tokenOf(mailedLinkTarget(newEmail))).status, 200);
        } else {
            const auto code = mailedCode(newEmail);
            ASSERT_TRUE(code);
            ASSERT_EQ(finalize(p, id, *code).status, 200);
        }
        // Both roads must end with the new address in vud's status.
        EXPECT_EQ(currentEmail(p), newEmail);
    }
}

TEST_F(EmailChange, OnlyTheNewestLinkOfALiveChangeWorks)
{
    auto p = newPerson();
    const auto newEmail = backend.uniqueEmail("moved");
    const auto id = recordWithAuthenticator(p, newEmail);
    ASSERT_EQ(backend.fn("send-email-change-confirmation", {{"change_id", id}}, p.token).status, 200);
    const auto first = tokenOf(mailedLinkTarget(newEmail));
    backend.advanceClock(std::chrono::seconds(61));   // past the resend limit
    ASSERT_EQ(backend.fn("send-email-change-confirmation", {{"change_id", id}}, p.token).status, 200);
    const auto second = tokenOf(mailedLinkTarget(newEmail));
    // A resend issues a new token, and the first token is then refused.
    ASSERT_NE(first, second);
    EXPECT_EQ(confirmInBrowser(first).status, 400);

    // A newer change makes the older one's link worthless, and a change
    // past its lifetime cannot be confirmed.
    const auto later = backend.uniqueEmail("later");
    // A newer change recorded for the same account makes the older change's second link worthless.
    ASSERT_EQ(backend.rpc("create_pending_email_change", {{"p_user_id", p.id}, {"p_old_email", p.email}, {"p_new_email", later}}, p.token).status, 200);
    EXPECT_EQ(confirmInBrowser(second).status, 400);
    ASSERT_EQ(backend.fn("send-email-change-confirmation", {{"change_id", changeId(p)}}, p.token).status, 200);
    const auto third = tokenOf(mailedLinkTarget(later));
    // After 25 hours the third link is refused too. The account keeps its old address: sign-in
    // with it works, and sign-in with the later address fails.
    backend.advanceClock(std::chrono::hours(25));
    EXPECT_EQ(confirmInBrowser(third).status, 400);
    EXPECT_NO_THROW(backend.signIn(p.email, p.password));
    EXPECT_THROW(backend.signIn(later, p.password), std::exception);
}

} // namespace
