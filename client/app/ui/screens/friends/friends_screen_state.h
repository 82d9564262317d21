#pragma once

// The state of the friends page: the summary and pin flags as loaded, the
// search, the entrance animation, and the actions on requests and friends
// (each followed by a reload). The page (friends_screen.h) draws it; the
// actions (friends_actions.cpp) show their dialogs and snacks over the page.

#include "app/services/friends_service.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

class QWidget;

namespace velmora {
class Clock;
}

namespace velmora::ui {
class AnimationController;
}

namespace velmora::app {

class FriendsScreenState : public QObject {
    Q_OBJECT

public:
    // `view` is the page the dialogs and snacks show on (and the state's parent).
    FriendsScreenState(QWidget *view, Clock &clock);

    const QList<FriendEntry> &friends() const { return m_friends; }
    const QList<FriendRequestEntry> &receivedRequests() const { return m_received; }
    const QList<FriendRequestEntry> &sentRequests() const { return m_sent; }
    bool isLoading() const { return m_isLoading; }
    QString searchText() const { return m_searchText; }
    void setSearchText(const QString &text);
    ui::AnimationController &animationController() const { return *m_animationController; }
    double fadeAnimation() const;
    double slideAnimation() const;

    // Reloads the summary and the pin flags; never fails (the lists keep
    // what they held when the read fails).
    QCoro::Task<void> loadFriendsData();
    // The friends matching the search, pinned ones first (stable).
    QList<FriendEntry> visibleFriends() const;

    // ---- requests and actions
    void showAddFriendDialog();
    QCoro::Task<void> sendFriendRequest(QString email);
    QCoro::Task<void> acceptFriendRequest(FriendRequestEntry entry);
    QCoro::Task<void> declineFriendRequest(FriendRequestEntry entry);
    // "pin" or "remove"; anything else does nothing.
    void handleFriendAction(const QString &action, const FriendEntry &entry);
    QCoro::Task<void> toggleFriendPinning(FriendEntry entry);
    void showRemoveFriendDialog(const FriendEntry &entry);
    QCoro::Task<void> removeFriend(FriendEntry entry);

    // The relative time of a request (just now, minutes, hours or days
    // ago), against the page clock's wall time; "unknown" without a time.
    QString formatTimeAgo(const std::optional<QDateTime> &time) const;
    static QString formatTimeAgo(const std::optional<QDateTime> &time, const QDateTime &now);

    // ---- layout
    // The largest tile width for a window width (0: no limit).
    static int maxTileWidth(int windowWidth);
    static int gridColumns(int width, int maxTile, int spacing);

signals:
    void changed();

private:
    void showSnack(const QString &text, bool red = false);

    QPointer<QWidget> m_view;
    Clock &m_clock;
    QList<FriendEntry> m_friends;
    QList<FriendRequestEntry> m_received;
    QList<FriendRequestEntry> m_sent;
    bool m_isLoading = true;
    QString m_searchText;
    ui::AnimationController *m_animationController = nullptr;
};

} // namespace velmora::app
