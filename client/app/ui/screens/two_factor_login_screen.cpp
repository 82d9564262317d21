/*
 * Runs the second login step for an account with an authenticator. The screen keeps the email and
 * owns a state object that builds the view, asks the server for a TOTP challenge on opening, and
 * checks the six-digit code against it. Verification starts from the button, from Enter, or from
 * typing the sixth digit. It makes or renews a challenge when needed, remembers a refused code so
 * the same code and challenge are not sent twice, and on success routes to the dashboard or to
 * device setup. Errors are kept as message keys so followLook can reword them for the language in
 * force. Each coroutine holds a QPointer to the state and stops touching members once the state is
 * gone.
 */
#include "app/ui/screens/two_factor_login_screen.h"

#include "platform/l10n/localization.h"
#include "app/services/device_service.h"
#include "app/services/supabase_service.h"
#include "app/utils/authenticator_code_text.h"
#include "platform/ui/busy_button.h"
#include "platform/ui/scrolling_page.h"
#include "platform/ui/centred_column.h"
#include "platform/ui/navigator.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/style.h"
#include "app/ui/widgets/brand_logo.h"
#include "app/ui/widgets/device_removed_notice.h"
#include "app/ui/widgets/line_icons.h"
#include "app/ui/widgets/otp_verification_widget.h"
#include "app/ui/widgets/submit_on_enter.h"
#include "platform/ui/form_field.h"
#include "platform/ui/form_icons.h"
#include "platform/ui/look.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velmora::app {

using l10n::t;

namespace {
constexpr int kMaxWidth = 400;
// Shared by validation, by the field's max length and by the auto-submit trigger.
constexpr int kCodeLength = 6;

// The code's problem (its message key), or none.
std::optional<QString> codeProblem(const QString &text)
{
    // Returns a key rather than text, so the message can be translated again later. The empty
    // check comes first, so an empty field gets its own message instead of the length one.
    if (text.isEmpty())
        return QStringLiteral("client_custom.two_factor.required_code");
    if (text.size() != kCodeLength)
        return QStringLiteral("client_custom.two_factor.must_be_6_digits");
    return std::nullopt;
}

// A small line icon as a label (drawn by the screen's look, in the muted
// text colour).
QLabel *iconLabel(QWidget *parent)
{
    // Fixed at 20x20 to match the pixmap that mutedIcon draws; the pixmap itself is set later,
    // inside followLook.
    auto *label = new QLabel(parent);
    label->setFixedSize(20, 20);
    return label;
}

QPixmap mutedIcon(LineIcon icon)
{
    // Reads the muted colour from the current style, so it must be called again when the theme
    // changes, as followLook does.
    return lineIcon(icon, ui::Style::instance().color(ui::ColorRole::OnSurfaceVariant), 20).pixmap(20, 20);
}
} // namespace

TwoFactorLoginScreen::TwoFactorLoginScreen(const QString &email, QWidget *parent)
    : TwoFactorLoginScreen(email, Options{}, parent)
{
}

TwoFactorLoginScreen::TwoFactorLoginScreen(const QString &email, Options options, QWidget *parent)
    : QWidget(parent), m_email(email)
{
    // Created after m_email is set, because buildView reads the screen's email; the state's
    // constructor also starts the challenge request at once.
    m_state = std::make_unique<TwoFactorLoginScreenState>(this, options);
}

TwoFactorLoginScreen::~TwoFactorLoginScreen() = default;

TwoFactorLoginScreenState::TwoFactorLoginScreenState(TwoFactorLoginScreen *screen, TwoFactorLoginScreen::Options options)
    : m_screen(screen), m_options(options)
{
    buildView();
    // The task is not awaited: it runs up to its first suspension, finishes on its own, and is
    // guarded by its QPointer.
    createChallenge();
}

SupabaseService &TwoFactorLoginScreenState::session() const
{
    // A session injected through Options takes precedence; otherwise the shared instance is used.
    return m_options.session ? *m_options.session : SupabaseService::instance();
}

DeviceService &TwoFactorLoginScreenState::devices() const
{
    return m_options.devices ? *m_options.devices : DeviceService::instance();
}

bool TwoFactorLoginScreenState::isMounted() const
{
    // The screen counts as mounted when no navigator holds it at all, or when the navigator still
    // has a route for it; a screen popped while a request ran is not mounted.
    const ui::Navigator *nav = ui::Navigator::of(m_screen);
    return !nav || nav->routeOf(m_screen) != nullptr;
}

