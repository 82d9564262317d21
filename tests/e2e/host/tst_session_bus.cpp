// The session connection of a process without a session bus: settled once,
// unconnected, with the environment left as it was; with a bus named, left
// alone.

#include "session_bus.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QtTest>

class TestSessionBus : public QObject {
    Q_OBJECT

private slots:
    void withABusNamedNothingIsTouched()
    {
        // Runs first: Qt keeps the process's session connection once made.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-test-bus");
        QVERIFY(!velmora::host::settleMissingSessionBus());
        QCOMPARE(qgetenv("DBUS_SESSION_BUS_ADDRESS"), QByteArray("unix:path=/nonexistent/velmora-test-bus"));
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    void withoutABusTheConnectionFailsAndTheEnvironmentStays()
    {
        // ctest gives each test a private XDG_RUNTIME_DIR: no per-user bus there.
        QVERIFY(!QFileInfo::exists(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/bus")));
        QVERIFY(!qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"));
        QVERIFY(velmora::host::settleMissingSessionBus());
        QVERIFY(!qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"));
        // Every later caller gets the same unconnected connection, failed
        // on the address, not on a helper that was started.
        const QDBusConnection bus = QDBusConnection::sessionBus();
        QVERIFY(!bus.isConnected());
        QVERIFY2(bus.lastError().message().contains(QStringLiteral("address"), Qt::CaseInsensitive),
                 qPrintable(bus.lastError().message()));
    }
};

QTEST_GUILESS_MAIN(TestSessionBus)
#include "tst_session_bus.moc"
