#pragma once

#include "platform/core/replay_stream.h"
#include "platform/core/clock.h"

#include <QString>
#include <QWidget>
#include <memory>
#include <qcoro/qcorotask.h>

class QLabel;
class QPushButton;

namespace velmora::ui {
class AnimationController;
class PollWhileShown;
}

namespace velmora::app {

class SupabaseService;
class EmailConfirmationScreenState;

// The waiting screen of a signed-in user whose address is not confirmed yet
// (route "/email-confirmation"). It watches for the confirmation (at opening,
// on sign-in events, and by reloading the user from the server, every 2 s in
// the first minute and every 10 s after it, never while the window is hidden,
// so a confirmation made through the mail link is seen within one poll), offers
// to resend the mail, and once confirmed plays its success animation and
// hands over to the gate ("/auth").
class EmailConfirmationScreen : public QWidget {
    Q_OBJECT
public:
    struct Options {
        velmora::Clock *clock = nullptr;           // animations and the checks; default: the system clock
        SupabaseService *session = nullptr;   // default: SupabaseService::instance()
    };

    explicit EmailConfirmationScreen(const QString &email, QWidget *parent = nullptr);
    EmailConfirmationScreen(const QString &email, Options options, QWidget *parent = nullptr);
    ~EmailConfirmationScreen() override;

    QString email() const { return m_email; }
    EmailConfirmationScreenState &state() const { return *m_state; }

private:
    QString m_email;
    std::unique_ptr<EmailConfirmationScreenState> m_state;
};

class EmailConfirmationScreenState : public QObject {
    Q_OBJECT
public:
    static constexpr int kSpinnerPeriodMs = 2000;
    static constexpr int kSuccessAnimationMs = 800;
    static constexpr int kSuccessPauseMs = 1500;

    EmailConfirmationScreenState(EmailConfirmationScreen *screen, EmailConfirmationScreen::Options options);
    ~EmailConfirmationScreenState() override;

    // `email`, or the signed-in user's address when that is empty.
    QString confirmationAddress() const;
    QCoro::Task<void> checkEmailConfirmation();
    QCoro::Task<void> resendConfirmation();
    // Back and sign-out both leave this account for the sign-in screen: the
    // session is ended first, so the sign-in screen has no signed-in state to
    // replay and stays (an unconfirmed session would only lead back here).
    QCoro::Task<void> back();
    QCoro::Task<void> signOut();

    bool isConfirmed() const { return m_isConfirmed; }
    bool isResending() const { return m_isResending; }
    // A reload of the user from the server is under way.
    bool isChecking() const { return m_checkRunning; }
    double spinnerValue() const;
    double successValue() const;
    QPushButton *resendButton() const { return m_resend; }
    QPushButton *backButton() const { return m_back; }
    QPushButton *signOutButton() const { return m_signOut; }

signals:
    void checkFinished();
    void resendFinished();
    void leftForSignIn();

private:
    void buildView();
    void updateView();
    void listenForAuthChanges();
    void spinnerFrame(quint64 generation);
    void confirm();
    bool isMounted() const;
    SupabaseService &session() const;

    EmailConfirmationScreen *m_screen;
    EmailConfirmationScreen::Options m_options;
    velmora::Clock &m_clock;
    Subscription m_authSubscription;
    bool m_isConfirmed = false;
    bool m_isResending = false;
    bool m_checkRunning = false;
    qint64 m_spinnerStart = 0;
    quint64 m_spinnerGeneration = 0;
    double m_spinnerValue = 0.0;
    ui::AnimationController *m_successController = nullptr;
    ui::PollWhileShown *m_poll = nullptr;

    QWidget *m_mainIcon = nullptr;
    QLabel *m_header = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_text = nullptr;
    QLabel *m_address = nullptr;
    QWidget *m_info = nullptr;
    QLabel *m_infoIcon = nullptr;
    QPushButton *m_resend = nullptr;
    QPushButton *m_back = nullptr;
    QPushButton *m_signOut = nullptr;
    bool m_leaving = false;
};

} // namespace velmora::app
