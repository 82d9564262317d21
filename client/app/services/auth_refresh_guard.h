#pragma once

// Lets code that is about to write to the backend ask for a fresh session
// without a burst of refresh calls: one refresh at a time (callers that come
// meanwhile join it, each for at most 15 s), at most one unforced refresh
// every 45 s, and none unforced for 30 s after one failed.
//
//   auto answer = co_await AuthRefreshGuard::refreshIfAllowed(SupabaseService::instance().client());
//   if (!answer.session) ...   // still signed out or the session is gone
//
// The state is process-wide and outlives sign-outs.

#include "platform/core/clock.h"

#include <qcoro/qcorotask.h>

namespace velmora::backend {
class SupabaseClient;
struct AuthResponse;
} // namespace velmora::backend

namespace velmora::app {

class AuthRefreshGuard {
public:
    AuthRefreshGuard() = delete;

    // Never throws for a failed refresh: the answer is then the session the
    // client still holds (possibly expired, possibly none) and its user.
    static QCoro::Task<backend::AuthResponse> refreshIfAllowed(backend::SupabaseClient &client, bool force = false);

    // The clock that spaces refreshes and limits joins (the system's unless
    // set; tests set a manual one before the first call).
    static void setClock(velmora::Clock *clock);

    static constexpr int kSpacingMs = 45 * 1000;
    static constexpr int kBlockAfterFailureMs = 30 * 1000;
    static constexpr int kJoinLimitMs = 15 * 1000;
};

} // namespace velmora::app
