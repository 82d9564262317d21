/*
 * Builds one card holding the three action cards in a grid, plus a status list whose last row
 * follows setInputs. The e-mail and password cards call the page's callbacks when they are set.
 * The authenticator card runs startAuthenticatorFlow, which awaits the e-mail code dialog, then
 * showGoogleAuthDialog, and then onRefreshMfaStatus. showGoogleAuthDialog asks the server whether
 * an authenticator is already on and opens AuthenticatorDialog to match. Each coroutine keeps a
 * QPointer to the section and stops once the section is gone.
 */
#include "app/ui/screens/settings/security_section.h"

#include "app/services/otp_service.h"
#include "app/services/supabase_service.h"
#include "app/ui/screens/settings/authenticator_dialogs.h"
#include "app/ui/screens/settings/email_code_dialog.h"
#include "app/ui/screens/settings/settings_ui.h"
#include "platform/core/error.h"
#include "platform/crash/crash_reporter.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/ui/style.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace velmora::app {

using l10n::t;
using namespace settings;

namespace {

// The authenticator card's own colour (beside the blue and orange cards), not an error.
const QColor kAuthenticatorColor{0xF4, 0x43, 0x36};

} // namespace

SecuritySection::SecuritySection(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("securitySection"));
    QVBoxLayout *column = nullptr;
    QWidget *card = cardFrame(&column, this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(card);

    cardHeader(column, Glyph::Shield, kBlue, t("settings.security_center"), t("settings.security_center_desc"));

    m_emailCard = new ActionCard(Glyph::Mail, kBlue, "settings.change_email", "settings.update_email", "settings.manage");
    m_passwordCard = new ActionCard(Glyph::Lock, kOrange, "settings.change_password", "settings.update_password", "settings.manage");
    m_authCard = new ActionCard(Glyph::Login, kAuthenticatorColor, "settings.google_auth", "settings.setup_google_auth", "settings.manage");
    m_cards = new QGridLayout;
    m_cards->setSpacing(16);
    column->addLayout(m_cards);
    connect(m_emailCard, &QPushButton::clicked, this, [this] {
        // With the callback unset, a click does nothing.
        if (onChangeEmail)
            onChangeEmail();
    });
    connect(m_passwordCard, &QPushButton::clicked, this, [this] {
        if (onChangePassword)
            onChangePassword();
    });
    connect(m_authCard, &QPushButton::clicked, this, [this] { startAuthenticatorFlow(); });

    column->addSpacing(12);
    auto *statusTitle = new QHBoxLayout;
    statusTitle->addWidget(iconLabel(glyph(Glyph::Verified, kGreen), 24));
    auto *statusLabel = new QLabel(t("settings.security_status"));
    ui::Style::setTextRole(statusLabel, ui::TextRole::TitleMedium);
    statusTitle->addWidget(statusLabel, 1);
    column->addLayout(statusTitle);
    // Adds one row of icon, title and text to the column. The out-pointers, when given, receive
    // the labels so setInputs can reword them later.
    auto statusRow = [&](const QIcon &icon, const QString &rowTitle, const QString &rowText, QLabel **iconOut,
                         QLabel **titleOut, QLabel **textOut) {
        auto *row = new QHBoxLayout;
        QLabel *i = iconLabel(icon, 22);
        row->addWidget(i, 0, Qt::AlignTop);
        auto *col = new QVBoxLayout;
        col->setSpacing(2);
        auto *a = new QLabel(rowTitle);
        ui::Style::setTextRole(a, ui::TextRole::TitleSmall);
        auto *b = new QLabel(rowText);
        b->setWordWrap(true);
        ui::Style::setTextRole(b, ui::TextRole::BodySmall);
        col->addWidget(a);
        col->addWidget(b);
        row->addLayout(col, 1);
        column->addLayout(row);
        if (iconOut)
            *iconOut = i;
        if (titleOut)
            *titleOut = a;
        if (textOut)
            *textOut = b;
    };
    statusRow(glyph(Glyph::Check, kGreen), t("settings.email_verified"), t("settings.email_verified_desc"), nullptr, nullptr, nullptr);
    statusRow(glyph(Glyph::Check, kGreen), t("settings.password_set"), t("settings.password_set_desc"), nullptr, nullptr, nullptr);
    // The third row starts empty; the setInputs call below fills it with the not-set-up wording.
    statusRow(glyph(Glyph::Warning, kOrange), QString(), QString(), &m_totpIcon, &m_totpTitle, &m_totpDescription);
    m_totpTitle->setObjectName(QStringLiteral("totpStatusTitle"));
    // Starts with no e-mail, so the authenticator flow does nothing until the page hands over an
    // address.
    setInputs(false, QString());
    arrangeCards();
}

