#pragma once

#include "platform/window/window_manager.h"

namespace velmora::app {

// The main window's listener: closing hides the window (the application keeps
// running in the tray); gaining focus re-registers the hot keys when due and
// routes shared content that waits.
class WindowHandler : public window::WindowListener {
public:
    QCoro::Task<void> onWindowClose() override;
    QCoro::Task<void> onWindowFocus() override;

    // How long the focus handler waits for the application navigator once.
    static constexpr int kNavigatorRetryMs = 100;
};

} // namespace velmora::app
