// The settings page: its cards (scrolled to each in turn) and every dialog
// it opens, and the danger zone's dialogs once more in a window narrower
// than 600, where they go compact.

#include "screens.h"

#include "app/services/supabase_service.h"
#include "app/ui/screens/dashboard/dashboard_screen.h"
#include "app/ui/screens/new_email_confirmation_screen.h"
#include "platform/backend/supabase_client.h"
#include "platform/ui/busy_button.h"
#include "app/ui/screens/settings/account_details_section.h"
#include "app/ui/screens/settings/authenticator_dialogs.h"
#include "app/ui/screens/settings/danger_zone_section.h"
#include "app/ui/screens/settings/desktop_section.h"
#include "app/ui/screens/settings/email_code_dialog.h"
#include "app/ui/screens/settings/security_section.h"
#include "app/ui/screens/settings/settings_screen.h"
#include "app/ui/screens/settings/settings_ui.h"
#include "app/ui/widgets/shortcut_config_widget.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/ui/navigator.h"

#include <QCheckBox>
#include <QJsonObject>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

using namespace velmora::screens;
using namespace velmora::app;

namespace {

QCoro::Task<void> fillDemoProfile(bool *done)
{
    try {
        auto save = SupabaseService::instance().updateProfile(QStringLiteral("Robin"), QStringLiteral("Ellis"), QStringLiteral("United Kingdom"));
        co_await save;
    } catch (...) {
    }
    *done = true;
}

// The settings page of a fresh dashboard, loaded, scrolled to the top.
SettingsScreen *settingsPage(ShotContext &c)
{
    // The demo account's profile as the profile form would have saved it.
    static bool filled = false;
    if (!filled) {
        auto filling = fillDemoProfile(&filled);
        c.waitFor([] { return filled; }, 5000);
    }
    // The application's own start-up may still replace the route while the
    // first shot settles: the dashboard is read again after each wait.
    static bool started = false;
    if (!started) {
        c.settle(2500);   // the start-up sequence's own routes first
        started = true;
    }
    closeDialogs(c);
    DashboardScreen *d = nullptr;
    for (int attempt = 0; attempt < 3 && !d; ++attempt) {
        c.navigator->pushReplacementNamed(QStringLiteral("/dashboard"));
        c.settle(600);
        d = qobject_cast<DashboardScreen *>(c.navigator->currentPage());
    }
    if (!d)
        throw std::runtime_error("no dashboard");
    QPointer<DashboardScreen> dashboard(d);
    d->onTabChanged(5);
    c.settle(300);
    QPointer<SettingsScreen> page = dashboard ? dashboard->findChild<SettingsScreen *>() : nullptr;
    if (!page)
        throw std::runtime_error("no settings page");
    c.waitFor([page] { return !page || (!page->state()->isLoadingUserData() && !page->state()->emailController()->text().isEmpty()); }, 5000);
    c.settle(400);
    if (!page)
        throw std::runtime_error("the settings page went away");
    // The hot keys are off, whichever shot turned them on before.
    if (auto *hotKeys = page->findChild<QCheckBox *>(QStringLiteral("shortcutsSwitch")); hotKeys && hotKeys->isChecked()) {
        hotKeys->click();
        c.settle(400);
    }
    return page;
}

// Scrolls the page so that `card` stands at the top of the view.
void scrollTo(ShotContext &c, SettingsScreen *page, QWidget *card)
{
    auto *scroll = page->findChild<QScrollArea *>();
    if (!scroll || !card)
        return;
    scroll->verticalScrollBar()->setValue(card->mapTo(scroll->widget(), QPoint(0, 0)).y() - 16);
    c.settle(300);
}

// Runs `shots` in a window `width` wide, then gives the window its size back.
void atWidth(ShotContext &c, int width, const std::function<void()> &shots)
{
    const QSize size = c.window->size();
    c.window->resize(width, size.height());
    c.settle(400);
    shots();
    closeDialogs(c);
    c.window->resize(size);
    c.settle(400);
}

} // namespace

VELMORA_SHOT("settings_1_top", ShotNeeds::SignedIn, [](ShotContext &c) { settingsPage(c); });

VELMORA_SHOT("settings_2_security", ShotNeeds::SignedIn, [](ShotContext &c) {
    SettingsScreen *page = settingsPage(c);
    scrollTo(c, page, page->state()->security());
});

