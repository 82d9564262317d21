/*
 * Builds the settings card for the two destructive account actions, signing out on every device
 * and deleting the account, and the dialogs behind them. Each ActionCard click reaches a static
 * show function that sizes a dialog to the window and opens it. Deletion takes two dialogs: the
 * warning's Continue closes the warning and opens the deletion dialog over the same window. Both
 * confirming coroutines mark themselves busy, await SupabaseService, check through QPointer
 * whether the dialog still exists, and on success close it and call leaveForAuthGate. The deletion
 * dialog shows its code row only when a server query reports an authenticator on the account.
 */
#include "app/ui/screens/settings/danger_zone_section.h"

#include "app/services/supabase_service.h"
#include "platform/ui/busy_button.h"
#include "platform/ui/form_field.h"
#include "platform/ui/form_icons.h"
#include "app/ui/screens/settings/security_section.h"
#include "app/ui/screens/settings/settings_ui.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/ui/navigator.h"
#include "platform/ui/style.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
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

// Destructive actions and their warnings, in the theme's error colour.
constexpr ui::ColorRole kDanger = ui::ColorRole::Error;

// A caption in the LabelMedium text role; DeleteAccountDialog's labelled helper puts one above
// each field.
QLabel *fieldLabel(const QString &text)
{
    auto *label = new QLabel(text);
    ui::Style::setTextRole(label, ui::TextRole::LabelMedium);
    return label;
}

} // namespace

void leaveForAuthGate(QWidget *context)
{
    // The caches are cleared before any navigator is looked up, so they are gone even when no
    // navigator is found and the route stays unchanged.
    SupabaseService::clearAccountCaches();
    ui::Navigator *navigator = ui::Navigator::of(context);
    // Fallback when Navigator::of finds none: search the context's window for a Navigator child;
    // this path needs a non-null context that has a window.
    if (!navigator && context && context->window())
        navigator = context->window()->findChild<ui::Navigator *>();
    if (navigator)
        navigator->pushReplacementNamed(QStringLiteral("/auth"));
}

// ------------------------------------------------------------ the card

DangerZoneSection::DangerZoneSection(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("dangerZone"));
    QVBoxLayout *column = nullptr;
    // cardFrame hands back the card's inner column through the out-parameter; the header and the
    // grid go into that column, while the card fills the section through outer's zero margins.
    QWidget *card = cardFrame(&column, this, kDanger);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(card);
    cardHeader(column, Glyph::Warning, kDanger, t("settings.danger_zone"), t("settings.danger_zone_desc"));
    m_signOut = new ActionCard(Glyph::Logout, kOrange, "settings.sign_out_all", "settings.sign_out_all_desc");
    m_signOut->setObjectName(QStringLiteral("signOutAllCard"));
    m_delete = new ActionCard(Glyph::Delete, kDanger, "settings.delete_account", "settings.delete_account_desc");
    m_delete->setObjectName(QStringLiteral("deleteAccountCard"));
    m_cards = new QGridLayout;
    m_cards->setSpacing(16);
    column->addLayout(m_cards);
    // Each card passes the section itself as the context, so the dialog is sized against and
    // opened over the section's window.
    connect(m_signOut, &QPushButton::clicked, this, [this] { showSignOutAllDialog(this); });
    connect(m_delete, &QPushButton::clicked, this, [this] { showDeleteAccountWarning(this); });
    // Called last because arrange() reads both cards and the grid.
    arrange();
}

void DangerZoneSection::setMobile(bool mobile)
{
    // Returns early when the mode is unchanged, so the grid is not rebuilt for nothing.
    if (mobile == m_mobile)
        return;
    m_mobile = mobile;
    arrange();
}

