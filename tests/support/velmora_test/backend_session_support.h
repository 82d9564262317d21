#pragma once

// What the tests of the session-bound services and screens share: the local
// backend in-process, one manual clock for the client's timers and its wall
// clock (moved together with the server's), and session options pointed at
// that backend with a secret store of their own, confirmed accounts signed
// in on session services of their own, and a way to run a task to its end.

#include "platform/backend/secret_store.h"
#include "backend_fixture.h"
#include "app/services/supabase_service.h"
#include "app/services/supabase_service_options.h"
#include "platform/backend/supabase_client.h"
#include "platform/core/clock.h"
#include "velmora_test/await_task.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace velmora::test_support {

inline QString q(const std::string &s) { return QString::fromStdString(s); }
inline std::string s(const QString &text) { return text.toStdString(); }
inline const QString kPassword = QStringLiteral("correct-horse-1");

// Runs the event loop until the task ends; its failure is rethrown here.
template <typename T>
T wait(QCoro::Task<T> &&task)
{
    return awaitTask(std::move(task));
}

// The text of a task's failure, or none when it succeeded.
template <typename T>
std::optional<QString> failureOf(QCoro::Task<T> &&task)
{
    try {
        wait(std::move(task));
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    return std::nullopt;
}

// An account signed in on a session service of its own.
struct Account {
    std::unique_ptr<velmora::app::SupabaseService> session;
    QString email;
    QString id;
};

struct BackendSession {
    velmora::server::testing::BackendFixture backend;
    velmora::ManualClock clock;
    QTemporaryDir tmp;
    int stores = 0;

    qint64 epochMs() const { return clock.epochMs(); }

    // Moves the client's timers, its wall clock and the server's clock.
    void advanceSeconds(qint64 seconds)
    {
        backend.advanceClock(std::chrono::seconds(seconds));
        clock.shiftEpochMs(seconds * 1000);
        clock.advance(seconds * 1000);
    }

    // A secret-store file no other session of the test uses.
    QString newStoreFile() { return tmp.filePath(QStringLiteral("store-%1/secrets.ini").arg(++stores)); }

    velmora::app::SupabaseServiceOptions sessionOptions(const QString &storeFile)
    {
        velmora::app::SupabaseServiceOptions o;
        o.projectUrl = QUrl(q(backend.url()));
        o.anonKey = q(backend.anonKey());
        o.secretStore = std::make_shared<velmora::backend::FileSecretStore>(storeFile);
        o.clock = &clock;
        o.autoRefreshToken = false;
        return o;
    }

    // A new account with a confirmed address, signed in on `service`;
    // answers its e-mail.
    QString signInNewAccount(velmora::app::SupabaseService &service, const std::string &prefix)
    {
        const std::string email = backend.uniqueEmail(prefix);
        backend.signUp(email, s(kPassword));
        if (const auto link = backend.lastMailLink(email))
            backend.http().get(link->substr(backend.url().size()));
        wait(service.initialize());
        wait(service.signInWithEmail(q(email), kPassword));
        return q(email);
    }

    // A new account signed in on a session service of its own.
    Account newAccount(const std::string &prefix)
    {
        Account a;
        a.session = std::make_unique<velmora::app::SupabaseService>(sessionOptions(newStoreFile()));
        a.email = signInNewAccount(*a.session, prefix);
        a.id = a.session->currentUser()->id();
        return a;
    }
};

} // namespace velmora::test_support
