#pragma once

// The dashboard's navigation column: five page entries (the friends page has
// none), the theme and language controls, the download-page button, bug
// report, sign-out and the version line. Three forms: collapsed and expanded
// on the desktop, and the drawer. It holds no state of its own: the dashboard
// hands it everything through setArgs and is told of every choice.

#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <functional>

class QVBoxLayout;

namespace velmora::app {

struct DashboardSidebarArgs {
    int selectedIndex = 2;
    std::function<void(int)> onTabChanged;
    bool isCollapsed = true;
    bool isMobile = false;
    std::function<void()> onToggleCollapse;
    std::function<void()> onLogout;
    int unreadSupportCount = 0;
};

// One navigation entry: the icon, in the expanded forms the label, and the
// unread dot.
class SidebarNavItem : public QWidget {
    Q_OBJECT
public:
    SidebarNavItem(int index, QString icon, QString label, bool selected, bool collapsed, bool showUnreadDot,
                   std::function<void(int)> onTap, QWidget *parent = nullptr);
    int index() const { return m_index; }
    bool isSelected() const { return m_selected; }
    bool showsLabel() const { return !m_collapsed; }
    bool showsUnreadDot() const { return m_dot; }
    QString label() const { return m_label; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    int m_index;
    QString m_icon;
    QString m_label;
    bool m_selected;
    bool m_collapsed;
    bool m_dot;
    std::function<void(int)> m_onTap;
};

class DashboardSidebar : public QWidget {
    Q_OBJECT
public:
    explicit DashboardSidebar(DashboardSidebarArgs args = {}, QWidget *parent = nullptr);

    void setArgs(DashboardSidebarArgs args);
    const DashboardSidebarArgs &args() const { return m_args; }

    // The application's version text; none hides the version line.
    static void setVersionSource(std::function<QString()> source);
    static QString versionText();

    // The 20 languages of the menu: code and shown name, in menu order.
    static const QList<QPair<QString, QString>> &languages();
    // The theme mode's label key and icon name.
    static QString themeModeLabelKey(int mode);
    static QString themeModeIcon(int mode);

    // Drawer width for a screen width: 85 %, within 280 to 320.
    static int drawerWidth(int screenWidth);

    // Opens the download page; a failure reaches the debug output and, as a
    // snack bar, the window of `anchor`.
    static QCoro::Task<void> launchURL(QPointer<QWidget> anchor);

    QList<SidebarNavItem *> navItems() const;

private:
    void rebuild();
    QWidget *buildHead();
    QWidget *buildControlsRow(bool collapsed);
    QWidget *buildDownloadButton(bool collapsed);
    QWidget *buildFoot(bool collapsed);
    void openBugReport();

    DashboardSidebarArgs m_args;
    QWidget *m_content = nullptr;
};

} // namespace velmora::app
