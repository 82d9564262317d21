#pragma once

// Screens never reach this layer: App's own sources compile with
// VELMORA_SCREENS_WITHOUT_CLIENT_LIBRARY (client/app/CMakeLists.txt), so a screen that includes the
// client library (platform/backend), also through a service header, does not build.
#ifdef VELMORA_SCREENS_WITHOUT_CLIENT_LIBRARY
#error "A screen includes the client library (platform/backend): go through a service of app/services"
#endif

// The backend's realtime channels: Phoenix channels over one websocket
// (JSON frames, protocol version 1.0.0) at <project>/realtime/v1/websocket.
//
//   RealtimeChannel *ch = client.realtime().channel("device_notifications");
//   ch->onPostgresChanges({"INSERT", "public", "realtime_notifications", "device_id=eq." + id},
//                         [](const PostgresChange &c) { ... c.newRecord ... });
//   ch->subscribe([](RealtimeSubscribeStatus s, const QString &error) { ... });
//   ...
//   client.realtime().removeChannel(ch);   // leaves the channel
//
// - The join carries the `postgres_changes` bindings and the access token
//   (setAuth). The join reply echoes the bindings with their ids, by
//   position; a reply that does not echo exactly the bindings sent fails the
//   subscription (channelError) and the channel is left.
// - Changes are delivered by binding id: a change frame names the ids it
//   matches; each binding whose id is among them and whose event is "*" or
//   the change's type gets it.
// - Heartbeat every 25 s; a heartbeat still unanswered when the next is due
//   closes the socket. A closed socket reconnects with back-off (1, 2, 5,
//   10 s, then 10 s) and rejoins every channel that was joined or joining.
// - A join refused by the server, a join without an answer in time and a
//   channel error are reported and the channel rejoins with back-off (1 s
//   doubling to 60 s).
// - setAuth pushes the new token to every joined channel ("access_token").
// - A channel the server ends (its `system` error, its `phx_close`) and an
//   open socket that closes unasked are announced (accessEnded) with the
//   token in use, so that an ended session is found at once. A channel the
//   server closed is reported as closed and waits: once the session's owner
//   confirms that the session stands (accessConfirmed), it joins again
//   with the same back-off; an ended session's channel stays closed.
// - The back-off starts again from its first delay only once a socket or a
//   join has held for a minute, so a server that accepts and then ends at
//   once is not asked again every second.

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include "platform/core/clock.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWebSocket;

namespace velmora::backend {

struct RealtimeOptions {
    int heartbeatIntervalMs = 25000;
    int joinTimeoutMs = 10000;
    // Delays between a socket's reconnects and between a channel's joins;
    // the last one repeats.
    std::vector<int> reconnectDelaysMs = {1000, 2000, 5000, 10000};
    std::vector<int> rejoinDelaysMs = {1000, 2000, 4000, 8000, 16000, 32000, 60000};
    // A socket open, or a channel joined, this long has the next failure
    // wait the first delay again.
    int backoffResetAfterMs = 60000;
    // Runs the reconnect and rejoin delays and tells how long a join held;
    // the system clock when null. The heartbeat and the join's time limit
    // wait for the server's answers and run on the system's timers.
    Clock *clock = nullptr;
};

// The delays of repeated tries: the next of a list (its last repeating),
// back to the first once what a try brought has held long enough.
class RealtimeBackoff {
public:
    // What the last try brought (an open socket, a joined channel) holds from `now`.
    void holding(qint64 now) { m_since = now; }
    // It ended, or a try failed, at `now`.
    void ended(qint64 now, int resetAfterMs);
    // The delay before the next try (`delaysMs` is not empty).
    int next(const std::vector<int> &delaysMs);
    void restart() { *this = {}; }

private:
    int m_tries = 0;
    std::optional<qint64> m_since;
};

enum class RealtimeSubscribeStatus { subscribed, timedOut, closed, channelError };
QString realtimeSubscribeStatusName(RealtimeSubscribeStatus status);

// One `postgres_changes` binding as the join sends it.
struct PostgresChangesFilter {
    QString event = QStringLiteral("*");   // INSERT, UPDATE, DELETE or *
    QString schema = QStringLiteral("public");
    QString table;
    QString filter;                        // "column=eq.value", empty for none
};

// A delivered change.
struct PostgresChange {
    QString schema;
    QString table;
    QString commitTimestamp;
    QString eventType;                     // INSERT, UPDATE or DELETE
    QJsonObject newRecord;                 // empty for DELETE
    QJsonObject oldRecord;                 // empty for INSERT
    QJsonValue errors;
};

class RealtimeClient;

class RealtimeChannel : public QObject {
    Q_OBJECT
public:
    enum class State { closed, joining, joined, leaving, errored };
    using ChangeHandler = std::function<void(const PostgresChange &)>;
    using StatusCallback = std::function<void(RealtimeSubscribeStatus, const QString &error)>;

