#pragma once

// The danger zone of the settings page: signing the account out on every
// device, and deleting the account behind a warning, the typed word, the
// password and (when the account has one) an authenticator code.

#include "app/ui/screens/settings/settings_ui.h"

#include "platform/dialogs/dialog_frame.h"

#include <QWidget>
#include <qcoro/qcorotask.h>

class QGridLayout;
class QLineEdit;
class QPushButton;

namespace velmora::ui {
class BusyButton;
class FormField;
} // namespace velmora::ui

namespace velmora::app {

using ui::BusyButton;
using ui::FormField;

class ActionCard;

class DangerZoneSection : public QWidget {
    Q_OBJECT
public:
    explicit DangerZoneSection(QWidget *parent = nullptr);
    void setMobile(bool mobile);
    bool isMobile() const { return m_mobile; }
    bool cardsInRow() const;

    static void showSignOutAllDialog(QWidget *context);
    static void showDeleteAccountWarning(QWidget *context);
    static void showDeleteAccountDialog(QWidget *context);

    ActionCard *signOutCard() const { return m_signOut; }
    ActionCard *deleteCard() const { return m_delete; }

private:
    void arrange();
    bool m_mobile = false;
    QGridLayout *m_cards = nullptr;
    ActionCard *m_signOut = nullptr;
    ActionCard *m_delete = nullptr;
};

// After a sign-out from a signed-in screen: the account caches go and the
// current route becomes the authentication gate.
void leaveForAuthGate(QWidget *context);

class SignOutAllDialog : public dialogs::DialogFrame {
    Q_OBJECT
public:
    explicit SignOutAllDialog(bool compact, QWidget *parent = nullptr);
    QCoro::Task<void> confirm();
    bool isBusy() const { return m_busy; }
    BusyButton *confirmButton() const { return m_actions.confirm; }
    QPushButton *cancelButton() const { return m_actions.cancel; }

private:
    void setBusy(bool busy);
    bool m_busy = false;
    settings::DialogActions m_actions;
};

class DeleteAccountWarning : public dialogs::DialogFrame {
    Q_OBJECT
public:
    explicit DeleteAccountWarning(bool compact, QWidget *parent = nullptr);
    QPushButton *continueButton() const { return m_continue; }
    QPushButton *cancelButton() const { return m_cancel; }

private:
    QPushButton *m_continue = nullptr;
    QPushButton *m_cancel = nullptr;
};

class DeleteAccountDialog : public dialogs::DialogFrame {
    Q_OBJECT
public:
    explicit DeleteAccountDialog(bool compact, QWidget *parent = nullptr);
    QCoro::Task<void> deleteAccount();
    // Asks the server whether the account has an authenticator; only the
    // latest answer counts.
    QCoro::Task<void> refreshCodeField();

    bool isBusy() const { return m_busy; }
    bool canDelete() const;
    QLineEdit *confirmationField() const { return m_confirmation; }
    QLineEdit *passwordField() const { return m_password; }
    QLineEdit *codeField() const { return m_code; }
    QWidget *codeRow() const { return m_codeRow; }
    BusyButton *deleteButton() const { return m_delete; }
    QPushButton *cancelButton() const { return m_cancel; }

private:
    void refresh();
    bool m_busy = false;
    quint64 m_question = 0;
    QLineEdit *m_confirmation = nullptr;
    QLineEdit *m_password = nullptr;
    QLineEdit *m_code = nullptr;
    QWidget *m_codeRow = nullptr;
    BusyButton *m_delete = nullptr;
    QPushButton *m_cancel = nullptr;
};

} // namespace velmora::app
