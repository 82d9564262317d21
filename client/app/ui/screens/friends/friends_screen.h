#pragma once

// The friends page: four statistics, the friend requests received (accept,
// decline) and sent, a search over the friends, and the friends as a grid of
// cards with pinned (close) friends first; a friend is added by e-mail
// address, pinned, unpinned or removed from the card's menu. Everything shown
// comes from one summary read and the pin flags; every change made here is
// followed by a reload of all of it.

#include "app/ui/screens/friends/friends_screen_state.h"

#include <QList>
#include <QString>
#include <QWidget>

class QGridLayout;
class QGraphicsOpacityEffect;
class QLineEdit;
class QToolButton;
class QVBoxLayout;

namespace velmora {
class Clock;
}

namespace velmora::ui {
class ProgressIndicator;
}

namespace velmora::app {

class FriendsScreen : public QWidget {
    Q_OBJECT

public:
    explicit FriendsScreen(QWidget *parent = nullptr);
    // A letter square's letter: the friend's colour, made readable on the
    // square's tint.
    static QColor letterColor(const QColor &color);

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
