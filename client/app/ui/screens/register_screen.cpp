/*
 * Builds the sign-up page as two equal panes, a promotional panel that hides on narrow widths and
 * a scrolling form, and runs its three ways in: e-mail sign-up, Google sign-in and Apple sign-in.
 * RegisterScreenState owns the widgets, the session listener and the busy state; applyLook fills
 * every text and the tinted Apple icon, and updateLayoutForWidth re-arranges the panes on each
 * resize. Before an e-mail sign-up, handleRegister stops this page's listener and those of the
 * pages below it, and restarts them whenever no one-time-code screen was pushed. A shared attempt
 * counter lets only the newest action end the busy state, and RegisterScreen wraps the state and
 * forwards its two invokable listener methods.
 */
#include "app/ui/screens/register_screen.h"

#include "platform/core/error.h"
#include "platform/l10n/localization.h"
#include "app/services/supabase_service.h"
#include "platform/ui/scrolling_page.h"
#include "platform/ui/text_divider.h"
#include "platform/ui/breakpoints.h"
#include "platform/ui/centred_column.h"
#include "platform/ui/navigator.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/progress_indicator.h"
#include "app/ui/screens/otp_verification_screen.h"
#include "platform/ui/form_field.h"
#include "platform/ui/busy_button.h"
#include "platform/ui/form_icons.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"
#include "app/ui/widgets/promo_panel.h"
#include "app/ui/widgets/theme_toggle.h"
#include "app/utils/signin_errors.h"
#include "app/utils/validation.h"
#include "platform/ui/look.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace velmora::app {

namespace {

using l10n::t;

} // namespace

RegisterScreenState::RegisterScreenState(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("registerScreenState"));
    ui::Style::setSurfaceRole(this, ui::ColorRole::Surface);

    // Both panes take stretch 1, so they split the width evenly while the promotional panel is
    // shown; once it is hidden, the form pane takes the whole row.
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_promo = buildPromoPanel();
    row->addWidget(m_promo, 1);
    row->addWidget(buildFormPane(), 1);

    // Over both panes, in the top-right corner.
    m_themeToggle = makeThemeToggle(this);

    // Does nothing when the service is not yet initialized; a later call to the same method, for
    // example from setListenersBelow on another page, can still start the listener.
    resumeAuthSubscription();
    // Needs m_promo, m_passwordRow, the three fields and m_themeToggle to exist already, which is
    // why it runs only after both panes and the toggle are built.
    updateLayoutForWidth();
    ui::followLook(this, [this] { applyLook(); });
}

RegisterScreenState::~RegisterScreenState()
{
    // The listener's callback captures this, so it is cancelled before the widget goes away.
    m_authSubscription.cancel();
}

QWidget *RegisterScreenState::buildFormPane()
{
    // The form column is capped at kFormMaxWidth (446) and padded 24 on the sides, 48 on top and
    // 24 at the bottom.
    const ui::ScrollingPage pane = ui::makeScrollingPage(this, {kFormMaxWidth, QMargins(24, 48, 24, 24), false});
    m_scroll = pane.scroll;
    m_scroll->setObjectName(QStringLiteral("registerFormPane"));
    QWidget *content = pane.column;

    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    addHeading(content, column);
    addFields(content, column);
    addActions(content, column);

    // A press anywhere outside a control takes the focus from the fields.
    pane.page->installEventFilter(this);
    content->installEventFilter(this);
    // The scroll area, not the inner column, is what the constructor places in the row.
    return m_scroll;
}

void RegisterScreenState::addHeading(QWidget *content, QVBoxLayout *column)
{
    // Created with empty text; applyLook sets every text, so a change of language only needs that
    // one method.
    m_title = new ui::PlainLabel(QString(), ui::TextRole::HeadlineMedium, content);
    m_title->setObjectName(QStringLiteral("registerTitle"));
    m_title->setAlignment(Qt::AlignCenter);
    ui::Style::setTextWeight(m_title, QFont::Bold);
    column->addWidget(m_title);
    m_subtitle = new ui::PlainLabel(QString(), ui::TextRole::BodyMedium, content);
    m_subtitle->setAlignment(Qt::AlignCenter);
    m_subtitle->setWordWrap(true);
    ui::Style::setColorRole(m_subtitle, ui::ColorRole::OnSurfaceVariant);
    column->addWidget(m_subtitle);
    column->addSpacing(12);
}

