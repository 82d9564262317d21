#pragma once

#include "platform/core/clock.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace velmora::app {

// The two global hot keys: "open_app" brings the window forward, "open_send"
// opens the send page. Settings live in the preferences
// (global_shortcut_enabled, global_shortcut_open_app_keys,
// global_shortcut_open_send_keys, global_shortcut_open_app_enabled,
// global_shortcut_open_send_enabled).
//
// The system-wide key grab itself (X11) is not part of this program yet:
// registerHotKeys registers no keys and answers true, as the service does
// where the hot-key facility cannot be reached. Everything around it (the
// settings, the once-only start, the watchdog and the spacing and window
// limits of re-registration) is in place.
class GlobalShortcutService : public QObject {
    Q_OBJECT

public:

    static GlobalShortcutService &instance();

    // Fields, readable by the settings page and the shortcut panel.
    bool hotKeysEnabled = false;
    QString openAppShortcut = QStringLiteral("ctrl+shift+t");
    QString openSendShortcut = QStringLiteral("ctrl+shift+s");
    bool openAppEnabled = false;
    bool openSendEnabled = false;

    // Once per process: the action stream, the settings, the registration
    // (when enabled) and the 60 s watchdog. Never throws.
    QCoro::Task<void> initialize();
    bool isInitialized() const { return m_initialized; }
    // Whether the action stream exists (from the start of initialize).
    bool hasActionsStream() const { return m_actionsStreamCreated; }

    // Registers the hot keys again when due: the switch on, more than 7 whole
    // seconds since the last attempt, and fewer than 6 attempts in the current
    // window, which restarts once it is 60 whole minutes old. Never throws.
    QCoro::Task<void> reRegisterIfNeeded();

    // Re-registration bookkeeping.
    std::optional<QDateTime> lastReRegisterAttempt() const { return m_lastReRegisterAttempt; }
    QDateTime reRegisterWindowStart() const { return m_reRegisterWindowStart; }
    int reRegisterAttempts() const { return m_reRegisterAttempts; }
    // How often registerHotKeys ran (each one unregisters everything first).
    int registrationCount() const { return m_registrationCount; }

    // The local clock; tests set their own. nullptr restores the system
    // clock.
    void setClock(Clock *clock);
    QTimer *watchdogTimer() const { return m_watchdog.get(); }
    // One tick of the watchdog: re-registers when due, only while enabled.
    void onWatchdogTick();

    // Puts the process instance back into its state at creation (tests).
    void resetForTesting();

signals:
    // The broadcast stream of action names ("open_app", "open_send").
    void actionsStream(const QString &action);

private:
    GlobalShortcutService();
    void loadSettings();
    bool registerHotKeys();
    void unregisterHotKeys();
    void startWatchdog();
    QDateTime now() const;

    Clock *m_clock = nullptr;
    std::unique_ptr<QTimer> m_watchdog;
    std::optional<QDateTime> m_lastReRegisterAttempt;
    QDateTime m_reRegisterWindowStart;
    int m_reRegisterAttempts = 0;
    int m_registrationCount = 0;
    bool m_initialized = false;
    bool m_actionsStreamCreated = false;
};

} // namespace velmora::app
