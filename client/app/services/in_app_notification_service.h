#pragma once

// The account's in-app notices (RPC `nud`) and their read marks (RPC
// `mark_notification_read`), with the process-wide feed cache that every
// dashboard header shares: the feed is read once per run and signed-in user.

#include <QObject>
#include <QString>
#include <QColor>
#include <QDateTime>
#include <QJsonValue>
#include <QList>
#include <QSet>
#include <qcoro/qcorotask.h>

#include <optional>

namespace velmora::app {

// One notice of the `nud` answer under its wire names.
struct InAppNotificationRecord {
    QString id;
    QString title;
    QString message;
    QString icon;              // a name of the icon table; unknown names show the bell
    // The accent: "#RRGGBB", "#AARRGGBB" or "0x..." (decimal digits also
    // read); absent or null is blue (#3B82F6); none when the value cannot
    // be read (the theme's primary colour is shown).
    std::optional<QColor> color;
    bool is_read = false;
    // None when absent or not an ISO time.
    std::optional<QDateTime> created_at;

    // Texts read as QVariant reads them (a number is its digits); `is_read`
    // true for true, a non-zero number or the text "true".
    static InAppNotificationRecord fromJson(const QJsonObject &entry);
    static std::optional<QColor> colorOf(const QJsonValue &value);

    bool operator==(const InAppNotificationRecord &) const = default;
};

// The answer of `nud`: the notices in the order shown and the badge's count.
struct InAppNotificationsSummary {
    QList<InAppNotificationRecord> notifications;
    int unreadCount = 0;
};

// The feed of one signed-in user, kept for the rest of the run.
struct NotificationFeedCache {
    std::optional<QString> cachedUserId;
    std::optional<QList<InAppNotificationRecord>> cachedList;
    int cachedUnreadCount = 0;
    bool loaded = false;
    bool loadInFlight = false;
    bool loadScheduled = false;
    // Ids marked read in this run: an answer of `nud` sent before the mark
    // reached the server still counts them read.
    QSet<QString> readHere;
};

class InAppNotificationService : public QObject {
    Q_OBJECT
public:
    static InAppNotificationService &instance();

    NotificationFeedCache cache;

    // Empties the cache (another user's header starts, the account's caches
    // are emptied). A `nud` request still running keeps its in-flight mark:
    // it cannot be called back, and a second one must not start beside it;
    // its answer, made for the user who asked, is dropped when it comes.
    void clearCache()
    {
        const bool running = cache.loadInFlight;
        cache = NotificationFeedCache{};
        cache.loadInFlight = running;
    }

    // The signed-in user's id; none when nobody is signed in.
    static std::optional<QString> signedInUserId();

    // One `nud` call. A null answer is an empty summary; any other shape
    // than a map (or an entry that is no map, a count that is no integer)
    // throws, as does a failed request.
    QCoro::Task<InAppNotificationsSummary> fetchNotifications();
    // The `nud` calls under way.
    int feedRequestsRunning() const { return m_feedRequestsRunning; }

    // One `mark_notification_read` call; the answer is not read.
    QCoro::Task<void> markNotificationRead(QString notificationId);

    // Reads a `nud` answer (see fetchNotifications).
    static InAppNotificationsSummary parseSummary(const QJsonValue &answer);
    // Marks the entries of `readHere` read in `summary`, lowering its count
    // once for each that the answer still held unread.
    static void keepLocalReadMarks(InAppNotificationsSummary &summary, const QSet<QString> &readHere);

signals:
    void feedRequestsRunningChanged(int running);

private:
    InAppNotificationService() = default;
    int m_feedRequestsRunning = 0;
};

} // namespace velmora::app
