#pragma once

// How the session service is built (the program's own unless set): for the
// program's start-up and for tests, never for screens.

#include "platform/backend/realtime.h"
#include "platform/backend/secret_store.h"
#include "platform/core/clock.h"

#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

namespace velmora::app {

// Everything left unset takes the program's own: the build settings' URL
// and key (environment overrides included), the keychain or its owner-only
// file, the system clock.
struct SupabaseServiceOptions {
    std::optional<QUrl> projectUrl;
    std::optional<QString> anonKey;
    std::shared_ptr<backend::SecretStore> secretStore;
    // Timers (session refresh, browser sign-in time limit), cache ages and
    // the wall clock compared with the token's claims (also the backend
    // client's clock). The system clock when unset.
    Clock *clock = nullptr;
    // The backend client's own automatic refresh (on in the program).
    bool autoRefreshToken = true;
    // Heartbeat, join time limit and the reconnect and rejoin back-off of
    // the realtime channels (their delays run on `clock` unless the options
    // name a clock of their own).
    backend::RealtimeOptions realtime;
};

} // namespace velmora::app
