#pragma once

// The signed-in main screen: the sidebar (or, in the narrow form, its
// drawer), the header and one page at a time. It keeps a history of page
// changes for back requests (Esc, the mouse back button, Alt+Left), runs the
// first-frame checks (profile completion, shared content, a notification
// click that came first), routes hot-key actions and notification
// quick-opens, and signs the user out.

#include "app/services/transfer_records.h"
#include "platform/core/clock.h"
#include "platform/ui/global_key.h"

#include <QList>
#include <QPointer>
#include <QVariantMap>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <functional>

class QVariantAnimation;

namespace velmora::app {

class DashboardHeader;
class DashboardScreen;
class DashboardSidebar;
using DashboardKey = ui::GlobalKey<DashboardScreen>;

class DashboardScreen : public QWidget {
    Q_OBJECT
public:
    explicit DashboardScreen(DashboardKey *key = nullptr, QWidget *parent = nullptr);
    ~DashboardScreen() override;

    DashboardKey *key() const { return m_key; }

    // ---- state
    int selectedIndex() const { return m_selectedIndex; }
    bool isSidebarCollapsed() const { return m_sidebarCollapsed; }
    bool isHandlingQuickOpen() const { return m_handlingQuickOpen; }
    int unreadSupportCount() const { return m_unreadSupportCount; }
    const QList<int> &pageHistory() const { return m_pageHistory; }
    bool isMobile() const { return m_mobile; }

    // ---- views
    QWidget *currentPage() const { return m_page; }
    DashboardHeader *header() const { return m_header; }
    // The desktop sidebar (hidden in the narrow form).
    DashboardSidebar *sidebar() const { return m_sidebar; }
    // The drawer's sidebar while the drawer is open; null otherwise.
    DashboardSidebar *drawer() const;
    bool isDrawerOpen() const { return m_drawerOverlay != nullptr; }
    // The sidebar box's width now, and the width it animates to.
    int sidebarWidth() const;
    int sidebarTargetWidth() const { return m_sidebarCollapsed ? kCollapsedWidth : kExpandedWidth; }

    // ---- operations
    void onTabChanged(int index);
    // A back request: false when it was used for a page change.
    bool onWillPop();
    // The back request as the user makes it: a page change, else the
    // navigator's own back.
    void handleBackRequest();
    void toggleSidebar();
    void openDrawer();
    void closeDrawer();
    void showLogoutDialog();
    QCoro::Task<void> handleLogout();
    QCoro::Task<void> checkUnreadSupportTickets();
    void checkProfileCompletion();
    // A hot-key action ("open_app", "open_send").
    QCoro::Task<void> handleShortcutAction(QString action);
    // A quick-open entry of a notification click.
    void handleQuickOpen(const TransactionView &entry);
    // Whether the dashboard is still one of the navigator's routes (shown
    // or covered by a page pushed over it).
    bool isInRouteStack() const;
    // Whether no other dashboard lies above this one in the route stack (an
    // address change leaves a new one above the one it was opened from).
    bool isTopDashboard() const;

    // Where the unread support count comes from (none: 0, until the
    // support page brings its service).
    static void setUnreadSupportCountSource(std::function<QCoro::Task<int>()> source);
    // The clock of the waits (hot key 100 ms, quick-open 300 ms / 150 ms).
    static void setClock(velmora::Clock *clock);

    static constexpr int kCollapsedWidth = 80;
    static constexpr int kExpandedWidth = 280;
    static constexpr int kSidebarAnimationMs = 300;

signals:
    void pageChanged(int index);
    void firstFrameDone();

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void showSelectedPage(int index);
    void buildPage();
    void updateForm();
    void refreshSidebar();
    void placeDrawer();
    QCoro::Task<void> runFirstFrame();
    void lookUpQuickOpen(TransactionView entry);
    QCoro::Task<void> showQuickOpen(TransactionView entry);

    DashboardKey *m_key;
    int m_selectedIndex = 2;
    bool m_sidebarCollapsed = true;
    bool m_handlingQuickOpen = false;
    int m_unreadSupportCount = 0;
    QList<int> m_pageHistory;
    bool m_mobile = false;
    bool m_firstFrameScheduled = false;
    // This dashboard is the process's first: its first frame runs the update check.
    bool m_runsUpdateCheck = false;

    QWidget *m_sidebarBox = nullptr;
    DashboardSidebar *m_sidebar = nullptr;
    QVariantAnimation *m_sidebarAnimation = nullptr;
    QWidget *m_contentColumn = nullptr;
    DashboardHeader *m_header = nullptr;
    QWidget *m_pageHost = nullptr;
    QPointer<QWidget> m_page;
    QPointer<QWidget> m_drawerOverlay;
    DashboardSidebar *m_drawerSidebar = nullptr;
};

// Whether the process has scheduled its one update check (the first
// dashboard of the process does).
extern bool updateCheckScheduled;

} // namespace velmora::app
