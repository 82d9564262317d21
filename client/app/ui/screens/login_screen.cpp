/*
 * Sign-in screen: an e-mail and password form with its error lines and banner, buttons for e-mail,
 * Google and Apple sign-in, and links to password reset and registration, with a promo panel shown
 * only when the window is wide enough and a floating theme toggle. Every text and icon is set in
 * retranslate, which followLook runs again when the look changes. Each sign-in bumps m_attempt so
 * only the latest one clears the busy state, and a busy button swaps its label for a progress ring
 * while its idle text and icon wait in dynamic properties. A signed-in event from the session
 * listener, or a successful sign-in of its own, replaces the screen with the "/auth" route.
 */
#include "app/ui/screens/login_screen.h"

#include "platform/crash/crash_reporter.h"
#include "platform/l10n/localization.h"
#include "app/services/supabase_service.h"
#include "platform/ui/scrolling_page.h"
#include "platform/ui/text_divider.h"
#include "platform/ui/centred_column.h"
#include "platform/ui/form_field.h"
#include "platform/ui/navigator.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/progress_indicator.h"
#include "app/ui/screens/forgot_password_screen.h"
#include "platform/ui/style.h"
#include "app/ui/widgets/theme_toggle.h"
#include "app/ui/widgets/promo_panel.h"
#include "app/utils/explanation_log.h"
#include "app/utils/signin_errors.h"
#include "app/utils/validation.h"
#include "platform/ui/look.h"

#include <QAction>
#include <QHBoxLayout>
#include <QIcon>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QSvgRenderer>
#include <QToolButton>
#include <QVBoxLayout>

