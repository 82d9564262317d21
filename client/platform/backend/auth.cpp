/*
 * Client for the authentication service's /auth/v1 endpoints that keeps the signed-in session.
 * Impl::request builds each call (bearer is the anonymous key or a user token, JSON body, version
 * header), turns transport failures into AuthRetryableFetchError and error answers into typed
 * errors. Token answers pass through acceptSession, which stores the session before it holds it in
 * memory and announces it on the replay stream. Refreshes and session checks go through
 * SharedFlight so concurrent callers share one request; a session is dropped only when the server
 * refuses it, never on a transport failure.
 */
#include "platform/backend/auth.h"

#include "platform/backend/client_context.h"
#include "platform/backend/secret_store.h"
#include "platform/core/shared_flight.h"
#include "platform/core/json_read.h"
#include "platform/http/http_client.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QTimer>
#include <QUrlQuery>

namespace velmora::backend {

Q_LOGGING_CATEGORY(lcAuth, "velmora.backend.auth")

namespace {

// Sent with every request; an error answer that echoes a value not lower than this (compared as
// bytes) is parsed as a versioned error.
const QByteArray kApiVersionHeader = "X-Supabase-Api-Version";
const QByteArray kApiVersion = "2024-01-01";
// Marks a stored verifier that belongs to a password-recovery mail.
const QString kRecoverySuffix = QStringLiteral("/PASSWORD_RECOVERY");

using Query = QList<QPair<QString, QString>>;

// Sent with sign-up, sign-in and recovery bodies; the captcha token is always null here.
QJsonObject metaSecurity()
{
    return QJsonObject{{QStringLiteral("captcha_token"), QJsonValue::Null}};
}

// Errors after which a refresh token can never work again.
bool endsSession(const AuthError &error)
{
    // Only an AuthApiError with a 4xx status counts; 408 and 429 are temporary. Example: 400 or
    // 401 gives true; 429, 500 or a missing status (read as 0) gives false.
    if (!dynamic_cast<const AuthApiError *>(&error))
        return false;
    const int status = error.status().value_or(0);
    return status >= 400 && status < 500 && status != 408 && status != 429;
}

// The message of a request that got no answer. When the service could not
// be reached (no connection, a dropped connection, no answer in time) it says
// so in words callers look for ("Network request failed: " and the
// transport's own detail); a cancelled or malformed request keeps its text.
QString fetchFailureMessage(const http::HttpError &error)
{
    switch (error.kind()) {
    case http::HttpError::Kind::Connect:
    case http::HttpError::Kind::Timeout:
    case http::HttpError::Kind::Network:
        return QStringLiteral("Network request failed: ") + error.message();
    default:
        return error.message();
    }
}

} // namespace

// Private state of AuthClient; q points back so internal steps (doConfirm, accessToken) go through
// the public getSession, refreshSession and getUser and share their flights and stream.
struct AuthClient::Impl {
    AuthClient *q = nullptr;
    std::shared_ptr<ClientContext> ctx;
    std::shared_ptr<SecretStore> store;
    AuthOptions opt;
    QString storageKey;
    std::optional<Session> session;
    ReplayStream<AuthState> stream;
    QTimer tickTimer;
    // Joins concurrent refreshes into one grant request, so the refresh token, which the server
    // may rotate, is sent once.
    SharedFlight<AuthResponse> refreshFlight;
    SharedFlight<bool> confirmFlight;
    // Keeps timer ticks from starting a second refresh while one is still awaited.
    bool tickRunning = false;

    // Integer division truncates: 1 999 ms counts as second 1.
    qint64 nowSeconds() const { return q->nowMs() / 1000; }

    QUrl url(const QString &path, const Query &query) const
    {
        return ctx->endpoint(QStringLiteral("/auth/v1") + path, query);
    }

    // One request to the authentication service. `jwt` empty: the anonymous
    // key is the bearer. Answers the decoded body (null when empty).
    QCoro::Task<QJsonValue> request(QByteArray method, QString path, Query query, std::optional<QJsonObject> body,
                                    QString jwt)
    {
        http::Request req;
        req.method = method;
        req.url = url(path, query);
        // The anonymous key is the bearer whenever no user token is given.
        req.headers = ctx->headersWithBearer(jwt.isEmpty() ? ctx->anonKey() : jwt);
        req.headers.emplaceBack(kApiVersionHeader, kApiVersion);
        if (body) {
            req.headers.emplaceBack("Content-Type", "application/json;charset=UTF-8");
            req.body = QJsonDocument(*body).toJson(QJsonDocument::Compact);
        }
        http::Response resp;
        try {
            resp = co_await http::HttpClient::instance().send(std::move(req));
        } catch (const http::HttpError &e) {
            throw AuthRetryableFetchError(fetchFailureMessage(e));
        }
        if (!resp.isSuccess()) {
            const QByteArray echoed = resp.header(kApiVersionHeader);
            // raise() throws the typed error, so a failed answer never reaches the body parsing
            // below.
            const bool versioned = !echoed.isEmpty() && echoed >= kApiVersion;
            authErrorFromResponse(resp.status, resp.body, versioned, resp.header("x-sb-error-code"))->raise();
        }
        // An empty or whitespace-only body (for example a logout answer) yields a null value
        // rather than a parse error.
        if (resp.body.trimmed().isEmpty())
            co_return QJsonValue();
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(resp.body, &err);
        // An unreadable body becomes an AuthApiError carrying the answer's status.
        if (err.error != QJsonParseError::NoError)
            throw AuthApiError(QStringLiteral("Unexpected answer from the authentication service"), resp.status);
        co_return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    }

