/*
 * Runs Phoenix channels over one websocket. RealtimeClient owns the socket, the heartbeat,
 * reconnects and the channel list, and routes each received frame by topic to the RealtimeChannel
 * objects it created. A channel's subscribe either sends its join at once or asks the client for a
 * socket. The join reply fixes binding ids, which later postgres_changes frames name to pick
 * handlers. Socket loss flows from onDisconnected to each channel's socketClosed, while timeouts,
 * errors and refused replies go through fail, which reports the status and may schedule a rejoin.
 * RealtimeBackoff spaces reconnects and rejoins, and bumping a generation counter cancels a
 * pending one.
 */
#include "platform/backend/realtime.h"

#include <QJsonDocument>
#include <QLoggingCategory>
#include <QUrlQuery>
#include <QWebSocket>

namespace velmora::backend {

Q_LOGGING_CATEGORY(lcRealtime, "velmora.realtime")

namespace {

const QString kJoin = QStringLiteral("phx_join");
const QString kLeave = QStringLiteral("phx_leave");
const QString kReply = QStringLiteral("phx_reply");
const QString kClose = QStringLiteral("phx_close");
const QString kError = QStringLiteral("phx_error");

// Normalises a frame's ref to text so it compares with refs from makeRef: a string is kept, a
// number such as 7 becomes "7", and null or anything else gives an empty string.
QString refText(const QJsonValue &v)
{
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return QString::number(v.toInteger());
    return {};
}

} // namespace

QString realtimeSubscribeStatusName(RealtimeSubscribeStatus status)
{
    switch (status) {
    case RealtimeSubscribeStatus::subscribed: return QStringLiteral("SUBSCRIBED");
    case RealtimeSubscribeStatus::timedOut: return QStringLiteral("TIMED_OUT");
    case RealtimeSubscribeStatus::closed: return QStringLiteral("CLOSED");
    case RealtimeSubscribeStatus::channelError: return QStringLiteral("CHANNEL_ERROR");
    }
    // Reached only for a value outside the enumerators; every named status has its case above.
    return {};
}

// ---------------------------------------------------------------- back-off

void RealtimeBackoff::ended(qint64 now, int resetAfterMs)
{
    // A try that held at least resetAfterMs since holding() starts the delays over. For example,
    // holding at 10000 and ending at 70000 with 60000 resets the count, while ending at 69999
    // keeps it. Without a holding() since the last end, m_since is empty and the count stays, so
    // quick repeated failures keep climbing.
    if (m_since && now - *m_since >= resetAfterMs)
        m_tries = 0;
    // Cleared so a later end without a fresh holding() cannot reset again from an old start.
    m_since.reset();
}

int RealtimeBackoff::next(const std::vector<int> &delaysMs)
{
    const auto last = static_cast<int>(delaysMs.size()) - 1;
    // The try count indexes the list, clamped to its last entry. With {1000, 2000, 5000, 10000},
    // successive calls return 1000, 2000, 5000, 10000, 10000. The list must not be empty; the
    // client constructor fills empty option lists.
    const int delay = delaysMs[static_cast<std::size_t>(std::min(m_tries, last))];
    if (m_tries < last)
        ++m_tries;
    return delay;
}

// ---------------------------------------------------------------- channel

RealtimeChannel::RealtimeChannel(RealtimeClient &client, QString topic)
    : QObject(&client)
    , m_client(client)
    , m_topic(std::move(topic))
{
    // Single-shot: each sendJoin starts it for one join attempt, and the reply, fail, leave or a
    // close frame stop it.
    m_joinTimer.setSingleShot(true);
    connect(&m_joinTimer, &QTimer::timeout, this, [this] {
        // Only a join still waiting times out; the timeout reports timedOut and fail schedules a
        // rejoin while the channel is wanted.
        if (m_state != State::joining)
            return;
        fail(RealtimeSubscribeStatus::timedOut, {}, true);
    });
}

RealtimeChannel &RealtimeChannel::onPostgresChanges(PostgresChangesFilter filter, ChangeHandler handler)
{
    // The id stays empty until a join reply confirms this binding; sendJoin sends bindings in this
    // order and handleJoinReply matches them by position.
    m_bindings.push_back({std::move(filter), std::move(handler), std::nullopt});
    return *this;
}

void RealtimeChannel::subscribe(StatusCallback callback)
{
    m_callback = std::move(callback);
    // Subscribing clears a server-ended mark, restarts the back-off from its first delay and
    // cancels a pending rejoin, so only this call decides when the join goes out.
    m_wanted = true;
    m_ended = false;
    m_state = State::joining;
    m_backoff.restart();
    cancelRejoin();
    // With no open socket the join waits: onConnected sends it for every wanted channel.
    if (m_client.m_open)
        sendJoin();
    else
        m_client.ensureConnected();
}

std::vector<qint64> RealtimeChannel::bindingIds() const
{
    std::vector<qint64> ids;
    // Ids persist from the last successful join; bindings never confirmed are skipped.
    for (const auto &b : m_bindings)
        if (b.id)
            ids.push_back(*b.id);
    return ids;
}

void RealtimeChannel::sendJoin()
{
    QJsonArray changes;
    for (const auto &b : m_bindings) {
        QJsonObject o{{QStringLiteral("event"), b.filter.event}, {QStringLiteral("schema"), b.filter.schema}, {QStringLiteral("table"), b.filter.table}};
        // An empty filter is left out, so the reply's absent filter reads back as the empty string
        // that handleJoinReply compares with.
        if (!b.filter.filter.isEmpty())
            o.insert(QStringLiteral("filter"), b.filter.filter);
        changes.append(o);
    }
    // Broadcast and presence are sent disabled and the channel not private; only postgres_changes
    // carries this channel's bindings.
    const QJsonObject config{
        {QStringLiteral("broadcast"), QJsonObject{{QStringLiteral("ack"), false}, {QStringLiteral("self"), false}}},
        {QStringLiteral("presence"), QJsonObject{{QStringLiteral("key"), QString()}, {QStringLiteral("enabled"), false}}},
        {QStringLiteral("postgres_changes"), changes},
        {QStringLiteral("private"), false},
    };
    QJsonObject payload{{QStringLiteral("config"), config}};
    // Without a token the join goes without access_token; setAuth later pushes a token only to
    // joined channels.
    if (!m_client.m_accessToken.isEmpty())
        payload.insert(QStringLiteral("access_token"), m_client.m_accessToken);
    m_state = State::joining;
    cancelRejoin();   // this join is the one a pending rejoin would have made
    // A fresh ref for each join serves as both ref and join_ref, so the reply and later close or
    // error frames are tied to this attempt and frames for earlier joins are dropped in
    // handleFrame.
    m_joinRef = m_client.makeRef();
    m_client.push(m_topic, kJoin, payload, m_joinRef, m_joinRef);
    // This timer runs on Qt's timers, not on the injected clock.
    m_joinTimer.start(m_client.m_options.joinTimeoutMs);
}

void RealtimeChannel::leave()
{
    // Clearing m_wanted stops scheduled rejoins and keeps onConnected and onDisconnected from
    // rejoining or reconnecting for this channel.
    m_wanted = false;
    m_ended = false;
    m_joinTimer.stop();
    cancelRejoin();
    // phx_leave is sent only over an open socket and only for a channel joined or joining, under
    // its current join ref.
    if (m_client.m_open && (m_state == State::joined || m_state == State::joining))
        m_client.push(m_topic, kLeave, {}, m_client.makeRef(), m_joinRef);
    // Closed is reported once: leaving an already closed channel reports nothing, while an errored
    // channel is reported closed.
    const bool wasActive = m_state != State::closed;
    m_state = State::closed;
    if (wasActive)
        report(RealtimeSubscribeStatus::closed, {});
}

void RealtimeChannel::report(RealtimeSubscribeStatus status, const QString &error)
{
    if (m_callback) {
        auto callback = m_callback;   // the callback may remove this channel
        callback(status, error);
    }
}

void RealtimeChannel::fail(RealtimeSubscribeStatus status, const QString &error, bool rejoin)
{
    m_joinTimer.stop();
    // Each failure ends what the last join held, so the rejoin delays start over only if the join
    // had held for backoffResetAfterMs.
    m_backoff.ended(m_client.clock().now(), m_client.m_options.backoffResetAfterMs);
    m_state = State::errored;
    // The status callback may delete the channel; a rejoin is scheduled only if the channel still
    // exists and is still wanted.
    QPointer<RealtimeChannel> self(this);
    report(status, error);
    if (self && rejoin && m_wanted)
        scheduleRejoin();
}

void RealtimeChannel::scheduleRejoin()
{
    // Bumping the generation voids any earlier scheduled rejoin, and the closure runs only if no
    // cancelRejoin or newer scheduleRejoin came in between.
    const quint64 generation = ++m_rejoinGeneration;
    m_client.clock().callAfter(m_backoff.next(m_client.m_options.rejoinDelaysMs), this, [this, generation] {
        // A server-ended channel waits for accessConfirmed, even when its timer fires.
        if (generation != m_rejoinGeneration || !m_wanted || m_ended)
            return;
        if (m_client.m_open)
            sendJoin();
        else
            m_client.ensureConnected();   // else the reconnect joins it
    });
}

void RealtimeChannel::socketClosed()
{
    // A pending rejoin is voided; the client's reconnect and onConnected take over.
    cancelRejoin();
    // Only a joined or joining channel reports channelError here, and false keeps fail from
    // scheduling its own rejoin.
    if (m_state == State::joined || m_state == State::joining)
        fail(RealtimeSubscribeStatus::channelError, QStringLiteral("socket closed"), false);
    // The rejoin follows the reconnect (RealtimeClient::onConnected).
}

void RealtimeChannel::handleJoinReply(const QJsonObject &payload)
{
    m_joinTimer.stop();
    const QString status = payload.value(QStringLiteral("status")).toString();
    const QJsonObject response = payload.value(QStringLiteral("response")).toObject();
    if (status != QStringLiteral("ok")) {
        // A non-ok status fails with the server's reason, or with the status text itself when no
        // reason is given, and rejoins with back-off.
        fail(RealtimeSubscribeStatus::channelError, response.value(QStringLiteral("reason")).toString(status), true);
        return;
    }
    const QJsonArray server = response.value(QStringLiteral("postgres_changes")).toArray();
    // The sizes must agree first. Then each server entry must echo the event, schema, table and
    // filter of the binding at the same index and carry a numeric id. For example, one INSERT
    // binding on public.t answered by one matching entry with id 5 gives ids [5]; an extra entry
    // or an UPDATE entry fails.
    bool match = server.size() == static_cast<qsizetype>(m_bindings.size());
    std::vector<qint64> ids;
    for (qsizetype i = 0; match && i < server.size(); ++i) {
        const QJsonObject s = server.at(i).toObject();
        const auto &f = m_bindings[static_cast<std::size_t>(i)].filter;
        match = s.value(QStringLiteral("event")).toString() == f.event && s.value(QStringLiteral("schema")).toString() == f.schema &&
                s.value(QStringLiteral("table")).toString() == f.table && s.value(QStringLiteral("filter")).toString() == f.filter &&
                s.value(QStringLiteral("id")).isDouble();
        if (match)
            ids.push_back(s.value(QStringLiteral("id")).toInteger());
    }
    if (!match) {
        // The server would deliver something other than what was asked for:
        // leave, and do not rejoin (the same join would fail the same way).
        m_wanted = false;
        m_client.push(m_topic, kLeave, {}, m_client.makeRef(), m_joinRef);
        fail(RealtimeSubscribeStatus::channelError, QStringLiteral("mismatch between server and client bindings for postgres changes"), false);
        return;
    }
    // Here ids has one entry per binding, so every binding receives its new id.
    for (std::size_t i = 0; i < ids.size(); ++i)
        m_bindings[i].id = ids[i];
    m_state = State::joined;
    // Starts a hold: a failure backoffResetAfterMs or more later starts the rejoin delays over.
    m_backoff.holding(m_client.clock().now());
    report(RealtimeSubscribeStatus::subscribed, {});
}

void RealtimeChannel::handleFrame(const QString &event, const QJsonObject &payload, const QString &ref)
{
    if (event == kReply) {
        // A late reply after a join timeout finds the channel errored and is ignored.
        if (ref == m_joinRef && m_state == State::joining)
            handleJoinReply(payload);
        return;   // replies to older joins and to leaves
    }
    if (event == kClose) {
        // A close for an earlier join ref, or for a channel already closed (for example by leave),
        // is ignored.
        if (ref != m_joinRef || m_state == State::closed)
            return;
        m_joinTimer.stop();
        cancelRejoin();
        m_backoff.ended(m_client.clock().now(), m_client.m_options.backoffResetAfterMs);
        m_state = State::closed;
        // Not left by us: the server ended the channel. It joins again once
        // the session is confirmed (accessConfirmed), not before: an ended
        // session's token would only be refused.
        m_ended = true;
        // The token is captured before the callback, which may change it through setAuth. The
        // QPointer skips the signal if the callback destroys the client.
        QPointer<RealtimeClient> client(&m_client);
        const QString token = m_client.m_accessToken;
        report(RealtimeSubscribeStatus::closed, {});
        if (client)
            emit client->accessEnded(token);
        return;
    }
    if (event == kError) {
        // As with close, only an error for the current join of a channel not closed counts; fail
        // then rejoins with back-off.
        if (ref != m_joinRef || m_state == State::closed)
            return;
        fail(RealtimeSubscribeStatus::channelError, payload.value(QStringLiteral("reason")).toString(QStringLiteral("channel error")), true);
        return;
    }
    if (event == QStringLiteral("system")) {
        // Only system messages with status "error" matter; any other system status is ignored.
        if (payload.value(QStringLiteral("status")).toString() != QStringLiteral("error"))
            return;
        qCWarning(lcRealtime) << "channel" << m_topic << "system error:" << payload.value(QStringLiteral("message")).toString();
        // The server ends the channel (an ended session, an expired token);
        // a refused binding ("postgres_changes") leaves the channel joined.
        if (payload.value(QStringLiteral("extension")).toString() == QStringLiteral("system"))
            emit m_client.accessEnded(m_client.m_accessToken);
        return;
    }
    // Changes reach only a joined channel.
    if (event != QStringLiteral("postgres_changes") || m_state != State::joined)
        return;
    const QJsonArray ids = payload.value(QStringLiteral("ids")).toArray();
    const QJsonObject data = payload.value(QStringLiteral("data")).toObject();
    // Missing fields become empty strings, empty objects or an undefined errors value.
    PostgresChange change;
    change.schema = data.value(QStringLiteral("schema")).toString();
    change.table = data.value(QStringLiteral("table")).toString();
    change.commitTimestamp = data.value(QStringLiteral("commit_timestamp")).toString();
    change.eventType = data.value(QStringLiteral("type")).toString();
    change.newRecord = data.value(QStringLiteral("record")).toObject();
    change.oldRecord = data.value(QStringLiteral("old_record")).toObject();
    change.errors = data.value(QStringLiteral("errors"));
    QPointer<RealtimeChannel> self(this);
    // Handlers may remove the channel; walk a copy.
    std::vector<ChangeHandler> handlers;
    for (const auto &b : m_bindings) {
        // A binding gets the change only once confirmed with an id, and only when its event is *
        // or, uppercased, equals the change's type; a binding written "insert" matches type
        // INSERT.
        if (!b.id || (b.filter.event != QStringLiteral("*") && b.filter.event.toUpper() != change.eventType))
            continue;
        // The frame's ids name the bindings the server matched; non-numeric entries never match.
        const bool named = std::any_of(ids.begin(), ids.end(), [&](const QJsonValue &v) { return v.isDouble() && v.toInteger() == *b.id; });
        if (named && b.handler)
            handlers.push_back(b.handler);
    }
    for (const auto &h : handlers) {
        h(change);
        // Stop if a handler deleted the channel; otherwise the remaining copied handlers run.
        if (!self)
            return;
    }
}

// ---------------------------------------------------------------- client

RealtimeClient::RealtimeClient(QUrl projectUrl, QString apiKey, RealtimeOptions options, QObject *parent)
    : QObject(parent)
    , m_projectUrl(std::move(projectUrl))
    , m_apiKey(std::move(apiKey))
    , m_options(std::move(options))
{
    // Empty delay lists are replaced with a single 1000 ms delay, since RealtimeBackoff::next
    // indexes the list.
    if (m_options.reconnectDelaysMs.empty())
        m_options.reconnectDelaysMs = {1000};
    if (m_options.rejoinDelaysMs.empty())
        m_options.rejoinDelaysMs = {1000};
    // Repeats every heartbeatIntervalMs; onConnected starts it and every close path stops it.
    m_heartbeatTimer.setInterval(m_options.heartbeatIntervalMs);
    connect(&m_heartbeatTimer, &QTimer::timeout, this, &RealtimeClient::sendHeartbeat);
}

RealtimeClient::~RealtimeClient()
{
    if (m_socket) {
        // Disconnecting first keeps abort from calling back into a client being destroyed.
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

QUrl RealtimeClient::endpointUrl() const
{
    QUrl url = m_projectUrl;
    // https maps to wss, and every other scheme maps to ws.
    url.setScheme(url.scheme() == QStringLiteral("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    QString path = url.path();
    // Trailing slashes are trimmed, so a project path /base/ gives /base/realtime/v1/websocket.
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + QStringLiteral("/realtime/v1/websocket"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("apikey"), m_apiKey);
    // The version matches the object-shaped frames that push writes and onText reads.
    query.addQueryItem(QStringLiteral("vsn"), QStringLiteral("1.0.0"));
    url.setQuery(query);
    return url;
}

RealtimeChannel *RealtimeClient::channel(const QString &name)
{
    // The channel is a QObject child of the client and listed for routing; nothing is sent until
    // subscribe.
    auto *ch = new RealtimeChannel(*this, QStringLiteral("realtime:") + name);
    m_channels.push_back(ch);
    return ch;
}

void RealtimeClient::removeChannel(RealtimeChannel *channel)
{
    auto it = std::find(m_channels.begin(), m_channels.end(), channel);
    // Unknown or already removed pointers are ignored.
    if (it == m_channels.end())
        return;
    m_channels.erase(it);
    // The callback is cleared first, so leave reports nothing for a removed channel.
    channel->m_callback = {};
    channel->leave();
    // deleteLater rather than delete: the caller may be inside this channel's own callback or
    // handler.
    channel->deleteLater();
    if (!m_channels.empty())
        return;
    // With the last channel gone, a pending reconnect is voided and the socket closed, and
    // m_closeAsked keeps onDisconnected from emitting accessEnded.
    m_reconnectPending = false;
    ++m_reconnectGeneration;
    if (m_socket) {
        m_heartbeatTimer.stop();
        m_closeAsked = true;
        m_socket->close();
    }
}

void RealtimeClient::setAuth(const QString &accessToken)
{
    if (accessToken == m_accessToken)
        return;
    m_accessToken = accessToken;
    // The token is always stored for the next join, but it is pushed only over an open socket and
    // never when empty.
    if (!m_open || accessToken.isEmpty())
        return;
    // Each joined channel receives the token on its own topic under its join ref.
    for (auto *ch : m_channels)
        if (ch->m_state == RealtimeChannel::State::joined)
            push(ch->m_topic, QStringLiteral("access_token"), {{QStringLiteral("access_token"), accessToken}}, makeRef(), ch->m_joinRef);
}

bool RealtimeClient::isConnected() const { return m_open; }

void RealtimeClient::accessConfirmed()
{
    // Only channels the server closed rejoin, each after its own back-off delay.
    for (auto *ch : m_channels) {
        if (!ch->m_ended)
            continue;
        ch->m_ended = false;
        ch->scheduleRejoin();
    }
}

void RealtimeClient::ensureConnected()
{
    // An existing socket (open or connecting) or a scheduled reconnect already leads to the joins,
    // so no second socket is opened.
    if (m_socket || m_reconnectPending)
        return;
    openSocket();
}

void RealtimeClient::openSocket()
{
    // Opening voids any scheduled reconnect and drops a previous socket, disconnected so its
    // signals no longer reach the client.
    m_reconnectPending = false;
    ++m_reconnectGeneration;
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->deleteLater();
    }
    m_closeAsked = false;
    m_socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    connect(m_socket, &QWebSocket::connected, this, &RealtimeClient::onConnected);
    connect(m_socket, &QWebSocket::disconnected, this, &RealtimeClient::onDisconnected);
    connect(m_socket, &QWebSocket::textMessageReceived, this, &RealtimeClient::onText);
    // A refused handshake or an unreachable server may end without
    // "disconnected": treat the error as the end of the socket.
    connect(m_socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this, [this](QAbstractSocket::SocketError) {
        // Once the socket has opened, disconnected handles its end, so onDisconnected runs once
        // per socket.
        if (!m_open)
            onDisconnected();
    });
    m_socket->open(endpointUrl());
}

void RealtimeClient::onConnected()
{
    m_open = true;
    // The socket holds from now: closing backoffResetAfterMs or more later starts the reconnect
    // delays over.
    m_backoff.holding(clock().now());
    // A heartbeat pending from an older socket must not fail this one.
    m_pendingHeartbeat.reset();
    m_heartbeatTimer.start();
    emit connectedChanged(true);
    // A channel the server closed waits for its session's confirmation.
    for (auto *ch : std::vector<RealtimeChannel *>(m_channels))
        if (ch->m_wanted && !ch->m_ended)
            ch->sendJoin();
}

void RealtimeClient::onDisconnected()
{
    const bool wasOpen = m_open;
    // An open socket that ended without our asking: the server may have
    // closed it for an ended session (or the network dropped).
    const bool endedByPeer = wasOpen && !m_closeAsked;
    // Read before the channels' callbacks run, since they may change the token.
    const QString token = m_accessToken;
    m_open = false;
    m_backoff.ended(clock().now(), m_options.backoffResetAfterMs);
    m_heartbeatTimer.stop();
    m_pendingHeartbeat.reset();
    // The socket is dropped so ensureConnected and openSocket find none. deleteLater is used
    // because this may run inside the socket's own signal.
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    // A connect attempt that never opened emits nothing.
    if (wasOpen)
        emit connectedChanged(false);
    QPointer<RealtimeClient> self(this);
    // Channels are told over a copy, since their callbacks may remove channels; stop at once if
    // one destroys the client.
    for (auto *ch : std::vector<RealtimeChannel *>(m_channels)) {
        QPointer<RealtimeChannel> alive(ch);
        ch->socketClosed();
        if (!self)
            return;
    }
    // Reconnect only while some channel is still wanted; otherwise the client stays closed until a
    // subscribe calls ensureConnected.
    const bool wanted = std::any_of(m_channels.begin(), m_channels.end(), [](RealtimeChannel *c) { return c->m_wanted; });
    if (wanted)
        scheduleReconnect();
    if (endedByPeer)
        emit accessEnded(token);
}

void RealtimeClient::scheduleReconnect()
{
    // While set, ensureConnected waits for this timer instead of opening a socket now.
    m_reconnectPending = true;
    const quint64 generation = ++m_reconnectGeneration;
    // With the default delays the waits are 1000, 2000, 5000 and then 10000 ms repeating, until a
    // socket holds for backoffResetAfterMs.
    clock().callAfter(m_backoff.next(m_options.reconnectDelaysMs), this, [this, generation] {
        // openSocket, removeChannel and later schedules bump the generation, so a superseded timer
        // does nothing.
        if (generation == m_reconnectGeneration)
            openSocket();
    });
}

void RealtimeClient::sendHeartbeat()
{
    if (!m_open)
        return;
    if (m_pendingHeartbeat) {
        // The last heartbeat went unanswered: the socket is dead.
        qCWarning(lcRealtime) << "heartbeat timeout; reconnecting";
        // abort drops the socket without a closing handshake.
        m_pendingHeartbeat.reset();
        if (m_socket)
            m_socket->abort();
        return;
    }
    // onText clears this ref when the matching phx_reply arrives on topic phoenix, so the server
    // has one interval to answer.
    m_pendingHeartbeat = makeRef();
    push(QStringLiteral("phoenix"), QStringLiteral("heartbeat"), {}, *m_pendingHeartbeat);
}

QString RealtimeClient::makeRef()
{
    // Refs count up from 1 per client and are never empty, so push always sends them as a string
    // rather than null.
    return QString::number(++m_refCounter);
}

void RealtimeClient::push(const QString &topic, const QString &event, const QJsonObject &payload, const QString &ref, const QString &joinRef)
{
    // Frames are dropped, not queued, while the socket is absent or still connecting; onConnected
    // sends the joins again.
    if (!m_socket || !m_open)
        return;
    QJsonObject frame{{QStringLiteral("topic"), topic},
                      {QStringLiteral("event"), event},
                      {QStringLiteral("payload"), payload},
                      {QStringLiteral("ref"), ref.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(ref)}};
    // An empty ref is sent as JSON null, and join_ref is left out when empty, as for heartbeats.
    if (!joinRef.isEmpty())
        frame.insert(QStringLiteral("join_ref"), joinRef);
    m_socket->sendTextMessage(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
}

void RealtimeClient::onText(const QString &text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    // Text that is not a JSON object is ignored.
    if (!doc.isObject())
        return;
    const QJsonObject frame = doc.object();
    // Every parsed frame is emitted before routing, heartbeat replies included.
    emit frameReceived(frame);
    const QString topic = frame.value(QStringLiteral("topic")).toString();
    const QString event = frame.value(QStringLiteral("event")).toString();
    const QString ref = refText(frame.value(QStringLiteral("ref")));
    const QJsonObject payload = frame.value(QStringLiteral("payload")).toObject();
    if (topic == QStringLiteral("phoenix")) {
        // Only a reply to the last heartbeat clears it; other phoenix frames are ignored.
        if (event == kReply && m_pendingHeartbeat && ref == *m_pendingHeartbeat)
            m_pendingHeartbeat.reset();
        return;
    }
    // Several channels may share a topic and each gets the frame; the loop runs over a copy
    // because handlers may remove channels.
    for (auto *ch : std::vector<RealtimeChannel *>(m_channels)) {
        if (ch->m_topic != topic)
            continue;
        QPointer<RealtimeChannel> alive(ch);
        ch->handleFrame(event, payload, ref);
        if (!alive)
            continue;
    }
}

} // namespace velmora::backend
