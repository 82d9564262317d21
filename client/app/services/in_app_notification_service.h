#pragma once

// The account's in-app notices (RPC `nud`) and their read marks (RPC
// `mark_notification_read`), with the process-wide feed cache that every
// dashboard header shares: the feed is read once per run and signed-in user.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

#include <optional>

namespace velmora::app {

// One notice under its wire names: `id`, `title`, `message`, `icon`,
// `color`, `is_read`, `created_at`.
using InAppNotificationRecord = QVariantMap;

// The answer of `nud`: the notices in the order shown and the badge's count.
struct InAppNotificationsSummary {
    QVariantList notifications;
    int unreadCount = 0;
};

// The feed of one signed-in user, kept for the rest of the run.
struct NotificationFeedCache {
    std::optional<QString> cachedUserId;
    std::optional<QVariantList> cachedList;
    int cachedUnreadCount = 0;
    bool loaded = false;
    bool loadInFlight = false;
    bool loadScheduled = false;
};

class InAppNotificationService : public QObject {
    Q_OBJECT
public:
    static InAppNotificationService &instance();

    NotificationFeedCache cache;

    // Empties the cache (another user's header starts).
    void clearCache() { cache = NotificationFeedCache{}; }

    // The signed-in user's id; none when nobody is signed in.
    static std::optional<QString> signedInUserId();

    // One `nud` call. A null answer is an empty summary; any other shape
    // than a map (or an entry that is no map, a count that is no integer)
    // throws, as does a failed request.
    QCoro::Task<InAppNotificationsSummary> fetchNotifications();

    // One `mark_notification_read` call; the answer is not read.
    QCoro::Task<void> markNotificationRead(QString notificationId);

    // Reads a `nud` answer (see fetchNotifications).
    static InAppNotificationsSummary parseSummary(const QJsonValue &answer);

private:
    InAppNotificationService() = default;
};

} // namespace velmora::app
