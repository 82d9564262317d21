#pragma once

#include "platform/tray/tray_manager.h"

namespace velmora::app {

// The tray's listener: a click brings the window back with focus, a right
// click pops up the menu, and the menu's "show" and "exit" entries show the
// window or end the process. Clicks also re-register the hot keys when due.
class TrayHandler : public tray::TrayListener {
public:
    QCoro::Task<void> onTrayIconMouseDown() override;
    QCoro::Task<void> onTrayIconRightMouseDown() override;
    // "exit" ends the process at once with status 0 and does not return.
    QCoro::Task<void> onTrayMenuItemClick(tray::MenuItem item) override;
};

} // namespace velmora::app