namespace velmora::app {

namespace {

using l10n::t;

// Small line icons drawn for this screen (24 x 24 view box, stroked in the
// given colour).
QIcon lineIcon(const char *body, const QColor &color, int size = 20)
{
    // The colour's name goes in as the stroke attribute and the shape's body inside the svg
    // element; the pixmap is twice the asked size with a device pixel ratio of 2, so a size of 20
    // paints 40 x 40 pixels shown as 20 x 20.
    const QByteArray svg = QByteArray("<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24' fill='none' "
                                      "stroke='")
        + color.name().toLatin1() + "' stroke-width='2' stroke-linecap='round' stroke-linejoin='round'>" + body
        + "</svg>";
    QSvgRenderer renderer(svg);
    QPixmap pixmap(size * 2, size * 2);
    // A new QPixmap's contents are undefined, so it is cleared before the svg is drawn over it.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    painter.end();
    pixmap.setDevicePixelRatio(2.0);
    return QIcon(pixmap);
}

constexpr const char *kMailIcon = "<rect x='3' y='5' width='18' height='14' rx='2'/><path d='M3 7l9 6 9-6'/>";
constexpr const char *kLockIcon = "<rect x='5' y='11' width='14' height='10' rx='2'/><path d='M8 11V7a4 4 0 0 1 8 0v4'/>";
constexpr const char *kEyeIcon = "<path d='M2 12s4-7 10-7 10 7 10 7-4 7-10 7S2 12 2 12z'/><circle cx='12' cy='12' r='3'/>";
constexpr const char *kEyeOffIcon = "<path d='M2 12s4-7 10-7 10 7 10 7-4 7-10 7S2 12 2 12z'/><path d='M3 3l18 18'/>";
constexpr const char *kErrorIcon = "<circle cx='12' cy='12' r='9'/><path d='M12 7v6M12 16.5v.5'/>";
constexpr const char *kCloseIcon = "<path d='M6 6l12 12M18 6L6 18'/>";

QColor roleColor(ui::ColorRole role, const QWidget *widget, QPalette::ColorRole fallback)
{
    // A role the style has no valid colour for falls back to the widget's palette colour.
    const QColor c = ui::Style::instance().color(role);
    return c.isValid() ? c : widget->palette().color(fallback);
}

// Shows a small progress ring in place of the button's text while busy.
void setBusy(QPushButton *button, bool busy)
{
    // The ring is looked up by object name, so repeated calls reuse one ring per button; it is
    // made hidden on the first call.
    auto *ring = button->findChild<ui::ProgressIndicator *>(QStringLiteral("busyRing"));
    if (!ring) {
        ring = new ui::ProgressIndicator(18, 2.0, button);
        ring->setObjectName(QStringLiteral("busyRing"));
        ring->hide();
    }
    // The "busy" dynamic property holds the state across calls; setButtonText, retranslate and
    // resizeEvent read it too.
    const bool wasBusy = button->property("busy").toBool();
    button->setProperty("busy", busy);
    if (busy) {
        // A second call while busy (the browser sign-in's running flag
        // changes while the screen is loading) keeps the saved label.
        if (!wasBusy) {
            button->setProperty("idleText", button->text());
            button->setProperty("idleIcon", button->icon());
        }
        button->setText(QString());
        button->setIcon(QIcon());
        // Centred by half the size difference on each axis; resizeEvent repeats this when the
        // button changes size.
        ring->move((button->width() - ring->width()) / 2, (button->height() - ring->height()) / 2);
        ring->show();
        ring->raise();
    } else if (wasBusy) {
        ring->hide();
        button->setText(button->property("idleText").toString());
        button->setIcon(button->property("idleIcon").value<QIcon>());
    }
}

void setButtonText(QPushButton *button, const QString &text)
{
    // While the ring shows, a new label is only saved and appears when the busy state ends, so a
    // language change does not draw text over the ring.
    if (button->property("busy").toBool())
        button->setProperty("idleText", text);
    else
        button->setText(text);
}

QLabel *fieldError(QWidget *parent, const QString &name)
{
    // The label starts hidden and empty; showFieldError fills it and shows it.
    auto *label = new ui::PlainLabel(QString(), parent);
    label->setObjectName(name);
    ui::Style::setTextRole(label, ui::TextRole::BodySmall);
    ui::Style::setColorRole(label, ui::ColorRole::Error);
    label->hide();
    // The line's room stays while it is empty, so the form does not jump.
    QSizePolicy policy = label->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    label->setSizePolicy(policy);
    return label;
}

void showFieldError(QLabel *label, const std::optional<QString> &message)
{
    // A nullopt message both empties and hides the line.
    label->setText(message.value_or(QString()));
    label->setVisible(message.has_value());
}

} // namespace

// Delegates with default options, so the system clock and the shared session service are used.
LoginScreen::LoginScreen(QWidget *parent) : LoginScreen(Options{}, parent) {}

LoginScreen::LoginScreen(Options options, QWidget *parent)
    : QWidget(parent), m_options(options), m_clock(options.clock ? *options.clock : velmora::Clock::system())
{
    setObjectName(QStringLiteral("loginScreen"));
    ui::Style::setSurfaceRole(this, ui::ColorRole::Surface);
    // retranslate writes to the widgets buildView makes, so the view is built before it is handed
    // to followLook.
    buildView();
    ui::followLook(this, [this] { retranslate(); });
    listenToSignIns();
}

LoginScreen::~LoginScreen() = default;

SupabaseService &LoginScreen::session() const
{
    // The session service from the options when given, otherwise the shared instance.
    return m_options.session ? *m_options.session : SupabaseService::instance();
}

void LoginScreen::buildView()
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    // Only the scroll area of the built page is kept; the form goes inside it, at most
    // kFormMaxWidth wide with 24 / 48 px margins.
    QScrollArea *scroll = ui::makeScrollingPage(this, {kFormMaxWidth, QMargins(24, 48, 24, 48), false,
                                                       [this](QWidget *page) { return buildForm(page); }})
                              .scroll;
    scroll->setObjectName(QStringLiteral("loginFormPane"));
    row->addWidget(scroll, 1);

    m_promo = buildPromo(this);
    row->addWidget(m_promo, 1);
    // Hidden below kPromoMinWidth; resizeEvent checks the width again on each resize.
    m_promo->setVisible(width() >= kPromoMinWidth);

    // The theme toggle is left out of the layout and placed by hand in resizeEvent.
    m_themeToggle = makeThemeToggle(this);
}

QWidget *LoginScreen::buildForm(QWidget *parent)
{
    auto *form = new QWidget(parent);
    form->setObjectName(QStringLiteral("loginForm"));
    // The minimum never exceeds the form's maximum width.
    form->setMinimumWidth(qMin(kFormMaxWidth, 320));
    auto *col = new QVBoxLayout(form);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);
    // The sections stack in this order, top to bottom.
    addHeader(form, col);
    addCredentials(form, col);
    addSignInActions(form, col);
    return form;
}

