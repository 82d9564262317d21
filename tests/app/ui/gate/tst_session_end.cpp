// A session the server ends while the program shows signed-in pages: the
// next refused call ends the local session, every signed-in page and dialog
// goes, and the sign-in screen says that the session ended. Against the local
// backend, with the program's session and a second one of the same account.
// With the notification channel joined, the server's closing of that channel
// (or of its socket alone) is enough: no call of a page, and no periodic read
// (its timer runs on the manual clock, which the test never moves).

#include "velmora_test/await_task.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "signin_test_support.h"
#include "platform/ui/navigator.h"
#include "platform/ui/placeholder_view.h"
#include "app/notifications/notification_service_desktop.h"
#include "app/services/transfer_service.h"
#include "velmora_test/fake_notifier.h"
#include "app/ui/screens/login_screen.h"
#include "app/ui/velmora_app.h"
#include "platform/http/http_client.h"
#include "realtime/realtime_service.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QUuid>

#include <SQLiteCpp/Statement.h>

using namespace velmora;
using namespace velmora::app;
using velmora::test_support::awaitTask;
using namespace signin_test;

namespace {

enum class Ending { secondFactorElsewhere, signedOutEverywhere };

// How another computer of the account (or the server) ends this one's session.
enum class Elsewhere { passwordChanged, signedOutEverywhere, socketClosedOnly };

// How the realtime socket drops while the session stands.
enum class Drop { serverKnowsTheSession, checkCannotReachTheServer };

} // namespace

class TestSessionEnd : public QObject {
    Q_OBJECT

    Environment env;
    velmora::test_support::FakeNotifier notifier;
    SupabaseService &session() { return SupabaseService::instance(); }
    NotificationServiceDesktop &notifications() { return NotificationServiceDesktop::instance(); }

    // A registered computer signed in, its notification channel joined;
    // `email` is the account's address.
    // The poll the joined channel makes at once has ended (it answers one
    // row, which is shown and marked seen), and nothing else is asked: from
    // here on only the realtime socket can tell of the session's end.
    void signedInWithChannel(const char *prefix, QString &email)
    {
        email = env.confirmedAccount(prefix);
        notifier.shown.clear();
        velmora::server::EndpointFault caughtUp;
        caughtUp.status = 200;
        caughtUp.body = s(QStringLiteral(R"([{"id":"%1","title":"caught up","body":"b","data":null}])").arg(QUuid::createUuid().toString(QUuid::WithoutBraces)));
        caughtUp.times = 1;
        env.backend.server().testControl().setFault("POST /rest/v1/rpc/get_unseen_notifications", caughtUp);
        awaitTask(session().signInWithEmail(email, kPassword));
        awaitTask(DeviceService::instance().registerCurrentDevice(QColor(0xFF2196F3), QStringLiteral("computer"),
                                                                 QStringLiteral("Desk"), QStringLiteral("D")));
        QTRY_VERIFY(notifications().realtimeActive());
        QTRY_COMPARE(notifier.shown.size(), 1);
        QTRY_COMPARE(velmora::http::HttpClient::instance().activeRequests(), 0);
    }

    // Rows of a published table wait for delivery at the held gate, and the
    // server's ending of sessions waits behind them: the socket's close is
    // then the only sign the client gets.
    void holdDeliveries(const QString &email)
    {
        auto &control = env.backend.server().testControl();
        control.holdRealtimeDelivery(true);
        const auto device = awaitTask(DeviceService::instance().getDatabaseDeviceId());
        {
            auto lock = env.backend.server().lockDatabase();
            SQLite::Statement ins(env.backend.server().database(),
                                  "INSERT INTO realtime_notifications (id, user_id, device_id, title, body, seen) VALUES (?, ?, ?, 'T', 'B', 0)");
            ins.bind(1, s(QUuid::createUuid().toString(QUuid::WithoutBraces)));
            ins.bind(2, s(session().currentUser()->id()));
            ins.bind(3, s(device.value_or(QString())));
            ins.exec();
        }
        Q_UNUSED(email);
        QTRY_COMPARE(control.realtimeDeliveryWaiting(), 1);
    }

private slots:
    void initTestCase()
    {
        env.startSignedOut();
        notifications().setNotifier(&notifier);
        notifications().setClock(&env.clock);
        awaitTask(notifications().initialize());
    }

