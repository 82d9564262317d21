#pragma once

// A small stand-in for the desktop's settings portal (the colour-scheme part
// of org.freedesktop.portal.Settings), served on a connection of its own so
// that reads and signals of the code under test really cross the session bus.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>

namespace velmora::testing {


// The settings portal as far as the colour scheme goes.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    explicit FakePortal(QDBusConnection bus) : m_bus(std::move(bus)) {}

    uint value = 0;
    bool answerWithError = false;
    int reads = 0;

    void change(uint newValue, const QString &ns = QStringLiteral("org.freedesktop.appearance"),
                const QString &key = QStringLiteral("color-scheme"))
    {
        value = newValue;
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                         QStringLiteral("org.freedesktop.portal.Settings"),
                                                         QStringLiteral("SettingChanged"));
        signal << ns << key << QVariant::fromValue(QDBusVariant(QVariant::fromValue(newValue)));
        m_bus.send(signal);
    }

public slots:
    // The portal answers a value wrapped once more in a variant.
    QDBusVariant Read(const QString &ns, const QString &key, const QDBusMessage &message)
    {
        ++reads;
        if (answerWithError || ns != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme")) {
            message.setDelayedReply(true);
            m_bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                                QStringLiteral("Requested setting not found")));
            return {};
        }
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(value))));
    }

private:
    QDBusConnection m_bus;
};

// Counts the portal's SettingChanged signals as this process receives them.
class SignalCounter : public QObject {
    Q_OBJECT
public:
    int count = 0;
public slots:
    void hit(const QString &, const QString &, const QDBusVariant &) { ++count; }
};

inline QDBusConnection portalBus()
{
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-portal"));
}


// Registers a portal on its own connection (on the session bus unless given);
// null when the bus refuses.
inline FakePortal *startFakePortal(QDBusConnection bus = portalBus())
{
    if (!bus.isConnected())
        return nullptr;
    auto *portal = new FakePortal(bus);
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), portal,
                            QDBusConnection::ExportAllSlots)
        || !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
        delete portal;
        return nullptr;
    }
    return portal;
}

} // namespace velmora::testing
