/*
 * Bridges host application events to the engine and to the login-item feature. Once launching
 * finishes, it checks that the engine's main window is the one it was given. It then registers a
 * handler on the login-item channel that forwards enable, disable and isEnabled to the shared
 * LoginItemManager. The reopen hooks bring the main window forward, and every diagnostic line goes
 * through the printer with an "[AppDelegate] " prefix.
 */
#include "app_delegate.h"

#include "login_item_manager.h"
#include "main_window.h"

#include "platform/engine/engine.h"

#include <QApplication>
#include <QWidget>

namespace velmora::host {

AppDelegate::AppDelegate(MainWindow *mainWindow, LinePrinter print)
    : m_mainWindow(mainWindow)
    , m_print(print ? std::move(print) : stdoutPrinter())
{
}

MainWindow *AppDelegate::mainWindow() const
{
    return m_mainWindow.data();
}

void AppDelegate::print(const QString &text) const
{
    m_print(QStringLiteral("[AppDelegate] ") + text);
}

void AppDelegate::applicationDidFinishLaunching()
{
    auto &engine = engine::Engine::instance();
    // Registration is skipped unless a window was given and the engine reports that same window.
    if (!m_mainWindow || engine.mainWindow() != m_mainWindow.data()) {
        print(QStringLiteral("Failed to get Engine"));
        return;
    }
    engine.setMethodCallHandler(QString::fromLatin1(kLoginItemChannel),
                                [this](const engine::MethodCall &call) { return handleLoginItemCall(call); });
    print(QStringLiteral("Login item MethodChannel registered"));
}

engine::MethodResult AppDelegate::handleLoginItemCall(const engine::MethodCall &call) const
{
    print(QStringLiteral("Received method call: ") + call.method);
    // Arguments sent with a call are ignored.
    if (call.method == QLatin1String("enable"))
        return engine::MethodResult::success(LoginItemManager::shared().enable());
    if (call.method == QLatin1String("disable"))
        return engine::MethodResult::success(LoginItemManager::shared().disable());
    if (call.method == QLatin1String("isEnabled"))
        return engine::MethodResult::success(LoginItemManager::shared().isEnabled());
    print(QStringLiteral("Unknown method: ") + call.method);
    // An unknown method answers notImplemented rather than an error result.
    return engine::MethodResult::notImplemented();
}

bool AppDelegate::hasVisibleWindows()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        // A minimized window counts as not visible, so a reopen then brings the main window
        // forward.
        if (widget->isVisible() && !widget->isMinimized())
            return true;
    }
    return false;
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows)
{
    if (!hasVisibleWindows && m_mainWindow) {
        // Shows, raises and activates the window.
        m_mainWindow->makeKeyAndOrderFront();
    }
    // Returns true in every case, whether or not the window was shown.
    return true;
}

void AppDelegate::applicationReopenedByLaunch()
{
    if (m_mainWindow)
        m_mainWindow->makeKeyAndOrderFront();
}

} // namespace velmora::host