// Title, subtitle and the error banner.
void LoginScreen::addHeader(QWidget *form, QVBoxLayout *col)
{
    m_title = new ui::PlainLabel(QString(), form);
    m_title->setObjectName(QStringLiteral("loginTitle"));
    m_title->setAlignment(Qt::AlignCenter);
    ui::Style::setTextRole(m_title, ui::TextRole::HeadlineMedium, QFont::Bold);
    col->addWidget(m_title);

    m_subtitle = new ui::PlainLabel(QString(), form);
    m_subtitle->setAlignment(Qt::AlignCenter);
    m_subtitle->setWordWrap(true);
    ui::Style::setTextRole(m_subtitle, ui::TextRole::BodyMedium);
    ui::Style::setColorRole(m_subtitle, ui::ColorRole::OnSurfaceVariant);
    col->addWidget(m_subtitle);
    col->addSpacing(16);

    // The error banner.
    m_banner = new ui::ErrorBanner(form, ui::ErrorBannerOptions{false, true});
    m_banner->setObjectName(QStringLiteral("loginErrorBanner"));
    m_banner->row()->setContentsMargins(12, 8, 4, 8);
    m_bannerText = m_banner->textLabel();
    m_bannerText->setObjectName(QStringLiteral("loginErrorText"));
    m_banner->closeButton()->setObjectName(QStringLiteral("loginErrorClose"));
    // Closing the banner clears the stored error as well as hiding it.
    connect(m_banner, &ui::ErrorBanner::closeRequested, this, [this] { setErrorMessage(std::nullopt); });
    col->addWidget(m_banner);
}

// E-mail and password with their error lines, and the way to a new password.
void LoginScreen::addCredentials(QWidget *form, QVBoxLayout *col)
{
    // E-mail.
    m_emailLabel = new ui::PlainLabel(QString(), form);
    ui::Style::setTextRole(m_emailLabel, ui::TextRole::LabelLarge);
    col->addWidget(m_emailLabel);
    m_email = new QLineEdit(form);
    m_email->setObjectName(QStringLiteral("loginEmail"));
    m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    // The leading action is added without an icon; retranslate finds it as actions().value(0), so
    // it must stay the field's first action.
    ui::addFieldIcon(m_email, new QAction(m_email), QLineEdit::LeadingPosition);
    col->addWidget(m_email);
    m_emailError = fieldError(form, QStringLiteral("loginEmailError"));
    col->addWidget(m_emailError);

    // Password.
    m_passwordLabel = new ui::PlainLabel(QString(), form);
    ui::Style::setTextRole(m_passwordLabel, ui::TextRole::LabelLarge);
    col->addWidget(m_passwordLabel);
    m_password = new QLineEdit(form);
    m_password->setObjectName(QStringLiteral("loginPassword"));
    m_password->setEchoMode(QLineEdit::Password);
    ui::addFieldIcon(m_password, new QAction(m_password), QLineEdit::LeadingPosition);
    // The eye sits inside the field, at its end.
    m_eye = new QAction(m_password);
    m_eye->setObjectName(QStringLiteral("loginPasswordEye"));
    ui::addFieldIcon(m_password, m_eye, QLineEdit::TrailingPosition);
    connect(m_eye, &QAction::triggered, this, [this] {
        // Toggling swaps the echo mode and calls retranslate so the eye icon matches the new
        // state.
        m_obscurePassword = !m_obscurePassword;
        m_password->setEchoMode(m_obscurePassword ? QLineEdit::Password : QLineEdit::Normal);
        retranslate();
    });
    col->addWidget(m_password);
    // The same height as the other forms' fields.
    for (QLineEdit *edit : {m_email, m_password})
        edit->setMinimumHeight(ui::kFieldHeight);
    // Both fields get the same fixed minimum height before their error lines are added.
    m_passwordError = fieldError(form, QStringLiteral("loginPasswordError"));
    col->addWidget(m_passwordError);
    // A shown field error goes as soon as the field is put right.
    connect(m_email, &QLineEdit::textChanged, this, [this](const QString &text) {
        // Typing never shows an error, since only validateForm does that; a shown one is hidden
        // once validateEmail finds no problem in the text.
        if (!m_emailError->isHidden() && !validateEmail(text))
            showFieldError(m_emailError, std::nullopt);
    });
    connect(m_password, &QLineEdit::textChanged, this, [this](const QString &text) {
        // The password error goes as soon as the field is not empty.
        if (!m_passwordError->isHidden() && !text.isEmpty())
            showFieldError(m_passwordError, std::nullopt);
    });

    // Forgot password: a new page above this screen.
    m_forgot = new QPushButton(form);
    m_forgot->setObjectName(QStringLiteral("loginForgotPassword"));
    ui::Style::setButtonVariant(m_forgot, ui::ButtonVariant::Text);
    // Flush with the fields' left edge.
    m_forgot->setStyleSheet(QStringLiteral("padding-left: 0px; padding-right: 0px;"));
    connect(m_forgot, &QPushButton::clicked, this, [this] {
        // The message of the last attempt is not carried to the reset and back.
        setErrorMessage(std::nullopt);
        // Outside a navigator nothing is pushed, though the banner is still cleared.
        if (ui::Navigator *nav = ui::Navigator::of(this))
            nav->push(new ForgotPasswordScreen);
    });
    col->addWidget(m_forgot, 0, Qt::AlignLeading);
}

