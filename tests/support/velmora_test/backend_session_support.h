#pragma once

// What the tests of the session-bound services and screens share: the local
// backend in-process, one manual clock for the client's timers and its wall
// clock (moved together with the server's), and session options pointed at
// that backend with a secret store of their own.

#include "platform/backend/secret_store.h"
#include "backend_fixture.h"
#include "app/services/supabase_service.h"
#include "platform/core/clock.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <string>

namespace velmora::test_support {

inline QString q(const std::string &s) { return QString::fromStdString(s); }
inline std::string s(const QString &text) { return text.toStdString(); }
inline const QString kPassword = QStringLiteral("correct-horse-1");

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
};

} // namespace velmora::test_support
