#pragma once

// Screens include this header: it names the client library's types only by
// declaration (services that use them include the client library in their
// source), and hands screens the records of supabase_service_records.h.

#include "app/services/supabase_service_records.h"
#include "platform/core/clock.h"
#include "platform/core/replay_stream.h"

#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace velmora::signin {
class LoopbackListener;
}

namespace velmora::backend {
class SupabaseClient;
class SecretStore;
struct User;
struct Session;
struct AuthState;
struct AuthResponse;
} // namespace velmora::backend

namespace velmora::app {


// How the session service is built: supabase_service_options.h.
struct SupabaseServiceOptions;

// The backend session service: owns the process's one backend client, keeps
// its session alive with a refresh timer that allows for clock skew, signs
// in and out, and caches the account summary.
//
// The program uses instance(); tests may build further instances (a second
// one over the same secret store is how a restart looks).
class SupabaseService : public QObject {
    Q_OBJECT

public:
    static SupabaseService &instance();

    SupabaseService();
    explicit SupabaseService(SupabaseServiceOptions options, QObject *parent = nullptr);
    ~SupabaseService() override;

    // Replaces the options; only before initialize (throws velmora::Error after).
    void configure(SupabaseServiceOptions options);

    // Idempotent. Creates the backend client (PKCE flow, automatic refresh,
    // session persisted under "sb-<project ref>-auth-token", pending verifier
    // under "supabase.auth.token-code-verifier"), restores a stored session,
    // starts the refresh timer for it and listens to the sign-in state. A
    // failure propagates and leaves the service not initialised.
    QCoro::Task<void> initialize();
    bool isInitialized() const { return m_initialized; }

    // Throws "SupabaseService not initialized. Call initialize() first."
    // unless initialised.
    backend::SupabaseClient &client();
    // The user of the current session; none when not initialised or signed
    // out. Never throws.
    std::optional<backend::User> currentUser() const;
    // The current session's access token as it stands (no refresh); none
    // when signed out. Throws like client() before initialize.
    std::optional<QString> currentAccessToken();
    // The current session as it stands. Throws like client() before initialize.
    std::optional<SessionInfo> currentSession();
    // A refresh through AuthRefreshGuard (one at a time, spaced; `force`
    // skips the spacing). Throws like client() before initialize.
    QCoro::Task<SignInResult> refreshSessionIfAllowed(bool force = false);
    // The sign-in state stream (latest state at once to a new listener).
    // Throws like client() before initialize.
    ReplayStream<backend::AuthState> &authStateChanges();

    // The same two for screens, in the service's own records: the user of
    // the current session (none when not initialised or signed out, never
    // throws), and a listener of the sign-in state stream that stops with
    // `context` when one is given (throws like client() before initialize).
    std::optional<SessionUser> signedInUser() const;
    [[nodiscard]] Subscription listenSessionState(const QObject *context, std::function<void(const SessionState &)> listener);

    // Sign-out on this device; failures propagate. Clears the account caches.
    QCoro::Task<void> signOut();
    // Sign-out of every session of the account; false on any failure.
    QCoro::Task<bool> signOutAllDevices();

    // The account summary of the signed-in user (instance()'s), cached 300 s;
    // concurrent callers share one request. None without a signed-in user.
    // Fails with "No user", "Invalid SUD RPC response" or the client's error.
    static QCoro::Task<std::optional<AccountSummary>> getSharedSudData();

    // Empties every cache that belongs to the signed-in account: the account
    // summary, the device list, this computer's registration check and the
    // transfer history. Runs on every sign-in state without a session, so no
    // cache outlives its account.
    static void clearAccountCaches();

    // ---- sign-in methods (supabase_service_signin.cpp)

    // Password sign-in with exactly the values given; the client's errors
    // unchanged ("Invalid login credentials", "Email not confirmed", ...).
    QCoro::Task<SignInResult> signInWithEmail(QString email, QString password);
    // "apple" through the system's Sign in with Apple, every other provider
    // through the system browser and the loopback listener.
    QCoro::Task<void> signInWithOAuthProvider(QString provider);
    // Sign-up with exactly the values given; the client's answer and errors
    // unchanged.
    QCoro::Task<SignInResult> signUpWithEmail(QString email, QString password);
    // The sign-up confirmation mail sent again to `email`.
    QCoro::Task<void> resendSignupConfirmation(QString email);
    // The signed-in user read anew from the server (the held session keeps
    // the user as it was at sign-in).
    QCoro::Task<SessionUser> fetchCurrentUser();
    // The password-reset mail, without a redirect address of our own.
    QCoro::Task<void> resetPassword(QString email);

    // ---- authenticator factors and account operations (supabase_service_account.cpp)

