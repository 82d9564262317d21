// Runs on its own session bus (dbus-run-session): a small stand-in for the
// desktop's settings portal is registered on a second connection of the test,
// so every read and every signal really crosses the bus.

#include "fake_settings_portal.h"
#include "platform/ui/system_color_scheme.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QSignalSpy>
#include <QtTest>
#include <qcoro/qcorotask.h>

using velmora::ui::SystemColorScheme;

using velmora::testing::FakePortal;
using velmora::testing::SignalCounter;
using velmora::testing::portalBus;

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
