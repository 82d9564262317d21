// The records of notifications (a row of either road, an in-app notice) and
// what a click on a notification does: the payload read back, the entry it
// becomes, the copy action, the legacy colon form, the pending entry, and the
// main window brought forward. The 1 s and 300 ms pauses run on a manual clock.

#include "app/notifications/notification_payload.h"
#include "app/notifications/notification_service_desktop.h"
#include "app/services/in_app_notification_service.h"
#include "app/services/notification_click_service.h"
#include "platform/engine/engine.h"

#include "../../../support/velmora_test/await_task.h"

#include <QApplication>
#include <QClipboard>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QWidget>

using namespace velmora::app;
using velmora::test_support::awaitTask;

namespace {
// Wraps a task so a test can poll for its end without awaiting it; `done` is written only after
// the inner task finishes, so the flag must outlive the wrapper, as it does in click.
QCoro::Task<void> flagWhenDone(QCoro::Task<void> task, bool *done)
{
    co_await task;
    *done = true;
}

// Invalid JSON or JSON that is not an object yields an empty QJsonObject, which the payload and
// row readers then refuse or read as missing fields.
QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}
} // namespace

// Both notification singletons share this test's manual clock, set once in initTestCase, so the
// click delay and the 300 ms pause elapse only when a test advances it.
class TestNotificationClicks : public QObject {
    Q_OBJECT

    velmora::ManualClock clock;
    // Entries emitted by quickOpenStream, collected only after listen() connected.
    QList<TransactionView> opened;
    // Kept so init can disconnect it; otherwise each listen() would add another connection and
    // entries would be collected more than once.
    QMetaObject::Connection listening;

    NotificationClickService &clicks() { return NotificationClickService::instance(); }

    void listen()
    {
        // Tests call this only when they want entries;
        // quickOpenWithoutAListenerWaitsForTheDashboard connects after its click to leave the
        // entry pending.
        listening = connect(&clicks(), &NotificationClickService::quickOpenStream, this, [this](const TransactionView &e) { opened.append(e); });
    }

    // A click on a notification carrying `payload`, with the pauses passed.
    void click(const QString &payload)
    {
        bool done = false;
        // Starts the handling without awaiting it, so the clock can be advanced while it waits on
        // its pauses.
        auto handling = flagWhenDone(NotificationServiceDesktop::instance().handleNotificationResponse(payload), &done);
        clock.advance(NotificationServiceDesktop::kClickDelayMs);
        // Bringing the window forward may take turns of the event loop
        // before the 300 ms pause is set.
        QVERIFY(QTest::qWaitFor([&] { return done || clock.pending() > 0; }, velmora::test_support::kWaitMs));
        clock.advance(300);
        // Any still-running handling must now finish within the test's wait limit.
        awaitTask(std::move(handling), velmora::test_support::kWaitMs);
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
        // A pending entry or context left by an earlier slot would otherwise be emitted by
        // showPendingNotification here.
        clicks().pendingNotification.reset();
        clicks().clickContext.clear();
    }

    void payloadReadsAndWritesItsKeysInOrder()
    {
        const auto p = NotificationPayload::fromMap(object(R"({"senderName":"Ann","kind":"text","textPayload":"hi","transferId":"t","content":null})"));
        QVERIFY(p);
        // A null content value reads as no content.
        QVERIFY(!p->content);
        // The quick-open text lists transferId, kind, textPayload and senderName in that order
        // whatever the input order, then appends "quick_open":true.
        QCOMPARE(p->toQuickOpenJson(), QByteArray(R"({"transferId":"t","kind":"text","textPayload":"hi","senderName":"Ann","quick_open":true})"));
        // A transferId that is not a text makes the whole payload unreadable.
        QVERIFY(!NotificationPayload::fromMap(object(R"({"transferId":5})")));
        QCOMPARE(NotificationServiceDesktop::composePayload(QStringLiteral(R"({"quick_open":false,"a":1})"), std::nullopt),
                 QStringLiteral(R"({"a":1,"quick_open":true})"));
        QCOMPARE(NotificationServiceDesktop::composePayload(QStringLiteral("null"), std::nullopt), QStringLiteral("null"));
        // The text "null" and the colon form are passed through unchanged.
        QCOMPARE(NotificationServiceDesktop::composePayload(QStringLiteral("x:1:text"), std::nullopt), QStringLiteral("x:1:text"));
    }

