/*
 * Shows desktop notifications for the notification rows of this computer's device row. The rows
 * arrive by two roads: a realtime channel joined by followSession and filtered on the device id,
 * and a timer-driven poll of an RPC that runs while the channel is unconfirmed. Both roads pass
 * each row through claim, so an id is shown at most once per process; both then show the row
 * through the Notifier and mark it seen. Generation counters for the channel and for polling make
 * callbacks and timer ticks from an earlier join or poll chain return without effect. Clicks on a
 * shown notification come back through the Notifier's activated signal into
 * handleNotificationResponse.
 */
#include "app/notifications/notification_service_desktop.h"

#include "app/notifications/clock_wait.h"
#include "app/services/device_service.h"
#include "app/services/notification_click_service.h"
#include "app/services/supabase_service.h"
#include "platform/backend/supabase_client.h"
#include "app/services/transfer_service.h"
#include "app/utils/explanation_log.h"
#include "platform/backend/realtime.h"
#include "platform/l10n/localization.h"
#include "platform/notifications/freedesktop_notifier.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>

namespace velmora::app {

Q_LOGGING_CATEGORY(lcNotifications, "velmora.notifications")

namespace {

const QString kTable = QStringLiteral("realtime_notifications");

QString titleKey() { return QStringLiteral("client_custom.notifications.new_notification"); }
QString bodyKey() { return QStringLiteral("client_custom.notifications.new_notif_body"); }

// The row's data as compact JSON, or the text "null" when the row has none; this becomes the
// fallback payload that composePayload uses when the row's data did not read as a payload.
QString jsonText(const std::optional<QJsonObject> &data)
{
    return data ? QString::fromUtf8(QJsonDocument(*data).toJson(QJsonDocument::Compact)) : QStringLiteral("null");
}

// One payload whichever road brought the row: the transfer's fields of its
// data, so that a click opens the same thing either way; data that does not
// read as a transfer's payload is passed on as it is.
QCoro::Task<void> showRow(NotificationServiceDesktop &service, NotificationRow row)
{
    auto &l10n = l10n::Localization::instance();
    // The localised defaults are looked up only for a title or body that the row leaves out.
    const QString title = row.title.value_or(l10n.translate(titleKey()));
    const QString body = row.body.value_or(l10n.translate(bodyKey()));
    auto showing = service.showNotification(title, body, jsonText(row.data), row.payload);
    co_await showing;
}

// Returns none both when no session or token exists and when reading the session throws, so
// callers treat "no session service yet" the same as signed out; an empty token also counts as
// none.
std::optional<QString> accessToken()
{
    try {
        const auto session = SupabaseService::instance().client().auth().currentSession();
        if (session && !session->accessToken.isEmpty())
            return session->accessToken;
    } catch (const std::exception &) {
    }
    return std::nullopt;
}

} // namespace

NotificationServiceDesktop &NotificationServiceDesktop::instance()
{
    static NotificationServiceDesktop *service = new NotificationServiceDesktop;
    return *service;
}

NotificationServiceDesktop &notificationService()
{
    return NotificationServiceDesktop::instance();
}

void NotificationServiceDesktop::setNotifier(notifications::Notifier *notifier)
{
    // Drops every connection from the old notifier to this service, so an activated signal from it
    // no longer reaches the click handler.
    if (m_notifier)
        m_notifier->disconnect(this);
    m_notifier = notifier;
}

notifications::Notifier &NotificationServiceDesktop::notifier()
{
    // Created lazily on first use and parented to this service, so a notifier passed to
    // setNotifier before then replaces this default entirely.
    if (!m_notifier)
        m_notifier = new notifications::FreedesktopNotifier(QDBusConnection::sessionBus(), QStringLiteral("Velmora"), this);
    return *m_notifier;
}

void NotificationServiceDesktop::notifLog(const QString &message)
{
    writeLogToFileAsync(QStringLiteral("[NOTIF] ") + message);
}

// ---------------------------------------------------------------- set-up

QCoro::Task<void> NotificationServiceDesktop::initialize()
{
    notifLog(QStringLiteral("=== NOTIFICATION SERVICE INIT START ==="));
    if (m_initialized) {
        notifLog(QStringLiteral("Already initialized, skipping"));
        co_return;
    }
    notifLog(QStringLiteral("Setting up notification settings..."));
    notifLog(QStringLiteral("Platform: linux"));
    try {
        auto &n = notifier();
        // Each activation starts its own click-handling coroutine and does not wait for it; the
        // notification id is ignored.
        connect(&n, &notifications::Notifier::activated, this, [this](quint32, const QString &payload) {
            [](NotificationServiceDesktop *self, QString p) -> QCoro::Task<void> {
                auto handling = self->handleNotificationResponse(std::move(p));
                co_await handling;
            }(this, payload);
        });
        auto asking = n.serverInformation();
        const auto server = co_await asking;
        if (server)
            notifLog(QStringLiteral("\u2705 Notification server answers: %1 %2 (%3)").arg(server->name, server->version, server->vendor));
        else
            notifLog(QStringLiteral("\u26A0\uFE0F WARNING: No notification server answers; notifications cannot be shown until one runs"));
    } catch (const std::exception &e) {
        notifLog(QStringLiteral("\u274C ERROR setting up notifications: ") + QString::fromUtf8(e.what()));
    }

    // Follow the session: sign-ins, refreshes and sign-outs, and this
    // computer's registration.
    try {
        // Every auth state, whether sign-in, refresh or sign-out, leads to a followSession run;
        // followSession itself decides whether to rejoin, keep or leave the channel.
        m_authSubscription = SupabaseService::instance().authStateChanges().listen(this, [this](const backend::AuthState &) {
            [](NotificationServiceDesktop *self) -> QCoro::Task<void> {
                auto following = self->followSession();
                co_await following;
            }(this);
        });
    } catch (const std::exception &e) {
        notifLog(QStringLiteral("Session not available yet: ") + QString::fromUtf8(e.what()));
    }
    // A newly registered device row can change the id the channel must filter on, so registration
    // reruns followSession as well.
    connect(&DeviceService::instance(), &DeviceService::currentDeviceRegistered, this, [this] {
        [](NotificationServiceDesktop *self) -> QCoro::Task<void> {
            auto following = self->followSession();
            co_await following;
        }(this);
    });

    // The first join is awaited before polling starts; startFallbackPolling then does nothing if
    // the channel has already confirmed, or if the join already started polling.
    auto realtime = initializeRealtime();
    co_await realtime;
    startFallbackPolling();
    // The flag is set only after every await above, so a second initialize entered while this one
    // is suspended does not hit the early return.
    m_initialized = true;
    notifLog(QStringLiteral("=== NOTIFICATION SERVICE INIT COMPLETE ==="));
}

QCoro::Task<void> NotificationServiceDesktop::requestPermissions()
{
    notifLog(QStringLiteral("=== REQUEST PERMISSIONS START ==="));
    notifLog(QStringLiteral("Platform: linux"));
    notifLog(QStringLiteral("isInitialized: ") + (m_initialized ? QStringLiteral("true") : QStringLiteral("false")));
    if (!m_initialized) {
        notifLog(QStringLiteral("Not initialized, calling initialize() first..."));
        auto init = initialize();
        co_await init;
    }
    // Counts calls, including those whose server query fails.
    ++m_permissionRequests;
    notifLog(QStringLiteral("Checking current permission status first..."));
    try {
        auto asking = notifier().serverInformation();
        const auto server = co_await asking;
        if (server)
            notifLog(QStringLiteral("\u2705 Notification server answers: ") + server->name);
        else
            notifLog(QStringLiteral("\u274C No notification server answers on the session bus; start the desktop's notification daemon"));
    } catch (const std::exception &e) {
        notifLog(QStringLiteral("ERROR requesting permissions: ") + QString::fromUtf8(e.what()));
    }
    notifLog(QStringLiteral("=== REQUEST PERMISSIONS COMPLETE ==="));
}

// ---------------------------------------------------------------- realtime

QCoro::Task<void> NotificationServiceDesktop::initializeRealtime()
{
    auto following = followSession();
    co_await following;
}

// Only one pass runs at a time. A call that arrives while a pass is suspended sets m_followAgain,
// and the running pass loops once more; for example, three auth events during one await cause
// exactly one extra pass.
QCoro::Task<void> NotificationServiceDesktop::followSession()
{
    // One run at a time; a state that arrives meanwhile runs it once more.
    if (m_following) {
        m_followAgain = true;
        co_return;
    }
    m_following = true;
    do {
        m_followAgain = false;
        // The token and the device id are read again on every pass, so a repeated pass sees the
        // newest session.
        const auto token = accessToken();
        if (!token) {
            // Signed out (or no session service): nothing to listen for.
            leaveChannel();
            stopPolling();
            // In a do-while, continue jumps to the loop condition, so the pass ends here unless
            // another call asked for a repeat.
            continue;
        }
        std::optional<QString> deviceId;
        try {
            auto reading = DeviceService::instance().getDatabaseDeviceId();
            deviceId = co_await reading;
        } catch (const std::exception &) {
        }
        // With a session but no device id, there is nothing to filter the channel on; polling is
        // started, but each poll returns early until a device id can be read.
        if (!deviceId) {
            leaveChannel();
            startFallbackPolling();
            continue;
        }
        // A channel kept here also keeps the current realtime state and polling as they are.
        if (m_channel && *deviceId == m_subscribedDeviceId && m_channel->state() != backend::RealtimeChannel::State::closed)
            continue;   // same account and computer: the client pushes refreshed tokens
        // Otherwise (first time, another account or computer, or a channel
        // the server closed, e.g. for an expired token): join anew.
        leaveChannel();
        try {
            auto &realtime = SupabaseService::instance().client().realtime();
            realtime.setAuth(*token);
            m_subscribedDeviceId = *deviceId;
            // Each callback captures this generation; leaveChannel or a later join bumps the
            // counter, so events and statuses from the removed channel are ignored.
            const quint64 generation = ++m_channelGeneration;
            m_channel = realtime.channel(QStringLiteral("device_notifications"));
            // The filter limits inserts to rows whose device_id equals this computer's device row.
            m_channel->onPostgresChanges({QStringLiteral("INSERT"), QStringLiteral("public"), kTable, QStringLiteral("device_id=eq.") + *deviceId},
                                         [this, generation](const backend::PostgresChange &change) {
                                             if (generation != m_channelGeneration)
                                                 return;
                                             [](NotificationServiceDesktop *self, QJsonObject row) -> QCoro::Task<void> {
                                                 auto handling = self->handleRealtimeNotification(std::move(row));
                                                 co_await handling;
                                             }(this, change.newRecord);
                                         });
            m_channel->subscribe([this, generation](backend::RealtimeSubscribeStatus status, const QString &error) {
                onChannelStatus(generation, static_cast<int>(status), error);
            });
            // Polling runs until the channel confirms.
            startFallbackPolling();
        } catch (const std::exception &e) {
            qCWarning(lcNotifications) << "realtime subscription failed:" << e.what();
            leaveChannel();
            startFallbackPolling();
        }
    } while (m_followAgain);
    m_following = false;
}

void NotificationServiceDesktop::onChannelStatus(quint64 generation, int status, const QString &error)
{
    if (generation != m_channelGeneration)
        return;
    switch (static_cast<backend::RealtimeSubscribeStatus>(status)) {
    case backend::RealtimeSubscribeStatus::subscribed: {
        // Realtime is marked active before polling stops, so a startFallbackPolling call made
        // after this point returns at once.
        setRealtimeActive(true);
        stopPolling();
        // The channel brings only what is inserted from now on: rows written
        // while it was being joined (at start, after any reconnect) are
        // fetched once. A row that both roads bring is shown once.
        [](NotificationServiceDesktop *self) -> QCoro::Task<void> {
            // This catch-up poll runs without waiting; rows that the channel delivers at the same
            // time are deduplicated by claim.
            auto catchingUp = self->pollForNotifications();
            co_await catchingUp;
        }(this);
        break;
    }
    case backend::RealtimeSubscribeStatus::closed:
    case backend::RealtimeSubscribeStatus::channelError:
        if (!error.isEmpty())
            qCInfo(lcNotifications) << "realtime channel:" << error;
        // Realtime must be cleared first, because startFallbackPolling returns immediately while
        // it is still active.
        setRealtimeActive(false);
        startFallbackPolling();
        break;
    // A timeout changes neither the realtime flag nor polling.
    case backend::RealtimeSubscribeStatus::timedOut:
        break;   // polling goes on if it runs
    }
}

void NotificationServiceDesktop::setRealtimeActive(bool active)
{
    // The signal is emitted only on a real change, so repeated statuses do not produce repeated
    // signals.
    if (m_realtimeActive == active)
        return;
    m_realtimeActive = active;
    emit realtimeActiveChanged(active);
}

void NotificationServiceDesktop::leaveChannel()
{
    // The generation is bumped first, so any callback still queued for the old channel is ignored
    // even before the channel is removed.
    ++m_channelGeneration;
    m_subscribedDeviceId.clear();
    if (m_channel) {
        try {
            SupabaseService::instance().client().realtime().removeChannel(m_channel);
        } catch (const std::exception &) {
        }
        m_channel.clear();
    }
    // Leaving always clears the realtime flag, which lets a following startFallbackPolling take
    // effect.
    setRealtimeActive(false);
}

// ---------------------------------------------------------------- polling

void NotificationServiceDesktop::startFallbackPolling()
{
    // Polling never runs alongside a confirmed channel, and there is never more than one poll
    // chain.
    if (m_realtimeActive || m_polling)
        return;
    if (!accessToken())
        return;   // nobody signed in: nothing to poll for
    m_polling = true;
    // A new generation starts a fresh tick chain; ticks scheduled by earlier chains find a
    // different generation and stop.
    schedulePollTick(++m_pollGeneration);
}

void NotificationServiceDesktop::stopPolling()
{
    m_polling = false;
    // Bumping the generation makes the already scheduled tick return without polling or
    // rescheduling.
    ++m_pollGeneration;
}

void NotificationServiceDesktop::schedulePollTick(quint64 generation)
{
    // The next tick is scheduled before this poll starts, so a slow poll does not stretch the
    // interval; a poll that overlaps another is covered by claim.
    clock().callAfter(kPollIntervalMs, this, [this, generation] {
        if (generation != m_pollGeneration)
            return;
        schedulePollTick(generation);
        [](NotificationServiceDesktop *self) -> QCoro::Task<void> {
            auto polling = self->pollForNotifications();
            co_await polling;
        }(this);
    });
}

QCoro::Task<void> NotificationServiceDesktop::pollForNotifications()
{
    try {
        auto reading = DeviceService::instance().getDatabaseDeviceId();
        const auto deviceId = co_await reading;
        // A signed-out session or a missing device row ends the poll quietly.
        if (!deviceId || !accessToken())
            co_return;
        auto calling = SupabaseService::instance()
                           .client()
                           .rpc(QStringLiteral("get_unseen_notifications"), {{QStringLiteral("p_device_id"), *deviceId}})
                           .execute();
        const auto response = co_await calling;
        // A response that is not status 200 with an array body is treated as nothing new.
        if (response.status != 200 || !response.data.isArray())
            co_return;
        const QJsonArray rows = response.data.toArray();
        if (rows.isEmpty())
            co_return;

        // New transfers for this computer: the history is read afresh.
        TransferService::noteHistoryChanged();
        auto asking = isNotificationsEnabled();
        const bool enabled = co_await asking;
        QStringList seen;
        // With notifications switched off, every row with a text id is marked seen without being
        // shown, so the same rows are not fetched again on the next poll.
        if (!enabled) {
            for (const auto &row : rows)
                if (const QJsonValue id = row.toObject().value(QStringLiteral("id")); id.isString())
                    seen << id.toString();
            auto marking = markNotificationSeen(seen);
            co_await marking;
            co_return;
        }
        for (const auto &value : rows) {
            // A non-object element gives no row; value.toObject() then yields an empty object, so
            // rawId is undefined and the element is neither shown nor marked.
            const auto row = value.isObject() ? NotificationRow::fromJson(value.toObject()) : std::nullopt;
            const QJsonValue rawId = value.toObject().value(QStringLiteral("id"));
            if (!row || !row->id) {
                // Unreadable: skipped. With a readable id it is marked seen,
                // so it does not come back with every poll.
                if (rawId.isString())
                    seen << rawId.toString();
                continue;
            }
            if (claim(*row->id)) {
                auto showing = showRow(*this, *row);
                co_await showing;
            }
            // An id is marked seen even when claim refused it because the realtime road already
            // showed the row.
            seen << *row->id;
        }
        if (!seen.isEmpty()) {
            auto marking = markNotificationSeen(seen);
            co_await marking;
        }
    } catch (const std::exception &e) {
        qCInfo(lcNotifications) << "poll failed:" << e.what();
    }
}

bool NotificationServiceDesktop::claim(const QString &id)
{
    // m_shownIds lives for the whole process, so an id is refused again even after it has been
    // marked seen.
    if (m_shownIds.contains(id))
        return false;
    m_shownIds.insert(id);
    return true;
}

QCoro::Task<void> NotificationServiceDesktop::handleRealtimeNotification(QJsonObject raw)
{
    try {
        TransferService::noteHistoryChanged();
        auto asking = isNotificationsEnabled();
        if (!co_await asking)
            co_return;
        const auto row = NotificationRow::fromJson(raw);
        if (!row)
            co_return;
        // A row without an id is shown without deduplication and is never marked seen.
        if (row->id && !claim(*row->id))
            co_return;   // already shown by a poll
        auto showing = showRow(*this, *row);
        co_await showing;
        if (row->id) {
            // Marking runs without being awaited, so a failed mark does not affect the
            // notification already shown.
            [](NotificationServiceDesktop *self, QString id) -> QCoro::Task<void> {
                auto marking = self->markNotificationSeen({id});
                co_await marking;
            }(this, *row->id);
        }
    } catch (const std::exception &e) {
        qCInfo(lcNotifications) << "realtime row not shown:" << e.what();
    }
}

// Answers true unless the device's push_enabled reads as the boolean false. A missing device id, a
// thrown error, or a null or absent value all give true, so errors never silence notifications.
QCoro::Task<bool> NotificationServiceDesktop::isNotificationsEnabled()
{
    try {
        auto reading = DeviceService::instance().getDatabaseDeviceId();
        const auto deviceId = co_await reading;
        if (!deviceId)
            co_return true;
        auto selecting = SupabaseService::instance()
                             .client()
                             .from(QStringLiteral("devices"))
                             .select(QStringLiteral("push_enabled"))
                             .eq(QStringLiteral("id"), *deviceId)
                             .single()
                             .execute();
        const auto response = co_await selecting;
        const QJsonValue value = response.row().value(QStringLiteral("push_enabled"));
        co_return !value.isBool() || value.toBool();
    } catch (const std::exception &) {
        co_return true;
    }
}

QCoro::Task<void> NotificationServiceDesktop::markNotificationSeen(QStringList ids)
{
    // Nothing is sent for an empty list or without a session token; errors from the RPC are
    // swallowed.
    if (ids.isEmpty() || !accessToken())
        co_return;
    try {
        auto calling = SupabaseService::instance()
                           .client()
                           .rpc(QStringLiteral("mark_notifications_seen"), {{QStringLiteral("p_notification_ids"), QJsonArray::fromStringList(ids)}})
                           .execute();
        co_await calling;
    } catch (const std::exception &) {
    }
}

// ---------------------------------------------------------------- showing

QString NotificationServiceDesktop::composePayload(const QString &payload, const std::optional<NotificationPayload> &notificationData)
{
    // There are three cases. Payload data gives its quick-open JSON. Otherwise a JSON object text
    // gets "quick_open": true added, so {"a":1} becomes {"a":1,"quick_open":true}. Any other text,
    // including "null", is returned unchanged.
    if (notificationData)
        return QString::fromUtf8(notificationData->toQuickOpenJson());
    if (!payload.isEmpty()) {
        const QJsonDocument doc = QJsonDocument::fromJson(payload.toUtf8());
        if (doc.isObject()) {
            QJsonObject o = doc.object();
            o.insert(QStringLiteral("quick_open"), true);
            return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
        }
    }
    return payload;
}

QCoro::Task<void> NotificationServiceDesktop::showNotification(QString title, QString body, QString payload,
                                                               std::optional<NotificationPayload> notificationData)
{
    // The log names no transferred text: the body and payload by length only.
    notifLog(QStringLiteral("=== SHOW NOTIFICATION START ==="));
    notifLog(QStringLiteral("Platform: linux"));
    notifLog(QStringLiteral("Title: ") + title);
    notifLog(QStringLiteral("Body: %1 characters").arg(body.size()));
    notifLog(QStringLiteral("isInitialized: ") + (m_initialized ? QStringLiteral("true") : QStringLiteral("false")));
    notifLog(QStringLiteral("Payload: %1 characters").arg(payload.size()));
    try {
        if (!m_initialized) {
            notifLog(QStringLiteral("Not initialized, calling initialize()..."));
            // showNotification can trigger initialize, so a row shown before setup also sets up
            // the channel and polling.
            auto init = initialize();
            co_await init;
        }
        notifLog(QStringLiteral("Creating notification payload..."));
        const QString text = composePayload(payload, notificationData);
        // Only used for the log line; the notifier is given the same title, body and payload
        // either way.
        const bool isText = notificationData && notificationData->textPayload && !notificationData->textPayload->isEmpty();
        notifLog(QStringLiteral("[LINUX] Text message: ") + (isText ? QStringLiteral("yes") : QStringLiteral("no")) +
                 QStringLiteral("; a click opens the transfer"));
        auto showing = notifier().notify(title, body, text);
        const auto id = co_await showing;
        // The notifier answers none when no notification server replied; this is logged, not
        // thrown.
        if (id) {
            notifLog(QStringLiteral("[ALL] Notification ID: %1").arg(*id));
            notifLog(QStringLiteral("\u2705 Notification shown"));
        } else {
            notifLog(QStringLiteral("\u274C ERROR showing the notification: no notification server answered"));
        }
    } catch (const std::exception &e) {
        notifLog(QStringLiteral("OUTER ERROR in showNotification: ") + QString::fromUtf8(e.what()));
    }
    notifLog(QStringLiteral("=== SHOW NOTIFICATION COMPLETE ==="));
}

// ---------------------------------------------------------------- clicks

QCoro::Task<void> NotificationServiceDesktop::handleNotificationResponse(QString payload)
{
    try {
        // The pause goes through clock(), so tests with a substitute clock control it.
        auto pause = waitFor(clock(), kClickDelayMs);
        co_await pause;
        if (payload.isEmpty())
            co_return;
        auto &clicks = NotificationClickService::instance();
        // Only text starting with "{" is tried as JSON. An object whose action and textPayload are
        // each absent, null or text counts as readable; anything else, such as {"action":5} or
        // plain text, falls through to handleNotificationClick.
        if (payload.startsWith(QLatin1Char('{'))) {
            const QJsonDocument doc = QJsonDocument::fromJson(payload.toUtf8());
            const QJsonObject o = doc.object();
            const QJsonValue action = o.value(QStringLiteral("action"));
            const QJsonValue text = o.value(QStringLiteral("textPayload"));
            const bool readable = doc.isObject() && (action.isUndefined() || action.isNull() || action.isString()) &&
                                  (text.isUndefined() || text.isNull() || text.isString());
            if (readable) {
                // A copy_text payload always ends here, and an empty text leaves the clipboard
                // unchanged.
                if (action.toString() == QStringLiteral("copy_text")) {
                    if (!text.toString().isEmpty())
                        QGuiApplication::clipboard()->setText(text.toString());
                    co_return;
                }
                // Every other readable object is handed over whole, as the original payload text,
                // to handleQuickOpen.
                auto opening = clicks.handleQuickOpen(payload);
                co_await opening;
                co_return;
            }
        }
        clicks.handleNotificationClick(payload);
    } catch (const std::exception &e) {
        qCInfo(lcNotifications) << "click not handled:" << e.what();
    }
}

} // namespace velmora::app