void DangerZoneSection::arrange()
{
    // Both cards are taken out first so that each is placed afresh in one cell.
    m_cards->removeWidget(m_signOut);
    m_cards->removeWidget(m_delete);
    m_cards->addWidget(m_signOut, 0, 0);
    // Desktop: the delete card sits at row 0, column 1, beside the sign-out card. Mobile: it moves
    // to row 1, column 0, under it.
    m_cards->addWidget(m_delete, m_mobile ? 1 : 0, m_mobile ? 0 : 1);
    m_cards->setColumnStretch(0, 1);
    // On mobile the empty second column gets no stretch, so the single column takes the full
    // width; on desktop the two columns share it equally.
    m_cards->setColumnStretch(1, m_mobile ? 0 : 1);
}

bool DangerZoneSection::cardsInRow() const
{
    int row = -1, col = -1, rs = 0, cs = 0;
    // Reads the delete card's cell; only the desktop arrangement (row 0, column 1) counts as a
    // row.
    m_cards->getItemPosition(m_cards->indexOf(m_delete), &row, &col, &rs, &cs);
    return row == 0 && col == 1;
}

void DangerZoneSection::showSignOutAllDialog(QWidget *context)
{
    // A compact window gets a 380 px target; otherwise 520 px here, or 560 px for the warning.
    // fittingDialogWidth then fits that target to the context.
    const bool compact = isCompactWindow(context);
    auto *content = new SignOutAllDialog(compact);
    content->setFixedWidth(fittingDialogWidth(context, compact ? 380 : 520));
    openDialog(context, content);
}

void DangerZoneSection::showDeleteAccountWarning(QWidget *context)
{
    const bool compact = isCompactWindow(context);
    auto *content = new DeleteAccountWarning(compact);
    content->setFixedWidth(fittingDialogWidth(context, compact ? 380 : 560));
    openDialog(context, content);
}

void DangerZoneSection::showDeleteAccountDialog(QWidget *context)
{
    const bool compact = isCompactWindow(context);
    auto *content = new DeleteAccountDialog(compact);
    content->setFixedWidth(fittingDialogWidth(context, compact ? 380 : 520));
    openDialog(context, content);
}

// ------------------------------------------------------------ sign out everywhere

SignOutAllDialog::SignOutAllDialog(bool compact, QWidget *parent) : DialogFrame(parent)
{
    setObjectName(QStringLiteral("signOutAllDialog"));
    setProperty("compact", compact);
    setHeader([] { return headerIcon(Glyph::Logout, dialogs::DialogTone::Danger); }, t("settings.sign_out_all"), t("settings.sign_out_all_warning"));
    closeButton(t("settings.close"));
    // Keeps both buttons so that setBusy can switch them together; the confirm button is named
    // "confirmSignOutAll" and uses the Danger variant.
    m_actions = dialogActions(this, t("settings.cancel"), t("settings.sign_out_all"), QStringLiteral("confirmSignOutAll"),
                              ui::ButtonVariant::Danger);
    connect(m_actions.cancel, &QPushButton::clicked, this, [this] { closeDialogOf(this); });
    // The coroutine's task is not awaited here.
    connect(m_actions.confirm, &QPushButton::clicked, this, [this] { confirm(); });
}

void SignOutAllDialog::setBusy(bool busy)
{
    m_busy = busy;
    m_actions.setBusy(busy);
}

QCoro::Task<void> SignOutAllDialog::confirm()
{
    // A second click while a request is pending returns at once, so only one sign-out request runs
    // at a time.
    if (m_busy)
        co_return;
    QPointer<SignOutAllDialog> self(this);
    // Both pointers are taken before the await: the dialog may be closed and deleted while the
    // request runs, and the window is still needed afterwards to navigate.
    QPointer<QWidget> window = this->window();
    setBusy(true);
    SupabaseService &service = SupabaseService::instance();
    QCoro::Task<bool> request = service.signOutAllDevices();
    const bool ok = co_await std::move(request);
    // The local sign-in ends first, whatever the server answers: without it
    // the page cannot stay.
    const bool signedOut = !service.hasLocalSession();
    if (self)
        setBusy(false);
    // Either outcome leaves the page. For example, if the server call fails but the local session
    // has ended anyway, the user still goes to the authentication gate.
    if (ok || signedOut) {
        if (self)
            closeDialogOf(this);
        if (window)
            leaveForAuthGate(window);
        co_return;
    }
    // Reached only when the server refused and the local session remains; the dialog stays open so
    // the user can try again.
    if (self)
        showSnack(this, t("settings.sign_out_all_failed"), Snack::Plain);
}

