#include "ui/screens/forgot_password_screen.h"

namespace velmora::app {

ForgotPasswordScreen::ForgotPasswordScreen(QWidget *parent) : ui::PlaceholderView(QStringLiteral("Reset password"), QStringLiteral("/forgot-password"), parent) {}

} // namespace velmora::app
