#pragma once

// The confirmation of an e-mail change: on the user's request a six-digit
// code is mailed to the new address for the account's pending change; the
// code finalises the change and the screen gives way to the dashboard. The
// resend control waits out a 60 s countdown after each resend.

#include "platform/core/clock.h"

#include <QWidget>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class QLineEdit;
class QPushButton;

namespace velmora::ui {
class BusyButton;
class PlainLabel;
class ProgressIndicator;
}

namespace velmora::app {

class NewEmailConfirmationScreenState : public QWidget {
    Q_OBJECT
public:
    // `clock` drives the resend countdown (the system clock when null).
    NewEmailConfirmationScreenState(QString newEmail, velmora::Clock *clock, QWidget *parent = nullptr);
    ~NewEmailConfirmationScreenState() override;

    QCoro::Task<void> sendInitialCode();
    QCoro::Task<void> handleResendOTP();
    void startResendTimer();
    void verifyOTP();
    QCoro::Task<void> handleOTPVerificationSuccess(QString code);
    void clearOTPInputs();

    bool codeSent() const { return m_codeSent; }
    bool isSending() const { return m_sending; }
    bool isResending() const { return m_resending; }
    bool isVerifying() const { return m_verifying; }
    bool verificationSucceeded() const { return m_succeeded; }
    std::optional<QString> errorMessage() const { return m_error ? std::optional<QString>(m_error()) : std::nullopt; }
    int resendCountdown() const { return m_countdown; }
    bool resendTimerRunning() const { return m_timerGeneration != 0; }

    ui::PlainLabel *descriptionLabel() const { return m_description; }
    ui::PlainLabel *errorLabel() const { return m_errorLabel; }
    ui::BusyButton *sendButton() const { return m_send; }
    QLineEdit *codeField() const { return m_code; }
    ui::BusyButton *verifyButton() const { return m_verify; }
    QPushButton *resendButton() const { return m_resend; }

    static constexpr int kResendSeconds = 60;
    static constexpr int kMaxWidth = 500;

private:
    // The error line (none when empty), worded when shown so that it
    // follows a switch of language.
    void setError(std::function<QString()> message);
    void refresh();
    void tick(quint64 generation);
    void stopResendTimer();

    QString m_newEmail;
    velmora::Clock &m_clock;
    bool m_codeSent = false;
    bool m_sending = false;
    bool m_resending = false;
    bool m_verifying = false;
    bool m_succeeded = false;
    std::function<QString()> m_error;
    int m_countdown = 0;
    quint64 m_timerGeneration = 0;
    quint64 m_nextGeneration = 0;

    ui::PlainLabel *m_description = nullptr;
    ui::BusyButton *m_send = nullptr;
    QWidget *m_codeArea = nullptr;
    QLineEdit *m_code = nullptr;
    ui::BusyButton *m_verify = nullptr;
    ui::PlainLabel *m_errorLabel = nullptr;
    QPushButton *m_resend = nullptr;
    ui::ProgressIndicator *m_resendRing = nullptr;
};

class NewEmailConfirmationScreen : public QWidget {
    Q_OBJECT
public:
    explicit NewEmailConfirmationScreen(QString newEmail, velmora::Clock *clock = nullptr, QWidget *parent = nullptr);
    NewEmailConfirmationScreenState *state() const { return m_state; }
    QString newEmail() const { return m_newEmail; }

private:
    QString m_newEmail;
    NewEmailConfirmationScreenState *m_state = nullptr;
};

} // namespace velmora::app
