#pragma once

#include "app/utils/signin_errors.h"
#include "platform/ui/error_banner.h"
#include "platform/core/replay_stream.h"
#include "platform/core/clock.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>
#include <qcoro/qcorotask.h>

class QAction;
class QLabel;
class QVBoxLayout;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace velmora::app {

class SupabaseService;

// The screen of a signed-out user (route "/login"): e-mail and password
// sign-in, Google through the system browser, Sign in with Apple, links to
// the registration and password reset screens, the theme toggle and, on
// windows 900 wide or more, a promotional panel. Every successful sign-in
// (also one finishing elsewhere, seen on the sign-in state stream) replaces
// the route with "/auth". Every attempt is written to the diagnostic log
// (never the password); failures show in a banner above the form.
class LoginScreen : public QWidget {
    Q_OBJECT
public:
    struct Options {
        velmora::Clock *clock = nullptr;           // the provider buttons' 2 s timer; default: the system clock
        SupabaseService *session = nullptr;   // default: SupabaseService::instance()
    };

    static constexpr int kProviderButtonsBackMs = 2000;
    static constexpr int kPromoMinWidth = 900;
    static constexpr int kFormMaxWidth = 446;

    explicit LoginScreen(QWidget *parent = nullptr);
    explicit LoginScreen(Options options, QWidget *parent = nullptr);
    ~LoginScreen() override;

    // Password sign-in (the sign-in button).
    QCoro::Task<void> handleLogin();
    // "google" or "apple" (the provider buttons).
    QCoro::Task<void> handleOAuthLogin(QString provider);

    // Says above the form that the server ended the session, so the user
    // knows why the sign-in is asked for again.
    void showSessionEnded();
    // The route argument (a boolean) of "/login" that asks for it.
    static QString sessionEndedArgument() { return QStringLiteral("sessionEnded"); }

    bool isLoading() const { return m_isLoading; }
    bool obscurePassword() const { return m_obscurePassword; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    bool isPromoShown() const;

    // Stop and restart the listener that leads a sign-in on to the gate
    // (a page pushed above, such as the registration, holds it while its
    // own sign-in must not replace it).
    Q_INVOKABLE void cancelAuthSubscription();
    Q_INVOKABLE void resumeAuthSubscription();

signals:
    // A sign-in handler ran to its end.
    void signInFinished();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void buildView();
    QWidget *buildForm(QWidget *parent);
    void addHeader(QWidget *form, QVBoxLayout *col);
    void addCredentials(QWidget *form, QVBoxLayout *col);
    void addSignInActions(QWidget *form, QVBoxLayout *col);
    QWidget *buildPromo(QWidget *parent);
    void retranslate();
    bool validateForm();
    void setLoading(bool loading);
    void setErrorMessage(std::optional<SignInFailureText> error);
    void updateButtons();
    void listenToSignIns();
    // Still on the navigation stack (not removed, not replaced).
    bool isMounted() const;
    void replaceWithGate();
    SupabaseService &session() const;

    Options m_options;
    velmora::Clock &m_clock;
    Subscription m_authSubscription;

    bool m_obscurePassword = true;
    bool m_isLoading = false;
    // Counts the sign-ins started here; only the latest one ends the busy state.
    quint64 m_attempt = 0;
    // The banner's line as it is made (worded again on a change of
    // language) and as it is shown.
    std::optional<SignInFailureText> m_error;
    std::optional<QString> m_errorMessage;

    QWidget *m_promo = nullptr;
    QToolButton *m_themeToggle = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_subtitle = nullptr;
    ui::ErrorBanner *m_banner = nullptr;
    QLabel *m_bannerText = nullptr;
    QLabel *m_emailLabel = nullptr;
    QLineEdit *m_email = nullptr;
    QLabel *m_emailError = nullptr;
    QLabel *m_passwordLabel = nullptr;
    QLineEdit *m_password = nullptr;
    QAction *m_eye = nullptr;
    QLabel *m_passwordError = nullptr;
    QPushButton *m_forgot = nullptr;
    QPushButton *m_login = nullptr;
    QLabel *m_or = nullptr;
    QPushButton *m_google = nullptr;
    QPushButton *m_apple = nullptr;
    QLabel *m_noAccount = nullptr;
    QPushButton *m_register = nullptr;
    QLabel *m_promoTitle = nullptr;
    QLabel *m_promoSubtitle = nullptr;
};

} // namespace velmora::app
