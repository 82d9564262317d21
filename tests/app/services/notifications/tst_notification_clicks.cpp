// What a click on a notification does: the payload read back, the entry it
// becomes, the copy action, the legacy colon form, the pending entry, and the
// main window brought forward. The 1 s and 300 ms pauses run on a manual clock.

#include "app/notifications/notification_payload.h"
#include "app/notifications/notification_service_desktop.h"
#include "app/services/notification_click_service.h"
#include "platform/engine/engine.h"

#include "../../../support/velmora_test/await_task.h"

#include <QApplication>
#include <QClipboard>
#include <QJsonDocument>
#include <QTest>
#include <QWidget>

using namespace velmora::app;
using velmora::test_support::awaitTask;

namespace {
QCoro::Task<void> flagWhenDone(QCoro::Task<void> task, bool *done)
{
    co_await task;
    *done = true;
}

QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}
} // namespace

class TestNotificationClicks : public QObject {
    Q_OBJECT

    velmora::ManualClock clock;
    QList<QVariantMap> opened;
    QMetaObject::Connection listening;

    NotificationClickService &clicks() { return NotificationClickService::instance(); }

    void listen()
    {
        listening = connect(&clicks(), &NotificationClickService::quickOpenStream, this, [this](const QVariantMap &e) { opened.append(e); });
    }

    // A click on a notification carrying `payload`, with the pauses passed.
    void click(const QString &payload)
    {
        bool done = false;
        auto handling = flagWhenDone(NotificationServiceDesktop::instance().handleNotificationResponse(payload), &done);
        clock.advance(NotificationServiceDesktop::kClickDelayMs);
        // Bringing the window forward may take turns of the event loop
        // before the 300 ms pause is set.
        QVERIFY(QTest::qWaitFor([&] { return done || clock.pending() > 0; }, 5000));
        clock.advance(300);
        awaitTask(std::move(handling), 5000);
    }

private slots:
    void initTestCase()
    {
        clicks().setClock(&clock);
        NotificationServiceDesktop::instance().setClock(&clock);
    }
    void init()
    {
        opened.clear();
        disconnect(listening);
        clicks().pendingNotification.reset();
        clicks().clickContext.clear();
    }

    void payloadReadsAndWritesItsKeysInOrder()
    {
        const auto p = NotificationPayload::fromMap(object(R"({"senderName":"Ann","kind":"text","textPayload":"hi","transferId":"t","content":null})"));
        QVERIFY(p);
        QVERIFY(!p->content);
        QCOMPARE(p->toQuickOpenJson(), QByteArray(R"({"transferId":"t","kind":"text","textPayload":"hi","senderName":"Ann","quick_open":true})"));
        QVERIFY(!NotificationPayload::fromMap(object(R"({"transferId":5})")));
        QCOMPARE(NotificationServiceDesktop::composePayload(QStringLiteral(R"({"quick_open":false,"a":1})"), std::nullopt),
                 QStringLiteral(R"({"a":1,"quick_open":true})"));
        QCOMPARE(NotificationServiceDesktop::composePayload(QStringLiteral("null"), std::nullopt), QStringLiteral("null"));
        QCOMPARE(NotificationServiceDesktop::composePayload(QStringLiteral("x:1:text"), std::nullopt), QStringLiteral("x:1:text"));
    }

    void entries_data()
    {
        QTest::addColumn<QString>("payload");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QVariant>("size");
        QTest::addColumn<QString>("displayInfo");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("isText");
        QTest::addColumn<QString>("kind");
        QTest::newRow("image, two names, sender and origin")
            << R"({"transferId":"t1","kind":"image","fileName":"a.png | b.png","senderName":"Ann","originDeviceId":"d","quick_open":true})"
            << "Image Transfer" << QVariant() << "From: Ann" << QStringList{"a.png", "b.png"} << false << "image";
        QTest::newRow("text of five characters, nobody named")
            << R"({"transferId":"t2","kind":"text","textPayload":"hello","quick_open":true})" << "Text Message" << QVariant(QStringLiteral("5 characters"))
            << "To: Someone" << QStringList{"hello"} << true << "text";
        QTest::newRow("unknown kind") << R"({"transferId":"t3","kind":"zip","fileName":"x,y\nz","quick_open":true})" << "Transfer" << QVariant()
                                      << "To: Someone" << QStringList{"x", "y", "z"} << false << "zip";
        QTest::newRow("no kind, no file") << R"({"transferId":"t4","quick_open":true})" << "Transfer" << QVariant() << "To: Someone"
                                          << QStringList{"1 file"} << false << "transfer";
        QTest::newRow("origin present but null still reads From") << R"({"transferId":"t5","kind":"link","originDeviceId":null,"quick_open":true})"
                                                                   << "Link Transfer" << QVariant() << "From: Someone" << QStringList{"1 file"} << false
                                                                   << "link";
    }
    void entries()
    {
        QFETCH(QString, payload);
        listen();
        click(payload);
        QCOMPARE(opened.size(), 1);
        const QVariantMap e = opened.first();
        QFETCH(QString, type);
        QFETCH(QVariant, size);
        QFETCH(QString, displayInfo);
        QFETCH(QStringList, lines);
        QFETCH(bool, isText);
        QFETCH(QString, kind);
        QCOMPARE(e.value(QStringLiteral("type")).toString(), type);
        // No invented size: a file transfer's size stays unknown.
        QCOMPARE(e.value(QStringLiteral("size")), size);
        QCOMPARE(e.value(QStringLiteral("display_info")).toString(), displayInfo);
        QCOMPARE(e.value(QStringLiteral("content_lines")).toStringList(), lines);
        QCOMPARE(e.value(QStringLiteral("is_text")).toBool(), isText);
        QCOMPARE(e.value(QStringLiteral("kind")).toString(), kind);
        QCOMPARE(e.value(QStringLiteral("status")).toString(), QStringLiteral("Completed"));
        QVERIFY(QDate::fromString(e.value(QStringLiteral("date")).toString(), QStringLiteral("dd/MM/yyyy")).isValid());
    }

