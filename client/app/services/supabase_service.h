#pragma once

#include "backend/auth.h"
#include "backend/supabase_client.h"
#include "core/replay_stream.h"

#include <QObject>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace velmora::app {

// The backend session service: owns the process's one backend client. This is
// its start and the accessors the start-up sequence needs; the sign-in
// operations, the session refresh timer and the account summary come with the
// session work.
class SupabaseService : public QObject {
    Q_OBJECT

public:
    static SupabaseService &instance();

    // Idempotent. Creates the backend client with the project URL and the
    // anonymous key of the build settings (VELMORA_BACKEND_URL,
    // VELMORA_ANON_KEY, each overridable from the environment) and restores a
    // stored session. A failure propagates and leaves the service not
    // initialised for the rest of the run.
    QCoro::Task<void> initialize();
    bool isInitialized() const { return m_initialized; }

    // Throws "SupabaseService not initialized. Call initialize() first."
    // unless initialised.
    backend::SupabaseClient &client();
    // The user of the current session; none when not initialised or signed
    // out. Never throws.
    std::optional<backend::User> currentUser() const;
    // The sign-in state stream (latest state at once to a new listener).
    // Throws like client() before initialize.
    ReplayStream<backend::AuthState> &authStateChanges();

    static QString notInitializedMessage()
    {
        return QStringLiteral("SupabaseService not initialized. Call initialize() first.");
    }

private:
    SupabaseService() = default;

    std::unique_ptr<backend::SupabaseClient> m_client;
    bool m_initialized = false;
};

} // namespace velmora::app