VELMORA_SHOT("settings_3_appearance_danger", ShotNeeds::SignedIn, [](ShotContext &c) {
    SettingsScreen *page = settingsPage(c);
    scrollTo(c, page, page->state()->dangerZone());
    // The page ends with the danger zone: the view stops at the bottom.
});

// The hot keys turned on: both key rows, the first one taking keys. Every
// other settings shot starts with them off (settingsPage).
VELMORA_SHOT("settings_4_shortcuts", ShotNeeds::SignedIn, [](ShotContext &c) {
    SettingsScreen *page = settingsPage(c);
    auto *hotKeys = page->findChild<QCheckBox *>(QStringLiteral("shortcutsSwitch"));
    if (!hotKeys)
        throw std::runtime_error("no hot keys switch");
    if (!hotKeys->isChecked())
        hotKeys->click();
    c.settle(800);
    // Both actions on: their key rows show.
    const QList<ShortcutConfigWidget *> rows = page->findChildren<ShortcutConfigWidget *>();
    for (ShortcutConfigWidget *row : rows)
        if (!row->actionSwitch()->isChecked())
            row->actionSwitch()->click();
    c.settle(800);
    // Scrolled once the rows stand, so the view is not held short by the
    // page's end as it was before they opened.
    scrollTo(c, page, page->findChild<QWidget *>(QStringLiteral("tipsButton")));
    if (!rows.isEmpty())
        if (auto *edit = rows.first()->findChild<QToolButton *>(QStringLiteral("shortcutEdit")))
            edit->click();
    c.settle(400);
});

VELMORA_SHOT("settings_dialog_shortcut_tips", ShotNeeds::SignedIn, [](ShotContext &c) {
    SettingsScreen *page = settingsPage(c);
    if (auto *desktop = page->findChild<DesktopSection *>(); desktop && desktop->isVisible())
        desktop->showShortcutTips();
    c.settle(400);
});

VELMORA_SHOT("settings_dialog_change_password", ShotNeeds::SignedIn, [](ShotContext &c) {
    settingsPage(c)->state()->showChangePasswordDialog();
    c.settle(400);
});

VELMORA_SHOT("settings_dialog_change_email", ShotNeeds::SignedIn, [](ShotContext &c) {
    settingsPage(c)->state()->showChangeEmailDialog();
    c.settle(400);
});

// The new address's confirmation page after a wrong code: said as every
// other code step says it.
VELMORA_SHOT("settings_new_email_wrong_code", ShotNeeds::SignedIn, [](ShotContext &c) {
    settingsPage(c);
    const QString newEmail = QStringLiteral("robin.new@example.com");
    // The change as the change dialog starts it for an account without an authenticator.
    QJsonObject params;
    params.insert(QStringLiteral("p_action"), QStringLiteral("initiate_email_change"));
    params.insert(QStringLiteral("p_email"), newEmail);
    bool started = false;
    auto starting = [](bool *done, QJsonObject p) -> QCoro::Task<void> {
        try {
            co_await SupabaseService::instance().client().rpc(QStringLiteral("vud"), p).execute();
        } catch (...) {
        }
        *done = true;
    }(&started, params);
    c.waitFor([&started] { return started; }, 5000);
    auto *page = new NewEmailConfirmationScreen(newEmail);
    c.navigator->push(page, QStringLiteral("/new-email-confirmation"));
    c.settle(400);
    NewEmailConfirmationScreenState *state = page->state();
    state->sendButton()->click();
    c.waitFor([state] { return state->codeSent(); }, 5000);
    state->codeField()->setText(QStringLiteral("000000"));
    c.waitFor([state] { return !state->isVerifying() && state->errorMessage(); }, 5000);
    c.settle(400);
});

VELMORA_SHOT("settings_dialog_email_2fa", ShotNeeds::SignedIn, [](ShotContext &c) {
    settingsPage(c)->state()->showEmailChange2FADialog(QStringLiteral("robin.new@example.com"), QString());
    c.settle(400);
});

VELMORA_SHOT("settings_dialog_password_2fa", ShotNeeds::SignedIn, [](ShotContext &c) {
    settingsPage(c)->state()->showPasswordChange2FADialog(QString(), QString());
    c.settle(400);
});

