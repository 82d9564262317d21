#include "ui/screens/register_screen.h"

namespace velmora::app {

RegisterScreen::RegisterScreen(QWidget *parent) : ui::PlaceholderView(QStringLiteral("Create account"), QStringLiteral("/register"), parent) {}

} // namespace velmora::app