void TwoFactorLoginScreenState::buildView()
{
    ui::Style::setSurfaceRole(m_screen, ui::ColorRole::PageBackground);
    QWidget *column = ui::fillWithScrollingPage(m_screen, {kMaxWidth}).column;

    auto *col = new QVBoxLayout(column);
    col->setSpacing(14);
    // The round app icon, as on the other pages of the way in.
    auto *logo = new QLabel(column);
    logo->setPixmap(BrandLogo::roundAppIcon(64));
    logo->setAlignment(Qt::AlignCenter);
    auto *title = new QLabel(column);
    ui::Style::setTextRole(title, ui::TextRole::HeadlineSmall);
    title->setAlignment(Qt::AlignCenter);
    auto *subtitle = new QLabel(column);
    subtitle->setWordWrap(true);
    subtitle->setAlignment(Qt::AlignCenter);

    auto *emailBox = new QWidget(column);
    ui::Style::setSurfaceRole(emailBox, ui::ColorRole::SurfaceContainerHighest);
    auto *emailRow = new QHBoxLayout(emailBox);
    QLabel *emailIcon = iconLabel(emailBox);
    emailRow->addWidget(emailIcon);
    emailRow->addWidget(new ui::PlainLabel(m_screen->email(), emailBox), 1);

    // A computer removed from the account elsewhere lands here first when
    // the account has an authenticator: say why it is asked again.
    m_removedNotice = deviceRemovedNotice(devices().wasCurrentDeviceRemoved(), column);

    m_banner = new ui::ErrorBanner(column);
    m_bannerText = m_banner->textLabel();

    auto *label = new QLabel(column);
    label->setAlignment(Qt::AlignCenter);
    m_code = new CodeField(column);
    m_code->setPlaceholderText(QStringLiteral("000000"));
    m_code->setMaxLength(kCodeLength);
    // The lock action starts with an empty icon; followLook fills it in.
    QAction *lock = ui::addFieldIcon(m_code, QIcon(), QLineEdit::LeadingPosition);
    m_fieldError = new QLabel(column);
    m_fieldError->setAlignment(Qt::AlignCenter);
    ui::Style::setColorRole(m_fieldError, ui::ColorRole::Error);
    ui::Style::setTextRole(m_fieldError, ui::TextRole::BodySmall);
    // The line keeps its room while hidden, so the form does not jump.
    QSizePolicy errorPolicy = m_fieldError->sizePolicy();
    errorPolicy.setRetainSizeWhenHidden(true);
    m_fieldError->setSizePolicy(errorPolicy);
    m_fieldError->hide();
    connect(m_code, &QLineEdit::textChanged, this, [this](const QString &text) {
        // A shown message goes once its cause is gone.
        if (m_fieldErrorKey && codeProblem(text) != m_fieldErrorKey) {
            m_fieldErrorKey.reset();
            m_fieldError->hide();
        }
        // Reaching six characters submits at once, unless a request is already running.
        if (text.size() == kCodeLength && !m_isLoading)
            verify();
    });

    m_verify = new ui::BusyButton(QString(), column);
    ui::Style::setButtonVariant(m_verify, ui::ButtonVariant::Filled);
    m_verify->setMinimumHeight(44);
    connect(m_verify, &QPushButton::clicked, this, [this] { verify(); });
    // Enter in the code field presses the verify button.
    submitOnEnter({m_code}, m_verify);

    m_back = new QPushButton(column);
    ui::Style::setButtonVariant(m_back, ui::ButtonVariant::Text);
    connect(m_back, &QPushButton::clicked, this, [this] { backToLogin(); });

    auto *help = new QWidget(column);
    ui::Style::setSurfaceRole(help, ui::ColorRole::SurfaceContainerHighest);
    auto *helpRow = new QHBoxLayout(help);
    QLabel *infoIcon = iconLabel(help);
    helpRow->addWidget(infoIcon, 0, Qt::AlignTop);
    auto *helpText = new QVBoxLayout;
    auto *helpTitle = new QLabel(help);
    ui::Style::setTextRole(helpTitle, ui::TextRole::TitleSmall);
    auto *helpDesc = new QLabel(help);
    helpDesc->setWordWrap(true);
    helpText->addWidget(helpTitle);
    helpText->addWidget(helpDesc);
    helpRow->addLayout(helpText, 1);

    col->addWidget(logo);
    col->addWidget(title);
    col->addWidget(subtitle);
    col->addWidget(m_removedNotice);
    col->addWidget(emailBox);
    col->addWidget(m_banner);
    col->addWidget(label);
    col->addWidget(m_code, 0, Qt::AlignHCenter);
    col->addWidget(m_fieldError);
    col->addWidget(m_verify);
    col->addWidget(m_back);
    col->addWidget(help);
    // Puts the buttons into their idle state before createChallenge switches loading on.
    setLoading(false);

    // The texts and icons in the theme and language in force, the shown
    // messages worded again from their keys.
    ui::followLook(m_screen, [=, this] {
        title->setText(t("client_custom.two_factor.title"));
        subtitle->setText(t("client_custom.two_factor.subtitle"));
        label->setText(t("client_custom.two_factor.code_label"));
        m_verify->setIdleText(t("client_custom.two_factor.verify_btn"));
        m_back->setText(t("client_custom.two_factor.back_to_login"));
        helpTitle->setText(t("client_custom.two_factor.trouble_title"));
        helpDesc->setText(t("client_custom.two_factor.trouble_desc"));
        emailIcon->setPixmap(mutedIcon(LineIcon::Email));
        infoIcon->setPixmap(mutedIcon(LineIcon::Info));
        lock->setIcon(ui::formIcon(ui::FormIcon::Lock));
        if (m_errorKey)
            m_bannerText->setText(t(m_errorKey->toLatin1().constData()));
        if (m_fieldErrorKey)
            m_fieldError->setText(t(m_fieldErrorKey->toLatin1().constData()));
    });
}