VELMORA_SHOT("settings_dialog_email_sent_message", ShotNeeds::SignedIn, [](ShotContext &c) {
    SettingsScreenState *state = settingsPage(c)->state();
    state->showCenteredMessage(state, QStringLiteral("We sent a confirmation to robin.new@example.com. Open it and confirm to finish."));
    c.settle(400);
});

VELMORA_SHOT("settings_dialog_email_code", ShotNeeds::SignedIn, [](ShotContext &c) {
    SettingsScreenState *state = settingsPage(c)->state();
    auto asking = EmailCodeDialog::ask(state, state->emailController()->text(), OTPType::twoFactorSetup);
    Q_UNUSED(asking);
    c.settle(400);
    c.capture(QStringLiteral("settings_dialog_email_code_send"));
    auto *dialog = c.window->findChild<EmailCodeDialog *>();
    if (!dialog)
        return;
    auto sending = dialog->send(false);
    Q_UNUSED(sending);
    c.waitFor([dialog] { return dialog->codeSent(); }, 5000);
    dialog->codeField()->setText(QStringLiteral("123"));
    c.settle(300);
});

VELMORA_SHOT("settings_dialog_authenticator", ShotNeeds::SignedIn, [](ShotContext &c) {
    SettingsScreenState *state = settingsPage(c)->state();
    SecuritySection *security = state->security();
    auto opening = security->showGoogleAuthDialog();
    Q_UNUSED(opening);
    c.settle(600);
    auto *dialog = c.window->findChild<AuthenticatorDialog *>();
    if (!dialog)
        return;
    c.capture(QStringLiteral("settings_dialog_authenticator_start"));
    auto generating = dialog->generate();
    Q_UNUSED(generating);
    c.waitFor([dialog] { return dialog->step() == AuthenticatorDialog::Step::EnterCode; }, 5000);
    c.settle(300);
    c.capture(QStringLiteral("settings_dialog_authenticator_code"));
    dialog->dismiss();   // the enrolment is not kept
    c.settle(400);
    // The step of an account whose authenticator is on.
    auto *active = new AuthenticatorDialog(security, true, QStringLiteral("factor"));
    active->setFixedWidth(std::min(500, std::max(320, c.window->width() / 2)));
    settings::openDialog(state, active);
    c.settle(400);
});

VELMORA_SHOT("settings_dialog_disable_totp", ShotNeeds::SignedIn, [](ShotContext &c) {
    auto asking = DisableTotpDialog::ask(settingsPage(c)->state());
    Q_UNUSED(asking);
    c.settle(400);
});

VELMORA_SHOT("settings_dialog_sign_out_all", ShotNeeds::SignedIn, [](ShotContext &c) {
    DangerZoneSection::showSignOutAllDialog(settingsPage(c)->state());
    c.settle(400);
});

VELMORA_SHOT("settings_dialog_delete_warning", ShotNeeds::SignedIn, [](ShotContext &c) {
    DangerZoneSection::showDeleteAccountWarning(settingsPage(c)->state());
    c.settle(400);
});

VELMORA_SHOT("settings_dialog_delete_account", ShotNeeds::SignedIn, [](ShotContext &c) {
    DangerZoneSection::showDeleteAccountDialog(settingsPage(c)->state());
    c.settle(600);
});

VELMORA_SHOT("settings_narrow", ShotNeeds::SignedIn, [](ShotContext &c) {
    SettingsScreen *page = settingsPage(c);
    atWidth(c, 560, [&] {
        scrollTo(c, page, page->state()->accountDetails());
        c.capture(QStringLiteral("settings_narrow_details"));
        scrollTo(c, page, page->state()->dangerZone());
        c.capture(QStringLiteral("settings_narrow_danger"));
        DangerZoneSection::showSignOutAllDialog(page->state());
        c.settle(400);
        c.capture(QStringLiteral("settings_narrow_sign_out_all"));
        closeDialogs(c);
        DangerZoneSection::showDeleteAccountWarning(page->state());
        c.settle(400);
        c.capture(QStringLiteral("settings_narrow_delete_warning"));
        closeDialogs(c);
        DangerZoneSection::showDeleteAccountDialog(page->state());
        c.settle(600);
        c.capture(QStringLiteral("settings_narrow_delete_account"));
    });
});
