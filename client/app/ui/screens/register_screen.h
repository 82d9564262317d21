#pragma once

// The registration screen ("/register"): a new account with e-mail address
// and password (then the one-time-code screen confirms the address), or a
// Google / Apple sign-in. A promotional panel stands on the left of wide
// windows.

#include "platform/core/replay_stream.h"

#include <QPointer>
#include <QWidget>
#include <qcoro/qcorotask.h>

class QCheckBox;
class QLabel;
class QVBoxLayout;
class QScrollArea;
class QToolButton;
class QPushButton;

namespace velmora::ui {
class BusyButton;
class FormField;
}

namespace velmora::app {

class RegisterScreenState : public QWidget {
    Q_OBJECT
public:
    explicit RegisterScreenState(QWidget *parent = nullptr);
    ~RegisterScreenState() override;

    // Run by the create-account button and the provider buttons.
    QCoro::Task<void> handleRegister();
    QCoro::Task<void> handleOAuthLogin(QString provider);

    bool isLoading() const { return m_isLoading; }
    bool agreeToTerms() const { return m_agreeToTerms; }
    bool isListening() const { return m_authSubscription.isActive(); }

    // The sign-in listener, stopped and started again around this screen's
    // own sign-up (so the sign-up's own sign-in event cannot hand over to the
    // gate in place of the one-time-code screen). Pages below that listen to
    // the sign-in state offer the same two invokable methods.
    Q_INVOKABLE void cancelAuthSubscription();
    Q_INVOKABLE void resumeAuthSubscription();

    ui::FormField *emailField() const { return m_email; }
    ui::FormField *passwordField() const { return m_password; }
    ui::FormField *confirmPasswordField() const { return m_confirm; }
    QCheckBox *termsBox() const { return m_terms; }
    ui::BusyButton *createAccountButton() const { return m_create; }
    ui::BusyButton *googleButton() const { return m_google; }
    ui::BusyButton *appleButton() const { return m_apple; }
    QToolButton *themeToggle() const { return m_themeToggle; }
    QWidget *promoPanel() const { return m_promo; }
    QPushButton *loginButton() const { return m_login; }

    // The promotional panel shows from this width of the screen on.
    static constexpr int kPromoMinWidth = 900;
    static constexpr int kFormMaxWidth = 446;
    static constexpr int kProviderBusyResetMs = 2000;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *buildFormPane();
    void addHeading(QWidget *content, QVBoxLayout *column);
    void addFields(QWidget *content, QVBoxLayout *column);
    void addActions(QWidget *content, QVBoxLayout *column);
    // Every text and theme colour of the page (see ui::followLook).
    void applyLook();
    QWidget *buildPromoPanel();
    void onAuthState(bool signedInWithSession);
    void setLoading(bool loading);
    void updateLayoutForWidth();
    // Stops or restarts the listeners of the pages below this screen.
    void setListenersBelow(bool listening);

    Subscription m_authSubscription;
    bool m_agreeToTerms = false;
    bool m_isLoading = false;
    // Counts the sign-ups and sign-ins started here; only the latest one
    // ends the busy state.
    quint64 m_attempt = 0;

    ui::FormField *m_email = nullptr;
    ui::FormField *m_password = nullptr;
    ui::FormField *m_confirm = nullptr;
    QWidget *m_passwordRow = nullptr;
    QCheckBox *m_terms = nullptr;
    ui::BusyButton *m_create = nullptr;
    ui::BusyButton *m_google = nullptr;
    ui::BusyButton *m_apple = nullptr;
    QPushButton *m_login = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_subtitle = nullptr;
    QLabel *m_termsText = nullptr;
    QLabel *m_orText = nullptr;
    QLabel *m_haveAccount = nullptr;
    QLabel *m_promoTitle = nullptr;
    QLabel *m_promoSubtitle = nullptr;
    QToolButton *m_themeToggle = nullptr;
    QWidget *m_promo = nullptr;
    QScrollArea *m_scroll = nullptr;
};

class RegisterScreen : public QWidget {
    Q_OBJECT
public:
    explicit RegisterScreen(QWidget *parent = nullptr);
    RegisterScreenState *state() const { return m_state; }

    // Forwarded to the state, so the page itself answers for its listener.
    Q_INVOKABLE void cancelAuthSubscription();
    Q_INVOKABLE void resumeAuthSubscription();

private:
    RegisterScreenState *m_state = nullptr;
};

} // namespace velmora::app
