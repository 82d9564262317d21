// A hot key pressed anywhere on the desktop (xdotool under Xvfb) while the
// main window is hidden or minimised: "open_send" brings the window forward
// and selects the dashboard's send page, "open_app" only brings it forward.

#include "screen_test_support.h"

#include "app/services/global_shortcut_service.h"
#include "app/ui/screens/dashboard/dashboard_screen.h"
#include "platform/engine/engine.h"

#include "velmora_test/fake_hot_keys.h"

#include <QProcess>

using namespace velmora;
using namespace velmora::app;
using namespace screen_test;

namespace {

bool xdotool(const QStringList &args)
{
    return QProcess::execute(QStringLiteral("xdotool"), args) == 0;
}

} // namespace

class TestHotKeySendPage : public QObject {
    Q_OBJECT

    Backend m_backend;

    GlobalShortcutService &service() { return GlobalShortcutService::instance(); }

private slots:
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        m_backend.start();
        m_backend.signInFresh("hotkeys");
        velmora::test_support::clearHotKeyPreferences();
        awaitTask(service().initialize());
        QVERIFY(service().hotKeysAvailable());
        QVERIFY(awaitTask(service().setOpenAppShortcut(QStringLiteral("ctrl+alt+j"))));
        QVERIFY(awaitTask(service().setOpenSendShortcut(QStringLiteral("ctrl+alt+k"))));
        QVERIFY(awaitTask(service().setShortcutEnabled(QStringLiteral("open_app"), true)));
        QVERIFY(awaitTask(service().setShortcutEnabled(QStringLiteral("open_send"), true)));
        QVERIFY(awaitTask(service().setEnabled(true)));
    }

    void cleanupTestCase() { awaitTask(service().setEnabled(false)); }

    void openSendBringsTheWindowForwardOnTheSendPage()
    {
        Host host;
        engine::Engine::instance().setMainWindow(&host);
        host.navigator->pushReplacementNamed(QStringLiteral("/dashboard"));
        auto *dashboard = qobject_cast<DashboardScreen *>(host.navigator->currentPage());
        QVERIFY(dashboard);
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        dashboard->onTabChanged(0);
        QCOMPARE(dashboard->selectedIndex(), 0);

        // Closed to the tray: open_app shows it again, on the page it had.
        host.hide();
        QTRY_VERIFY(!host.isVisible());
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+j")}));
        QTRY_VERIFY(host.isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QCOMPARE(dashboard->selectedIndex(), 0);

        // Minimised: open_send restores it and selects the send page.
        host.showMinimized();
        QTRY_VERIFY(host.isMinimized());
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+k")}));
        QTRY_VERIFY(!host.isMinimized());
        QTRY_COMPARE(dashboard->selectedIndex(), 2);
        QVERIFY(host.isVisible());
        engine::Engine::instance().setMainWindow(nullptr);
    }
};

QTEST_MAIN(TestHotKeySendPage)
#include "tst_hot_key_send_page.moc"
