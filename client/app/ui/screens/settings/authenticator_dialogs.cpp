/*
 * Runs the authenticator-app (TOTP) dialogs: enabling with a QR code and a six-digit code, and
 * disabling behind an e-mailed code and then a TOTP code. AuthenticatorDialog keeps three step
 * widgets and their buttons in one frame, and refresh() shows the set matching step(). step() is
 * derived from m_alreadyEnabled and m_awaitingCode. The coroutines generate, verifyAndEnable and
 * disable guard on m_busy, and after each await they check a QPointer to self before touching
 * members, because the dialog may close while a request is pending. An enrolled factor that was
 * never verified is removed when the dialog is dismissed, destroyed or regenerated.
 * DisableTotpDialog returns the entered code to disable() through the modal dialog's result.
 */
#include "app/ui/screens/settings/authenticator_dialogs.h"

#include "app/services/otp_service.h"
#include "app/services/supabase_service.h"
#include "app/ui/screens/settings/email_code_dialog.h"
#include "app/ui/screens/settings/provisioning_uri.h"
#include "app/ui/screens/settings/qr_code_view.h"
#include "app/ui/screens/settings/security_section.h"
#include "app/ui/screens/settings/settings_ui.h"
#include "app/utils/authenticator_code_text.h"
#include "app/ui/widgets/otp_verification_widget.h"
#include "platform/ui/look.h"
#include "platform/ui/form_field.h"
#include "platform/core/error.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/ui/busy_button.h"
#include "platform/ui/style.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace velmora::app {

using l10n::t;
using namespace settings;

namespace {

// Takes a started coroutine's task and drops it without awaiting, so callers such as the
// destructor do not wait for the removal.
void quietly(QCoro::Task<void> task)
{
    Q_UNUSED(task);
}

} // namespace

// ------------------------------------------------------------ AuthenticatorDialog

