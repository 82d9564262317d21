#pragma once

// Screens never reach this layer: App's own sources compile with
// VELMORA_SCREENS_WITHOUT_CLIENT_LIBRARY (client/app/CMakeLists.txt), so a screen that includes the
// client library (platform/backend), also through a service header, does not build.
#ifdef VELMORA_SCREENS_WITHOUT_CLIENT_LIBRARY
#error "A screen includes the client library (platform/backend): go through a service of app/services"
#endif

// The authentication client (/auth/v1): sign-up, sign-in (password, PKCE
// browser flow, identity token), password-reset and resend mails, the user,
// refresh, sign-out, authenticator factors, and the sign-in state stream.
//
// Reach it through SupabaseClient::auth(). It keeps the current session,
// persists it through the SecretStore under storageKey(), and refreshes it
// automatically: one refresh runs at a time (concurrent callers join it), the
// new session is persisted before anyone uses it, a retryable failure never
// drops the session, and "session_not_found" / "refresh_token_not_found" /
// "refresh_token_already_used" / "session_expired" do.

#include "platform/core/error.h"
#include "platform/core/replay_stream.h"
#include "platform/http/http_client.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace velmora::backend {

class ClientContext;
class SecretStore;

// ---------------------------------------------------------------- errors

// Base of every failure of the authentication client. status() is the HTTP
// status when one was received; statusCode() is the same as text (as the
// sign-in screens log it), or nullopt.
class AuthError : public velmora::Error {
public:
    explicit AuthError(QString message, std::optional<int> status = std::nullopt, QString code = {});

    std::optional<int> status() const { return m_status; }
    std::optional<QString> statusCode() const;
    // The machine code ("invalid_credentials", "session_not_found", ...),
    // empty when the answer carried none.
    const QString &code() const { return m_code; }
    // The concrete type's name ("AuthError", "AuthApiError", ...).
    virtual QString typeName() const { return QStringLiteral("AuthError"); }
    // Throws a copy of this error as its concrete type.
    [[noreturn]] virtual void raise() const { throw *this; }

private:
    std::optional<int> m_status;
    QString m_code;
};

// The authentication service answered with an error.
class AuthApiError : public AuthError {
public:
    AuthApiError(QString message, int status, QString code = {});
    QString typeName() const override { return QStringLiteral("AuthApiError"); }
    [[noreturn]] void raise() const override { throw *this; }
};

// The request failed in transport, or the service answered 500-504/520-530:
// it may be retried, and it never ends the session.
class AuthRetryableFetchError : public AuthError {
public:
    explicit AuthRetryableFetchError(QString message, std::optional<int> status = std::nullopt);
    QString typeName() const override { return QStringLiteral("AuthRetryableFetchError"); }
    [[noreturn]] void raise() const override { throw *this; }
};

// An operation that needs a session found none ("Auth session missing!").
class AuthSessionMissingError : public AuthError {
public:
    AuthSessionMissingError();
    QString typeName() const override { return QStringLiteral("AuthSessionMissingError"); }
    [[noreturn]] void raise() const override { throw *this; }
};

// Builds the error for a non-2xx answer of the authentication service from
// its body, in any of the three shapes (versioned {code,message}, legacy
// {code:<status>,error_code,msg}, OAuth {error,error_description}).
// `versionEchoed` tells whether the answer echoed X-Supabase-Api-Version
// 2024-01-01 or later (only then a string `code` is the machine code).
// `errorCodeHeader` is the x-sb-error-code header, used when the body has no
// code. Answers AuthRetryableFetchError for 500-504 and 520-530.
std::unique_ptr<AuthError> authErrorFromResponse(int status, const QByteArray &body, bool versionEchoed,
                                                 const QByteArray &errorCodeHeader = {});

// ------------------------------------------------------------- the shapes

// The user object, kept as the server sent it (wire names) with typed reads.
struct User {
    QJsonObject json;

    QString id() const;
    QString email() const;          // "" when unset
    QString phone() const;
    QString aud() const;
    QString role() const;
    QJsonObject userMetadata() const;
    QJsonObject appMetadata() const;
    QJsonArray identities() const;
    QJsonArray factors() const;     // empty when absent
    std::optional<QDateTime> emailConfirmedAt() const;
    std::optional<QDateTime> confirmedAt() const;
    std::optional<QDateTime> createdAt() const;
    std::optional<QDateTime> lastSignInAt() const;
    QString newEmail() const;
    bool isAnonymous() const;

    static User fromJson(const QJsonObject &json) { return User{json}; }
    bool operator==(const User &other) const { return json == other.json; }
};

