// The desktop notification service end to end: this process is the receiving
// computer (session, device and notification services against the local
// backend in-process, a recording notifier); the sending computer of the same
// account calls the backend over HTTP as its own client would. The poll
// timer, the click pause and the realtime client's reconnect and rejoin
// delays run on the manual clock.

#include "app/notifications/notification_service_desktop.h"
#include "app/services/device_service.h"
#include "app/services/notification_click_service.h"
#include "app/services/supabase_service.h"
#include "app/services/transfer_service.h"
#include "platform/device/machine_info.h"
#include "realtime/realtime_service.h"
#include "db/sql_values.h"

#include "../../../support/velmora_test/await_task.h"
#include "../../../support/velmora_test/backend_session_support.h"
#include "../../../support/velmora_test/fake_notifier.h"

#include <SQLiteCpp/Statement.h>

#include <QClipboard>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <QUuid>

using namespace velmora::app;
using velmora::test_support::awaitTask;
using velmora::test_support::kPassword;
using velmora::test_support::q;
using velmora::test_support::s;
using json = nlohmann::json;

namespace {

// The other computer of an account: its own device row, the account's token.
struct Sender {
    std::string token;
    std::string hardwareId;
};

} // namespace

class TestNotificationService : public QObject {
    Q_OBJECT

    velmora::test_support::BackendSession env;
    velmora::test_support::FakeNotifier notifier;
    QTemporaryDir root;
    QString thisDevice;   // this computer's devices row id (current account)
    Sender sender;
    std::string senderName;

    NotificationServiceDesktop &service() { return NotificationServiceDesktop::instance(); }

    // A confirmed account signed in here, this computer registered for it,
    // and its other computer; answers the e-mail.
    std::string signInAccount(const std::string &prefix)
    {
        const std::string email = env.backend.uniqueEmail(prefix);
        env.backend.signUp(email, s(kPassword), {{"first_name", prefix}});
        awaitTask(SupabaseService::instance().signInWithEmail(q(email), kPassword));
        awaitTask(DeviceService::instance().registerCurrentDevice(QColor(Qt::blue), QStringLiteral("laptop"), QStringLiteral("Here"), QStringLiteral("HER")));
        thisDevice = *awaitTask(DeviceService::instance().getDatabaseDeviceId());
        const auto session = env.backend.signIn(email, s(kPassword));
        sender.token = session["access_token"].get<std::string>();
        sender.hardwareId = "hw-sender-" + prefix;
        senderName = prefix;
        const auto uid = session["user"]["id"].get<std::string>();
        auto lock = env.backend.server().lockDatabase();
        SQLite::Statement ins(env.backend.server().database(),
                              "INSERT INTO devices (user_id, device_id, name, color, created_at) VALUES (?, ?, 'There', 'ff4caf50', '2020-01-01T00:00:00.000000+00:00')");
        ins.bind(1, uid);
        ins.bind(2, sender.hardwareId);
        ins.exec();
        return email;
    }

