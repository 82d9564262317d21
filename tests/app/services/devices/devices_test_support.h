#pragma once

// What the device tests share: the local backend in-process, one manual
// clock for cache ages and timers, a wall clock that moves with the server's,
// session services pointed at that backend, and a way to run a task to its
// end.

#include "backend/secret_store.h"
#include "backend_fixture.h"
#include "services/device_service.h"
#include "services/supabase_service.h"
#include "ui/clock.h"

#include <QCoro/QCoroTask>
#include <SQLiteCpp/Statement.h>
#include <QDateTime>
#include <QEventLoop>
#include <QTemporaryDir>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace devices_test {

namespace bt = velmora::backend::testing;

inline QString q(const std::string &s) { return QString::fromStdString(s); }
inline std::string s(const QString &text) { return text.toStdString(); }
inline const QString kPassword = QStringLiteral("correct-horse-1");

// Runs the event loop until the task ends; its failure is rethrown here.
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

struct Environment {
    bt::BackendFixture backend;
    velmora::ui::ManualClock clock;
    qint64 offsetMs = 0;
    QTemporaryDir tmp;
    int stores = 0;

    void start() { backend.start(); }

    // Moves the cache clock, the client's wall clock and the server's clock.
    void advanceSeconds(qint64 seconds)
    {
        backend.advanceClock(std::chrono::seconds(seconds));
        offsetMs += seconds * 1000;
        clock.advance(seconds * 1000);
    }
    qint64 epochMs() const { return QDateTime::currentMSecsSinceEpoch() + offsetMs; }

    velmora::app::SupabaseServiceOptions sessionOptions()
    {
        velmora::app::SupabaseServiceOptions o;
        o.projectUrl = QUrl(q(backend.url()));
        o.anonKey = q(backend.anonKey());
        o.secretStore = std::make_shared<velmora::backend::FileSecretStore>(tmp.filePath(QStringLiteral("store-%1/secrets.ini").arg(++stores)));
        o.clock = &clock;
        o.epochMs = [this] { return epochMs(); };
        o.autoRefreshToken = false;
        return o;
    }

    // A confirmed account signed in on `service`; answers its e-mail.
    QString signInNewAccount(velmora::app::SupabaseService &service, const std::string &prefix = "dev")
    {
        const std::string email = backend.uniqueEmail(prefix);
        backend.signUp(email, s(kPassword));
        if (const auto link = backend.lastMailLink(email))
            backend.http().get(link->substr(backend.url().size()));
        wait(service.initialize());
        wait(service.signInWithEmail(q(email), kPassword));
        return q(email);
    }

    // Inserts a row for `userId` behind the client's back (as another device would).
    void insertRow(const QString &userId, const QString &hardwareId, const QString &name)
    {
        auto lock = backend.server().lockDatabase();
        SQLite::Statement ins(backend.server().database(),
                              "INSERT INTO devices (user_id, device_id, name, color, created_at) VALUES (?, ?, ?, 'ff4caf50', '2020-01-01T00:00:00.000000+00:00')");
        ins.bind(1, s(userId));
        ins.bind(2, s(hardwareId));
        ins.bind(3, s(name));
        ins.exec();
    }
};

} // namespace devices_test
