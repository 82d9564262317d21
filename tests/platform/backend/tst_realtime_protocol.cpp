// The realtime client against a scripted Phoenix server on loopback: the
// frames it sends and how it reacts to the server's frames (join replies,
// binding mismatch, change delivery by binding id, heartbeat loss, token
// refresh, close and error). Timings are shortened through the options;
// every wait is a QTRY_ on an observable outcome. The back-off of joins and
// reconnects runs on a manual clock where a case judges it.

#include "platform/backend/realtime.h"
#include "platform/core/clock.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>
#include <QUrlQuery>
#include <QWebSocketServer>

#include <algorithm>
#include <functional>

using namespace velmora::backend;

namespace {

// A Phoenix server whose answers the test decides. It records every frame.
class ScriptedServer : public QObject {
    Q_OBJECT
public:
    // Listens on loopback only. Each accepted connection becomes m_socket and replaces the one
    // before, so send and closeSocket always act on the most recent socket, the one a reconnecting
    // client is using.
    ScriptedServer()
        : m_server(QStringLiteral("scripted"), QWebSocketServer::NonSecureMode)
    {
        // Port 0 lets the system choose a free port, which projectUrl reads back through
        // serverPort.
        QVERIFY(m_server.listen(QHostAddress::LocalHost, 0));
        connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
            // Drains every pending connection; connections counts them, so a test sees a reconnect
            // as the count reaching 2.
            while (auto *socket = m_server.nextPendingConnection()) {
                ++connections;
                lastUrl = socket->requestUrl();
                m_socket = socket;
                // Each frame is recorded before onFrame runs, so framesOf lists it whether the
                // script answers it or not. The socket is passed so a script can keep counts per
                // connection.
                connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString &text) {
                    const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
                    frames.append(frame);
                    if (onFrame)
                        onFrame(frame, socket);
                });
            }
        });
    }
    // The client is given only the project's base URL; the websocket path and query are its own to
    // add, and joinFrameAndDeliveryByBindingId checks them through lastUrl.
    QUrl projectUrl() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort())); }

    void send(const QJsonObject &frame)
    {
        // A QPointer reads as null once its socket is destroyed, so send then does nothing and
        // sent stays unchanged. Tests compare sent with the client's frameReceived count, so only
        // frames handed to a socket are counted.
        if (m_socket) {
            m_socket->sendTextMessage(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
            ++sent;
        }
    }
    // The server ends the connection.
    void closeSocket()
    {
        if (m_socket)
            m_socket->close();
    }
    // Keeps the order the frames arrived in, so first() is the earliest frame of that event and
    // last() the latest.
    QList<QJsonObject> framesOf(const QString &event) const
    {
        QList<QJsonObject> out;
        for (const auto &f : frames)
            if (f.value(QStringLiteral("event")).toString() == event)
                out.append(f);
        return out;
    }

    // Set by a test before the client connects; while it is empty the server only records frames.
    std::function<void(const QJsonObject &, QWebSocket *)> onFrame;
    QList<QJsonObject> frames;
    int connections = 0;
    int sent = 0;   // frames sent
    QUrl lastUrl;

private:
    QWebSocketServer m_server;
    QPointer<QWebSocket> m_socket;
};

// Copies the request's topic and ref into the phx_reply, which is how the client matches an answer
// to the push it is waiting on.
QJsonObject reply(const QJsonObject &request, const QString &status, const QJsonObject &response)
{
    return {{QStringLiteral("topic"), request.value(QStringLiteral("topic"))},
            {QStringLiteral("event"), QStringLiteral("phx_reply")},
            {QStringLiteral("payload"), QJsonObject{{QStringLiteral("status"), status}, {QStringLiteral("response"), response}}},
            {QStringLiteral("ref"), request.value(QStringLiteral("ref"))}};
}

// The join's bindings echoed with ids 100, 101, ...
QJsonObject echo(const QJsonObject &join)
{
    // Ids are given in the order the bindings were sent: two bindings come back as 100 and 101,
    // which is what bindingIds() is expected to hold after the join.
    QJsonArray out;
    int id = 100;
    for (const auto &b : join[QStringLiteral("payload")][QStringLiteral("config")][QStringLiteral("postgres_changes")].toArray()) {
        QJsonObject o = b.toObject();
        o.insert(QStringLiteral("id"), id++);
        out.append(o);
    }
    return {{QStringLiteral("postgres_changes"), out}};
}

// The server answers every join with ok and the join's bindings echoed.
void acceptJoins(ScriptedServer &server)
{
    // Captures the server by reference, so the server must outlive every frame the client sends
    // it.
    server.onFrame = [&server](const QJsonObject &f, QWebSocket *) {
        if (f[QStringLiteral("event")] == QStringLiteral("phx_join"))
            server.send(reply(f, QStringLiteral("ok"), echo(f)));
    };
}

