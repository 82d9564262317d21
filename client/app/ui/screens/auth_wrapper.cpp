/*
 * Decides, behind a spinner and status line, which screen the present session should land on, then
 * replaces the navigator's stack with that screen. start checks that the session service is
 * running, subscribes to session changes and runs checkUserDevices. checkUserDevices checks e-mail
 * confirmation and then device registration; for an unregistered device, check2FARequirement looks
 * for an authenticator before navigateToCorrectScreen picks the route. The coroutines share the
 * boolean flags: m_hasNavigated allows one routing until a sign-in event or a sessionless state
 * clears it, and m_handlingShareIntent blocks routing once checkShareIntent hands the launch to
 * the share flow. Each coroutine returns after an await if the wrapper was destroyed while it was
 * suspended.
 */
#include "app/ui/screens/auth_wrapper.h"

#include "platform/l10n/localization.h"
#include "app/services/device_service.h"
#include "app/services/share_intent_service.h"
#include "app/services/supabase_service.h"
#include "platform/ui/navigator.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/progress_indicator.h"
#include "app/ui/screens/two_factor_login_screen.h"
#include "platform/ui/style.h"
#include "platform/ui/look.h"

#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace velmora::app {

AuthWrapper::AuthWrapper(QWidget *parent) : AuthWrapper(Options{}, parent) {}

AuthWrapper::AuthWrapper(Options options, QWidget *parent)
    : QWidget(parent), m_options(options), m_clock(options.clock ? *options.clock : velmora::Clock::system())
{
    setObjectName(QStringLiteral("authWrapper"));
    ui::Style::setSurfaceRole(this, ui::ColorRole::Surface);

    auto *outer = new QVBoxLayout(this);
    auto *column = new QWidget(this);
    outer->addWidget(column, 0, Qt::AlignCenter);
    auto *layout = new QVBoxLayout(column);
    layout->setSpacing(16);
    auto *spinner = new ui::ProgressIndicator(32, 3.0, column);
    spinner->setColorRole(ui::ColorRole::Primary);
    layout->addWidget(spinner, 0, Qt::AlignHCenter);
    m_status = new ui::PlainLabel(QString(), column);
    m_status->setObjectName(QStringLiteral("authWrapperStatus"));
    m_status->setAlignment(Qt::AlignCenter);
    ui::Style::setTextRole(m_status, ui::TextRole::BodyMedium);
    layout->addWidget(m_status, 0, Qt::AlignHCenter);

    ui::followLook(this, [this] { updateView(); });
    // start runs inside the constructor, so anything it emits synchronously, such as viewChanged,
    // fires before an outside caller can connect.
    start();
}

AuthWrapper::~AuthWrapper() = default;

SupabaseService &AuthWrapper::session() const
{
    return m_options.session ? *m_options.session : SupabaseService::instance();
}

QString AuthWrapper::statusText() const
{
    // A hidden label counts as no status, even if it still holds text.
    return m_status->isHidden() ? QString() : m_status->text();
}

void AuthWrapper::updateView()
{
    // With neither flag set, the label is emptied and hidden and only the spinner remains. When
    // both flags are set, the security-check text wins over the session text.
    if (!m_isLoading && !m_checkingSecurity) {
        m_status->clear();
        m_status->hide();
        emit viewChanged();
        return;
    }
    m_status->setText(m_checkingSecurity ? l10n::t("client_custom.auth_wrapper.checking_security")
                                         : l10n::t("client_custom.auth_wrapper.preparing_session"));
    m_status->show();
    emit viewChanged();
}

void AuthWrapper::resetDecisionFlags()
{
    m_isLoading = false;
    m_hasRegisteredDevice = false;
    m_checkingSecurity = false;
    m_totpEnabled = false;
    updateView();
}

void AuthWrapper::start()
{
    // The user is read before the initialisation check, but it is used only once that check has
    // passed.
    const std::optional<SessionUser> user = session().signedInUser();
    if (!session().isInitialized()) {
        // The session service did not start: stay on the bare progress view.
        m_isLoading = false;
        m_hasRegisteredDevice = false;
        // Marking auto-login as attempted makes any later tryAutoLogin call return at once.
        m_autoLoginAttempted = true;
        updateView();
        return;
    }
    listenToAuthChanges();
    // Both branches end in checkUserDevices; the no-user path adds only the once-only guard of
    // tryAutoLogin.
    if (!user)
        tryAutoLogin();
    else
        checkUserDevices();
    // The share check starts on a later event-loop turn, not inside the constructor.
    QTimer::singleShot(0, this, [this] { checkShareIntent(); });
}

