#pragma once

// Desktop notifications of transfers addressed to this computer.
//
// The backend writes one row into `realtime_notifications` for each target
// device of a transfer. This service receives the rows of this computer's
// `devices` row live through the realtime channel `device_notifications`,
// and by polling the RPC `get_unseen_notifications` every 30 s while that
// channel is not confirmed. Each row is shown through the desktop's
// notification server (when the row's device has its push switch on) and
// marked seen with `mark_notifications_seen`. A click goes to
// handleNotificationResponse, which copies a text or hands the payload to
// NotificationClickService.
//
// The channel follows the session: every sign-in state and every
// registration of this computer rejoins it for the current account's row
// (a refreshed token is only pushed to the joined channel); a sign-out
// leaves it and stops polling. Each confirmation of the channel (at start and
// after every rejoin) fetches the unseen rows once, so rows written while the
// channel was down or being joined are not left behind. A row that reaches
// both roads is shown once.
//
//   auto &service = notificationService();
//   co_await service.initialize();          // once per process

#include "app/notifications/notification_payload.h"
#include "platform/core/replay_stream.h"
#include "platform/notifications/notifier.h"
#include "platform/core/clock.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace velmora::backend {
class RealtimeChannel;
}

namespace velmora::app {

class NotificationServiceDesktop : public QObject {
    Q_OBJECT

public:
    static NotificationServiceDesktop &instance();

    // Tests, before initialize: the notifier (default: the session bus's
    // notification server), the clock of the poll timer and the click pause.
    void setNotifier(notifications::Notifier *notifier);
    void setClock(Clock *clock) { m_clock = clock; }

    // Once per process (a later call only logs that it was done): the
    // notification server, the realtime subscription and fallback polling,
    // and the listeners that follow the session.
    QCoro::Task<void> initialize();
    bool isInitialized() const { return m_initialized; }

    // A diagnostic: initialises when needed, asks whether a notification
    // server answers and logs what it found. Changes nothing.
    QCoro::Task<void> requestPermissions();
    int permissionRequests() const { return m_permissionRequests; }

    // Shows one notification. `payload` is the text a click hands back; with
    // `notificationData` the payload is composed from it instead. Never
    // fails (errors are logged).
    QCoro::Task<void> showNotification(QString title, QString body, QString payload,
                                       std::optional<NotificationPayload> notificationData = std::nullopt);

    // The click: after 1 s, copies a "copy_text" payload's text, or opens
    // the transfer through NotificationClickService.
    QCoro::Task<void> handleNotificationResponse(QString payload);

    // The pieces of the two roads (public for tests).
    QCoro::Task<void> initializeRealtime();
    void startFallbackPolling();
    QCoro::Task<void> pollForNotifications();
    QCoro::Task<void> handleRealtimeNotification(QJsonObject row);
    QCoro::Task<bool> isNotificationsEnabled();
    QCoro::Task<void> markNotificationSeen(QStringList ids);

    bool realtimeActive() const { return m_realtimeActive; }
    bool isPolling() const { return m_polling; }
    // The device row the channel listens for; empty when none.
    const QString &subscribedDeviceId() const { return m_subscribedDeviceId; }

    static constexpr int kPollIntervalMs = 30000;
    static constexpr int kClickDelayMs = 1000;

    // The payload text a notification carries (see showNotification).
    static QString composePayload(const QString &payload, const std::optional<NotificationPayload> &notificationData);

signals:
    // The channel's state changed (subscribed or not); for the dashboard's
    // diagnostics and tests.
    void realtimeActiveChanged(bool active);

private:
    NotificationServiceDesktop() = default;

    notifications::Notifier &notifier();
    Clock &clock() const { return m_clock ? *m_clock : Clock::system(); }
    void notifLog(const QString &message);
    void stopPolling();
    void schedulePollTick(quint64 generation);
    void leaveChannel();
    void setRealtimeActive(bool active);
    void onChannelStatus(quint64 generation, int status, const QString &error);
    // Rejoins for the current account and computer (or leaves); one at a time.
    QCoro::Task<void> followSession();
    // Marks `id` as shown; false when it already was.
    bool claim(const QString &id);

    bool m_initialized = false;
    int m_permissionRequests = 0;
    bool m_realtimeActive = false;
    bool m_polling = false;
    quint64 m_pollGeneration = 0;
    quint64 m_channelGeneration = 0;
    bool m_following = false;
    bool m_followAgain = false;
    QString m_subscribedDeviceId;
    QPointer<backend::RealtimeChannel> m_channel;
    QSet<QString> m_shownIds;
    notifications::Notifier *m_notifier = nullptr;
    Clock *m_clock = nullptr;
    Subscription m_authSubscription;
};

// The process's notification service (the desktop one on every platform).
NotificationServiceDesktop &notificationService();

} // namespace velmora::app
