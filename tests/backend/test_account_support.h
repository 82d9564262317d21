#pragma once

// A small base for the account tests: people with sessions and passwords,
// codes read from the outbox, and an authenticator factor raised to aal2 with
// real TOTP codes on the server clock.

#include "backend_test.h"

#include <optional>
#include <regex>
#include <string>

namespace velmora::server::testing {

class AccountTest : public BackendTest {
protected:
    using json = nlohmann::json;

    struct Person : BackendFixture::Account {
        std::string password = "correct-horse-1";
        std::string factorId;
        std::string factorSecret;
        std::string usedCode;   // the code the step-up took
    };

    void SetUp() override
    {
        backend.start([](ServerOptions &o) {
            o.quiet = true;
            o.rateLimits = RateLimits{};   // the account flows under the server's own limits
        });
    }

    Person newPerson()
    {
        Person p;
        static_cast<BackendFixture::Account &>(p) = backend.newAccount("user", p.password);
        return p;
    }

    HttpResult auth(const std::string &path, const json &body, const std::string &token)
    {
        return backend.http().postJson("/auth/v1" + path, body, backend.headers(token));
    }

    // The six-digit code of the newest mail to `to`, and how many mails it has had.
    std::optional<std::string> mailedCode(const std::string &to)
    {
        static const std::regex code(R"(\b(\d{6})\b)");
        return backend.lastMailMatch(to, code, 1);
    }
    std::size_t mailsTo(const std::string &to)
    {
        std::size_t n = 0;
        for (const auto &m : backend.outbox())
            n += m.to == to;
        return n;
    }

    // A six-digit code that is not `code`.
    static std::string otherThan(const std::string &code) { return code == "123456" ? "654321" : "123456"; }

    std::string totpNow(const Person &p) { return *totpCode(p.factorSecret, backend.server().now()); }
    // A code of the same factor that the server does not accept now.
    std::string wrongTotp(const Person &p)
    {
        const auto right = totpNow(p);
        for (const char *candidate : {"000000", "111111"})
            if (right != candidate && *totpCode(p.factorSecret, backend.server().now() - 30) != candidate
                && *totpCode(p.factorSecret, backend.server().now() + 30) != candidate)
                return candidate;
        return "222222";
    }

    // Enrols and verifies an authenticator: the person's token becomes aal2.
    // A code works once, so the clock then moves on to the next code.
    void addVerifiedFactor(Person &p)
    {
        const auto enrolled = auth("/factors", {{"factor_type", "totp"}, {"friendly_name", "Phone"}}, p.token);
        ASSERT_EQ(enrolled.status, 200) << enrolled.body;
        p.factorId = enrolled.json()["id"];
        p.factorSecret = enrolled.json()["totp"]["secret"];
        p.token = stepUp(p, &p.usedCode);
        ASSERT_FALSE(p.token.empty());
        backend.advanceClock(std::chrono::seconds(30));
    }
    // Challenge + verify with the current code; the aal2 access token.
    std::string stepUp(const Person &p, std::string *usedCode = nullptr)
    {
        const auto verified = verifyFactor(p.token, p.factorId, p.factorSecret, usedCode);
        EXPECT_EQ(verified.status, 200) << verified.body;
        return verified.json().value("access_token", std::string());
    }
    // A fresh password sign-in: an aal1 session.
    std::string signInAal1(const Person &p) { return backend.signIn(p.email, p.password)["access_token"]; }

    json usersRow(const Person &p)
    {
        const auto rows = expectJson(backend.http().get("/rest/v1/users?select=*&id=eq." + p.id, backend.headers(p.token)));
        return rows.empty() ? json() : rows[0];
    }
};

} // namespace velmora::server::testing
