#pragma once

// Why a computer that was registered to the account asks for the way in
// again: it was removed on another computer. Shown where such a computer
// first lands after the gate (the two-factor sign-in, the registration).

#include "platform/ui/error_banner.h"

namespace velmora::app {

// The banner with the removal's text when `removed`, hidden otherwise.
ui::ErrorBanner *deviceRemovedNotice(bool removed, QWidget *parent);

} // namespace velmora::app
