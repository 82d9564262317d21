/*
 * Tests the window and tray handlers that start-up installs, against a fresh QMainWindow set as
 * the engine's main window in each slot. WindowHandler hides the window on close, re-registers hot
 * keys on focus with a clock-based limit, and hands pending shared content to the application
 * navigator. TrayHandler shows and focuses the window, pops up the tray menu, and acts on the show
 * and exit keys. init resets the shortcut and share singletons and installs a manual clock so
 * hot-key attempts can be counted; cleanup clears the global navigator and deletes the window.
 */
#include "app/ui/shell/tray_handler.h"
#include "app/ui/shell/window_handler.h"
#include "app/main.h"
#include "app/services/global_shortcut_service.h"
#include "app/services/share_intent_service.h"
#include "platform/tray/tray_manager.h"
#include "platform/ui/navigator.h"
#include "app/ui/velmora_app.h"
#include "app/utils/tray_icon_loader.h"
#include "platform/window/window_manager.h"

#include "platform/engine/engine.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QtTest>

#include <sys/wait.h>
#include <unistd.h>

#include "velmora_test/await_task.h"

using namespace velmora::app;
using velmora::test_support::awaitTask;

class TestWindowTrayHandlers : public QObject {
    Q_OBJECT

private:
    // Created in init and deleted in cleanup, so each slot starts with a new, hidden window.
    QMainWindow *m_window = nullptr;
    // Handed to the shortcut service in init; the tests advance it by hand instead of waiting on
    // real time.
    velmora::ManualClock m_clock;

    int attempts() const { return GlobalShortcutService::instance().reRegisterAttempts(); }
    // Moves the hot-key clock far enough for the next re-registration.
    void nextAttemptDue() { m_clock.shiftEpochMs(10 * 1000); }

private slots:
    void init()
    {
        m_window = new QMainWindow;
        velmora::engine::Engine::instance().setMainWindow(m_window);
        auto &shortcuts = GlobalShortcutService::instance();
        // resetForTesting brings the attempt count back to zero, which every attempts() comparison
        // relies on.
        shortcuts.resetForTesting();
        shortcuts.hotKeysEnabled = true;
        // A fixed start time keeps each slot's clock independent of the shifts made by earlier
        // slots.
        m_clock.setDateTime(QDateTime(QDate(2026, 3, 1), QTime(9, 0)));
        shortcuts.setClock(&m_clock);
        auto &share = ShareIntentService::instance();
        share.pendingShareData.reset();
        // Share state starts empty with navigation deferred; the slots that route content turn
        // deferNavigation off themselves.
        share.deferNavigation = true;
        share.shareInProgress = false;
    }

    void cleanup()
    {
        // appNavigatorKey is global, and the navigator it may point to lived on a finished slot's
        // stack, so it is cleared before the next slot.
        appNavigatorKey = nullptr;
        delete m_window;
    }

    void closingHides()
    {
        m_window->show();
        WindowHandler handler;
        awaitTask(handler.onWindowClose());
        QVERIFY(!m_window->isVisible());
    }

    void closeEventWithPreventionGoesThroughTheHandler()
    {
        WindowHandler handler;
        auto &wm = velmora::window::WindowManager::instance();
        // With prevent-close on, the window manager turns a close into a listener call, and the
        // handler answers it by hiding the window.
        awaitTask(wm.setPreventClose(true));
        wm.addListener(&handler);
        m_window->show();
        // close() returning false shows the close event was refused rather than accepted.
        QVERIFY(!m_window->close());
        QVERIFY(!m_window->isVisible());
        wm.removeListener(&handler);
        // Reset because the window manager is shared and would otherwise keep refusing closes in
        // later slots.
        awaitTask(wm.setPreventClose(false));
    }

    void focusReRegistersHotKeys()
    {
        WindowHandler handler;
        awaitTask(handler.onWindowFocus());
        QCOMPARE(attempts(), 1);
        // Focus changes in quick succession are cheap: no new attempt.
        awaitTask(handler.onWindowFocus());
        QCOMPARE(attempts(), 1);
        nextAttemptDue();
        // After the clock shift the third focus is allowed a second attempt.
        awaitTask(handler.onWindowFocus());
        QCOMPARE(attempts(), 2);
    }

