#pragma once

// What the session tests share: the shared backend session support (the
// local backend in-process, one manual clock, session options), accounts
// confirmed or not, and a way to run a task to its end.

#include "velmora_test/await_task.h"
#include "velmora_test/backend_session_support.h"

#include <QTest>

#include <functional>

namespace session_test {

namespace bt = velmora::server::testing;

using velmora::test_support::kPassword;
using velmora::test_support::q;
using velmora::test_support::s;

// Runs the event loop until the task ends; its failure is rethrown here.
template <typename T>
T wait(QCoro::Task<T> &&task)
{
    return velmora::test_support::awaitTask(std::move(task));
}

struct Environment : velmora::test_support::BackendSession {
    void start(const std::function<void(velmora::server::ServerOptions &)> &configure = {})
    {
        backend.start(configure);
    }

    // The service's own timer is under test: no automatic refresh.
    velmora::app::SupabaseServiceOptions options(const QString &storeFile) { return sessionOptions(storeFile); }

    // A fresh account whose address is not confirmed yet. With sign-ins of
    // unconfirmed addresses refused the sign-up answers the user alone, no
    // session (with them allowed it answers one), so the fixture's signUp,
    // which wants a session, is not used here.
    std::string unconfirmedAccount(const char *prefix)
    {
        const std::string email = backend.uniqueEmail(prefix);
        const auto r = backend.http().postJson("/auth/v1/signup", {{"email", email}, {"password", s(kPassword)}}, backend.headers());
        if (r.status != 200 || !(r.json().contains("id") || r.json().contains("user")))
            qFatal("sign-up failed: %d %s", r.status, r.body.c_str());
        return email;
    }

    // A fresh account whose address is confirmed through its mail link.
    QString confirmedAccount(const char *prefix = "f1")
    {
        const std::string email = unconfirmedAccount(prefix);
        const auto link = backend.lastMailLink(email);
        // The link lands on the backend's own confirmation page (no address of the app's own).
        if (!link || backend.http().get(link->substr(backend.url().size())).status != 200)
            qFatal("confirmation link failed");
        return q(email);
    }
};

} // namespace session_test