void TwoFactorLoginScreenState::setError(std::optional<QString> key, const QString &text)
{
    // With no key, the banner is emptied and hidden. With a key, the key is kept so followLook can
    // reword the shown text.
    m_errorKey = std::move(key);
    m_bannerText->setText(m_errorKey ? text : QString());
    m_banner->setVisible(m_errorKey.has_value());
}

void TwoFactorLoginScreenState::setLoading(bool loading)
{
    // m_isLoading also stops the sixth typed digit from starting a second verification while one
    // is running.
    m_isLoading = loading;
    m_back->setEnabled(!loading);
    m_verify->setBusy(loading);
}

bool TwoFactorLoginScreenState::validate()
{
    // Sets or clears the field error from the current text and returns whether the code passes.
    m_fieldErrorKey = codeProblem(m_code->text());
    if (m_fieldErrorKey)
        m_fieldError->setText(t(m_fieldErrorKey->toLatin1().constData()));
    m_fieldError->setVisible(m_fieldErrorKey.has_value());
    return !m_fieldErrorKey;
}

QCoro::Task<void> TwoFactorLoginScreenState::createChallenge()
{
    // self becomes null if the state is destroyed while suspended; every resumption checks it
    // before touching members.
    QPointer<TwoFactorLoginScreenState> self(this);
    setLoading(true);
    bool failed = false;
    try {
        // With no factor id, nothing is requested and m_challengeId stays empty; verify then makes
        // no check and shows the invalid-code message.
        const std::optional<QString> factorId = co_await session().fetchTotpFactorIdViaRpc();
        if (self && factorId) {
            const QString challenge = co_await session().createTotpChallenge(*factorId);
            if (self)
                m_challengeId = challenge;
        }
    } catch (...) {
        // An exception from either call becomes the failed-challenge banner; verify tries to make
        // the challenge again.
        failed = true;
    }
    if (!self)
        co_return;
    if (failed)
        setError(QStringLiteral("client_custom.two_factor.failed_challenge"), t("client_custom.two_factor.failed_challenge"));
    setLoading(false);
    emit challengeFinished();
}

