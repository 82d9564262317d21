#pragma once

// What the code, two-factor and confirmation tests share: the local backend
// in-process, a manual clock, session services pointed at that backend,
// accounts with or without an authenticator, and codes read from the outbox.

#include "auth/totp.h"
#include "velmora_test/await_task.h"
#include "velmora_test/backend_session_support.h"

#include <QtTest>

#include <optional>
#include <regex>
#include <string>

namespace otp_test {

namespace bt = velmora::server::testing;
using velmora::test_support::awaitTask;

using velmora::test_support::kPassword;
using velmora::test_support::q;
using velmora::test_support::s;

struct Environment : velmora::test_support::BackendSession {
    void start()
    {
        backend.start([](velmora::server::ServerOptions &o) { o.quiet = true; });
    }

    velmora::app::SupabaseServiceOptions sessionOptions() { return BackendSession::sessionOptions(newStoreFile()); }

    // A new account signed in on `service` (confirmed through its mail link
    // unless `confirm` is false); answers its address.
    QString signInNewAccount(velmora::app::SupabaseService &service, bool confirm = true)
    {
        const std::string email = backend.uniqueEmail("otp");
        backend.signUp(email, s(kPassword));
        if (confirm)
            confirmThroughMailLink(email);
        awaitTask(service.initialize());
        awaitTask(service.signInWithEmail(q(email), kPassword));
        return q(email);
    }
    void confirmThroughMailLink(const std::string &email)
    {
        if (const auto link = backend.lastMailLink(email))
            backend.http().get(link->substr(backend.url().size()));
    }

    // The six-digit code of the newest mail to `to`.
    std::optional<QString> mailedCode(const QString &to)
    {
        const auto mails = backend.outbox();
        for (auto it = mails.rbegin(); it != mails.rend(); ++it) {
            if (it->to != s(to))
                continue;
            static const std::regex code(R"(\b(\d{6})\b)");
            std::smatch m;
            if (std::regex_search(it->body, m, code))
                return q(m[1].str());
            return std::nullopt;
        }
        return std::nullopt;
    }
    int mailsTo(const QString &to)
    {
        int n = 0;
        for (const auto &m : backend.outbox())
            n += m.to == s(to);
        return n;
    }
};

// An authenticator enrolled and verified through the service's own calls
// (the session is aal2 afterwards).
struct Authenticator {
    QString factorId;
    std::string secret;
};

inline std::string totpAt(const Authenticator &a, Environment &env, std::int64_t shift = 0)
{
    return *velmora::server::totpCode(a.secret, env.backend.server().now() + shift);
}

inline Authenticator enrolAuthenticator(velmora::app::SupabaseService &service, Environment &env)
{
    const velmora::app::TotpEnrollment enrolled = awaitTask(service.enrollTotpFactor(QStringLiteral("Phone")));
    Authenticator a{enrolled.id, s(enrolled.secret)};
    const QString challenge = awaitTask(service.createTotpChallenge(a.factorId));
    awaitTask(service.verifyTotpCode(challenge, q(totpAt(a, env)), a.factorId));
    return a;
}

// A six-digit code the server refuses now (not of this, the last or the next step).
inline QString wrongCode(const Authenticator &a, Environment &env)
{
    for (const char *candidate : {"000000", "111111", "222222"})
        if (totpAt(a, env) != candidate && totpAt(a, env, -30) != candidate && totpAt(a, env, 30) != candidate)
            return QString::fromLatin1(candidate);
    return QStringLiteral("333333");
}

// The "aal" claim of the service's current access token.
inline QString aalOf(velmora::app::SupabaseService &service)
{
    const auto session = service.client().auth().currentSession();
    if (!session)
        return {};
    const auto claims = velmora::backend::decodeJwtPayload(session->accessToken);
    return claims ? claims->value(QStringLiteral("aal")).toString() : QString();
}

} // namespace otp_test
