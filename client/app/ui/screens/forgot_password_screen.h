#pragma once

// The password reset screen ("/forgot-password"): asks the backend to mail a
// reset link to an address, then shows a confirmation with the option to
// send another one. The reset itself happens through the link in the mail.

#include <QWidget>
#include <qcoro/qcorotask.h>

class QPushButton;
class QToolButton;

namespace velmora::ui {
class BusyButton;
class FormField;
class PlainLabel;
}

namespace velmora::app {

class ForgotPasswordScreenState : public QWidget {
    Q_OBJECT
public:
    explicit ForgotPasswordScreenState(QWidget *parent = nullptr);

    // Run by the send button.
    QCoro::Task<void> handleResetPassword();

    bool isLoading() const { return m_isLoading; }
    bool emailSent() const { return m_emailSent; }

    ui::FormField *emailField() const { return m_email; }
    ui::BusyButton *sendButton() const { return m_send; }
    QPushButton *sendAnotherButton() const { return m_sendAnother; }
    QToolButton *backButton() const { return m_back; }
    QPushButton *backToLoginButton() const { return m_backToLogin; }
    ui::PlainLabel *titleLabel() const { return m_title; }
    ui::PlainLabel *descriptionLabel() const { return m_description; }
    QWidget *successView() const { return m_success; }
    QWidget *requestForm() const { return m_form; }

    static constexpr int kContentMaxWidth = 446;

private:
    void setLoading(bool loading);
    void setEmailSent(bool sent);
    // The title and the line under it, for the form or the sent state.
    void showHeading();
    void popScreen();

    bool m_isLoading = false;
    bool m_emailSent = false;
    ui::FormField *m_email = nullptr;
    ui::BusyButton *m_send = nullptr;
    QPushButton *m_sendAnother = nullptr;
    QToolButton *m_back = nullptr;
    QPushButton *m_backToLogin = nullptr;
    ui::PlainLabel *m_title = nullptr;
    ui::PlainLabel *m_description = nullptr;
    QWidget *m_success = nullptr;
    QWidget *m_form = nullptr;
};

class ForgotPasswordScreen : public QWidget {
    Q_OBJECT
public:
    explicit ForgotPasswordScreen(QWidget *parent = nullptr);
    ForgotPasswordScreenState *state() const { return m_state; }

private:
    ForgotPasswordScreenState *m_state = nullptr;
};

} // namespace velmora::app