struct Session {
    QString accessToken;
    QString tokenType = QStringLiteral("bearer");
    qint64 expiresIn = 0;   // seconds, as received
    qint64 expiresAt = 0;   // unix seconds
    QString refreshToken;
    QString providerToken;
    QString providerRefreshToken;
    User user;

    // Reads a token-grant answer or a persisted session. expires_at is taken
    // from the body, else from the access token's exp claim, else computed as
    // nowSeconds + expires_in. Answers nullopt unless access_token,
    // refresh_token and an expiry are present.
    static std::optional<Session> fromJson(const QJsonObject &json, qint64 nowSeconds);
    // The persisted form (wire names, as received).
    QJsonObject toJson() const;

    // True when the session ends within `marginSeconds` of nowSeconds.
    bool expiresWithin(qint64 nowSeconds, qint64 marginSeconds = 0) const { return expiresAt - nowSeconds <= marginSeconds; }

    bool operator==(const Session &other) const = default;
};

enum class AuthChangeEvent {
    initialSession,
    signedIn,
    signedOut,
    tokenRefreshed,
    userUpdated,
    passwordRecovery,
    mfaChallengeVerified,
};
QString authChangeEventName(AuthChangeEvent event);

struct AuthState {
    AuthChangeEvent event = AuthChangeEvent::initialSession;
    std::optional<Session> session;
};

// A sign-in answer: a session when signed in; the user also without one
// (a sign-up that waits for address confirmation answers only the user).
struct AuthResponse {
    std::optional<Session> session;
    std::optional<User> user;
};

enum class SignOutScope { global, local, others };
enum class ResendType { signup, emailChange };
enum class AuthenticatorAssuranceLevel { none, aal1, aal2 };

struct UserAttributes {
    std::optional<QString> email;
    std::optional<QString> password;
    std::optional<QString> phone;
    std::optional<QString> nonce;
    std::optional<QString> currentPassword;
    // Merged key by key into user_metadata; a null value deletes the key.
    std::optional<QJsonObject> data;
};

struct AssuranceLevel {
    AuthenticatorAssuranceLevel currentLevel = AuthenticatorAssuranceLevel::none;
    AuthenticatorAssuranceLevel nextLevel = AuthenticatorAssuranceLevel::none;
    QJsonArray currentAuthenticationMethods;   // the token's amr claim
};

// Decodes the payload of a JWT (no signature check). nullopt unless it is
// three dot-separated parts with a JSON object in the middle one.
std::optional<QJsonObject> decodeJwtPayload(const QString &token);

// ---------------------------------------------------------- PKCE helpers

namespace pkce {
// A new verifier: 56 random bytes rendered as 112 lower-case hex digits
// (within the 43-128 characters of [A-Za-z0-9-._~]).
QString generateVerifier();
// base64url(SHA-256(verifier)) without padding.
QString challengeS256(const QString &verifier);
} // namespace pkce

// ---------------------------------------------------------- the client

struct AuthOptions {
    bool autoRefreshToken = true;
    bool persistSession = true;
    // Milliseconds since the epoch; the system clock when unset. Injected by
    // tests to move time without sleeping.
    std::function<qint64()> clock;
    // Automatic refresh: a check every tick; a refresh when the session ends
    // within refreshMarginSeconds.
    int autoRefreshTickMs = 30000;
    int refreshMarginSeconds = 90;
    // Session storage key; empty means "sb-<project-ref>-auth-token".
    QString storageKey;
    // Where the pending PKCE verifier is kept.
    QString codeVerifierKey = QStringLiteral("supabase.auth.token-code-verifier");
};

class AuthClient : public QObject {
    Q_OBJECT
public:
    // `store` may be null when options.persistSession is off.
    AuthClient(std::shared_ptr<ClientContext> context, std::shared_ptr<SecretStore> store, AuthOptions options,
               QObject *parent = nullptr);
    ~AuthClient() override;

    // Restores the persisted session (emitting initialSession with it, or
    // without a session) and, when it is close to expiry, starts its refresh
    // in the background. Starts the automatic refresh.
    QCoro::Task<void> initialize();

    // ---- state
    std::optional<Session> currentSession() const;
    std::optional<User> currentUser() const;
    // The current session's access token as it stands (no refresh, no
    // request); nullopt when signed out. The one reading of the token for
    // calls that carry it themselves (functions, factor endpoints).
    std::optional<QString> currentAccessToken() const;
    // The sign-in state stream: latest state at once, then every change.
    ReplayStream<AuthState> &onAuthStateChange();
    const QString &storageKey() const;

