#pragma once

// What the tests of the session-bound services and screens share: the local
// backend in-process, one manual clock for the client's timers, a wall clock
// that moves with the server's, and session options pointed at that backend
// with a secret store of their own.

#include "platform/backend/secret_store.h"
#include "backend_fixture.h"
#include "app/services/supabase_service.h"
#include "platform/ui/clock.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <memory>
#include <string>

namespace velmora::test_support {

inline QString q(const std::string &s) { return QString::fromStdString(s); }
inline std::string s(const QString &text) { return text.toStdString(); }
inline const QString kPassword = QStringLiteral("correct-horse-1");

struct BackendSession {
    velmora::server::testing::BackendFixture backend;
    velmora::ui::ManualClock clock;
    qint64 offsetMs = 0;
    QTemporaryDir tmp;
    int stores = 0;

    qint64 epochMs() const { return QDateTime::currentMSecsSinceEpoch() + offsetMs; }

    // A secret-store file no other session of the test uses.
    QString newStoreFile() { return tmp.filePath(QStringLiteral("store-%1/secrets.ini").arg(++stores)); }

    velmora::app::SupabaseServiceOptions sessionOptions(const QString &storeFile)
    {
        velmora::app::SupabaseServiceOptions o;
        o.projectUrl = QUrl(q(backend.url()));
        o.anonKey = q(backend.anonKey());
        o.secretStore = std::make_shared<velmora::backend::FileSecretStore>(storeFile);
        o.clock = &clock;
        o.epochMs = [this] { return epochMs(); };
        o.autoRefreshToken = false;
        return o;
    }
};

} // namespace velmora::test_support