    // A request on behalf of the signed-in user (the current session's
    // token, refreshed first when close to expiry).
    QCoro::Task<QJsonValue> userRequest(QByteArray method, QString path, Query query, std::optional<QJsonObject> body,
                                        QString jwt = {})
    {
        // Only when the session's own token is used may a "gone" refusal drop the session; an
        // explicit jwt belongs to another caller.
        const bool own = jwt.isEmpty();
        if (own)
            jwt = co_await accessToken();
        QJsonValue answer;
        // The exception is kept and rethrown after the handler because co_await is not allowed
        // inside a catch block, and endSessionOf must be awaited.
        std::exception_ptr failure;
        bool gone = false;
        try {
            answer = co_await request(method, path, query, body, jwt);
        } catch (const AuthApiError &e) {
            failure = std::current_exception();
            gone = own && sessionIsGone(e);
        }
        if (failure) {
            if (gone)
                co_await endSessionOf(jwt);
            std::rethrow_exception(failure);
        }
        co_return answer;
    }

    // The server no longer knows the session (signed out elsewhere, ended by
    // a stronger sign-in, or the account is gone): it can never work again.
    static bool sessionIsGone(const AuthApiError &e)
    {
        return e.code() == QLatin1String("session_not_found") || e.code() == QLatin1String("user_not_found");
    }

    // Drops the session that `jwt` belongs to, unless another sign-in or a
    // refresh replaced it meanwhile.
    QCoro::Task<void> endSessionOf(QString jwt)
    {
        // Comparing the access token keeps a session that a refresh or sign-in replaced during the
        // request.
        if (!session || session->accessToken != jwt)
            co_return;
        co_await removeSession();
        emitState(AuthChangeEvent::signedOut);
    }

    // POST /token?grant_type=<grantType> with the anonymous key.
    QCoro::Task<QJsonValue> grant(QString grantType, QJsonObject body)
    {
        Query query;
        query.emplaceBack(QStringLiteral("grant_type"), grantType);
        co_return co_await request("POST", QStringLiteral("/token"), query, body, QString());
    }

    // ---- persistence

    QCoro::Task<void> persist(const Session &s)
    {
        // Without persistence or a store the session lives only in memory.
        if (!opt.persistSession || !store)
            co_return;
        try {
            co_await store->write(storageKey, QString::fromUtf8(QJsonDocument(s.toJson()).toJson(QJsonDocument::Compact)));
        } catch (const std::exception &) {
            // The tokens stay usable in memory; only a restart loses them.
            qCWarning(lcAuth) << "could not store the session";
        }
    }

    QCoro::Task<void> forgetStored()
    {
        if (!store)
            co_return;
        try {
            if (opt.persistSession)
                co_await store->remove(storageKey);
            // The code verifier is removed even when sessions are not persisted, which also
            // discards a pending PKCE flow's verifier.
            co_await store->remove(opt.codeVerifierKey);
        } catch (const std::exception &) {
            qCWarning(lcAuth) << "could not clear the stored session";
        }
    }

    // The new session is stored before anything can use it.
    QCoro::Task<void> saveSession(Session s)
    {
        co_await persist(s);
        session = std::move(s);
    }

    QCoro::Task<void> removeSession()
    {
        // Memory is cleared before the store is awaited, so callers running during that await
        // already see no session.
        session.reset();
        co_await forgetStored();
    }

    // Snapshots the session as it is now; after removeSession the event carries no session.
    void emitState(AuthChangeEvent event) { stream.add(AuthState{event, session}); }

    QCoro::Task<std::optional<QString>> takeVerifier()
    {
        if (!store)
            co_return std::nullopt;
        std::optional<QString> v;
        try {
            // Read-then-remove makes a verifier single-use; if the read succeeds and the remove
            // throws, the read value is still answered; if the read throws, nullopt is.
            v = co_await store->read(opt.codeVerifierKey);
            co_await store->remove(opt.codeVerifierKey);
        } catch (const std::exception &) {
        }
        co_return v;
    }

    // A fresh verifier stored for the flow that is about to start; answers
    // its S256 challenge.
    QCoro::Task<QString> newChallenge(bool recovery)
    {
        // Callers that check the store first skip PKCE instead; getOAuthSignInUrl does not, so it
        // throws without a store.
        if (!store)
            throw AuthError(QStringLiteral("PKCE needs a secret store for the code verifier"));
        const QString verifier = pkce::generateVerifier();
        // Chosen outside the co_await: GCC 12 evaluates both arms of a
        // conditional inside one and destroys a temporary twice.
        const QString stored = recovery ? verifier + kRecoverySuffix : verifier;
        // The stored value carries the recovery suffix, but the challenge is computed from the
        // bare verifier, matching what exchangeCodeForSession sends after stripping it.
        co_await store->write(opt.codeVerifierKey, stored);
        co_return pkce::challengeS256(verifier);
    }