    void cleanup()
    {
        env.backend.server().testControl().holdRealtimeDelivery(false);
        env.backend.server().testControl().clearAll();
        if (session().currentUser())
            awaitTask(session().signOut());
    }

    void endedSessionLandsOnTheSignInScreen_data()
    {
        QTest::addColumn<Ending>("ending");
        QTest::newRow("second factor elsewhere") << Ending::secondFactorElsewhere;
        QTest::newRow("signed out everywhere") << Ending::signedOutEverywhere;
    }

    void endedSessionLandsOnTheSignInScreen()
    {
        QFETCH(Ending, ending);
        const QString email = env.confirmedAccount("ended");
        awaitTask(session().signInWithEmail(email, kPassword));
        // A registered computer: the gate does not ask it for the second factor.
        awaitTask(DeviceService::instance().registerCurrentDevice(QColor(0xFF2196F3), QStringLiteral("computer"),
                                                                 QStringLiteral("Desk"), QStringLiteral("D")));

        VelmoraApp app;
        app.resize(1000, 700);
        app.show();
        ui::Navigator *nav = app.navigator();
        nav->push(new ui::PlaceholderView(QStringLiteral("Dashboard"), QStringLiteral("/dashboard")), QStringLiteral("/dashboard"));
        QPointer<dialogs::ModalDialog> dialog = dialogs::ModalDialog::open(nav->currentPage(), new QLabel(QStringLiteral("details")));
        QVERIFY(!dialog->isClosed());

        // Another computer of the account ends this one's session.
        if (ending == Ending::secondFactorElsewhere) {
            env.addAuthenticator(email);
        } else {
            const auto other = env.backend.signIn(s(email), s(kPassword));
            QCOMPARE(env.backend.http().request("POST", "/auth/v1/logout?scope=global", {}, env.backend.headers(other["access_token"])).status, 204);
        }
        QCOMPARE(nav->currentRouteName(), QStringLiteral("/dashboard"));

        // The next call of any page is refused: no empty dashboard is left.
        try {
            awaitTask(TransferService::fetchTransactionsWithUsage(10, 0));
        } catch (const std::exception &) {
        }
        QTRY_COMPARE(nav->currentRouteName(), QStringLiteral("/login"));
        QCOMPARE(nav->depth(), 1);
        QVERIFY(!session().currentUser());
        QTRY_VERIFY(dialog.isNull() || dialog->isClosed());
        auto *login = qobject_cast<LoginScreen *>(nav->currentPage());
        QVERIFY(login);
        QCOMPARE(login->errorMessage().value_or(QString()), l10n::t("client_custom.login.session_ended"));
        QCOMPARE(login->findChild<QLabel *>(QStringLiteral("loginErrorText"))->text(), l10n::t("client_custom.login.session_ended"));
        QVERIFY(login->findChild<QWidget *>(QStringLiteral("loginErrorBanner"))->isVisibleTo(login));
    }

    // The server closes the ended session's notification channel (a
    // `system` error naming the ended session, then the channel's close) and
    // its socket: the session is confirmed at once and the sign-in screen
    // comes with the line, without any call of a page or periodic read.
    void endedElsewhereLeavesTheDashboardAtOnce_data()
    {
        QTest::addColumn<Elsewhere>("ending");
        QTest::newRow("password changed on another computer") << Elsewhere::passwordChanged;
        QTest::newRow("signed out everywhere on another computer") << Elsewhere::signedOutEverywhere;
        QTest::newRow("the socket's close is the only sign") << Elsewhere::socketClosedOnly;
    }