// E-mail, the password and its confirmation, and the terms.
void RegisterScreenState::addFields(QWidget *content, QVBoxLayout *column)
{
    // The e-mail rule comes from validateEmail; like every rule here, it runs only when the form
    // is validated.
    m_email = new ui::FormField(QString(), QString(), content);
    m_email->setObjectName(QStringLiteral("emailField"));
    m_email->setLeadingIcon(ui::FormIcon::Mail);
    m_email->edit()->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    m_email->setRule([](const QString &text) { return validateEmail(text); });
    column->addWidget(m_email);

    m_passwordRow = new QWidget(content);
    // A QBoxLayout rather than a QHBoxLayout, so that updateLayoutForWidth can turn it to
    // top-to-bottom on narrow windows through qobject_cast.
    auto *passwords = new QBoxLayout(QBoxLayout::LeftToRight, m_passwordRow);
    passwords->setContentsMargins(0, 0, 0, 0);
    passwords->setSpacing(16);
    m_password = new ui::FormField(QString(), QString(), m_passwordRow);
    m_password->setObjectName(QStringLiteral("passwordField"));
    m_password->setLeadingIcon(ui::FormIcon::Lock);
    m_password->makePasswordField();
    // The empty check comes first, so an empty field shows the enter-password message and never
    // the length message; "abc12" (5 characters) gets the minimum-length message, while "abc123"
    // passes.
    m_password->setRule([](const QString &text) -> std::optional<QString> {
        if (text.isEmpty())
            return t("auth.login.enterPassword");
        if (text.size() < 6)
            return t("auth.register.passwordMinLength");
        return std::nullopt;
    });
    m_confirm = new ui::FormField(QString(), QString(), m_passwordRow);
    m_confirm->setObjectName(QStringLiteral("confirmPasswordField"));
    m_confirm->setLeadingIcon(ui::FormIcon::Lock);
    m_confirm->makePasswordField();
    // Compares against the password field's text at the moment it runs; the password is not
    // trimmed, so "abc123 " and "abc123" do not match.
    m_confirm->setRule([this](const QString &text) -> std::optional<QString> {
        if (text.isEmpty())
            return t("auth.register.confirmPassword");
        if (text != m_password->text())
            return t("auth.register.passwordsNotMatch");
        return std::nullopt;
    });
    // The mismatch goes as soon as either field makes the two agree.
    connect(m_password->edit(), &QLineEdit::textChanged, m_confirm, &ui::FormField::recheck);
    passwords->addWidget(m_password, 1, Qt::AlignTop);
    passwords->addWidget(m_confirm, 1, Qt::AlignTop);
    column->addWidget(m_passwordRow);

    auto *termsRow = new QHBoxLayout;
    m_terms = new QCheckBox(content);
    m_terms->setObjectName(QStringLiteral("termsBox"));
    // The box's state is mirrored into m_agreeToTerms, and handleRegister reads that flag instead
    // of the box.
    connect(m_terms, &QCheckBox::toggled, this, [this](bool checked) { m_agreeToTerms = checked; });
    termsRow->addWidget(m_terms, 0, Qt::AlignTop);
    m_termsText = new ui::PlainLabel(QString(), ui::TextRole::BodySmall, content);
    m_termsText->setWordWrap(true);
    termsRow->addWidget(m_termsText, 1);
    column->addLayout(termsRow);
}

// Create, the providers' buttons and the way back to the sign-in.
void RegisterScreenState::addActions(QWidget *content, QVBoxLayout *column)
{
    // Pressing it starts handleRegister; the button's own busy state, set through setLoading,
    // stops repeat presses while a sign-up runs.
    m_create = new ui::BusyButton(QString(), content);
    m_create->setObjectName(QStringLiteral("createAccountButton"));
    ui::Style::setButtonVariant(m_create, ui::ButtonVariant::Filled);
    connect(m_create, &QPushButton::clicked, this, [this] { handleRegister(); });
    column->addWidget(m_create);

    m_orText = new ui::PlainLabel(QString(), ui::TextRole::BodySmall, content);
    ui::Style::setColorRole(m_orText, ui::ColorRole::OnSurfaceVariant);
    column->addLayout(ui::textDivider(content, m_orText));

    // The Google icon is set once here; the Apple icon is set in applyLook because it is tinted
    // with the theme's colour.
    m_google = new ui::BusyButton(QString(), content);
    m_google->setObjectName(QStringLiteral("googleButton"));
    m_google->setIcon(QIcon(QStringLiteral(":/assets/icons/google.svg")));
    m_google->ring()->setColorRole(ui::ColorRole::Primary);
    ui::Style::setButtonVariant(m_google, ui::ButtonVariant::Outlined);
    connect(m_google, &QPushButton::clicked, this, [this] { handleOAuthLogin(QStringLiteral("google")); });
    column->addWidget(m_google);

    m_apple = new ui::BusyButton(QString(), content);
    m_apple->setObjectName(QStringLiteral("appleButton"));
    m_apple->ring()->setColorRole(ui::ColorRole::Primary);
    ui::Style::setButtonVariant(m_apple, ui::ButtonVariant::Outlined);
    connect(m_apple, &QPushButton::clicked, this, [this] { handleOAuthLogin(QStringLiteral("apple")); });
    column->addWidget(m_apple);

    auto *haveRow = new QHBoxLayout;
    haveRow->addStretch();
    m_haveAccount = new ui::PlainLabel(QString(), ui::TextRole::BodyMedium, content);
    haveRow->addWidget(m_haveAccount);
    m_login = new QPushButton(content);
    m_login->setObjectName(QStringLiteral("loginButton"));
    m_login->setCursor(Qt::PointingHandCursor);
    ui::Style::setButtonVariant(m_login, ui::ButtonVariant::Text);
    // Pops this page off the navigator; when no navigator is found, the press does nothing.
    connect(m_login, &QPushButton::clicked, this, [this] {
        if (auto *nav = ui::Navigator::of(this))
            nav->pop();
    });
    haveRow->addWidget(m_login);
    haveRow->addStretch();
    column->addLayout(haveRow);
}