    // Reads a token-grant answer; stores and announces the session.
    QCoro::Task<AuthResponse> acceptSession(const QJsonValue &answer, AuthChangeEvent event)
    {
        AuthResponse res;
        const QJsonObject o = answer.toObject();
        // Three shapes: a full session is stored and announced; otherwise a "user" object or a
        // top-level "id" yields only the user, with no event; anything else yields an empty
        // response.
        auto s = Session::fromJson(o, nowSeconds());
        if (s) {
            res.session = s;
            res.user = s->user;
            co_await saveSession(*s);
            emitState(event);
        } else if (auto userObj = json::optObject(o, u"user")) {
            res.user = User{*userObj};
        } else if (json::optString(o, u"id")) {
            res.user = User{o};
        }
        co_return res;
    }

    QCoro::Task<AuthResponse> doRefresh(QString refreshToken)
    {
        QJsonValue answer;
        std::exception_ptr failure;
        bool fatal = false;
        try {
            QJsonObject body;
            body.insert(QStringLiteral("refresh_token"), refreshToken);
            answer = co_await grant(QStringLiteral("refresh_token"), body);
        } catch (const AuthError &e) {
            failure = std::current_exception();
            // Decided inside the handler, where the typed error is still available; the session
            // itself is dropped after it.
            fatal = endsSession(e);
        }
        if (failure) {
            // Only a refusal ends the session, and only the one this token
            // belongs to (another sign-in may have replaced it meanwhile).
            if (fatal && session && session->refreshToken == refreshToken) {
                co_await removeSession();
                emitState(AuthChangeEvent::signedOut);
            }
            std::rethrow_exception(failure);
        }
        // A success answer without a session is thrown after the failure handling, so it never
        // drops the session.
        auto s = Session::fromJson(answer.toObject(), nowSeconds());
        if (!s)
            throw AuthApiError(QStringLiteral("The refresh answer carried no session"), 200);
        co_await saveSession(*s);
        emitState(AuthChangeEvent::tokenRefreshed);
        co_return AuthResponse{s, s->user};
    }

    // Whether the session a service refused still exists on the server; a
    // session it no longer knows is dropped on the way.
    QCoro::Task<bool> doConfirm(QString refusedToken)
    {
        // A refusal of a token already replaced says nothing about the current session; answer
        // without asking the server.
        if (!session || session->accessToken != refusedToken)
            co_return session.has_value();
        // A margin of 0 asks whether the token has already expired; an expired token's refusal
        // cannot show the session is gone, so only the refresh can decide.
        const bool expired = session->expiresWithin(nowSeconds(), 0);
        try {
            if (expired) {
                // Only the refresh can tell; a refusal of it ends the session.
                QCoro::Task<AuthResponse> refreshing = q->refreshSession();
                co_await std::move(refreshing);
            } else {
                QCoro::Task<User> asking = q->getUser();
                co_await std::move(asking);
            }
        } catch (const AuthError &) {
            // Ended on the way when the server refused it; a failure in
            // transport keeps the session for the next try.
        }
        // True unless doRefresh or getUser's endSessionOf dropped the session on the way.
        co_return session.has_value();
    }

