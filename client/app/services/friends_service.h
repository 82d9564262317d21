#pragma once

// The friend relations of the signed-in user (table `friends`): a request
// sent to the owner of an e-mail address (found through `user_lookup`),
// accepting or declining a request received, removing a friend, pinning or
// unpinning one; and the two reads the friends page shows (RPC `fud`, the
// pin flags of the accepted relations).
//
//   co_await FriendsService::instance().sendFriendRequest(QStringLiteral("b@example.com"));
//   co_await FriendsService::instance().toggleFriendPinning(friendId);
//
// The service holds no state; every operation works for the user the session
// service answers at the moment of the call and fails with "User not
// authenticated" without one. The summary reaches the page as FriendsSummary,
// parsed here once.

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QRgb>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

namespace velmora {
class Clock;
}

namespace velmora::app {

class SupabaseService;

// The colour of a friend or request whose row has none.
inline constexpr QRgb kDefaultFriendColor = 0xFF00BCD4;

// One friend as the page shows it, from an element of the summary's
// `friends`. Names and address are "" when missing or not texts; `name` is
// both names joined and trimmed, `avatar` its first letter in upper case
// (else the address's, else "?"); `color` an ARGB number (kDefaultFriendColor
// when missing).
struct FriendEntry {
    QString id;
    QString friend_id;   // the same as `id`
    QString email;
    QString name;
    QString first_name;
    QString last_name;
    std::optional<QString> avatar_url;
    QString avatar;
    QRgb color = kDefaultFriendColor;
    bool is_online = false;
    std::optional<QDateTime> last_seen;
    // From the pin flags, not from the summary.
    bool isPinned = false;

    static FriendEntry fromJson(const QJsonObject &record);
    // Both names joined by a blank and trimmed (a name that is not a text counts as "").
    static QString joinedName(const QJsonValue &first, const QJsonValue &last);
    static QString avatarLetter(const QString &name, const QString &email);
};

// One request received (from `pending_requests`: the `sender_` fields,
// `sender_id` set) or sent (from `sent_requests`: the `recipient_` fields,
// `recipient_id` and `sent_at` set), read as FriendEntry reads a friend.
struct FriendRequestEntry {
    QString id;
    QString sender_id;
    QString recipient_id;
    QString name;
    QString email;
    QString first_name;
    QString last_name;
    std::optional<QString> avatar_url;
    QString avatar;
    QRgb color = kDefaultFriendColor;
    std::optional<QDateTime> created_at;
    std::optional<QDateTime> sent_at;

    static FriendRequestEntry fromJson(const QJsonObject &record, bool received);
};

// The answer of RPC `fud`.
struct FriendsSummary {
    QList<FriendEntry> friends;
    QList<FriendRequestEntry> pending_requests;   // received
    QList<FriendRequestEntry> sent_requests;

    // None when the answer cannot be read: not an object, a list that is
    // neither a list nor null, or a friend that is not an object. A missing
    // or null list is empty.
    static std::optional<FriendsSummary> fromJson(const QJsonValue &answer);
};

struct FriendsServiceOptions {
    // The session service (SupabaseService::instance() when unset).
    SupabaseService *session = nullptr;
    // The wall clock of `accepted_at` (the session service's when unset).
    Clock *clock = nullptr;
};

class FriendsService : public QObject {
    Q_OBJECT

public:
    static FriendsService &instance();

    // Replaces the options (tests).
    void configure(FriendsServiceOptions options);

    // Failures are reworded (see failureText); a pending or accepted
    // relation with that user in either direction refuses the request.
    QCoro::Task<void> sendFriendRequest(QString email);
    // Only the addressee's own pending row changes; no matching row is no failure.
    QCoro::Task<void> acceptFriendRequest(QString requestId);
    QCoro::Task<void> declineFriendRequest(QString requestId);
    // Every relation with that user, in both directions and whatever its status.
    QCoro::Task<void> removeFriend(QString friendId);
    // Flips the pin flag of the relation with that user (null counts as
    // false); nothing happens when there is none.
    QCoro::Task<void> toggleFriendPinning(QString friendId);

    // The answer of RPC `fud` (FriendsSummary::fromJson); none when it
    // cannot be read. Failures propagate.
    QCoro::Task<std::optional<FriendsSummary>> fetchFriendsSummary();
    // The pin flag of every accepted relation of the signed-in user, by the
    // other user's id (null counts as false); empty when signed out.
    // Failures propagate.
    QCoro::Task<QHash<QString, bool>> fetchPinFlags();

    // The text a sendFriendRequest failure reaches the caller with.
    static QString failureText(const QString &failure, const QString &email);
    static QString notAuthenticatedMessage() { return QStringLiteral("User not authenticated"); }

private:
    FriendsService() = default;
    SupabaseService &session() const;
    QString me() const;   // throws notAuthenticatedMessage() when signed out
    qint64 epochMs() const;
    QCoro::Task<void> sendUnworded(QString email);

    FriendsServiceOptions m_options;
};

} // namespace velmora::app