    const QString &topic() const { return m_topic; }
    State state() const { return m_state; }

    // Bindings are fixed once subscribe has been called.
    RealtimeChannel &onPostgresChanges(PostgresChangesFilter filter, ChangeHandler handler);
    void subscribe(StatusCallback callback = {});
    // The binding ids of the last successful join, in binding order.
    std::vector<qint64> bindingIds() const;

private:
    friend class RealtimeClient;
    RealtimeChannel(RealtimeClient &client, QString topic);

    struct Binding {
        PostgresChangesFilter filter;
        ChangeHandler handler;
        std::optional<qint64> id;
    };

    void sendJoin();
    void leave();
    void handleFrame(const QString &event, const QJsonObject &payload, const QString &ref);
    void handleJoinReply(const QJsonObject &payload);
    void fail(RealtimeSubscribeStatus status, const QString &error, bool rejoin);
    void scheduleRejoin();
    void cancelRejoin() { ++m_rejoinGeneration; }
    void socketClosed();
    void report(RealtimeSubscribeStatus status, const QString &error);

    RealtimeClient &m_client;
    QString m_topic;
    State m_state = State::closed;
    bool m_wanted = false;        // subscribe called and not left
    bool m_ended = false;         // closed by the server; joins again on accessConfirmed
    QString m_joinRef;
    std::vector<Binding> m_bindings;
    StatusCallback m_callback;
    QTimer m_joinTimer;
    quint64 m_rejoinGeneration = 0;   // a pending rejoin runs only with its own
    RealtimeBackoff m_backoff;
};

class RealtimeClient : public QObject {
    Q_OBJECT
public:
    // `projectUrl` is the backend project URL (http or https); the socket
    // goes to ws(s)://<host>/realtime/v1/websocket?apikey=...&vsn=1.0.0.
    RealtimeClient(QUrl projectUrl, QString apiKey, RealtimeOptions options = {}, QObject *parent = nullptr);
    ~RealtimeClient() override;

    // A new channel on topic "realtime:" + name; owned by the client.
    RealtimeChannel *channel(const QString &name);
    // Leaves the channel and deletes it; the socket closes with the last one.
    void removeChannel(RealtimeChannel *channel);
    const std::vector<RealtimeChannel *> &channels() const { return m_channels; }

    // The token joins carry; pushed to every joined channel when it changes.
    void setAuth(const QString &accessToken);
    const QString &accessToken() const { return m_accessToken; }

    bool isConnected() const;
    QUrl endpointUrl() const;

    // The session behind the channels stands (its owner confirmed it after
    // accessEnded): every channel the server closed joins again, with
    // back-off.
    void accessConfirmed();

signals:
    // Every text frame received and sent (for diagnostics and tests).
    void frameReceived(const QJsonObject &frame);
    void connectedChanged(bool connected);
    // The server may no longer accept `accessToken` (the token the channels
    // held): it ended a channel (a `system` error of the channel, or
    // `phx_close` of a channel not left here), or an open socket closed
    // without being asked to (also what a network drop looks like). The
    // session's owner confirms the session with the authentication service.
    void accessEnded(const QString &accessToken);

private:
    friend class RealtimeChannel;

    void ensureConnected();
    void openSocket();
    void onConnected();
    void onDisconnected();
    void onText(const QString &text);
    void sendHeartbeat();
    void scheduleReconnect();
    QString makeRef();
    void push(const QString &topic, const QString &event, const QJsonObject &payload, const QString &ref, const QString &joinRef = {});
    Clock &clock() const { return m_options.clock ? *m_options.clock : Clock::system(); }

    QUrl m_projectUrl;
    QString m_apiKey;
    RealtimeOptions m_options;
    QString m_accessToken;
    QWebSocket *m_socket = nullptr;
    bool m_open = false;
    bool m_closeAsked = false;    // the socket closes because the last channel left
    std::vector<RealtimeChannel *> m_channels;
    qint64 m_refCounter = 0;
    std::optional<QString> m_pendingHeartbeat;
    QTimer m_heartbeatTimer;
    bool m_reconnectPending = false;
    quint64 m_reconnectGeneration = 0;   // a pending reconnect runs only with its own
    RealtimeBackoff m_backoff;
};

} // namespace velmora::backend
