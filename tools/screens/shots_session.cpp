// The session and the way back: the sign-in screen after the server ended
// the session, a refused current password, the question before
// going back from typed text, and the registration code page's way back.

#include "screens.h"

#include "app/ui/screens/dashboard/dashboard_screen.h"
#include "app/ui/screens/login_screen.h"
#include "app/ui/screens/otp_verification_screen.h"
#include "app/ui/screens/settings/account_change_dialogs.h"
#include "app/ui/screens/settings/settings_screen.h"
#include "platform/core/clock.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/ui/busy_button.h"
#include "platform/ui/form_field.h"
#include "platform/ui/navigator.h"
#include "platform/ui/snack_bars.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>

#include <stdexcept>

using namespace velmora::screens;
using namespace velmora::app;

namespace {

DashboardScreen *dashboardOn(ShotContext &c, int page)
{
    closeDialogs(c);
    c.navigator->pushReplacementNamed(QStringLiteral("/dashboard"));
    c.settle(800);
    auto *dashboard = qobject_cast<DashboardScreen *>(c.navigator->currentPage());
    if (!dashboard)
        throw std::runtime_error("no dashboard");
    closeDialogs(c);
    dashboard->onTabChanged(page);
    c.settle(600);
    return dashboard;
}

} // namespace

namespace velmora::screens {

OTPVerificationScreen *registrationCodePage(ShotContext &c)
{
    // The resend countdown stands still at its start, so every build of the
    // shot shows the same seconds.
    static const std::unique_ptr<velmora::ManualClock> clock = stillClock();
    OTPVerificationWidget::Options options;
    options.clock = clock.get();
    auto *page = OTPVerificationScreen::forRegistration(c.demoEmail, options);
    c.navigator->pushReplacement(page);
    c.settle(700);
    QPointer<OTPVerificationScreen> shown(page);
    c.waitFor([shown] { return !shown || !shown->entry()->state().isLoading(); }, 8000);
    // Only the page opened first mails a code and says so in a passing bar;
    // the code is still good when the page opens again (each build of the
    // shot, each run), so the picture shows the page without the bar.
    if (auto *bars = c.window->findChild<velmora::ui::SnackBars *>())
        bars->removeCurrent();
    c.settle(100);
    return page;
}

} // namespace velmora::screens

VELMORA_SHOT("session_ended_signin", ShotNeeds::SignedOut, [](ShotContext &c) {
    closeDialogs(c);
    c.navigator->pushReplacementNamed(QStringLiteral("/login"), {{LoginScreen::sessionEndedArgument(), true}});
    c.settle(700);
});

VELMORA_SHOT("session_code_page", ShotNeeds::SignedIn, [](ShotContext &c) {
    closeDialogs(c);
    registrationCodePage(c);
});

VELMORA_SHOT("session_password_refused", ShotNeeds::SignedIn, [](ShotContext &c) {
    DashboardScreen *dashboard = dashboardOn(c, 5);
    QPointer<SettingsScreen> page = dashboard->findChild<SettingsScreen *>();
    if (!page)
        throw std::runtime_error("no settings page");
    c.waitFor([page] { return !page || !page->state()->isLoadingUserData(); }, 5000);
    page->state()->showChangePasswordDialog();
    c.settle(400);
    auto *dialog = c.window->findChild<ChangePasswordDialog *>();
    if (!dialog)
        throw std::runtime_error("no password dialog");
    dialog->currentField()->edit()->setText(QStringLiteral("not-the-password"));
    dialog->newField()->edit()->setText(QStringLiteral("a-new-password-1"));
    dialog->confirmField()->edit()->setText(QStringLiteral("a-new-password-1"));
    dialog->updateButton()->click();
    c.waitFor([dialog] { return !dialog->isBusy(); }, 8000);
    c.settle(300);
});

VELMORA_SHOT("session_discard_typed_text", ShotNeeds::SignedIn, [](ShotContext &c) {
    DashboardScreen *dashboard = dashboardOn(c, 0);
    dashboard->onTabChanged(2);
    c.settle(500);
    if (auto *message = dashboard->currentPage()->findChild<QPlainTextEdit *>())
        message->setPlainText(QStringLiteral("The slides for Thursday, and the notes from the call"));
    dashboard->handleBackRequest();
    c.settle(400);
});