    // One row of `realtime_notifications` reads the same from either road:
    // the realtime insert (the whole row) and an element of the polled RPC's
    // array (its own selection of columns).
    void notificationRows_data()
    {
        QTest::addColumn<QString>("realtime");
        QTest::addColumn<QString>("polled");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<QString>("title");    // "-": none (the localised default)
        QTest::addColumn<QString>("payload");  // the payload's quick-open text; "-": none
        // The "extra" key is not carried into the payload, which keeps only the known keys plus
        // quick_open.
        const QString data = R"({"transferId":"t1","kind":"file","fileName":"a.pdf","senderName":"Ann","extra":1})";
        QTest::newRow("full row") << QStringLiteral(R"({"id":"n1","user_id":"u","device_id":"d","transfer_id":"t1","title":"New File","body":"B","data":%1,"seen":false,"created_at":"2026-01-01T00:00:00Z"})").arg(data)
                                  << QStringLiteral(R"({"id":"n1","title":"New File","body":"B","data":%1,"device_id":"d","transfer_id":"t1","created_at":"2026-01-01T00:00:00Z"})").arg(data)
                                  << true << "New File" << R"({"transferId":"t1","kind":"file","fileName":"a.pdf","senderName":"Ann","quick_open":true})";
        // Null title, body and data still give a readable row, with no title and no payload.
        QTest::newRow("nulls: default texts, no data") << R"({"id":"n2","title":null,"body":null,"data":null,"seen":false})" << R"({"id":"n2","title":null,"body":null,"data":null})"
                                                       << true << "-" << "-";
        // Data that is an object but not a readable payload leaves the row readable, only without
        // a payload.
        QTest::newRow("data that is no payload") << R"({"id":"n3","title":"T","data":{"transferId":7},"seen":false})" << R"({"id":"n3","title":"T","data":{"transferId":7}})"
                                                 << true << "T" << "-";
        // A wrongly typed id, title or data field makes the whole row unreadable.
        QTest::newRow("id not a text") << R"({"id":5,"title":"T","seen":false})" << R"({"id":5,"title":"T"})" << false << "" << "";
        QTest::newRow("title not a text") << R"({"id":"n4","title":1,"seen":false})" << R"({"id":"n4","title":1})" << false << "" << "";
        QTest::newRow("data not an object") << R"({"id":"n5","data":"x","seen":false})" << R"({"id":"n5","data":"x"})" << false << "" << "";
    }
    void notificationRows()
    {
        QFETCH(QString, realtime);
        QFETCH(QString, polled);
        QFETCH(bool, readable);
        QFETCH(QString, title);
        QFETCH(QString, payload);
        const auto live = NotificationRow::fromJson(object(realtime.toUtf8().constData()));
        // The polled form is wrapped in an array and read back as its one element, the way the RPC
        // answer delivers rows.
        const auto elements = QJsonDocument::fromJson("[" + polled.toUtf8() + "]").array();
        QCOMPARE(elements.size(), 1);
        const auto poll = NotificationRow::fromJson(elements.first().toObject());
        QCOMPARE(live.has_value(), readable);
        QCOMPARE(poll.has_value(), readable);
        if (!readable)
            return;
        // Both forms must yield equal rows, not only equal titles and payloads.
        QVERIFY(*live == *poll);
        QCOMPARE(live->title.value_or(QStringLiteral("-")), title);
        QCOMPARE(live->payload ? QString::fromUtf8(live->payload->toQuickOpenJson()) : QStringLiteral("-"), payload);
        QVERIFY(live->id);
    }

