#pragma once

// The friends page: four statistics, the friend requests received (accept,
// decline) and sent, a search over the friends, and the friends as a grid of
// cards with pinned (close) friends first; a friend is added by e-mail
// address, pinned, unpinned or removed from the card's menu. Everything shown
// comes from one summary read and the pin flags; every change made here is
// followed by a reload of all of it.

#include <QColor>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <functional>

class QGridLayout;
class QGraphicsOpacityEffect;
class QLineEdit;
class QToolButton;
class QVBoxLayout;

namespace velmora {
class Clock;
}

namespace velmora::ui {
class AnimationController;
class ProgressIndicator;
}

namespace velmora::app {

class FriendsScreen;

// One friend as the page shows it.
struct FriendEntry {
    QString id;
    QString friend_id;
    QString email;
    QString name;
    QString first_name;
    QString last_name;
    QJsonValue avatar_url;
    QString avatar;
    QRgb color = 0xFF00BCD4;
    bool is_online = false;
    QJsonValue last_seen;
    bool isPinned = false;
};

// One request received (sender_id set) or sent (recipient_id and sent_at set).
struct FriendRequestEntry {
    QString id;
    QString sender_id;
    QString recipient_id;
    QString name;
    QString email;
    QString first_name;
    QString last_name;
    QJsonValue avatar_url;
    QString avatar;
    QRgb color = 0xFF00BCD4;
    QJsonValue created_at;
    QJsonValue sent_at;
};

class FriendsScreenState : public QObject {
    Q_OBJECT

public:
    FriendsScreenState(FriendsScreen *view, Clock &clock);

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
    // ago), against the page clock's wall time.
    QString formatTimeAgo(const QJsonValue &value) const;
    static QString formatTimeAgo(const QJsonValue &value, const QDateTime &now);

    // ---- the pure mapping of the summary
    static FriendEntry friendFromRecord(const QJsonObject &record);
    static FriendRequestEntry requestFromRecord(const QJsonObject &record, bool received);
    static QString joinedName(const QJsonValue &first, const QJsonValue &last);
    static QString avatarLetter(const QString &name, const QString &email);
    // The largest tile width for a window width (0: no limit).
    static int maxTileWidth(int windowWidth);
    static int gridColumns(int width, int maxTile, int spacing);

    static constexpr QRgb kDefaultColor = 0xFF00BCD4;

signals:
    void changed();

private:
    void showSnack(const QString &text, bool red = false);

    QPointer<FriendsScreen> m_view;
    Clock &m_clock;
    QList<FriendEntry> m_friends;
    QList<FriendRequestEntry> m_received;
    QList<FriendRequestEntry> m_sent;
    bool m_isLoading = true;
    QString m_searchText;
    ui::AnimationController *m_animationController = nullptr;
};

class FriendsScreen : public QWidget {
    Q_OBJECT

public:
    explicit FriendsScreen(QWidget *parent = nullptr);

    FriendsScreenState &state() { return *m_state; }

    // The clock of the entrance animation, of the pause after a request was
    // sent and of the relative times, for pages made from now on (tests).
    static void setClock(Clock *clock);

    // For tests and the screen pictures.
    bool showsProgress() const;
    QLineEdit *searchField() const { return m_search; }
    QToolButton *reloadButton() const { return m_reload; }
    // The value and caption shown by statistic i (0 total, 1 close, 2 pending, 3 sent).
    QString statValue(int index) const;
    QString statCaption(int index) const;
    QWidget *receivedSection() const { return m_receivedSection; }
    QWidget *sentSection() const { return m_sentSection; }
    QList<QWidget *> friendCards() const;
    QList<QWidget *> receivedCards() const;
    QList<QWidget *> sentCards() const;
    QWidget *emptyState() const { return m_emptyState; }
    QWidget *addFriendButton() const { return m_addFriend; }
    int gridColumnCount() const { return m_gridColumns; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void rebuild();
    void applyAnimation();
    QWidget *buildQuickStats();
    QWidget *buildPendingRequestsSection();
    QWidget *buildSentRequestsSection();
    QWidget *buildPendingRequestCard(const FriendRequestEntry &entry);
    QWidget *buildSentRequestCard(const FriendRequestEntry &entry);
    QWidget *buildFriendsSection();
    QWidget *buildModernFriendCard(const FriendEntry &entry);
    QWidget *buildEmptyState();

    FriendsScreenState *m_state = nullptr;
    ui::ProgressIndicator *m_progress = nullptr;
    QWidget *m_page = nullptr;
    QWidget *m_column = nullptr;
    QGraphicsOpacityEffect *m_fade = nullptr;
    QVBoxLayout *m_blocks = nullptr;
    QWidget *m_searchBar = nullptr;
    QLineEdit *m_search = nullptr;
    QToolButton *m_reload = nullptr;
    QList<QWidget *> m_built;   // the blocks rebuilt on every change
    QWidget *m_stats = nullptr;
    QWidget *m_receivedSection = nullptr;
    QWidget *m_sentSection = nullptr;
    QWidget *m_friendsSection = nullptr;
    QWidget *m_emptyState = nullptr;
    QWidget *m_addFriend = nullptr;
    QList<QWidget *> m_friendCards;
    int m_gridColumns = 0;
    bool m_narrow = false;
};

} // namespace velmora::app
