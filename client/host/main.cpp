// velmora: the program the user starts.
#include "app_delegate.h"
#include "host_output.h"
#include "main_window.h"
#include "single_instance.h"

#include "app/main.h"

#include "platform/engine/engine.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Velmora"));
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

    // The arguments reach the engine unchanged, program path first.
    auto *window = new velmora::host::MainWindow(QCoreApplication::arguments());
    auto *delegate = new velmora::host::AppDelegate(window);
    app.setQuitOnLastWindowClosed(delegate->applicationShouldTerminateAfterLastWindowClosed());
    window->awakeFromNib();

    QObject::connect(&instance, &velmora::host::SingleInstance::reopenRequested, &app, [delegate] {
        delegate->applicationShouldHandleReopen(velmora::host::AppDelegate::hasVisibleWindows());
    });

    delegate->applicationDidFinishLaunching();

    // The app library's entry: it runs on the event loop from here on; its
    // task finishes on its own once the UI is mounted.
    velmora::app::main(velmora::engine::Engine::instance().arguments());
    return app.exec();
}
