#pragma once

// The settings page's two desktop cards, shown outside the mobile layout:
// launch at login (one switch over StartupService) and the global shortcuts
// (the global switch over GlobalShortcutService, the tips dialog, and one
// ShortcutConfigWidget per action while the switch is on).

#include <QPointer>
#include <QWidget>
#include <qcoro/qcorotask.h>

class QCheckBox;
class QLabel;
class QPushButton;

namespace velmora::app {

class ShortcutConfigWidget;

class DesktopSection : public QWidget {
    Q_OBJECT
public:
    explicit DesktopSection(QWidget *parent = nullptr);

    // Waits for the hot-key service's start (once per process), reads launch
    // at login from the host, then shows the services' state. Never fails:
    // an error goes to the log and leaves the switches as they were.
    QCoro::Task<void> initializeShortcutService();
    bool isInitialized() const { return m_initialized; }

    // Both cards stand only outside the mobile layout.
    void setMobile(bool mobile);

    bool startupEnabled() const { return m_startupEnabled; }
    bool startupSupported() const { return m_startupSupported; }
    bool shortcutsEnabled() const { return m_shortcutsEnabled; }

    QCheckBox *startupSwitch() const { return m_startupSwitch; }
    QLabel *notSupportedBadge() const { return m_notSupported; }
    QCheckBox *shortcutsSwitch() const { return m_shortcutsSwitch; }
    QLabel *hotKeysUnavailableLine() const { return m_unavailable; }
    QPushButton *tipsButton() const { return m_tips; }
    ShortcutConfigWidget *openAppPanel() const { return m_openApp; }
    ShortcutConfigWidget *openSendPanel() const { return m_openSend; }

    // The six tips on choosing a shortcut, in a dialog that a press outside
    // closes.
    void showShortcutTips();
    // The launch-at-login switch's change; the switch ends on the host's
    // answer read back after the change.
    QCoro::Task<void> onStartupChanged(bool enabled);
    // The global shortcuts switch's change; a refusal puts the switch back
    // to the service's state.
    QCoro::Task<void> onShortcutsChanged(bool enabled);

private:
    QWidget *buildStartupSection();
    QWidget *buildShortcutsSection();
    void rebuild();

    bool m_initialized = false;
    bool m_mobile = false;
    bool m_startupEnabled = false;
    bool m_startupSupported = true;
    bool m_shortcutsEnabled = false;

    QCheckBox *m_startupSwitch = nullptr;
    QLabel *m_notSupported = nullptr;
    QCheckBox *m_shortcutsSwitch = nullptr;
    QLabel *m_unavailable = nullptr;
    QPushButton *m_tips = nullptr;
    QWidget *m_panels = nullptr;
    ShortcutConfigWidget *m_openApp = nullptr;
    ShortcutConfigWidget *m_openSend = nullptr;
};

} // namespace velmora::app
