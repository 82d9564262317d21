// The freedesktop notifier against a notification server on the test's own
// session bus: what Notify is sent, the id the server gives, a click routed
// back to the payload, a closed notification forgotten, and a bus without a
// notification server.

#include "platform/notifications/freedesktop_notifier.h"

#include "../../support/velmora_test/await_task.h"
#include "../../support/velmora_test/fake_notification_server.h"

#include <QSignalSpy>
#include <QTest>

using velmora::notifications::FreedesktopNotifier;
using velmora::test_support::awaitTask;
using velmora::test_support::FakeNotificationServer;

class TestFreedesktopNotifier : public QObject {
    Q_OBJECT

private slots:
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