// Stores the state the flow reads, and switches the third status row between its enabled and
// not-set-up forms.
void SecuritySection::setInputs(bool totpEnabled, const QString &email)
{
    m_totpEnabled = totpEnabled;
    m_email = email;
    m_totpIcon->setPixmap((totpEnabled ? glyph(Glyph::Verified, kGreen) : glyph(Glyph::Warning, kOrange)).pixmap(22, 22));
    m_totpTitle->setText(totpEnabled ? t("settings.totp_enabled") : t("settings.totp_not_setup"));
    m_totpDescription->setText(totpEnabled ? t("settings.totp_enabled_desc") : t("settings.totp_not_setup_desc"));
}

void SecuritySection::setMobile(bool mobile)
{
    // An unchanged value skips the relayout.
    if (mobile == m_mobile)
        return;
    m_mobile = mobile;
    arrangeCards();
}

void SecuritySection::arrangeCards()
{
    // All three cards are taken out and placed again. On mobile they go one per row in column 0,
    // otherwise side by side in row 0. On mobile, column 0 takes all the stretch; on desktop the
    // three columns share the width equally.
    const std::array<ActionCard *, 3> cards{m_emailCard, m_passwordCard, m_authCard};
    for (ActionCard *card : cards)
        m_cards->removeWidget(card);
    for (int i = 0; i < 3; ++i) {
        if (m_mobile)
            m_cards->addWidget(cards[i], i, 0);
        else
            m_cards->addWidget(cards[i], 0, i);
    }
    for (int i = 0; i < 3; ++i) {
        m_cards->setColumnStretch(i, m_mobile ? (i == 0 ? 1 : 0) : 1);
        m_cards->setRowStretch(i, 0);
    }
}

bool SecuritySection::cardsInRow() const
{
    int row = -1, col = -1, rs = 0, cs = 0;
    // Reads back where the grid placed the authenticator card; row 0, column 2 happens only in the
    // desktop arrangement.
    m_cards->getItemPosition(m_cards->indexOf(m_authCard), &row, &col, &rs, &cs);
    return row == 0 && col == 2;
}

QCoro::Task<void> SecuritySection::startAuthenticatorFlow()
{
    // Without an address no code can be mailed, so the click does nothing.
    if (m_email.isEmpty())
        co_return;
    QPointer<SecuritySection> self(this);
    QCoro::Task<bool> asked = EmailCodeDialog::ask(this, m_email, OTPType::twoFactorSetup, m_clock);
    const bool confirmed = co_await std::move(asked);
    // A cancelled code, or a section deleted while the dialog was open, ends the flow.
    if (!confirmed || !self)
        co_return;
    QCoro::Task<bool> opening = showGoogleAuthDialog();
    const bool opened = co_await std::move(opening);
    // The status refresh runs only when the dialog was opened, and only while the section and the
    // callback still exist.
    if (opened && self && onRefreshMfaStatus)
        onRefreshMfaStatus();
}

QCoro::Task<bool> SecuritySection::getTotpEnabledOnce()
{
    // Falls back to the value from setInputs when no user is signed in or the RPC throws; every
    // exception is swallowed here.
    const bool fallback = m_totpEnabled;
    if (!SupabaseService::instance().signedInUser())
        co_return fallback;
    try {
        QCoro::Task<bool> asked = SupabaseService::instance().fetchTotpEnabledViaRpc();
        const bool enabled = co_await std::move(asked);
        co_return enabled;
    } catch (...) {
        co_return fallback;
    }
}

QCoro::Task<bool> SecuritySection::showGoogleAuthDialog()
{
    QPointer<SecuritySection> self(this);
    QCoro::Task<bool> enabledTask = getTotpEnabledOnce();
    // The server's answer, not m_totpEnabled, decides between setup and management, unless that
    // answer could not be had.
    const bool alreadyEnabled = co_await std::move(enabledTask);
    std::optional<QString> existing;
    // Only an enabled authenticator needs its factor id; a disabled one opens with existing empty.
    if (alreadyEnabled) {
        try {
            QCoro::Task<std::optional<QString>> idTask = SupabaseService::instance().fetchTotpFactorIdViaRpc();
            existing = co_await std::move(idTask);
        } catch (const std::exception &e) {
            // The dialog does not open: the user hears why, and the failure
            // goes to crash reporting.
            crash::CrashReporter::instance().captureException(e);
            if (self)
                showCentredMessage(this, {Glyph::Error, ui::ColorRole::Error,
                                          t("client_custom.settings.factor_read_failed"),
                                          t("client_custom.settings.factor_read_failed_desc", {failureText(e)}), false, t("settings.got_it")});
            co_return false;
        }
    }
    // The section may be gone after either await, and then nothing is built.
    if (!self)
        co_return false;
    auto *content = new AuthenticatorDialog(this, alreadyEnabled, existing);
    content->setFixedWidth(dialogWidth(this, 0.5, 500, 320));
    // The dialog is not awaited here; true means only that it was handed to openDialog.
    openDialog(this, content);
    co_return true;
}

} // namespace velmora::app
