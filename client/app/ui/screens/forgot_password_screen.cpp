/*
 * Shows a password-reset request page that switches between a request form and a success card. The
 * state widget builds a top bar with a back arrow, then a scrolling column with the heading, a
 * success view and a request form. setEmailSent shows exactly one of the success view and the
 * form, and refreshes the heading to match. The followLook callback reapplies every text and theme
 * colour, and it also re-runs showHeading. handleResetPassword validates the field and marks the
 * button busy, then calls the service. It flips to the success view on success or shows a failure
 * snack bar, and guards against the page being destroyed during the request. ForgotPasswordScreen
 * only wraps the state without margins.
 */
#include "app/ui/screens/forgot_password_screen.h"

#include "platform/l10n/localization.h"
#include "app/services/supabase_service.h"
#include "platform/ui/look.h"
#include "platform/ui/scrolling_page.h"
#include "platform/ui/centred_column.h"
#include "platform/ui/navigator.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/form_field.h"
#include "platform/ui/busy_button.h"
#include "platform/ui/form_icons.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"
#include "app/utils/signin_errors.h"
#include "app/utils/validation.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace velmora::app {

using l10n::t;

ForgotPasswordScreenState::ForgotPasswordScreenState(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("forgotPasswordScreenState"));
    ui::Style::setSurfaceRole(this, ui::ColorRole::Surface);
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    // A top bar without title or shadow, with a back arrow.
    auto *bar = new QWidget(this);
    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 8, 8, 0);
    m_back = new QToolButton(bar);
    m_back->setObjectName(QStringLiteral("backButton"));
    m_back->setAutoRaise(true);
    m_back->setIconSize(QSize(24, 24));
    // Both the arrow and the back-to-login button pop the screen.
    connect(m_back, &QToolButton::clicked, this, [this] { popScreen(); });
    barRow->addWidget(m_back);
    barRow->addStretch();
    page->addWidget(bar);

    // A scrolling page is made rather than filling the widget, because the bar sits above it in
    // the same layout.
    const ui::ScrollingPage scrolling = ui::makeScrollingPage(this, {kContentMaxWidth, QMargins(24, 16, 24, 24), false});
    page->addWidget(scrolling.scroll, 1);
    QWidget *content = scrolling.column;

    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    m_title = new ui::PlainLabel(QString(), ui::TextRole::HeadlineMedium, content);
    m_title->setObjectName(QStringLiteral("forgotTitle"));
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setWordWrap(true);
    column->addWidget(m_title);
    m_description = new ui::PlainLabel(QString(), ui::TextRole::BodyMedium, content);
    m_description->setObjectName(QStringLiteral("forgotDescription"));
    m_description->setAlignment(Qt::AlignCenter);
    m_description->setWordWrap(true);
    ui::Style::setColorRole(m_description, ui::ColorRole::OnSurfaceVariant);
    column->addWidget(m_description);

    // Success view: a card on a faint tint of the primary colour.
    m_success = new QWidget(content);
    m_success->setObjectName(QStringLiteral("successView"));
    auto *successColumn = new QVBoxLayout(m_success);
    successColumn->setContentsMargins(0, 0, 0, 0);
    successColumn->setSpacing(16);
    auto *card = new QFrame(m_success);
    card->setObjectName(QStringLiteral("successCard"));
    auto *cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(24, 24, 24, 24);
    cardColumn->setSpacing(12);
    auto *mailIcon = new QLabel(card);
    cardColumn->addWidget(mailIcon, 0, Qt::AlignHCenter);
    auto *successTitle = new ui::PlainLabel(QString(), ui::TextRole::TitleMedium, card);
    ui::Style::setTextWeight(successTitle, QFont::Bold);
    successTitle->setAlignment(Qt::AlignCenter);
    cardColumn->addWidget(successTitle);
    auto *successText = new ui::PlainLabel(QString(), ui::TextRole::BodyMedium, card);
    successText->setAlignment(Qt::AlignCenter);
    successText->setWordWrap(true);
    cardColumn->addWidget(successText);
    successColumn->addWidget(card);
    m_sendAnother = new QPushButton(m_success);
    m_sendAnother->setObjectName(QStringLiteral("sendAnotherButton"));
    m_sendAnother->setMinimumHeight(44);
    ui::Style::setButtonVariant(m_sendAnother, ui::ButtonVariant::Outlined);
    connect(m_sendAnother, &QPushButton::clicked, this, [this] {
        // Back to the form with an empty field; nothing is sent from here.
        m_email->setText(QString());
        setEmailSent(false);
    });
    successColumn->addWidget(m_sendAnother);
    column->addWidget(m_success);

    // Request form, validated only when the send button is pressed.
    m_form = new QWidget(content);
    m_form->setObjectName(QStringLiteral("requestForm"));
    auto *formColumn = new QVBoxLayout(m_form);
    formColumn->setContentsMargins(0, 0, 0, 0);
    formColumn->setSpacing(16);
    m_email = new ui::FormField(QString(), QString(), m_form);
    m_email->setObjectName(QStringLiteral("emailField"));
    m_email->setLeadingIcon(ui::FormIcon::Mail);
    m_email->edit()->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    // The rule runs when validate() is called in handleResetPassword, not while typing.
    m_email->setRule([](const QString &text) { return validateEmail(text); });
    formColumn->addWidget(m_email);
    m_send = new ui::BusyButton(QString(), m_form);
    m_send->setObjectName(QStringLiteral("sendButton"));
    ui::Style::setButtonVariant(m_send, ui::ButtonVariant::Filled);
    connect(m_send, &QPushButton::clicked, this, [this] { handleResetPassword(); });
    formColumn->addWidget(m_send);
    column->addWidget(m_form);

    auto *rememberRow = new QHBoxLayout;
    rememberRow->addStretch();
    auto *remember = new ui::PlainLabel(QString(), ui::TextRole::BodyMedium, content);
    rememberRow->addWidget(remember);
    m_backToLogin = new QPushButton(content);
    m_backToLogin->setObjectName(QStringLiteral("backToLoginButton"));
    m_backToLogin->setCursor(Qt::PointingHandCursor);
    ui::Style::setButtonVariant(m_backToLogin, ui::ButtonVariant::Text);
    connect(m_backToLogin, &QPushButton::clicked, this, [this] { popScreen(); });
    rememberRow->addWidget(m_backToLogin);
    rememberRow->addStretch();
    column->addLayout(rememberRow);

    // m_emailSent is set here, before followLook, so that showHeading reads a defined state.
    setEmailSent(false);
    // Every text and theme colour of the page, in the theme and language in
    // force.
    ui::followLook(this, [=, this] {
        const ui::Style &style = ui::Style::instance();
        m_back->setIcon(ui::formIcon(ui::FormIcon::Back, style.color(ui::ColorRole::OnSurface), 24));
        // The card background is the primary colour at 8 percent opacity, recomputed when the
        // theme changes.
        const QColor tint = ui::withAlpha(style.color(ui::ColorRole::Primary), 0.08);
        card->setStyleSheet(QStringLiteral("#successCard { background: %1; border-radius: 16px; }").arg(ui::Style::cssColor(tint)));
        mailIcon->setPixmap(ui::formIcon(ui::FormIcon::OpenMail, style.color(ui::ColorRole::Primary), 64).pixmap(64, 64));
        showHeading();
        successTitle->setText(t("auth.forgot.successTitle"));
        successText->setText(t("auth.forgot.successDesc"));
        m_sendAnother->setText(t("auth.forgot.sendAnotherBtn"));
        m_email->setLabelText(t("auth.login.yourEmail"));
        m_email->edit()->setPlaceholderText(t("auth.forgot.enterEmailHint"));
        m_email->rewordError();
        m_send->setIdleText(t("auth.forgot.sendLinkBtn"));
        remember->setText(t("auth.forgot.rememberPass"));
        m_backToLogin->setText(t("auth.forgot.backToLogin"));
    });
}