// The sign-in button, the providers' buttons and the way to registration.
void LoginScreen::addSignInActions(QWidget *form, QVBoxLayout *col)
{
    m_login = new QPushButton(form);
    m_login->setObjectName(QStringLiteral("loginButton"));
    m_login->setMinimumHeight(44);
    ui::Style::setButtonVariant(m_login, ui::ButtonVariant::Filled);
    // handleLogin's task is not awaited; the coroutine runs on by itself and checks, through a
    // QPointer, whether the screen still exists after each wait.
    connect(m_login, &QPushButton::clicked, this, [this] { handleLogin(); });
    col->addWidget(m_login);

    m_or = new ui::PlainLabel(QString(), form);
    ui::Style::setTextRole(m_or, ui::TextRole::BodySmall);
    ui::Style::setColorRole(m_or, ui::ColorRole::OnSurfaceVariant);
    col->addLayout(ui::textDivider(form, m_or));

    m_google = new QPushButton(form);
    m_google->setObjectName(QStringLiteral("loginGoogle"));
    m_google->setMinimumHeight(44);
    ui::Style::setButtonVariant(m_google, ui::ButtonVariant::Outlined);
    // The provider name is passed as a plain string to the session service.
    connect(m_google, &QPushButton::clicked, this, [this] { handleOAuthLogin(QStringLiteral("google")); });
    col->addWidget(m_google);

    m_apple = new QPushButton(form);
    m_apple->setObjectName(QStringLiteral("loginApple"));
    m_apple->setMinimumHeight(44);
    ui::Style::setButtonVariant(m_apple, ui::ButtonVariant::Outlined);
    connect(m_apple, &QPushButton::clicked, this, [this] { handleOAuthLogin(QStringLiteral("apple")); });
    col->addWidget(m_apple);

    auto *registerRow = new QHBoxLayout;
    registerRow->addStretch(1);
    m_noAccount = new ui::PlainLabel(QString(), form);
    registerRow->addWidget(m_noAccount);
    m_register = new QPushButton(form);
    m_register->setObjectName(QStringLiteral("loginRegisterLink"));
    ui::Style::setButtonVariant(m_register, ui::ButtonVariant::Text);
    connect(m_register, &QPushButton::clicked, this, [this] {
        if (ui::Navigator *nav = ui::Navigator::of(this))
            nav->pushNamed(QStringLiteral("/register"));
    });
    registerRow->addWidget(m_register);
    registerRow->addStretch(1);
    col->addLayout(registerRow);
}

QWidget *LoginScreen::buildPromo(QWidget *parent)
{
    // The promo's title and subtitle labels are kept so that retranslate can word them.
    auto *promo = new PromoPanel(QStringLiteral(":/assets/images/Filing system-rafiki.png"), PromoPanel::IconFallback::None,
                                 parent);
    promo->setObjectName(QStringLiteral("loginPromo"));
    m_promoTitle = promo->title();
    m_promoSubtitle = promo->subtitle();
    return promo;
}

