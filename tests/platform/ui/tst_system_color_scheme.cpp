// Runs on its own session bus (dbus-run-session): a small stand-in for the
// desktop's settings portal is registered on a second connection of the test,
// so every read and every signal really crosses the bus. A bus that hangs, and
// signals from programs other than the portal, on a bus daemon of the test's own.

#include "fake_settings_portal.h"
#include "platform/ui/system_color_scheme.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include "velmora_test/bus_daemon.h"

#include <QSignalSpy>
#include <QTimer>
#include <QtTest>
#include <qcoro/qcorotask.h>

#include <memory>

using velmora::test_support::BusDaemon;
using velmora::test_support::roundTrip;
using velmora::ui::SystemColorScheme;

using velmora::testing::FakePortal;
using velmora::testing::SignalCounter;
using velmora::testing::portalBus;

namespace {

// SettingChanged for the colour scheme, sent by whoever owns `bus`.
void sendSchemeChange(const QDBusConnection &bus, uint value)
{
    velmora::testing::FakePortal(bus).change(value);
}

} // namespace

class TestSystemColorScheme : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "needs a session bus");
        m_portal = velmora::testing::startFakePortal();
        QVERIFY(m_portal);
    }

    void readsThePresentValue_data()
    {
        QTest::addColumn<uint>("value");
        QTest::addColumn<bool>("dark");
        QTest::newRow("no preference") << 0u << false;
        QTest::newRow("prefer dark") << 1u << true;
        QTest::newRow("prefer light") << 2u << false;
        QTest::newRow("unknown value") << 7u << false;
    }
    void readsThePresentValue()
    {
        QFETCH(uint, value);
        QFETCH(bool, dark);
        m_portal->value = value;
        SystemColorScheme scheme(QDBusConnection::sessionBus());
        const int readsBefore = m_portal->reads;
        QCoro::waitFor(scheme.refresh());
        QCOMPARE(m_portal->reads, readsBefore + 1);
        QCOMPARE(scheme.prefersDark(), dark);
    }

    void followsSettingChanged()
    {
        m_portal->value = 2;
        SystemColorScheme scheme(QDBusConnection::sessionBus());
        QSignalSpy changed(&scheme, &SystemColorScheme::changed);
        SignalCounter counter;
        QVERIFY(QDBusConnection::sessionBus().connect(
            QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
            QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"), &counter,
            SLOT(hit(QString, QString, QDBusVariant))));
        scheme.start();
        QCoro::waitFor(scheme.refresh());
        QVERIFY(!scheme.prefersDark());

        m_portal->change(1);
        QTRY_VERIFY(scheme.prefersDark());
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.last().at(0).toBool(), true);

        // Another setting of the portal is not ours, even with a value that
        // would mean light.
        const int before = counter.count;
        m_portal->change(2, QStringLiteral("org.freedesktop.appearance"), QStringLiteral("accent-color"));
        QTRY_COMPARE(counter.count, before + 1);
        QVERIFY(scheme.prefersDark());
        QCOMPARE(changed.count(), 1);

        m_portal->change(0);
        QTRY_VERIFY(!scheme.prefersDark());
        QCOMPARE(changed.count(), 2);
    }

    void portalErrorMeansLight()
    {
        m_portal->value = 1;
        SystemColorScheme scheme(QDBusConnection::sessionBus());
        QCoro::waitFor(scheme.refresh());
        QVERIFY(scheme.prefersDark());
        m_portal->answerWithError = true;
        QCoro::waitFor(scheme.refresh());
        QVERIFY(!scheme.prefersDark());
        m_portal->answerWithError = false;
    }

    void noPortalMeansLight()
    {
        // A bus without the portal service.
        QDBusConnection bus = portalBus();
        QVERIFY(bus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop")));
        SystemColorScheme scheme(QDBusConnection::sessionBus());
        QCoro::waitFor(scheme.refresh());
        QVERIFY(!scheme.prefersDark());
        QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    }

    // A bus that hangs right after the program connected (the daemon
    // stopped) does not hold the thread that starts the scheme: a zero timer
    // posted before fires, and it is what lets the bus go on. Then the
    // portal's changes are followed, and the same signal from another
    // program on the bus is ignored.
    void aHangingBusDoesNotHoldTheStartAndOnlyThePortalIsHeard()
    {
        BusDaemon daemon(QStringLiteral("unix:tmpdir=") + QDir::tempPath());
        if (daemon.address().isEmpty())
            QSKIP("no dbus-daemon to start");
        std::unique_ptr<FakePortal> portal(velmora::testing::startFakePortal(daemon.connect(QStringLiteral("hanging-portal"))));
        QVERIFY(portal);
        portal->value = 2;
        const QDBusConnection other = daemon.connect(QStringLiteral("hanging-other"));
        const QDBusConnection bus = daemon.connect(QStringLiteral("hanging-client"));
        QVERIFY(other.isConnected() && bus.isConnected());

        SystemColorScheme scheme(bus);
        QSignalSpy changed(&scheme, &SystemColorScheme::changed);
        daemon.freeze();
        bool turned = false;
        QTimer::singleShot(0, this, [&] {
            turned = true;
            daemon.thaw();
        });
        scheme.start();
        QVERIFY(!turned);
        QTRY_VERIFY(turned);
        QCoro::waitFor(scheme.refresh());
        QVERIFY(!scheme.prefersDark());

        sendSchemeChange(other, 1);
        roundTrip(other); // reaches the scheme before the read below is answered
        QCoro::waitFor(scheme.refresh());
        QCOMPARE(changed.count(), 0);

        portal->change(1);
        QTRY_VERIFY(scheme.prefersDark());
        QCOMPARE(changed.count(), 1);
    }

    // The portal's name taken over by another program (the portal started
    // again): its value is read, its changes are followed, the former
    // owner's are not.
    void followsTheOwnerOfThePortalsName()
    {
        BusDaemon daemon(QStringLiteral("unix:tmpdir=") + QDir::tempPath());
        if (daemon.address().isEmpty())
            QSKIP("no dbus-daemon to start");
        const QDBusConnection firstBus = daemon.connect(QStringLiteral("first-portal"));
        std::unique_ptr<FakePortal> first(velmora::testing::startFakePortal(firstBus));
        QVERIFY(first);
        first->value = 2;
        SystemColorScheme scheme(daemon.connect(QStringLiteral("owner-client")));
        scheme.start();
        QCoro::waitFor(scheme.refresh());
        QVERIFY(!scheme.prefersDark());

        QVERIFY(QDBusConnection(firstBus).unregisterService(QStringLiteral("org.freedesktop.portal.Desktop")));
        std::unique_ptr<FakePortal> second(velmora::testing::startFakePortal(daemon.connect(QStringLiteral("second-portal"))));
        QVERIFY(second);
        second->value = 1;
        QTRY_VERIFY(scheme.prefersDark());

        second->change(2);
        QTRY_VERIFY(!scheme.prefersDark());
        QSignalSpy changed(&scheme, &SystemColorScheme::changed);
        first->change(1);
        roundTrip(firstBus);
        second->change(0); // a marker: handled after the former owner's change
        QTRY_COMPARE(scheme.scheme(), SystemColorScheme::Scheme::NoPreference);
        QCOMPARE(changed.count(), 0);
    }

    void unwrapsNestedValues()
    {
        const QVariant once = QVariant::fromValue(QDBusVariant(QVariant::fromValue(1u)));
        const QVariant twice = QVariant::fromValue(QDBusVariant(once));
        QCOMPARE(SystemColorScheme::schemeFromValue(QVariant::fromValue(1u)), SystemColorScheme::Scheme::PreferDark);
        QCOMPARE(SystemColorScheme::schemeFromValue(once), SystemColorScheme::Scheme::PreferDark);
        QCOMPARE(SystemColorScheme::schemeFromValue(twice), SystemColorScheme::Scheme::PreferDark);
        QCOMPARE(SystemColorScheme::schemeFromValue(QVariant(QStringLiteral("dark"))),
                 SystemColorScheme::Scheme::NoPreference);
    }

private:
    FakePortal *m_portal = nullptr;
};

QTEST_MAIN(TestSystemColorScheme)
#include "tst_system_color_scheme.moc"
