/*
 * The settings page's password and e-mail change dialogs, and the authenticator step that follows
 * either one. Each dialog checks its fields and marks itself busy. It then awaits a
 * SupabaseService call as a coroutine and acts on the page that opened it. A failure whose text
 * contains "2FA_REQUIRED" closes the dialog and passes the typed values to the page, which opens a
 * TwoFactorStepDialog subclass whose verify runs the subclass's runWithCode and then its
 * successAction. Because each await can outlive the dialog or the page, every step after it checks
 * QPointer copies before touching either one.
 */
#include "app/ui/screens/settings/account_change_dialogs.h"

#include "app/services/supabase_service.h"
#include "app/ui/screens/new_email_confirmation_screen.h"
#include "app/ui/widgets/otp_verification_widget.h"
#include "platform/ui/busy_button.h"
#include "platform/ui/form_field.h"
#include "platform/ui/form_icons.h"
#include "app/ui/screens/settings/settings_screen.h"
#include "app/ui/screens/settings/settings_ui.h"
#include "app/utils/authenticator_code_text.h"
#include "app/utils/validation.h"
#include "platform/l10n/localization.h"
#include "platform/ui/navigator.h"
#include "platform/ui/style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace velmora::app {

using l10n::t;
using namespace settings;
using ui::BusyButton;
using ui::FormField;
using ui::FormIcon;
using ui::formIcon;
using ui::validateFields;

std::optional<QString> validateCurrentPassword(const QString &text)
{
    // Only emptiness is checked here; any other text passes.
    if (text.isEmpty())
        return QStringLiteral("Please enter your current password");
    return std::nullopt;
}

std::optional<QString> validateNewPassword(const QString &text)
{
    if (text.isEmpty())
        return QStringLiteral("Please enter a new password");
    // Length counts QString UTF-16 units. For example "abcdefg" (7) fails and "abcdefgh" (8)
    // passes; empty text gets its own message before this test.
    if (text.size() < 8)
        return QStringLiteral("Password must be at least 8 characters");
    return std::nullopt;
}

std::optional<QString> validatePasswordConfirmation(const QString &text, const QString &newPassword)
{
    // Emptiness is checked before equality, so an empty confirmation reads as missing even when
    // the new password is empty too.
    if (text.isEmpty())
        return QStringLiteral("Please confirm your new password");
    if (text != newPassword)
        return QStringLiteral("Passwords do not match");
    return std::nullopt;
}

std::optional<QString> validateNewEmail(const QString &text)
{
    if (text.isEmpty())
        return QStringLiteral("Please enter a new email address");
    // The same rule as the sign-in forms (plus-addressing, long top-level
    // domains), tested on the text exactly as typed.
    if (!isValidEmailAddress(text))
        return QStringLiteral("Please enter a valid email address");
    return std::nullopt;
}

namespace {

QLabel *infoBox(const QString &text)
{
    auto *box = new QLabel(text);
    // Word wrap lets long hint text break within the dialog's width instead of widening it.
    box->setWordWrap(true);
    box->setObjectName(QStringLiteral("infoBox"));
    return box;
}

} // namespace

// ------------------------------------------------------------ password

ChangePasswordDialog::ChangePasswordDialog(SettingsScreenState *page, QWidget *parent) : DialogFrame(parent), m_page(page)
{
    setObjectName(QStringLiteral("changePasswordDialog"));
    setHeader([] { return headerIcon(Glyph::Lock); }, t("settings.change_password_title"), t("settings.change_password_desc"));
    // "Passwort ändern" is the action card's "Change password" too.
    translate(titleLabel(), "settings.change_password_title");
    closeButton(QStringLiteral("Close"));
    QVBoxLayout *column = body();
    column->addWidget(infoBox(QStringLiteral("Use a strong password with at least 8 characters, including numbers and symbols")));
    m_current = new FormField(t("settings.current_password"), t("settings.enter_current_password"));
    m_new = new FormField(t("settings.new_password"), t("settings.enter_new_password"));
    m_confirm = new FormField(t("settings.confirm_password"), t("settings.enter_confirm_password"));
    // All three fields get the same lock icon and masked entry, added in the order current, new,
    // confirm.
    for (FormField *field : {m_current, m_new, m_confirm}) {
        field->setLeadingIcon(FormIcon::Lock);
        field->makePasswordField();
        column->addWidget(field);
    }
    m_current->setRule(validateCurrentPassword);
    m_new->setRule(validateNewPassword);
    // The rule reads m_new's text each time it runs, so it compares against the new field as it
    // stands at validation, not at construction.
    m_confirm->setRule([this](const QString &text) { return validatePasswordConfirmation(text, m_new->text()); });
    m_actions = dialogActions(this, t("settings.cancel"), t("settings.update_password"), QStringLiteral("updatePassword"));
    connect(m_actions.cancel, &QPushButton::clicked, this, [this] { closeDialogOf(this); });
    // The returned task is not kept. The coroutine starts on the click and finishes on its own,
    // which is why submit guards itself with m_busy and QPointers.
    connect(m_actions.confirm, &QPushButton::clicked, this, [this] { submit(); });
}

