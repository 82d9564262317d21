#include "app_delegate.h"
#include "main_window.h"

#include "platform/engine/engine.h"

#include <QApplication>
#include <QtTest>

using namespace velmora::host;
using velmora::engine::Engine;

class TestHostWindow : public QObject {
    Q_OBJECT

private slots:
    void minimizedSwitchMustMatchExactly_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("suppressed");
        const QString program = QStringLiteral("/usr/bin/velmora");
        QTest::newRow("none") << QStringList{program} << false;
        QTest::newRow("exact") << QStringList{program, QStringLiteral("--minimized")} << true;
        QTest::newRow("exact, not first") << QStringList{program, QStringLiteral("--x"), QStringLiteral("--minimized")} << true;
        QTest::newRow("with value") << QStringList{program, QStringLiteral("--minimized=true")} << false;
        QTest::newRow("one dash") << QStringList{program, QStringLiteral("-minimized")} << false;
        QTest::newRow("other case") << QStringList{program, QStringLiteral("--Minimized")} << false;
        QTest::newRow("trailing blank") << QStringList{program, QStringLiteral("--minimized ")} << false;
        QTest::newRow("inside the program path") << QStringList{QStringLiteral("/opt/--minimized")} << false;
    }

    void minimizedSwitchMustMatchExactly()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, suppressed);
        MainWindow window(arguments, [](const QString &) {});
        QCOMPARE(window.shouldSuppressShow(), suppressed);
    }

    void windowKeepsItsMinimumSize()
    {
        MainWindow window({QStringLiteral("/usr/bin/velmora")}, [](const QString &) {});
        QCOMPARE(window.minimumSize(), MainWindow::kMinimumSize);
        // Far above the bare window's own minimum (a title bar's worth).
        QVERIFY(MainWindow::kMinimumSize.width() >= 600 && MainWindow::kMinimumSize.height() >= 500);
        window.resize(128, 59);
        QCOMPARE(window.size(), MainWindow::kMinimumSize);
        window.resize(1280, 800);
        QCOMPARE(window.size(), QSize(1280, 800));
    }

    void awakeningHandsWindowAndArgumentsToTheEngineAndShowsNothing()
    {
        QStringList lines;
        const QStringList arguments{QStringLiteral("/usr/bin/velmora"), QStringLiteral("--minimized"),
                                    QStringLiteral("--minimized=1")};
        MainWindow window(arguments, [&](const QString &line) { lines << line; });
        window.awakeFromNib();
        QCOMPARE(Engine::instance().mainWindow(), &window);
        QCOMPARE(Engine::instance().arguments(), arguments);
        QVERIFY(!window.isVisible());

        // The report: framed by separators, with its headings in order.
        const QString separator(59, QChar(0x2550));
        QCOMPARE(lines.first(), separator);
        QCOMPARE(lines.at(1), QStringLiteral("🔍 [ICON DEBUG] STARTING COMPREHENSIVE ICON DEBUG"));
        QStringList headings;
        for (const QString &line : lines) {
            if (line.startsWith(QStringLiteral("🔍 [ICON DEBUG] ")))
                headings << line;
        }
        QCOMPARE(headings, (QStringList{
                               QStringLiteral("🔍 [ICON DEBUG] STARTING COMPREHENSIVE ICON DEBUG"),
                               QStringLiteral("🔍 [ICON DEBUG] Application icon (QApplication::windowIcon):"),
                               QStringLiteral("🔍 [ICON DEBUG] Bundle information:"),
                               QStringLiteral("🔍 [ICON DEBUG] App icon lookup:"),
                               QStringLiteral("🔍 [ICON DEBUG] AppIcon.appiconset source files:"),
                               QStringLiteral("🔍 [ICON DEBUG] AppIcon.icns source file:"),
                               QStringLiteral("🔍 [ICON DEBUG] Window icon setup:"),
                               QStringLiteral("🔍 [ICON DEBUG] END OF INITIAL DEBUG"),
                           }));
        QVERIFY(lines.contains(QStringLiteral("   - Executable path: ") + QCoreApplication::applicationFilePath()));
        QCOMPARE(lines.last(), QString());
        // The build-machine source paths are empty settings here.
        QCOMPARE(lines.count(QStringLiteral("   - Path: (not set)")), 2);

        // The icon resource of the application is there and becomes the
        // window's icon.
        QVERIFY(QFileInfo::exists(MainWindow::iconResourcePath()));
        QVERIFY(lines.contains(QStringLiteral("   - ✅ Set window icon")));

        // 100 ms later the icon is applied once more.
        QTRY_VERIFY(lines.contains(QStringLiteral("🔍 [ICON DEBUG] _forceShowIcon() called")));
        QTRY_VERIFY(lines.contains(QStringLiteral("🔍 [ICON DEBUG] Final app icon check:")));
        QVERIFY(lines.contains(QStringLiteral("   - ✅ Verified window icon, sizes: 1")));
        QCOMPARE(lines.last(), separator);
        QCOMPARE(lines.at(lines.size() - 2), QStringLiteral("   - Has icon: true"));
        QVERIFY(!window.isVisible());

        // A window that is not on screen yet takes its icon once it is shown
        // (the conversion for the window system stays out of the first frame).
        QVERIFY(window.windowIcon().isNull());
        window.show();
        QTRY_VERIFY(!window.windowIcon().isNull());
        QVERIFY(!QApplication::windowIcon().isNull());
        const QIcon icon = window.windowIcon();
        QCOMPARE(icon.availableSizes(), (QList<QSize>{QSize(512, 512)}));
        // Every request is answered, the full size more than once (the icon
        // reads its file again once the decoded image has been handed out).
        for (const QSize size : {QSize(512, 512), QSize(512, 512), QSize(64, 64)}) {
            const QImage image = icon.pixmap(size, 1.0).toImage();
            QCOMPARE(image.size(), size);
            QVERIFY(image.pixelColor(size.width() / 2, size.height() / 2).alpha() > 0);
        }
        window.hide();
        Engine::instance().setMainWindow(nullptr);
    }

    void makeKeyAndOrderFrontShowsRestoresAndActivates()
    {
        MainWindow window({QStringLiteral("/usr/bin/velmora"), QStringLiteral("--minimized")}, [](const QString &) {});
        window.makeKeyAndOrderFront();
        QVERIFY(window.isVisible());
        QTRY_COMPARE(QApplication::activeWindow(), &window);

        window.showMinimized();
        QVERIFY(window.isMinimized());
        window.makeKeyAndOrderFront();
        QVERIFY(!window.isMinimized());
        QVERIFY(window.isVisible());
    }

    void reopenWithVisibleWindowsDoesNothing()
    {
        MainWindow window({QStringLiteral("/usr/bin/velmora")}, [](const QString &) {});
        AppDelegate delegate(&window, [](const QString &) {});
        QVERIFY(!AppDelegate::hasVisibleWindows());
        QVERIFY(delegate.applicationShouldHandleReopen(true));
        QVERIFY(!window.isVisible());
    }

    void reopenWithoutVisibleWindowsBringsTheWindowUp()
    {
        MainWindow window({QStringLiteral("/usr/bin/velmora"), QStringLiteral("--minimized")}, [](const QString &) {});
        AppDelegate delegate(&window, [](const QString &) {});
        QVERIFY(delegate.applicationShouldHandleReopen(AppDelegate::hasVisibleWindows()));
        QVERIFY(window.isVisible());
        QVERIFY(AppDelegate::hasVisibleWindows());

        // A minimised window counts as not visible and comes back.
        window.showMinimized();
        QVERIFY(!AppDelegate::hasVisibleWindows());
        QVERIFY(delegate.applicationShouldHandleReopen(AppDelegate::hasVisibleWindows()));
        QVERIFY(!window.isMinimized());
    }

    // A second launch is the user asking for the window: it comes up from a
    // hidden start, from the tray (hidden) and from minimised, and comes to
    // the front when shown behind another window, whatever other top-level
    // windows are shown (the tray icon's own window counts as one).
    void secondLaunchAlwaysBringsTheMainWindowForward()
    {
        MainWindow window({QStringLiteral("/usr/bin/velmora"), QStringLiteral("--minimized")}, [](const QString &) {});
        AppDelegate delegate(&window, [](const QString &) {});
        QWidget trayIconWindow;
        trayIconWindow.resize(22, 22);
        trayIconWindow.show();
        QVERIFY(AppDelegate::hasVisibleWindows());

        delegate.applicationReopenedByLaunch();   // hidden start
        QVERIFY(window.isVisible());
        QTRY_COMPARE(QApplication::activeWindow(), &window);

        window.hide();   // closed to the tray
        delegate.applicationReopenedByLaunch();
        QVERIFY(window.isVisible());

        window.showMinimized();
        delegate.applicationReopenedByLaunch();
        QVERIFY(!window.isMinimized());

        trayIconWindow.activateWindow();
        QTRY_COMPARE(QApplication::activeWindow(), &trayIconWindow);
        delegate.applicationReopenedByLaunch();   // shown, behind another window
        QTRY_COMPARE(QApplication::activeWindow(), &window);
    }

    void reopenWithoutMainWindowAnswersTrue()
    {
        AppDelegate delegate(nullptr, [](const QString &) {});
        QVERIFY(delegate.applicationShouldHandleReopen(false));
        QVERIFY(!delegate.applicationShouldTerminateAfterLastWindowClosed());
        QVERIFY(delegate.applicationSupportsSecureRestorableState());
    }
};

QTEST_MAIN(TestHostWindow)
#include "tst_host_window.moc"
