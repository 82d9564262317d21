// Runs on its own session bus (dbus-run-session): a small stand-in for the
// desktop's settings portal is registered on a second connection of the test,
// so every read and every signal really crosses the bus.

#include "ui/system_color_scheme.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QSignalSpy>
#include <QtTest>
#include <qcoro/qcorotask.h>

using velmora::ui::SystemColorScheme;

namespace {

// The settings portal as far as the colour scheme goes.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // The portal keeps its own connection, so its replies and signals leave from a different bus
    // name than the client connection under test.
    explicit FakePortal(QDBusConnection bus) : m_bus(std::move(bus)) {}

    // The colour-scheme value the next successful Read returns.
    uint value = 0;
    // When set, every Read is answered with a NotFound error instead of a value.
    bool answerWithError = false;
    // Counts every Read call, failed ones included, because it is incremented before any check.
    int reads = 0;

    // Stores the new value before emitting the signal, so a Read made after the signal returns the
    // same value.
    void change(uint newValue, const QString &ns = QStringLiteral("org.freedesktop.appearance"),
                const QString &key = QStringLiteral("color-scheme"))
    {
        value = newValue;
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                         QStringLiteral("org.freedesktop.portal.Settings"),
                                                         QStringLiteral("SettingChanged"));
        // The signal carries namespace, key and the value wrapped once in a variant; 1 is sent as
        // a variant holding uint 1.
        signal << ns << key << QVariant::fromValue(QDBusVariant(QVariant::fromValue(newValue)));
        m_bus.send(signal);
    }

public slots:
    // The portal answers a value wrapped once more in a variant.
    QDBusVariant Read(const QString &ns, const QString &key, const QDBusMessage &message)
    {
        ++reads;
        if (answerWithError || ns != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme")) {
            // A delayed reply stops QtDBus from sending the slot's return value, so only the error
            // reply sent below reaches the caller and the empty return is discarded.
            message.setDelayedReply(true);
            m_bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                                QStringLiteral("Requested setting not found")));
            return {};
        }
        // The outer QDBusVariant is the method's variant return and the inner one is the extra
        // wrap: value 1 arrives as a variant holding a variant holding uint 1.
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
    // The arguments are ignored; only arrivals are counted, so the test can wait until a signal
    // has been delivered.
    void hit(const QString &, const QString &, const QDBusVariant &) { ++count; }
};

// Opens a named session-bus connection that is separate from sessionBus(); calling it again with
// the same name returns the already open connection.
QDBusConnection portalBus()
{
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-portal"));
}

} // namespace

class TestSystemColorScheme : public QObject {
    Q_OBJECT
private slots:
    // The portal is registered once for all tests, so its value, counters and flags carry over
    // between tests, and each test sets what it relies on.
    void initTestCase()
    {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "needs a session bus");
        QDBusConnection bus = portalBus();
        QVERIFY(bus.isConnected());
        m_portal = new FakePortal(bus);
        QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), m_portal,
                                   QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    }

    // Portal values: 0 means no preference, 1 means prefer dark, 2 means prefer light; an unknown
    // value such as 7 must also count as not dark.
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
        // The portal's count is shared across rows and tests, so only the difference is checked:
        // one refresh must cause exactly one Read.
        const int readsBefore = m_portal->reads;
        // waitFor runs an event loop until the refresh task completes, which lets the D-Bus reply
        // arrive.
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
        // A second listener on the same signal shows when a signal has reached this process, so a
        // missing change can be told apart from one not yet delivered.
        QVERIFY(QDBusConnection::sessionBus().connect(
            QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
            QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"), &counter,
            SLOT(hit(QString, QString, QDBusVariant))));
        // Starting at value 2 (prefer light) gives a known light state before any signal is sent.
        scheme.start();
        QCoro::waitFor(scheme.refresh());
        QVERIFY(!scheme.prefersDark());

        m_portal->change(1);
        // The signal arrives asynchronously, so QTRY_VERIFY keeps processing events until the
        // condition holds or it times out.
        QTRY_VERIFY(scheme.prefersDark());
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.last().at(0).toBool(), true);

        // Another setting of the portal is not ours, even with a value that
        // would mean light.
        const int before = counter.count;
        m_portal->change(2, QStringLiteral("org.freedesktop.appearance"), QStringLiteral("accent-color"));
        // Waiting until the counter sees the accent-color signal proves it was delivered before
        // the scheme is checked to be unchanged.
        QTRY_COMPARE(counter.count, before + 1);
        QVERIFY(scheme.prefersDark());
        QCOMPARE(changed.count(), 1);

        // Value 0, no preference, must switch back to light and emit changed a second time.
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
        // A failing read after a dark answer must leave the scheme light rather than keep the old
        // value; the flag is cleared afterwards because the portal is shared.
        m_portal->answerWithError = true;
        QCoro::waitFor(scheme.refresh());
        QVERIFY(!scheme.prefersDark());
        m_portal->answerWithError = false;
    }

    void noPortalMeansLight()
    {
        // A bus without the portal service.
        QDBusConnection bus = portalBus();
        // portalBus() returns the portal's open connection, so this releases the service name the
        // portal holds; the name is registered again at the end for later tests.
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
        // A plain uint, one wrap and two wraps must all resolve to PreferDark; a string value
        // gives NoPreference.
        QCOMPARE(SystemColorScheme::schemeFromValue(QVariant::fromValue(1u)), SystemColorScheme::Scheme::PreferDark);
        QCOMPARE(SystemColorScheme::schemeFromValue(once), SystemColorScheme::Scheme::PreferDark);
        QCOMPARE(SystemColorScheme::schemeFromValue(twice), SystemColorScheme::Scheme::PreferDark);
        QCOMPARE(SystemColorScheme::schemeFromValue(QVariant(QStringLiteral("dark"))),
                 SystemColorScheme::Scheme::NoPreference);
    }

private:
    FakePortal *m_portal = nullptr;
};

// QTEST_MAIN runs the private slots in order, so initTestCase registers the portal before any test
// runs.
QTEST_MAIN(TestSystemColorScheme)
#include "test_system_color_scheme.moc"