void ChangePasswordDialog::setBusy(bool busy)
{
    m_busy = busy;
    m_actions.setBusy(busy);
}

QCoro::Task<void> ChangePasswordDialog::submit()
{
    // A click while a request runs, or any field failing its rule, ends here without a request.
    if (m_busy || !validateFields({m_current, m_new, m_confirm}))
        co_return;
    // Taken before the await: once the request returns, the dialog, the page or both may have been
    // destroyed, and these pointers are how the code tells.
    QPointer<ChangePasswordDialog> self(this);
    QPointer<SettingsScreenState> page = m_page;
    setBusy(true);
    // Copied before the await because the fields may no longer exist when the values are needed
    // again.
    const QString currentPassword = m_current->text();
    const QString newPassword = m_new->text();
    std::optional<QString> failure;
    bool twoFactor = false;
    try {
        QCoro::Task<void> change = SupabaseService::instance().changePassword(currentPassword, newPassword);
        co_await std::move(change);
    } catch (const std::exception &e) {
        failure = failureText(e);
        // Whether the step needs the authenticator is decided only by this substring in the
        // failure's text.
        twoFactor = failure->contains(QLatin1String("2FA_REQUIRED"));
    }
    // With the page gone nothing more happens, not even clearing the busy state of a dialog that
    // still exists.
    if (!page)
        co_return;
    if (twoFactor) {
        // The server asks for the authenticator: its step proves the
        // password again and sets the new one.
        if (self)
            closeDialogOf(this);
        // The page gets both passwords because this dialog may already be closed and its fields
        // gone.
        page->showPasswordChange2FADialog(currentPassword, newPassword);
        co_return;
    }
    if (failure) {
        // The dialog stays open with its fields as typed and is made usable again so the user can
        // retry; the snack sits over the dialog, and only if the dialog still exists.
        if (self) {
            setBusy(false);
            showSnack(this, t("settings.error_generic", {*failure}), Snack::Failure, ui::SnackSign::Error);
        }
        co_return;
    }
    // Success: the page reloads its data, the dialog closes, and the snack goes on the page
    // because the dialog is on its way out.
    page->loadUserData();
    if (self)
        closeDialogOf(this);
    showSnack(page, t("settings.password_updated"), Snack::Success, ui::SnackSign::Check);
}

// ------------------------------------------------------------ e-mail

ChangeEmailDialog::ChangeEmailDialog(SettingsScreenState *page, const QString &currentEmail, QWidget *parent)
    : DialogFrame(parent), m_page(page)
{
    setObjectName(QStringLiteral("changeEmailDialog"));
    setHeader([] { return headerIcon(Glyph::Mail); }, t("settings.change_email_title"), t("settings.change_email_desc"));
    closeButton(QStringLiteral("Close"));
    QVBoxLayout *body = this->body();
    auto *current = new QVBoxLayout;
    current->setSpacing(2);
    auto *caption = new QLabel(t("settings.current_email"));
    ui::Style::setColorRole(caption, ui::ColorRole::OnSurfaceVariant);
    current->addWidget(caption);
    // An empty current address shows "Not available". Plain text keeps any address from being read
    // as rich text.
    m_currentEmail = new QLabel(currentEmail.isEmpty() ? QStringLiteral("Not available") : currentEmail);
    m_currentEmail->setObjectName(QStringLiteral("currentEmail"));
    m_currentEmail->setTextFormat(Qt::PlainText);
    ui::Style::setTextRole(m_currentEmail, ui::TextRole::TitleSmall);
    current->addWidget(m_currentEmail);
    body->addLayout(current);
    body->addWidget(infoBox(t("settings.email_confirm_info")));
    m_newEmail = new FormField(t("settings.new_email"), t("settings.enter_new_email"));
    m_newEmail->edit()->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    m_newEmail->setLeadingIcon(FormIcon::Mail);
    m_newEmail->setRule(validateNewEmail);
    body->addWidget(m_newEmail);
    m_password = new FormField(t("settings.current_password"), t("settings.enter_current_password"));
    // Only the echo mode is set here, not makePasswordField as in the password dialog.
    m_password->edit()->setEchoMode(QLineEdit::Password);
    m_password->setLeadingIcon(FormIcon::Lock);
    m_password->setRule(validateCurrentPassword);
    body->addWidget(m_password);
    m_actions = dialogActions(this, t("settings.cancel"), t("settings.update_email"), QStringLiteral("updateEmail"));
    connect(m_actions.cancel, &QPushButton::clicked, this, [this] { closeDialogOf(this); });
    connect(m_actions.confirm, &QPushButton::clicked, this, [this] { submit(); });
}

