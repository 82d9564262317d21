// Mailed six-digit codes (send-otp-email / verify-otp) over real sockets:
// the code only in the outbox, right / wrong / expired / worn-out codes, the
// registration code confirming the address, and only one's own address.

#include "test_account_support.h"

using namespace velmora::server;
using namespace velmora::server::testing;
using json = nlohmann::json;

namespace {

class OtpCodes : public AccountTest {
protected:
    HttpResult send(const Person &p, const std::string &type = "registration", const std::string &email = {})
    {
        return backend.fn("send-otp-email", {{"email", email.empty() ? p.email : email}, {"type", type}}, p.token);
    }
    HttpResult verify(const Person &p, const std::string &code, const std::string &type = "registration")
    {
        return backend.fn("verify-otp", {{"email", p.email}, {"otp", code}, {"type", type}}, p.token);
    }

    json authUser(const Person &p) { return backend.http().get("/auth/v1/user", backend.headers(p.token)).json(); }
};

TEST_F(OtpCodes, CodeGoesToTheOutboxAndNeverIntoTheAnswer)
{
    const auto p = newPerson();
    const auto r = send(p);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["success"], true);
    const auto code = mailedCode(p.email);
    ASSERT_TRUE(code);
    EXPECT_EQ(r.body.find(*code), std::string::npos);
    // Nothing the server stored names the code in clear.
    auto lock = backend.server().lockDatabase();
    SQLite::Statement q(backend.server().database(), "SELECT code_hash FROM email_otp_codes WHERE user_id = ?");
    q.bind(1, p.id);
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString().find(*code), std::string::npos);
}

TEST_F(OtpCodes, RegistrationCodeConfirmsTheAddressOnlyWhenRight)
{
    const auto p = newPerson();
    ASSERT_EQ(send(p).status, 200);
    const auto code = *mailedCode(p.email);

    const auto wrong = verify(p, otherThan(code));
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.json()["error"], "Invalid verification code");
    EXPECT_EQ(usersRow(p)["email_confirmed"], false);
    EXPECT_TRUE(authUser(p)["email_confirmed_at"].is_null());

    const auto right = verify(p, code);
    ASSERT_EQ(right.status, 200) << right.body;
    EXPECT_TRUE(right.json()["message"].is_string());
    EXPECT_EQ(usersRow(p)["email_confirmed"], true);
    const auto user = authUser(p);
    ASSERT_TRUE(user["email_confirmed_at"].is_string()) << user.dump();
    ASSERT_EQ(user["identities"].size(), 1u);
    EXPECT_EQ(user["identities"][0]["identity_data"]["email_verified"], true);

    // Spent: the same code does not work twice.
    EXPECT_EQ(verify(p, code).status, 400);
}

TEST_F(OtpCodes, OtherKindsDoNotConfirmAndKindsAreSeparate)
{
    const auto p = newPerson();
    ASSERT_EQ(send(p, "twoFactorSetup").status, 200);
    const auto setupCode = *mailedCode(p.email);
    // A code of one kind is no code of another.
    EXPECT_EQ(verify(p, setupCode, "registration").status, 400);
    EXPECT_EQ(verify(p, setupCode, "twoFactorDisable").status, 400);
    ASSERT_EQ(verify(p, setupCode, "twoFactorSetup").status, 200);
    EXPECT_EQ(usersRow(p)["email_confirmed"], false);

    EXPECT_EQ(send(p, "password").status, 400);
    EXPECT_EQ(backend.fn("send-otp-email", {{"email", p.email}}, p.token).status, 400);
}

TEST_F(OtpCodes, NewCodeReplacesThePreviousOne)
{
    const auto p = newPerson();
    ASSERT_EQ(send(p).status, 200);
    auto first = *mailedCode(p.email);
    // An address gets one code of a kind a minute (the app counts the minute down).
    EXPECT_EQ(send(p).status, 429);
    backend.advanceClock(std::chrono::seconds(61));
    ASSERT_EQ(send(p).status, 200);
    auto second = *mailedCode(p.email);
    while (second == first) {   // one chance in a million
        backend.advanceClock(std::chrono::seconds(61));
        ASSERT_EQ(send(p).status, 200);
        second = *mailedCode(p.email);
    }
    EXPECT_EQ(verify(p, first).status, 400);
    EXPECT_EQ(verify(p, second).status, 200);
}

TEST_F(OtpCodes, ExpiredCodeIsRefused)
{
    const auto p = newPerson();
    ASSERT_EQ(send(p).status, 200);
    const auto code = *mailedCode(p.email);
    backend.advanceClock(std::chrono::seconds(599));
    ASSERT_EQ(send(p, "twoFactorSetup").status, 200);   // a second kind, to check at the edge
    const auto setupCode = *mailedCode(p.email);
    backend.advanceClock(std::chrono::seconds(2));
    const auto r = verify(p, code);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.json()["error"].get<std::string>().find("expired"), std::string::npos) << r.body;
    EXPECT_EQ(usersRow(p)["email_confirmed"], false);
    EXPECT_EQ(verify(p, setupCode, "twoFactorSetup").status, 200);   // 2 s old: still good
}

TEST_F(OtpCodes, FiveWrongTriesSpendTheCode)
{
    const auto p = newPerson();
    ASSERT_EQ(send(p).status, 200);
    const auto code = *mailedCode(p.email);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(verify(p, otherThan(code)).status, 400) << "try " << i;
    const auto r = verify(p, code);
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_EQ(verify(p, code).status, 400);
    EXPECT_EQ(usersRow(p)["email_confirmed"], false);

    // Four wrong tries leave the right one working.
    backend.advanceClock(std::chrono::seconds(61));
    ASSERT_EQ(send(p).status, 200);
    const auto fresh = *mailedCode(p.email);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(verify(p, otherThan(fresh)).status, 400);
    EXPECT_EQ(verify(p, fresh).status, 200);
}

TEST_F(OtpCodes, CodesOnlyForTheCallersOwnAddress)
{
    const auto p = newPerson();
    const auto other = newPerson();
    const auto before = mailsTo(other.email);
    EXPECT_EQ(send(p, "registration", other.email).status, 403);
    EXPECT_EQ(send(p, "registration", "nobody@example.com").status, 403);
    EXPECT_EQ(mailsTo(other.email), before);

    // Case and surrounding blanks do not make another address.
    auto upper = p.email;
    for (auto &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(send(p, "registration", " " + upper).status, 200);

    // The other person's code cannot be checked by this caller either.
    ASSERT_EQ(send(other).status, 200);
    const auto code = *mailedCode(other.email);
    EXPECT_EQ(backend.fn("verify-otp", {{"email", other.email}, {"otp", code}, {"type", "registration"}}, p.token).status, 403);
    EXPECT_EQ(verify(p, code).status, 400);   // and it is no code of this account

    // Signed out: refused, nothing mailed.
    const auto anon = backend.fn("send-otp-email", {{"email", p.email}, {"type", "registration"}}, backend.anonKey());
    EXPECT_EQ(anon.status, 401);
}

} // namespace