    // Raw calls of the authentication API's factor endpoints with the current
    // session's access token. "Not authenticated" without a session; any
    // status outside 200-299 fails with the operation's prefix, the status, a
    // blank and the answer's body as received.
    QCoro::Task<TotpEnrollment> enrollTotpFactor(QString friendlyName);
    QCoro::Task<QString> createTotpChallenge(QString factorId);
    // A successful verification answers an aal2 session; it becomes the
    // client's session (the one held before cannot be refreshed any more).
    QCoro::Task<void> verifyTotpCode(QString challengeId, QString code, QString factorId);
    QCoro::Task<void> disableMfaFactor(QString factorId);
    // The RPCs user_totp_factor_id / user_totp_enabled for the signed-in user.
    QCoro::Task<std::optional<QString>> fetchTotpFactorIdViaRpc();
    QCoro::Task<bool> fetchTotpEnabledViaRpc();
    // Password re-check, authenticator check, pending change, confirmation mail.
    QCoro::Task<void> initiateEmailChangeWith2FA(QString newEmail, QString password, QString code);
    QCoro::Task<bool> sendNewEmailConfirmation(QString changeId);
    QCoro::Task<bool> deleteAccount(QString confirmation, QString password, std::optional<QString> code);
    // RPC `vud` with one action (e.g. "get_status"); its answer as it came.
    QCoro::Task<QJsonValue> emailChangeAction(QString action);
    // The functions send-email-change-confirmation and finalize-email-change;
    // failures propagate (unlike sendNewEmailConfirmation). After a finalized
    // change the held user and the shared summary follow (reloadAccountUser).
    // finalize-email-change refusing the code (status 400) throws
    // EmailChangeCodeRefused; the other refusals of both carry the server's
    // words.
    QCoro::Task<void> resendEmailChangeConfirmation(QString changeId);
    QCoro::Task<void> finalizeEmailChange(QString changeId, QString code);
    // `email_confirmed` of the user's profile row; false on any failure.
    QCoro::Task<bool> fetchEmailConfirmed(QString userId);
    // The profile answers (first_name, last_name, country, hear_about,
    // hear_about_details) into the user's metadata, then merged into the
    // `users` row (a failure of the row is left alone). "No logged in user
    // found" without a user.
    QCoro::Task<void> saveProfile(QJsonObject profile);
    // Uploads the screenshots (public bucket "bug-reports", each with its
    // picture's media type) and inserts the report; answers how many
    // screenshots could not be attached. A file that is no picture, or larger
    // than the bucket takes, is not sent and counts as not attached.
    QCoro::Task<int> submitBugReport(QString description, QStringList images, QString title);
    // The object key of screenshot `index`: "<user>/<ms>_<index>.<ext>", the
    // extension taken from the file's base name, letters and digits only
    // (none when that leaves nothing).
    static QString bugReportObjectKey(const QString &userId, qint64 epochMs, int index, const QString &filePath);

    // ---- the settings page (supabase_service_settings.cpp)

    // Saves first name, last name and country (RPC `sud_update`, texts as
    // given) and answers the account summary the server sends back, which
    // also becomes the shared summary (so no later read brings back what was
    // there before the save). Fails with "Invalid SUD Update RPC response
    // format" for an answer that is not a map, or with the client's error.
    QCoro::Task<AccountSummary> updateProfile(QString firstName, QString lastName, QString country);
    // The authenticator status of the RPC `sud_totp_management` ("status"):
    // `totp_action.enabled`, false when missing; none for an answer that is
    // not a map. Fails when the call fails or a value has the wrong kind.
    QCoro::Task<std::optional<bool>> fetchTotpStatus();
    // The signed-in account's address as the server has it now (the held
    // session keeps the one it signed in with); the held one when the server
    // cannot be asked. Fails with "No current user email found".
    QCoro::Task<QString> accountEmail();
    // Reads the signed-in user afresh (GET /user). When the server's address
    // is not the one the held session carries (an address change confirmed
    // here, through the mailed link or on another computer), the session is
    // refreshed so that it carries the server's user; when the session or
    // the shared account summary held another address, the summary is
    // dropped and profileSaved tells every view of the profile to read
    // again. Never fails: without an answer, what is held stays.
    QCoro::Task<void> reloadAccountUser();
    // Proves `password` for the account's address (accountEmail) without
    // replacing the sign-in. Fails with "No current user email found" or
    // "Current password is incorrect".
    QCoro::Task<void> verifyCurrentPassword(QString password);
    // The password change: the current password proved, then the new one set.
    // An account with an authenticator changes it only from an aal2 session:
    // from an aal1 one the change fails with "2FA_REQUIRED" (nothing changed),
    // and changePasswordWith2FA takes the authenticator's code. Other
    // failures of the update arrive with the client's text.
    QCoro::Task<void> changePassword(QString currentPassword, QString newPassword);
    // The same with the authenticator's code: the password proved, the code
    // verified (challenge and verify; the session becomes aal2), then the new
    // password set. Fails like changePassword, with "2FA not properly
    // configured", or with the challenge's or verification's failure.
    QCoro::Task<void> changePasswordWith2FA(QString currentPassword, QString newPassword, QString code);
    // Starts a change of address after proving the password (RPC `vud`,
    // "initiate_email_change"). Answers true when the account's authenticator
    // must confirm it first (nothing is recorded then). Fails with
    // "Invalid VUD response" for an answer that is not a non-empty map.
    QCoro::Task<bool> initiateEmailChange(QString newEmail, QString currentPassword);
    // Whether a local sign-in remains (signOutAllDevices may fail after the
    // local session has already ended).
    bool hasLocalSession();