void ChangeEmailDialog::setBusy(bool busy)
{
    m_busy = busy;
    m_actions.setBusy(busy);
}

QCoro::Task<void> ChangeEmailDialog::submit()
{
    // Only the two fields of this form are checked; the current address shown above is not input.
    if (m_busy || !validateFields({m_newEmail, m_password}))
        co_return;
    QPointer<ChangeEmailDialog> self(this);
    QPointer<SettingsScreenState> page = m_page;
    const QString newEmail = m_newEmail->text();
    const QString password = m_password->text();
    setBusy(true);
    std::optional<QString> failure;
    bool twoFactor = false;
    try {
        QCoro::Task<bool> change = SupabaseService::instance().initiateEmailChange(newEmail, password);
        // The authenticator step can come two ways: a true result from the call, or a failure
        // carrying "2FA_REQUIRED".
        twoFactor = co_await std::move(change);
    } catch (const std::exception &e) {
        failure = failureText(e);
        twoFactor = failure->contains(QLatin1String("2FA_REQUIRED"));
    }
    if (!page)
        co_return;
    if (twoFactor) {
        if (self)
            closeDialogOf(this);
        // The address and password go to the page so the step dialog can repeat the request with
        // the code.
        page->showEmailChange2FADialog(newEmail, password);
        co_return;
    }
    if (failure) {
        if (self) {
            setBusy(false);
            showSnack(this, t("settings.error_generic", {*failure}), Snack::Failure, ui::SnackSign::Error);
        }
        co_return;
    }
    page->loadUserData();
    if (self)
        closeDialogOf(this);
    // The navigator is looked up from the page; without one, no confirmation screen is pushed, but
    // the dialog is already closed.
    if (ui::Navigator *navigator = ui::Navigator::of(page))
        navigator->push(new NewEmailConfirmationScreen(newEmail), QStringLiteral("/new-email-confirmation"));
}

// ------------------------------------------------------------ authenticator step

TwoFactorStepDialog::TwoFactorStepDialog(SettingsScreenState *page, const QString &subtitle, QWidget *subject, QWidget *parent)
    : DialogFrame(parent), m_page(page)
{
    setHeader([] { return headerIcon(Glyph::Shield); }, QStringLiteral("Two-Factor Authentication Required"), subtitle);
    QVBoxLayout *body = this->body();
    // Null for the password step, so nothing stands between the header and the code field there.
    if (subject)
        body->addWidget(subject);
    m_code = codeEntry(body, QStringLiteral("Authentication Code"));
    m_actions = dialogActions(this, t("settings.cancel"), QStringLiteral("Verify"), QStringLiteral("verify"));
    connect(m_actions.cancel, &QPushButton::clicked, this, [this] { closeDialogOf(this); });
    connect(m_actions.confirm, &QPushButton::clicked, this, [this] { verify(); });
}

int TwoFactorStepDialog::widthFor(const QWidget *anchor)
{
    // Per the header: 40 % of the window, capped at 450, never below kMinimumWidth. A 1000-wide
    // window gives 400, 2000 gives 450, and 600 gives 240, raised to 360.
    return dialogWidth(anchor, 0.4, 450, kMinimumWidth);
}

void TwoFactorStepDialog::setBusy(bool busy)
{
    m_busy = busy;
    m_actions.setBusy(busy);
}

