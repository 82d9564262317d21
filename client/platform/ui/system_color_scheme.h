#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>
#include <qcoro/qcorotask.h>

namespace velmora::ui {

// The desktop's colour-scheme preference, read from the freedesktop settings
// portal (namespace "org.freedesktop.appearance", key "color-scheme":
// 0 no preference, 1 prefer dark, 2 prefer light) and followed live through
// the portal's SettingChanged signal, taken only from the unique bus name that
// owns the portal's name (followed as it changes; a new owner's value is read).
// Without a portal, or with any other answer, the scheme is light. Nothing
// here waits on the bus.
class SystemColorScheme : public QObject {
    Q_OBJECT
public:
    enum class Scheme { NoPreference = 0, PreferDark = 1, PreferLight = 2 };

    static SystemColorScheme &instance(); // on the session bus

    explicit SystemColorScheme(QDBusConnection bus, QObject *parent = nullptr);

    // Subscribes to changes and reads the present value (asynchronously;
    // changed() follows when the answer differs). Runs once.
    void start();
    // Reads the present value once more; completes when the answer is in.
    QCoro::Task<void> refresh();

    Scheme scheme() const { return m_scheme; }
    bool prefersDark() const { return m_scheme == Scheme::PreferDark; }

    // Unwraps a portal value (nested variants) into a scheme.
    static Scheme schemeFromValue(const QVariant &value);

    static constexpr const char *kService = "org.freedesktop.portal.Desktop";
    static constexpr const char *kPath = "/org/freedesktop/portal/desktop";
    static constexpr const char *kInterface = "org.freedesktop.portal.Settings";
    static constexpr const char *kNamespace = "org.freedesktop.appearance";
    static constexpr const char *kKey = "color-scheme";

signals:
    void changed(bool prefersDark);

private slots:
    void onSettingChanged(const QDBusMessage &message);
    void onNameOwnerChanged(const QDBusMessage &message);

private:
    QCoro::Task<void> lookUpOwner();
    void setScheme(Scheme scheme);

    QDBusConnection m_bus;
    // The unique name that owns kService; empty while unknown or unowned.
    QString m_owner;
    Scheme m_scheme = Scheme::NoPreference;
    bool m_started = false;
};

} // namespace velmora::ui