// ------------------------------------------------------------ deletion warning

DeleteAccountWarning::DeleteAccountWarning(bool compact, QWidget *parent) : DialogFrame(parent)
{
    setObjectName(QStringLiteral("deleteAccountWarning"));
    setProperty("compact", compact);
    setHeader([] { return headerIcon(Glyph::Error, dialogs::DialogTone::Danger); }, t("settings.delete_confirm_title"), t("settings.delete_cannot_undo"));
    closeButton(t("settings.close"));
    auto *box = new QVBoxLayout;
    box->setSpacing(8);
    // Two warning lines, each a top-aligned 18 px warning glyph beside wrapping text that takes
    // the rest of the row.
    for (const QString &line : {t("settings.delete_lose_access"), t("settings.delete_data_deleted")}) {
        auto *row = new QHBoxLayout;
        row->addWidget(glyphLabel(Glyph::Warning, kDanger, 18), 0, Qt::AlignTop);
        auto *text = new QLabel(line);
        text->setWordWrap(true);
        row->addWidget(text, 1);
        box->addLayout(row);
    }
    body()->addLayout(box);
    const DialogActions actions = dialogActions(this, t("settings.cancel"), t("settings.continue_action"), QStringLiteral("continue"),
                                                ui::ButtonVariant::Danger);
    m_cancel = actions.cancel;
    m_continue = actions.confirm;
    // "Weiter" is "Next" too.
    translate(actions.confirm, "settings.continue_action");
    connect(m_cancel, &QPushButton::clicked, this, [this] { closeDialogOf(this); });
    connect(m_continue, &QPushButton::clicked, this, [this] {
        // The window is read before closeDialogOf so that the deletion dialog opens over the
        // window this one was shown on.
        QWidget *window = this->window();
        closeDialogOf(this);
        DangerZoneSection::showDeleteAccountDialog(window);
    });
}

// ------------------------------------------------------------ deletion

DeleteAccountDialog::DeleteAccountDialog(bool compact, QWidget *parent) : DialogFrame(parent)
{
    setObjectName(QStringLiteral("deleteAccountDialog"));
    setProperty("compact", compact);
    setHeader([] { return headerIcon(Glyph::Delete, dialogs::DialogTone::Danger); }, t("settings.delete_account"), t("settings.delete_account_warning"));
    closeButton(t("settings.close"));
    // Each field under its label; the fields kBlockSpacing apart.
    auto labelled = [this](const QString &label, QWidget *field) {
        // The group wraps the label and its field with no margins and 6 px between them. It is
        // returned so the caller can hide the whole row, as with the code row.
        auto *group = new QWidget;
        auto *column = new QVBoxLayout(group);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        column->addWidget(fieldLabel(label));
        column->addWidget(field);
        body()->addWidget(group);
        return group;
    };
    m_confirmation = new QLineEdit;
    m_confirmation->setObjectName(QStringLiteral("confirmationWord"));
    m_confirmation->setPlaceholderText(QStringLiteral("DELETE"));
    // canDelete upper-cases the text before comparing, so "delete" also passes.
    m_confirmation->setInputMethodHints(Qt::ImhUppercaseOnly);
    addFieldGlyph(m_confirmation, Glyph::Warning, kDanger);
    labelled(t("settings.type_delete"), m_confirmation);
    m_password = new QLineEdit;
    m_password->setObjectName(QStringLiteral("password"));
    m_password->setPlaceholderText(t("settings.current_password"));
    m_password->setEchoMode(QLineEdit::Password);
    addFieldGlyph(m_password, Glyph::Lock, kDanger);
    labelled(t("settings.password"), m_password);
    m_code = new QLineEdit;
    m_code->setObjectName(QStringLiteral("totpCode"));
    m_code->setPlaceholderText(QStringLiteral("000000"));
    // The code field holds at most six characters; the digits hint only suggests a keyboard and
    // does not reject other input.
    m_code->setMaxLength(6);
    m_code->setInputMethodHints(Qt::ImhDigitsOnly);
    addFieldGlyph(m_code, Glyph::Verified, kDanger);
    m_codeRow = labelled(t("settings.2fa_code"), m_code);
    // Stays hidden until refreshCodeField learns that the account has an authenticator.
    m_codeRow->hide();
    const DialogActions actions = dialogActions(this, t("settings.cancel"), t("settings.delete_account"), QStringLiteral("deleteAccount"),
                                                ui::ButtonVariant::Danger);
    m_cancel = actions.cancel;
    m_delete = actions.confirm;
    connect(m_cancel, &QPushButton::clicked, this, [this] { closeDialogOf(this); });
    connect(m_delete, &QPushButton::clicked, this, [this] { deleteAccount(); });
    // Each edit of either field re-evaluates the buttons and starts a new server query. m_question
    // makes sure that only the latest answer is applied.
    for (QLineEdit *field : {m_confirmation, m_password})
        connect(field, &QLineEdit::textChanged, this, [this] {
            refresh();
            refreshCodeField();
        });
    refresh();
    refreshCodeField();
}

