#include "app/main.h"
#include "platform/prefs/preferences.h"
#include "app/notifications/notification_service_desktop.h"
#include "app/services/global_shortcut_service.h"
#include "app/services/startup_service.h"
#include "platform/tray/tray_manager.h"
#include "app/ui/velmora_app.h"
#include "platform/window/window_manager.h"

#include "platform/engine/engine.h"

#include <QScreen>
#include <QApplication>
#include <QMainWindow>
#include <QtTest>

#include "velmora_test/await_task.h"
#include "startup_test_support.h"

using namespace velmora::app;
using velmora::test_support::awaitTask;

namespace {
QStringList g_passedOn;
void capturingHandler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    g_passedOn << message;
}
} // namespace

// A normal start (offscreen: no tray host here).
class TestStartupNormal : public QObject {
    Q_OBJECT

private slots:
    void sequenceMountsTheApplicationAndShowsTheWindowWhenReady()
    {
        velmora::testing::CrashReports reports;
        reports.install();
        QMainWindow window;
        velmora::engine::Engine::instance().setMainWindow(&window);
        // Hot keys on, before and after the service reads its settings.
        GlobalShortcutService::instance().hotKeysEnabled = true;
        velmora::Preferences::instance().setValue(QString::fromLatin1(velmora::Preferences::kGlobalShortcutEnabled), true);
        // The session service needs a key to start; no request goes out.
        qputenv("VELMORA_ANON_KEY", "anon-key-of-the-test");

        awaitTask(initAndRunApp({QStringLiteral("/usr/bin/velmora")}));

        auto *app = qobject_cast<VelmoraApp *>(mountedRoot());
        QVERIFY(app);
        QCOMPARE(window.centralWidget(), app);
        QVERIFY2(reports.messages.isEmpty(), qPrintable(reports.messages.join(QLatin1Char('|'))));

        // The window is prepared, shown and focused once ready; then the hot
        // keys are re-registered.
        QTRY_VERIFY(window.isVisible());
        // 1280x800, or less where the screen's free area is smaller: then
        // the window with its frame fills the area.
        const QRect available = window.screen()->availableGeometry();
        const QRect frame = window.frameGeometry();
        const QMargins margins(window.geometry().left() - frame.left(), window.geometry().top() - frame.top(),
                               frame.right() - window.geometry().right(), frame.bottom() - window.geometry().bottom());
        QTRY_COMPARE(window.frameGeometry().size(), QSize(1280, 800).grownBy(margins).boundedTo(available.size()));
        QVERIFY(available.contains(window.frameGeometry()));
        QCOMPARE(window.windowTitle(), QStringLiteral("Velmora"));
        QCOMPARE(window.palette().color(QPalette::Window).rgba(), 0xFF1E293Bu);
        QTRY_COMPARE(QApplication::activeWindow(), &window);
        QTRY_COMPARE(GlobalShortcutService::instance().reRegisterAttempts(), 1);

        // Without a tray host the tray step fails quietly and start-up goes on.
        QVERIFY(!velmora::tray::TrayManager::instance().isAvailable());
        QVERIFY(velmora::tray::TrayManager::instance().iconPath().isEmpty());
        QVERIFY(GlobalShortcutService::instance().isInitialized());
        QVERIFY(StartupService::instance().isInitialized());
        QVERIFY(StartupService::instance().lastReport().first().contains(QCoreApplication::applicationFilePath()));

        // The notification service starts in the background, and 300 ms after
        // its start the permission request runs once.
        QTRY_VERIFY(NotificationServiceDesktop::instance().isInitialized());
        QTRY_COMPARE(NotificationServiceDesktop::instance().permissionRequests(), 1);

        // Closing only hides: the window handler is installed.
        QVERIFY(velmora::window::WindowManager::instance().isPreventClose());
        QVERIFY(!window.close());
        QVERIFY(!window.isVisible());
        QVERIFY(reports.messages.isEmpty());
        velmora::engine::Engine::instance().setMainWindow(nullptr);
        window.setCentralWidget(nullptr);
    }

    void appLibraryOutputIsDiscarded()
    {
        QtMessageHandler before = qInstallMessageHandler(&capturingHandler);
        installDiscardingMessageHandler();
        QMessageLogger("/src/velmora/client/app/services/x.cpp", 10, "f").warning("from the app library");
        QMessageLogger("client/app/main.cpp", 10, "f").info("relative path of the app library");
        QMessageLogger("/src/velmora/client/platform/http/y.cpp", 10, "g").warning("from a platform layer");
        QMessageLogger(nullptr, 0, nullptr).warning("without a source");
        qInstallMessageHandler(before);
        QCOMPARE(g_passedOn, (QStringList{QStringLiteral("from a platform layer"), QStringLiteral("without a source")}));
        QVERIFY(isAppLibrarySource("/x/client/app/a.cpp"));
        QVERIFY(!isAppLibrarySource("/x/client/application/a.cpp"));
        QVERIFY(!isAppLibrarySource(nullptr));
    }

    void minimizedSwitch_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("minimized");
        QTest::newRow("exact") << QStringList{QStringLiteral("/v"), QStringLiteral("--minimized")} << true;
        QTest::newRow("none") << QStringList{QStringLiteral("/v")} << false;
        QTest::newRow("value appended") << QStringList{QStringLiteral("/v"), QStringLiteral("--minimized=yes")} << false;
        QTest::newRow("one dash") << QStringList{QStringLiteral("/v"), QStringLiteral("-minimized")} << false;
    }

    void minimizedSwitch()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, minimized);
        QCOMPARE(isMinimizedStart(arguments), minimized);
    }
};

QTEST_MAIN(TestStartupNormal)
#include "tst_startup_normal.moc"
