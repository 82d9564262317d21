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
// authenticated" without one.

#include <QHash>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

namespace velmora {
class Clock;
}

namespace velmora::app {

class SupabaseService;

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

    // The answer of RPC `fud` as received (normally an object with
    // `friends`, `pending_requests`, `sent_requests`). Failures propagate.
    QCoro::Task<QJsonValue> fetchFriendsSummary();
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