bool DeleteAccountDialog::canDelete() const
{
    // The code is not required here. The comparison is case-insensitive but not trimmed, so "
    // DELETE" fails.
    return !m_busy && m_confirmation->text().toUpper() == QLatin1String("DELETE") && !m_password->text().isEmpty();
}

void DeleteAccountDialog::refresh()
{
    m_delete->setEnabled(canDelete());
    m_delete->setBusy(m_busy);
    // After setBusy, the enabled state is set again when idle, so the button ends up matching
    // canDelete() whatever setBusy(false) did to it.
    if (!m_busy)
        m_delete->setEnabled(canDelete());
    m_cancel->setEnabled(!m_busy);
}

QCoro::Task<void> DeleteAccountDialog::refreshCodeField()
{
    QPointer<DeleteAccountDialog> self(this);
    // Each call takes the next number. For example, if calls 3 and 4 are pending and 3 answers
    // last, 3 != m_question (4), and its answer is dropped.
    const quint64 question = ++m_question;
    bool enabled = false;
    try {
        QCoro::Task<bool> asked = SupabaseService::instance().fetchTotpEnabledViaRpc();
        enabled = co_await std::move(asked);
    } catch (...) {
        enabled = false;
    }
    if (self && question == m_question)
        m_codeRow->setVisible(enabled);
}

QCoro::Task<void> DeleteAccountDialog::deleteAccount()
{
    // The same check as the button's enabled state, so a direct call while busy or with invalid
    // input does nothing.
    if (!canDelete())
        co_return;
    QPointer<DeleteAccountDialog> self(this);
    QPointer<QWidget> window = this->window();
    m_busy = true;
    refresh();
    const QString confirmation = m_confirmation->text().trimmed();
    const QString password = m_password->text();
    const QString typedCode = m_code->text().trimmed();
    // A blank code is sent as no code at all; " 123456 " is sent as "123456".
    const std::optional<QString> code = typedCode.isEmpty() ? std::nullopt : std::optional<QString>(typedCode);
    SupabaseService &service = SupabaseService::instance();
    QCoro::Task<bool> request = service.deleteAccount(confirmation, password, code);
    const bool deleted = co_await std::move(request);
    if (self) {
        m_busy = false;
        refresh();
    }
    // On failure the fields keep their text so the user can retry.
    if (!deleted) {
        if (self)
            showSnack(this, t("settings.delete_failed"), Snack::Plain);
        co_return;
    }
    // The account is gone: this computer's sign-in ends whether or not the
    // dialog is still open.
    try {
        QCoro::Task<void> signOut = service.signOut();
        co_await std::move(signOut);
    } catch (...) {
        // The server has already ended every session of the account.
    }
    if (self)
        closeDialogOf(this);
    if (window)
        leaveForAuthGate(window);
}

} // namespace velmora::app
