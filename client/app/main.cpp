#include "main.h"

#include "app/ui/screens/error_app.h"
#include "app/ui/shell/tray_handler.h"
#include "app/ui/shell/window_handler.h"
#include "platform/crash/crash_reporter.h"
#include "platform/l10n/localization.h"
#include "app/notifications/notification_service_desktop.h"
#include "app/services/global_shortcut_service.h"
#include "app/services/startup_service.h"
#include "app/services/supabase_service.h"
#include "app/services/support_ticket_service.h"
#include "app/ui/screens/dashboard/dashboard_screen.h"
#include "platform/tray/tray_manager.h"
#include "app/ui/velmora_app.h"
#include "app/ui/shell/crash_config.h"
#include "app/ui/shell/sentry_helper.h"
#include "app/utils/tray_icon_loader.h"
#include "platform/window/window_manager.h"

#include "platform/engine/engine.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QMainWindow>
#include <QTimer>
#include <exception>
#include <qcoro/qcorotimer.h>

namespace velmora::app {

namespace {

QPointer<QWidget> g_mountedRoot;
QtMessageHandler g_previousHandler = nullptr;

// The crash-report user listener lives as long as the process.
Subscription &crashUserSubscription()
{
    static Subscription *subscription = new Subscription;
    return *subscription;
}

WindowHandler &windowHandler()
{
    static WindowHandler *handler = new WindowHandler;
    return *handler;
}

TrayHandler &trayHandler()
{
    static TrayHandler *handler = new TrayHandler;
    return *handler;
}

void report(const std::exception &failure)
{
    try {
        crash::CrashReporter::instance().captureException(failure);
    } catch (...) {
    }
}

void discardingHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtFatalMsg && isAppLibrarySource(context.file))
        return;
    if (g_previousHandler)
        g_previousHandler(type, context, message);
    else
        qt_message_output(type, context, message);
}

// Puts a root view into the main window; without one it becomes a window of
// its own, titled `title`.
void mount(QWidget *root, const QString &title)
{
    QWidget *window = engine::Engine::instance().mainWindow();
    if (auto *mainWindow = qobject_cast<QMainWindow *>(window)) {
        mainWindow->setCentralWidget(root);
    } else {
        root->setWindowTitle(title);
        root->resize(1280, 800);
        root->show();
    }
    g_mountedRoot = root;
}

} // namespace

void setUpTray()
{
    auto &tray = tray::TrayManager::instance();
    std::optional<QString> copy;
    try {
        copy = TrayIconLoader::ensureTrayIconOnDisk();
    } catch (...) {
    }
    // Icon: first the asset; the copy only serves as fallback. The asset is
    // tried also when no copy could be written, so a hidden start still has
    // a tray entry.
    try {
        tray.setIcon(TrayIconLoader::assetPath());
    } catch (...) {
        if (copy && QFileInfo::exists(*copy)) {
            try {
                tray.setIcon(*copy);
            } catch (...) {
            }
        }
    }
    try {
        tray.setToolTip(QStringLiteral("Velmora"));
    } catch (...) {
    }
    try {
        tray.setContextMenu({
            tray::MenuItem{QStringLiteral("show"), QStringLiteral("Show Velmora")},
            tray::MenuItem{QStringLiteral("exit"), QStringLiteral("Exit Velmora")},
        });
    } catch (...) {
        // Without a menu there is no tray listener either.
        return;
    }
    tray.addListener(&trayHandler());
}

namespace {

QCoro::Task<void> startBackendSession()
{
    try {
        auto &service = SupabaseService::instance();
        co_await service.initialize();
        if (const auto user = service.signedInUser())
            SentryHelper::setUser(user->id, user->email);
        crashUserSubscription() = service.listenSessionState(nullptr, [](const SessionState &state) {
            if (!state.user)
                SentryHelper::clearUser();
            else
                SentryHelper::setUser(state.user->id, state.user->email);
        });
    } catch (const std::exception &failure) {
        report(failure);
    }
}

// Lets what is already queued (the ready-to-show step) run first.
QCoro::Task<void> nextTurnOfTheEventLoop()
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(0);
    co_await timer;
}

