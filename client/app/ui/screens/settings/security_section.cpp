#include "app/ui/screens/settings/security_section.h"

#include "app/services/otp_service.h"
#include "app/services/supabase_service.h"
#include "platform/ui/busy_button.h"
#include "platform/ui/form_field.h"
#include "platform/ui/form_icons.h"
#include "app/ui/screens/settings/email_code_dialog.h"
#include "app/ui/screens/settings/qr_code_view.h"
#include "app/ui/screens/settings/settings_ui.h"
#include "platform/core/error.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/ui/style.h"

#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

namespace velmora::app {

using l10n::t;
using namespace settings;
using ui::BusyButton;
using ui::FormField;
using ui::FormIcon;
using ui::formIcon;
using ui::validateFields;

namespace {

// Characters a URI path holds as they are (RFC 3986 pchar and "/").
bool pathSafe(QChar c)
{
    static const QString extra = QStringLiteral("-._~!$&'()*+,;=:@/");
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || extra.contains(c);
}

bool isHex(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Percent-encodes what a path may not hold; escapes already present stay.
QString encodePath(const QString &path)
{
    QString out;
    for (qsizetype i = 0; i < path.size(); ++i) {
        const QChar c = path.at(i);
        if (pathSafe(c) || (c == u'%' && i + 2 < path.size() && isHex(path.at(i + 1)) && isHex(path.at(i + 2)))) {
            out.append(c);
            continue;
        }
        for (const char byte : QString(c).toUtf8())
            out += QStringLiteral("%%1").arg(uint(uchar(byte)), 2, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}

// A query name or value, blanks as "+".
QString encodeQueryComponent(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text).replace("%20", "+"));
}

// The path of a URI exactly as written: after the authority, before "?" or "#".
QString rawPath(const QString &uri)
{
    const qsizetype scheme = uri.indexOf(QStringLiteral("://"));
    if (scheme < 0)
        return {};
    const qsizetype start = uri.indexOf(QLatin1Char('/'), scheme + 3);
    if (start < 0)
        return {};
    qsizetype end = uri.size();
    for (const QChar stop : {QLatin1Char('?'), QLatin1Char('#')}) {
        const qsizetype at = uri.indexOf(stop, start);
        if (at >= 0 && at < end)
            end = at;
    }
    return uri.mid(start, end - start);
}

void quietly(QCoro::Task<void> task)
{
    Q_UNUSED(task);
}

} // namespace

// ------------------------------------------------------------ ActionCard

ActionCard::ActionCard(const QIcon &icon, const QColor &color, const QString &title, const QString &description,
                       const QString &link, QWidget *parent)
    : QPushButton(parent), m_title(title)
{
    setObjectName(QStringLiteral("actionCard"));
    setCursor(Qt::PointingHandCursor);
    // By type, not by name: the cards' owners rename them.
    setStyleSheet(QStringLiteral("QPushButton { text-align: left; border: 1px solid %1; border-radius: 14px; padding: 0;"
                                 " background: transparent; }\nQPushButton:hover { background: rgba(%2,%3,%4,14); }")
                      .arg(ui::Style::instance().color(ui::ColorRole::OutlineVariant).name())
                      .arg(color.red())
                      .arg(color.green())
                      .arg(color.blue()));
    // Cards of one row take the row's height.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(8);
    auto *box = iconLabel(icon, 28);
    QColor tint = color;
    tint.setAlphaF(0.12);
    box->setStyleSheet(QStringLiteral("background: rgba(%1,%2,%3,30); border-radius: 8px;").arg(color.red()).arg(color.green()).arg(color.blue()));
    column->addWidget(box);
    auto *heading = new QLabel(title);
    heading->setObjectName(QStringLiteral("cardTitle"));
    heading->setWordWrap(true);
    ui::Style::setTextRole(heading, ui::TextRole::TitleSmall);
    column->addWidget(heading);
    auto *text = new QLabel(description);
    text->setWordWrap(true);
    ui::Style::setTextRole(text, ui::TextRole::BodySmall);
    column->addWidget(text);
    auto *manage = new QHBoxLayout;
    auto *linkLabel = new QLabel(link);
    ui::Style::setColorRole(linkLabel, ui::ColorRole::Primary);
    manage->addWidget(linkLabel);
    manage->addWidget(iconLabel(glyph(Glyph::Forward, color, 16), 16));
    manage->addStretch(1);
    column->addLayout(manage);
    for (QLabel *label : findChildren<QLabel *>())
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
}

QSize ActionCard::sizeHint() const { return layout()->sizeHint(); }

// ------------------------------------------------------------ SecuritySection

SecuritySection::SecuritySection(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("securitySection"));
    QVBoxLayout *column = nullptr;
    QWidget *card = cardFrame(&column, this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(card);

    auto *header = new QHBoxLayout;
    header->addWidget(iconLabel(glyph(Glyph::Shield, kBlue), 28), 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    auto *title = new QLabel(t("settings.security_center"));
    ui::Style::setTextRole(title, ui::TextRole::TitleLarge);
    texts->addWidget(title);
    auto *desc = new QLabel(t("settings.security_center_desc"));
    desc->setWordWrap(true);
    texts->addWidget(desc);
    header->addLayout(texts, 1);
    column->addLayout(header);

    m_emailCard = new ActionCard(glyph(Glyph::Mail, kBlue), kBlue, t("settings.change_email"), t("settings.update_email"),
                                 t("settings.manage"));
    m_passwordCard = new ActionCard(glyph(Glyph::Lock, kOrange), kOrange, t("settings.change_password"),
                                    t("settings.update_password"), t("settings.manage"));
    m_authCard = new ActionCard(glyph(Glyph::Login, kRed), kRed, t("settings.google_auth"), t("settings.setup_google_auth"),
                                t("settings.manage"));
    m_cards = new QGridLayout;
    m_cards->setSpacing(16);
    column->addLayout(m_cards);
    connect(m_emailCard, &QPushButton::clicked, this, [this] {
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
    statusRow(glyph(Glyph::Warning, kOrange), QString(), QString(), &m_totpIcon, &m_totpTitle, &m_totpDescription);
    m_totpTitle->setObjectName(QStringLiteral("totpStatusTitle"));
    setInputs(false, QString());
    arrangeCards();
}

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
    if (mobile == m_mobile)
        return;
    m_mobile = mobile;
    arrangeCards();
}

void SecuritySection::arrangeCards()
{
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
    m_cards->getItemPosition(m_cards->indexOf(m_authCard), &row, &col, &rs, &cs);
    return row == 0 && col == 2;
}

QCoro::Task<void> SecuritySection::startAuthenticatorFlow()
{
    if (m_email.isEmpty())
        co_return;
    QPointer<SecuritySection> self(this);
    QCoro::Task<bool> asked = EmailCodeDialog::ask(this, m_email, OTPType::twoFactorSetup, m_clock);
    const bool confirmed = co_await std::move(asked);
    if (!confirmed || !self)
        co_return;
    QCoro::Task<bool> opening = showGoogleAuthDialog();
    const bool opened = co_await std::move(opening);
    if (opened && self && onRefreshMfaStatus)
        onRefreshMfaStatus();
}

QCoro::Task<bool> SecuritySection::getTotpEnabledOnce()
{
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
    const bool alreadyEnabled = co_await std::move(enabledTask);
    std::optional<QString> existing;
    if (alreadyEnabled) {
        try {
            QCoro::Task<std::optional<QString>> idTask = SupabaseService::instance().fetchTotpFactorIdViaRpc();
            existing = co_await std::move(idTask);
        } catch (const std::exception &e) {
            qWarning("Reading the authenticator's factor failed: %s", e.what());
            co_return false;
        }
    }
    if (!self)
        co_return false;
    auto *content = new AuthenticatorDialog(this, alreadyEnabled, existing);
    content->setFixedWidth(dialogWidth(this, 0.5, 500, 320));
    openDialog(this, content);
    co_return true;
}

QString SecuritySection::modifyTotpUri(const QString &uri, const QString &email)
{
    const QUrl url(uri, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("otpauth") || url.host() != QLatin1String("totp"))
        return uri;
    QString label = rawPath(uri);
    if (label.startsWith(QLatin1Char('/')))
        label.remove(0, 1);
    const qsizetype colon = label.indexOf(QLatin1Char(':'));
    if (colon >= 0)
        label = label.mid(colon + 1);
    if (label.isEmpty())
        label = email;
    const QUrlQuery query(url);
    auto param = [&](const QString &name, const QString &fallback) {
        return query.hasQueryItem(name) ? query.queryItemValue(name, QUrl::FullyDecoded) : fallback;
    };
    const QString secret = param(QStringLiteral("secret"), QString());
    const QString period = param(QStringLiteral("period"), QStringLiteral("30"));
    const QString digits = param(QStringLiteral("digits"), QStringLiteral("6"));
    const QString algorithm = param(QStringLiteral("algorithm"), QStringLiteral("SHA1"));
    QStringList pairs{QStringLiteral("secret=") + encodeQueryComponent(secret), QStringLiteral("issuer=Velmora")};
    if (period != QLatin1String("30"))
        pairs << QStringLiteral("period=") + encodeQueryComponent(period);
    if (digits != QLatin1String("6"))
        pairs << QStringLiteral("digits=") + encodeQueryComponent(digits);
    if (algorithm != QLatin1String("SHA1"))
        pairs << QStringLiteral("algorithm=") + encodeQueryComponent(algorithm);
    return QStringLiteral("otpauth://totp/") + encodePath(QStringLiteral("Velmora:") + label) + QLatin1Char('?')
        + pairs.join(QLatin1Char('&'));
}

// ------------------------------------------------------------ AuthenticatorDialog

AuthenticatorDialog::AuthenticatorDialog(SecuritySection *section, bool alreadyEnabled,
                                         std::optional<QString> existingFactorId, QWidget *parent)
    : QWidget(parent),
      m_section(section),
      m_email(section ? section->email() : QString()),
      m_alreadyEnabled(alreadyEnabled),
      m_existingFactorId(std::move(existingFactorId))
{
    setObjectName(QStringLiteral("authenticatorDialog"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 20);
    column->setSpacing(14);
    const DialogHeader header = dialogHeader(glyph(Glyph::Shield, kBlue), t("settings.two_factor"), QStringLiteral(" "),
                                             QString(), kBlue);
    m_subtitle = header.subtitle;
    column->addWidget(header.widget);
    auto *body = new QVBoxLayout;
    body->setContentsMargins(24, 0, 24, 0);
    column->addLayout(body);

    auto buttonsRow = [](QWidget *step) {
        auto *row = new QHBoxLayout;
        row->addStretch(1);
        static_cast<QVBoxLayout *>(step->layout())->addLayout(row);
        return row;
    };

    // Active.
    m_active = new QWidget;
    auto *active = new QVBoxLayout(m_active);
    active->setContentsMargins(0, 0, 0, 0);
    auto *activeBox = new QHBoxLayout;
    activeBox->addWidget(iconLabel(glyph(Glyph::Verified, kGreen), 24));
    auto *activeText = new QLabel(t("settings.totp_active_disable"));
    activeText->setWordWrap(true);
    activeBox->addWidget(activeText, 1);
    active->addLayout(activeBox);
    QHBoxLayout *activeButtons = buttonsRow(m_active);
    m_activeClose = new QPushButton(t("settings.close"));
    m_activeClose->setObjectName(QStringLiteral("activeClose"));
    ui::Style::setButtonVariant(m_activeClose, ui::ButtonVariant::Outlined);
    m_disable = new QPushButton(t("settings.disable_2fa"));
    m_disable->setObjectName(QStringLiteral("disable2fa"));
    ui::Style::setButtonVariant(m_disable, ui::ButtonVariant::Tonal);
    activeButtons->addWidget(m_activeClose);
    activeButtons->addWidget(m_disable);
    body->addWidget(m_active);

    // Start.
    m_start = new QWidget;
    auto *start = new QVBoxLayout(m_start);
    start->setContentsMargins(0, 0, 0, 0);
    auto *startBox = new QHBoxLayout;
    startBox->addWidget(iconLabel(glyph(Glyph::Qr, kBlue), 24));
    auto *startText = new QLabel(t("settings.generate_qr_setup"));
    startText->setWordWrap(true);
    startBox->addWidget(startText, 1);
    start->addLayout(startBox);
    QHBoxLayout *startButtons = buttonsRow(m_start);
    m_startClose = new QPushButton(t("settings.close"));
    m_startClose->setObjectName(QStringLiteral("startClose"));
    ui::Style::setButtonVariant(m_startClose, ui::ButtonVariant::Outlined);
    m_generate = new BusyButton(t("settings.generate_qr"));
    m_generate->setObjectName(QStringLiteral("generateQr"));
    m_generate->setIcon(glyph(Glyph::Qr, Qt::white, 18));
    ui::Style::setButtonVariant(m_generate, ui::ButtonVariant::Filled);
    startButtons->addWidget(m_startClose);
    startButtons->addWidget(m_generate);
    body->addWidget(m_start);

    // Enter code.
    m_enter = new QWidget;
    auto *enter = new QVBoxLayout(m_enter);
    enter->setContentsMargins(0, 0, 0, 0);
    m_qr = new QrCodeView;
    enter->addWidget(m_qr, 0, Qt::AlignHCenter);
    m_qrCaption = new QLabel(t("settings.scan_authenticator"));
    m_qrCaption->setAlignment(Qt::AlignCenter);
    m_qrCaption->setWordWrap(true);
    enter->addWidget(m_qrCaption);
    auto *codeLabel = new QLabel(t("settings.enter_6_digit_code"));
    enter->addWidget(codeLabel);
    m_code = new QLineEdit;
    m_code->setObjectName(QStringLiteral("totpCode"));
    m_code->setMaxLength(6);
    m_code->setInputMethodHints(Qt::ImhDigitsOnly);
    enter->addWidget(m_code);
    QHBoxLayout *enterButtons = buttonsRow(m_enter);
    m_cancel = new QPushButton(t("settings.cancel"));
    m_cancel->setObjectName(QStringLiteral("cancel"));
    ui::Style::setButtonVariant(m_cancel, ui::ButtonVariant::Outlined);
    m_verify = new BusyButton(t("settings.verify_enable"));
    m_verify->setObjectName(QStringLiteral("verifyEnable"));
    ui::Style::setButtonVariant(m_verify, ui::ButtonVariant::Filled);
    enterButtons->addWidget(m_cancel);
    enterButtons->addWidget(m_verify);
    body->addWidget(m_enter);

    connect(m_generate, &QPushButton::clicked, this, [this] { generate(); });
    connect(m_verify, &QPushButton::clicked, this, [this] { verifyAndEnable(); });
    connect(m_disable, &QPushButton::clicked, this, [this] { disable(); });
    for (QPushButton *close : {m_activeClose, m_startClose, m_cancel})
        connect(close, &QPushButton::clicked, this, &AuthenticatorDialog::dismiss);
    refresh();
}

AuthenticatorDialog::~AuthenticatorDialog()
{
    // However the dialog goes, an enrolment left unverified does not stay.
    removeUnverifiedFactor();
}

AuthenticatorDialog::Step AuthenticatorDialog::step() const
{
    if (m_alreadyEnabled)
        return Step::Active;
    return m_awaitingCode ? Step::EnterCode : Step::Start;
}

void AuthenticatorDialog::refresh()
{
    const Step s = step();
    m_active->setVisible(s == Step::Active);
    m_start->setVisible(s == Step::Start);
    m_enter->setVisible(s == Step::EnterCode);
    m_subtitle->setText(s == Step::Active ? t("settings.totp_auth_enabled")
                        : s == Step::Start ? t("settings.scan_qr_code")
                                           : t("settings.enter_code_app"));
    m_disable->setEnabled(!m_busy && m_existingFactorId.has_value());
    m_generate->setBusy(m_busy && s == Step::Start);
    m_verify->setBusy(m_busy && s == Step::EnterCode);
    m_qr->setVisible(m_qrUri.has_value());
    m_qrCaption->setVisible(m_qrUri.has_value());
    if (m_qrUri && m_qr->text() != *m_qrUri)
        m_qr->setText(*m_qrUri);
    if (auto *dialog = dialogs::ModalDialog::of(this))
        QMetaObject::invokeMethod(dialog, [dialog] { dialog->resize(dialog->size()); }, Qt::QueuedConnection);
}

void AuthenticatorDialog::removeUnverifiedFactor()
{
    if (!m_factorId || m_verified)
        return;
    const QString id = *m_factorId;
    m_factorId.reset();
    quietly([](QString factor) -> QCoro::Task<void> {
        try {
            QCoro::Task<void> removal = SupabaseService::instance().disableMfaFactor(factor);
            co_await std::move(removal);
        } catch (...) {
            // The server purges stale enrolments on the next one.
        }
    }(id));
}

void AuthenticatorDialog::dismiss()
{
    removeUnverifiedFactor();
    closeDialogOf(this);
}

QCoro::Task<void> AuthenticatorDialog::generate()
{
    if (m_busy)
        co_return;
    QPointer<AuthenticatorDialog> self(this);
    m_busy = true;
    refresh();
    // A factor from an earlier try that was not verified goes first.
    removeUnverifiedFactor();
    SupabaseService &service = SupabaseService::instance();
    // Read now: the dialog may be gone when the enrolment answers.
    const QString email = m_email;
    bool failed = false;
    std::optional<QString> enrolled;
    try {
        const QString friendlyName = QStringLiteral("Authenticator App ") + QString::number(QDateTime::currentMSecsSinceEpoch());
        QCoro::Task<QJsonObject> enrol = service.enrollTotpFactor(friendlyName);
        const QJsonObject answer = co_await std::move(enrol);
        const QString id = answer.value(QStringLiteral("id")).toString();
        const QString uri = answer.value(QStringLiteral("totp")).toObject().value(QStringLiteral("uri")).toString();
        if (!id.isEmpty())
            enrolled = id;
        if (id.isEmpty() || uri.isEmpty())
            throw Error(QStringLiteral("Invalid enroll response"));
        const QString qr = SecuritySection::modifyTotpUri(uri, email);
        QCoro::Task<QString> challenge = service.createTotpChallenge(id);
        const QString challengeId = co_await std::move(challenge);
        if (self) {
            m_factorId = id;
            m_qrUri = qr;
            m_challengeId = challengeId;
            m_awaitingCode = true;
        }
    } catch (...) {
        failed = true;
    }
    if (!self) {
        // Gone meanwhile: the new enrolment must not stay behind.
        if (enrolled) {
            QCoro::Task<void> removal = service.disableMfaFactor(*enrolled);
            try {
                co_await std::move(removal);
            } catch (...) {
            }
        }
        co_return;
    }
    if (failed) {
        m_factorId = enrolled;
        removeUnverifiedFactor();
        showCentredMessage(this, {glyph(Glyph::Error, kRed, 48), kRed, t("settings.setup_error"), t("settings.setup_error_desc"),
                                  false, t("settings.got_it")});
    }
    m_busy = false;
    refresh();
}

QCoro::Task<void> AuthenticatorDialog::verifyAndEnable()
{
    if (!m_factorId || !m_challengeId || m_busy)
        co_return;
    const QString code = m_code->text().trimmed();
    if (code.size() != 6) {
        showCentredMessage(this, {glyph(Glyph::Warning, kOrange, 48), kOrange, t("settings.invalid_code"),
                                  t("settings.invalid_code_desc"), false, t("settings.got_it")});
        co_return;
    }
    QPointer<AuthenticatorDialog> self(this);
    QPointer<SecuritySection> section = m_section;
    m_busy = true;
    refresh();
    SupabaseService &service = SupabaseService::instance();
    const QString factorId = *m_factorId;
    QString failure;
    bool ok = true;
    try {
        QCoro::Task<void> verify = service.verifyTotpCode(*m_challengeId, code, factorId);
        co_await std::move(verify);
    } catch (const std::exception &e) {
        ok = false;
        failure = QString::fromUtf8(e.what());
    }
    if (!ok && failure.contains(QLatin1String("mfa_challenge_expired"))) {
        // One new challenge and one more try with the same code.
        try {
            QCoro::Task<QString> renew = service.createTotpChallenge(factorId);
            const QString challengeId = co_await std::move(renew);
            if (self)
                m_challengeId = challengeId;
            QCoro::Task<void> verify = service.verifyTotpCode(challengeId, code, factorId);
            co_await std::move(verify);
            ok = true;
        } catch (...) {
            ok = false;
        }
    }
    if (!self) {
        if (ok && section && section->onRefreshMfaStatus)
            section->onRefreshMfaStatus();
        co_return;
    }
    m_busy = false;
    if (!ok) {
        refresh();
        showCentredMessage(this, {glyph(Glyph::Error, kRed, 48), kRed, t("settings.verification_failed"),
                                  t("settings.wrong_code_desc"), false, t("settings.got_it")});
        co_return;
    }
    m_verified = true;
    QWidget *anchor = window();
    closeDialogOf(this);
    showCentredMessage(anchor, {glyph(Glyph::Verified, kGreen, 48), kGreen, t("settings.enabled_success"),
                                t("settings.enabled_success_desc"), true, t("settings.got_it")});
    if (section && section->onRefreshMfaStatus)
        section->onRefreshMfaStatus();
}

QCoro::Task<void> AuthenticatorDialog::disable()
{
    if (m_busy)
        co_return;
    QPointer<AuthenticatorDialog> self(this);
    QPointer<SecuritySection> section = m_section;
    QCoro::Task<bool> mailed = EmailCodeDialog::ask(this, m_email, OTPType::twoFactorDisable, section ? section->clock() : nullptr);
    const bool confirmed = co_await std::move(mailed);
    if (!confirmed || !self)
        co_return;
    QCoro::Task<std::optional<QString>> asked = DisableTotpDialog::ask(this);
    const std::optional<QString> code = co_await std::move(asked);
    if (!code || !self)
        co_return;
    m_busy = true;
    refresh();
    SupabaseService &service = SupabaseService::instance();
    bool failed = false;
    bool noFactor = false;
    try {
        QCoro::Task<std::optional<QString>> idTask = service.fetchTotpFactorIdViaRpc();
        const std::optional<QString> factorId = co_await std::move(idTask);
        if (!factorId) {
            noFactor = true;
        } else {
            QCoro::Task<QString> challenge = service.createTotpChallenge(*factorId);
            const QString challengeId = co_await std::move(challenge);
            QCoro::Task<void> verify = service.verifyTotpCode(challengeId, *code, *factorId);
            co_await std::move(verify);
            QCoro::Task<void> removal = service.disableMfaFactor(*factorId);
            co_await std::move(removal);
        }
    } catch (...) {
        failed = true;
    }
    if (!self)
        co_return;
    m_busy = false;
    refresh();
    if (noFactor)
        co_return;
    if (failed) {
        showCentredMessage(this, {glyph(Glyph::Error, kRed, 48), kRed, t("settings.wrong_code"), t("settings.wrong_code_desc"),
                                  false, t("settings.got_it")});
        co_return;
    }
    QWidget *anchor = window();
    closeDialogOf(this);
    showCentredMessage(anchor, {glyph(Glyph::Shield, kOrange, 48), kOrange, t("settings.two_factor_disabled"),
                                t("settings.two_factor_disabled_desc"), false, t("settings.got_it")});
    if (section && section->onRefreshMfaStatus)
        section->onRefreshMfaStatus();
}

// ------------------------------------------------------------ DisableTotpDialog

DisableTotpDialog::DisableTotpDialog(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("disableTotpDialog"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 20);
    column->setSpacing(12);
    const QColor error = ui::Style::instance().color(ui::ColorRole::Error);
    const DialogHeader header = dialogHeader(glyph(Glyph::Shield, error), t("settings.disable_totp"),
                                             t("settings.enter_code_confirm"), QString(), error);
    column->addWidget(header.widget);
    auto *body = new QVBoxLayout;
    body->setContentsMargins(24, 0, 24, 0);
    auto *warning = new QLabel(t("settings.disabling_less_secure"));
    warning->setWordWrap(true);
    body->addWidget(warning);
    body->addWidget(new QLabel(t("settings.enter_6_digit_code")));
    m_code = new QLineEdit;
    m_code->setObjectName(QStringLiteral("disableCode"));
    m_code->setMaxLength(6);
    m_code->setInputMethodHints(Qt::ImhDigitsOnly);
    m_code->addAction(glyph(Glyph::Shield, error, 18), QLineEdit::LeadingPosition);
    body->addWidget(m_code);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    m_cancel = new QPushButton(t("settings.cancel"));
    m_cancel->setObjectName(QStringLiteral("cancel"));
    ui::Style::setButtonVariant(m_cancel, ui::ButtonVariant::Outlined);
    m_confirm = new QPushButton(t("settings.verify_disable"));
    m_confirm->setObjectName(QStringLiteral("verifyDisable"));
    ui::Style::setButtonVariant(m_confirm, ui::ButtonVariant::Filled);
    row->addWidget(m_cancel);
    row->addWidget(m_confirm);
    body->addLayout(row);
    column->addLayout(body);
    connect(m_cancel, &QPushButton::clicked, this, [this] { closeDialogOf(this); });
    connect(m_confirm, &QPushButton::clicked, this, [this] {
        const QString code = m_code->text().trimmed();
        if (code.size() == 6) {
            closeDialogOf(this, code);
            return;
        }
        showCentredMessage(this, {glyph(Glyph::Warning, kOrange, 48), kOrange, t("settings.invalid_code"),
                                  t("settings.invalid_code_desc"), false, t("settings.got_it")});
    });
}

QCoro::Task<std::optional<QString>> DisableTotpDialog::ask(QWidget *anchor)
{
    auto *content = new DisableTotpDialog;
    content->setFixedWidth(fittingDialogWidth(anchor, 400));
    QPointer<dialogs::ModalDialog> dialog = openDialog(anchor, content);
    if (!dialog)
        co_return std::nullopt;
    QCoro::Task<QVariant> closed = dialog->result();
    const QVariant result = co_await std::move(closed);
    if (result.typeId() != QMetaType::QString)
        co_return std::nullopt;
    co_return result.toString();
}

} // namespace velmora::app