    velmora::server::testing::HttpResult call(const std::string &function, const json &body)
    {
        return env.backend.http().request("POST", "/functions/v1/" + function, body.dump(),
                                          {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + sender.token}});
    }

    // A text transfer from the other computer to `target`, with its notification, as the sending client sends them.
    std::string send(const std::string &target, const std::string &text = "hello there")
    {
        const json transfer = {{"kind", "text"}, {"text_payload", text}, {"file_name", nullptr}, {"file_url", nullptr}, {"file_size", 0},
                               {"mime_type", "text/plain"}, {"r2_key", nullptr}, {"target_device_ids", {target}}, {"origin_device_id", sender.hardwareId}};
        const auto created = call("create-transfer", transfer);
        if (created.status != 200)
            qFatal("create-transfer: %s", created.body.c_str());
        const auto id = created.json()["transfer_id"].get<std::string>();
        const auto notified = call("notifications", {{"target_device_ids", {target}}, {"transfer_id", id}, {"sender_name", senderName}, {"kind", "text"},
                                                     {"content", text}, {"file_name", nullptr}, {"text_payload", text}, {"origin_device_id", sender.hardwareId},
                                                     {"title", "New Text"}, {"body", "From " + senderName}});
        if (notified.status != 200)
            qFatal("notifications: %s", notified.body.c_str());
        return id;
    }

    bool shownContaining(const QString &text) const
    {
        return std::any_of(notifier.shown.begin(), notifier.shown.end(), [&](const auto &n) { return n.payload.contains(text); });
    }

    int unseen(const QString &device)
    {
        auto lock = env.backend.server().lockDatabase();
        SQLite::Statement q(env.backend.server().database(), "SELECT count(*) FROM realtime_notifications WHERE device_id = ? AND NOT seen");
        q.bind(1, s(device));
        q.executeStep();
        return q.getColumn(0).getInt();
    }

    void setPush(bool on)
    {
        auto lock = env.backend.server().lockDatabase();
        SQLite::Statement up(env.backend.server().database(), "UPDATE devices SET push_enabled = ? WHERE id = ?");
        up.bind(1, on ? 1 : 0);
        up.bind(2, s(thisDevice));
        up.exec();
    }

    // A row written straight into the table for this computer.
    QString insertRow(const QString &dataJson, const QString &title = QStringLiteral("T"))
    {
        const auto id = velmora::server::randomUuid();
        const auto uid = s(SupabaseService::instance().currentUser()->id());
        auto lock = env.backend.server().lockDatabase();
        SQLite::Statement ins(env.backend.server().database(),
                              "INSERT INTO realtime_notifications (id, user_id, device_id, title, body, data, seen, created_at) VALUES (?, ?, ?, ?, 'B', ?, 0, ?)");
        ins.bind(1, id);
        ins.bind(2, uid);
        ins.bind(3, s(thisDevice));
        ins.bind(4, s(title));
        if (dataJson.isNull())
            ins.bind(5);
        else
            ins.bind(5, s(dataJson));
        ins.bind(6, "2026-01-01T00:00:0" + std::to_string(++rows) + ".000000+00:00");
        ins.exec();
        return q(id);
    }
    int rows = 0;

    // The channel is back: the reconnect's delay (on the clock) is moved on
    // until it is.
    bool rejoined()
    {
        env.clock.advance(kReconnectMs);
        return service().realtimeActive();
    }
    static constexpr int kReconnectMs = 50;

    // The service's channel on the process's realtime client.
    velmora::backend::RealtimeChannel *notificationChannel()
    {
        for (auto *channel : SupabaseService::instance().client().realtime().channels())
            if (channel->topic() == QStringLiteral("realtime:device_notifications"))
                return channel;
        return nullptr;
    }

    // A burst of rows for this computer past the account's bound of waiting
    // changes: the server drops them and ends the channel with "Too many
    // messages per second". The first row waits on its way while the burst
    // is written.
    void burstPastTheBound()
    {
        auto &control = env.backend.server().testControl();
        control.holdRealtimeDelivery(true);
        insertRow(QStringLiteral(R"({"transferId":"burst","kind":"text"})"), QStringLiteral("burst"));
        QTRY_COMPARE(control.realtimeDeliveryWaiting(), 1);
        const QString longTitle(4096, QLatin1Char('b'));
        for (int i = 0; i < kBurstRows; ++i)
            insertRow(QStringLiteral(R"({"transferId":"burst-%1","kind":"text"})").arg(i), longTitle);
        control.holdRealtimeDelivery(false);
    }
    // Rows of 4 KiB past the 64 KiB an account may have waiting (initTestCase).
    static constexpr int kBurstRows = 40;
    // Places of the socket: one for the service's channel, the rest for
    // another channel (aRefusedRejoinBacksOffWhilePollingGoesOn).
    static constexpr int kSocketBindings = 4;

    void dropRealtime(bool refuseReconnects)
    {
        if (refuseReconnects) {
            velmora::server::EndpointFault refuse;
            refuse.status = 503;
            refuse.body = R"({"error":"down for the test"})";
            env.backend.server().testControl().setFault("/realtime/v1/websocket", refuse);
        }
        env.backend.server().realtime().dropAll();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(root.isValid());
        QDir().mkpath(root.filePath(QStringLiteral("etc")));
        QFile id(root.filePath(QStringLiteral("etc/machine-id")));
        QVERIFY(id.open(QIODevice::WriteOnly));
        id.write("00112233445566778899aabbccddeeff\n");
        id.close();

        env.backend.start([](velmora::server::ServerOptions &o) {
            o.testControl = true;
            // Low enough for a burst of one account to pass them.
            o.realtimeMaxPendingChangeBytes = 1 << 20;
            o.realtimeMaxPendingChangeBytesPerAccount = 64 << 10;
            o.realtimeMaxBindingsPerSocket = kSocketBindings;
        });
        auto options = env.sessionOptions(env.newStoreFile());
        options.realtime.reconnectDelaysMs = {kReconnectMs};
        // The local backend always answers a join; a busy machine may only
        // answer it late, which must not count as a lost join.
        options.realtime.joinTimeoutMs = velmora::test_support::kWaitMs;
        SupabaseService::instance().configure(options);
        awaitTask(SupabaseService::instance().initialize());
        DeviceServiceOptions devices;
        devices.machine = std::make_shared<velmora::device::LinuxMachineInfoSource>(root.path());
        devices.clock = &env.clock;
        DeviceService::instance().configure(devices);
        signInAccount("alice");

        // A row written before the program started is shown once it is up.
        insertRow(QStringLiteral(R"({"transferId":"before-start","kind":"text"})"), QStringLiteral("before start"));

        service().setNotifier(&notifier);
        service().setClock(&env.clock);
        NotificationClickService::instance().setClock(&env.clock);
        awaitTask(service().initialize());
        QTRY_VERIFY(service().realtimeActive());
        QCOMPARE(service().subscribedDeviceId(), thisDevice);
        QVERIFY(!service().isPolling());
        QTRY_COMPARE(notifier.shown.size(), 1);
        QCOMPARE(notifier.shown[0].title, QStringLiteral("before start"));
        QTRY_COMPARE(unseen(thisDevice), 0);
    }

    void init()
    {
        notifier.shown.clear();
        env.backend.server().testControl().clearAll();
        setPush(true);
        QTRY_VERIFY(rejoined());
    }

    // A send from the other computer raises one notification here with the
    // row's texts and the payload composed from its data; the row is marked
    // seen; a click opens the transfer's entry.
    void sendRaisesANotificationAndAClickOpensTheTransfer()
    {
        const auto transfer = q(send(s(thisDevice)));
        QTRY_COMPARE(notifier.shown.size(), 1);
        const auto shown = notifier.shown.first();
        QCOMPARE(shown.title, QStringLiteral("New Text"));
        QCOMPARE(shown.body, QStringLiteral("From alice"));
        const QString expected = QStringLiteral(R"({"transferId":"%1","kind":"text","content":"hello there","textPayload":"hello there",)"
                                                R"("originDeviceId":"hw-sender-alice","deviceId":"%2","senderName":"alice","quick_open":true})")
                                     .arg(transfer, thisDevice);
        QCOMPARE(shown.payload, expected);
        QTRY_COMPARE(unseen(thisDevice), 0);

        std::optional<TransactionView> opened;
        auto connection = connect(&NotificationClickService::instance(), &NotificationClickService::quickOpenStream, this,
                                  [&](const TransactionView &entry) { opened = entry; });
        notifier.click(shown.id);
        QCoreApplication::processEvents();
        QVERIFY(!opened);   // the click waits 1 s first
        env.clock.advance(NotificationServiceDesktop::kClickDelayMs);
        // Then the pause after the window comes forward, however many turns
        // of the event loop bringing it forward takes.
        QTRY_VERIFY((env.clock.advance(100), opened.has_value()));
        QCOMPARE(opened->id, transfer);
        QCOMPARE(opened->type, QStringLiteral("Text Message"));
        QCOMPARE(opened->size.value_or(QString()), QStringLiteral("11 characters"));
        QCOMPARE(opened->display_info, QStringLiteral("From: alice"));
        QCOMPARE(opened->content_lines, QStringList{QStringLiteral("hello there")});
        // Delivered to a listener: nothing stays pending for a later dashboard.
        QVERIFY(!NotificationClickService::instance().pendingNotification);
        disconnect(connection);
    }

    void pushSwitchOffShowsNothing()
    {
        dropRealtime(true);   // the rows below reach this process only as the test hands them over
        QTRY_VERIFY(!service().realtimeActive());
        setPush(false);
        const QString live = insertRow(QStringLiteral(R"({"transferId":"t1","kind":"text"})"));
        // The realtime road leaves the row unseen...
        awaitTask(service().handleRealtimeNotification(QJsonObject{{QStringLiteral("id"), live}, {QStringLiteral("title"), QStringLiteral("T")},
                                                                   {QStringLiteral("body"), QStringLiteral("B")}}));
        QCOMPARE(notifier.shown.size(), 0);
        QCOMPARE(unseen(thisDevice), 1);
        // ...a poll marks the batch seen in one call, unshown.
        insertRow(QStringLiteral(R"({"kind":"file"})"));
        awaitTask(service().pollForNotifications());
        QCOMPARE(notifier.shown.size(), 0);
        QCOMPARE(unseen(thisDevice), 0);
    }

    // Polled rows: an unreadable one is skipped (and does not come back), the
    // good ones are shown with the payload of their data (as a realtime row
    // is) and marked seen.
    void pollShowsGoodRowsAndSkipsAnUnreadableOne()
    {
        dropRealtime(true);
        QTRY_VERIFY(!service().realtimeActive());
        // Marking fails until cleared, not just once: the service's own poll
        // (realtime is down) may come first on a busy machine and would take
        // a single failure away from the poll below.
        env.backend.server().testControl().setFault("POST /rest/v1/rpc/mark_notifications_seen", {500, R"({"message":"no"})", 0, false, -1});
        const QString first = insertRow(QStringLiteral(R"({"transferId":"a","action":"copy_text","textPayload":"x"})"), QStringLiteral("one"));
        insertRow(QStringLiteral(R"("not an object")"), QStringLiteral("bad"));
        insertRow(QString(), QStringLiteral("three"));
        Q_UNUSED(first);
        awaitTask(service().pollForNotifications());   // marking fails once: rows stay unseen
        QCOMPARE(notifier.shown.size(), 2);
        QCOMPARE(notifier.shown[0].title, QStringLiteral("one"));
        QCOMPARE(notifier.shown[0].payload, QStringLiteral(R"({"transferId":"a","textPayload":"x","quick_open":true})"));
        QCOMPARE(notifier.shown[1].title, QStringLiteral("three"));
        QCOMPARE(notifier.shown[1].payload, QStringLiteral("null"));
        QCOMPARE(unseen(thisDevice), 3);
        env.backend.server().testControl().clearFault("POST /rest/v1/rpc/mark_notifications_seen");

        // The next poll finds them again: none is shown twice; all are marked now.
        awaitTask(service().pollForNotifications());
        QCOMPARE(notifier.shown.size(), 2);
        QCOMPARE(unseen(thisDevice), 0);
        awaitTask(service().pollForNotifications());
        QCOMPARE(notifier.shown.size(), 2);
    }

    // The same data gives the same payload whichever road brings its row,
    // so a click opens the same thing either way.
    void bothRoadsGiveTheSamePayload()
    {
        dropRealtime(true);
        QTRY_VERIFY(!service().realtimeActive());
        const QString data = QStringLiteral(R"({"senderName":"Ann","transferId":"t9","kind":"file","fileName":"a.pdf | b.png","originDeviceId":"hw-x","extra":1})");
        const QString live = insertRow(data, QStringLiteral("live"));
        awaitTask(service().handleRealtimeNotification(QJsonObject{{QStringLiteral("id"), live},
                                                                   {QStringLiteral("title"), QStringLiteral("live")},
                                                                   {QStringLiteral("body"), QStringLiteral("B")},
                                                                   {QStringLiteral("data"), QJsonDocument::fromJson(data.toUtf8()).object()}}));
        insertRow(data, QStringLiteral("polled"));
        awaitTask(service().pollForNotifications());
        QCOMPARE(notifier.shown.size(), 2);
        QCOMPARE(notifier.shown[0].title, QStringLiteral("live"));
        QCOMPARE(notifier.shown[1].title, QStringLiteral("polled"));
        const QString expected = QStringLiteral(R"({"transferId":"t9","kind":"file","fileName":"a.pdf | b.png","originDeviceId":"hw-x","senderName":"Ann","quick_open":true})");
        QCOMPARE(notifier.shown[0].payload, expected);
        QCOMPARE(notifier.shown[1].payload, expected);
    }

    // A notification received here (either road) means the history changed:
    // the next read of the history goes to the backend, not to its cache.
    void aReceivedNotificationRefreshesTheHistory()
    {
        const auto historySize = [] {
            return awaitTask(TransferService::fetchTransactionsWithUsage(10000)).transactions.size();
        };
        const auto before = historySize();   // now cached
        send(s(thisDevice), "by realtime");
        QTRY_COMPARE(notifier.shown.size(), 1);
        QCOMPARE(historySize(), before + 1);

        dropRealtime(true);
        QTRY_VERIFY(!service().realtimeActive());
        const auto middle = historySize();
        send(s(thisDevice), "by polling");
        QCOMPARE(historySize(), middle);   // still the cached answer
        awaitTask(service().pollForNotifications());
        QCOMPARE(notifier.shown.size(), 2);
        QCOMPARE(historySize(), middle + 1);
    }

    void aRowOnBothRoadsIsShownOnce()
    {
        env.backend.server().testControl().setFault("POST /rest/v1/rpc/mark_notifications_seen", {500, R"({"message":"no"})", 0, false, 1});
        const QString id = insertRow(QStringLiteral(R"({"transferId":"b","kind":"text"})"));
        QTRY_COMPARE(notifier.shown.size(), 1);   // the channel delivered the insert
        awaitTask(service().pollForNotifications());
        QCOMPARE(notifier.shown.size(), 1);
        QTRY_COMPARE(unseen(thisDevice), 0);   // whichever of the two markings met the refusal
        Q_UNUSED(id);
    }

    // A dropped socket falls back to polling (30 s on the manual clock);
    // once the channel is back, polling stops.
    void droppedSocketFallsBackToPollingUntilRejoined()
    {
        dropRealtime(true);
        QTRY_VERIFY(!service().realtimeActive());
        QVERIFY(service().isPolling());
        send(s(thisDevice), "while down");
        env.clock.advance(NotificationServiceDesktop::kPollIntervalMs - 1);
        QCoreApplication::processEvents();
        QCOMPARE(notifier.shown.size(), 0);
        env.clock.advance(1);
        QTRY_COMPARE(notifier.shown.size(), 1);
        QVERIFY(notifier.shown[0].payload.contains(QStringLiteral(R"("textPayload":"while down")")));
        QTRY_COMPARE(unseen(thisDevice), 0);

        env.backend.server().testControl().clearAll();
        QTRY_VERIFY(rejoined());
        QVERIFY(!service().isPolling());
        send(s(thisDevice), "live again");
        QTRY_COMPARE(notifier.shown.size(), 2);
        env.clock.advance(NotificationServiceDesktop::kPollIntervalMs);
        QCoreApplication::processEvents();
        QCOMPARE(notifier.shown.size(), 2);
    }

    // A send while the channel is being joined again (the backend was
    // restarted): the row is fetched when the channel is back, once, without
    // waiting for a poll.
    void rowsWrittenWhileTheChannelWasDownComeOnRejoin()
    {
        dropRealtime(true);
        QTRY_VERIFY(!service().realtimeActive());
        send(s(thisDevice), "while rejoining");
        QCoreApplication::processEvents();
        QCOMPARE(notifier.shown.size(), 0);

        env.backend.server().testControl().clearAll();
        QTRY_VERIFY(rejoined());
        QTRY_COMPARE(notifier.shown.size(), 1);
        QVERIFY(notifier.shown[0].payload.contains(QStringLiteral(R"("textPayload":"while rejoining")")));
        QTRY_COMPARE(unseen(thisDevice), 0);
        // Live rows still come by the channel, each once.
        send(s(thisDevice), "live");
        QTRY_COMPARE(notifier.shown.size(), 2);
        awaitTask(service().pollForNotifications());
        QCOMPARE(notifier.shown.size(), 2);
    }

    // A burst of the account's changes past the server's bound ends the
    // channel while the session stands. The session is confirmed, the channel
    // joins again after the back-off's first second of the clock (polling
    // meanwhile), the burst's rows come with the catch-up poll, and the next
    // send arrives live: the burst costs a second, not the rest of the run.
    void aChannelTheServerEndedComesBackWhileTheSessionStands()
    {
        // Held a minute: the back-off starts from its first delay.
        env.clock.advance(velmora::backend::RealtimeOptions{}.backoffResetAfterMs);
        const qint64 start = env.clock.now();
        QStringList told;
        QObject listening;
        connect(&SupabaseService::instance().client().realtime(), &velmora::backend::RealtimeClient::frameReceived, &listening,
                [&told](const QJsonObject &frame) {
                    if (frame.value(QStringLiteral("event")).toString() == QStringLiteral("system"))
                        told << frame[QStringLiteral("payload")][QStringLiteral("message")].toString();
                });
        burstPastTheBound();
        QTRY_VERIFY(!service().realtimeActive());
        QVERIFY2(told.contains(QStringLiteral("Too many messages per second")), qPrintable(told.join(QLatin1Char('|'))));
        QVERIFY(service().isPolling());
        // The server is through with the burst (on a busy machine it may
        // still be reading it, and tell the channel joined again once more).
        const auto &realtime = env.backend.server().realtime();
        QTRY_VERIFY_WITH_TIMEOUT(realtime.capturedBytes() == 0 && realtime.stagedChanges() == 0 && realtime.pendingChangeBytes() == 0, 30000);

        QTRY_VERIFY((env.clock.advance(100), service().realtimeActive()));
        QVERIFY2(env.clock.now() - start >= 1000, "joined again before the back-off's first delay");
        QVERIFY(SupabaseService::instance().currentUser());
        QVERIFY(!service().isPolling());
        QTRY_COMPARE(unseen(thisDevice), 0);   // the burst came with the catch-up poll
        QVERIFY(shownContaining(QStringLiteral("burst-%1").arg(kBurstRows - 1)));

        // The clock stands still from here: no poll can bring it.
        send(s(thisDevice), "live after the burst");
        QTRY_VERIFY(shownContaining(QStringLiteral("live after the burst")));
    }

    // Once the server has ended the channel, every join of it is refused
    // (another channel of this client took the socket's places). The server
    // is asked again 1, 2, 4, ... 60 s of the clock apart, not in a loop, and
    // polling goes on every 30 s meanwhile and brings a send. Once a place is
    // free the channel joins at its next try and polling stops.
    void aRefusedRejoinBacksOffWhilePollingGoesOn()
    {
        using velmora::backend::RealtimeChannel;
        env.clock.advance(velmora::backend::RealtimeOptions{}.backoffResetAfterMs);
        burstPastTheBound();
        QTRY_VERIFY(!service().realtimeActive());
        auto *channel = notificationChannel();
        QVERIFY(channel);
        auto &realtime = SupabaseService::instance().client().realtime();
        auto *filler = realtime.channel(QStringLiteral("filler"));
        // Left also when the case stops early, so that the cases after it get their places.
        struct Leave {
            velmora::backend::RealtimeClient &realtime;
            QPointer<RealtimeChannel> channel;
            ~Leave() { realtime.removeChannel(channel); }
        } leave{realtime, filler};
        for (int b = 0; b < kSocketBindings; ++b)
            filler->onPostgresChanges({QStringLiteral("INSERT"), QStringLiteral("public"), QStringLiteral("realtime_notifications"),
                                       QStringLiteral("device_id=eq.") + QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                      {});
        filler->subscribe();
        QTRY_COMPARE(filler->state(), RealtimeChannel::State::joined);

        int refusals = 0;
        QObject listening;
        connect(&realtime, &velmora::backend::RealtimeClient::frameReceived, &listening, [&](const QJsonObject &frame) {
            if (frame.value(QStringLiteral("topic")).toString() == QStringLiteral("realtime:device_notifications") &&
                frame.value(QStringLiteral("event")).toString() == QStringLiteral("phx_reply") &&
                frame[QStringLiteral("payload")][QStringLiteral("status")].toString() == QStringLiteral("error"))
                ++refusals;
        });
        // The clock's times of the channel's joins: a join is sent as the
        // clock reaches its time.
        QList<qint64> joins;
        const auto advanceSecond = [&] {
            env.clock.advance(1000);
            if (channel->state() == RealtimeChannel::State::joining)
                joins << env.clock.now();
        };
        // The first follows the check of the session that the close started:
        // joining that check waits for its end.
        const auto token = SupabaseService::instance().currentAccessToken();
        QVERIFY(token);
        QVERIFY(awaitTask(SupabaseService::instance().client().auth().confirmSession(*token)));
        QCoreApplication::processEvents();
        // A second at a time, each join answered before the clock moves on.
        const QList<qint64> gaps{2000, 4000, 8000, 16000, 32000, 60000, 60000};
        for (int second = 0; second < 400 && joins.size() <= gaps.size(); ++second) {
            QTRY_VERIFY(channel->state() != RealtimeChannel::State::joining);
            QCOMPARE(refusals, joins.size());
            QVERIFY(!service().realtimeActive());
            QVERIFY(service().isPolling());
            if (second == 100)
                send(s(thisDevice), "polled while refused");
            advanceSecond();
        }
        QTRY_VERIFY(channel->state() != RealtimeChannel::State::joining);
        QCOMPARE(refusals, joins.size());
        QList<qint64> seen;
        for (qsizetype i = 1; i < joins.size(); ++i)
            seen << joins[i] - joins[i - 1];
        QCOMPARE(seen, gaps);
        QTRY_VERIFY(shownContaining(QStringLiteral("polled while refused")));
        QTRY_COMPARE(unseen(thisDevice), 0);

        // A place again: the next try, 60 s after the last, joins.
        realtime.removeChannel(filler);
        for (int second = 0; second < 60 && !service().realtimeActive(); ++second) {
            advanceSecond();
            QTRY_VERIFY(channel->state() != RealtimeChannel::State::joining);
        }
        QVERIFY(service().realtimeActive());
        QCOMPARE(joins.last(), joins[joins.size() - 2] + 60000);
        QCOMPARE(refusals, joins.size() - 1);
        QVERIFY(!service().isPolling());
        send(s(thisDevice), "live once joined");
        QTRY_VERIFY(shownContaining(QStringLiteral("live once joined")));
    }

    // Last: another account signs in on this computer. The channel follows
    // it; the first account's rows never reach the second.
    void aSecondAccountGetsOnlyItsOwnNotifications()
    {
        const QString firstDevice = thisDevice;
        const Sender firstSender = sender;
        awaitTask(SupabaseService::instance().signOut());
        QTRY_VERIFY(!service().realtimeActive());
        QVERIFY(!service().isPolling());
        QVERIFY(service().subscribedDeviceId().isEmpty());

        signInAccount("bob");
        QVERIFY(thisDevice != firstDevice);
        QTRY_VERIFY(service().realtimeActive());
        QCOMPARE(service().subscribedDeviceId(), thisDevice);

        // The first account sends to its own row of this computer, then bob's other computer to bob.
        const Sender bobSender = sender;
        sender = firstSender;
        senderName = "alice";
        send(s(firstDevice), "for alice");
        sender = bobSender;
        senderName = "bob";
        send(s(thisDevice), "for bob");
        QTRY_COMPARE(notifier.shown.size(), 1);
        QVERIFY(notifier.shown[0].payload.contains(QStringLiteral("for bob")));
        env.clock.advance(NotificationServiceDesktop::kPollIntervalMs);
        awaitTask(service().pollForNotifications());
        QCOMPARE(notifier.shown.size(), 1);
        QCOMPARE(unseen(firstDevice), 1);
    }
};

QTEST_MAIN(TestNotificationService)
#include "tst_notification_service.moc"
