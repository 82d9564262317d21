#include "app/ui/shell/tray_handler.h"

#include "app/services/global_shortcut_service.h"
#include "platform/window/window_manager.h"

#include <cstdlib>

namespace velmora::app {

namespace {

// Shows the main window and gives it focus; false when either fails.
QCoro::Task<bool> showAndFocus()
{
    try {
        auto &wm = window::WindowManager::instance();
        co_await wm.show();
        co_await wm.focus();
        co_return true;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<void> reRegisterHotKeys()
{
    try {
        co_await GlobalShortcutService::instance().reRegisterIfNeeded();
    } catch (...) {
    }
}

} // namespace

QCoro::Task<void> TrayHandler::onTrayIconMouseDown()
{
    if (!co_await showAndFocus())
        co_return;
    co_await reRegisterHotKeys();
}

QCoro::Task<void> TrayHandler::onTrayIconRightMouseDown()
{
    try {
        tray::TrayManager::instance().popUpContextMenu();
    } catch (...) {
    }
    co_await reRegisterHotKeys();
}

QCoro::Task<void> TrayHandler::onTrayMenuItemClick(tray::MenuItem item)
{
    if (item.key == QLatin1String("show")) {
        co_await showAndFocus();
    } else if (item.key == QLatin1String("exit")) {
        // At once: no clean-up, no confirmation, even with a transfer running.
        std::fflush(nullptr);
        std::_Exit(0);
    }
}

} // namespace velmora::app
