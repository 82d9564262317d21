#pragma once

// A real bus daemon (dbus-daemon --session) of the test's own, listening on
// the address given, for the life of the object. freeze() stops the daemon
// (SIGSTOP): it keeps every connection and reads nothing, as a session bus
// that hangs after start; thaw() lets it go on. address() is empty when no
// dbus-daemon could be started.

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

#include <csignal>

namespace velmora::test_support {

class BusDaemon {
public:
    explicit BusDaemon(const QString &listen)
    {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (program.isEmpty())
            return;
        m_process.start(program, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address"),
                                  QStringLiteral("--address=") + listen});
        // The address is printed once the daemon listens.
        while (m_process.waitForReadyRead(30000)) {
            m_address += m_process.readAllStandardOutput();
            if (m_address.endsWith('\n'))
                break;
        }
        m_address = m_address.trimmed();
    }
    ~BusDaemon()
    {
        thaw();
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    BusDaemon(const BusDaemon &) = delete;
    BusDaemon &operator=(const BusDaemon &) = delete;

    QByteArray address() const { return m_address; }
    // A connection of this process to the daemon, by its name in this process.
    QDBusConnection connect(const QString &name) const
    {
        return QDBusConnection::connectToBus(QString::fromLatin1(m_address), name);
    }

    void freeze() { sendSignal(SIGSTOP); }
    void thaw() { sendSignal(SIGCONT); }

private:
    void sendSignal(int number)
    {
        if (m_process.processId() > 0)
            ::kill(static_cast<pid_t>(m_process.processId()), number);
    }

    QProcess m_process;
    QByteArray m_address;
};

// Returns once the bus has handled everything `bus` sent before: the bus
// handles each connection's messages in order.
inline void roundTrip(const QDBusConnection &bus)
{
    bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));
}

} // namespace velmora::test_support
