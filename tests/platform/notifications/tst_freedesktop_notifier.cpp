// The freedesktop notifier against a notification server on the test's own
// session bus: what Notify is sent, the id the server gives, a click routed
// back to the payload, a closed notification forgotten, a bus without a
// notification server, and, on a bus daemon of the test's own, a bus that
// hangs while the notifier is made and signals from other programs.

#include "platform/notifications/freedesktop_notifier.h"

#include "../../support/velmora_test/await_task.h"
#include "../../support/velmora_test/fake_notification_server.h"
#include "velmora_test/bus_daemon.h"

#include <QDir>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using velmora::notifications::FreedesktopNotifier;
using velmora::test_support::awaitTask;
using velmora::test_support::BusDaemon;
using velmora::test_support::roundTrip;
using velmora::test_support::FakeNotificationServer;

class TestFreedesktopNotifier : public QObject {
    Q_OBJECT

private slots:
    // A bus that hangs right after the program connected (the daemon stopped)
    // does not hold the thread that makes the notifier: a zero timer posted
    // before fires, and it is what lets the bus go on. Once it does, the
    // notification server's click and close come through, and the same
    // signals for the same id from another program on the bus are ignored.
    void aHangingBusDoesNotHoldTheNotifierAndOnlyItsServerIsHeard()
    {
        BusDaemon daemon(QStringLiteral("unix:tmpdir=") + QDir::tempPath());
        if (daemon.address().isEmpty())
            QSKIP("no dbus-daemon to start");
        FakeNotificationServer server(daemon.connect(QStringLiteral("hanging-server")));
        QVERIFY(server.registerOnBus());
        const QDBusConnection other = daemon.connect(QStringLiteral("hanging-other"));
        const QDBusConnection bus = daemon.connect(QStringLiteral("hanging-client"));
        QVERIFY(other.isConnected() && bus.isConnected());

        daemon.freeze();
        bool turned = false;
        QTimer::singleShot(0, this, [&] {
            turned = true;
            daemon.thaw();
        });
        FreedesktopNotifier notifier(bus);
        QVERIFY(!turned);
        QTRY_VERIFY(turned);

        const auto first = awaitTask(notifier.notify(QStringLiteral("New Text"), QStringLiteral("From Ann"), QStringLiteral("first")));
        const auto second = awaitTask(notifier.notify(QStringLiteral("New File"), QStringLiteral("From Bo"), QStringLiteral("second")));
        QVERIFY(first && second);
        QSignalSpy clicked(&notifier, &FreedesktopNotifier::activated);

        FakeNotificationServer impostor(other);
        impostor.invoke(*first);
        impostor.closeNotification(*first);
        impostor.closeNotification(*second);
        roundTrip(other); // the impostor's signals reach the notifier before the server's
        server.invoke(*first);
        server.closeNotification(*second);
        QTRY_COMPARE(notifier.openCount(), 1);
        QCOMPARE(clicked.size(), 1);
        QCOMPARE(clicked.first().at(0).toUInt(), *first);
        QCOMPARE(clicked.first().at(1).toString(), QStringLiteral("first"));
    }

    // An id belongs to the server that gave it: a program that takes the
    // notification server's name over later cannot click or close it.
    void aNewOwnerOfTheNameCannotClickAnotherServersNotification()
    {
        BusDaemon daemon(QStringLiteral("unix:tmpdir=") + QDir::tempPath());
        if (daemon.address().isEmpty())
            QSKIP("no dbus-daemon to start");
        QDBusConnection firstBus = daemon.connect(QStringLiteral("owner-first"));
        FakeNotificationServer server(firstBus);
        QVERIFY(server.registerOnBus());
        FreedesktopNotifier notifier(daemon.connect(QStringLiteral("owner-client")));
        const auto id = awaitTask(notifier.notify(QStringLiteral("New Text"), QStringLiteral("From Ann"), QStringLiteral("p")));
        QVERIFY(id);
        QSignalSpy clicked(&notifier, &FreedesktopNotifier::activated);

        QVERIFY(firstBus.unregisterService(QStringLiteral("org.freedesktop.Notifications")));
        const QDBusConnection secondBus = daemon.connect(QStringLiteral("owner-second"));
        FakeNotificationServer successor(secondBus);
        QVERIFY(successor.registerOnBus());
        successor.invoke(*id);
        successor.closeNotification(*id);
        roundTrip(secondBus);
        server.closeNotification(*id); // the server that gave the id still may
        QTRY_COMPARE(notifier.openCount(), 0);
        QCOMPARE(clicked.size(), 0);
    }

