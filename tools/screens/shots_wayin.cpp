// The way in: the splash, sign-in, registration, the code entry, the e-mail
// confirmation, the reset page and the device set-up, each as it first shows
// and, where a form has them, with its error messages up.

#include "screens.h"

#include "app/ui/screens/email_confirmation_screen.h"
#include "app/ui/screens/splash_screen.h"

#include "platform/device/machine_info.h"
#include "platform/l10n/localization.h"
#include "platform/ui/navigator.h"
#include "app/services/device_service.h"
#include "app/services/otp_service.h"
#include "app/ui/screens/otp_verification_screen.h"
#include "app/ui/screens/two_factor_login_screen.h"
#include "platform/ui/form_field.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QUuid>

#include <functional>

using namespace velmora::screens;
using velmora::l10n::t;

namespace {

void route(ShotContext &c, const char *name)
{
    c.navigator->pushReplacementNamed(QString::fromLatin1(name));
    c.settle(700);
}

void click(ShotContext &c, const char *name)
{
    if (auto *button = c.window->findChild<QPushButton *>(QString::fromLatin1(name)))
        button->click();
    c.settle(300);
}

void type(ShotContext &c, const char *name, const QString &text)
{
    if (auto *edit = c.window->findChild<QLineEdit *>(QString::fromLatin1(name)))
        edit->insert(text);
    c.settle(100);
}

void typeInField(ShotContext &c, const char *name, const QString &text)
{
    if (auto *field = c.window->findChild<velmora::ui::FormField *>(QString::fromLatin1(name)))
        field->edit()->insert(text);
    c.settle(100);
}

velmora::app::TwoFactorLoginScreen *twoFactorScreen(ShotContext &c)
{
    auto *page = new velmora::app::TwoFactorLoginScreen(c.demoEmail);
    c.navigator->pushReplacement(page);
    c.settle(700);
    return page;
}

QCoro::Task<void> checkingThisComputer(bool *done)
{
    auto checking = velmora::app::DeviceService::instance().checkCurrentDeviceStillRegistered();
    co_await checking;
    *done = true;
}

// Asks the service whether this computer is still one of the account's and
// waits for the answer.
void checkThisComputer(ShotContext &c)
{
    bool done = false;
    auto checking = checkingThisComputer(&done);
    c.waitFor([&done] { return done; }, 5000);
}

// This computer as the account knows it no more: the same facts under a
// machine id the backend has never seen, so the service finds its row gone
// and the application goes through the gate to the registration, as after a
// removal on another computer. Afterwards the real machine is this computer
// again (and found in the list, which forgets the removal). `whileRemoved`
// runs before that.
void removedComputer(ShotContext &c, const std::function<void()> &whileRemoved = {})
{
    static QTemporaryDir root;
    QDir().mkpath(root.filePath(QStringLiteral("etc")));
    QDir().mkpath(root.filePath(QStringLiteral("sys/class/dmi/id")));
    for (const char *path : {"etc/os-release", "etc/machine-info", "sys/class/dmi/id/product_name"}) {
        QFile::remove(root.filePath(QString::fromLatin1(path)));
        QFile::copy(QStringLiteral("/") + QString::fromLatin1(path), root.filePath(QString::fromLatin1(path)));
    }
    QFile id(root.filePath(QStringLiteral("etc/machine-id")));
    if (id.open(QIODevice::WriteOnly | QIODevice::Truncate))
        id.write(QUuid::createUuid().toString(QUuid::Id128).toLatin1() + "\n");
    id.close();

    auto &devices = velmora::app::DeviceService::instance();
    velmora::app::DeviceServiceOptions options;
    options.machine = std::make_shared<velmora::device::LinuxMachineInfoSource>(root.path());
    devices.configure(options);
    checkThisComputer(c);
    c.waitFor([&c] { return c.navigator->currentRouteName() == QLatin1String("/device-setup"); }, 10000);
    c.settle(700);
    if (whileRemoved)
        whileRemoved();

    devices.configure({});
    velmora::app::DeviceService::clearRegistrationCheckCache();
    checkThisComputer(c);
}

} // namespace

VELMORA_SHOT("wayin_login", ShotNeeds::SignedOut, [](ShotContext &c) { route(c, "/login"); });
VELMORA_SHOT("wayin_login_errors", ShotNeeds::SignedOut, [](ShotContext &c) {
    route(c, "/login");
    type(c, "loginPassword", QStringLiteral("a-long-password-of-many-letters"));
    click(c, "loginButton");
});
VELMORA_SHOT("wayin_register", ShotNeeds::SignedOut, [](ShotContext &c) { route(c, "/register"); });
VELMORA_SHOT("wayin_register_errors", ShotNeeds::SignedOut, [](ShotContext &c) {
    route(c, "/register");
    typeInField(c, "passwordField", QStringLiteral("a-long-password-of-many-letters"));
    typeInField(c, "confirmPasswordField", QStringLiteral("a-long-password"));
    click(c, "createAccountButton");
});
// After sign-up the page has the new account's session, which the code is
// sent with (signed out, the send is refused).
VELMORA_SHOT("wayin_code", ShotNeeds::SignedIn, [](ShotContext &c) { registrationCodePage(c); });
VELMORA_SHOT("wayin_code_error", ShotNeeds::SignedIn, [](ShotContext &c) {
    velmora::app::OTPVerificationScreen *page = registrationCodePage(c);
    page->entry()->state().box(0)->setText(QStringLiteral("1"));
    page->entry()->state().verifyButton()->click();
    c.settle(300);
});
// As a new account meets it: the address the link went to.
VELMORA_SHOT("wayin_confirmation", ShotNeeds::SignedOut, [](ShotContext &c) {
    c.navigator->pushReplacement(new velmora::app::EmailConfirmationScreen(c.demoEmail), QStringLiteral("/email-confirmation"));
    c.settle(700);
});
VELMORA_SHOT("wayin_reset", ShotNeeds::SignedOut, [](ShotContext &c) { route(c, "/forgot-password"); });
// Faded in, before its pause ends (the pause starts when the share check
// answers; the picture is taken well within it).
VELMORA_SHOT("wayin_splash", ShotNeeds::Nothing, [](ShotContext &c) {
    velmora::app::SplashScreen::Options options;
    options.wasLaunchedWithShareIntent = []() -> QCoro::Task<bool> { co_return false; };
    // Its fade and pause on the shots' clock: every build stands at the same
    // moment of the splash.
    options.clock = &shotClock();
    c.navigator->pushReplacement(new velmora::app::SplashScreen(std::move(options)), QStringLiteral("/"));
    c.settle(800);
});
VELMORA_SHOT("wayin_device_setup", ShotNeeds::SignedIn, [](ShotContext &c) { route(c, "/device-setup"); });
VELMORA_SHOT("wayin_device_setup_removed", ShotNeeds::SignedIn, [](ShotContext &c) { removedComputer(c); });
VELMORA_SHOT("wayin_two_factor", ShotNeeds::SignedIn, [](ShotContext &c) { twoFactorScreen(c); });
// Where a removed computer of an account with an authenticator lands first.
VELMORA_SHOT("wayin_two_factor_removed", ShotNeeds::SignedIn, [](ShotContext &c) {
    removedComputer(c, [&c] { twoFactorScreen(c); });
});
VELMORA_SHOT("wayin_two_factor_error", ShotNeeds::SignedIn, [](ShotContext &c) {
    velmora::app::TwoFactorLoginScreen *page = twoFactorScreen(c);
    page->state().codeField()->setText(QStringLiteral("123"));
    page->state().verifyButton()->click();
    c.settle(300);
});
