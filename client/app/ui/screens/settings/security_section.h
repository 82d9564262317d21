#pragma once

// The security centre of the settings page: the e-mail, password and
// authenticator cards, the status panel, and the whole authenticator flow
// (e-mail code, enrolment with its QR code, the first code; turning it off
// behind a second e-mail code and an authenticator code).

#include "platform/core/clock.h"

#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class QGridLayout;
class QLabel;
class QLineEdit;

namespace velmora::ui {
class BusyButton;
class FormField;
} // namespace velmora::ui

namespace velmora::app {

using ui::BusyButton;
using ui::FormField;

class QrCodeView;

// One tappable action card: icon in a tinted box, title, description and a
// "manage" link row.
class ActionCard : public QPushButton {
    Q_OBJECT
public:
    ActionCard(const QIcon &icon, const QColor &color, const QString &title, const QString &description,
               const QString &link, QWidget *parent = nullptr);
    QSize sizeHint() const override;
    QString title() const { return m_title; }

private:
    QString m_title;
};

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
    // The provisioning URI as the authenticator app should list it: label
    // "Velmora:<account>", issuer "Velmora", non-default parameters kept.
    static QString modifyTotpUri(const QString &uri, const QString &email);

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

// The authenticator dialog: Active (turn off), Start (generate), Enter code.
class AuthenticatorDialog : public QWidget {
    Q_OBJECT
public:
    enum class Step { Active, Start, EnterCode };

    AuthenticatorDialog(SecuritySection *section, bool alreadyEnabled, std::optional<QString> existingFactorId,
                        QWidget *parent = nullptr);
    ~AuthenticatorDialog() override;

    QCoro::Task<void> generate();
    QCoro::Task<void> verifyAndEnable();
    QCoro::Task<void> disable();
    // Close / Cancel: an enrolment that was not verified is removed.
    void dismiss();

    Step step() const;
    bool isBusy() const { return m_busy; }
    std::optional<QString> factorId() const { return m_factorId; }
    std::optional<QString> qrUri() const { return m_qrUri; }

    BusyButton *generateButton() const { return m_generate; }
    QPushButton *startCloseButton() const { return m_startClose; }
    QLineEdit *codeField() const { return m_code; }
    BusyButton *verifyButton() const { return m_verify; }
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *disableButton() const { return m_disable; }
    QPushButton *activeCloseButton() const { return m_activeClose; }
    QrCodeView *qrCode() const { return m_qr; }
    QLabel *subtitle() const { return m_subtitle; }

private:
    void refresh();
    void removeUnverifiedFactor();

    QPointer<SecuritySection> m_section;
    QString m_email;
    bool m_alreadyEnabled = false;
    std::optional<QString> m_existingFactorId;
    std::optional<QString> m_factorId;
    std::optional<QString> m_challengeId;
    std::optional<QString> m_qrUri;
    bool m_awaitingCode = false;
    bool m_busy = false;
    bool m_verified = false;

    QLabel *m_subtitle = nullptr;
    QWidget *m_active = nullptr;
    QWidget *m_start = nullptr;
    QWidget *m_enter = nullptr;
    BusyButton *m_generate = nullptr;
    QPushButton *m_startClose = nullptr;
    QrCodeView *m_qr = nullptr;
    QLabel *m_qrCaption = nullptr;
    QLineEdit *m_code = nullptr;
    BusyButton *m_verify = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_disable = nullptr;
    QPushButton *m_activeClose = nullptr;
};

// The authenticator code asked for before the authenticator is turned off.
class DisableTotpDialog : public QWidget {
    Q_OBJECT
public:
    explicit DisableTotpDialog(QWidget *parent = nullptr);
    // Opens over anchor's window; the trimmed six-character code, or none
    // when cancelled.
    static QCoro::Task<std::optional<QString>> ask(QWidget *anchor);
    QLineEdit *codeField() const { return m_code; }
    QPushButton *confirmButton() const { return m_confirm; }
    QPushButton *cancelButton() const { return m_cancel; }

private:
    QLineEdit *m_code = nullptr;
    QPushButton *m_confirm = nullptr;
    QPushButton *m_cancel = nullptr;
};

} // namespace velmora::app
