// The session bus checked before the program uses it: the probe against
// buses that answer, keep silent or are not there, and the gate that makes the
// process run without a bus that does not answer (settled once, unconnected,
// with the environment left as it was).

#include "fake_session_bus.h"
#include "session_bus.h"

#include "platform/backend/keychain_fallback.h"
#include "velmora_test/bus_daemon.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QtTest>

using velmora::host::SessionBusAnswer;
using velmora::test_support::BusDaemon;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(SessionBusAnswer)

class TestSessionBus : public QObject {
    Q_OBJECT

private slots:
    // A test that failed half-way leaves no bus named for the next one.
    void init() { qunsetenv("DBUS_SESSION_BUS_ADDRESS"); }

    void probeTellsWhatTheBusDid_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<SessionBusAnswer>("expected");
        QTest::newRow("takes the connection, never answers") << QStringLiteral("silent") << SessionBusAnswer::Silent;
        QTest::newRow("closes every connection") << QStringLiteral("closes") << SessionBusAnswer::Unreachable;
        QTest::newRow("no socket there") << QStringLiteral("none") << SessionBusAnswer::Unreachable;
        QTest::newRow("answers the probe") << QStringLiteral("fake") << SessionBusAnswer::Answers;
        QTest::newRow("real bus") << QStringLiteral("daemon") << SessionBusAnswer::Answers;
        QTest::newRow("real bus, abstract name after a dead entry") << QStringLiteral("abstract")
                                                                     << SessionBusAnswer::Answers;
        QTest::newRow("silent entry before a real bus: the first that connects is used")
            << QStringLiteral("silent-first") << SessionBusAnswer::Silent;
        QTest::newRow("another transport is not judged") << QStringLiteral("tcp") << SessionBusAnswer::Answers;
    }
    void probeTellsWhatTheBusDid()
    {
        QFETCH(QString, kind);
        QFETCH(SessionBusAnswer, expected);
        const QString path = QDir::temp().filePath(QStringLiteral("probe-bus"));
        std::unique_ptr<FakeSessionBus> fake;
        std::unique_ptr<BusDaemon> daemon;
        QByteArray address = "unix:path=" + QFile::encodeName(path);
        if (kind == QLatin1String("silent") || kind == QLatin1String("silent-first"))
            fake = std::make_unique<FakeSessionBus>(path, FakeSessionBus::Mode::Silent);
        else if (kind == QLatin1String("closes"))
            fake = std::make_unique<FakeSessionBus>(path, FakeSessionBus::Mode::ClosesAtOnce);
        else if (kind == QLatin1String("fake"))
            fake = std::make_unique<FakeSessionBus>(path, FakeSessionBus::Mode::AnswersFirst);
        if (fake)
            QVERIFY(fake->listening());
        if (kind == QLatin1String("daemon") || kind == QLatin1String("abstract") || kind == QLatin1String("silent-first")) {
            const QString listen = kind == QLatin1String("abstract")
                ? QStringLiteral("unix:abstract=velmora-probe-%1").arg(QCoreApplication::applicationPid())
                : QStringLiteral("unix:path=") + QDir::temp().filePath(QStringLiteral("real-bus"));
            daemon = std::make_unique<BusDaemon>(listen);
            if (daemon->address().isEmpty())
                QSKIP("no dbus-daemon to start");
            if (kind == QLatin1String("abstract"))
                address = "unix:path=/nonexistent/velmora-bus;" + daemon->address();
            else if (kind == QLatin1String("silent-first"))
                address += ";" + daemon->address();
            else
                address = daemon->address();
        }
        if (kind == QLatin1String("tcp"))
            address = "tcp:host=localhost,port=1";

        QCOMPARE(velmora::host::probeSessionBus(address, 500ms), expected);
        if (kind == QLatin1String("fake"))
            QCOMPARE(fake->answered(), 1);
        // The probe leaves nothing waiting on the bus.
        if (fake && kind != QLatin1String("closes"))
            QTRY_COMPARE(fake->givenUp(), fake->taken());
    }

    // Runs first: Qt keeps the process's session connection once made.
    void aBusThatAnswersIsLeftAlone()
    {
        FakeSessionBus bus(QDir::temp().filePath(QStringLiteral("answering-bus")), FakeSessionBus::Mode::AnswersFirst);
        QVERIFY(bus.listening());
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
        velmora::host::SessionBusGate gate(500ms);
        QCOMPARE(gate.answer(), SessionBusAnswer::Answers);
        QVERIFY(!gate.withoutBus());
        gate.settle();
        QCOMPARE(qgetenv("DBUS_SESSION_BUS_ADDRESS"), bus.address().toUtf8());
        QVERIFY(velmora::backend::sessionBusKnown());
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    void aSilentBusIsNotUsedAtAll()
    {
        FakeSessionBus bus(QDir::temp().filePath(QStringLiteral("silent-bus")), FakeSessionBus::Mode::Silent);
        QVERIFY(bus.listening());
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
        velmora::host::SessionBusGate gate(300ms);
        QCOMPARE(gate.answer(), SessionBusAnswer::Silent);
        QVERIFY(gate.withoutBus());
        // Until it is settled nothing made meanwhile (the application
        // object's platform theme) finds a bus to wait on.
        QCOMPARE(qgetenv("DBUS_SESSION_BUS_ADDRESS"), QByteArray("disabled:"));
        gate.settle();
        QCOMPARE(qgetenv("DBUS_SESSION_BUS_ADDRESS"), bus.address().toUtf8());
        // Every later caller gets the same unconnected connection, failed on
        // the address at once; the bus only ever saw the probe, which gave up.
        const QDBusConnection connection = QDBusConnection::sessionBus();
        QVERIFY(!connection.isConnected());
        QVERIFY2(connection.lastError().message().contains(QStringLiteral("address"), Qt::CaseInsensitive),
                 qPrintable(connection.lastError().message()));
        QCOMPARE(bus.taken(), 1);
        QTRY_COMPARE(bus.givenUp(), 1);
        // The secret store does not ask the keyring on it either.
        QVERIFY(!velmora::backend::sessionBusKnown());
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    void withoutABusTheConnectionFailsAndTheEnvironmentStays()
    {
        // ctest gives each test a private XDG_RUNTIME_DIR: no per-user bus there.
        QVERIFY(!QFileInfo::exists(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/bus")));
        QVERIFY(!qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"));
        velmora::host::SessionBusGate gate;
        QCOMPARE(gate.answer(), SessionBusAnswer::NoneNamed);
        gate.settle();
        QVERIFY(!qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"));
        const QDBusConnection bus = QDBusConnection::sessionBus();
        QVERIFY(!bus.isConnected());
        QVERIFY2(bus.lastError().message().contains(QStringLiteral("address"), Qt::CaseInsensitive),
                 qPrintable(bus.lastError().message()));
    }
};

QTEST_GUILESS_MAIN(TestSessionBus)
#include "tst_session_bus.moc"
