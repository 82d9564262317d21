// What the settings page asks of the server: the profile save (`sud_update`)
// with its limits, answering the summary's shape, and the authenticator
// status (`sud_totp_management`) of the caller's own account only.

#include "test_account_support.h"

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

// Fixture for the settings tests: `save` posts the `sud_update` call with the person's own token,
// and `profile` builds its three `p_` parameters, so each case only varies the values.
class AccountSettings : public AccountTest {
protected:
    HttpResult save(const Person &p, const json &params) { return backend.rpc("sud_update", params, p.token); }
    static json profile(const std::string &first, const std::string &last, const std::string &country)
    {
        return {{"p_first_name", first}, {"p_last_name", last}, {"p_country", country}};
    }
};

TEST_F(AccountSettings, SaveAnswersTheSummaryAndTheNextReadSeesIt)
{
    auto p = newPerson();
    // Names and a country all differ from a new account's, so each field of the answer shows the
    // save took effect.
    const auto saved = save(p, profile("Ada", "Lovelace", "Norway"));
    ASSERT_EQ(saved.status, 200) << saved.body;
    const json answer = saved.json();
    EXPECT_EQ(answer["user_data"]["first_name"], "Ada");
    EXPECT_EQ(answer["user_data"]["last_name"], "Lovelace");
    EXPECT_EQ(answer["user_data"]["country"], "Norway");
    EXPECT_EQ(answer["user_data"]["email"], p.email);
    EXPECT_EQ(answer["security_data"]["totp_enabled"], false);
    // The plain `sud` read must give back exactly the summary the save answered, so the save's
    // answer is the same summary and not a separate shape.
    EXPECT_EQ(backend.rpc("sud", json::object(), p.token).json(), answer);

    // Empty names are a valid choice; the hear-about answer is left alone.
    {
        // The lock is held only for the direct write; the block ends before the next call, which
        // goes through the server.
        auto lock = backend.server().lockDatabase();
        // A value the form never sends is set behind the server's back, so the save can be shown
        // to leave it as it was.
        backend.server().database().exec("UPDATE users SET hear_about = 'reddit' WHERE id = '" + p.id + "'");
    }
    const auto emptied = save(p, profile("", "", "Chile"));
    ASSERT_EQ(emptied.status, 200) << emptied.body;
    EXPECT_EQ(emptied.json()["user_data"]["first_name"], "");
    EXPECT_EQ(emptied.json()["user_data"]["hear_about"], "reddit");
    // The row is read back through the REST read, so the country is checked as stored and not only
    // as answered.
    EXPECT_EQ(usersRow(p)["country"], "Chile");

    // After this the person's token is aal2, and the next save's summary has to report the
    // authenticator.
    addVerifiedFactor(p);
    EXPECT_EQ(save(p, profile("Ada", "L", "Chile")).json()["security_data"]["totp_enabled"], true);
}

// Only the caller's row: no user id is taken, another account's row stays
// as it was, and a signed-out caller is refused.
TEST_F(AccountSettings, SaveTouchesOnlyTheCallersRow)
{
    auto p = newPerson();
    auto other = newPerson();
    // The other account gets known values first, so the checks at the end can show they survived
    // both refused calls.
    ASSERT_EQ(save(other, profile("Grace", "Hopper", "Canada")).status, 200);

    auto withId = profile("Mallory", "X", "Egypt");
    withId["p_user_id"] = other.id;
    EXPECT_EQ(save(p, withId).status, 404);   // no such function signature
    // The anonymous key carries no user, so there is no row to save to and the call is refused.
    EXPECT_EQ(backend.rpc("sud_update", profile("Mallory", "X", "Egypt"), backend.anonKey()).status, 401);
    EXPECT_EQ(usersRow(other)["first_name"], "Grace");
    EXPECT_EQ(usersRow(other)["country"], "Canada");
}

TEST_F(AccountSettings, SaveRefusesWhatTheFormCannotSend)
{
    auto p = newPerson();
    ASSERT_EQ(save(p, profile("Before", "Name", "Japan")).status, 200);
    // Exactly the 50-character limit, which has to pass.
    const std::string fifty(50, 'a');
    // 50 characters, counted as characters: 50 two-byte letters pass.
    std::string wide;
    // 50 letters of two bytes each make 100 bytes but 50 characters; a limit counted in bytes
    // would refuse this save.
    for (int i = 0; i < 50; ++i)
        wide += "\xC3\xA9";   // é
    EXPECT_EQ(save(p, profile(fifty, wide, "Japan")).status, 200);

    struct Case {
        const char *what;
        json params;
        int status;
    };
    // Each case breaks one rule: one character over a limit (51, or 51 two-byte letters, 102
    // bytes), a non-text name, or a null or missing country.
    const std::vector<Case> cases = {
        {"first name of 51", profile(fifty + "a", "x", "Japan"), 400},
        {"last name of 51 wide letters", profile("x", wide + "\xC3\xA9", "Japan"), 400},
        {"country of 101", profile("x", "y", std::string(101, 'c')), 400},
        {"name not a text", {{"p_first_name", 7}, {"p_last_name", "y"}, {"p_country", "Japan"}}, 400},
        {"country null", {{"p_first_name", "x"}, {"p_last_name", "y"}, {"p_country", nullptr}}, 400},
        {"country missing", {{"p_first_name", "x"}, {"p_last_name", "y"}}, 400},
    };
    for (const auto &c : cases) {
        const auto r = save(p, c.params);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    }
    // The values are still those of the accepted save above, so no refused case wrote any field.
    EXPECT_EQ(usersRow(p)["first_name"], fifty);   // nothing refused was written
    EXPECT_EQ(usersRow(p)["last_name"], wide);
}

TEST_F(AccountSettings, TotpStatusFollowsTheVerifiedFactorOfTheCaller)
{
    auto p = newPerson();
    auto other = newPerson();
    addVerifiedFactor(other);
    const json status = {{"p_action", "status"}};
    // The whole answer is compared, so its shape for a person with no factor is exactly one
    // `enabled` flag under `totp_action`.
    EXPECT_EQ(backend.rpc("sud_totp_management", status, p.token).json(), json({{"totp_action", {{"enabled", false}}}}));
    // An enrolment that was never verified does not count.
    ASSERT_EQ(auth("/factors", {{"factor_type", "totp"}, {"friendly_name", "Pending"}}, p.token).status, 200);
    // Enrolled but never verified, so the status has to stay false.
    EXPECT_EQ(backend.rpc("sud_totp_management", status, p.token).json()["totp_action"]["enabled"], false);
    addVerifiedFactor(p);
    EXPECT_EQ(backend.rpc("sud_totp_management", status, p.token).json()["totp_action"]["enabled"], true);
    // Naming one's own id is allowed; only another account's id is refused, as the next call
    // shows.
    EXPECT_EQ(backend.rpc("sud_totp_management", {{"p_action", "status"}, {"p_user_id", p.id}}, p.token).status, 200);

    EXPECT_EQ(backend.rpc("sud_totp_management", {{"p_action", "status"}, {"p_user_id", other.id}}, p.token).status, 403);
    EXPECT_EQ(backend.rpc("sud_totp_management", status, backend.anonKey()).status, 401);
    // An action other than `status` is refused here, and the check after it shows the factor is
    // still on.
    EXPECT_EQ(backend.rpc("sud_totp_management", {{"p_action", "disable"}}, p.token).status, 400);
    EXPECT_EQ(backend.rpc("sud_totp_management", {{"p_action", "status"}}, p.token).json()["totp_action"]["enabled"], true);
}

} // namespace
