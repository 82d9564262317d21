/*
 * Exercises the WindowManager singleton against the main window that the Engine singleton holds.
 * init gives Engine a fresh QMainWindow and registers a RecordingListener. cleanup unregisters the
 * listener, hands the window back to Engine, turns close prevention off and deletes the window.
 * Each WindowManager operation is a coroutine task that awaitTask drives to completion; a failed
 * task surfaces as a thrown velmora::Error. The tests cover failing without a main window,
 * applying WindowOptions before a callback, fitting the window to the screen's available area,
 * close prevention reported to listeners, activation reaching listeners, show/hide/restore, and
 * following a window handed to Engine later.
 */
#include "platform/engine/engine.h"
#include "platform/window/window_manager.h"

#include <QApplication>
#include <QMainWindow>
#include <QScreen>
#include <QtTest>

#include "velmora_test/await_task.h"

using velmora::test_support::awaitTask;
using namespace velmora::window;
using velmora::engine::Engine;

namespace {

// Counts the calls to each hook; each coroutine finishes at once after incrementing its count, so
// the counts can be checked straight after the triggering event.
class RecordingListener : public WindowListener {
public:
    int closes = 0;
    int focuses = 0;
    QCoro::Task<void> onWindowClose() override
    {
        ++closes;
        co_return;
    }
    QCoro::Task<void> onWindowFocus() override
    {
        ++focuses;
        co_return;
    }
};

} // namespace

class TestWindowManager : public QObject {
    Q_OBJECT

private:
    QMainWindow *m_window = nullptr;
    // Held by value, so the listener's address stays the same across tests and the same pointer
    // can be added and removed each time.
    RecordingListener m_listener;

private slots:
    void init()
    {
        m_window = new QMainWindow;
        Engine::instance().setMainWindow(m_window);
        // Assigning a fresh listener resets both counts to zero before the listener is registered
        // again.
        m_listener = RecordingListener();
        WindowManager::instance().addListener(&m_listener);
    }

    void cleanup()
    {
        WindowManager::instance().removeListener(&m_listener);
        // Restores the window before setPreventClose, which throws when Engine has no main window;
        // some tests clear the window or swap it.
        Engine::instance().setMainWindow(m_window);
        awaitTask(WindowManager::instance().setPreventClose(false));
        // Deleted only after close prevention is off and the window has been handed back to
        // Engine.
        delete m_window;
        m_window = nullptr;
    }

    void operationsWithoutMainWindowFail()
    {
        Engine::instance().setMainWindow(nullptr);
        // With no main window, each of the three tasks throws velmora::Error when awaited.
        QVERIFY_THROWS_EXCEPTION(velmora::Error, awaitTask(WindowManager::instance().ensureInitialized()));
        QVERIFY_THROWS_EXCEPTION(velmora::Error, awaitTask(WindowManager::instance().show()));
        QVERIFY_THROWS_EXCEPTION(velmora::Error, awaitTask(WindowManager::instance().setPreventClose(true)));
    }

    void readyToShowAppliesOptionsThenRunsCallback()
    {
        WindowOptions options;
        options.size = QSize(1280, 800);
        options.center = true;
        options.backgroundColor = QColor::fromRgba(0xFF1E293B);
        options.title = QStringLiteral("Velmora");

        QSize sizeSeenByCallback;
        int callbacks = 0;
        // The callback records the window's size, so the test can tell whether the options were
        // applied before the callback ran.
        auto task = WindowManager::instance().waitUntilReadyToShow(options, [&]() -> QCoro::Task<void> {
            ++callbacks;
            sizeSeenByCallback = m_window->size();
            co_return;
        });
        // Nothing happens before the event loop takes over.
        QCOMPARE(callbacks, 0);
        QVERIFY(m_window->windowTitle().isEmpty());

        awaitTask(std::move(task));
        QCOMPARE(callbacks, 1);
        // 1280 x 800, or less on a smaller screen (the test platform's is 800 x 600).
        const QSize fitted = QSize(1280, 800).boundedTo(m_window->screen()->availableGeometry().size());
        // The callback already sees the fitted size: on an 800 x 600 area, 1280 x 800 bounded
        // becomes 800 x 600.
        QCOMPARE(sizeSeenByCallback, fitted);
        QCOMPARE(m_window->size(), fitted);
        QCOMPARE(m_window->windowTitle(), QStringLiteral("Velmora"));
        QCOMPARE(m_window->palette().color(QPalette::Window).rgba(), 0xFF1E293Bu);
        // The Window palette colour is painted only when the window fills its own background.
        QVERIFY(m_window->autoFillBackground());
        const QRect available = m_window->screen()->availableGeometry();
        const QRect placed(m_window->pos(), m_window->size());
        // A tolerance of 1 px allows for the integer rounding in QRect::center on odd widths.
        QVERIFY2(qAbs(placed.center().x() - available.center().x()) <= 1
                     && qAbs(placed.center().y() - available.center().y()) <= 1,
                 qPrintable(QStringLiteral("window centre %1,%2 vs screen centre %3,%4")
                                .arg(placed.center().x()).arg(placed.center().y())
                                .arg(available.center().x()).arg(available.center().y())));
        // Preparing the window does not show it.
        QVERIFY(!m_window->isVisible());
    }

    // The first window fits the screen's available area, whatever size was
    // asked for: nothing of it (the sidebar's last entries) lies off-screen.
    void firstWindowFitsTheAvailableArea_data()
    {
        QTest::addColumn<QSize>("asked");
        QTest::newRow("the program's 1280 x 800") << QSize(1280, 800);
        // Clamped to the available area in both directions.
        QTest::newRow("larger than any screen") << QSize(10000, 8000);
        // Already fits, so it keeps its asked size.
        QTest::newRow("small") << QSize(400, 300);
    }

