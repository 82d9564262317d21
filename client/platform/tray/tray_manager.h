#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

class QMenu;
class QSystemTrayIcon;

namespace velmora::tray {

// One entry of the tray's context menu, found again by its key.
struct MenuItem {
    QString key;
    QString label;
    QString type = QStringLiteral("normal");
    bool disabled = false;
};

// Receives the tray's events. Each handler runs as a coroutine of its own,
// started when the event arrives; nothing waits for it.
class TrayListener {
public:
    virtual ~TrayListener() = default;
    virtual QCoro::Task<void> onTrayIconMouseDown() { co_return; }
    virtual QCoro::Task<void> onTrayIconRightMouseDown() { co_return; }
    virtual QCoro::Task<void> onTrayMenuItemClick(MenuItem item)
    {
        Q_UNUSED(item);
        co_return;
    }
};

// The tray icon of the application (QSystemTrayIcon), its tool tip and its
// context menu. One per process, never destroyed. Where the desktop offers no
// tray, every set-up operation throws velmora::Error and nothing is shown.
class TrayManager : public QObject {
    Q_OBJECT

public:
    static TrayManager &instance();
    ~TrayManager() override;

    // Sets the icon from a resource (":/...") or file path and shows the tray
    // entry. Throws when no tray exists or the image cannot be loaded.
    void setIcon(const QString &path);
    void setToolTip(const QString &toolTip);
    // Replaces the context menu. Throws when no tray exists or an entry has
    // no key.
    void setContextMenu(const QList<MenuItem> &items);
    // Pops the context menu up at the pointer without raising the
    // application's windows.
    void popUpContextMenu();

    QString iconPath() const { return m_iconPath; }
    QString toolTip() const;
    QList<MenuItem> menuItems() const { return m_items; }
    QMenu *menu() const { return m_menu.get(); }
    QSystemTrayIcon *trayIcon() const { return m_icon.get(); }

    void addListener(TrayListener *listener);
    void removeListener(TrayListener *listener);

    // Whether the desktop offers a tray (QSystemTrayIcon::isSystemTrayAvailable).
    // The probe can be replaced, e.g. by tests that run without a tray host; an
    // empty function restores the default.
    bool isAvailable() const;
    void setAvailabilityProbe(std::function<bool()> probe);

private:
    TrayManager();
    void requireAvailable() const;
    QSystemTrayIcon *ensureIcon();

    std::unique_ptr<QSystemTrayIcon> m_icon;
    std::unique_ptr<QMenu> m_menu;
    QList<MenuItem> m_items;
    QString m_iconPath;
    QList<TrayListener *> m_listeners;
    std::function<bool()> m_probe;
};

} // namespace velmora::tray
