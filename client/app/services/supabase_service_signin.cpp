// The ways into an account: password, Sign in with Apple, every other
// provider through the system browser, and the password-reset mail.

#include "app/services/supabase_service.h"

#include "platform/backend/supabase_client.h"

#include "platform/core/error.h"
#include "platform/core/shared_flight.h"
#include "platform/signin/apple_id_credential.h"
#include "platform/signin/browser_opener.h"
#include "platform/signin/loopback_listener.h"
#include "app/shell/app_shell.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QUrlQuery>


namespace velmora::app {

namespace {

constexpr int kBrowserCallbackTimeoutMs = 120 * 1000;

// A query value of the callback address, "+" read as a blank as browsers and
// form encoders write it.
QString callbackValue(const QUrl &url, const QString &name)
{
    QString query = url.query(QUrl::FullyEncoded);
    query.replace(QLatin1Char('+'), QStringLiteral("%20"));
    return QUrlQuery(query).queryItemValue(name, QUrl::FullyDecoded);
}

} // namespace

QString SupabaseService::generateRawNonce()
{
    // QRandomGenerator::system() reads the operating system's CSPRNG.
    QByteArray bytes(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / int(sizeof(quint32)));
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding));
}

QString SupabaseService::hashNonce(const QString &rawNonce)
{
    return QString::fromLatin1(QCryptographicHash::hash(rawNonce.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QCoro::Task<SignInResult> SupabaseService::signInWithEmail(QString email, QString password)
{
    QCoro::Task<backend::AuthResponse> request = client().auth().signInWithPassword(std::move(email), std::move(password));
    const backend::AuthResponse answer = co_await std::move(request);
    co_return signInResult(answer);
}

QCoro::Task<SignInResult> SupabaseService::signUpWithEmail(QString email, QString password)
{
    QCoro::Task<backend::AuthResponse> request = client().auth().signUp(std::move(email), std::move(password));
    const backend::AuthResponse answer = co_await std::move(request);
    co_return signInResult(answer);
}

QCoro::Task<void> SupabaseService::resendSignupConfirmation(QString email)
{
    QCoro::Task<void> request = client().auth().resend(backend::ResendType::signup, std::move(email));
    co_await std::move(request);
}

QCoro::Task<SessionUser> SupabaseService::fetchCurrentUser()
{
    QCoro::Task<backend::User> request = client().auth().getUser();
    const backend::User user = co_await std::move(request);
    co_return SessionUser::fromJson(user.json);
}

QCoro::Task<void> SupabaseService::resetPassword(QString email)
{
    QCoro::Task<void> request = client().auth().resetPasswordForEmail(std::move(email));
    co_await std::move(request);
}

QCoro::Task<void> SupabaseService::signInWithOAuthProvider(QString provider)
{
    backend::SupabaseClient &backendClient = client();
    if (provider != QLatin1String("apple")) {
        QCoro::Task<void> browser = signInWithOAuthDesktop(std::move(provider));
        co_await std::move(browser);
        co_return;
    }
    const QString rawNonce = generateRawNonce();
    QList<signin::AppleIdScope> scopes;
    scopes << signin::AppleIdScope::email << signin::AppleIdScope::fullName;
    const QString hashedNonce = hashNonce(rawNonce);
    QCoro::Task<signin::AppleIdCredential> asking = signin::AppleIdCredentialProvider::current().getAppleIdCredential(scopes, hashedNonce);
    const signin::AppleIdCredential credential = co_await std::move(asking);
    if (!credential.identityToken || credential.identityToken->isEmpty())
        throw velmora::Error(QStringLiteral("Could not find ID Token from generated credential."));
    QCoro::Task<backend::AuthResponse> exchange =
        backendClient.auth().signInWithIdToken(QStringLiteral("apple"), *credential.identityToken, rawNonce);
    co_await std::move(exchange);
}

void SupabaseService::setBrowserSignIn(bool running)
{
    if (m_browserSignIn == running)
        return;
    m_browserSignIn = running;
    emit browserSignInRunningChanged(running);
}

QCoro::Task<QUrl> SupabaseService::waitForCallback(signin::LoopbackListener &listener, int timeoutMs)
{
    auto flight = std::make_shared<Flight<QUrl>>();
    if (auto url = listener.callbackUrl())
        flight->complete(*url);
    QObject context;
    QObject::connect(&listener, &signin::LoopbackListener::callbackReceived, &context, [flight](const QUrl &url) {
        if (!flight->done)
            flight->complete(url);
    });
    // Replaced by a newer sign-in: stop waiting at once, with no address.
    QObject::connect(this, &SupabaseService::browserSignInReplaced, &context, [flight] {
        if (!flight->done)
            flight->complete(QUrl());
    });
    QCoro::Task<bool> waiting = awaitFlight(flight, clock(), timeoutMs);
    if (!co_await std::move(waiting))
        throw velmora::Error(QStringLiteral("Authentication timed out. Please try again."));
    QUrl callback = *flight->result;
    co_return callback;
}

QCoro::Task<void> SupabaseService::signInWithOAuthDesktop(QString provider)
{
    backend::SupabaseClient &backendClient = client();
    // A sign-in still waiting for its browser is dropped: the user pressed
    // again, most likely after closing that browser page.
    emit browserSignInReplaced();
    const quint64 attempt = ++m_browserSignInAttempt;
    setBrowserSignIn(true);
    QPointer<SupabaseService> self(this);
    auto running = qScopeGuard([self, attempt] {
        if (self && self->m_browserSignInAttempt == attempt)
            self->setBrowserSignIn(false);
    });
    const auto replaced = [self, attempt] { return !self || self->m_browserSignInAttempt != attempt; };

    signin::LoopbackListener listener;
    try {
        listener.listen();
        const QString redirect = listener.redirectUrl().toString();
        QCoro::Task<QUrl> building = backendClient.auth().getOAuthSignInUrl(provider, redirect);
        const QUrl authorize = co_await std::move(building);
        if (replaced()) {
            listener.close();
            co_return;
        }
        QCoro::Task<bool> opening = signin::BrowserOpener::open(authorize);
        const bool opened = co_await opening;
        if (replaced()) {
            listener.close();
            co_return;
        }
        if (!opened)
            throw velmora::Error(signin::BrowserOpener::notOpenedMessage());
        QCoro::Task<QUrl> waiting = waitForCallback(listener, kBrowserCallbackTimeoutMs);
        const QUrl callback = co_await std::move(waiting);
        if (replaced()) {
            listener.finish(signin::LoopbackListener::Outcome::failure, QStringLiteral("A newer sign-in replaced this one."));
            listener.close();
            co_return;
        }
        const QString code = callbackValue(callback, QStringLiteral("code"));
        if (code.isEmpty()) {
            QString reason = callbackValue(callback, QStringLiteral("error_description"));
            if (reason.isEmpty())
                reason = callbackValue(callback, QStringLiteral("error"));
            if (reason.isEmpty())
                reason = QStringLiteral("No authorization code received");
            throw velmora::Error(QStringLiteral("Authentication failed: ") + reason);
        }
        QCoro::Task<backend::AuthResponse> exchange = backendClient.auth().exchangeCodeForSession(code);
        co_await std::move(exchange);
        // Only now does the browser hear that the sign-in worked.
        listener.finish(signin::LoopbackListener::Outcome::success);
    } catch (const velmora::Error &e) {
        listener.finish(signin::LoopbackListener::Outcome::failure, e.message());
        listener.close();
        throw;
    } catch (...) {
        listener.finish(signin::LoopbackListener::Outcome::failure);
        listener.close();
        throw;
    }

    // Bring the application forward; a missing window changes nothing.
    QCoro::Task<void> forward = AppShell::bringToFront();
    co_await std::move(forward);
    listener.close();
}

} // namespace velmora::app
