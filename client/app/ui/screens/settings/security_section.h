#pragma once

// The security centre of the settings page: the e-mail, password and
// authenticator cards, the status panel, and the authenticator flow (the
// e-mail code, then the authenticator dialogs of authenticator_dialogs.h).

#include "app/ui/screens/settings/action_card.h"
#include "platform/core/clock.h"

#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class QGridLayout;
class QLabel;

namespace velmora::app {

class SecuritySection : public QWidget {
    Q_OBJECT
public:
    explicit SecuritySection(QWidget *parent = nullptr);

    // What the page hands over on every change.
    void setInputs(bool totpEnabled, const QString &email);
    void setMobile(bool mobile);
    bool totpEnabled() const { return m_totpEnabled; }
    QString email() const { return m_email; }
    bool isMobile() const { return m_mobile; }

    std::function<void()> onRefreshMfaStatus;
    std::function<void()> onChangeEmail;
    std::function<void()> onChangePassword;

    // The clock of the e-mail code dialogs' countdowns (tests hand their own).
    void setClock(Clock *clock) { m_clock = clock; }
    Clock *clock() const { return m_clock; }

    // The authenticator card's action: the e-mail code first, then the
    // authenticator dialog, then the page's status refresh.
    QCoro::Task<void> startAuthenticatorFlow();
    // Opens the authenticator dialog for the current state; false when it
    // could not (the factor id of an enabled authenticator unreadable).
    QCoro::Task<bool> showGoogleAuthDialog();
    QCoro::Task<bool> getTotpEnabledOnce();

    ActionCard *emailCard() const { return m_emailCard; }
    ActionCard *passwordCard() const { return m_passwordCard; }
    ActionCard *authenticatorCard() const { return m_authCard; }
    QLabel *totpStatusTitle() const { return m_totpTitle; }
    // True while the action cards stand in one row.
    bool cardsInRow() const;

private:
    void arrangeCards();

    bool m_totpEnabled = false;
    QString m_email;
    bool m_mobile = false;
    Clock *m_clock = nullptr;
    QGridLayout *m_cards = nullptr;
    ActionCard *m_emailCard = nullptr;
    ActionCard *m_passwordCard = nullptr;
    ActionCard *m_authCard = nullptr;
    QLabel *m_totpIcon = nullptr;
    QLabel *m_totpTitle = nullptr;
    QLabel *m_totpDescription = nullptr;
};

} // namespace velmora::app