QCoro::Task<void> startNotificationService()
{
    auto &service = NotificationServiceDesktop::instance();
    try {
        co_await service.initialize();
    } catch (const std::exception &failure) {
        report(failure);
        co_return;
    }
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(300);
    co_await timer;
    try {
        co_await service.requestPermissions();
    } catch (...) {
    }
}

} // namespace

bool isMinimizedStart(const QStringList &arguments)
{
    return arguments.contains(QStringLiteral("--minimized"), Qt::CaseSensitive);
}

QWidget *mountedRoot()
{
    return g_mountedRoot.data();
}

bool isAppLibrarySource(const char *file)
{
    if (!file)
        return false;
    const QString path = QString::fromUtf8(file);
    return path.contains(QLatin1String("/client/app/")) || path.startsWith(QLatin1String("client/app/"));
}

void installDiscardingMessageHandler()
{
    QtMessageHandler previous = qInstallMessageHandler(&discardingHandler);
    if (previous != &discardingHandler)
        g_previousHandler = previous;
}

QCoro::Task<void> main(QStringList arguments)
{
    installDiscardingMessageHandler();
    l10n::Localization::instance().setLoggingEnabled(false);
    crash::CrashReporter::instance().setWindowProvider([] { return engine::Engine::instance().mainWindow(); });
    initializeCrashReporting();
    co_await initAndRunApp(std::move(arguments));
}

QCoro::Task<void> initAndRunApp(QStringList arguments)
{
    const bool minimized = isMinimizedStart(arguments);
    try {
        l10n::Localization::instance().initialize();

        auto &windowManager = window::WindowManager::instance();
        co_await windowManager.ensureInitialized();

        window::WindowOptions options;
        options.size = QSize(1280, 800);
        options.center = true;
        options.backgroundColor = QColor::fromRgba(0xFF1E293B);
        options.title = QStringLiteral("Velmora");
        // Not waited for: it runs once the window is ready to show.
        windowManager.waitUntilReadyToShow(options, [minimized]() -> QCoro::Task<void> {
            auto &wm = window::WindowManager::instance();
            if (!minimized) {
                try {
                    co_await wm.show();
                    co_await wm.focus();
                } catch (...) {
                    co_return;
                }
            }
            try {
                co_await GlobalShortcutService::instance().reRegisterIfNeeded();
            } catch (...) {
            }
        });

        co_await windowManager.setPreventClose(true);
        windowManager.addListener(&windowHandler());

        co_await GlobalShortcutService::instance().initialize();
        co_await StartupService::instance().initialize();

        // The window's turn: the ready step shows it (and re-registers the
        // hot keys read just now) before the tray and the session, which put
        // nothing in it, are set up.
        co_await nextTurnOfTheEventLoop();
        // Both waits ended in the same pass over the timers: the map request
        // would leave with the next flush, after the steps below. Send it now.
        QGuiApplication::sync();

        setUpTray();

        co_await startBackendSession();

        // Not waited for: the UI comes up while it subscribes.
        startNotificationService();

        // The sidebar's dot: active tickets with staff replies not yet read.
        DashboardScreen::setUnreadSupportCountSource([] { return SupportTicketService::instance().getUnreadSupportTicketsCount(); });

        mount(new VelmoraApp, QStringLiteral("Velmora"));
    } catch (const std::exception &failure) {
        report(failure);
        mount(new ErrorApp(errorTextsFor(QString::fromUtf8(failure.what()))), ErrorApp::appTitle());
    } catch (...) {
        const velmora::Error failure(QStringLiteral("Unknown error"));
        report(failure);
        mount(new ErrorApp(errorTextsFor(failure.message())), ErrorApp::appTitle());
    }
}

} // namespace velmora::app