QWidget *RegisterScreenState::buildPromoPanel()
{
    // Falls back to the brand logo when the image cannot be shown; the panel's own title and
    // subtitle labels are kept so that applyLook can word them.
    auto *panel = new PromoPanel(QStringLiteral(":/assets/images/Sign up-amico.png"), PromoPanel::IconFallback::BrandLogo, this);
    panel->setObjectName(QStringLiteral("promoPanel"));
    m_promoTitle = panel->title();
    m_promoSubtitle = panel->subtitle();
    return panel;
}

void RegisterScreenState::applyLook()
{
    // Runs again on every change of look, so each text set here follows the current language and
    // theme without rebuilding the widgets.
    m_title->setText(t("auth.register.createAccount"));
    m_subtitle->setText(t("auth.register.joinText"));
    m_email->setLabelText(t("auth.login.yourEmail"));
    m_email->edit()->setPlaceholderText(t("auth.login.yourEmail"));
    m_password->setLabelText(t("auth.login.password"));
    m_password->edit()->setPlaceholderText(t("auth.login.password"));
    m_confirm->setLabelText(t("auth.register.confirmPassword"));
    m_confirm->edit()->setPlaceholderText(t("auth.register.confirmPassword"));
    // Each field keeps the room of its longest message, so the form stands
    // still when messages come, whatever their length in the language.
    m_email->reserveRoomFor({t("auth.login.enterEmail"), t("auth.login.validEmail")});
    m_password->reserveRoomFor({t("auth.login.enterPassword"), t("auth.register.passwordMinLength")});
    m_confirm->reserveRoomFor({t("auth.register.confirmPassword"), t("auth.register.passwordsNotMatch")});
    for (ui::FormField *field : {m_email, m_password, m_confirm})
        field->rewordError();
    m_termsText->setText(t("client_custom.register.agree_terms"));
    m_create->setIdleText(t("auth.register.createAccount"));
    m_orText->setText(t("auth.login.orContinueWith"));
    m_google->setIdleText(t("auth.login.continueGoogle"));
    m_apple->setIdleText(t("auth.login.continueApple"));
    // The Apple symbol takes the on-surface colour.
    QPixmap apple = QIcon(QStringLiteral(":/assets/icons/apple.svg")).pixmap(QSize(20, 20), 2.0);
    // When the resource does not load, the pixmap is null and the button keeps the icon it already
    // had.
    if (!apple.isNull()) {
        QPainter p(&apple);
        // SourceIn keeps the symbol's alpha and replaces its colour, so the fill below paints only
        // the symbol's shape; the pixmap is 20×20 at device ratio 2.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(apple.rect(), ui::Style::instance().color(ui::ColorRole::OnSurface));
        p.end();
        m_apple->setIcon(QIcon(apple));
    }
    m_haveAccount->setText(t("auth.register.haveAccount"));
    m_login->setText(t("general.login"));
    m_promoTitle->setText(t("auth.register.joinText"));
    m_promoSubtitle->setText(t("client_custom.register.subtitle"));
}

void RegisterScreenState::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Recomputed after the base handler, so the new width() is in force.
    updateLayoutForWidth();
}

