#pragma once

#include "platform/core/replay_stream.h"
#include "platform/core/clock.h"

#include <QWidget>
#include <qcoro/qcorotask.h>

class QLabel;

namespace velmora::ui {
class Navigator;
}

namespace velmora::app {

class SupabaseService;

// The authentication gate behind "/auth": shows a progress view while it
// decides, then replaces itself, and every route under it, with the first
// real screen for the present sign-in state: "/login" (no user), "/email-confirmation" (address not
// confirmed), the two-factor sign-in screen (this computer not registered
// and the account has an authenticator), "/device-setup" (not registered) or
// "/dashboard". Every sign-in state with a session makes it decide again
// 500 ms later; only a sign-in event lets it route a second time; a state
// without a session resets it. When the application was opened with shared
// content, the gate hands it to the quick-share screen instead of routing.
class AuthWrapper : public QWidget {
    Q_OBJECT
public:
    struct Options {
        velmora::Clock *clock = nullptr;           // the 500 ms re-decision; default: the system clock
        SupabaseService *session = nullptr;   // default: SupabaseService::instance()
    };

    static constexpr int kRedecideDelayMs = 500;

    explicit AuthWrapper(QWidget *parent = nullptr);
    explicit AuthWrapper(Options options, QWidget *parent = nullptr);
    ~AuthWrapper() override;

    bool isLoading() const { return m_isLoading; }
    bool checkingSecurity() const { return m_checkingSecurity; }
    bool hasRegisteredDevice() const { return m_hasRegisteredDevice; }
    bool totpEnabled() const { return m_totpEnabled; }
    bool autoLoginAttempted() const { return m_autoLoginAttempted; }
    bool hasNavigated() const { return m_hasNavigated; }
    bool handlingShareIntent() const { return m_handlingShareIntent; }
    // The text under the progress indicator (empty when none is shown).
    QString statusText() const;

signals:
    // A decision (checkUserDevices) ran to its end.
    void decisionFinished();
    // The gate chose where to go: a route name, or an empty name for the
    // two-factor sign-in page (an unnamed page route).
    void routeChosen(const QString &target);
    // The progress view's text changed.
    void viewChanged();

private:
    void start();
    void tryAutoLogin();
    QCoro::Task<bool> isEmailConfirmed(QString userId);
    QCoro::Task<void> checkUserDevices();
    QCoro::Task<void> check2FARequirement();
    QCoro::Task<void> navigateToCorrectScreen();
    void listenToAuthChanges();
    QCoro::Task<void> checkShareIntent();
    void resetDecisionFlags();
    // The screen the gate left to becomes the only route.
    static void dropRoutesBelow(ui::Navigator *nav);
    void replaceAfterFrame(std::function<void()> route);
    void updateView();

    SupabaseService &session() const;

    Options m_options;
    velmora::Clock &m_clock;
    Subscription m_authSubscription;
    QLabel *m_status = nullptr;

    bool m_isLoading = true;
    bool m_checkingSecurity = false;
    bool m_hasRegisteredDevice = false;
    bool m_totpEnabled = false;
    bool m_autoLoginAttempted = false;
    bool m_hasNavigated = false;
    bool m_handlingShareIntent = false;
};

} // namespace velmora::app
