#pragma once

#include "host_output.h"

#include "platform/engine/method_channel.h"

#include <QPointer>

namespace velmora::host {

class MainWindow;

// The application's delegate: answers the platform's application events and
// owns the host side of the login-item channel.
class AppDelegate {
public:
    static constexpr const char *kLoginItemChannel = "com.velmora.login_item";

    explicit AppDelegate(MainWindow *mainWindow, LinePrinter print = stdoutPrinter());

    // End of launching: registers the login-item channel with the engine that
    // holds the main window. Without that window no channel exists, and every
    // call from the app library fails for want of a handler.
    void applicationDidFinishLaunching();

    // Closing the last window never ends the process.
    bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }

    // The re-open event (on Linux: a second launch of the program). Without
    // visible windows the main window is brought to the front and activated.
    // Answers true in every case.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);

    // A second launch of the program handed over to this one: the user asked
    // for the window, so the main window is shown (also from a hidden start
    // or from the tray), restored, raised and activated, whatever other
    // top-level windows (the tray icon's own, a dialog) are shown.
    void applicationReopenedByLaunch();

    bool applicationSupportsSecureRestorableState() const { return true; }

    // Whether any top-level window is shown and not minimised.
    static bool hasVisibleWindows();

    // The channel's call handler.
    engine::MethodResult handleLoginItemCall(const engine::MethodCall &call) const;

    MainWindow *mainWindow() const;

private:
    void print(const QString &text) const;

    QPointer<MainWindow> m_mainWindow;
    LinePrinter m_print;
};

} // namespace velmora::host