    void endedElsewhereLeavesTheDashboardAtOnce()
    {
        QFETCH(Elsewhere, ending);
        QString email;
        signedInWithChannel("channel", email);
        if (QTest::currentTestFailed())
            return;
        VelmoraApp app;
        app.resize(1000, 700);
        app.show();
        ui::Navigator *nav = app.navigator();
        nav->push(new ui::PlaceholderView(QStringLiteral("Dashboard"), QStringLiteral("/dashboard")), QStringLiteral("/dashboard"));
        // As the gate leaves it: the dashboard alone, no start-up page
        // beneath that could still ask the server something.
        nav->removeRoutesBelowTop([](const ui::RouteEntry &) { return true; });
        QCOMPARE(nav->depth(), 1);
        const qint64 clockBefore = env.clock.now();

        if (ending == Elsewhere::socketClosedOnly) {
            holdDeliveries(email);
            if (QTest::currentTestFailed())
                return;
        }
        const auto other = env.backend.signIn(s(email), s(kPassword));
        const auto headers = env.backend.headers(other["access_token"]);
        if (ending == Elsewhere::passwordChanged)
            QCOMPARE(env.backend.http().request("PUT", "/auth/v1/user", R"({"password":"another-horse-2"})", headers).status, 200);
        else
            QCOMPARE(env.backend.http().request("POST", "/auth/v1/logout?scope=global", {}, headers).status, 204);
        if (ending == Elsewhere::socketClosedOnly)
            QVERIFY(env.backend.server().realtime().dropAll() >= 1);

        QTRY_COMPARE(nav->currentRouteName(), QStringLiteral("/login"));
        QCOMPARE(nav->depth(), 1);
        QVERIFY(!session().currentUser());
        auto *login = qobject_cast<LoginScreen *>(nav->currentPage());
        QVERIFY(login);
        QCOMPARE(login->errorMessage().value_or(QString()), l10n::t("client_custom.login.session_ended"));
        // No timer of the program's own moved it: the clock stood still.
        QCOMPARE(env.clock.now(), clockBefore);
    }

    // A socket that drops while the session stands (the server restarting,
    // the network gone) signs nobody out: the check finds the session, or
    // cannot ask and keeps it; the channel comes back.
    void aDroppedSocketKeepsAStandingSession_data()
    {
        QTest::addColumn<Drop>("drop");
        QTest::newRow("the server knows the session") << Drop::serverKnowsTheSession;
        QTest::newRow("the check cannot reach the server") << Drop::checkCannotReachTheServer;
    }

    void aDroppedSocketKeepsAStandingSession()
    {
        QFETCH(Drop, drop);
        QString email;
        signedInWithChannel("dropped", email);
        if (QTest::currentTestFailed())
            return;
        VelmoraApp app;
        ui::Navigator *nav = app.navigator();
        nav->push(new ui::PlaceholderView(QStringLiteral("Dashboard"), QStringLiteral("/dashboard")), QStringLiteral("/dashboard"));
        nav->removeRoutesBelowTop([](const ui::RouteEntry &) { return true; });
        QSignalSpy ended(&session(), &SupabaseService::sessionEnded);
        if (drop == Drop::checkCannotReachTheServer) {
            velmora::server::EndpointFault unreachable;
            unreachable.dropConnection = true;
            env.backend.server().testControl().setFault("GET /auth/v1/user", unreachable);
        }
        const QString token = session().currentAccessToken().value_or(QString());
        QVERIFY(env.backend.server().realtime().dropAll() >= 1);
        QTRY_VERIFY(!notifications().realtimeActive());
        // Rejoined on a new socket, once the reconnect's delay has passed on the clock.
        QTRY_VERIFY((env.clock.advance(1000), notifications().realtimeActive()));
        // Joins the check the close started, if it still runs.
        QVERIFY(awaitTask(session().client().auth().confirmSession(token)));
        QTest::qWait(0);
        QVERIFY(session().currentUser());
        QCOMPARE(ended.count(), 0);
        QCOMPARE(nav->currentRouteName(), QStringLiteral("/dashboard"));
    }

    void ownSignOutShowsNoSessionEndNotice()
    {
        const QString email = env.confirmedAccount("own");
        awaitTask(session().signInWithEmail(email, kPassword));
        VelmoraApp app;
        ui::Navigator *nav = app.navigator();
        nav->push(new ui::PlaceholderView(QStringLiteral("Dashboard"), QStringLiteral("/dashboard")), QStringLiteral("/dashboard"));
        awaitTask(session().signOut());
        QTest::qWait(0);
        QCOMPARE(nav->currentRouteName(), QStringLiteral("/dashboard"));
    }
};

QTEST_MAIN(TestSessionEnd)
#include "tst_session_end.moc"
