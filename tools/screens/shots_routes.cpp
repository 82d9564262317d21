// Every named route of the application as it first shows.

#include "screens.h"

#include "app/ui/screens/email_confirmation_screen.h"

#include "platform/ui/navigator.h"

using namespace velmora::screens;

namespace {

// Replaces the current route by name, dropping the previous one, and waits 700 ms so the route's
// first frames are drawn.
void route(ShotContext &c, const char *name)
{
    c.navigator->pushReplacementNamed(QString::fromLatin1(name));
    c.settle(700);
}

} // namespace

VELMORA_SHOT("route_splash", ShotNeeds::SignedOut, [](ShotContext &c) { route(c, "/"); });
VELMORA_SHOT("route_login", ShotNeeds::SignedOut, [](ShotContext &c) { route(c, "/login"); });
VELMORA_SHOT("route_register", ShotNeeds::SignedOut, [](ShotContext &c) { route(c, "/register"); });
VELMORA_SHOT("route_forgot_password", ShotNeeds::SignedOut, [](ShotContext &c) { route(c, "/forgot-password"); });
VELMORA_SHOT("route_email_confirmation", ShotNeeds::SignedOut, [](ShotContext &c) {
    // Built by hand so the page carries c.demoEmail, then pushed under its route name.
    c.navigator->pushReplacement(new velmora::app::EmailConfirmationScreen(c.demoEmail), QStringLiteral("/email-confirmation"));
    c.settle(700);
});
// These three routes are drawn signed in, unlike the ones above, which are drawn signed out.
VELMORA_SHOT("route_device_setup", ShotNeeds::SignedIn, [](ShotContext &c) { route(c, "/device-setup"); });
VELMORA_SHOT("route_test_share", ShotNeeds::SignedIn, [](ShotContext &c) { route(c, "/test-share"); });
VELMORA_SHOT("route_quick_share", ShotNeeds::SignedIn, [](ShotContext &c) { route(c, "/quick-share"); });
