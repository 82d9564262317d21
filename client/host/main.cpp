// velmora: the program the user starts.
#include "app_delegate.h"
#include "app_folders.h"
#include "host_output.h"
#include "main_window.h"
#include "session_bus.h"
#include "single_instance.h"
#include "termination_signals.h"

#include "app/main.h"

#include "platform/engine/engine.h"

#include <QApplication>
#include <QSystemTrayIcon>
#include <QThreadPool>
#include <QTimer>
#include <malloc.h>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // No organisation name: the data and configuration folders are
    // ~/.local/share/Velmora and ~/.config/Velmora, one level deep.
    QCoreApplication::setApplicationName(QStringLiteral("Velmora"));
    QGuiApplication::setDesktopFileName(QStringLiteral("com.velmora.app"));

    // One instance owns hot keys, session and tray: a second launch asks the
    // running one to bring its window up and ends here.
    velmora::host::SingleInstance instance;
    switch (instance.claim()) {
    case velmora::host::SingleInstance::Role::HandedOver:
        return 0;
    case velmora::host::SingleInstance::Role::Failed:
        velmora::host::printToStdout(QStringLiteral("[AppDelegate] Another instance is running but does not answer"));
        return 1;
    case velmora::host::SingleInstance::Role::Primary:
        break;
    }

    // SIGTERM and SIGINT end the program through the normal quit.
    velmora::host::TerminationSignals termination;
    termination.install();
    QObject::connect(&termination, &velmora::host::TerminationSignals::terminationRequested, &app,
                     [] { QCoreApplication::quit(); });

    // No session bus: none is started either (session_bus.h).
    velmora::host::settleMissingSessionBus();

    // Qt decodes, converts and scales the start-up images on its global
    // pool, one worker per core; after that burst idle workers end within 2 s
    // rather than 30. Once start-up is over, the heap it freed (parsed
    // resources, decoded images, the workers' arenas) goes back to the system.
    QThreadPool::globalInstance()->setExpiryTimeout(2000);
    QTimer::singleShot(3000, &app, [] { malloc_trim(0); });

    // Only the one instance moves files.
    velmora::host::moveNestedAppFoldersUp();

    // The arguments reach the engine unchanged, program path first.
    auto *window = new velmora::host::MainWindow(QCoreApplication::arguments());
    auto *delegate = new velmora::host::AppDelegate(window);
    app.setQuitOnLastWindowClosed(delegate->applicationShouldTerminateAfterLastWindowClosed());
    window->awakeFromNib();
    if (window->shouldSuppressShow() && !QSystemTrayIcon::isSystemTrayAvailable()) {
        // Nothing on screen and no tray entry: say so where it can be read.
        velmora::host::printToStdout(QStringLiteral(
            "[AppDelegate] Started with --minimized, but no system tray is available: the window stays hidden until "
            "velmora is started again"));
    }

    QObject::connect(&instance, &velmora::host::SingleInstance::reopenRequested, &app, [delegate] {
        delegate->applicationShouldHandleReopen(velmora::host::AppDelegate::hasVisibleWindows());
    });

    delegate->applicationDidFinishLaunching();

    // The app library's entry: it runs on the event loop from here on; its
    // task finishes on its own once the UI is mounted.
    velmora::app::main(velmora::engine::Engine::instance().arguments());
    return app.exec();
}
