#include "app/main.h"
#include "platform/prefs/preferences.h"
#include "app/services/global_shortcut_service.h"
#include "app/ui/velmora_app.h"

#include "platform/engine/engine.h"

#include <QScreen>
#include <QApplication>
#include <QMainWindow>
#include <QtTest>

#include "velmora_test/await_task.h"

using namespace velmora::app;
using velmora::test_support::awaitTask;

class TestStartupMinimized : public QObject {
    Q_OBJECT

private slots:
    void windowIsPreparedButNeitherShownNorFocused()
    {
        QMainWindow window;
        velmora::engine::Engine::instance().setMainWindow(&window);
        // Hot keys on, before and after the service reads its settings.
        GlobalShortcutService::instance().hotKeysEnabled = true;
        velmora::Preferences::instance().setValue(QString::fromLatin1(velmora::Preferences::kGlobalShortcutEnabled), true);
        // The session service needs a key to start; no request goes out.
        qputenv("VELMORA_ANON_KEY", "anon-key-of-the-test");

        awaitTask(initAndRunApp({QStringLiteral("/usr/bin/velmora"), QStringLiteral("--minimized")}));
        QVERIFY(qobject_cast<VelmoraApp *>(mountedRoot()));

        // The ready step still re-registers the hot keys ...
        QTRY_COMPARE(GlobalShortcutService::instance().reRegisterAttempts(), 1);
        // ... after preparing the window, which stays unmapped.
        // 1280x800, or less where the screen's free area is smaller.
        QCOMPARE(window.size(), QSize(1280, 800).boundedTo(window.screen()->availableGeometry().size()));
        QCOMPARE(window.windowTitle(), QStringLiteral("Velmora"));
        QVERIFY(!window.isVisible());
        QVERIFY(QApplication::activeWindow() != &window);
        velmora::engine::Engine::instance().setMainWindow(nullptr);
        window.setCentralWidget(nullptr);
    }
};

QTEST_MAIN(TestStartupMinimized)
#include "tst_startup_minimized.moc"
