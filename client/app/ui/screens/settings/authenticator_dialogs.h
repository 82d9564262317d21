#pragma once

// The authenticator dialogs of the security centre: enrolment (QR code and
// the first code) and turning it off, and the code asked for before it is
// turned off.

#include "platform/dialogs/dialog_frame.h"
#include "app/ui/widgets/otp_verification_widget.h"

#include <QPointer>
#include <QWidget>
#include <optional>
#include <qcoro/qcorotask.h>

class QLabel;
class QLineEdit;
class QPushButton;

namespace velmora::ui {
class BusyButton;
} // namespace velmora::ui

namespace velmora::app {

using ui::BusyButton;

class QrCodeView;
class SecuritySection;
namespace settings {
struct CentredMessage;
} // namespace settings

// The authenticator dialog: Active (turn off), Start (generate), Enter code.
class AuthenticatorDialog : public dialogs::DialogFrame {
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
    CodeField *codeField() const { return m_code; }
    BusyButton *verifyButton() const { return m_verify; }
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *disableButton() const { return m_disable; }
    QPushButton *activeCloseButton() const { return m_activeClose; }
    QrCodeView *qrCode() const { return m_qr; }
    QLabel *subtitle() const { return m_subtitle; }

private:
    void refresh();
    void removeUnverifiedFactor();
    // A message about the typed code; the field has the focus once it closes.
    void showAboutTheCode(const settings::CentredMessage &text);
    // "Verification failed": the code was checked and refused.
    void showWrongCode();

    QPointer<SecuritySection> m_section;
    QString m_email;
    bool m_alreadyEnabled = false;
    std::optional<QString> m_existingFactorId;
    std::optional<QString> m_factorId;
    std::optional<QString> m_challengeId;
    std::optional<QString> m_qrUri;
    // The last code the server refused, and the challenge it was checked on.
    struct RefusedCode {
        QString challengeId;
        QString code;
    };
    std::optional<RefusedCode> m_refused;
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
    CodeField *m_code = nullptr;
    BusyButton *m_verify = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_disable = nullptr;
    QPushButton *m_activeClose = nullptr;
};

// The authenticator code asked for before the authenticator is turned off.
class DisableTotpDialog : public dialogs::DialogFrame {
    Q_OBJECT
public:
    explicit DisableTotpDialog(QWidget *parent = nullptr);
    // Opens over anchor's window; the trimmed six-character code, or none
    // when cancelled.
    static QCoro::Task<std::optional<QString>> ask(QWidget *anchor);
    CodeField *codeField() const { return m_code; }
    QPushButton *confirmButton() const { return m_confirm; }
    QPushButton *cancelButton() const { return m_cancel; }

private:
    CodeField *m_code = nullptr;
    QPushButton *m_confirm = nullptr;
    QPushButton *m_cancel = nullptr;
};

} // namespace velmora::app
