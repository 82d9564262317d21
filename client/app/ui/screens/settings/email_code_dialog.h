#pragma once

// The e-mail code confirmation in front of the authenticator steps: a
// six-digit code mailed to the account's address, typed into one field and
// checked; an accepted code closes the dialog with true. Resend is offered
// 60 s after each send.

#include "app/services/otp_service.h"
#include "platform/core/clock.h"
#include "platform/dialogs/dialog_frame.h"
#include "app/ui/widgets/otp_verification_widget.h"

#include <QWidget>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class QLabel;
class QLineEdit;
class QPushButton;

namespace velmora::ui {
class BusyButton;
class FormField;
} // namespace velmora::ui

namespace velmora::app {

using ui::BusyButton;
using ui::FormField;


class EmailCodeDialog : public dialogs::DialogFrame {
    Q_OBJECT
public:
    EmailCodeDialog(QString email, OTPType type, Clock *clock = nullptr, QWidget *parent = nullptr);
    ~EmailCodeDialog() override;

    // Opens the dialog over anchor's window and completes once it closed:
    // true after an accepted code, false after Cancel. With an empty address
    // nothing opens and the answer is false.
    static QCoro::Task<bool> ask(QWidget *anchor, QString email, OTPType type, Clock *clock = nullptr);

    QCoro::Task<void> send(bool resend);
    // Starts one check of the code; a check already running or an accepted
    // code make it do nothing. When a check ends, its verdict counts only
    // for the code still in the field: a code edited meanwhile is checked
    // then (when it has six digits), and the old verdict is not shown. A
    // check that got no answer says so (Verify checks again).
    QCoro::Task<void> verifyOTP(QString code);

    bool codeSent() const { return m_codeSent; }
    bool isSending() const { return m_sending; }
    bool isChecking() const { return m_checking; }
    bool accepted() const { return m_accepted; }
    std::optional<QString> errorMessage() const { return m_error ? std::optional<QString>(m_error()) : std::nullopt; }
    int resendCountdown() const { return m_countdown; }
    bool countdownRunning() const { return m_timerGeneration != 0; }

    BusyButton *sendButton() const { return m_send; }
    CodeField *codeField() const { return m_code; }
    // Checks a full code; busy ("Verifying...") while a check runs.
    BusyButton *verifyButton() const { return m_verify; }
    QPushButton *resendButton() const { return m_resend; }
    QPushButton *cancelButton() const { return m_cancel; }
    QLabel *errorLabel() const { return m_errorLabel; }

    static constexpr int kResendSeconds = 60;
    // Digits only, at most six: what the field keeps of typed or pasted text.
    static QString digitsOf(const QString &text);

private:
    void onCodeEdited(const QString &text);
    // The message shown under the code (none when empty), worded when shown
    // so that it follows a switch of language.
    void setError(std::function<QString()> message);
    void startCountdown();
    void stopCountdown();
    void tick(quint64 generation);
    void finish(bool accepted);
    void refresh();

    QString m_email;
    OTPType m_type;
    Clock &m_clock;
    bool m_codeSent = false;
    bool m_sending = false;
    bool m_checking = false;
    bool m_accepted = false;
    std::function<QString()> m_error;
    int m_countdown = 0;
    quint64 m_timerGeneration = 0;
    quint64 m_nextGeneration = 0;

    QWidget *m_sendStep = nullptr;
    QWidget *m_codeStep = nullptr;
    BusyButton *m_send = nullptr;
    CodeField *m_code = nullptr;
    BusyButton *m_verify = nullptr;
    QPushButton *m_resend = nullptr;
    QPushButton *m_cancel = nullptr;
    QLabel *m_errorLabel = nullptr;
};

} // namespace velmora::app