void LoginScreen::retranslate()
{
    m_title->setText(t("auth.login.welcomeBack"));
    m_subtitle->setText(t("auth.login.signInText"));
    m_emailLabel->setText(t("auth.login.yourEmail"));
    m_email->setPlaceholderText(t("auth.login.yourEmail"));
    m_passwordLabel->setText(t("auth.login.password"));
    m_password->setPlaceholderText(t("auth.login.password"));
    m_forgot->setText(t("auth.login.forgotPassword"));
    // The three buttons that can be busy go through setButtonText so a ring that is showing keeps
    // its place.
    setButtonText(m_login, t("auth.login.loginBtn"));
    m_or->setText(t("auth.login.orContinueWith"));
    setButtonText(m_google, t("auth.login.continueGoogle"));
    setButtonText(m_apple, t("auth.login.continueApple"));
    m_noAccount->setText(t("auth.login.noAccount"));
    m_register->setText(t("auth.login.registerLink"));
    m_promoTitle->setText(t("auth.promo.title"));
    m_promoSubtitle->setText(t("auth.promo.subtitle"));

    // The colours are read on each call, so the icons follow a theme change as well as a language
    // change.
    const QColor muted = roleColor(ui::ColorRole::OnSurfaceVariant, this, QPalette::PlaceholderText);
    const QColor onSurface = roleColor(ui::ColorRole::OnSurface, this, QPalette::WindowText);
    const QColor onError = roleColor(ui::ColorRole::OnErrorContainer, this, QPalette::WindowText);
    // value(0) is the leading icon action added in addCredentials.
    m_email->actions().value(0)->setIcon(lineIcon(kMailIcon, muted));
    m_password->actions().value(0)->setIcon(lineIcon(kLockIcon, muted));
    m_eye->setIcon(lineIcon(m_obscurePassword ? kEyeOffIcon : kEyeIcon, muted));
    m_banner->iconLabel()->setPixmap(lineIcon(kErrorIcon, onError).pixmap(20, 20));
    m_banner->closeButton()->setIcon(lineIcon(kCloseIcon, onError, 16));
    const QIcon google(QStringLiteral(":/assets/icons/google.svg"));
    // SourceIn keeps the mark's alpha and paints it in the on-surface colour; 40 x 40 pixels at
    // ratio 2 show as 20 x 20, and a mark that fails to load gives an empty icon.
    const QIcon apple = [&] {
        // The Apple mark tinted in the on-surface colour.
        QPixmap mark = QIcon(QStringLiteral(":/assets/icons/apple.svg")).pixmap(40, 40);
        if (mark.isNull())
            return QIcon();
        QPainter painter(&mark);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(mark.rect(), onSurface);
        painter.end();
        mark.setDevicePixelRatio(2.0);
        return QIcon(mark);
    }();
    for (auto [button, icon] : {std::pair{m_google, google}, std::pair{m_apple, apple}}) {
        // The same rule as setButtonText: a busy button only has its idle icon replaced.
        if (button->property("busy").toBool())
            button->setProperty("idleIcon", icon);
        else
            button->setIcon(icon);
    }
    // The banner's line worded again in the language now in force.
    if (m_error) {
        // The banner text is re-read from the stored failure so that it appears in the new
        // language.
        m_errorMessage = m_error->text();
        m_bannerText->setText(*m_errorMessage);
    }
}

bool LoginScreen::isPromoShown() const
{
    // isHidden, not isVisible, so the answer holds even while the screen itself is not shown.
    return !m_promo->isHidden();
}

void LoginScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_promo->setVisible(width() >= kPromoMinWidth);
    // Top-right corner 12 px in, or top-left for right-to-left; for a width of 1000 and a toggle
    // 40 wide, x is 948.
    const int x = layoutDirection() == Qt::RightToLeft ? 12 : width() - m_themeToggle->width() - 12;
    m_themeToggle->move(x, 12);
    m_themeToggle->raise();
    for (QPushButton *button : {m_login, m_google, m_apple}) {
        // Rings are centred again because the buttons change size with the window.
        if (auto *ring = button->findChild<ui::ProgressIndicator *>(QStringLiteral("busyRing")))
            ring->move((button->width() - ring->width()) / 2, (button->height() - ring->height()) / 2);
    }
}

bool LoginScreen::validateForm()
{
    // Both fields are checked before returning, so both error lines can show at once.
    const std::optional<QString> emailProblem = validateEmail(m_email->text());
    const std::optional<QString> passwordProblem =
        m_password->text().isEmpty() ? std::optional<QString>(t("auth.login.enterPassword")) : std::nullopt;
    showFieldError(m_emailError, emailProblem);
    showFieldError(m_passwordError, passwordProblem);
    return !emailProblem && !passwordProblem;
}

