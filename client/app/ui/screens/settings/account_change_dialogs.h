#pragma once

// The password and e-mail change dialogs of the settings page, and the
// authenticator step of an e-mail change. Each works for the page that
// opened it and touches nothing once that page is gone.

#include "app/ui/screens/settings/settings_ui.h"
#include "app/ui/widgets/otp_verification_widget.h"

#include <QPointer>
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

class SettingsScreenState;

// The rules of the forms, as fixed English messages.
std::optional<QString> validateNewPassword(const QString &text);
std::optional<QString> validatePasswordConfirmation(const QString &text, const QString &newPassword);
std::optional<QString> validateCurrentPassword(const QString &text);
std::optional<QString> validateNewEmail(const QString &text);

class ChangePasswordDialog : public dialogs::DialogFrame {
    Q_OBJECT
public:
    explicit ChangePasswordDialog(SettingsScreenState *page, QWidget *parent = nullptr);
    QCoro::Task<void> submit();
    bool isBusy() const { return m_busy; }
    FormField *currentField() const { return m_current; }
    FormField *newField() const { return m_new; }
    FormField *confirmField() const { return m_confirm; }
    BusyButton *updateButton() const { return m_actions.confirm; }
    QPushButton *cancelButton() const { return m_actions.cancel; }

private:
    void setBusy(bool busy);
    QPointer<SettingsScreenState> m_page;
    bool m_busy = false;
    FormField *m_current = nullptr;
    FormField *m_new = nullptr;
    FormField *m_confirm = nullptr;
    settings::DialogActions m_actions;
};

class ChangeEmailDialog : public dialogs::DialogFrame {
    Q_OBJECT
public:
    ChangeEmailDialog(SettingsScreenState *page, const QString &currentEmail, QWidget *parent = nullptr);
    QCoro::Task<void> submit();
    bool isBusy() const { return m_busy; }
    QLabel *currentEmailLabel() const { return m_currentEmail; }
    FormField *newEmailField() const { return m_newEmail; }
    FormField *passwordField() const { return m_password; }
    BusyButton *updateButton() const { return m_actions.confirm; }
    QPushButton *cancelButton() const { return m_actions.cancel; }

private:
    void setBusy(bool busy);
    QPointer<SettingsScreenState> m_page;
    bool m_busy = false;
    QLabel *m_currentEmail = nullptr;
    FormField *m_newEmail = nullptr;
    FormField *m_password = nullptr;
    settings::DialogActions m_actions;
};

// The authenticator step of a change: a code field taking six digits and
// Verify, which runs the change with the code (`runWithCode`). A refused code
// keeps the dialog open with its code; nothing happens for a code that is not
// six characters once the blanks around it are removed.
class TwoFactorStepDialog : public dialogs::DialogFrame {
    Q_OBJECT
public:
    QCoro::Task<void> verify();
    bool isBusy() const { return m_busy; }
    CodeField *codeField() const { return m_code; }
    BusyButton *verifyButton() const { return m_actions.confirm; }
    QPushButton *cancelButton() const { return m_actions.cancel; }

    // The dialog's width over `anchor`'s window: 40 % of it, 450 at most, and
    // at least wide enough that the title takes no more than two lines.
    static int widthFor(const QWidget *anchor);
    static constexpr int kMinimumWidth = 360;

protected:
    // `subject` (may be null) stands between the header and the code field.
    TwoFactorStepDialog(SettingsScreenState *page, const QString &subtitle, QWidget *subject, QWidget *parent);
    // The change itself, with the code as entered (blanks removed).
    virtual QCoro::Task<void> runWithCode(QString code) = 0;
    // What the page shows once the change succeeded (and this dialog closed).
    virtual std::function<void(SettingsScreenState *)> successAction() const = 0;

private:
    void setBusy(bool busy);
    QPointer<SettingsScreenState> m_page;
    bool m_busy = false;
    CodeField *m_code = nullptr;
    settings::DialogActions m_actions;
};

class EmailChange2FADialog : public TwoFactorStepDialog {
    Q_OBJECT
public:
    EmailChange2FADialog(SettingsScreenState *page, QString newEmail, QString password, QWidget *parent = nullptr);
    QLabel *newEmailLabel() const { return m_newEmailLabel; }

protected:
    QCoro::Task<void> runWithCode(QString code) override;
    std::function<void(SettingsScreenState *)> successAction() const override;

private:
    QString m_newEmail;
    QString m_password;
    QLabel *m_newEmailLabel = nullptr;
};

// The password change of an account with an authenticator, from a session
// that has not passed it (a registered computer signs in without it).
class PasswordChange2FADialog : public TwoFactorStepDialog {
    Q_OBJECT
public:
    PasswordChange2FADialog(SettingsScreenState *page, QString currentPassword, QString newPassword, QWidget *parent = nullptr);

protected:
    QCoro::Task<void> runWithCode(QString code) override;
    std::function<void(SettingsScreenState *)> successAction() const override;

private:
    QString m_currentPassword;
    QString m_newPassword;
};

} // namespace velmora::app