    // True while a browser sign-in waits for its browser. A second one
    // started meanwhile takes its place: the first one stops waiting, closes
    // its listener and ends without signing in and without a failure (one
    // PKCE verifier at a time).
    bool isBrowserSignInRunning() const { return m_browserSignIn; }

    static QString notInitializedMessage()
    {
        return QStringLiteral("SupabaseService not initialized. Call initialize() first.");
    }

    // Apple nonces: 16 random bytes as base64url with its "=" padding (24
    // characters), and the SHA-256 of that text as 64 lower-case hex digits.
    static QString generateRawNonce();
    static QString hashNonce(const QString &rawNonce);

    // When the refresh timer fires for an access token, in seconds from
    // `nowSeconds`: exp - now - 30, kept between 10 and exp - iat. None for a
    // token that is not three parts, lacks iat or exp, or lives under 10 s.
    static std::optional<qint64> skewAwareRefreshDelay(const QString &accessToken, qint64 nowSeconds);
    // The delay of the pending refresh timer (seconds), none when no timer.
    std::optional<qint64> pendingRefreshDelay() const;

    Clock &clock() const;
    qint64 epochMs() const;

signals:
    void browserSignInRunningChanged(bool running);
    // A newer browser sign-in started: the waiting one gives up.
    void browserSignInReplaced();
    // The signed-in account's profile was saved (the settings page's save or
    // the profile completion dialog), or its address changed
    // (reloadAccountUser). The shared account summary already
    // holds the saved values, or was dropped so that the next read asks the
    // server: every view that shows the profile reads it again now.
    void profileSaved();
    // The session ended without the user signing out here: the server
    // refused it (signed out everywhere from another computer, ended by a
    // second-factor sign-in elsewhere, the account deleted) or refused its
    // refresh. The account caches are already cleared when this arrives.
    void sessionEnded();
    // The account caches were emptied (the session ended, another account
    // signed in, the account was deleted): screens drop what they hold of
    // the previous account.
    void accountCachesCleared();

private:
    // The account's authenticator factor read, challenged and verified with
    // `code` (the session becomes aal2).
    QCoro::Task<void> verifyWithAuthenticator(QString code);
    QCoro::Task<void> setNewPassword(QString newPassword);
    QCoro::Task<QByteArray> factorRequest(QByteArray method, QString path, std::optional<QJsonObject> body,
                                          QString failurePrefix);
    QCoro::Task<bool> postFunctionQuietly(QString name, QJsonObject body);
    // send-email-change-confirmation or finalize-email-change; a refusal
    // throws Error with the server's own words (EmailChangeCodeRefused for
    // a code finalize-email-change refuses with status 400).
    QCoro::Task<void> callEmailChangeFunction(QString name, QJsonObject body);
    QCoro::Task<void> signInWithOAuthDesktop(QString provider);
    QCoro::Task<QUrl> waitForCallback(signin::LoopbackListener &listener, int timeoutMs);
    static QCoro::Task<AccountSummary> performSudRequest();
    static SignInResult signInResult(const backend::AuthResponse &answer);
    static SessionInfo sessionInfo(const backend::Session &session);
    // Puts a fresh summary of the signed-in account into the shared cache.
    static void storeSharedSudData(const AccountSummary &summary);
    // Drops the shared summary and any read of it on its way, so that the
    // next read asks the server.
    static void forgetSharedSudData();
    void onAuthState(const backend::AuthState &state);
    void scheduleSkewAwareRefresh(const backend::Session &session);
    void cancelRefreshTimer();
    void startRefreshTimer(qint64 delaySeconds, bool retryOnFailure);
    void setBrowserSignIn(bool running);

    std::unique_ptr<SupabaseServiceOptions> m_options;
    std::unique_ptr<backend::SupabaseClient> m_client;
    bool m_initialized = false;
    Subscription m_authSubscription;
    // The pending one-shot timer lives as long as this context object.
    std::unique_ptr<QObject> m_refreshTimer;
    std::optional<qint64> m_refreshDelay;
    bool m_browserSignIn = false;
    // Moves on with every browser sign-in; only the latest one may sign in.
    quint64 m_browserSignInAttempt = 0;
    // The account the process-wide caches were last filled for.
    QString m_cachesUserId;
    // A sign-out asked for on this computer is running (its signed-out
    // event is no surprise to the user).
    int m_signingOut = 0;
};

} // namespace velmora::app