void LoginScreen::setLoading(bool loading)
{
    // The flag is stored before updateButtons reads it.
    m_isLoading = loading;
    updateButtons();
}

void LoginScreen::updateButtons()
{
    // A browser sign-in that still waits does not hold the buttons: a second
    // press starts over and the session service drops the waiting one.
    m_login->setEnabled(!m_isLoading);
    m_google->setEnabled(!m_isLoading);
    m_apple->setEnabled(!m_isLoading);
    // setBusy puts the ring on or takes it off each of the three buttons, following the same flag
    // as their enabled state.
    setBusy(m_login, m_isLoading);
    setBusy(m_google, m_isLoading);
    setBusy(m_apple, m_isLoading);
}

void LoginScreen::showSessionEnded()
{
    // The stored value is worded when it is shown and again on each retranslate.
    setErrorMessage(SignInFailureText{"client_custom.login.session_ended"});
}

void LoginScreen::setErrorMessage(std::optional<SignInFailureText> error)
{
    // m_error keeps the failure so it can be worded again; m_errorMessage holds the current
    // wording, and the banner hides when it is nullopt.
    m_error = std::move(error);
    m_errorMessage = m_error ? std::optional<QString>(m_error->text()) : std::nullopt;
    m_bannerText->setText(m_errorMessage.value_or(QString()));
    m_banner->setVisible(m_errorMessage.has_value());
}

bool LoginScreen::isMounted() const
{
    // Without a navigator the screen counts as mounted; inside one, only while the navigator still
    // holds a route for it.
    const ui::Navigator *nav = ui::Navigator::of(this);
    return !nav || nav->routeOf(this) != nullptr;
}

void LoginScreen::replaceWithGate()
{
    // The "/auth" route takes this screen's place rather than being pushed above it.
    if (ui::Navigator *nav = ui::Navigator::of(this))
        nav->pushReplacementNamed(QStringLiteral("/auth"));
}

void LoginScreen::cancelAuthSubscription()
{
    m_authSubscription.cancel();
}

void LoginScreen::resumeAuthSubscription()
{
    // Resuming subscribes again from the start; cancelAuthSubscription is its counterpart.
    listenToSignIns();
}

void LoginScreen::listenToSignIns()
{
    try {
        m_authSubscription = session().listenSessionState(this, [this](const SessionState &state) {
            // Only a signed-in event that carries a session moves the screen on.
            if (state.event != SessionEvent::signedIn || !state.hasSession())
                return;
            if (!isMounted())
                return;
            // On the next turn of the loop: not inside the stream's delivery,
            // and not before listen() has handed back the subscription to
            // cancel (the latest state is replayed inside it).
            QMetaObject::invokeMethod(this, [this] {
                // The subscription is cancelled first so no further signed-in events are acted on,
                // and the mount is checked again because the screen may have been popped before
                // this ran.
                m_authSubscription.cancel();
                if (isMounted())
                    replaceWithGate();
            }, Qt::QueuedConnection);
        });
    } catch (const std::exception &) {
        // The session service did not start: the screen works without the
        // listener and its own sign-ins fail with the service's message.
    }
}

