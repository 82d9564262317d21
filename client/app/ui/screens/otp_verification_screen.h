#pragma once

#include "app/ui/widgets/otp_verification_widget.h"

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
    // was confirmed elsewhere, and then goes on to `route` by itself.
    static constexpr int kConfirmationCheckMs = 2000;

    OTPVerificationScreen(QString email, OTPType type, QString title, QString subtitle, QString description,
                          QString route, OTPVerificationWidget::Options options = {}, QWidget *parent = nullptr);

    // The code page of a registration: the address's code leads on to the
    // gate ("/auth"). Opened after the sign-up and again when an account
    // whose address is unconfirmed comes back (a restart), since what was
    // mailed is a code.
    static OTPVerificationScreen *forRegistration(const QString &email);

    OTPVerificationWidget *entry() const { return m_entry; }
    QString route() const { return m_route; }
    QPushButton *backButton() const { return m_back; }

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
    void scheduleConfirmationCheck();
    QCoro::Task<void> checkConfirmedElsewhere();

    QPushButton *m_back = nullptr;
    bool m_leaving = false;
    QString m_route;
    velmora::Clock &m_clock;
    SupabaseService &m_session;
    OTPVerificationWidget *m_entry = nullptr;
};

} // namespace velmora::app