    void focusWithPendingContentAndNoNavigatorRetriesOnceThenStops()
    {
        const QVariantMap content{{QStringLiteral("text"), QStringLiteral("hello")},
                                  {QStringLiteral("files"), QVariant()},
                                  {QStringLiteral("app"), QStringLiteral("Editor")},
                                  {QStringLiteral("fromShareSheet"), true}};
        ShareIntentService::instance().pendingShareData = content;
        QSignalSpy announced(&ShareIntentService::instance(), &ShareIntentService::shareDataStream);
        WindowHandler handler;
        // With no navigator set, focus retries once and then gives up: nothing is announced and
        // the content stays pending for a later focus.
        awaitTask(handler.onWindowFocus());
        QCOMPARE(announced.count(), 0);
        QCOMPARE(ShareIntentService::instance().pendingShareData, std::optional<QVariantMap>(content));
    }

    void focusTakesANavigatorThatAppearsDuringTheRetryWait()
    {
        const QVariantMap content{{QStringLiteral("text"), QStringLiteral("late")},
                                  {QStringLiteral("files"), QVariant()},
                                  {QStringLiteral("app"), QStringLiteral("Editor")},
                                  {QStringLiteral("fromShareSheet"), true}};
        auto &share = ShareIntentService::instance();
        share.pendingShareData = content;
        share.deferNavigation = false;
        velmora::ui::Navigator navigator;
        navigator.addRoute(QStringLiteral("/"), [](const QVariantMap &) { return new QWidget; });
        navigator.addRoute(QStringLiteral("/quick-share"), [](const QVariantMap &) { return new QWidget; });
        navigator.pushNamed(QStringLiteral("/"));

        WindowHandler handler;
        // The task is kept rather than awaited while it sits in its retry wait, so the navigator
        // can be set before it resumes.
        auto focus = handler.onWindowFocus(); // now waiting for its one retry
        QCOMPARE(navigator.currentRouteName(), QStringLiteral("/"));
        appNavigatorKey = &navigator;
        // On resuming, the retry finds the navigator, routes to the quick-share page and consumes
        // the pending content.
        awaitTask(std::move(focus));
        QCOMPARE(navigator.currentRouteName(), QStringLiteral("/quick-share"));
        QVERIFY(!share.pendingShareData);
    }

    void focusRoutesPendingContentThroughTheApplicationNavigator()
    {
        const QVariantMap content{{QStringLiteral("text"), QStringLiteral("hello")},
                                  {QStringLiteral("files"), QVariant()},
                                  {QStringLiteral("app"), QStringLiteral("Editor")},
                                  {QStringLiteral("fromShareSheet"), true}};
        velmora::ui::Navigator navigator;
        QVariantMap routedWith;
        navigator.addRoute(QStringLiteral("/"), [](const QVariantMap &) { return new QWidget; });
        // Captures the route arguments to check that the content is passed through unchanged.
        navigator.addRoute(QStringLiteral("/quick-share"), [&](const QVariantMap &args) {
            routedWith = args;
            return new QWidget;
        });
        navigator.pushNamed(QStringLiteral("/"));
        appNavigatorKey = &navigator;
        auto &share = ShareIntentService::instance();
        share.pendingShareData = content;
        // With deferral off, routing happens within the focus call itself.
        share.deferNavigation = false;
        QSignalSpy announced(&share, &ShareIntentService::shareDataStream);

        WindowHandler handler;
        awaitTask(handler.onWindowFocus());
        QCOMPARE(navigator.currentRouteName(), QStringLiteral("/quick-share"));
        QCOMPARE(routedWith, content);
        // The content is announced once on shareDataStream as well as routed, and shareInProgress
        // is left set.
        QCOMPARE(announced.count(), 1);
        QVERIFY(share.shareInProgress);
        QVERIFY(!share.pendingShareData);
    }

    void trayClickShowsAndFocusesTheHiddenWindow()
    {
        // Showing and then hiding gives a window that was mapped at 300x200; the tray click must
        // bring it back at that size.
        m_window->resize(300, 200);
        m_window->show();
        m_window->hide();
        TrayHandler handler;
        awaitTask(handler.onTrayIconMouseDown());
        QVERIFY(m_window->isVisible());
        QCOMPARE(m_window->size(), QSize(300, 200));
        QTRY_COMPARE(QApplication::activeWindow(), m_window);
        // A tray click also re-registers the hot keys, once.
        QCOMPARE(attempts(), 1);
    }