// ids name the bindings the server says the row matched; the client delivers by these ids, not by
// comparing filters. ref is null, as on any frame that answers no push.
QJsonObject change(const QString &topic, QJsonArray ids, const QString &type, const QJsonObject &record)
{
    return {{QStringLiteral("topic"), topic},
            {QStringLiteral("event"), QStringLiteral("postgres_changes")},
            {QStringLiteral("ref"), QJsonValue::Null},
            {QStringLiteral("payload"),
             QJsonObject{{QStringLiteral("ids"), ids},
                         {QStringLiteral("data"), QJsonObject{{QStringLiteral("schema"), QStringLiteral("public")},
                                                              {QStringLiteral("table"), QStringLiteral("realtime_notifications")},
                                                              {QStringLiteral("type"), type},
                                                              {QStringLiteral("record"), record},
                                                              {QStringLiteral("errors"), QJsonValue::Null}}}}}};
}

RealtimeOptions fastOptions()
{
    RealtimeOptions o;
    // One hour means neither heartbeats nor join time limits fire during a test unless a case
    // shortens them.
    o.heartbeatIntervalMs = 60 * 60 * 1000;   // off unless a case turns it on
    o.joinTimeoutMs = 60 * 60 * 1000;
    // A single short delay, so a socket reconnects at once in cases that run on the real clock.
    o.reconnectDelaysMs = {20};
    return o;
}

// The manual clock, recording the delays each caller asked it for.
class RecordingClock final : public velmora::Clock {
public:
    qint64 now() const override { return manual.now(); }
    qint64 epochMs() const override { return manual.epochMs(); }
    // Records who asked and for how long before handing the call to the manual clock, so a test
    // can tell a channel's join back-off (context is the channel) from the client's reconnects
    // (context is the client).
    void callAfter(int delayMs, QObject *context, std::function<void()> fn) override
    {
        asked.append({context, delayMs});
        manual.callAfter(delayMs, context, std::move(fn));
    }
    // Delays for one caller, in the order they were asked.
    QList<int> delaysOf(const QObject *caller) const
    {
        QList<int> out;
        for (const auto &[context, delay] : asked)
            if (context == caller)
                out.append(delay);
        return out;
    }

    velmora::ManualClock manual;
    QList<QPair<const QObject *, int>> asked;
};

// A client of a scripted server, its back-off on a recording clock.
struct ClockedClient {
    // The members are declared server, clock, client, so the server and clock exist before the
    // client is built from projectUrl and &clock, and are destroyed after it.
    explicit ClockedClient(RealtimeOptions options)
        : client(server.projectUrl(), QStringLiteral("anon-key"), withClock(std::move(options)))
    {
    }
    RealtimeOptions withClock(RealtimeOptions options)
    {
        options.clock = &clock;
        return options;
    }

    ScriptedServer server;
    RecordingClock clock;
    RealtimeClient client;
};

// seen and errors grow together, so errors[i] is the message that came with seen[i], and an empty
// string when a status carried none.
struct Statuses {
    QList<RealtimeSubscribeStatus> seen;
    QStringList errors;
    RealtimeChannel::StatusCallback callback()
    {
        return [this](RealtimeSubscribeStatus s, const QString &e) {
            seen.append(s);
            errors.append(e);
        };
    }
};

} // namespace

class TestRealtimeProtocol : public QObject {
    Q_OBJECT

private slots:
    void joinFrameAndDeliveryByBindingId()
    {
        ScriptedServer server;
        acceptJoins(server);
        RealtimeClient client(server.projectUrl(), QStringLiteral("anon-key"), fastOptions());
        client.setAuth(QStringLiteral("user-token"));
        QList<QJsonObject> first, second;
        Statuses statuses;
        auto *ch = client.channel(QStringLiteral("device_notifications"));
        // Two bindings: INSERT filtered to device a, and every event filtered to device b. The
        // server echoes them as ids 100 and 101.
        ch->onPostgresChanges({QStringLiteral("INSERT"), QStringLiteral("public"), QStringLiteral("realtime_notifications"), QStringLiteral("device_id=eq.a")},
                              [&](const PostgresChange &c) { first.append(c.newRecord); })
            .onPostgresChanges({QStringLiteral("*"), QStringLiteral("public"), QStringLiteral("realtime_notifications"), QStringLiteral("device_id=eq.b")},
                               [&](const PostgresChange &c) { second.append(c.newRecord); });
        ch->subscribe(statuses.callback());
        QTRY_COMPARE(statuses.seen, QList{RealtimeSubscribeStatus::subscribed});

        QCOMPARE(server.lastUrl.path(), QStringLiteral("/realtime/v1/websocket"));
        QCOMPARE(QUrlQuery(server.lastUrl).queryItemValue(QStringLiteral("apikey")), QStringLiteral("anon-key"));
        QCOMPARE(QUrlQuery(server.lastUrl).queryItemValue(QStringLiteral("vsn")), QStringLiteral("1.0.0"));
        const QJsonObject join = server.framesOf(QStringLiteral("phx_join")).first();
        QCOMPARE(join[QStringLiteral("topic")].toString(), QStringLiteral("realtime:device_notifications"));
        // On a join, join_ref and ref carry the same value.
        QCOMPARE(join[QStringLiteral("join_ref")], join[QStringLiteral("ref")]);
        QCOMPARE(join[QStringLiteral("payload")][QStringLiteral("access_token")].toString(), QStringLiteral("user-token"));
        const QJsonArray sent = join[QStringLiteral("payload")][QStringLiteral("config")][QStringLiteral("postgres_changes")].toArray();
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent[0][QStringLiteral("filter")].toString(), QStringLiteral("device_id=eq.a"));
        QCOMPARE(ch->bindingIds(), (std::vector<qint64>{100, 101}));

