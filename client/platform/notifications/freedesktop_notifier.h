#pragma once

// Notifications through the desktop's notification server,
// org.freedesktop.Notifications on the session bus: Notify with the
// "default" action (the click), ActionInvoked as the click,
// NotificationClosed to forget. GetServerInformation tells whether a server
// answers. No badge exists on this desktop. The body is escaped for servers
// that read markup in it (GetCapabilities "body-markup").

#include "platform/notifications/notifier.h"

#include <QDBusConnection>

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
    void onActionInvoked(uint id, const QString &actionKey);
    void onNotificationClosed(uint id, uint reason);

private:
    // Whether the server reads markup in the body ("body-markup").
    QCoro::Task<bool> readsBodyMarkup();

    QDBusConnection m_bus;
    QString m_appName;
};

} // namespace velmora::notifications
