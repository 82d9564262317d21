#pragma once

// What the session tests share: the local backend in-process, one manual
// clock that moves the client's timers, the client's wall clock and the
// server's clock together, and a session service pointed at that backend.

#include "platform/backend/secret_store.h"
#include "backend_fixture.h"
#include "app/services/supabase_service.h"
#include "platform/ui/clock.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>

namespace session_test {

namespace bt = velmora::server::testing;

inline QString q(const std::string &s) { return QString::fromStdString(s); }
inline std::string s(const QString &text) { return text.toStdString(); }

inline const QString kPassword = QStringLiteral("correct-horse-1");

// Runs the event loop until the task ends; its failure is rethrown here.
// (QCoro::waitFor does not return for a task that failed before its first
// suspension.)
template <typename T>
T wait(QCoro::Task<T> &&task)
{
    QEventLoop loop;
    bool done = false;
    std::optional<std::conditional_t<std::is_void_v<T>, int, T>> result;
    std::exception_ptr error;
    auto runner = [&]() -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>)
                co_await std::move(task);
            else
                result = co_await std::move(task);
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = runner();
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

struct Environment {
    bt::BackendFixture backend;
    velmora::ui::ManualClock clock;
    qint64 offsetMs = 0;
    QTemporaryDir tmp;
    int stores = 0;

    void start(const std::function<void(velmora::server::ServerOptions &)> &configure = {})
    {
        backend.start(configure);
    }

    // Moves the client's timers, its wall clock and the server's clock.
    void advanceSeconds(qint64 seconds)
    {
        backend.advanceClock(std::chrono::seconds(seconds));
        offsetMs += seconds * 1000;
        clock.advance(seconds * 1000);
    }

    qint64 epochMs() const { return QDateTime::currentMSecsSinceEpoch() + offsetMs; }

    QString newStoreFile() { return tmp.filePath(QStringLiteral("store-%1/secrets.ini").arg(++stores)); }

    velmora::app::SupabaseServiceOptions options(const QString &storeFile)
    {
        velmora::app::SupabaseServiceOptions o;
        o.projectUrl = QUrl(q(backend.url()));
        o.anonKey = q(backend.anonKey());
        o.secretStore = std::make_shared<velmora::backend::FileSecretStore>(storeFile);
        o.clock = &clock;
        o.epochMs = [this] { return epochMs(); };
        o.autoRefreshToken = false;   // the service's own timer is under test
        return o;
    }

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
        if (!link || backend.http().get(link->substr(backend.url().size())).status != 303)
            qFatal("confirmation link failed");
        return q(email);
    }
};

} // namespace session_test