    void payloadsThatOpenNothing_data()
    {
        QTest::addColumn<QString>("payload");
        QTest::newRow("empty") << "";
        QTest::newRow("null") << "null";
        QTest::newRow("a JSON array") << "[1,2]";
        QTest::newRow("invalid JSON") << "{nope";
        QTest::newRow("transfer id not a text") << R"({"transferId":7,"quick_open":true})";
        QTest::newRow("colon form of two fields") << "x:t9";
    }
    void payloadsThatOpenNothing()
    {
        QFETCH(QString, payload);
        listen();
        click(payload);
        QVERIFY(opened.isEmpty());
        QVERIFY(!clicks().pendingNotification);
    }

    void copyTextPutsTheTextOnTheClipboardAndOpensNothing()
    {
        listen();
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        click(QStringLiteral(R"({"action":"copy_text","textPayload":"the text","transferId":"t"})"));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("the text"));
        click(QStringLiteral(R"({"action":"copy_text","textPayload":"","transferId":"t"})"));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("the text"));
        QVERIFY(opened.isEmpty());
    }

    // The colon form: an entry without the window coming forward; it waits
    // until a context exists, then the dashboard's showPendingNotification emits it once.
    void colonFormWaitsForAViewAndIsEmittedOnce()
    {
        listen();
        click(QStringLiteral("x:t7:file::report.pdf"));
        QVERIFY(opened.isEmpty());
        QVERIFY(clicks().pendingNotification);
        QCOMPARE(clicks().pendingNotification->value(QStringLiteral("content_lines")).toStringList(), QStringList{QStringLiteral("report.pdf")});
        QCOMPARE(clicks().pendingNotification->value(QStringLiteral("display_info")).toString(), QStringLiteral("To: Someone"));
        QWidget dashboard;
        clicks().showPendingNotification(&dashboard);
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.first().value(QStringLiteral("id")).toString(), QStringLiteral("t7"));
        QCOMPARE(clicks().clickContext.data(), static_cast<QObject *>(&dashboard));
        clicks().showPendingNotification(&dashboard);
        QCOMPARE(opened.size(), 1);
    }

    // A quick open while nobody listens stays pending; the first dashboard gets it once.
    void quickOpenWithoutAListenerWaitsForTheDashboard()
    {
        click(QStringLiteral(R"({"transferId":"t8","kind":"text","textPayload":"x","quick_open":true})"));
        QVERIFY(clicks().pendingNotification);
        listen();
        QWidget dashboard;
        clicks().showPendingNotification(&dashboard);
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.first().value(QStringLiteral("id")).toString(), QStringLiteral("t8"));
        QVERIFY(!clicks().pendingNotification);
    }

    // The click brings a hidden (minimised start) main window forward before the entry goes out.
    void quickOpenShowsAndActivatesTheHiddenMainWindow()
    {
        QWidget window;
        velmora::engine::Engine::instance().setMainWindow(&window);
        QVERIFY(!window.isVisible());
        listen();
        auto handling = NotificationServiceDesktop::instance().handleNotificationResponse(QStringLiteral(R"({"transferId":"t9","quick_open":true})"));
        clock.advance(NotificationServiceDesktop::kClickDelayMs);
        QTRY_VERIFY(window.isVisible());
        QTRY_VERIFY(clock.pending() > 0);
        QVERIFY(opened.isEmpty());   // 300 ms after the window is shown
        clock.advance(300);
        awaitTask(std::move(handling), 5000);
        QCOMPARE(opened.size(), 1);
        velmora::engine::Engine::instance().setMainWindow(nullptr);
    }
};

QTEST_MAIN(TestNotificationClicks)
#include "tst_notification_clicks.moc"