AuthenticatorDialog::AuthenticatorDialog(SecuritySection *section, bool alreadyEnabled,
                                         std::optional<QString> existingFactorId, QWidget *parent)
    : DialogFrame(parent),
      m_section(section),
      m_email(section ? section->email() : QString()),
      m_alreadyEnabled(alreadyEnabled),
      m_existingFactorId(std::move(existingFactorId))
{
    setObjectName(QStringLiteral("authenticatorDialog"));
    // The single-space subtitle is only a placeholder; refresh() writes the step's real subtitle
    // into m_subtitle.
    setHeader([] { return headerIcon(Glyph::Shield); }, t("settings.two_factor"), QStringLiteral(" "));
    // "Two-factor sign-in" is the sign-in step's title too.
    translate(titleLabel(), "settings.two_factor");
    m_subtitle = subtitleLabel();
    // Each step gets its own widget in the body, so a whole step can be hidden with one setVisible
    // call.
    auto stepBox = [this](QWidget *step) {
        auto *column = new QVBoxLayout(step);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(dialogs::kBlockSpacing);
        body()->addWidget(step);
        return column;
    };
    auto iconLine = [](QVBoxLayout *column, Glyph icon, Tint tint, const QString &text) {
        auto *row = new QHBoxLayout;
        row->setSpacing(12);
        row->addWidget(glyphLabel(icon, tint, 24), 0, Qt::AlignTop);
        auto *label = new QLabel(text);
        label->setWordWrap(true);
        row->addWidget(label, 1);
        column->addLayout(row);
    };

    // Active.
    m_active = new QWidget;
    iconLine(stepBox(m_active), Glyph::Verified, kGreen, t("settings.totp_active_disable"));
    // The buttons of all three steps share the dialog's button row. refresh() keeps only the
    // current step's buttons visible.
    m_activeClose = addButton(t("settings.close"), ui::ButtonVariant::Outlined);
    m_activeClose->setObjectName(QStringLiteral("activeClose"));
    m_disable = addButton(t("settings.disable_2fa"), ui::ButtonVariant::Tonal);
    m_disable->setObjectName(QStringLiteral("disable2fa"));

    // Start.
    m_start = new QWidget;
    iconLine(stepBox(m_start), Glyph::Qr, ui::ColorRole::Primary, t("settings.generate_qr_setup"));
    const DialogActions startActions = dialogActions(this, t("settings.cancel"), t("settings.generate_qr"), QStringLiteral("generateQr"),
                                                     ui::ButtonVariant::Filled, ui::ButtonVariant::Outlined);
    m_startClose = startActions.cancel;
    m_startClose->setObjectName(QStringLiteral("startClose"));
    m_generate = startActions.confirm;
    // The icon is redrawn on each look change so it keeps the theme's OnPrimary colour on the
    // filled button.
    ui::followLook(m_generate, [this] { m_generate->setIcon(glyph(Glyph::Qr, ui::themeColor(ui::ColorRole::OnPrimary), 18)); });

    // Enter code.
    m_enter = new QWidget;
    QVBoxLayout *enter = stepBox(m_enter);
    m_qr = new QrCodeView;
    enter->addWidget(m_qr, 0, Qt::AlignHCenter);
    m_qrCaption = new QLabel(t("settings.scan_authenticator"));
    m_qrCaption->setAlignment(Qt::AlignCenter);
    m_qrCaption->setWordWrap(true);
    enter->addWidget(m_qrCaption);
    m_code = codeEntry(enter, t("settings.enter_6_digit_code"));
    m_code->setObjectName(QStringLiteral("totpCode"));
    const DialogActions enterActions = dialogActions(this, t("settings.cancel"), t("settings.verify_enable"), QStringLiteral("verifyEnable"),
                                                     ui::ButtonVariant::Filled, ui::ButtonVariant::Outlined);
    m_cancel = enterActions.cancel;
    m_verify = enterActions.confirm;

    connect(m_generate, &QPushButton::clicked, this, [this] { generate(); });
    connect(m_verify, &QPushButton::clicked, this, [this] { verifyAndEnable(); });
    connect(m_disable, &QPushButton::clicked, this, [this] { disable(); });
    // Every close path goes through dismiss, so a factor enrolled but not yet verified is removed
    // before the dialog closes.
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
    // An enabled account always shows the Active step. Otherwise m_awaitingCode, set once generate
    // has a challenge, moves the dialog from Start to EnterCode.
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
    for (QPushButton *button : {m_activeClose, m_disable})
        button->setVisible(s == Step::Active);
    for (QPushButton *button : {m_startClose, static_cast<QPushButton *>(m_generate)})
        button->setVisible(s == Step::Start);
    for (QPushButton *button : {m_cancel, static_cast<QPushButton *>(m_verify)})
        button->setVisible(s == Step::EnterCode);
    m_subtitle->setText(s == Step::Active ? t("settings.totp_auth_enabled")
                        : s == Step::Start ? t("settings.scan_qr_code")
                                           : t("settings.enter_code_app"));
    // Disable needs the known factor id and is blocked while a request runs.
    m_disable->setEnabled(!m_busy && m_existingFactorId.has_value());
    // Only the current step's confirm button shows the busy state.
    m_generate->setBusy(m_busy && s == Step::Start);
    m_verify->setBusy(m_busy && s == Step::EnterCode);
    m_qr->setVisible(m_qrUri.has_value());
    m_qrCaption->setVisible(m_qrUri.has_value());
    // Sets the QR text only when the URI differs, so repeated refreshes do not reset the view
    // unnecessarily.
    if (m_qrUri && m_qr->text() != *m_qrUri)
        m_qr->setText(*m_qrUri);
    if (auto *dialog = dialogs::ModalDialog::of(this))
        QMetaObject::invokeMethod(dialog, [dialog] { dialog->resize(dialog->size()); }, Qt::QueuedConnection);
}

void AuthenticatorDialog::removeUnverifiedFactor()
{
    // Nothing to remove if no factor was enrolled or if it was verified. m_verified is set just
    // before a successful close.
    if (!m_factorId || m_verified)
        return;
    const QString id = *m_factorId;
    // Cleared before the request starts, so a second call from dismiss followed by the destructor
    // does not remove the same factor twice.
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
        // The suffix is the current millisecond count, so each try sends a different friendly
        // name.
        const QString friendlyName = QStringLiteral("Authenticator App ") + QString::number(QDateTime::currentMSecsSinceEpoch());
        QCoro::Task<TotpEnrollment> enrol = service.enrollTotpFactor(friendlyName);
        const TotpEnrollment answer = co_await std::move(enrol);
        const QString &id = answer.id;
        const QString &uri = answer.uri;
        // Kept before the validity check, so a response with an id but no URI still leads to that
        // factor's removal.
        if (!id.isEmpty())
            enrolled = id;
        if (id.isEmpty() || uri.isEmpty())
            throw Error(QStringLiteral("Invalid enroll response"));
        const QString qr = modifyTotpUri(uri, email);
        QCoro::Task<QString> challenge = service.createTotpChallenge(id);
        const QString challengeId = co_await std::move(challenge);
        // Members are written only if the dialog survived both awaits, and only after both the
        // enrolment and the challenge succeeded.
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
        // On failure, the factor is handed to removeUnverifiedFactor so that it is cleaned up. If
        // the failure came before enrolment, enrolled is empty and nothing is removed.
        m_factorId = enrolled;
        removeUnverifiedFactor();
        showCentredMessage(this, {Glyph::Error, ui::ColorRole::Error, t("settings.setup_error"), t("settings.setup_error_desc"),
                                  false, t("settings.got_it")});
    }
    m_busy = false;
    refresh();
}