    // One in-app notice of the `nud` answer.
    void inAppNotices_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("title");
        // Colours are compared in their #AARRGGBB name, so "#FF9800" is read as fully opaque.
        QTest::addColumn<QString>("colour");   // "": none (the theme's primary colour)
        QTest::addColumn<bool>("read");
        QTest::addColumn<QString>("created");  // "": none
        QTest::newRow("full entry") << R"({"id":"a","title":"Hello","message":"M","icon":"gift","color":"#FF9800","is_read":true,"created_at":"2026-03-10T12:00:00Z"})"
                                    << "a" << "Hello" << "#ffff9800" << true << "2026-03-10T12:00:00Z";
        // A missing colour gets the default, unlike a present but unusable colour, which leaves
        // none.
        QTest::newRow("missing fields") << R"({"id":"b"})" << "b" << "" << "#ff3b82f6" << false << "";
        // A number id or title is turned into its text, and the text "true" reads as read; a
        // number colour or time is dropped.
        QTest::newRow("wrong types") << R"({"id":7,"title":5,"color":12,"is_read":"true","created_at":42})" << "7" << "5" << "" << true << "";
        QTest::newRow("unreadable time and colour") << R"({"id":"c","color":"red","created_at":"yesterday","is_read":0})" << "c" << "" << "" << false << "";
    }
    void inAppNotices()
    {
        QFETCH(QString, entry);
        QFETCH(QString, id);
        QFETCH(QString, title);
        QFETCH(QString, colour);
        QFETCH(bool, read);
        QFETCH(QString, created);
        const InAppNotificationRecord record = InAppNotificationRecord::fromJson(object(entry.toUtf8().constData()));
        QCOMPARE(record.id, id);
        QCOMPARE(record.title, title);
        QCOMPARE(record.color ? record.color->name(QColor::HexArgb) : QString(), colour);
        QCOMPARE(record.is_read, read);
        // Times are compared in UTC ISO form, so the check does not depend on the local time zone.
        QCOMPARE(record.created_at ? record.created_at->toUTC().toString(Qt::ISODate) : QString(), created);
    }

    void entries_data()
    {
        QTest::addColumn<QString>("payload");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("size");
        QTest::addColumn<QString>("displayInfo");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("isText");
        QTest::addColumn<QString>("kind");
        // The rows show the entry rules: the kind picks the type and a missing kind gives
        // "transfer"; file names split on " | ", commas and line breaks; no file name gives "1
        // file"; only text gets a size, counted in characters; "From:" appears when originDeviceId
        // is present, even as null.
        QTest::newRow("image, two names, sender and origin")
            << R"({"transferId":"t1","kind":"image","fileName":"a.png | b.png","senderName":"Ann","originDeviceId":"d","quick_open":true})"
            << "Image Transfer" << QString() << "From: Ann" << QStringList{"a.png", "b.png"} << false << "image";
        QTest::newRow("text of five characters, nobody named")
            << R"({"transferId":"t2","kind":"text","textPayload":"hello","quick_open":true})" << "Text Message" << QStringLiteral("5 characters")
            << "To: Someone" << QStringList{"hello"} << true << "text";
        QTest::newRow("unknown kind") << R"({"transferId":"t3","kind":"zip","fileName":"x,y\nz","quick_open":true})" << "Transfer" << QString()
                                      << "To: Someone" << QStringList{"x", "y", "z"} << false << "zip";
        QTest::newRow("no kind, no file") << R"({"transferId":"t4","quick_open":true})" << "Transfer" << QString() << "To: Someone"
                                          << QStringList{"1 file"} << false << "transfer";
        QTest::newRow("origin present but null still reads From") << R"({"transferId":"t5","kind":"link","originDeviceId":null,"quick_open":true})"
                                                                   << "Link Transfer" << QString() << "From: Someone" << QStringList{"1 file"} << false
                                                                   << "link";
    }
    void entries()
    {
        QFETCH(QString, payload);
        listen();
        click(payload);
        // Each of these payloads must yield exactly one entry through the full click path.
        QCOMPARE(opened.size(), 1);
        const TransactionView e = opened.first();
        QFETCH(QString, type);
        QFETCH(QString, size);
        QFETCH(QString, displayInfo);
        QFETCH(QStringList, lines);
        QFETCH(bool, isText);
        QFETCH(QString, kind);
        QCOMPARE(e.type, type);
        // No invented size: a file transfer's size stays unknown (a null text
        // in the table).
        QCOMPARE(e.size.has_value(), !size.isNull());
        QCOMPARE(e.size.value_or(QString()), size);
        QCOMPARE(e.display_info, displayInfo);
        QCOMPARE(e.content_lines, lines);
        QCOMPARE(e.is_text, isText);
        QCOMPARE(e.kind.value_or(QString()), kind);
        QCOMPARE(e.status, QStringLiteral("Completed"));
        // The date is today's in day/month/year form, so only its shape is checked.
        QVERIFY(QDate::fromString(e.date, QStringLiteral("dd/MM/yyyy")).isValid());
    }

    void payloadsThatOpenNothing_data()
    {
        QTest::addColumn<QString>("payload");
        QTest::newRow("empty") << "";
        QTest::newRow("null") << "null";
        QTest::newRow("a JSON array") << "[1,2]";
        QTest::newRow("invalid JSON") << "{nope";
        QTest::newRow("transfer id not a text") << R"({"transferId":7,"quick_open":true})";
        // Two colon-separated fields are too few, unlike the five-field form in
        // colonFormWaitsForAViewAndIsEmittedOnce.
        QTest::newRow("colon form of two fields") << "x:t9";
    }
    void payloadsThatOpenNothing()
    {
        QFETCH(QString, payload);
        listen();
        click(payload);
        QVERIFY(opened.isEmpty());
        // Nothing is left pending either, so no later dashboard would show it.
        QVERIFY(!clicks().pendingNotification);
    }

    void copyTextPutsTheTextOnTheClipboardAndOpensNothing()
    {
        listen();
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        click(QStringLiteral(R"({"action":"copy_text","textPayload":"the text","transferId":"t"})"));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("the text"));
        // An empty textPayload leaves the clipboard unchanged.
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
        // The last colon field, the file name, becomes the only content line; with no sender the
        // display reads "To: Someone".
        QCOMPARE(clicks().pendingNotification->content_lines, QStringList{QStringLiteral("report.pdf")});
        QCOMPARE(clicks().pendingNotification->display_info, QStringLiteral("To: Someone"));
        QWidget dashboard;
        clicks().showPendingNotification(&dashboard);
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.first().id, QStringLiteral("t7"));
        // Showing the pending entry records the given widget as the click context.
        QCOMPARE(clicks().clickContext.data(), static_cast<QObject *>(&dashboard));
        // The pending entry was used up, so a second call emits nothing.
        clicks().showPendingNotification(&dashboard);
        QCOMPARE(opened.size(), 1);
    }

    // A quick open while nobody listens stays pending; the first dashboard gets it once.
    void quickOpenWithoutAListenerWaitsForTheDashboard()
    {
        click(QStringLiteral(R"({"transferId":"t8","kind":"text","textPayload":"x","quick_open":true})"));
        // Nobody was connected, so the entry was kept pending instead of lost.
        QVERIFY(clicks().pendingNotification);
        listen();
        QWidget dashboard;
        clicks().showPendingNotification(&dashboard);
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.first().id, QStringLiteral("t8"));
        // Emitting it clears the pending entry.
        QVERIFY(!clicks().pendingNotification);
    }

    // The click brings a hidden (minimised start) main window forward before the entry goes out.
    void quickOpenShowsAndActivatesTheHiddenMainWindow()
    {
        QWidget window;
        // The window is registered with the engine but never shown, mirroring a start with the
        // window minimised.
        velmora::engine::Engine::instance().setMainWindow(&window);
        QVERIFY(!window.isVisible());
        listen();
        auto handling = NotificationServiceDesktop::instance().handleNotificationResponse(QStringLiteral(R"({"transferId":"t9","quick_open":true})"));
        clock.advance(NotificationServiceDesktop::kClickDelayMs);
        QTRY_VERIFY(window.isVisible());
        // The 300 ms pause is set only after the window was shown, which may take turns of the
        // event loop.
        QTRY_VERIFY(clock.pending() > 0);
        // The entry waits until the pause has passed.
        QVERIFY(opened.isEmpty());   // 300 ms after the window is shown
        clock.advance(300);
        awaitTask(std::move(handling), velmora::test_support::kWaitMs);
        QCOMPARE(opened.size(), 1);
        // Unregistered before the local widget is destroyed, so later slots never reach it.
        velmora::engine::Engine::instance().setMainWindow(nullptr);
    }
};

QTEST_MAIN(TestNotificationClicks)
#include "tst_notification_clicks.moc"
