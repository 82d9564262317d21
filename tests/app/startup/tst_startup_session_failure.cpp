/*
 * Runs the full start-up with a backend address that cannot work. The session service's failure
 * must be reported once as a crash report, while the sequence still mounts the normal application
 * root. Afterwards the service stays uninitialised with no user, its client accessor throws
 * velmora::Error, and the crash reporter has no user set.
 */
#include "platform/crash/crash_reporter.h"
#include "app/main.h"
#include "app/services/supabase_service.h"
#include "platform/backend/supabase_client.h"
#include "app/ui/velmora_app.h"

#include "platform/engine/engine.h"

#include <QApplication>
#include <QMainWindow>
#include <QtTest>

#include "velmora_test/await_task.h"
#include "startup_test_support.h"

using namespace velmora::app;
using velmora::test_support::awaitTask;

class TestStartupSessionFailure : public QObject {
    Q_OBJECT

private slots:
    void sessionServiceThatCannotStartIsReportedOnceAndTheAppStillMounts()
    {
        // The backend URL of the build, overridden by one that cannot work.
        qputenv("VELMORA_BACKEND_URL", "not a backend address");
        // A key is set so that the start-up failure comes from the address, not from a missing
        // key.
        qputenv("VELMORA_ANON_KEY", "anon-key-of-the-test");
        velmora::testing::CrashReports reports;
        reports.install();
        QMainWindow window;
        velmora::engine::Engine::instance().setMainWindow(&window);

        awaitTask(initAndRunApp({QStringLiteral("/usr/bin/velmora")}));

        QVERIFY(qobject_cast<VelmoraApp *>(mountedRoot()));
        // Exactly one report: the session failure, and no report from the remaining steps.
        QCOMPARE(reports.messages.size(), 1);
        QVERIFY(!SupabaseService::instance().isInitialized());
        QVERIFY(!SupabaseService::instance().currentUser());
        QVERIFY_THROWS_EXCEPTION(velmora::Error, SupabaseService::instance().client());
        QVERIFY(!velmora::crash::CrashReporter::instance().user());
        velmora::engine::Engine::instance().setMainWindow(nullptr);
        window.setCentralWidget(nullptr);
    }
};

QTEST_MAIN(TestStartupSessionFailure)
#include "tst_startup_session_failure.moc"