    void withoutAServerNothingIsShown()
    {
        // Before the fake registers: nobody owns the name.
        FreedesktopNotifier notifier;
        QVERIFY(!awaitTask(notifier.serverInformation()));
        QVERIFY(!awaitTask(notifier.notify(QStringLiteral("t"), QStringLiteral("b"), QStringLiteral("p"))));
        QCOMPARE(notifier.openCount(), 0);
    }

    void notifyClickAndClose()
    {
        FakeNotificationServer server;
        QVERIFY(server.registerOnBus());
        FreedesktopNotifier notifier;
        const auto info = awaitTask(notifier.serverInformation());
        QVERIFY(info);
        QCOMPARE(info->name, QStringLiteral("fake-notifications"));

        const auto first = awaitTask(notifier.notify(QStringLiteral("New Text"), QStringLiteral("From Ann"), QStringLiteral(R"({"transferId":"a"})")));
        const auto second = awaitTask(notifier.notify(QStringLiteral("New File"), QStringLiteral("From Bo"), QStringLiteral(R"({"transferId":"b"})")));
        QVERIFY(first && second);
        QCOMPARE(server.calls.size(), 2);
        const auto &call = server.calls.first();
        QCOMPARE(call.appName, QStringLiteral("Velmora"));
        QCOMPARE(call.summary, QStringLiteral("New Text"));
        QCOMPARE(call.body, QStringLiteral("From Ann"));
        QCOMPARE(call.actions.value(0), QStringLiteral("default"));
        QCOMPARE(call.replacesId, 0u);
        // The ids are the server's.
        QCOMPARE(*first, server.calls[0].id);
        QCOMPARE(*second, server.calls[1].id);
        QCOMPARE(notifier.openCount(), 2);

        QSignalSpy clicked(&notifier, &FreedesktopNotifier::activated);
        server.invoke(*second);
        QTRY_COMPARE(clicked.size(), 1);
        QCOMPARE(clicked.first().at(0).toUInt(), *second);
        QCOMPARE(clicked.first().at(1).toString(), QStringLiteral(R"({"transferId":"b"})"));

        // Another action key, an unknown id and a closed notification open nothing.
        server.invoke(*first, QStringLiteral("other"));
        server.invoke(999);
        server.closeNotification(*first);
        QTRY_COMPARE(notifier.openCount(), 1);
        server.invoke(*first);
        server.invoke(*second);   // a marker: handled after the ones before it
        QTRY_COMPARE(clicked.size(), 2);
        QCOMPARE(clicked.last().at(0).toUInt(), *second);
    }

    // Names and texts from another computer reach the screen as written: a
    // server that reads markup in the body gets it escaped, one that does
    // not gets it unchanged. The title is never markup.
    void bodyIsEscapedForAServerThatReadsMarkup_data()
    {
        QTest::addColumn<QStringList>("capabilities");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("sent");
        const QString hostile = QStringLiteral("From Ann: <a href=\"file:///etc/passwd\">x</a> <img src=\"/dev/zero\"> <b>\'&\'</b>");
        QTest::newRow("body-markup") << QStringList{QStringLiteral("actions"), QStringLiteral("body"), QStringLiteral("body-markup")} << hostile
                                     << QStringLiteral("From Ann: &lt;a href=&quot;file:///etc/passwd&quot;&gt;x&lt;/a&gt; &lt;img src=&quot;/dev/zero&quot;&gt; "
                                                       "&lt;b&gt;&apos;&amp;&apos;&lt;/b&gt;");
        QTest::newRow("plain body") << QStringList{QStringLiteral("actions"), QStringLiteral("body")} << hostile << hostile;
        QTest::newRow("markup, nothing to escape") << QStringList{QStringLiteral("body-markup")} << QStringLiteral("From Ann: a.pdf")
                                                   << QStringLiteral("From Ann: a.pdf");
    }

    void bodyIsEscapedForAServerThatReadsMarkup()
    {
        QFETCH(QStringList, capabilities);
        QFETCH(QString, body);
        QFETCH(QString, sent);
        FakeNotificationServer server;
        server.capabilities = capabilities;
        QVERIFY(server.registerOnBus());
        FreedesktopNotifier notifier;
        QVERIFY(awaitTask(notifier.notify(QStringLiteral("<b>New File</b>"), body, QStringLiteral("{}"))));
        QCOMPARE(server.calls.size(), 1);
        QCOMPARE(server.calls[0].body, sent);
        QCOMPARE(server.calls[0].summary, QStringLiteral("<b>New File</b>"));
        QDBusConnection::sessionBus().unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        QDBusConnection::sessionBus().unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    }
};

QTEST_GUILESS_MAIN(TestFreedesktopNotifier)
#include "tst_freedesktop_notifier.moc"
