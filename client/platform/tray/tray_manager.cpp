/*
 * Keeps one process-wide tray: a lazily created QSystemTrayIcon, its tool tip, a QMenu built from
 * MenuItem entries, and a list of raw TrayListener pointers. Setters first check availability
 * through the probe or Qt's own test. Icon activations and menu clicks are forwarded to every
 * listener, and each call starts that listener's coroutine.
 */
#include "platform/tray/tray_manager.h"

#include "platform/core/error.h"

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace velmora::tray {

TrayManager &TrayManager::instance()
{
    // Allocated once and never deleted, so nothing at exit destroys the icon or the menu.
    static TrayManager *manager = new TrayManager;
    return *manager;
}

TrayManager::TrayManager() = default;
TrayManager::~TrayManager() = default;

bool TrayManager::isAvailable() const
{
    return m_probe ? m_probe() : QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayManager::setAvailabilityProbe(std::function<bool()> probe)
{
    m_probe = std::move(probe);
}

void TrayManager::requireAvailable() const
{
    if (!isAvailable())
        throw velmora::Error(QStringLiteral("System tray not available"));
}

QSystemTrayIcon *TrayManager::ensureIcon()
{
    if (!m_icon) {
        m_icon = std::make_unique<QSystemTrayIcon>();
        connect(m_icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            // Loops over a copy, so a handler may add or remove listeners. Trigger goes to the
            // mouse-down handler and Context to the right-button one; other reasons, such as a
            // double click, reach no listener.
            for (TrayListener *listener : QList(m_listeners)) {
                if (reason == QSystemTrayIcon::Trigger)
                    listener->onTrayIconMouseDown();
                else if (reason == QSystemTrayIcon::Context)
                    listener->onTrayIconRightMouseDown();
            }
        });
    }
    return m_icon.get();
}

void TrayManager::setIcon(const QString &path)
{
    requireAvailable();
    QPixmap pixmap;
    // An empty path, or an image that fails to load, throws before any icon is created or changed.
    if (path.isEmpty() || !pixmap.load(path))
        throw velmora::Error(QStringLiteral("Cannot load tray icon: ") + path);
    QSystemTrayIcon *icon = ensureIcon();
    icon->setIcon(QIcon(pixmap));
    m_iconPath = path;
    icon->show();
}

void TrayManager::setToolTip(const QString &toolTip)
{
    requireAvailable();
    ensureIcon()->setToolTip(toolTip);
}

QString TrayManager::toolTip() const
{
    return m_icon ? m_icon->toolTip() : QString();
}

void TrayManager::setContextMenu(const QList<MenuItem> &items)
{
    requireAvailable();
    // Keys are checked in a first pass, so a bad entry throws and the previous menu stays in
    // place.
    for (const MenuItem &item : items) {
        if (item.key.isEmpty())
            throw velmora::Error(QStringLiteral("Tray menu entry without a key"));
    }
    auto menu = std::make_unique<QMenu>();
    for (const MenuItem &item : items) {
        if (item.type == QLatin1String("separator")) {
            menu->addSeparator();
            continue;
        }
        QAction *action = menu->addAction(item.label);
        action->setEnabled(!item.disabled);
        // The item is captured by value, so a click reports the entry as it was when the menu was
        // built.
        connect(action, &QAction::triggered, this, [this, item] {
            for (TrayListener *listener : QList(m_listeners))
                listener->onTrayMenuItemClick(item);
        });
    }
    ensureIcon();
    m_menu = std::move(menu);
    m_items = items;
}

void TrayManager::popUpContextMenu()
{
    if (m_menu)
        m_menu->popup(QCursor::pos());
}

void TrayManager::addListener(TrayListener *listener)
{
    // Null and duplicate listeners are ignored, so each listener gets each event once.
    if (listener && !m_listeners.contains(listener))
        m_listeners.append(listener);
}

void TrayManager::removeListener(TrayListener *listener)
{
    m_listeners.removeAll(listener);
}

} // namespace velmora::tray