void AuthWrapper::tryAutoLogin()
{
    if (m_autoLoginAttempted)
        return;
    m_autoLoginAttempted = true;
    checkUserDevices();
}

QCoro::Task<bool> AuthWrapper::isEmailConfirmed(QString userId)
{
    const std::optional<SessionUser> user = session().signedInUser();
    // A confirmation time already held on the signed-in user spares the server request.
    if (user && user->email_confirmed_at)
        co_return true;
    QCoro::Task<bool> request = session().fetchEmailConfirmed(userId);
    const bool confirmed = co_await std::move(request);
    co_return confirmed;
}

QCoro::Task<void> AuthWrapper::checkUserDevices()
{
    // self notices if the wrapper is deleted while a co_await is suspended. Members are touched
    // only after checking it.
    QPointer<AuthWrapper> self(this);
    const std::optional<SessionUser> user = session().signedInUser();
    // With no user or an unconfirmed address, the flags are cleared so the status text goes away,
    // and routing sends the user to /login or /email-confirmation.
    if (!user) {
        resetDecisionFlags();
        QCoro::Task<void> navigating = navigateToCorrectScreen();
        co_await std::move(navigating);
        if (self)
            emit decisionFinished();
        co_return;
    }
    QCoro::Task<bool> confirming = isEmailConfirmed(user->id);
    const bool confirmed = co_await std::move(confirming);
    if (!self)
        co_return;
    if (!confirmed) {
        resetDecisionFlags();
        QCoro::Task<void> navigating = navigateToCorrectScreen();
        co_await std::move(navigating);
        if (self)
            emit decisionFinished();
        co_return;
    }

    // m_isLoading shows the preparing-session text while the device lookup runs.
    m_isLoading = true;
    updateView();
    bool failed = false;
    try {
        QCoro::Task<bool> checking = DeviceService::instance().isCurrentDeviceRegistered();
        const bool registered = co_await std::move(checking);
        if (!self)
            co_return;
        m_hasRegisteredDevice = registered;
        // A registered device routes straight away. Otherwise the two-factor check decides between
        // the two-factor screen and device setup.
        if (registered) {
            QCoro::Task<void> navigating = navigateToCorrectScreen();
            co_await std::move(navigating);
        } else {
            QCoro::Task<void> checkingFactor = check2FARequirement();
            co_await std::move(checkingFactor);
        }
    } catch (...) {
        // The failure is carried out in a flag because co_await is not allowed inside a catch
        // handler. Exceptions from the lookup and from the routing it starts both land here.
        failed = true;
    }
    if (!self)
        co_return;
    if (failed) {
        // On failure every flag is cleared, so routing falls back on the user and e-mail state
        // alone. A confirmed user then gets /device-setup, because the flags for a registered
        // device and an authenticator are both false.
        resetDecisionFlags();
        QCoro::Task<void> navigating = navigateToCorrectScreen();
        co_await std::move(navigating);
    }
    if (self)
        emit decisionFinished();
}

QCoro::Task<void> AuthWrapper::check2FARequirement()
{
    QPointer<AuthWrapper> self(this);
    m_checkingSecurity = true;
    updateView();
    bool totp = false;
    try {
        // A missing summary or any exception counts as no authenticator.
        QCoro::Task<std::optional<AccountSummary>> reading = SupabaseService::getSharedSudData();
        const std::optional<AccountSummary> summary = co_await std::move(reading);
        totp = summary && summary->totp_enabled;
    } catch (...) {
        totp = false;
    }
    if (!self)
        co_return;
    // All three flags are updated before updateView, so the status disappears in one step and
    // routing sees the new m_totpEnabled.
    m_checkingSecurity = false;
    m_totpEnabled = totp;
    m_isLoading = false;
    updateView();
    QCoro::Task<void> navigating = navigateToCorrectScreen();
    co_await std::move(navigating);
}

