#pragma once

// The bar above the dashboard's page: in the narrow form the drawer's menu
// button; the usage guide; the bell of the in-app notices with its unread
// badge and drop-down panel; the user's avatar (and, wide, display name).
// The notices come from the process-wide feed cache: read once per run and
// signed-in user, shared by every header.

#include "app/services/in_app_notification_service.h"
#include "platform/core/replay_stream.h"

#include <QDateTime>
#include <QPointer>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QLabel;
class QToolButton;

namespace velmora::app {

class MaterialIcon;

// The bell with its badge.
class NotificationBell : public QWidget {
    Q_OBJECT
public:
    explicit NotificationBell(QWidget *parent = nullptr);
    void setCount(int count);
    int count() const { return m_count; }
    // "" at 0, the number up to 99, "99+" from 100.
    static QString badgeText(int count);
    QSize sizeHint() const override { return {44, 44}; }
signals:
    void clicked();
protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
private:
    int m_count = 0;
};

class DashboardHeader : public QWidget {
    Q_OBJECT
public:
    explicit DashboardHeader(QWidget *parent = nullptr);
    // Closes the notices panel: it stands on the window, not on the header.
    ~DashboardHeader() override;

    QString userName() const { return m_userName; }
    QString userInitials() const { return m_userInitials; }
    int unreadCount() const { return m_unreadCount; }
    const QList<InAppNotificationRecord> &notificationList() const { return m_notificationList; }
    bool isMobile() const { return m_mobile; }
    void setMobile(bool mobile);

    NotificationBell *bell() const { return m_bell; }
    // The open notices panel (an overlay over the window); null when closed.
    QWidget *notificationsPanel() const { return m_panel; }
    void closeNotificationsPanel();

    // The names the session holds at once, then the saved profile's (the
    // account summary) when it has names.
    void loadUserData();
    static QString generateInitials(const QString &name);
    // First and last name joined by a blank, trimmed; when empty, the
    // address before its at sign.
    static QString displayName(const QString &first, const QString &last, const QString &email);

    QCoro::Task<void> loadNotifications();
    // Reads the feed again (unless a read is under way), as opening the
    // panel does; the cache and an open panel follow.
    QCoro::Task<void> reloadNotifications();
    void showNotificationsDialog();
    QCoro::Task<void> markAsRead(QString id);
    void showHowToUseDialog();

    // "Just now", "5m ago", "3h ago", "2d ago", "Mar 5", "Mar 5, 2024"; ""
    // without a time.
    static QString formatNotificationTime(const std::optional<QDateTime> &moment, const QDateTime &now = QDateTime::currentDateTime());
    // The glyph of an icon name (a Material icon name).
    static QString getIconData(const QString &name);

signals:
    void menuRequested();
    void notificationsChanged();

protected:
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    // A flat icon button of the bar and its panels.
    static QToolButton *toolButton(const QString &icon, const QString &tooltip, QWidget *parent);
    void startFeed();
    QCoro::Task<void> loadSavedProfile();
    void applyFeed(const QList<InAppNotificationRecord> &list, int count);
    QCoro::Task<void> readFeed();
    void rebuildPanel();
    void rebuild();

    QString m_userName = QStringLiteral("User");
    QString m_userInitials = QStringLiteral("U");
    int m_unreadCount = 0;
    QList<InAppNotificationRecord> m_notificationList;
    bool m_mobile = false;
    // This header scheduled the feed's load (`loadScheduled`) and has not
    // started it yet; queued: its first frame is drawn.
    bool m_loadPending = false;
    bool m_loadQueued = false;

    QToolButton *m_menu = nullptr;
    QToolButton *m_guide = nullptr;
    NotificationBell *m_bell = nullptr;
    QLabel *m_avatar = nullptr;
    QLabel *m_name = nullptr;
    QPointer<QWidget> m_panel;
    QWidget *m_panelContent = nullptr;
    Subscription m_userSubscription;
    quint64 m_profileRead = 0;
};

} // namespace velmora::app
