#include "ui/screens/login_screen.h"

namespace velmora::app {

LoginScreen::LoginScreen(QWidget *parent) : ui::PlaceholderView(QStringLiteral("Sign in"), QStringLiteral("/login"), parent) {}

} // namespace velmora::app
