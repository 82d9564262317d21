#pragma once

#include "platform/ui/busy_button.h"
#include "platform/ui/error_banner.h"
#include "app/ui/widgets/otp_verification_widget.h"
#include <QString>
#include <QWidget>
#include <optional>
#include <qcoro/qcorotask.h>

class QLabel;
class QLineEdit;
class QPushButton;

namespace velmora::app {

class DeviceService;
class SupabaseService;
class TwoFactorLoginScreenState;

// Asks for the authenticator app's code after a sign-in on a computer that is
// not yet registered to an account with an authenticator. A challenge is
// made when the screen opens, and made afresh when the server no longer
// takes it (expired, or spent by wrong codes); an accepted code (its aal2 session kept by the
// session service) leads to "/dashboard" or "/device-setup"; back signs out
// and opens "/login".
class TwoFactorLoginScreen : public QWidget {
    Q_OBJECT
public:
    struct Options {
        SupabaseService *session = nullptr;   // default: SupabaseService::instance()
        DeviceService *devices = nullptr;     // default: DeviceService::instance()
    };

    explicit TwoFactorLoginScreen(const QString &email, QWidget *parent = nullptr);
    TwoFactorLoginScreen(const QString &email, Options options, QWidget *parent = nullptr);
    ~TwoFactorLoginScreen() override;

    QString email() const { return m_email; }
    TwoFactorLoginScreenState &state() const { return *m_state; }

private:
    QString m_email;
    std::unique_ptr<TwoFactorLoginScreenState> m_state;
};

class TwoFactorLoginScreenState : public QObject {
    Q_OBJECT
public:
    TwoFactorLoginScreenState(TwoFactorLoginScreen *screen, TwoFactorLoginScreen::Options options);

    QCoro::Task<void> createChallenge();
    QCoro::Task<void> verify();
    QCoro::Task<void> backToLogin();

    bool isLoading() const { return m_isLoading; }
    // Localisation keys of the banner and of the field's validator line.
    const std::optional<QString> &errorMessage() const { return m_errorKey; }
    const std::optional<QString> &fieldError() const { return m_fieldErrorKey; }
    const std::optional<QString> &challengeId() const { return m_challengeId; }

    CodeField *codeField() const { return m_code; }
    QPushButton *verifyButton() const { return m_verify; }
    QPushButton *backButton() const { return m_back; }
    ui::ErrorBanner *banner() const { return m_banner; }
    // Shown when this computer was removed from the account elsewhere.
    ui::ErrorBanner *removedNotice() const { return m_removedNotice; }

signals:
    // The challenge at opening, a verification or the way back ran to its end.
    void challengeFinished();
    void verifyFinished();
    void backFinished();

private:
    void buildView();
    bool validate();
    void setError(std::optional<QString> key, const QString &text = {});
    void setLoading(bool loading);
    QCoro::Task<void> continueAfterVerification();
    bool isMounted() const;
    SupabaseService &session() const;
    DeviceService &devices() const;

    TwoFactorLoginScreen *m_screen;
    TwoFactorLoginScreen::Options m_options;
    bool m_isLoading = false;
    std::optional<QString> m_errorKey;
    std::optional<QString> m_fieldErrorKey;
    std::optional<QString> m_challengeId;
    // The last code the server refused, and the challenge it was checked on.
    struct RefusedCode {
        QString challengeId;
        QString code;
    };
    std::optional<RefusedCode> m_refused;

    ui::ErrorBanner *m_removedNotice = nullptr;
    ui::ErrorBanner *m_banner = nullptr;
    QLabel *m_bannerText = nullptr;
    CodeField *m_code = nullptr;
    QLabel *m_fieldError = nullptr;
    ui::BusyButton *m_verify = nullptr;
    QPushButton *m_back = nullptr;
};

} // namespace velmora::app