QCoro::Task<void> TwoFactorLoginScreenState::verify()
{
    QPointer<TwoFactorLoginScreenState> self(this);
    if (!validate())
        co_return;
    // Checked again because validate measures the untrimmed text: "12345 " has six characters and
    // passes validate, but trims to five here.
    const QString code = m_code->text().trimmed();
    if (code.size() != kCodeLength) {
        setError(QStringLiteral("client_custom.two_factor.enter_valid_code"), t("client_custom.two_factor.enter_valid_code"));
        co_return;
    }
    if (m_refused && m_challengeId == m_refused->challengeId && code == m_refused->code) {
        // The server has judged this very code against this challenge: sent
        // again it would only count one more wrong code, and a challenge
        // dies after a few.
        setError(QString::fromLatin1(kInvalidAuthenticatorCodeKey), invalidAuthenticatorCodeText());
        emit verifyFinished();
        co_return;
    }
    // Clears any earlier banner before the request runs.
    setLoading(true);
    setError(std::nullopt);
    bool verified = false;
    bool challengeFailed = false;
    try {
        const std::optional<QString> factorId = co_await session().fetchTotpFactorIdViaRpc();
        if (self && factorId && !m_challengeId) {
            // The challenge made at opening failed (or never came): make it
            // now, so a right code is not refused for want of one.
            try {
                const QString challenge = co_await session().createTotpChallenge(*factorId);
                if (self)
                    m_challengeId = challenge;
            } catch (...) {
                challengeFailed = true;
            }
        }
        // The check runs only with both a factor and a challenge. checkedOn records which
        // challenge the code was judged against, because a renewal may replace it.
        if (self && factorId && m_challengeId) {
            QString checkedOn = *m_challengeId;
            AuthenticatorCheck check = AuthenticatorCheck::Other;
            try {
                co_await session().verifyTotpCode(checkedOn, code, *factorId);
                verified = true;
            } catch (const std::exception &e) {
                // The server's error text is sorted into a wrong code, a gone challenge or another
                // failure; only the first two change what happens next.
                check = authenticatorCheckOf(QString::fromUtf8(e.what()));
            }
            if (!verified && self && check == AuthenticatorCheck::ChallengeGone) {
                // The server no longer takes this challenge (it lives a few
                // minutes, and a few wrong codes spend it): renew it once,
                // silently, for the same code.
                const QString renewed = co_await session().createTotpChallenge(*factorId);
                if (self) {
                    m_challengeId = renewed;
                    checkedOn = renewed;
                    check = AuthenticatorCheck::Other;
                    try {
                        co_await session().verifyTotpCode(renewed, code, *factorId);
                        verified = true;
                    } catch (const std::exception &e) {
                        check = authenticatorCheckOf(QString::fromUtf8(e.what()));
                    }
                }
            }
            // A code the server refused is not sent again against the same
            // challenge; one that failed for the network may be.
            if (!verified && self && check == AuthenticatorCheck::WrongCode)
                m_refused = RefusedCode{checkedOn, code};
        }
    } catch (...) {
        verified = false;
    }
    if (!self)
        co_return;
    // On success, loading stays on while continueAfterVerification routes away; if the screen was
    // popped meanwhile, nothing navigates, and loading ends as on failure.
    if (verified) {
        if (isMounted())
            co_await continueAfterVerification();
        if (!self)
            co_return;
    } else if (challengeFailed) {
        setError(QStringLiteral("client_custom.two_factor.failed_challenge"), t("client_custom.two_factor.failed_challenge"));
    } else {
        setError(QString::fromLatin1(kInvalidAuthenticatorCodeKey), invalidAuthenticatorCodeText());
    }
    setLoading(false);
    emit verifyFinished();
}

QCoro::Task<void> TwoFactorLoginScreenState::continueAfterVerification()
{
    QPointer<TwoFactorLoginScreenState> self(this);
    // The dashboard is also the fallback when the registration check throws, so a failed device
    // check does not block the way in.
    QString target = QStringLiteral("/dashboard");
    try {
        const bool registered = co_await devices().isCurrentDeviceRegistered();
        target = registered ? QStringLiteral("/dashboard") : QStringLiteral("/device-setup");
    } catch (...) {
        target = QStringLiteral("/dashboard");
    }
    // The device check suspends, so the state may be gone or the screen popped by the time it
    // answers.
    if (!self || !isMounted())
        co_return;
    if (ui::Navigator *nav = ui::Navigator::of(m_screen))
        nav->pushReplacementNamed(target);
}

QCoro::Task<void> TwoFactorLoginScreenState::backToLogin()
{
    QPointer<TwoFactorLoginScreenState> self(this);
    try {
        // Sign-out errors are ignored: the screen returns to login either way.
        co_await session().signOut();
    } catch (...) {
    }
    if (!self)
        co_return;
    if (isMounted()) {
        if (ui::Navigator *nav = ui::Navigator::of(m_screen)) {
            // The predicate never matches, so popping goes as far as the navigator allows before
            // the login route replaces what is left.
            nav->popUntil([](const ui::RouteEntry &) { return false; });
            nav->pushReplacementNamed(QStringLiteral("/login"));
        }
    }
    // Emitted even when the screen was no longer mounted and no navigation happened.
    emit backFinished();
}

} // namespace velmora::app