QCoro::Task<void> TwoFactorStepDialog::verify()
{
    // Trimmed first, so " 123456 " counts as six characters. "12345" just returns, with no message
    // and no request.
    const QString code = m_code->text().trimmed();
    if (m_busy || code.size() != 6)
        co_return;
    QPointer<TwoFactorStepDialog> self(this);
    QPointer<SettingsScreenState> page = m_page;
    setBusy(true);
    // Taken now: it is shown over the page even if this dialog is gone by then.
    const std::function<void(SettingsScreenState *)> onSuccess = successAction();
    std::optional<QString> failure;
    try {
        QCoro::Task<void> change = runWithCode(code);
        co_await std::move(change);
    } catch (const std::exception &e) {
        // Unlike the first dialogs, no "2FA_REQUIRED" check is made here; every failure is shown
        // as a snack.
        failure = failureText(e);
    }
    if (!page)
        co_return;
    if (failure) {
        // A code the server refused reads as on the two-factor sign-in
        // screen, not as the server's answer.
        if (self)
            showSnack(this, isRefusedAuthenticatorCode(*failure) ? invalidAuthenticatorCodeText() : t("settings.error_generic", {*failure}),
                      Snack::Failure);
    } else {
        if (self)
            closeDialogOf(this);
        onSuccess(page);
    }
    // Busy is cleared after both outcomes, but only on a dialog that still exists; after a success
    // it may have been closed above.
    if (self)
        setBusy(false);
}

// ------------------------------------------------------------ e-mail, authenticator step

namespace {

// "Changing to:" and the new address, beside a mail icon.
QWidget *newAddressBox(const QString &newEmail)
{
    auto *widget = new QWidget;
    auto *box = new QHBoxLayout(widget);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(glyphLabel(Glyph::Mail, ui::ColorRole::Primary, 22));
    auto *texts = new QVBoxLayout;
    texts->addWidget(new QLabel(QStringLiteral("Changing to:")));
    auto *address = new QLabel(newEmail);
    address->setObjectName(QStringLiteral("newEmail"));
    ui::Style::setTextRole(address, ui::TextRole::TitleSmall);
    texts->addWidget(address);
    box->addLayout(texts, 1);
    return widget;
}

} // namespace

EmailChange2FADialog::EmailChange2FADialog(SettingsScreenState *page, QString newEmail, QString password, QWidget *parent)
    : TwoFactorStepDialog(page, QStringLiteral("Enter your 6-digit code to change your email"),
                          newAddressBox(newEmail), parent)
    , m_newEmail(std::move(newEmail))
    , m_password(std::move(password))
{
    setObjectName(QStringLiteral("emailChange2FADialog"));
    // The label is found by the object name newAddressBox gave it. That widget is built for the
    // base constructor before this class's members exist, so it cannot be stored directly.
    m_newEmailLabel = findChild<QLabel *>(QStringLiteral("newEmail"));
}

QCoro::Task<void> EmailChange2FADialog::runWithCode(QString code)
{
    // The stored address and password from the first attempt are sent again, now with the code.
    QCoro::Task<void> change = SupabaseService::instance().initiateEmailChangeWith2FA(m_newEmail, m_password, code);
    co_await std::move(change);
}

std::function<void(SettingsScreenState *)> EmailChange2FADialog::successAction() const
{
    // The address is captured by value so the message does not depend on this dialog, which is
    // closed before the action runs.
    return [newEmail = m_newEmail](SettingsScreenState *page) {
        page->showCenteredMessage(page, QStringLiteral("We sent a confirmation to ") + newEmail
                                            + QStringLiteral(". Open it and confirm to finish."));
    };
}

// ------------------------------------------------------------ password, authenticator step

PasswordChange2FADialog::PasswordChange2FADialog(SettingsScreenState *page, QString currentPassword, QString newPassword,
                                                 QWidget *parent)
    : TwoFactorStepDialog(page, QStringLiteral("Enter your 6-digit code to change your password"), nullptr, parent)
    , m_currentPassword(std::move(currentPassword))
    , m_newPassword(std::move(newPassword))
{
    setObjectName(QStringLiteral("passwordChange2FADialog"));
}

QCoro::Task<void> PasswordChange2FADialog::runWithCode(QString code)
{
    QCoro::Task<void> change = SupabaseService::instance().changePasswordWith2FA(m_currentPassword, m_newPassword, code);
    co_await std::move(change);
}

std::function<void(SettingsScreenState *)> PasswordChange2FADialog::successAction() const
{
    // The same ending as a password change that needed no code: reload the page's data, then a
    // success snack on the page.
    return [](SettingsScreenState *page) {
        page->loadUserData();
        showSnack(page, t("settings.password_updated"), Snack::Success, ui::SnackSign::Check);
    };
}

} // namespace velmora::app