    void firstWindowFitsTheAvailableArea()
    {
        QFETCH(QSize, asked);
        WindowOptions options;
        options.size = asked;
        options.center = true;
        awaitTask(WindowManager::instance().waitUntilReadyToShow(options, {}));
        const QRect available = m_window->screen()->availableGeometry();
        const auto placement = [&available](const QRect &placed) {
            return QStringLiteral("window %1,%2 %3x%4 in %5x%6")
                .arg(placed.x()).arg(placed.y()).arg(placed.width()).arg(placed.height())
                .arg(available.width()).arg(available.height());
        };
        const QRect placed(m_window->pos(), m_window->size());
        // Before the window is shown, the client rectangle (position plus size) must lie wholly
        // inside the available area.
        QVERIFY2(available.contains(placed), qPrintable(placement(placed)));
        QCOMPARE(m_window->size(), asked.boundedTo(available.size()));

        // Shown, the window gets its frame (title bar and borders; the test
        // platform's are 2 px on every side), unknown when the size was set:
        // the frame too ends inside the area, as large as fits.
        awaitTask(WindowManager::instance().show());
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        // Showing the window must add a frame, otherwise the frame checks below would prove
        // nothing.
        QVERIFY(m_window->frameGeometry() != m_window->geometry());
        // QTRY keeps the event loop running, since the frame can be placed after the window is
        // exposed.
        QTRY_VERIFY2(available.contains(m_window->frameGeometry()), qPrintable(placement(m_window->frameGeometry())));
        const QMargins frame(2, 2, 2, 2);
        // With a 2 px frame, 400 x 300 grows to 404 x 304 and still fits; 10000 x 8000 grows and
        // is then clamped to the area's size.
        QCOMPARE(m_window->frameGeometry().size(), asked.grownBy(frame).boundedTo(available.size()));
    }

    void closePreventionHidesNothingAndTellsListeners()
    {
        m_window->show();
        awaitTask(WindowManager::instance().setPreventClose(true));
        // While prevention is on, close() returns false, the window stays visible and each
        // listener's onWindowClose runs once.
        QVERIFY(!m_window->close());
        QVERIFY(m_window->isVisible());
        QCOMPARE(m_listener.closes, 1);

        awaitTask(WindowManager::instance().setPreventClose(false));
        // Once prevention is off, the window closes normally and the listener is not called again.
        QVERIFY(m_window->close());
        QVERIFY(!m_window->isVisible());
        QCOMPARE(m_listener.closes, 1);
    }

    void activationReachesFocusListener()
    {
        // Without ensureInitialized the manager would not be watching the window, so the
        // activation would reach no listener.
        awaitTask(WindowManager::instance().ensureInitialized());
        QEvent activate(QEvent::WindowActivate);
        // sendEvent delivers synchronously, so the count can be checked on the next line.
        QCoreApplication::sendEvent(m_window, &activate);
        QCOMPARE(m_listener.focuses, 1);
        // Other events are not handled.
        QEvent deactivate(QEvent::WindowDeactivate);
        QCoreApplication::sendEvent(m_window, &deactivate);
        QCOMPARE(m_listener.focuses, 1);
        QCOMPARE(m_listener.closes, 0);
    }

    void listenerRemovedGetsNothing()
    {
        awaitTask(WindowManager::instance().ensureInitialized());
        // The listener is removed before the event is sent.
        WindowManager::instance().removeListener(&m_listener);
        QEvent activate(QEvent::WindowActivate);
        QCoreApplication::sendEvent(m_window, &activate);
        QCOMPARE(m_listener.focuses, 0);
    }

    void showHideRestoreAndMinimised()
    {
        auto &wm = WindowManager::instance();
        awaitTask(wm.show());
        QVERIFY(m_window->isVisible());
        QVERIFY(!wm.isMinimized());

        awaitTask(wm.hide());
        QVERIFY(!m_window->isVisible());
        QVERIFY(!wm.isVisible());

        // The window is minimised directly; isMinimized must read the window's own state.
        m_window->showMinimized();
        QVERIFY(wm.isMinimized());
        awaitTask(wm.restore());
        QVERIFY(!wm.isMinimized());
        QVERIFY(m_window->isVisible());

        // show() brings a minimised window back as well.
        m_window->showMinimized();
        QVERIFY(wm.isMinimized());
        awaitTask(wm.show());
        QVERIFY(!wm.isMinimized());
    }

    void followsTheEnginesCurrentWindow()
    {
        // A window handed over later replaces the one watched before.
        awaitTask(WindowManager::instance().setPreventClose(true));
        // Prevention is already on; once Engine holds the second window, ensureInitialized moves
        // the watching to it, and prevention applies there.
        auto *second = new QMainWindow;
        Engine::instance().setMainWindow(second);
        awaitTask(WindowManager::instance().ensureInitialized());
        second->show();
        QVERIFY(!second->close());
        QCOMPARE(m_listener.closes, 1);
        // The earlier window is no longer watched.
        m_window->show();
        QVERIFY(m_window->close());
        QCOMPARE(m_listener.closes, 1);
        // The window is handed back to Engine before the second one is deleted, so Engine no
        // longer holds the second window when it is destroyed.
        Engine::instance().setMainWindow(m_window);
        delete second;
    }
};

QTEST_MAIN(TestWindowManager)
#include "tst_window_manager.moc"