    // The current session, refreshed first when it is about to expire
    // (joins a running refresh). nullopt when signed out.
    QCoro::Task<std::optional<Session>> getSession();

    // ---- sign-up and sign-in
    QCoro::Task<AuthResponse> signUp(QString email, QString password, QJsonObject data = {}, QString emailRedirectTo = {});
    QCoro::Task<AuthResponse> signInWithPassword(QString email, QString password);
    // Proves a password without touching the current sign-in: a password
    // grant whose session is neither kept nor announced, and is ended on the
    // server right away (quietly). Fails like signInWithPassword.
    QCoro::Task<void> verifyPassword(QString email, QString password);
    QCoro::Task<AuthResponse> signInWithIdToken(QString provider, QString idToken, QString nonce = {}, QString accessToken = {});
    // The authorize address for a browser sign-in with PKCE; a fresh verifier
    // is created and stored under AuthOptions::codeVerifierKey.
    QCoro::Task<QUrl> getOAuthSignInUrl(QString provider, QString redirectTo = {}, QString scopes = {},
                                        QList<QPair<QString, QString>> queryParams = {});
    // Exchanges a one-time code for a session with the stored verifier; the
    // verifier is removed whatever the outcome.
    QCoro::Task<AuthResponse> exchangeCodeForSession(QString authCode);
    // Reads `code` (or error/error_description/error_code, from query or
    // fragment) of a redirect address and exchanges the code.
    QCoro::Task<AuthResponse> getSessionFromUrl(QUrl url);

    // ---- mails
    QCoro::Task<void> resetPasswordForEmail(QString email, QString redirectTo = {});
    QCoro::Task<void> resend(ResendType type, QString email, QString emailRedirectTo = {});

    // ---- the user
    // GET /user with the given token, or the current session's.
    QCoro::Task<User> getUser(QString jwt = {});
    // A service refused `refusedToken` (a 401 for the current session's
    // token): asks the authentication service whether the session still
    // exists (a refresh when the token has expired, else GET /user). A
    // session the server no longer knows is dropped (signedOut). One check at
    // a time; answers whether a session remains. Never throws.
    QCoro::Task<bool> confirmSession(QString refusedToken);
    QCoro::Task<User> updateUser(UserAttributes attributes, QString emailRedirectTo = {});

    // ---- session
    // Sets a session from tokens (refreshing it when expired) and emits signedIn.
    QCoro::Task<AuthResponse> setSession(QString accessToken, QString refreshToken);
    // Refreshes with `refreshToken`, or the current session's refresh token.
    // Single flight: callers arriving during a refresh join it.
    QCoro::Task<AuthResponse> refreshSession(QString refreshToken = {});
    // Drops the local session and verifier (emitting signedOut) and then tells
    // the server; 401/403/404 from the server count as success. Scope
    // `others` keeps the local session.
    QCoro::Task<void> signOut(SignOutScope scope = SignOutScope::local);

    // ---- authenticator factors (TOTP)
    QCoro::Task<QJsonObject> mfaEnroll(QString friendlyName = {}, QString issuer = {});
    QCoro::Task<QJsonObject> mfaChallenge(QString factorId);
    // Stores the aal2 session it answers and emits mfaChallengeVerified.
    QCoro::Task<AuthResponse> mfaVerify(QString factorId, QString challengeId, QString code);
    QCoro::Task<AuthResponse> mfaChallengeAndVerify(QString factorId, QString code);
    QCoro::Task<QJsonObject> mfaUnenroll(QString factorId);
    // The user's factors (fresh from GET /user); all / verified TOTP ones.
    QCoro::Task<QJsonArray> mfaListFactors();
    // From the current session's token and user, without a request.
    AssuranceLevel mfaGetAuthenticatorAssuranceLevel() const;
    // One raw call of a factor endpoint: <method> /auth/v1<path> with
    // "Content-Type: application/json", the apikey and the current access
    // token as it stands, `body` as compact JSON, no inactivity limit. The
    // answer comes back whatever its status. Throws velmora::Error "Not
    // authenticated" without a session; transport failures propagate as
    // http::HttpError.
    QCoro::Task<http::Response> factorEndpoint(QByteArray method, QString path, std::optional<QJsonObject> body);

    // ---- automatic refresh
    void startAutoRefresh();
    void stopAutoRefresh();
    // One check of the automatic refresh (what the timer runs each tick).
    QCoro::Task<void> autoRefreshTick();

    qint64 nowMs() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace velmora::backend
