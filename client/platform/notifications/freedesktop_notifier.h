#pragma once

// Notifications through the desktop's notification server,
// org.freedesktop.Notifications on the session bus: Notify with the
// "default" action (the click), ActionInvoked as the click,
// NotificationClosed to forget, each taken only from the server (its unique
// name on the bus) whose Notify answer gave that id. GetServerInformation
// tells whether a server answers. Nothing here waits on the bus: a bus that
// hangs leaves the caller's event loop running. No badge exists on this desktop. The body is escaped for servers
// that read markup in it (GetCapabilities "body-markup").

#include "platform/notifications/notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>

namespace velmora::notifications {

class FreedesktopNotifier : public Notifier {
    Q_OBJECT
public:
    explicit FreedesktopNotifier(QDBusConnection bus = QDBusConnection::sessionBus(), QString appName = QStringLiteral("Velmora"),
                                 QObject *parent = nullptr);

    QCoro::Task<std::optional<ServerInformation>> serverInformation() override;
    QCoro::Task<std::optional<quint32>> notify(QString title, QString body, QString payload) override;

    // The body as the notification markup wants plain text written: the
    // five XML characters as entities.
    static QString bodyMarkupEscaped(const QString &text);

    static constexpr const char *kService = "org.freedesktop.Notifications";
    static constexpr const char *kPath = "/org/freedesktop/Notifications";
    static constexpr const char *kInterface = "org.freedesktop.Notifications";

private slots:
    void onActionInvoked(uint id, const QString &actionKey, const QDBusMessage &signal);
    void onNotificationClosed(uint id, uint reason, const QDBusMessage &signal);

private:
    // Whether the server reads markup in the body ("body-markup").
    QCoro::Task<bool> readsBodyMarkup();
    // Whether `signal` comes from the server that gave the open notification `id`.
    bool sentByItsServer(uint id, const QDBusMessage &signal) const;

    QDBusConnection m_bus;
    QString m_appName;
    // The unique bus name of the server that gave each open notification's id.
    QHash<quint32, QString> m_senders;
};

} // namespace velmora::notifications
