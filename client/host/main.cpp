// velmora: the program the user starts.
#include "app_delegate.h"
#include "app_folders.h"
#include "host_output.h"
#include "main_window.h"
#include "session_bus.h"
#include "single_instance.h"
#include "termination_signals.h"

#include "app/build_settings.h"
#include "app/main.h"
#include "app/utils/explanation_log.h"

#include "platform/engine/engine.h"

#include <QApplication>
#include <QSystemTrayIcon>
#include <QThreadPool>
#include <QTimer>
#include <malloc.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// "--wait-for-exit PID": the program that installed this one is still
// ending; wait for it (up to 20 s) so that this start becomes the one
// instance instead of handing over to it.
void waitForPreviousProgram(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--wait-for-exit") != 0)
            continue;
        char *end = nullptr;
        const long pid = std::strtol(argv[i + 1], &end, 10);
        if (!end || *end != '\0' || pid <= 1 || pid == long(getpid()))
            return;
        for (int waited = 0; waited < 200; ++waited) {
            if (kill(pid_t(pid), 0) != 0 && errno == ESRCH)
                return;
            usleep(100 * 1000);
        }
        return;
    }
}

// The diagnostic log says why the desktop services that need the session
// bus are off.
void logSessionBus(velmora::host::SessionBusAnswer answer)
{
    using velmora::host::SessionBusAnswer;
    const QString without =
        QStringLiteral("running without it: accessibility, the keyring (secrets go to the owner-only file), desktop "
                       "notifications and the tray over D-Bus are off");
    switch (answer) {
    case SessionBusAnswer::Answers:
    case SessionBusAnswer::NoneNamed:
        return;
    case SessionBusAnswer::Unreachable:
        velmora::app::writeLogToFileAsync(QStringLiteral("[BUS] The session bus could not be reached; ") + without);
        return;
    case SessionBusAnswer::Silent:
        velmora::app::writeLogToFileAsync(
            QStringLiteral("[BUS] The session bus took the connection but did not answer within %1 s; ")
                .arg(velmora::host::kSessionBusProbeBound.count() / 1000)
            + without);
        return;
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Answered before anything else, without a display: the updater runs it
    // to check that an unpacked program starts.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("velmora %s\n", velmora::BuildSettings::version().toUtf8().constData());
            return 0;
        }
    }
    // SIGTERM and SIGINT end the program through the end of its event loop,
    // and end it anyway when its main thread does not get there in time
    // (termination_signals.h); from here on, also while it waits below.
    velmora::host::TerminationSignals termination;
    termination.install();
    termination.endApplicationOnRequest([] { velmora::app::flushExplanationLog(); });

    waitForPreviousProgram(argc, argv);

    // Before anything talks to the session bus: one that does not answer
    // within a few seconds is not used at all (session_bus.h).
    velmora::host::SessionBusGate sessionBus;

    QApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(velmora::BuildSettings::version());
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

    // No usable session bus: the program runs without it, and none is
    // started either (session_bus.h).
    sessionBus.settle();
    logSessionBus(sessionBus.answer());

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

    QObject::connect(&instance, &velmora::host::SingleInstance::reopenRequested, &app,
                     [delegate] { delegate->applicationReopenedByLaunch(); });

    delegate->applicationDidFinishLaunching();

    // The app library's entry: it runs on the event loop from here on; its
    // task finishes on its own once the UI is mounted.
    velmora::app::main(velmora::engine::Engine::instance().arguments());
    // The first window maps before Qt's accessibility bridge waits on the
    // session bus (session_bus.h).
    velmora::host::setAccessibilityRootAfterFirstTurn();
    return app.exec();
}