    // The current session's access token, refreshed when close to expiry.
    QCoro::Task<QString> accessToken()
    {
        // Goes through getSession so a token close to expiry is refreshed before use.
        auto s = co_await q->getSession();
        if (!s)
            throw AuthSessionMissingError();
        co_return s->accessToken;
    }
};

AuthClient::AuthClient(std::shared_ptr<ClientContext> context, std::shared_ptr<SecretStore> store, AuthOptions options,
                       QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Impl>())
{
    d->q = this;
    d->ctx = std::move(context);
    d->store = std::move(store);
    d->opt = std::move(options);
    // The default key embeds the project reference: for "abc" it is "sb-abc-auth-token".
    d->storageKey = d->opt.storageKey.isEmpty()
        ? QStringLiteral("sb-%1-auth-token").arg(d->ctx->projectRef())
        : d->opt.storageKey;
    // The interval is set here, but the timer only runs after startAutoRefresh.
    d->tickTimer.setInterval(d->opt.autoRefreshTickMs);
    connect(&d->tickTimer, &QTimer::timeout, this, [this] { autoRefreshTick(); });
}

AuthClient::~AuthClient() = default;

qint64 AuthClient::nowMs() const
{
    // An injected clock in milliseconds replaces the wall clock.
    return d->opt.clock ? d->opt.clock() : QDateTime::currentMSecsSinceEpoch();
}

std::optional<Session> AuthClient::currentSession() const { return d->session; }

std::optional<QString> AuthClient::currentAccessToken() const
{
    // An empty access token counts as no token.
    if (!d->session || d->session->accessToken.isEmpty())
        return std::nullopt;
    return d->session->accessToken;
}

std::optional<User> AuthClient::currentUser() const
{
    if (!d->session)
        return std::nullopt;
    return d->session->user;
}

ReplayStream<AuthState> &AuthClient::onAuthStateChange() { return d->stream; }

const QString &AuthClient::storageKey() const { return d->storageKey; }

// Order: read the stored session, keep it or clear it, announce initialSession (with no session
// when nothing usable was stored), start a refresh if it is close to expiry, then start the timer.
// A failed read is logged and treated as nothing stored.
QCoro::Task<void> AuthClient::initialize()
{
    std::optional<QString> stored;
    if (d->opt.persistSession && d->store) {
        try {
            stored = co_await d->store->read(d->storageKey);
        } catch (const std::exception &) {
            qCWarning(lcAuth) << "could not read the stored session";
        }
    }
    if (stored) {
        const QJsonDocument doc = QJsonDocument::fromJson(stored->toUtf8());
        std::optional<Session> s;
        // A stored value is usable only with both tokens and expires_at.
        if (doc.isObject() && json::optInt(doc.object(), u"expires_at"))
            s = Session::fromJson(doc.object(), d->nowSeconds());
        if (s) {
            d->session = s;
        } else {
            // Clearing also removes the code verifier along with the unusable value.
            co_await d->forgetStored();
        }
    }
    d->emitState(AuthChangeEvent::initialSession);

    if (d->session && d->session->expiresWithin(d->nowSeconds(), d->opt.refreshMarginSeconds)) {
        // Recover in the background; a transport failure keeps the session
        // for the next try, a refusal drops it (signedOut).
        [](AuthClient *self) -> QCoro::Task<void> {
            QPointer<AuthClient> guard(self);
            try {
                co_await self->refreshSession();
            } catch (const std::exception &) {
            }
        }(this);
    }
    if (d->opt.autoRefreshToken)
        startAutoRefresh();
}

QCoro::Task<std::optional<Session>> AuthClient::getSession()
{
    // Three paths: no session answers nullopt; one close to expiry is refreshed and its failure
    // reaches the caller; otherwise any refresh under way is joined and its failure swallowed.
    if (!d->session)
        co_return std::nullopt;
    const bool expiring = d->session->expiresWithin(d->nowSeconds(), d->opt.refreshMarginSeconds);
    if (expiring) {
        AuthResponse res = co_await refreshSession();
        co_return res.session;
    }
    if (d->refreshFlight.running()) {
        // A refresh is rotating the tokens right now: answer what it leaves
        // behind, not the tokens it is about to replace. Its failure is not
        // this caller's (the session did not need it): a retryable one keeps
        // the session, a refusal has already dropped it.
        QPointer<AuthClient> guard(this);
        try {
            AuthResponse joined = co_await refreshSession();
            Q_UNUSED(joined);
        } catch (const AuthError &) {
        }
        // The client was destroyed during the await; d must not be touched.
        if (!guard)
            co_return std::nullopt;
    }
    // A copy: GCC 12 moves from an lvalue named in co_return.
    std::optional<Session> current = d->session;
    co_return current;
}

QCoro::Task<AuthResponse> AuthClient::signUp(QString email, QString password, QJsonObject data, QString emailRedirectTo)
{
    QJsonObject body{{QStringLiteral("email"), email},
                     {QStringLiteral("password"), password},
                     {QStringLiteral("data"), data},
                     {QStringLiteral("gotrue_meta_security"), metaSecurity()}};
    // PKCE only with a store; without one the request carries no challenge.
    if (d->store) {
        body.insert(QStringLiteral("code_challenge"), co_await d->newChallenge(false));
        body.insert(QStringLiteral("code_challenge_method"), QStringLiteral("s256"));
    }
    Query query;
    if (!emailRedirectTo.isEmpty())
        query.emplaceBack(QStringLiteral("redirect_to"), emailRedirectTo);
    const QJsonValue answer = co_await d->request("POST", QStringLiteral("/signup"), query, body, QString());
    // When the answer holds no session, no signedIn event is emitted.
    co_return co_await d->acceptSession(answer, AuthChangeEvent::signedIn);
}

QCoro::Task<AuthResponse> AuthClient::signInWithPassword(QString email, QString password)
{
    QJsonObject body;
    body.insert(QStringLiteral("email"), email);
    body.insert(QStringLiteral("password"), password);
    body.insert(QStringLiteral("gotrue_meta_security"), metaSecurity());
    // Proves the password with a separate grant; the answer is never accepted, so the current
    // session stays as it is.
    const QJsonValue answer = co_await d->grant(QStringLiteral("password"), body);
    co_return co_await d->acceptSession(answer, AuthChangeEvent::signedIn);
}

QCoro::Task<void> AuthClient::verifyPassword(QString email, QString password)
{
    QJsonObject body;
    body.insert(QStringLiteral("email"), email);
    body.insert(QStringLiteral("password"), password);
    body.insert(QStringLiteral("gotrue_meta_security"), metaSecurity());
    const QJsonValue answer = co_await d->grant(QStringLiteral("password"), body);
    const QString proofToken = answer.toObject().value(QStringLiteral("access_token")).toString();
    // An answer without a token left no proof session to end.
    if (proofToken.isEmpty())
        co_return;
    try {
        Query query;
        query.emplaceBack(QStringLiteral("scope"), QStringLiteral("local"));
        // Logs out the proof session with its own token and scope local, leaving the user's other
        // sessions alone.
        co_await d->request("POST", QStringLiteral("/logout"), query, std::nullopt, proofToken);
    } catch (...) {
        // The proof's own session only; it expires on its own.
    }
}

QCoro::Task<AuthResponse> AuthClient::signInWithIdToken(QString provider, QString idToken, QString nonce, QString accessToken)
{
    QJsonObject body{{QStringLiteral("provider"), provider},
                     {QStringLiteral("id_token"), idToken},
                     {QStringLiteral("gotrue_meta_security"), metaSecurity()}};
    if (!nonce.isEmpty())
        body.insert(QStringLiteral("nonce"), nonce);
    if (!accessToken.isEmpty())
        body.insert(QStringLiteral("access_token"), accessToken);
    // nonce and access_token are sent only when given.
    const QJsonValue answer = co_await d->grant(QStringLiteral("id_token"), body);
    co_return co_await d->acceptSession(answer, AuthChangeEvent::signedIn);
}

QCoro::Task<QUrl> AuthClient::getOAuthSignInUrl(QString provider, QString redirectTo, QString scopes,
                                                QList<QPair<QString, QString>> queryParams)
{
    Query query{{QStringLiteral("provider"), provider}};
    if (!redirectTo.isEmpty())
        query.emplaceBack(QStringLiteral("redirect_to"), redirectTo);
    if (!scopes.isEmpty())
        query.emplaceBack(QStringLiteral("scopes"), scopes);
    // Only the URL is built; the verifier stored here is taken later by exchangeCodeForSession.
    query.emplaceBack(QStringLiteral("code_challenge"), co_await d->newChallenge(false));
    query.emplaceBack(QStringLiteral("code_challenge_method"), QStringLiteral("s256"));
    // Caller parameters come after the built ones and can repeat their keys.
    query.append(queryParams);
    co_return d->url(QStringLiteral("/authorize"), query);
}

QCoro::Task<AuthResponse> AuthClient::exchangeCodeForSession(QString authCode)
{
    // The verifier is removed before the grant, so a failed exchange cannot be retried with it.
    const std::optional<QString> stored = co_await d->takeVerifier();
    if (!stored || stored->isEmpty())
        throw AuthError(QStringLiteral("PKCE code verifier not found in storage."));
    QString verifier = *stored;
    bool recovery = false;
    // Example: stored "xyz/PASSWORD_RECOVERY" sends verifier "xyz" and announces passwordRecovery.
    if (verifier.endsWith(kRecoverySuffix)) {
        verifier.chop(kRecoverySuffix.size());
        recovery = true;
    }
    QJsonObject body;
    body.insert(QStringLiteral("auth_code"), authCode);
    body.insert(QStringLiteral("code_verifier"), verifier);
    const QJsonValue answer = co_await d->grant(QStringLiteral("pkce"), body);
    co_return co_await d->acceptSession(answer, recovery ? AuthChangeEvent::passwordRecovery : AuthChangeEvent::signedIn);
}

QCoro::Task<AuthResponse> AuthClient::getSessionFromUrl(QUrl url)
{
    QUrlQuery params(url.query(QUrl::FullyEncoded));
    const QUrlQuery fragment(url.fragment(QUrl::FullyEncoded));
    // Fragment items are added only under keys the query lacks, so the query wins on duplicates.
    for (const auto &[k, v] : fragment.queryItems(QUrl::FullyEncoded)) {
        if (!params.hasQueryItem(k))
            params.addQueryItem(k, v);
    }
    // Form encoding: "+" is a blank.
    auto value = [&params](const char *key) {
        QByteArray raw = params.queryItemValue(QLatin1String(key), QUrl::FullyEncoded).toLatin1();
        // Example: "a+b%21" decodes to "a b!".
        return QUrl::fromPercentEncoding(raw.replace('+', "%20"));
    };
    // Any error key in the address means the flow failed; its description, then its error name,
    // then a fixed text becomes the message.
    if (params.hasQueryItem(QStringLiteral("error")) || params.hasQueryItem(QStringLiteral("error_description"))
        || params.hasQueryItem(QStringLiteral("error_code"))) {
        QString message = value("error_description");
        if (message.isEmpty())
            message = value("error");
        if (message.isEmpty())
            message = QStringLiteral("Sign-in failed");
        throw AuthError(message, std::nullopt, value("error_code"));
    }
    // A code means PKCE; otherwise the tokens must be in the address itself.
    if (params.hasQueryItem(QStringLiteral("code")))
        co_return co_await exchangeCodeForSession(value("code"));

    const QString accessToken = value("access_token");
    const QString refreshToken = value("refresh_token");
    if (accessToken.isEmpty() || refreshToken.isEmpty())
        throw AuthError(QStringLiteral("No code or session found in the address"));
    // The given token is checked with the server first; being explicit, a refusal here never
    // touches the current session.
    const User user = co_await getUser(accessToken);
    QJsonObject o{{QStringLiteral("access_token"), accessToken},
                  {QStringLiteral("refresh_token"), refreshToken},
                  {QStringLiteral("token_type"), value("token_type")},
                  {QStringLiteral("user"), user.json}};
    // Only numeric expiry values are kept; a non-numeric one is dropped.
    for (const char *key : {"expires_in", "expires_at"}) {
        bool ok = false;
        const qint64 n = value(key).toLongLong(&ok);
        if (ok)
            o.insert(QLatin1String(key), n);
    }
    if (!value("provider_token").isEmpty())
        o.insert(QStringLiteral("provider_token"), value("provider_token"));
    const bool recovery = value("type") == QLatin1String("recovery");
    auto res = co_await d->acceptSession(o, recovery ? AuthChangeEvent::passwordRecovery : AuthChangeEvent::signedIn);
    // Thrown when Session::fromJson rejects the object built from the address.
    if (!res.session)
        throw AuthError(QStringLiteral("No code or session found in the address"));
    co_return res;
}

QCoro::Task<void> AuthClient::resetPasswordForEmail(QString email, QString redirectTo)
{
    QJsonObject body{{QStringLiteral("email"), email}, {QStringLiteral("gotrue_meta_security"), metaSecurity()}};
    if (d->store) {
        // true marks the stored verifier as a recovery one, which later turns the exchange's event
        // into passwordRecovery.
        body.insert(QStringLiteral("code_challenge"), co_await d->newChallenge(true));
        body.insert(QStringLiteral("code_challenge_method"), QStringLiteral("s256"));
    }
    Query query;
    if (!redirectTo.isEmpty())
        query.emplaceBack(QStringLiteral("redirect_to"), redirectTo);
    co_await d->request("POST", QStringLiteral("/recover"), query, body, QString());
}

QCoro::Task<void> AuthClient::resend(ResendType type, QString email, QString emailRedirectTo)
{
    const QJsonObject body{
        {QStringLiteral("type"), type == ResendType::signup ? QStringLiteral("signup") : QStringLiteral("email_change")},
        {QStringLiteral("email"), email},
        {QStringLiteral("gotrue_meta_security"), metaSecurity()}};
    Query query;
    if (!emailRedirectTo.isEmpty())
        query.emplaceBack(QStringLiteral("redirect_to"), emailRedirectTo);
    co_await d->request("POST", QStringLiteral("/resend"), query, body, QString());
}

QCoro::Task<User> AuthClient::getUser(QString jwt)
{
    const bool own = jwt.isEmpty();
    if (own)
        jwt = co_await d->accessToken();
    QJsonValue answer;
    std::exception_ptr failure;
    bool sessionGone = false;
    try {
        answer = co_await d->request("GET", QStringLiteral("/user"), Query(), std::nullopt, jwt);
    } catch (const AuthApiError &e) {
        failure = std::current_exception();
        sessionGone = Impl::sessionIsGone(e);
    }
    if (failure) {
        // Only the session's own token can drop the session; the error is rethrown either way.
        if (own && sessionGone)
            co_await d->endSessionOf(jwt);
        std::rethrow_exception(failure);
    }
    co_return User{answer.toObject()};
}

QCoro::Task<bool> AuthClient::confirmSession(QString refusedToken)
{
    // The same check as doConfirm's, done here so a stale token answers at once without joining a
    // flight.
    if (!d->session || d->session->accessToken != refusedToken)
        co_return d->session.has_value();
    Impl *impl = d.get();
    // Named, not a temporary inside the co_await (see refreshSession).
    auto start = [impl, refusedToken]() { return impl->doConfirm(refusedToken); };
    // A check already under way is joined, so several services refusing the same token cause one
    // server check.
    QCoro::Task<bool> flight = d->confirmFlight.join(start);
    const bool kept = co_await std::move(flight);
    co_return kept;
}

QCoro::Task<User> AuthClient::updateUser(UserAttributes attributes, QString emailRedirectTo)
{
    QJsonObject body;
    // Only attributes that are set go into the body; absent ones are left unchanged.
    if (attributes.email)
        body.insert(QStringLiteral("email"), *attributes.email);
    if (attributes.password)
        body.insert(QStringLiteral("password"), *attributes.password);
    if (attributes.phone)
        body.insert(QStringLiteral("phone"), *attributes.phone);
    if (attributes.nonce)
        body.insert(QStringLiteral("nonce"), *attributes.nonce);
    if (attributes.currentPassword)
        body.insert(QStringLiteral("current_password"), *attributes.currentPassword);
    if (attributes.data)
        body.insert(QStringLiteral("data"), *attributes.data);
    // A challenge is added only when the email changes and a store exists.
    if (attributes.email && d->store) {
        body.insert(QStringLiteral("code_challenge"), co_await d->newChallenge(false));
        body.insert(QStringLiteral("code_challenge_method"), QStringLiteral("s256"));
    }
    Query query;
    if (!emailRedirectTo.isEmpty())
        query.emplaceBack(QStringLiteral("redirect_to"), emailRedirectTo);
    const QJsonValue answer = co_await d->userRequest("PUT", QStringLiteral("/user"), query, body);
    User user{answer.toObject()};
    // The answer replaces the session's user only when the ids match, then it is stored and
    // userUpdated announced.
    if (d->session && d->session->user.id() == user.id()) {
        Session s = *d->session;
        s.user = user;
        co_await d->saveSession(s);
        d->emitState(AuthChangeEvent::userUpdated);
    }
    co_return user;
}

QCoro::Task<AuthResponse> AuthClient::setSession(QString accessToken, QString refreshToken)
{
    if (accessToken.isEmpty() || refreshToken.isEmpty())
        throw AuthSessionMissingError();
    const auto claims = decodeJwtPayload(accessToken);
    const auto exp = claims ? json::optInt(*claims, u"exp") : std::nullopt;
    // An access token without a readable exp, or already expired, is ignored: the session comes
    // from refreshing with the given refresh token.
    if (!exp || *exp <= d->nowSeconds())
        co_return co_await refreshSession(refreshToken);
    const User user = co_await getUser(accessToken);
    // expires_in counts from now: exp 1 000 100 at now 1 000 000 gives 100.
    const QJsonObject o{{QStringLiteral("access_token"), accessToken},
                        {QStringLiteral("refresh_token"), refreshToken},
                        {QStringLiteral("token_type"), QStringLiteral("bearer")},
                        {QStringLiteral("expires_in"), *exp - d->nowSeconds()},
                        {QStringLiteral("expires_at"), *exp},
                        {QStringLiteral("user"), user.json}};
    co_return co_await d->acceptSession(o, AuthChangeEvent::signedIn);
}

QCoro::Task<AuthResponse> AuthClient::refreshSession(QString refreshToken)
{
    if (refreshToken.isEmpty()) {
        if (!d->session)
            throw AuthSessionMissingError();
        // An explicit token is refreshed as given; otherwise the current session's token is used.
        refreshToken = d->session->refreshToken;
    }
    Impl *impl = d.get();
    // Named, not a temporary inside the co_await: GCC 12 destroys a closure
    // temporary of a co_await expression twice, which released the captured
    // token's text once too often (heap corruption with joined refreshes).
    auto start = [impl, refreshToken]() { return impl->doRefresh(refreshToken); };
    // Joined through refreshFlight, so concurrent callers await one grant.
    QCoro::Task<AuthResponse> flight = d->refreshFlight.join(start);
    AuthResponse res = co_await std::move(flight);
    co_return res;
}

QCoro::Task<void> AuthClient::signOut(SignOutScope scope)
{
    // The session is copied first because removeSession clears it before the logout request needs
    // its token.
    const std::optional<Session> s = d->session;
    // Except for scope others, local state is cleared before the server is asked, so signing out
    // locally cannot fail on a network error.
    if (scope != SignOutScope::others) {
        co_await d->removeSession();
        d->emitState(AuthChangeEvent::signedOut);
    }
    if (!s)
        co_return;
    const QString scopeText = scope == SignOutScope::global ? QStringLiteral("global")
        : scope == SignOutScope::local                      ? QStringLiteral("local")
                                                            : QStringLiteral("others");
    try {
        Query query;
        query.emplaceBack(QStringLiteral("scope"), scopeText);
        co_await d->request("POST", QStringLiteral("/logout"), query, std::nullopt,
                            s->accessToken);
    } catch (const AuthApiError &e) {
        const int status = e.status().value_or(0);
        // The session is already gone on the server (or never was valid).
        if (status == 401 || status == 403 || status == 404)
            co_return;
        throw;
    }
}

// ---- authenticator factors

QCoro::Task<QJsonObject> AuthClient::mfaEnroll(QString friendlyName, QString issuer)
{
    // Only authenticator-app factors (totp) are enrolled here.
    QJsonObject body{{QStringLiteral("factor_type"), QStringLiteral("totp")}};
    if (!friendlyName.isEmpty())
        body.insert(QStringLiteral("friendly_name"), friendlyName);
    if (!issuer.isEmpty())
        body.insert(QStringLiteral("issuer"), issuer);
    const QJsonValue answer = co_await d->userRequest("POST", QStringLiteral("/factors"), Query(), body);
    co_return answer.toObject();
}

static QString factorPath(const QString &factorId, const char *suffix = "")
{
    // The id is percent-encoded so it stays one path segment: "a/b" gives "/factors/a%2Fb".
    return QStringLiteral("/factors/") + QString::fromLatin1(QUrl::toPercentEncoding(factorId)) + QLatin1String(suffix);
}

QCoro::Task<QJsonObject> AuthClient::mfaChallenge(QString factorId)
{
    // An empty object, not nullopt, so the request carries a JSON body and content type.
    const QJsonValue answer = co_await d->userRequest("POST", factorPath(factorId, "/challenge"), Query(), QJsonObject());
    co_return answer.toObject();
}

QCoro::Task<AuthResponse> AuthClient::mfaVerify(QString factorId, QString challengeId, QString code)
{
    QJsonObject body;
    body.insert(QStringLiteral("challenge_id"), challengeId);
    body.insert(QStringLiteral("code"), code);
    const QJsonValue answer = co_await d->userRequest("POST", factorPath(factorId, "/verify"), Query(), body);
    // The refresh token held before is dead now: keep this answer at once.
    co_return co_await d->acceptSession(answer, AuthChangeEvent::mfaChallengeVerified);
}

QCoro::Task<AuthResponse> AuthClient::mfaChallengeAndVerify(QString factorId, QString code)
{
    const QJsonObject challenge = co_await mfaChallenge(factorId);
    // The new challenge's id feeds the verification.
    co_return co_await mfaVerify(factorId, json::readString(challenge, u"id"), code);
}

QCoro::Task<QJsonObject> AuthClient::mfaUnenroll(QString factorId)
{
    const QJsonValue answer = co_await d->userRequest("DELETE", factorPath(factorId), Query(), std::nullopt);
    co_return answer.toObject();
}

QCoro::Task<QJsonArray> AuthClient::mfaListFactors()
{
    // The factors come from a fresh getUser, not from the stored session's user.
    const User user = co_await getUser();
    co_return user.factors();
}

QCoro::Task<http::Response> AuthClient::factorEndpoint(QByteArray method, QString path, std::optional<QJsonObject> body)
{
    // Uses the current token as is, without the refresh getSession would do.
    const std::optional<QString> token = currentAccessToken();
    if (!token)
        throw velmora::Error(QStringLiteral("Not authenticated"));
    QByteArray apikey = d->ctx->anonKey().toUtf8();
    // An apikey among the base headers overrides the anonymous key.
    for (const http::Header &h : d->ctx->baseHeaders())
        if (h.first.compare("apikey", Qt::CaseInsensitive) == 0)
            apikey = h.second;
    http::Request request;
    request.method = method;
    // Built from the project URL directly, with any trailing slash removed, not through the
    // context's endpoint.
    request.url = QUrl(d->ctx->projectUrl().toString(QUrl::StripTrailingSlash) + QStringLiteral("/auth/v1") + path);
    request.headers = {{"Content-Type", "application/json"}, {"apikey", apikey}, {"Authorization", "Bearer " + token->toUtf8()}};
    if (body)
        request.body = QJsonDocument(*body).toJson(QJsonDocument::Compact);
    request.inactivityTimeoutMs = 0;
    // The raw response is answered without a status check; the caller reads success and errors.
    auto sending = http::HttpClient::instance().send(std::move(request));
    http::Response response = co_await sending;
    co_return response;
}

AssuranceLevel AuthClient::mfaGetAuthenticatorAssuranceLevel() const
{
    AssuranceLevel level;
    if (!d->session)
        return level;
    const auto claims = decodeJwtPayload(d->session->accessToken);
    if (claims) {
        // Read from the current access token's aal claim; an unreadable token leaves the level
        // none.
        const QString aal = json::readString(*claims, u"aal");
        level.currentLevel = aal == QLatin1String("aal2") ? AuthenticatorAssuranceLevel::aal2
            : aal == QLatin1String("aal1")                ? AuthenticatorAssuranceLevel::aal1
                                                          : AuthenticatorAssuranceLevel::none;
        level.currentAuthenticationMethods = json::readArray(*claims, u"amr");
    }
    level.nextLevel = level.currentLevel;
    // Any verified factor makes aal2 the next level: a token at aal1 with one verified factor
    // answers current aal1, next aal2.
    for (const QJsonValue &f : d->session->user.factors()) {
        if (json::readString(f.toObject(), u"status") == QLatin1String("verified")) {
            level.nextLevel = AuthenticatorAssuranceLevel::aal2;
            break;
        }
    }
    // With no claim and no verified factor, the next level is aal1.
    if (level.nextLevel == AuthenticatorAssuranceLevel::none)
        level.nextLevel = AuthenticatorAssuranceLevel::aal1;
    return level;
}

// ---- automatic refresh

void AuthClient::startAutoRefresh()
{
    d->tickTimer.start();
}

void AuthClient::stopAutoRefresh()
{
    d->tickTimer.stop();
}

QCoro::Task<void> AuthClient::autoRefreshTick()
{
    // Skips a tick while one is still refreshing, when there is no session, or when it is not
    // close to expiry.
    if (d->tickRunning || !d->session)
        co_return;
    if (!d->session->expiresWithin(d->nowSeconds(), d->opt.refreshMarginSeconds))
        co_return;
    d->tickRunning = true;
    QPointer<AuthClient> guard(this);
    try {
        co_await refreshSession();
    } catch (const std::exception &) {
        // Transport failures are tried again at the next tick; refusals
        // already ended the session.
    }
    // The client may have been destroyed during the await; d is touched only while it exists.
    if (guard)
        d->tickRunning = false;
}

} // namespace velmora::backend