QCoro::Task<void> AuthWrapper::navigateToCorrectScreen()
{
    QPointer<AuthWrapper> self(this);
    // Routing is skipped after a previous routing that no sign-in event or sessionless state has
    // cleared, and while a share is in progress here or in the shared service.
    if (m_hasNavigated || m_handlingShareIntent || ShareIntentService::instance().shareInProgress)
        co_return;
    // The flag is set before the await below, so a second call that arrives meanwhile returns at
    // once.
    m_hasNavigated = true;

    const std::optional<SessionUser> user = session().signedInUser();
    QString target;
    if (!user) {
        target = QStringLiteral("/login");
    } else {
        QCoro::Task<bool> confirming = isEmailConfirmed(user->id);
        const bool confirmed = co_await std::move(confirming);
        if (!self)
            co_return;
        if (!confirmed) {
            target = QStringLiteral("/email-confirmation");
        } else if (m_totpEnabled) {
            const QString email = user->email;
            emit routeChosen(QString());
            replaceAfterFrame([this, email] {
                if (ui::Navigator *nav = ui::Navigator::of(this)) {
                    nav->pushReplacement(new TwoFactorLoginScreen(email));
                    dropRoutesBelow(nav);
                }
            });
            co_return;
        } else {
            // A confirmed user without an authenticator gets /dashboard on a registered device and
            // /device-setup otherwise.
            target = m_hasRegisteredDevice ? QStringLiteral("/dashboard") : QStringLiteral("/device-setup");
        }
    }
    emit routeChosen(target);
    replaceAfterFrame([this, target] {
        if (ui::Navigator *nav = ui::Navigator::of(this)) {
            // Routes below are removed only when the named replacement succeeded.
            if (nav->pushReplacementNamed(target))
                dropRoutesBelow(nav);
        }
    });
}

void AuthWrapper::dropRoutesBelow(ui::Navigator *nav)
{
    // What lay under the gate is the way in that led here (the sign-in page
    // under registration and its code page, say): the screen the gate chose
    // is the bottom of the stack, so a back request there never shows a
    // way-in screen to a signed-in user.
    nav->removeRoutesBelowTop([](const ui::RouteEntry &) { return true; });
}

void AuthWrapper::replaceAfterFrame(std::function<void()> route)
{
    // Never inside the current build: on the next turn of the event loop,
    // and only while the gate is still there.
    QTimer::singleShot(0, this, std::move(route));
}

void AuthWrapper::listenToAuthChanges()
{
    try {
        // The callback runs for each session state. The subscription is held in m_authSubscription
        // for as long as the wrapper exists.
        m_authSubscription = session().listenSessionState(this, [this](const SessionState &state) {
            // Losing the session clears every routing flag, including m_autoLoginAttempted and
            // m_hasNavigated, so the next sign-in runs the full decision and may route again. It
            // also clears the shared service's shareInProgress.
            if (!state.hasSession()) {
                ShareIntentService::instance().shareInProgress = false;
                m_isLoading = false;
                m_hasRegisteredDevice = false;
                m_autoLoginAttempted = false;
                m_hasNavigated = false;
                m_handlingShareIntent = false;
                updateView();
                return;
            }
            // Only a sign-in event reopens routing. For other session states the devices are
            // checked again, but navigateToCorrectScreen returns early. During a share hand-off,
            // routing stays closed.
            if (state.event == SessionEvent::signedIn && !m_handlingShareIntent)
                m_hasNavigated = false;
            // The new decision waits kRedecideDelayMs (500 ms) on the injected or system clock,
            // with the wrapper as context.
            m_clock.callAfter(kRedecideDelayMs, this, [this] { checkUserDevices(); });
        });
    } catch (...) {
        // Without a stream the gate still decides once.
    }
}

QCoro::Task<void> AuthWrapper::checkShareIntent()
{
    QPointer<AuthWrapper> self(this);
    ShareIntentService &share = ShareIntentService::instance();
    share.deferNavigation = false;
    try {
        QCoro::Task<bool> asking = share.wasLaunchedWithShareIntent();
        const bool launched = co_await std::move(asking);
        if (!self || !launched)
            co_return;
        // Both flags are set before the hand-off, so any later navigateToCorrectScreen call
        // returns without routing.
        m_handlingShareIntent = true;
        m_hasNavigated = true;
        const QPointer<QWidget> context(this);
        QCoro::Task<void> handling = share.handleShareIntent(context);
        co_await std::move(handling);
    } catch (...) {
    }
}

} // namespace velmora::app