void AuthenticatorDialog::showAboutTheCode(const CentredMessage &text)
{
    // However the message goes (its button, a click beside it, Escape), the
    // field is ready for the next code.
    if (dialogs::ModalDialog *message = showCentredMessage(this, text))
        connect(message, &dialogs::ModalDialog::finished, m_code, [code = m_code] { code->setFocus(Qt::OtherFocusReason); });
}

void AuthenticatorDialog::showWrongCode()
{
    showAboutTheCode({Glyph::Error, ui::ColorRole::Error, t("settings.verification_failed"),
                      t("settings.wrong_code_desc"), false, t("settings.got_it")});
}

QCoro::Task<void> AuthenticatorDialog::verifyAndEnable()
{
    // Needs the factor and challenge that generate stores. A click while busy or before generate
    // has finished does nothing.
    if (!m_factorId || !m_challengeId || m_busy)
        co_return;
    const QString code = m_code->text().trimmed();
    // trimmed() removes only surrounding spaces. For example, " 12345 " becomes "12345" (5
    // characters) and shows the invalid-code message without contacting the server.
    if (code.size() != 6) {
        showAboutTheCode({Glyph::Warning, kOrange, t("settings.invalid_code"),
                          t("settings.invalid_code_desc"), false, t("settings.got_it")});
        co_return;
    }
    if (m_refused && *m_challengeId == m_refused->challengeId && code == m_refused->code) {
        // The server has judged this very code against this challenge: sent
        // again it would only count one more wrong code.
        showWrongCode();
        co_return;
    }
    QPointer<AuthenticatorDialog> self(this);
    // Held separately, so that the MFA status can still be refreshed if the dialog is gone when
    // the verification answers.
    QPointer<SecuritySection> section = m_section;
    m_busy = true;
    refresh();
    SupabaseService &service = SupabaseService::instance();
    const QString factorId = *m_factorId;
    // Tracks the challenge the code was last judged against, so that a refusal after renewal is
    // recorded against the new challenge.
    QString checkedOn = *m_challengeId;
    AuthenticatorCheck check = AuthenticatorCheck::Other;
    bool ok = true;
    try {
        QCoro::Task<void> verify = service.verifyTotpCode(checkedOn, code, factorId);
        co_await std::move(verify);
    } catch (const std::exception &e) {
        ok = false;
        // authenticatorCheckOf sorts the error text into a refused code, a spent challenge or
        // anything else.
        check = authenticatorCheckOf(QString::fromUtf8(e.what()));
    }
    if (!ok && check == AuthenticatorCheck::ChallengeGone) {
        // The challenge expired or wrong codes spent it: one new challenge
        // and one more try with the same code.
        check = AuthenticatorCheck::Other;
        try {
            QCoro::Task<QString> renew = service.createTotpChallenge(factorId);
            const QString challengeId = co_await std::move(renew);
            checkedOn = challengeId;
            if (self)
                m_challengeId = challengeId;
            QCoro::Task<void> verify = service.verifyTotpCode(challengeId, code, factorId);
            co_await std::move(verify);
            ok = true;
        } catch (const std::exception &e) {
            check = authenticatorCheckOf(QString::fromUtf8(e.what()));
        } catch (...) {
        }
    }
    // A code the server refused is not sent again against the same
    // challenge; one that failed for the network may be.
    if (!ok && self && check == AuthenticatorCheck::WrongCode)
        m_refused = RefusedCode{checkedOn, code};
    if (!self) {
        if (ok && section && section->onRefreshMfaStatus)
            section->onRefreshMfaStatus();
        co_return;
    }
    m_busy = false;
    if (!ok) {
        refresh();
        showWrongCode();
        co_return;
    }
    m_verified = true;
    // Taken before closing, so the success message is anchored to a window that still exists.
    QWidget *anchor = window();
    // m_verified is set first, so the destructor leaves the new factor in place.
    closeDialogOf(this);
    showCentredMessage(anchor, {Glyph::Verified, kGreen, t("settings.enabled_success"),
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
    // The first confirmation is an e-mailed code. The section's clock is passed on when the
    // section still exists.
    QCoro::Task<bool> mailed = EmailCodeDialog::ask(this, m_email, OTPType::twoFactorDisable, section ? section->clock() : nullptr);
    const bool confirmed = co_await std::move(mailed);
    // A declined e-mail check, or a dialog closed meanwhile, ends here with nothing changed.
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
        // The factor id is fetched from the server rather than taken from m_existingFactorId. It
        // is then challenged, verified with the entered code, and removed, in that order.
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
    // With no factor on the server, the dialog stays open and shows no message.
    if (noFactor)
        co_return;
    // Any failure in the chain, whether fetch, challenge, verify or removal, shows the wrong-code
    // message.
    if (failed) {
        showCentredMessage(this, {Glyph::Error, ui::ColorRole::Error, t("settings.wrong_code"), t("settings.wrong_code_desc"),
                                  false, t("settings.got_it")});
        co_return;
    }
    QWidget *anchor = window();
    closeDialogOf(this);
    showCentredMessage(anchor, {Glyph::Shield, kOrange, t("settings.two_factor_disabled"),
                                t("settings.two_factor_disabled_desc"), false, t("settings.got_it")});
    if (section && section->onRefreshMfaStatus)
        section->onRefreshMfaStatus();
}

// ------------------------------------------------------------ DisableTotpDialog

DisableTotpDialog::DisableTotpDialog(QWidget *parent) : DialogFrame(parent)
{
    setObjectName(QStringLiteral("disableTotpDialog"));
    setHeader([] { return headerIcon(Glyph::Shield, dialogs::DialogTone::Danger); }, t("settings.disable_totp"), t("settings.enter_code_confirm"));
    QVBoxLayout *body = this->body();
    auto *warning = new QHBoxLayout;
    warning->setSpacing(12);
    warning->addWidget(iconLabel(glyph(Glyph::Warning, kOrange), 24), 0, Qt::AlignTop);
    auto *warningText = new QLabel(t("settings.disabling_less_secure"));
    warningText->setWordWrap(true);
    warning->addWidget(warningText, 1);
    body->addLayout(warning);
    m_code = codeEntry(body, t("settings.enter_6_digit_code"));
    m_code->setObjectName(QStringLiteral("disableCode"));
    addFieldGlyph(m_code, Glyph::Shield, ui::ColorRole::Error);
    const DialogActions actions = dialogActions(this, t("settings.cancel"), t("settings.verify_disable"), QStringLiteral("verifyDisable"),
                                                ui::ButtonVariant::Danger, ui::ButtonVariant::Outlined);
    m_cancel = actions.cancel;
    m_confirm = actions.confirm;
    connect(m_cancel, &QPushButton::clicked, this, [this] { closeDialogOf(this); });
    connect(m_confirm, &QPushButton::clicked, this, [this] {
        // A six-character code closes the dialog with the code as its result. Anything else shows
        // the invalid-code message and keeps the dialog open.
        const QString code = m_code->text().trimmed();
        if (code.size() == 6) {
            closeDialogOf(this, code);
            return;
        }
        showCentredMessage(this, {Glyph::Warning, kOrange, t("settings.invalid_code"),
                                  t("settings.invalid_code_desc"), false, t("settings.got_it")});
    });
}

QCoro::Task<std::optional<QString>> DisableTotpDialog::ask(QWidget *anchor)
{
    auto *content = new DisableTotpDialog;
    // fittingDialogWidth computes the width from the anchor and 400.
    content->setFixedWidth(fittingDialogWidth(anchor, 400));
    QPointer<dialogs::ModalDialog> dialog = openDialog(anchor, content);
    if (!dialog)
        co_return std::nullopt;
    QCoro::Task<QVariant> closed = dialog->result();
    const QVariant result = co_await std::move(closed);
    // Cancel closes without a string result, and so does any other close path. Only the confirm
    // path yields a code.
    if (result.typeId() != QMetaType::QString)
        co_return std::nullopt;
    co_return result.toString();
}

} // namespace velmora::app
