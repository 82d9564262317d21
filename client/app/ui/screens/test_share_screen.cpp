#include "app/ui/screens/test_share_screen.h"

namespace velmora::app {

TestShareScreen::TestShareScreen(QWidget *parent) : ui::PlaceholderView(QStringLiteral("Share test"), QStringLiteral("/test-share"), parent) {}

} // namespace velmora::app