void RegisterScreenState::updateLayoutForWidth()
{
    // Uses this widget's own width: at 899 the promotional panel hides and the form takes the row,
    // at 900 it shows.
    m_promo->setVisible(width() >= kPromoMinWidth);
    // Narrowness is judged on the window's width, so the fields and the password row switch
    // together with the rest of the app's breakpoints.
    const bool narrow = ui::Breakpoints::isNarrow(window() ? window()->width() : width());
    if (auto *row = qobject_cast<QBoxLayout *>(m_passwordRow->layout()))
        row->setDirection(narrow ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    for (ui::FormField *field : {m_email, m_password, m_confirm})
        field->setCompact(narrow);
    // Places the toggle 8 px from the top and 8 px from the trailing edge: the right edge
    // normally, the left edge in right-to-left layouts.
    const int x = layoutDirection() == Qt::RightToLeft ? 8 : width() - m_themeToggle->width() - 8;
    m_themeToggle->move(x, 8);
    // Raised after each move, so the toggle stays above both panes.
    m_themeToggle->raise();
}

void RegisterScreenState::mousePressEvent(QMouseEvent *event)
{
    // A press on the page's own background takes focus from whichever field has it, and the press
    // then goes on to the base handler.
    if (QWidget *focused = focusWidget())
        focused->clearFocus();
    QWidget::mousePressEvent(event);
}

bool RegisterScreenState::eventFilter(QObject *watched, QEvent *event)
{
    // The same focus rule for presses on the filtered form page and column; the event is not
    // consumed.
    if (event->type() == QEvent::MouseButtonPress) {
        if (QWidget *focused = focusWidget())
            focused->clearFocus();
    }
    return QWidget::eventFilter(watched, event);
}

void RegisterScreenState::setLoading(bool loading)
{
    // All three buttons go busy together, so while any attempt runs no other sign-up or sign-in
    // can be started from here.
    m_isLoading = loading;
    m_create->setBusy(loading);
    m_google->setBusy(loading);
    m_apple->setBusy(loading);
}

// ------------------------------------------------------------ listener

void RegisterScreenState::cancelAuthSubscription()
{
    m_authSubscription.cancel();
}

void RegisterScreenState::resumeAuthSubscription()
{
    // Idempotent: an active listener is left as it is, so repeated resumes never stack
    // subscriptions.
    if (m_authSubscription.isActive())
        return;
    SupabaseService &service = SupabaseService::instance();
    if (!service.isInitialized())
        return;
    // Only a signed-in event that carries a session counts; every other event reaches onAuthState
    // as false and is ignored there.
    m_authSubscription = service.listenSessionState(this, [this](const SessionState &state) {
        onAuthState(state.event == SessionEvent::signedIn && state.hasSession());
    });
}

void RegisterScreenState::onAuthState(bool signedInWithSession)
{
    if (!signedInWithSession)
        return;
    // Cancelled before navigating, so a second signed-in event cannot push the gate a second time.
    m_authSubscription.cancel();
    if (auto *nav = ui::Navigator::of(this))
        nav->pushReplacementNamed(QStringLiteral("/auth"));
}

void RegisterScreenState::setListenersBelow(bool listening)
{
    auto *nav = ui::Navigator::of(this);
    if (!nav)
        return;
    // Walks the stack from its first entry up to this page's own entry; if this page has no entry,
    // the loop visits every page on the stack.
    const ui::RouteEntry *mine = nav->routeOf(this);
    const char *method = listening ? "resumeAuthSubscription" : "cancelAuthSubscription";
    for (const ui::RouteEntry &entry : nav->stack()) {
        if (&entry == mine)
            break;
        QWidget *page = entry.page;
        if (!page)
            continue;
        // Pages that do not listen simply have no such method.
        if (page->metaObject()->indexOfMethod(QByteArray(method) + "()") >= 0)
            QMetaObject::invokeMethod(page, method, Qt::DirectConnection);
    }
}

// ------------------------------------------------------------ sign-up

QCoro::Task<void> RegisterScreenState::handleRegister()
{
    // Every field's rule runs, so each field shows its own message before the sign-up stops.
    if (!ui::validateFields({m_email, m_password, m_confirm}))
        co_return;
    // The terms check comes after field validation, so a form with bad fields shows only the field
    // messages and not the terms snack bar.
    if (!m_agreeToTerms) {
        if (auto *bars = ui::SnackBars::of(this))
            bars->showText(t("auth.register.acceptTerms"));
        co_return;
    }
    QPointer<RegisterScreenState> self(this);
    // This attempt's number; a later press raises m_attempt, and only the latest attempt may clear
    // the busy state at the end.
    const quint64 attempt = ++m_attempt;
    setLoading(true);
    // The address is trimmed, but the password is sent exactly as typed.
    const QString email = m_email->text().trimmed();
    const QString password = m_password->text();

    // A sign-up that opens a session announces it on the sign-in state
    // stream before the call returns. This screen's listener and the sign-in
    // screen's below would then hand over to the gate, over the one-time-code
    // screen, and skip the code step: both stop listening first.
    m_authSubscription.cancel();
    setListenersBelow(false);
    // Stays false on failure and on any result other than a user with a session, which decides
    // below whether the listeners are restarted.
    bool codeScreenShown = false;
    try {
        const SignInResult answer = co_await SupabaseService::instance().signUpWithEmail(email, password);
        // A user without a session is treated as an address that is already registered: the thrown
        // Error goes to the catch below and shows as a failure snack bar.
        if (answer.user && !answer.session)
            throw Error(t("client_custom.register.email_already_registered"));
        // Only a user with a session, on a page that still exists and has a navigator, moves on to
        // the code screen, which replaces this page.
        if (answer.user && answer.session && self) {
            auto *nav = ui::Navigator::of(self);
            if (nav) {
                codeScreenShown = true;
                nav->pushReplacement(OTPVerificationScreen::forRegistration(email));
            }
        }
    } catch (const std::exception &error) {
        // Failures, including the already-registered case above, show through
        // registrationFailureText, but only while the page still exists.
        if (self) {
            if (auto *bars = ui::SnackBars::of(self))
                bars->show(ui::SnackBar{registrationFailureText(error), ui::SnackKind::Failure});
        }
    }
    // After the awaited call, this page may already have been destroyed, for example when the code
    // screen replaced it.
    if (!self)
        co_return;
    // With the code screen pushed, the listeners stay stopped; otherwise this page and the pages
    // below it listen again.
    if (!codeScreenShown) {
        // No code step follows: the listeners take up their watch again.
        setListenersBelow(true);
        resumeAuthSubscription();
    }
    // Example: a sign-up (attempt 1) still running when a provider press starts attempt 2 does not
    // clear the busy state that attempt 2 set.
    if (attempt == m_attempt)
        setLoading(false);
}

// ------------------------------------------------------------ providers

QCoro::Task<void> RegisterScreenState::handleOAuthLogin(QString provider)
{
    QPointer<RegisterScreenState> self(this);
    // Shares the counter with handleRegister, so the two kinds of action supersede each other.
    const quint64 attempt = ++m_attempt;
    setLoading(true);
    SupabaseService &service = SupabaseService::instance();
    try {
        // The task is created before the timer below is scheduled, and awaited afterwards.
        auto signIn = service.signInWithOAuthProvider(provider);
        // The buttons come back after 2 s even while the browser step waits;
        // a second press then starts over (the service drops the first one).
        service.clock().callAfter(kProviderBusyResetMs, this, [this, attempt] {
            // Clears the busy state after kProviderBusyResetMs (2000 ms), but only if nothing
            // newer has started and the page is still busy.
            if (m_isLoading && attempt == m_attempt)
                setLoading(false);
        });
        co_await std::move(signIn);
        // Success is judged by the service having a signed-in user once the call returns, not by
        // the call's result.
        if (self && service.signedInUser()) {
            m_authSubscription.cancel();
            if (auto *nav = ui::Navigator::of(this))
                nav->pushReplacementNamed(QStringLiteral("/auth"));
        }
    } catch (const std::exception &error) {
        if (self) {
            const QString text = errorFullText(error);
            // Errors whose text contains "timed out" end silently; all other errors show inside
            // the failed-sign-in message.
            if (!text.contains(QLatin1String("timed out"))) {
                if (auto *bars = ui::SnackBars::of(self))
                    bars->show(ui::SnackBar{t("client_custom.register.failed_signin", {text}), ui::SnackKind::Failure});
            }
        }
    }
    // Also runs after a success that already navigated, provided the page still exists and no
    // newer attempt has started.
    if (self && attempt == m_attempt)
        setLoading(false);
}

// ------------------------------------------------------------ page

RegisterScreen::RegisterScreen(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("registerScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The state fills the page without margins; the page adds no widgets of its own.
    m_state = new RegisterScreenState(this);
    layout->addWidget(m_state);
}

void RegisterScreen::cancelAuthSubscription()
{
    // Lets setListenersBelow, which looks up these methods by name on each page's widget, reach
    // the state's listener through the page.
    m_state->cancelAuthSubscription();
}

void RegisterScreen::resumeAuthSubscription()
{
    m_state->resumeAuthSubscription();
}

} // namespace velmora::app
