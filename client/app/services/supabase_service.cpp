/*
 * Implements the session service. initialize() takes the secret store from the options or opens
 * one, builds and starts the backend client, restores any stored session and subscribes
 * onAuthState to the sign-in stream. onAuthState ties the process-wide caches to one account: a
 * state without a session, or a different user id, clears them. The same handler restarts the
 * skew-aware refresh timer after a sign-in or a token refresh. The account summary lives in a
 * function-local SummaryCache that every instance shares; getSharedSudData serves it for 300 s and
 * lets concurrent callers join one request, and performSudRequest keeps its answer only if neither
 * the cache generation nor the user changed meanwhile.
 */
#include "app/services/supabase_service.h"

#include "app/services/supabase_service_options.h"
#include "platform/backend/supabase_client.h"

#include "app/build_settings.h"
#include "platform/core/error.h"
#include "platform/core/json_read.h"
#include "app/services/auth_refresh_guard.h"
#include "app/services/device_service.h"
#include "app/services/in_app_notification_service.h"
#include "platform/core/shared_flight.h"
#include "app/services/transfer_service.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QPointer>

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora::app {

namespace {

// 300 s in milliseconds, compared with differences of clock().now().
constexpr qint64 kSummaryLifetimeMs = 300 * 1000;
// The timer is meant to fire this many seconds before the token's exp.
constexpr qint64 kRefreshLeadSeconds = 30;
// The shortest timer delay, and the shortest token lifetime that gets a timer at all.
constexpr qint64 kMinRefreshDelaySeconds = 10;
// The delay of the single retry after a failed timed refresh.
constexpr qint64 kRefreshRetrySeconds = 30;

// The account summary, process-wide. `generation` moves on at every clear,
// so an answer that arrives after its account signed out is not kept.
struct SummaryCache {
    std::optional<AccountSummary> summary;
    // clock().now() when summary was stored; summary older than kSummaryLifetimeMs by this is
    // stale.
    std::optional<qint64> fetchedAt;
    // The request callers join while it runs; null when none is running.
    std::shared_ptr<Flight<AccountSummary>> inFlight;
    quint64 generation = 0;
};

SummaryCache &summaryCache()
{
    // Built on first use; shared by every SupabaseService instance, not held per object.
    static SummaryCache cache;
    return cache;
}

} // namespace

SupabaseService &SupabaseService::instance()
{
    // Allocated once and never deleted, so the reference stays valid for the life of the process.
    static SupabaseService *service = new SupabaseService;
    return *service;
}

SupabaseService::SupabaseService()
    : SupabaseService(SupabaseServiceOptions{})
{
}

SupabaseService::SupabaseService(SupabaseServiceOptions options, QObject *parent)
    : QObject(parent)
    , m_options(std::make_unique<SupabaseServiceOptions>(std::move(options)))
{
}

SupabaseService::~SupabaseService()
{
    m_authSubscription.cancel();
    cancelRefreshTimer();
}

void SupabaseService::configure(SupabaseServiceOptions options)
{
    if (m_initialized || m_client)
        throw velmora::Error(QStringLiteral("SupabaseService is already initialized"));
    *m_options = std::move(options);
}

Clock &SupabaseService::clock() const
{
    // Without a clock in the options the system clock is used.
    return m_options->clock ? *m_options->clock : Clock::system();
}

qint64 SupabaseService::epochMs() const
{
    return clock().epochMs();
}

QCoro::Task<void> SupabaseService::initialize()
{
    if (m_initialized)
        co_return;
    // A store given in the options is used as is; otherwise the default store is opened.
    std::shared_ptr<backend::SecretStore> store = m_options->secretStore;
    if (!store) {
        const backend::SecretStore::Options storeOptions{};
        QCoro::Task<std::shared_ptr<backend::SecretStore>> opening = backend::SecretStore::open(storeOptions);
        store = co_await std::move(opening);
    }
    backend::SupabaseClientOptions options;
    options.secretStore = std::move(store);
    options.auth.autoRefreshToken = m_options->autoRefreshToken;
    options.auth.persistSession = true;
    // The client reads time through this service's clock, so a clock in the options drives token
    // expiry as well.
    options.auth.clock = [this] { return epochMs(); };
    options.realtime = m_options->realtime;
    if (!options.realtime.clock)
        options.realtime.clock = m_options->clock;
    // Project URL and key fall back to the build settings.
    const QUrl url = m_options->projectUrl.value_or(QUrl(BuildSettings::backendUrl()));
    const QString key = m_options->anonKey.value_or(BuildSettings::anonKey());
    auto client = std::make_unique<backend::SupabaseClient>(url, key, std::move(options));
    QCoro::Task<void> starting = client->initialize();
    co_await std::move(starting);
    // m_client is set only after the client started; if starting throws, nothing is kept and
    // initialize can run again.
    m_client = std::move(client);

    // onAuthState schedules only on signedIn and tokenRefreshed, so a restored session gets its
    // timer here.
    if (auto session = m_client->auth().currentSession())
        scheduleSkewAwareRefresh(*session);
    m_authSubscription = m_client->auth().onAuthStateChange().listen(this, [this](const backend::AuthState &state) {
        onAuthState(state);
    });
    // Set last: every step before it may throw and leave the service uninitialised.
    m_initialized = true;
}

backend::SupabaseClient &SupabaseService::client()
{
    if (!m_initialized || !m_client)
        throw velmora::Error(notInitializedMessage());
    return *m_client;
}

std::optional<backend::User> SupabaseService::currentUser() const
{
    if (!m_initialized || !m_client)
        return std::nullopt;
    // Any exception from the client reads as signed out.
    try {
        return m_client->auth().currentUser();
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<SessionInfo> SupabaseService::currentSession()
{
    const std::optional<backend::Session> session = client().auth().currentSession();
    if (!session)
        return std::nullopt;
    return sessionInfo(*session);
}

QCoro::Task<SignInResult> SupabaseService::refreshSessionIfAllowed(bool force)
{
    QCoro::Task<backend::AuthResponse> refreshing = AuthRefreshGuard::refreshIfAllowed(client(), force);
    const backend::AuthResponse answer = co_await std::move(refreshing);
    co_return signInResult(answer);
}

ReplayStream<backend::AuthState> &SupabaseService::authStateChanges()
{
    return client().auth().onAuthStateChange();
}

AccountSummary AccountSummary::fromJson(const QJsonObject &json)
{
    AccountSummary summary;
    // A section that is missing or null reads as an empty object; one of another kind (e.g.
    // "user_data": 5) also reads as empty but marks the summary not well formed.
    const auto section = [&summary, &json](const char *key) {
        const QJsonValue value = json.value(QLatin1String(key));
        if (!value.isObject() && !value.isUndefined() && !value.isNull())
            summary.well_formed = false;
        return value.toObject();
    };
    const QJsonObject user = section("user_data");
    const QJsonObject security = section("security_data");
    const auto text = [&summary, &user](const char *key) {
        const QJsonValue value = user.value(QLatin1String(key));
        if (!value.isString() && !value.isUndefined() && !value.isNull())
            summary.well_formed = false;
        return value.toString();
    };
    summary.first_name = text("first_name");
    summary.last_name = text("last_name");
    summary.email = text("email");
    summary.country = text("country");
    summary.hear_about = text("hear_about");
    const QJsonValue totp = security.value(QLatin1String("totp_enabled"));
    if (!totp.isBool() && !totp.isUndefined() && !totp.isNull())
        summary.well_formed = false;
    // Only a real JSON true enables it; the string "true" gives false and marks the summary not
    // well formed.
    summary.totp_enabled = totp.isBool() && totp.toBool();
    return summary;
}

SessionUser SessionUser::fromJson(const QJsonObject &json)
{
    // The client library's reads of the user object say what a missing or
    // mistyped value becomes.
    const backend::User user = backend::User::fromJson(json);
    const QJsonObject metadata = user.userMetadata();
    const auto text = [&metadata](const char *key) {
        const QJsonValue value = metadata.value(QLatin1String(key));
        return value.isString() ? value.toString() : QString();
    };
    return SessionUser{user.id(), user.email(), user.emailConfirmedAt(), text("first_name"), text("last_name"), text("hear_about")};
}

namespace {

SessionEvent sessionEvent(backend::AuthChangeEvent event)
{
    switch (event) {
    case backend::AuthChangeEvent::initialSession:
        return SessionEvent::initialSession;
    case backend::AuthChangeEvent::signedIn:
        return SessionEvent::signedIn;
    case backend::AuthChangeEvent::signedOut:
        return SessionEvent::signedOut;
    case backend::AuthChangeEvent::tokenRefreshed:
        return SessionEvent::tokenRefreshed;
    case backend::AuthChangeEvent::userUpdated:
        return SessionEvent::userUpdated;
    case backend::AuthChangeEvent::passwordRecovery:
        return SessionEvent::passwordRecovery;
    case backend::AuthChangeEvent::mfaChallengeVerified:
        return SessionEvent::mfaChallengeVerified;
    }
    // Reached only for a value outside the listed enumerators.
    return SessionEvent::initialSession;
}

} // namespace

std::optional<SessionUser> SupabaseService::signedInUser() const
{
    const std::optional<backend::User> user = currentUser();
    if (!user)
        return std::nullopt;
    return SessionUser::fromJson(user->json);
}

Subscription SupabaseService::listenSessionState(const QObject *context, std::function<void(const SessionState &)> listener)
{
    // Each backend state becomes a SessionState; the user is filled only when the state carries a
    // session.
    auto deliver = [listener = std::move(listener)](const backend::AuthState &state) {
        SessionState shown;
        shown.event = sessionEvent(state.event);
        if (state.session)
            shown.user = SessionUser::fromJson(state.session->user.json);
        listener(shown);
    };
    ReplayStream<backend::AuthState> &states = authStateChanges();
    // With a context the subscription ends when the context does; without one it lasts until
    // cancelled.
    return context ? states.listen(context, std::move(deliver)) : states.listen(std::move(deliver));
}

SessionInfo SupabaseService::sessionInfo(const backend::Session &session)
{
    return SessionInfo{session.expiresAt, SessionUser::fromJson(session.user.json)};
}

SignInResult SupabaseService::signInResult(const backend::AuthResponse &answer)
{
    SignInResult result;
    if (answer.session)
        result.session = sessionInfo(*answer.session);
    if (answer.user)
        result.user = SessionUser::fromJson(answer.user->json);
    return result;
}

void SupabaseService::onAuthState(const backend::AuthState &state)
{
    if (!state.session) {
        cancelRefreshTimer();
        // Whatever ended the session (sign-out here or elsewhere, a refused
        // refresh), the next account must not see this one's data.
        clearAccountCaches();
        // A non-empty id means a session was seen since the last clear.
        const bool hadSession = !m_cachesUserId.isEmpty();
        m_cachesUserId.clear();
        // sessionEnded is emitted only for a signedOut event, after a session, while no sign-out
        // asked for on this computer is running.
        if (hadSession && m_signingOut == 0 && state.event == backend::AuthChangeEvent::signedOut)
            emit sessionEnded();
        return;
    }
    // A sign-in as another account without a sign-out between: the caches
    // still hold the previous account's answers.
    const QString userId = state.session->user.id();
    if (!m_cachesUserId.isEmpty() && m_cachesUserId != userId)
        clearAccountCaches();
    m_cachesUserId = userId;
    // Other events that carry a session leave the running timer alone.
    if (state.event == backend::AuthChangeEvent::signedIn || state.event == backend::AuthChangeEvent::tokenRefreshed)
        scheduleSkewAwareRefresh(*state.session);
}

// ------------------------------------------------------------ refresh timer

std::optional<qint64> SupabaseService::skewAwareRefreshDelay(const QString &accessToken, qint64 nowSeconds)
{
    // Three parts, the middle one base64url (or standard) JSON, padded as needed.
    const auto claims = backend::decodeJwtPayload(accessToken);
    if (!claims)
        return std::nullopt;
    const auto iat = json::optInt(*claims, u"iat");
    const auto exp = json::optInt(*claims, u"exp");
    if (!iat || !exp)
        return std::nullopt;
    // Example: iat 1000, exp 4600 gives lifetime 3600. At now 1000 the delay is 4600-1000-30 =
    // 3570; a local clock far behind (now 0) gives 4570, clamped to 3600; one past expiry gives a
    // negative value, clamped to 10.
    const qint64 lifetime = *exp - *iat;
    // Also keeps the clamp's bounds ordered (10 <= lifetime), which std::clamp requires.
    if (lifetime < kMinRefreshDelaySeconds)
        return std::nullopt;
    return std::clamp(*exp - nowSeconds - kRefreshLeadSeconds, kMinRefreshDelaySeconds, lifetime);
}

void SupabaseService::scheduleSkewAwareRefresh(const backend::Session &session)
{
    cancelRefreshTimer();
    // epochMs() is milliseconds; the JWT claims are seconds.
    const auto delay = skewAwareRefreshDelay(session.accessToken, epochMs() / 1000);
    if (delay)
        startRefreshTimer(*delay, true);
}

void SupabaseService::startRefreshTimer(qint64 delaySeconds, bool retryOnFailure)
{
    cancelRefreshTimer();
    m_refreshTimer = std::make_unique<QObject>();
    m_refreshDelay = delaySeconds;
    // Capped at the largest int, since callAfter takes an int of milliseconds.
    const qint64 ms = std::min<qint64>(delaySeconds * 1000, std::numeric_limits<int>::max());
    QObject *timer = m_refreshTimer.get();
    clock().callAfter(int(ms), timer, [this, timer, retryOnFailure] {
        // Fired: the timer is gone; the refresh's own outcome decides what
        // comes next (a token-refresh event schedules the next timer).
        if (m_refreshTimer.get() == timer) {
            // Released and deleted later because this object is the context of the callback now
            // running.
            m_refreshTimer.release()->deleteLater();
            m_refreshDelay.reset();
        }
        // QPointer lets the coroutine see that the service was destroyed while the refresh was
        // awaited.
        auto body = [](QPointer<SupabaseService> self, bool retry) -> QCoro::Task<void> {
            if (!self || !self->m_client)
                co_return;
            try {
                QCoro::Task<backend::AuthResponse> refresh = self->m_client->auth().refreshSession();
                co_await std::move(refresh);
            } catch (...) {
                // One more try 30 s later, whose outcome nothing watches.
                if (self && retry)
                    self->startRefreshTimer(kRefreshRetrySeconds, false);
            }
        };
        body(QPointer<SupabaseService>(this), retryOnFailure);
    });
}

void SupabaseService::cancelRefreshTimer()
{
    m_refreshTimer.reset();
    m_refreshDelay.reset();
}

std::optional<qint64> SupabaseService::pendingRefreshDelay() const
{
    return m_refreshDelay;
}

// ------------------------------------------------------------ sign-out

namespace {

// Marks a sign-out the user asked for while it runs.
struct SigningOut {
    // Counted rather than flagged, so overlapping sign-outs each keep it raised; the destructor
    // also runs when the sign-out throws.
    explicit SigningOut(int &count) : count(count) { ++count; }
    ~SigningOut() { --count; }
    int &count;
};

} // namespace

QCoro::Task<void> SupabaseService::signOut()
{
    backend::SupabaseClient &backendClient = client();
    {
        // Held only across the request: the signed-out event it triggers finds m_signingOut above
        // zero and does not emit sessionEnded.
        SigningOut marker(m_signingOut);
        // local scope: only this computer's session ends.
        QCoro::Task<void> request = backendClient.auth().signOut(backend::SignOutScope::local);
        co_await std::move(request);
    }
    clearAccountCaches();
}

QCoro::Task<bool> SupabaseService::signOutAllDevices()
{
    // A client() failure before initialize is caught here too and answers false.
    try {
        backend::SupabaseClient &backendClient = client();
        SigningOut marker(m_signingOut);
        QCoro::Task<void> request = backendClient.auth().signOut(backend::SignOutScope::global);
        co_await std::move(request);
    } catch (...) {
        co_return false;
    }
    clearAccountCaches();
    co_return true;
}

// ------------------------------------------------------------ account summary

void SupabaseService::forgetSharedSudData()
{
    SummaryCache &cache = summaryCache();
    cache.summary.reset();
    cache.fetchedAt.reset();
    cache.inFlight.reset();
    // A request still running sees the new generation and does not store its answer; callers
    // joined to it still receive that answer.
    ++cache.generation;
}

void SupabaseService::clearAccountCaches()
{
    forgetSharedSudData();
    DeviceService::clearDeviceListCache();
    DeviceService::clearRegistrationCheckCache();
    TransferService::clearHistoryCache();
    InAppNotificationService::instance().clearCache();
    // Emitted on instance() because this method is static, whichever instance caused the clear.
    emit instance().accountCachesCleared();
}

QCoro::Task<std::optional<AccountSummary>> SupabaseService::getSharedSudData()
{
    SupabaseService &self = instance();
    // Static: reads the signed-in user of instance(), never of another instance.
    if (!self.currentUser())
        co_return std::nullopt;
    SummaryCache &cache = summaryCache();
    const qint64 now = self.clock().now();
    // Example: stored at 1,000,000 ms; at 1,299,999 the difference is under 300,000 and the cache
    // answers; at 1,300,000 a request is made.
    if (cache.summary && cache.fetchedAt && now - *cache.fetchedAt < kSummaryLifetimeMs) {
        // A copy: GCC 12 moves from an lvalue named in co_return.
        std::optional<AccountSummary> cached = cache.summary;
        co_return cached;
    }

    std::shared_ptr<Flight<AccountSummary>> flight = cache.inFlight;
    if (flight) {
        // A joiner waits for the running flight and then reads its result or error below, like its
        // starter.
        QCoro::Task<bool> joined = awaitFlight(flight, self.clock());
        co_await std::move(joined);
    } else {
        flight = std::make_shared<Flight<AccountSummary>>();
        cache.inFlight = flight;
        try {
            QCoro::Task<AccountSummary> request = performSudRequest();
            AccountSummary summary = co_await std::move(request);
            // Reset only if still this flight: a clear or a store may have dropped or replaced it
            // meanwhile.
            if (cache.inFlight == flight)
                cache.inFlight.reset();
            flight->complete(std::move(summary));
        } catch (...) {
            if (cache.inFlight == flight)
                cache.inFlight.reset();
            flight->fail(std::current_exception());
        }
    }
    // The starter fails through the flight as well, so starter and joiners see the same error.
    if (flight->error)
        std::rethrow_exception(flight->error);
    std::optional<AccountSummary> answer = flight->result;
    co_return answer;
}

void SupabaseService::storeSharedSudData(const AccountSummary &summary)
{
    SummaryCache &cache = summaryCache();
    // A request still on its way carries the values from before.
    ++cache.generation;
    cache.inFlight.reset();
    cache.summary = summary;
    cache.fetchedAt = instance().clock().now();
}

QCoro::Task<AccountSummary> SupabaseService::performSudRequest()
{
    SupabaseService &self = instance();
    const auto user = self.currentUser();
    if (!user)
        throw velmora::Error(QStringLiteral("No user"));
    // Taken before the call, to detect a clear or a store that happens while it runs.
    const quint64 generation = summaryCache().generation;
    auto rpc = self.client().rpc(QStringLiteral("sud"));
    QCoro::Task<backend::PostgrestResponse> call = rpc.execute();
    const backend::PostgrestResponse response = co_await std::move(call);
    if (!response.data.isObject())
        throw velmora::Error(QStringLiteral("Invalid SUD RPC response"));
    AccountSummary summary = AccountSummary::fromJson(response.data.toObject());
    SummaryCache &cache = summaryCache();
    // Kept only while the account that asked is still the signed-in one.
    const auto now = self.currentUser();
    // Kept only if nothing cleared or stored the cache and the same user is still signed in; the
    // caller gets the summary either way.
    if (cache.generation == generation && now && now->id() == user->id()) {
        cache.summary = summary;
        cache.fetchedAt = self.clock().now();
    }
    co_return summary;
}

QCoro::Task<void> SupabaseService::reloadAccountUser()
{
    const std::optional<backend::User> held = currentUser();
    if (!held)
        co_return;
    QString fresh;
    try {
        QCoro::Task<SessionUser> reading = fetchCurrentUser();
        fresh = (co_await std::move(reading)).email;
    } catch (...) {
        co_return;   // the server cannot be asked: what is held stays
    }
    const std::optional<backend::User> now = currentUser();
    // An empty address, a sign-out or another account during the read ends the method without
    // changes.
    if (fresh.isEmpty() || !now || now->id() != held->id())
        co_return;
    const bool sessionBehind = now->email() != fresh;
    const SummaryCache &cache = summaryCache();
    // The cached summary may lag behind even when the session already carries the new address.
    const bool summaryBehind = cache.summary && cache.summary->email != fresh;
    if (sessionBehind) {
        // The refreshed session carries the server's user (and its address);
        // through the guard, so it joins a refresh already on its way.
        QCoro::Task<backend::AuthResponse> refreshing = AuthRefreshGuard::refreshIfAllowed(client(), true);
        co_await std::move(refreshing);
    }
    const std::optional<backend::User> after = currentUser();
    // Checked again after the refresh, which may have ended or switched the session.
    if ((sessionBehind || summaryBehind) && after && after->id() == held->id()) {
        forgetSharedSudData();
        emit profileSaved();
    }
}

} // namespace velmora::app
