#pragma once

#include "platform/ui/theme.h"

namespace velmora::app {

// The application's two themes.
ui::Theme buildLightTheme();
ui::Theme buildDarkTheme();

} // namespace velmora::app
