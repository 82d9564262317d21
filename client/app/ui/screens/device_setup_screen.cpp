#include "ui/screens/device_setup_screen.h"

namespace velmora::app {

DeviceSetupScreen::DeviceSetupScreen(QWidget *parent) : ui::PlaceholderView(QStringLiteral("Device setup"), QStringLiteral("/device-setup"), parent) {}

} // namespace velmora::app
