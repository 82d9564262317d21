#pragma once

#include "app/ui/widgets/otp_verification_widget.h"
#include "platform/ui/poll_while_shown.h"

#include <QWidget>
#include <qcoro/qcorotask.h>

class QPushButton;

namespace velmora::app {

// The full page of the code entry: the product logo above the six-box entry;
// an accepted code replaces the page with the named route `route`.
class OTPVerificationScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 500;
    // A registration's page asks the server this often whether the address
    // was confirmed elsewhere, and then goes on to `route` by itself; after
    // the first minute only every 10 s, and never while it is not shown
    // (ui::PollWhileShown).
    static constexpr int kConfirmationCheckMs = ui::PollWhileShown::kFastIntervalMs;

    OTPVerificationScreen(QString email, OTPType type, QString title, QString subtitle, QString description,
                          QString route, OTPVerificationWidget::Options options = {}, QWidget *parent = nullptr);

    // The code page of a registration: the address's code leads on to the
    // gate ("/auth"). Opened after the sign-up and again when an account
    // whose address is unconfirmed comes back (a restart), since what was
    // mailed is a code. `options` as the entry's (its clock, services).
    static OTPVerificationScreen *forRegistration(const QString &email, OTPVerificationWidget::Options options = {});

    OTPVerificationWidget *entry() const { return m_entry; }
    QString route() const { return m_route; }
    QPushButton *backButton() const { return m_back; }
    // A check whether the address was confirmed elsewhere is under way.
    bool isCheckingConfirmation() const { return m_checking; }

    // Back to the sign-in screen (the button, Esc, Alt+Left, the mouse back
    // button): asks first when digits are typed, signs the unconfirmed
    // account out and replaces every page with "/login".
    void backToSignIn();

signals:
    // The sign-in screen has taken this page's place.
    void leftForSignIn();
    // A check whether the address was confirmed elsewhere ended.
    void confirmationChecked(bool confirmed);

private:
    QCoro::Task<void> leaveForSignIn();
    QCoro::Task<void> checkConfirmedElsewhere();

    QPushButton *m_back = nullptr;
    bool m_leaving = false;
    bool m_checking = false;
    ui::PollWhileShown *m_poll = nullptr;
    QString m_route;
    velmora::Clock &m_clock;
    SupabaseService &m_session;
    OTPVerificationWidget *m_entry = nullptr;
};

} // namespace velmora::app
