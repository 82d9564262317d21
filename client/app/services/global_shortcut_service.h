#pragma once

#include "platform/core/clock.h"
#include "platform/hotkeys/hot_key_facility.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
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
// Shortcut texts are modifier names ("ctrl", "alt", "shift", "cmd", with
// "meta" read as "cmd") followed by one key name ("a".."z", "f1".."f12",
// "space", "enter", "tab", "escape", "backspace", "delete", "home", "end",
// "pageup", "pagedown", "up", "down", "left", "right"), joined by "+". They
// are read case-insensitively with blanks around each part ignored.
//
// The keys are registered with the desktop's hot-key facility. Where the
// desktop has none (no X display: Wayland without XWayland, offscreen), every
// registration answers false, so the global switch cannot be turned on and
// the settings page can say why (hotKeysAvailable()).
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

    // The action names.
    static constexpr const char *kOpenApp = "open_app";
    static constexpr const char *kOpenSend = "open_send";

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

    // The global switch. On: registers the enabled actions; when that fails
    // the switch stays off, nothing is stored and whatever was registered is
    // released. Off: releases every hot key.
    QCoro::Task<bool> setEnabled(bool enabled);
    // A new shortcut for one action. Refuses invalid texts; when the new key
    // cannot be registered the old one is registered again and kept.
    QCoro::Task<bool> setOpenAppShortcut(QString text);
    QCoro::Task<bool> setOpenSendShortcut(QString text);
    // One action's switch ("open_send" selects the send action, any other
    // text the open-app action).
    QCoro::Task<bool> setShortcutEnabled(QString action, bool enabled);

    // Whether this desktop offers system-wide hot keys at all.
    bool hotKeysAvailable() const;

    // "ctrl+shift+t" -> "CTRL + SHIFT + T".
    static QString formatShortcutForDisplay(const QString &text);
    static QStringList getSuggestedShortcuts();
    // The hot key a shortcut text stands for; unknown middle parts are
    // skipped. None without a key name or without any modifier.
    static std::optional<hotkeys::HotKey> parseShortcut(const QString &text);
    // Stricter than parseShortcut: every part before the key must be a
    // modifier name.
    static bool isValidShortcut(const QString &text);

    // The press handler: emits the action unless the same action was emitted
    // less than 500 ms ago.
    void onAction(const QString &action);

    // Re-registration bookkeeping.
    std::optional<QDateTime> lastReRegisterAttempt() const { return m_lastReRegisterAttempt; }
    QDateTime reRegisterWindowStart() const { return m_reRegisterWindowStart; }
    int reRegisterAttempts() const { return m_reRegisterAttempts; }
    // How often registerHotKeys ran (each one unregisters everything first).
    int registrationCount() const { return m_registrationCount; }

    // The local clock; tests set their own. nullptr restores the system
    // clock.
    void setClock(Clock *clock);
    // The hot-key facility; tests set their own. nullptr restores the
    // desktop's.
    void setFacility(hotkeys::HotKeyFacility *facility);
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
    void saveSettings();
    QCoro::Task<bool> setShortcut(bool sendAction, QString text);
    // While the global switch is on, registers again after a setting changed;
    // when that fails, runs `restore` and registers the previous set again.
    bool registerAfterChange(const std::function<void()> &restore);
    hotkeys::HotKeyFacility &facility() const;
    bool registerHotKeys();
    void unregisterHotKeys();
    void startWatchdog();
    QDateTime now() const;

    Clock *m_clock = nullptr;
    hotkeys::HotKeyFacility *m_facility = nullptr;
    std::optional<QString> m_lastAction;
    std::optional<QDateTime> m_lastActionTime;
    std::unique_ptr<QTimer> m_watchdog;
    std::optional<QDateTime> m_lastReRegisterAttempt;
    QDateTime m_reRegisterWindowStart;
    int m_reRegisterAttempts = 0;
    int m_registrationCount = 0;
    bool m_initialized = false;
    bool m_actionsStreamCreated = false;
};

} // namespace velmora::app