    void trayClickWithoutWindowStopsBeforeTheHotKeys()
    {
        // Without a main window the handler stops early, so no hot-key attempt is made.
        velmora::engine::Engine::instance().setMainWindow(nullptr);
        TrayHandler handler;
        awaitTask(handler.onTrayIconMouseDown());
        QCOMPARE(attempts(), 0);
    }

    void rightClickPopsTheMenuUpAndReRegisters()
    {
        auto &tray = velmora::tray::TrayManager::instance();
        // The probe reports a tray host so the menu can pop up on this platform; it is cleared at
        // the end because TrayManager is shared.
        tray.setAvailabilityProbe([] { return true; });
        tray.setContextMenu({velmora::tray::MenuItem{QStringLiteral("show"), QStringLiteral("Show Velmora")}});
        TrayHandler handler;
        awaitTask(handler.onTrayIconRightMouseDown());
        QVERIFY(tray.menu()->isVisible());
        // A right click only shows the menu and leaves the window hidden.
        QVERIFY(!m_window->isVisible());
        QCOMPARE(attempts(), 1);
        tray.menu()->hide();
        tray.setAvailabilityProbe({});
    }

    void menuShowAndOtherKeys()
    {
        TrayHandler handler;
        // The settings key does not show the window; the show key below does.
        awaitTask(handler.onTrayMenuItemClick({QStringLiteral("settings"), QStringLiteral("Settings")}));
        QVERIFY(!m_window->isVisible());
        awaitTask(handler.onTrayMenuItemClick({QStringLiteral("show"), QStringLiteral("Show Velmora")}));
        QVERIFY(m_window->isVisible());
        QTRY_COMPARE(QApplication::activeWindow(), m_window);
    }

    void menuExitEndsTheProcessAtOnceWithStatusZero()
    {
        // Exit ends the process, so it runs in a forked child while the parent checks how the
        // child ended.
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            TrayHandler handler;
            // With the window hidden and work pending, exit still ends it.
            QTimer::singleShot(0, [] { ::_exit(3); });
            // Status 3 would mean the call ran the event loop and fired the timer above before
            // ending; status 4 would mean it returned without ending; only the exit path's own
            // status 0 passes.
            auto task = handler.onTrayMenuItemClick({QStringLiteral("exit"), QStringLiteral("Exit Velmora")});
            ::_exit(4); // not reached when exit ended the process
        }
        int status = 0;
        // waitpid blocks until the child ends, and WIFEXITED rules out a death by signal before
        // the exit status is read.
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }

    // The tray step of the sequence when the copy cannot be written: the icon
    // still comes from the asset, and tool tip, menu and listener are set.
    void trayStepWithoutIconCopyStillSetsTheIconFromTheAsset()
    {
        QTemporaryDir dir;
        QFile blocker(dir.filePath(QStringLiteral("data")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        qputenv("XDG_DATA_HOME", QFile::encodeName(blocker.fileName())); // a file: no folder can be made
        // Confirms the copy really cannot be written before the tray step runs.
        QVERIFY(!TrayIconLoader::ensureTrayIconOnDisk());

        auto &tray = velmora::tray::TrayManager::instance();
        tray.setAvailabilityProbe([] { return true; });
        // setUpTray falls back to the asset path for the icon when no copy exists on disk.
        setUpTray();
        QCOMPARE(tray.iconPath(), TrayIconLoader::assetPath());
        QCOMPARE(tray.toolTip(), QStringLiteral("Velmora"));
        const QList<QAction *> actions = tray.menu()->actions();
        QCOMPARE(actions.size(), 2);
        QCOMPARE(actions.at(0)->text(), QStringLiteral("Show Velmora"));
        QCOMPARE(actions.at(1)->text(), QStringLiteral("Exit Velmora"));
        // Both the visible labels and the keys handed to the listener are checked.
        QCOMPARE(tray.menuItems().at(0).key, QStringLiteral("show"));
        QCOMPARE(tray.menuItems().at(1).key, QStringLiteral("exit"));
        // The tray listener is the TrayHandler: "show" brings the window up.
        actions.at(0)->trigger();
        QTRY_VERIFY(m_window->isVisible());
        tray.setAvailabilityProbe({});
        // Removed so that later code in this process uses the default data root again.
        qunsetenv("XDG_DATA_HOME");
    }
};

// QTEST_MAIN runs init before each slot above and cleanup after it.
QTEST_MAIN(TestWindowTrayHandlers)
#include "tst_window_tray_handlers.moc"
