/*
 * Spaces session refreshes through one shared record of the in-flight refresh, the last attempt
 * and a block after failure. Each call checks, in order: the failure block, a refresh already
 * running (which it joins), the spacing, and only then starts its own refresh. The result is
 * published through the flight so joiners get the same answer. When a refresh is skipped or fails,
 * the caller gets the session the client already holds.
 */
#include "app/services/auth_refresh_guard.h"

#include "platform/backend/supabase_client.h"

#include "platform/core/shared_flight.h"

#include <optional>

namespace velmora::app {

namespace {

struct GuardState {
    velmora::Clock *clock = nullptr;
    // Set while a refresh runs; joiners share it.
    std::shared_ptr<Flight<backend::AuthResponse>> refreshInFlight;
    // Set when a refresh starts, so a failed attempt also counts for spacing.
    std::optional<qint64> lastRefreshAttemptAt;
    // Set on failure and cleared on success.
    std::optional<qint64> refreshBlockedUntil;

    // The clock is looked up on every call, so setClock takes effect from the next call on.
    velmora::Clock &timeSource() { return clock ? *clock : velmora::Clock::system(); }
};

GuardState &state()
{
    static GuardState s;
    return s;
}

// Makes no request: it uses the client's held session, and the user stays empty when there is
// none.
backend::AuthResponse currentSessionAnswer(backend::SupabaseClient &client)
{
    backend::AuthResponse answer;
    answer.session = client.auth().currentSession();
    if (answer.session)
        answer.user = answer.session->user;
    return answer;
}

} // namespace

void AuthRefreshGuard::setClock(velmora::Clock *clock)
{
    state().clock = clock;
}

QCoro::Task<backend::AuthResponse> AuthRefreshGuard::refreshIfAllowed(backend::SupabaseClient &client, bool force)
{
    GuardState &s = state();
    velmora::Clock &clock = s.timeSource();
    const qint64 now = clock.now();

    // For example, after a failure at 0 an unforced call at 29999 gets the held session, while one
    // at 30000 goes on.
    if (!force && s.refreshBlockedUntil && now < *s.refreshBlockedUntil)
        co_return currentSessionAnswer(client);

    // The join comes before the spacing check, so even a forced call joins a running refresh
    // instead of starting a second one.
    if (auto running = s.refreshInFlight) {
        QCoro::Task<bool> joined = awaitFlight(running, clock, kJoinLimitMs);
        if (co_await std::move(joined) && running->result) {
            // A copy: GCC 12 moves from an lvalue named in co_return, which
            // would empty the answer for the other joiners.
            backend::AuthResponse shared = *running->result;
            co_return shared;
        }
        co_return currentSessionAnswer(client);
    }

    // For example, after an attempt at 10000 an unforced call at 54999 is refused, while one at
    // 55000 starts.
    if (!force && s.lastRefreshAttemptAt && now - *s.lastRefreshAttemptAt < kSpacingMs)
        co_return currentSessionAnswer(client);

    s.lastRefreshAttemptAt = now;
    auto flight = std::make_shared<Flight<backend::AuthResponse>>();
    s.refreshInFlight = flight;

    backend::AuthResponse answer;
    try {
        QCoro::Task<backend::AuthResponse> refresh = client.auth().refreshSession();
        answer = co_await std::move(refresh);
        s.refreshBlockedUntil.reset();
    } catch (...) {
        // The clock is read again, so the block counts from the end of the failed refresh.
        s.refreshBlockedUntil = s.timeSource().now() + kBlockAfterFailureMs;
        try {
            answer = currentSessionAnswer(client);
        } catch (...) {
            // The slot is compared before it is cleared, so a newer flight stored meanwhile is
            // kept.
            if (s.refreshInFlight == flight)
                s.refreshInFlight.reset();
            // Joiners get the exception, then it propagates to this caller.
            flight->fail(std::current_exception());
            throw;
        }
    }
    if (s.refreshInFlight == flight)
        s.refreshInFlight.reset();
    flight->complete(answer);
    backend::AuthResponse result = answer;
    co_return result;
}

} // namespace velmora::app