        // By binding id, and by event: an UPDATE naming the INSERT binding reaches nobody.
        const QString topic = QStringLiteral("realtime:device_notifications");
        // Ids {101}, INSERT: only the second binding gets n=1.
        server.send(change(topic, {101}, QStringLiteral("INSERT"), {{QStringLiteral("n"), 1}}));
        // Ids {100}, UPDATE: binding 100 listens to INSERT only, so n=2 reaches nobody.
        server.send(change(topic, {100}, QStringLiteral("UPDATE"), {{QStringLiteral("n"), 2}}));
        // Ids {100, 101}, INSERT: both bindings get n=3.
        server.send(change(topic, {100, 101}, QStringLiteral("INSERT"), {{QStringLiteral("n"), 3}}));
        // Another topic: n=4 reaches neither channel even though id 100 matches.
        server.send(change(QStringLiteral("realtime:other"), {100}, QStringLiteral("INSERT"), {{QStringLiteral("n"), 4}}));
        // second reaches two entries (n=1 and n=3) only after the third frame has been read, so
        // first has had its chance to receive n=2 and n=3 by then.
        QTRY_COMPARE(second.size(), 2);
        QCOMPARE(first.size(), 1);
        QCOMPARE(first[0][QStringLiteral("n")].toInt(), 3);
        QCOMPARE(second[0][QStringLiteral("n")].toInt(), 1);
    }

    // What the client does with the server's answers to a join and to a
    // joined channel.
    void serverAnswers_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QList<RealtimeSubscribeStatus>>("statuses");
        QTest::addColumn<QString>("error");
        // joins and leaves count phx_join and phx_leave frames the server receives.
        QTest::addColumn<int>("joins");    // joins the server sees in the end
        QTest::addColumn<int>("leaves");
        using S = RealtimeSubscribeStatus;
        // The first join is refused with a reason: reported as channelError with that text, then a
        // second join succeeds.
        QTest::newRow("join refused: reported, rejoined with back-off")
            << "refuse-first" << QList{S::channelError, S::subscribed} << "InvalidJWTToken: Token has expired 3 seconds ago" << 2 << 0;
        // The echoed filter differs from the one sent, so the client reports the mismatch, leaves
        // once and does not join again.
        QTest::newRow("binding mismatch: reported, left, not rejoined")
            << "mismatch" << QList{S::channelError} << "mismatch between server and client bindings for postgres changes" << 1 << 1;
        QTest::newRow("fewer bindings echoed than sent") << "short" << QList{S::channelError}
                                                          << "mismatch between server and client bindings for postgres changes" << 1 << 1;
        QTest::newRow("no answer in time: timed out, rejoined") << "silent-first" << QList{S::timedOut, S::subscribed} << "" << 2 << 0;
        QTest::newRow("phx_error on the joined channel: rejoined") << "error-after" << QList{S::subscribed, S::channelError, S::subscribed}
                                                                   << "channel_crash" << 2 << 0;
        // No accessConfirmed is called in this test, so a closed channel stays closed and only one
        // join is ever made.
        QTest::newRow("phx_close on the joined channel: closed until the session is confirmed") << "close-after" << QList{S::subscribed, S::closed} << "" << 1 << 0;
        // The close carries the ref "older", which matches no join, so the channel stays
        // subscribed.
        QTest::newRow("phx_close with an older join's ref: ignored") << "stale-close" << QList{S::subscribed} << "" << 1 << 0;
    }
    void serverAnswers()
    {
        QFETCH(QString, script);
        QFETCH(QList<RealtimeSubscribeStatus>, statuses);
        QFETCH(QString, error);
        QFETCH(int, joins);
        QFETCH(int, leaves);

        ScriptedServer server;
        int joinCount = 0;
        // Counts joins and answers each according to the row's script; frames other than joins are
        // only recorded.
        server.onFrame = [&](const QJsonObject &f, QWebSocket *) {
            if (f[QStringLiteral("event")] != QStringLiteral("phx_join"))
                return;
            ++joinCount;
            QJsonObject ok = echo(f);
            if (joinCount == 1 && script == QStringLiteral("refuse-first")) {
                server.send(reply(f, QStringLiteral("error"), {{QStringLiteral("reason"), error}}));
                return;
            }
            // The first join gets no reply at all, so only the join time limit can end it.
            if (joinCount == 1 && script == QStringLiteral("silent-first"))
                return;
            // Changes the first echoed binding's filter, so the server's bindings no longer equal
            // the client's.
            if (script == QStringLiteral("mismatch")) {
                QJsonArray changed = ok[QStringLiteral("postgres_changes")].toArray();
                QJsonObject b = changed[0].toObject();
                b.insert(QStringLiteral("filter"), QStringLiteral("device_id=eq.someone-else"));
                changed[0] = b;
                ok.insert(QStringLiteral("postgres_changes"), changed);
            }
            // An empty array echoes fewer bindings than were sent, which the client also reports
            // as a mismatch.
            if (script == QStringLiteral("short"))
                ok.insert(QStringLiteral("postgres_changes"), QJsonArray());
            server.send(reply(f, QStringLiteral("ok"), ok));
            // Common topic and payload for a phx_error or phx_close sent straight after the ok
            // reply on the same socket, so the client reads it once the join has settled.
            const QJsonObject tail{{QStringLiteral("topic"), f[QStringLiteral("topic")]}, {QStringLiteral("payload"), QJsonObject{{QStringLiteral("reason"), QStringLiteral("channel_crash")}}}};
            if (joinCount == 1 && script == QStringLiteral("error-after")) {
                QJsonObject e = tail;
                e.insert(QStringLiteral("event"), QStringLiteral("phx_error"));
                // The ref is the current join's join_ref, so the client takes the error as
                // addressed to this join.
                e.insert(QStringLiteral("ref"), f[QStringLiteral("join_ref")]);
                server.send(e);
            }
            if (script == QStringLiteral("close-after") || script == QStringLiteral("stale-close")) {
                QJsonObject c = tail;
                c.insert(QStringLiteral("event"), QStringLiteral("phx_close"));
                c.insert(QStringLiteral("payload"), QJsonObject());
                // stale-close uses the ref "older", which no join carries; close-after uses the
                // current join_ref.
                c.insert(QStringLiteral("ref"), script == QStringLiteral("stale-close") ? QStringLiteral("older") : f[QStringLiteral("join_ref")].toString());
                server.send(c);
            }
        };
        // Only the silent script waits for a join's time limit; elsewhere a
        // join answered late on a loaded machine must not time out.
        const bool silent = script == QStringLiteral("silent-first");
        RealtimeOptions options = fastOptions();
        // Only this row shortens the limit, to 100 ms; the others keep an hour.
        if (silent)
            options.joinTimeoutMs = 100;
        RealtimeClient client(server.projectUrl(), QStringLiteral("anon-key"), options);
        int received = 0;
        // Counts every frame the client reads, for comparison with server.sent.
        connect(&client, &RealtimeClient::frameReceived, this, [&received] { ++received; });
        Statuses seen;
        auto *ch = client.channel(QStringLiteral("n"));
        ch->onPostgresChanges({QStringLiteral("INSERT"), QStringLiteral("public"), QStringLiteral("realtime_notifications"), QStringLiteral("device_id=eq.a")}, {});
        ch->subscribe(seen.callback());
        if (silent) {
            // Each join that stays unanswered for 100 ms times out and is
            // made again: the first never is answered, and on a loaded
            // machine the answer to a later one may come after its limit too.
            QTRY_VERIFY(!seen.seen.isEmpty() && seen.seen.last() == RealtimeSubscribeStatus::subscribed);
            const qsizetype timedOut = seen.seen.size() - 1;
            QVERIFY(timedOut >= 1);
            QCOMPARE(seen.seen.count(RealtimeSubscribeStatus::timedOut), timedOut);
            // The number of time-outs depends on load, so the expected join count is derived from
            // what was seen: statuses [timedOut, timedOut, subscribed] give 2 time-outs and 3
            // joins.
            joins = int(timedOut) + 1;
        } else {
            QTRY_COMPARE(seen.seen, statuses);
            // Everything the server sent has been read, and changed nothing more.
            QTRY_COMPARE(received, server.sent);
            // Checked again after every frame has been read, so a status caused by a later frame
            // would show up here.
            QCOMPARE(seen.seen, statuses);
        }
        if (!error.isEmpty())
            QVERIFY2(seen.errors.contains(error), qPrintable(seen.errors.join(QLatin1Char('|'))));
        QTRY_COMPARE(server.framesOf(QStringLiteral("phx_leave")).size(), leaves);
        QCOMPARE(joinCount, joins);
        // Every join carries a new ref.
        QSet<QString> refs;
        for (const auto &j : server.framesOf(QStringLiteral("phx_join")))
            refs.insert(j[QStringLiteral("ref")].toString());
        // One ref per join: a reused ref would leave the set smaller than the join count.
        QCOMPARE(refs.size(), joins);
    }

    // The server ending a channel or closing an open socket unasked is
    // announced with the token the channels held, so that the session can be
    // confirmed at once; a refused binding, a plain notice, or a socket this
    // client closed itself are not.
    void accessEndedIsAnnounced_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("announced");
        QTest::newRow("system error ending the channel") << "system-error" << 1;
        QTest::newRow("system error and close, as the server ends a session") << "system-error-close" << 2;
        QTest::newRow("phx_close of the joined channel") << "close" << 1;
        QTest::newRow("the server closes the socket") << "socket" << 1;
        QTest::newRow("a refused binding") << "binding-error" << 0;
        QTest::newRow("a system notice") << "system-ok" << 0;
        // Here the client closes the socket itself after its last channel is removed, so nothing
        // may be announced.
        QTest::newRow("the last channel left here") << "leave" << 0;
    }

    void accessEndedIsAnnounced()
    {
        QFETCH(QString, action);
        QFETCH(int, announced);
        ScriptedServer server;
        acceptJoins(server);
        RealtimeClient client(server.projectUrl(), QStringLiteral("anon-key"), fastOptions());
        client.setAuth(QStringLiteral("user-token"));
        QStringList tokens;
        connect(&client, &RealtimeClient::accessEnded, this, [&tokens](const QString &token) { tokens << token; });
        int received = 0;
        connect(&client, &RealtimeClient::frameReceived, this, [&received] { ++received; });
        Statuses statuses;
        auto *ch = client.channel(QStringLiteral("device_notifications"));
        ch->onPostgresChanges({QStringLiteral("INSERT"), QStringLiteral("public"), QStringLiteral("realtime_notifications"), QStringLiteral("device_id=eq.a")}, {});
        ch->subscribe(statuses.callback());
        QTRY_COMPARE(statuses.seen, QList{RealtimeSubscribeStatus::subscribed});
        // Frames below carry the first join's ref, so the client treats them as meant for the
        // channel's current join.
        const QString joinRef = server.framesOf(QStringLiteral("phx_join")).first()[QStringLiteral("ref")].toString();
        const auto frame = [&](const QString &event, const QJsonObject &payload) {
            server.send({{QStringLiteral("topic"), QStringLiteral("realtime:device_notifications")},
                         {QStringLiteral("event"), event},
                         {QStringLiteral("payload"), payload},
                         {QStringLiteral("ref"), joinRef}});
        };
        // A system frame whose extension and status vary by row; the message and channel stay
        // fixed.
        const auto system = [&](const char *extension, const char *status) {
            frame(QStringLiteral("system"), {{QStringLiteral("extension"), QLatin1String(extension)},
                                             {QStringLiteral("status"), QLatin1String(status)},
                                             {QStringLiteral("message"), QStringLiteral("Session from session_id claim in JWT does not exist")},
                                             {QStringLiteral("channel"), QStringLiteral("device_notifications")}});
        };
        if (action == QStringLiteral("system-error") || action == QStringLiteral("system-error-close"))
            system("system", "error");
        // system-error-close sends both frames, and each is announced, which gives 2 for that row.
        if (action == QStringLiteral("system-error-close") || action == QStringLiteral("close"))
            frame(QStringLiteral("phx_close"), {});
        // A postgres_changes error refuses one binding only and does not end the channel.
        if (action == QStringLiteral("binding-error"))
            system("postgres_changes", "error");
        if (action == QStringLiteral("system-ok"))
            system("system", "ok");
        if (action == QStringLiteral("socket")) {
            // The server closes the socket; the client announces once and then reconnects, making
            // a second connection.
            server.closeSocket();
            QTRY_COMPARE(tokens.size(), announced);
            QTRY_COMPARE(server.connections, 2);   // and it comes back
        } else if (action == QStringLiteral("leave")) {
            // Removing the last channel makes the client close the socket itself, which must not
            // be announced.
            client.removeChannel(ch);
            QTRY_VERIFY(!client.isConnected());
        } else {
            // Waits until every frame sent has been read, so any announcement it causes has
            // already happened.
            QTRY_COMPARE(received, server.sent);
        }
        // QStringList(n, token) holds n copies, so 0 expects no announcement and 2 expects the
        // token twice.
        QCOMPARE(tokens, QStringList(announced, QStringLiteral("user-token")));
    }

    // A channel the server closed joins again once its session is
    // confirmed, after the first delay of the back-off, and not before: a
    // socket that reconnects meanwhile does not join it. Changes then reach
    // it again.
    void aClosedChannelJoinsAgainOnceTheSessionIsConfirmed()
    {
        const RealtimeOptions options = fastOptions();
        ClockedClient clocked(options);
        // References to the members of clocked, so server and clock live exactly as long as the
        // client.
        auto &[server, clock, client] = clocked;
        acceptJoins(server);
        client.setAuth(QStringLiteral("user-token"));
        Statuses seen;
        QList<QJsonObject> delivered;
        auto *ch = client.channel(QStringLiteral("device_notifications"));
        ch->onPostgresChanges({QStringLiteral("INSERT"), QStringLiteral("public"), QStringLiteral("realtime_notifications"), QStringLiteral("device_id=eq.a")},
                              [&](const PostgresChange &c) { delivered.append(c.newRecord); });
        ch->subscribe(seen.callback());
        QTRY_COMPARE(seen.seen, QList{RealtimeSubscribeStatus::subscribed});
        const QString topic = QStringLiteral("realtime:device_notifications");
        // Reads the latest join's ref at each call, so frames sent after a rejoin carry the
        // current ref.
        const auto joinRef = [&] { return server.framesOf(QStringLiteral("phx_join")).last()[QStringLiteral("ref")].toString(); };
        // The platform's words for an account past its rate, then the close.
        server.send({{QStringLiteral("topic"), topic},
                     {QStringLiteral("event"), QStringLiteral("system")},
                     {QStringLiteral("payload"), QJsonObject{{QStringLiteral("extension"), QStringLiteral("system")},
                                                             {QStringLiteral("status"), QStringLiteral("error")},
                                                             {QStringLiteral("message"), QStringLiteral("Too many messages per second")},
                                                             {QStringLiteral("channel"), QStringLiteral("device_notifications")}}},
                     {QStringLiteral("ref"), joinRef()}});
        server.send({{QStringLiteral("topic"), topic}, {QStringLiteral("event"), QStringLiteral("phx_close")}, {QStringLiteral("payload"), QJsonObject()}, {QStringLiteral("ref"), joinRef()}});
        QTRY_COMPARE(seen.seen, (QList{RealtimeSubscribeStatus::subscribed, RealtimeSubscribeStatus::closed}));

        // Unconfirmed, it waits however long, also through a reconnect.
        clock.manual.advance(10 * 60 * 1000);
        server.closeSocket();
        QTRY_VERIFY(!client.isConnected());
        // Fires the client's reconnect timer, whose single delay is 20 ms in these options.
        clock.manual.advance(options.reconnectDelaysMs.front());
        QTRY_COMPARE(server.connections, 2);
        QTRY_VERIFY(client.isConnected());
        clock.manual.advance(10 * 60 * 1000);
        // Still one join: the reconnected socket has not joined the closed channel.
        QCOMPARE(server.framesOf(QStringLiteral("phx_join")).size(), 1);
        QCOMPARE(ch->state(), RealtimeChannel::State::closed);

        // Confirmed: joined again after the first delay.
        client.accessConfirmed();
        // Confirmation makes the channel ask for 1000 ms, the first step of its join back-off, as
        // opposed to the 20 ms the socket uses.
        QCOMPARE(clock.delaysOf(ch), QList{1000});
        // At 999 ms the channel is still closed; one more millisecond starts the join.
        clock.manual.advance(999);
        QCOMPARE(ch->state(), RealtimeChannel::State::closed);
        clock.manual.advance(1);
        QCOMPARE(ch->state(), RealtimeChannel::State::joining);
        QTRY_COMPARE(seen.seen.last(), RealtimeSubscribeStatus::subscribed);
        QCOMPARE(server.framesOf(QStringLiteral("phx_join")).size(), 2);
        QCOMPARE(server.framesOf(QStringLiteral("phx_join")).last()[QStringLiteral("payload")][QStringLiteral("access_token")].toString(), QStringLiteral("user-token"));
        // The rejoin was echoed with ids from 100 again, so id 100 reaches the binding.
        server.send(change(topic, {100}, QStringLiteral("INSERT"), {{QStringLiteral("n"), 1}}));
        QTRY_COMPARE(delivered.size(), 1);
        // A second confirmation finds nothing to join.
        client.accessConfirmed();
        // Nothing is closed any more, so no new delay is asked and the list still holds only 1000.
        QCOMPARE(clock.delaysOf(ch), QList{1000});
    }

    // A server that keeps ending what it accepted is asked again at growing
    // intervals, never in a loop: each try waits the next delay of the
    // clock, and a try is made only when the clock moves.
    void repeatedFailuresBackOff_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("socket");          // whose delays: the socket's reconnects, else the channel's joins
        QTest::addColumn<QList<int>>("delays");
        // Join delays double from 1000 ms up to a 60000 ms cap; the socket's reconnect delays
        // below follow their own list and cap at 10000 ms.
        const QList<int> rejoin{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
        QTest::newRow("every join refused") << "refuse" << false << rejoin;
        QTest::newRow("closed after every join, the session confirmed each time") << "close" << false << rejoin;
        QTest::newRow("phx_error after every join") << "error" << false << rejoin;
        QTest::newRow("the socket closed after every join") << "socket" << true << QList<int>{1000, 2000, 5000, 10000, 10000};
    }
    void repeatedFailuresBackOff()
    {
        QFETCH(QString, script);
        QFETCH(bool, socket);
        QFETCH(QList<int>, delays);
        // Default options, not fastOptions, so the default back-off and reconnect delays apply,
        // which the expected lists are built from; only the heartbeat and join limit are moved out
        // of the way.
        RealtimeOptions options;
        options.heartbeatIntervalMs = 60 * 60 * 1000;
        options.joinTimeoutMs = 60 * 60 * 1000;
        ClockedClient clocked(options);
        auto &[server, clock, client] = clocked;
        int joins = 0;
        // Each join ends in one of four ways: refused, closed, errored, or its socket closed just
        // after the ok.
        server.onFrame = [&](const QJsonObject &f, QWebSocket *) {
            if (f[QStringLiteral("event")] != QStringLiteral("phx_join"))
                return;
            ++joins;
            if (script == QStringLiteral("refuse")) {
                server.send(reply(f, QStringLiteral("error"), {{QStringLiteral("reason"), QStringLiteral("PostgresChangesLimitReached")}}));
                return;
            }
            server.send(reply(f, QStringLiteral("ok"), echo(f)));
            if (script == QStringLiteral("socket")) {
                server.closeSocket();
                return;
            }
            server.send({{QStringLiteral("topic"), f[QStringLiteral("topic")]},
                         {QStringLiteral("event"), script == QStringLiteral("close") ? QStringLiteral("phx_close") : QStringLiteral("phx_error")},
                         {QStringLiteral("payload"), QJsonObject()},
                         {QStringLiteral("ref"), f[QStringLiteral("ref")]}});
        };
        client.setAuth(QStringLiteral("user-token"));
        // The owner finds the session standing every time.
        connect(&client, &RealtimeClient::accessEnded, &client, &RealtimeClient::accessConfirmed);
        auto *ch = client.channel(QStringLiteral("n"));
        ch->onPostgresChanges({QStringLiteral("INSERT"), QStringLiteral("public"), QStringLiteral("t"), {}}, {});
        ch->subscribe();
        // The socket row judges the client's reconnect delays; the others judge the channel's join
        // delays.
        const QObject *caller = socket ? static_cast<const QObject *>(&client) : ch;
        // For i = 0: one delay (1000) asked after the first join; at 999 ms no join, at 1000 ms
        // the channel joins and the server sees join 2.
        for (qsizetype i = 0; i < delays.size(); ++i) {
            // The try's end has been read and the next delay asked for; no
            // other try was made meanwhile.
            QTRY_COMPARE(clock.delaysOf(caller).size(), i + 1);
            QCOMPARE(joins, int(i) + 1);
            clock.manual.advance(clock.delaysOf(caller).last() - 1);
            if (!socket)
                QVERIFY(ch->state() != RealtimeChannel::State::joining);
            clock.manual.advance(1);
            if (!socket)
                QCOMPARE(ch->state(), RealtimeChannel::State::joining);
            QTRY_COMPARE(joins, int(i) + 2);
        }
        // Only the first delays.size() entries are compared, since the last join may already have
        // led to another delay being asked.
        QCOMPARE(clock.delaysOf(caller).mid(0, delays.size()), delays);
    }

    // The back-off starts again from its first delay only after a join has
    // held a minute: a join the server ends sooner goes on growing it.
    void aJoinThatHeldAMinuteStartsTheBackOffAgain()
    {
        const RealtimeOptions options = fastOptions();
        ClockedClient clocked(options);
        auto &[server, clock, client] = clocked;
        acceptJoins(server);
        connect(&client, &RealtimeClient::accessEnded, &client, &RealtimeClient::accessConfirmed);
        Statuses seen;
        auto *ch = client.channel(QStringLiteral("n"));
        ch->subscribe(seen.callback());
        // Fires the pending join delay if any (none before the first join), waits for the next
        // subscribed, holds the join for heldMs on the manual clock, then closes it with its own
        // ref.
        const auto closeAfter = [&](qint64 heldMs) {
            const int subscribed = int(seen.seen.count(RealtimeSubscribeStatus::subscribed));
            if (!clock.delaysOf(ch).isEmpty())
                clock.manual.advance(clock.delaysOf(ch).last());
            QTRY_COMPARE(int(seen.seen.count(RealtimeSubscribeStatus::subscribed)), subscribed + 1);
            clock.manual.advance(heldMs);
            const QJsonObject join = server.framesOf(QStringLiteral("phx_join")).last();
            server.send({{QStringLiteral("topic"), join[QStringLiteral("topic")]}, {QStringLiteral("event"), QStringLiteral("phx_close")},
                         {QStringLiteral("payload"), QJsonObject()}, {QStringLiteral("ref"), join[QStringLiteral("ref")]}});
            QTRY_COMPARE(seen.seen.last(), RealtimeSubscribeStatus::closed);
        };
        // Held 0, 10 and one short of backoffResetAfterMs keep doubling the delay (1000, 2000,
        // 4000); holding backoffResetAfterMs resets it to 1000, and the next short hold gives
        // 2000.
        for (const qint64 held : {qint64(0), qint64(10), qint64(options.backoffResetAfterMs - 1), qint64(options.backoffResetAfterMs), qint64(0)}) {
            closeAfter(held);
            // A failed QTRY inside the lambda returns only from the lambda, so the loop is stopped
            // here.
            if (QTest::currentTestFailed())
                return;
        }
        // The delay asked after each close.
        QCOMPARE(clock.delaysOf(ch), (QList<int>{1000, 2000, 4000, 1000, 2000}));
    }

    void heartbeatLossReconnectsAndRejoins()
    {
        ScriptedServer server;
        bool answerHeartbeats = false;
        // The beats each socket carried, left unanswered and answered.
        QHash<QWebSocket *, int> unanswered;
        QHash<QWebSocket *, int> answered;
        server.onFrame = [&](const QJsonObject &f, QWebSocket *socket) {
            if (f[QStringLiteral("event")] == QStringLiteral("phx_join"))
                server.send(reply(f, QStringLiteral("ok"), echo(f)));
            if (f[QStringLiteral("event")] != QStringLiteral("heartbeat"))
                return;
            ++(answerHeartbeats ? answered : unanswered)[socket];
            if (answerHeartbeats)
                server.send(reply(f, QStringLiteral("ok"), {}));
        };
        RealtimeOptions options = fastOptions();
        // Heartbeats every 100 ms on the real clock, so unanswered beats end a socket quickly.
        options.heartbeatIntervalMs = 100;
        RealtimeClient client(server.projectUrl(), QStringLiteral("anon-key"), options);
        Statuses seen;
        auto *ch = client.channel(QStringLiteral("n"));
        ch->onPostgresChanges({QStringLiteral("INSERT"), QStringLiteral("public"), QStringLiteral("t"), {}}, {});
        ch->subscribe(seen.callback());
        QTRY_COMPARE(seen.seen.size(), 1);
        // Unanswered: the socket is given up at the next beat, reopened, and the channel joined again.
        QTRY_VERIFY(server.connections >= 2);
        QTRY_VERIFY(server.framesOf(QStringLiteral("phx_join")).size() >= 2);
        QVERIFY(seen.seen.contains(RealtimeSubscribeStatus::channelError));
        QTRY_COMPARE(seen.seen.last(), RealtimeSubscribeStatus::subscribed);
        const auto beat = server.framesOf(QStringLiteral("heartbeat")).first();
        // Heartbeats go to the phoenix topic with a string ref, so an answer can be matched to
        // them.
        QCOMPARE(beat[QStringLiteral("topic")].toString(), QStringLiteral("phoenix"));
        QVERIFY(beat[QStringLiteral("ref")].isString());
        // No socket carried a second beat while its first went unanswered.
        for (const int n : std::as_const(unanswered))
            QCOMPARE(n, 1);

        // Answered: a socket is kept for the next beat, and the next. How
        // soon an answer is read depends on the machine's load, and a
        // socket whose answer is read only after the next beat was due is
        // rightly given up; so no single beat is judged: the test waits for
        // one socket to carry five answered beats.
        answerHeartbeats = true;
        const auto mostOnOneSocket = [&] {
            int most = 0;
            for (const int n : std::as_const(answered))
                most = std::max(most, n);
            return most;
        };
        QTRY_VERIFY2(mostOnOneSocket() >= 5, qPrintable(QStringLiteral("at most %1 answered beats on one socket").arg(mostOnOneSocket())));
    }

    void tokenRefreshIsPushedToJoinedChannels()
    {
        ScriptedServer server;
        acceptJoins(server);
        RealtimeClient client(server.projectUrl(), QStringLiteral("anon-key"), fastOptions());
        client.setAuth(QStringLiteral("first"));
        Statuses seen;
        auto *ch = client.channel(QStringLiteral("n"));
        ch->subscribe(seen.callback());
        QTRY_COMPARE(seen.seen.size(), 1);
        client.setAuth(QStringLiteral("second"));
        // The token equals the one already held, so no second access_token frame is sent.
        client.setAuth(QStringLiteral("second"));   // unchanged: not sent again
        QTRY_COMPARE(server.framesOf(QStringLiteral("access_token")).size(), 1);
        const auto push = server.framesOf(QStringLiteral("access_token")).first();
        QCOMPARE(push[QStringLiteral("topic")].toString(), QStringLiteral("realtime:n"));
        QCOMPARE(push[QStringLiteral("payload")][QStringLiteral("access_token")].toString(), QStringLiteral("second"));
        // The push is made on the current join: its join_ref is the ref of that join.
        QCOMPARE(push[QStringLiteral("join_ref")], server.framesOf(QStringLiteral("phx_join")).first()[QStringLiteral("ref")]);

        // Removing the channel leaves it and closes the socket.
        client.removeChannel(ch);
        // One phx_leave for the removed channel, then the socket closes since no channel remains.
        QTRY_COMPARE(server.framesOf(QStringLiteral("phx_leave")).size(), 1);
        QTRY_VERIFY(!client.isConnected());
    }
};

QTEST_GUILESS_MAIN(TestRealtimeProtocol)
#include "tst_realtime_protocol.moc"