QCoro::Task<void> LoginScreen::handleLogin()
{
    // A form that fails validation starts nothing: no busy state, no log line, no signInFinished.
    if (!validateForm())
        co_return;
    // Watches for the screen's deletion during the co_await below.
    QPointer<LoginScreen> self(this);
    // The e-mail is trimmed; the password is sent as typed.
    const QString email = m_email->text().trimmed();
    const QString password = m_password->text();
    writeLogToFileAsync(QStringLiteral("LOGIN ATTEMPT STARTED - Email: ") + email);
    // This attempt's number, compared with m_attempt at the end so that a newer attempt keeps
    // control of the buttons.
    const quint64 attempt = ++m_attempt;
    setLoading(true);
    setErrorMessage(std::nullopt);
    writeLogToFileAsync(QStringLiteral("CALLING SupabaseService.signInWithEmail..."));

    std::optional<SignInFailureText> failureText;
    try {
        const SignInResult answer = co_await session().signInWithEmail(email, password);
        writeLogToFileAsync(QStringLiteral("Supabase response received - session: ")
                            + (answer.session ? QStringLiteral("true") : QStringLiteral("false"))
                            + QStringLiteral(", user: ") + (answer.user ? QStringLiteral("true") : QStringLiteral("false")));
        // An answer with neither a session nor a user, or with no user, goes to throwAuthFailure
        // with an English message.
        if (!answer.session && !answer.user)
            throwAuthFailure(QStringLiteral("Invalid login credentials"));
        if (!answer.user)
            throwAuthFailure(QStringLiteral("Authentication failed"));
        // With an unconfirmed e-mail the screen stays and asks for confirmation; a confirmed one
        // leaves for "/auth" only if the screen still exists and is mounted.
        if (!answer.user->email_confirmed_at) {
            if (self)
                setErrorMessage(SignInFailureText{"client_custom.login.check_email_confirm"});
        } else if (self && isMounted()) {
            replaceWithGate();
        }
    } catch (const std::exception &error) {
        // Auth failures log their message and status code ("null" when it is absent); any other
        // exception logs its full text and a stack trace.
        if (const std::optional<AuthFailure> auth = authFailure(error)) {
            writeLogToFileAsync(QStringLiteral("LOGIN FAILED - ") + QLatin1String(kAuthErrorLabel)
                                + QStringLiteral(" caught: ") + auth->message + QStringLiteral(", statusCode=")
                                + auth->statusCode.value_or(QStringLiteral("null")));
        } else {
            writeLogToFileAsync(QStringLiteral("LOGIN FAILED - Exception caught: ") + errorFullText(error)
                                + QStringLiteral("\nStack trace: ") + crash::currentStackTrace());
        }
        if (self)
            failureText = signInFailureText(error);
    }
    // After the screen is gone no member is touched and signInFinished is not emitted.
    if (!self)
        co_return;
    if (failureText)
        setErrorMessage(failureText);
    // A later sign-in started meanwhile keeps the buttons as it set them.
    if (attempt == m_attempt)
        setLoading(false);
    // Emitted after every attempt that passed validation and whose screen still exists, whether it
    // succeeded or failed.
    emit signInFinished();
}

QCoro::Task<void> LoginScreen::handleOAuthLogin(QString provider)
{
    QPointer<LoginScreen> self(this);
    writeLogToFileAsync(QStringLiteral("OAUTH LOGIN ATTEMPT STARTED - Provider: ") + provider);
    const quint64 attempt = ++m_attempt;
    setLoading(true);
    setErrorMessage(std::nullopt);

    std::optional<SignInFailureText> failureText;
    bool clearBanner = false;
    try {
        // The sign-in task is made before the timer is armed, and the timer before it is awaited,
        // so the buttons can come back while the provider is still waiting.
        QCoro::Task<void> signIn = session().signInWithOAuthProvider(provider);
        // The buttons come back after 2 s while the browser page or the
        // system sheet may still be open.
        m_clock.callAfter(kProviderButtonsBackMs, this, [this, attempt] {
            // The timer does nothing once the attempt has ended or a newer one has begun.
            if (m_isLoading && attempt == m_attempt)
                setLoading(false);
        });
        co_await std::move(signIn);
        // The subscription is cancelled before leaving, so the listener does not also replace the
        // screen.
        if (self && isMounted() && session().signedInUser()) {
            m_authSubscription.cancel();
            replaceWithGate();
        }
    } catch (const std::exception &error) {
        const QString text = errorFullText(error);
        writeLogToFileAsync(QStringLiteral("OAUTH LOGIN FAILED - Exception caught: ") + text
                            + QStringLiteral("\nStack trace: ") + crash::currentStackTrace());
        // An error whose text contains "timed out" clears the banner instead of showing a message.
        if (text.contains(QLatin1String("timed out")))
            clearBanner = true;
        else if (self)
            failureText = signInFailureText(error);
    }
    if (!self)
        co_return;
    // A failure's text wins over clearing the banner; when neither is set, the banner is left as
    // it is.
    if (failureText)
        setErrorMessage(failureText);
    else if (clearBanner)
        setErrorMessage(std::nullopt);
    // A later sign-in started meanwhile keeps the buttons as it set them.
    if (attempt == m_attempt)
        setLoading(false);
    emit signInFinished();
}

} // namespace velmora::app