void ForgotPasswordScreenState::setLoading(bool loading)
{
    m_isLoading = loading;
    // The busy button takes its own busy look from this flag, and m_isLoading mirrors it.
    m_send->setBusy(loading);
}

void ForgotPasswordScreenState::setEmailSent(bool sent)
{
    m_emailSent = sent;
    // Exactly one of the success view and the form is visible.
    m_success->setVisible(sent);
    m_form->setVisible(!sent);
    showHeading();
}

void ForgotPasswordScreenState::showHeading()
{
    // The heading and description depend only on m_emailSent, so both setEmailSent and followLook
    // can call this.
    m_title->setText(m_emailSent ? t("auth.forgot.checkEmail") : t("auth.forgot.title"));
    m_description->setText(m_emailSent ? t("auth.forgot.emailSentDesc") : t("auth.forgot.introDesc"));
}

void ForgotPasswordScreenState::popScreen()
{
    // Without a navigator nothing happens.
    if (auto *nav = ui::Navigator::of(this))
        nav->pop();
}

QCoro::Task<void> ForgotPasswordScreenState::handleResetPassword()
{
    // An invalid address returns before any request is made or the button turns busy.
    if (!m_email->validate())
        co_return;
    // The QPointer is taken before the await, so a page destroyed meanwhile is detected.
    QPointer<ForgotPasswordScreenState> self(this);
    setLoading(true);
    try {
        // The trimmed address is sent, and the success view is shown only if the page still
        // exists.
        co_await SupabaseService::instance().resetPassword(m_email->text().trimmed());
        if (self)
            setEmailSent(true);
    } catch (const std::exception &error) {
        if (self) {
            if (auto *bars = ui::SnackBars::of(self))
                bars->show(ui::SnackBar{t("client_custom.forgot.failed_send_reset", {errorFullText(error)}),
                                        ui::SnackKind::Failure});
        }
    }
    // The busy state ends after either outcome, provided the page survived.
    if (self)
        setLoading(false);
}

// A wrapper with zero margins that holds only the state widget.
ForgotPasswordScreen::ForgotPasswordScreen(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("forgotPasswordScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_state = new ForgotPasswordScreenState(this);
    layout->addWidget(m_state);
}

} // namespace velmora::app
