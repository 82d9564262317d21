#pragma once

// Local preferences: one INI file (QSettings) named preferences.ini in the
// application's config folder (QStandardPaths::AppConfigLocation). Keys are
// the documented snake_case names; the typed getters answer the documented
// default when a key is absent. The file is kept owner-only (0600).
//
// Every write is flushed to disk at once and announced through changed().
// Use from the UI thread only.

#include <QObject>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <memory>

namespace velmora {

class Preferences : public QObject {
    Q_OBJECT
public:
    static Preferences &instance();

    // Documented keys.
    static constexpr const char *kThemeMode = "theme_mode";
    static constexpr const char *kStartupEnabled = "startup_enabled";
    static constexpr const char *kGlobalShortcutEnabled = "global_shortcut_enabled";
    static constexpr const char *kGlobalShortcutOpenAppKeys = "global_shortcut_open_app_keys";
    static constexpr const char *kGlobalShortcutOpenSendKeys = "global_shortcut_open_send_keys";
    static constexpr const char *kGlobalShortcutOpenAppEnabled = "global_shortcut_open_app_enabled";
    static constexpr const char *kGlobalShortcutOpenSendEnabled = "global_shortcut_open_send_enabled";
    static constexpr const char *kUpdateServiceLastInstalledVersion = "update_service_last_installed_version";
    // The version an installation is under way for (written before the swap,
    // read and removed by the next start).
    static constexpr const char *kUpdateServicePendingVersion = "update_service_pending_version";
    static constexpr const char *kAskWhereToSaveFiles = "ask_where_to_save_files";
    static constexpr const char *kLocale = "locale";

    // The file behind the store.
    QString filePath() const;

    // Untyped access. A value read back from the file is text: use the typed
    // getters for flags and numbers.
    bool contains(const QString &key) const;
    QVariant value(const QString &key, const QVariant &defaultValue = {}) const;
    void setValue(const QString &key, const QVariant &value);
    void remove(const QString &key);

    QString getString(const QString &key, const QString &defaultValue = {}) const;
    // "true"/"false" (and 1/0) as written by setValue(bool); anything else
    // answers the default.
    bool getBool(const QString &key, bool defaultValue = false) const;
    qint64 getInt(const QString &key, qint64 defaultValue = 0) const;

    // Typed getters with the documented defaults.
    QString themeMode() const;                      // "system"
    bool startupEnabled() const;                    // false
    bool globalShortcutEnabled() const;             // false
    QString globalShortcutOpenAppKeys() const;      // "ctrl+shift+t"
    QString globalShortcutOpenSendKeys() const;     // "ctrl+shift+s"
    bool globalShortcutOpenAppEnabled() const;      // false
    bool globalShortcutOpenSendEnabled() const;     // false
    QString updateServiceLastInstalledVersion() const; // "" when never set
    bool askWhereToSaveFiles() const;               // false
    QString locale() const;                         // "" when never chosen

    // Re-reads the file (after another process changed it) without writes.
    void reload();

signals:
    // A key was set or removed through this object.
    void changed(const QString &key);

private:
    Preferences();
    void open();
    void flush();

    std::unique_ptr<QSettings> m_settings;
};

} // namespace velmora
