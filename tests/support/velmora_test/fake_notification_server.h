#pragma once

// A notification server on the session bus of the test's own D-Bus session
// (tests run under dbus-run-session), or on the connection given: it records
// Notify calls, answers ids from 1 up, and lets the test emit ActionInvoked
// and NotificationClosed.

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace velmora::test_support {

class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    explicit FakeNotificationServer(QDBusConnection bus = QDBusConnection::sessionBus()) : m_bus(std::move(bus)) {}

    struct Call {
        QString appName;
        uint replacesId;
        QString icon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int timeout;
        uint id;
    };
    QList<Call> calls;
    // What GetCapabilities answers.
    QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body")};

    // Registers on its bus; false when the name is taken or no bus runs.
    bool registerOnBus()
    {
        return m_bus.isConnected() && m_bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this, QDBusConnection::ExportAllSlots) &&
               m_bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }

    void invoke(uint id, const QString &action = QStringLiteral("default"))
    {
        auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"), QStringLiteral("org.freedesktop.Notifications"),
                                                 QStringLiteral("ActionInvoked"));
        signal << id << action;
        m_bus.send(signal);
    }
    void closeNotification(uint id, uint reason = 2)
    {
        auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"), QStringLiteral("org.freedesktop.Notifications"),
                                                 QStringLiteral("NotificationClosed"));
        signal << id << reason;
        m_bus.send(signal);
    }

public slots:
    uint Notify(const QString &appName, uint replacesId, const QString &icon, const QString &summary, const QString &body, const QStringList &actions,
                const QVariantMap &hints, int timeout)
    {
        const uint id = static_cast<uint>(calls.size()) + 1;
        calls.append({appName, replacesId, icon, summary, body, actions, hints, timeout, id});
        return id;
    }
    QString GetServerInformation(QString &vendor, QString &version, QString &specVersion)
    {
        vendor = QStringLiteral("velmora tests");
        version = QStringLiteral("1.0");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("fake-notifications");
    }
    QStringList GetCapabilities() { return capabilities; }
    void CloseNotification(uint id) { closeNotification(id, 3); }

private:
    QDBusConnection m_bus;
};

} // namespace velmora::test_support
