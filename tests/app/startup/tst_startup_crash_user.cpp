// The crash-report user through a real start-up: a session restored at start
// sets it, a sign-out clears it, and the next sign-in (another account) sets
// the new user. The session service talks to the local backend in-process.

#include "app/main.h"
#include "app/services/supabase_service.h"
#include "platform/crash/crash_reporter.h"
#include "platform/engine/engine.h"

#include "velmora_test/backend_session_support.h"
#include "velmora_test/await_task.h"
#include "startup_test_support.h"

#include <QMainWindow>
#include <QtTest>

using namespace velmora;
using namespace velmora::app;
using velmora::test_support::kPassword;
using velmora::test_support::q;
using velmora::test_support::s;
using velmora::test_support::awaitTask;

class TestStartupCrashUser : public QObject {
    Q_OBJECT

    velmora::test_support::BackendSession env;

    // The crash-report user as (id, e-mail), or empty when none is set.
    static QStringList crashUser()
    {
        const auto user = crash::CrashReporter::instance().user();
        if (!user)
            return {};
        return {user->id, user->email};
    }

private slots:
    void followsTheSignInsFromStartUp()
    {
        velmora::testing::CrashReports reports;
        reports.install();
        env.backend.start([](velmora::server::ServerOptions &o) { o.quiet = true; });

        // An earlier run signed in and left its session in the store.
        const QString storeFile = env.newStoreFile();
        const QString first = q(env.backend.uniqueEmail("crash-first"));
        env.backend.signUp(s(first), s(kPassword));
        QString firstId;
        {
            SupabaseService earlier(env.sessionOptions(storeFile));
            awaitTask(earlier.initialize());
            awaitTask(earlier.signInWithEmail(first, kPassword));
            firstId = earlier.currentUser()->id();
        }
        QVERIFY(!firstId.isEmpty());
        QVERIFY(!crash::CrashReporter::instance().user());

        // This run restores it during start-up.
        SupabaseService::instance().configure(env.sessionOptions(storeFile));
        QMainWindow window;
        engine::Engine::instance().setMainWindow(&window);
        awaitTask(initAndRunApp({QStringLiteral("/usr/bin/velmora"), QStringLiteral("--minimized")}));
        QVERIFY2(reports.messages.isEmpty(), qPrintable(reports.messages.join(QLatin1Char('|'))));
        QCOMPARE(crashUser(), (QStringList{firstId, first}));

        auto &session = SupabaseService::instance();
        awaitTask(session.signOut());
        QTRY_COMPARE(crashUser(), QStringList());

        const QString second = q(env.backend.uniqueEmail("crash-second"));
        env.backend.signUp(s(second), s(kPassword));
        awaitTask(session.signInWithEmail(second, kPassword));
        QVERIFY(session.currentUser());
        const QString secondId = session.currentUser()->id();
        QVERIFY(secondId != firstId);
        QTRY_COMPARE(crashUser(), (QStringList{secondId, second}));

        engine::Engine::instance().setMainWindow(nullptr);
        window.setCentralWidget(nullptr);
    }
};

QTEST_MAIN(TestStartupCrashUser)
#include "tst_startup_crash_user.moc"
