#include "platform/prefs/preferences.h"
#include "app/services/global_shortcut_service.h"
#include "platform/core/clock.h"

#include <QApplication>
#include <QtTest>

#include "velmora_test/await_task.h"

using velmora::Preferences;
using velmora::app::GlobalShortcutService;
using velmora::test_support::awaitTask;

class TestGlobalShortcutService : public QObject {
    Q_OBJECT

private:
    velmora::ManualClock m_clock;
    GlobalShortcutService &service() { return GlobalShortcutService::instance(); }

    int callAndCount()
    {
        const int before = service().registrationCount();
        awaitTask(service().reRegisterIfNeeded());
        return service().registrationCount() - before;
    }

private slots:
    void init()
    {
        service().resetForTesting();
        m_clock.setDateTime(QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::LocalTime));
        service().setClock(&m_clock);
        for (const char *key : {Preferences::kGlobalShortcutEnabled, Preferences::kGlobalShortcutOpenAppKeys,
                                Preferences::kGlobalShortcutOpenSendKeys, Preferences::kGlobalShortcutOpenAppEnabled,
                                Preferences::kGlobalShortcutOpenSendEnabled})
            Preferences::instance().remove(QString::fromLatin1(key));
    }

    void createdWithHotKeysOffAndDefaultTexts()
    {
        QVERIFY(!service().hotKeysEnabled);
        QCOMPARE(service().openAppShortcut, QStringLiteral("ctrl+shift+t"));
        QCOMPARE(service().openSendShortcut, QStringLiteral("ctrl+shift+s"));
        QVERIFY(!service().openAppEnabled);
        QVERIFY(!service().openSendEnabled);
        QVERIFY(!service().lastReRegisterAttempt());
        QCOMPARE(service().reRegisterWindowStart(), QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::LocalTime));
        QCOMPARE(service().reRegisterAttempts(), 0);
        QVERIFY(!service().hasActionsStream());
    }

    void initializeLoadsSettingsRegistersAndStartsTheWatchdogOnce()
    {
        auto &prefs = Preferences::instance();
        prefs.setValue(QString::fromLatin1(Preferences::kGlobalShortcutEnabled), true);
        prefs.setValue(QString::fromLatin1(Preferences::kGlobalShortcutOpenAppKeys), QStringLiteral("ctrl+alt+q"));
        prefs.setValue(QString::fromLatin1(Preferences::kGlobalShortcutOpenSendEnabled), true);

        auto first = service().initialize();
        // The stream exists at once, before anything is awaited.
        QVERIFY(service().hasActionsStream());
        awaitTask(std::move(first));
        QVERIFY(service().isInitialized());
        QVERIFY(service().hotKeysEnabled);
        QCOMPARE(service().openAppShortcut, QStringLiteral("ctrl+alt+q"));
        QCOMPARE(service().openSendShortcut, QStringLiteral("ctrl+shift+s"));
        QVERIFY(!service().openAppEnabled);
        QVERIFY(service().openSendEnabled);
        QCOMPARE(service().registrationCount(), 1);
        QVERIFY(service().watchdogTimer());
        QVERIFY(service().watchdogTimer()->isActive());
        QCOMPARE(service().watchdogTimer()->interval(), 60000);

        // A second call does nothing, even after the preferences changed.
        prefs.setValue(QString::fromLatin1(Preferences::kGlobalShortcutOpenAppKeys), QStringLiteral("alt+space"));
        awaitTask(service().initialize());
        QCOMPARE(service().openAppShortcut, QStringLiteral("ctrl+alt+q"));
        QCOMPARE(service().registrationCount(), 1);
    }

    void initializeWithHotKeysOffRegistersNothing()
    {
        awaitTask(service().initialize());
        QVERIFY(!service().hotKeysEnabled);
        QCOMPARE(service().registrationCount(), 0);
        QVERIFY(service().watchdogTimer()->isActive());
    }

    void mistypedSettingsDoNotStopInitialisation()
    {
        Preferences::instance().setValue(QString::fromLatin1(Preferences::kGlobalShortcutEnabled), QStringLiteral("maybe"));
        awaitTask(service().initialize());
        QVERIFY(service().isInitialized());
        QVERIFY(!service().hotKeysEnabled);
        QVERIFY(service().watchdogTimer()->isActive());
    }

    void watchdogTickReRegistersOnlyWhileEnabled()
    {
        awaitTask(service().initialize());
        service().onWatchdogTick();
        QCOMPARE(service().reRegisterAttempts(), 0);
        service().hotKeysEnabled = true;
        service().onWatchdogTick();
        QCOMPARE(service().reRegisterAttempts(), 1);
    }

    void nothingWhileSwitchedOff()
    {
        QCOMPARE(callAndCount(), 0);
        QVERIFY(!service().lastReRegisterAttempt());
        QCOMPARE(service().reRegisterAttempts(), 0);
    }

    void spacingNeedsEightWholeSeconds_data()
    {
        QTest::addColumn<qint64>("gapMs");
        QTest::addColumn<int>("registered");
        QTest::newRow("0 s") << qint64(0) << 0;
        QTest::newRow("5 s") << qint64(5000) << 0;
        QTest::newRow("7 s") << qint64(7000) << 0;
        QTest::newRow("7.999 s (7 whole)") << qint64(7999) << 0;
        QTest::newRow("8 s") << qint64(8000) << 1;
        QTest::newRow("60 s") << qint64(60000) << 1;
    }

    void spacingNeedsEightWholeSeconds()
    {
        QFETCH(qint64, gapMs);
        QFETCH(int, registered);
        service().hotKeysEnabled = true;
        QCOMPARE(callAndCount(), 1); // the first call of the process registers
        QCOMPARE(*service().lastReRegisterAttempt(), m_clock.currentDateTime());
        QCOMPARE(service().reRegisterWindowStart(), m_clock.currentDateTime());
        m_clock.shiftEpochMs(gapMs);
        QCOMPARE(callAndCount(), registered);
        QCOMPARE(service().reRegisterAttempts(), 1 + registered);
    }

    void tenCallsWithinFiveSecondsRegisterOnce()
    {
        service().hotKeysEnabled = true;
        int total = 0;
        for (int i = 0; i < 10; ++i) {
            total += callAndCount();
            m_clock.shiftEpochMs(500);
        }
        QCOMPARE(total, 1);
    }

    void sixPerWindowAndANewWindowAfterSixtyWholeMinutes()
    {
        service().hotKeysEnabled = true;
        const QDateTime windowStart = m_clock.currentDateTime();
        // Every 10 s for an hour: 6 registrations in the first window.
        int registrations = 0;
        for (int second = 0; second < 3600; second += 10) {
            m_clock.setDateTime(windowStart.addSecs(second));
            registrations += callAndCount();
        }
        QCOMPARE(registrations, 6);
        QCOMPARE(service().reRegisterAttempts(), 6);
        QCOMPARE(service().reRegisterWindowStart(), windowStart);

        // 59 min 59.999 s after the window began it is still 59 whole minutes old.
        m_clock.setDateTime(windowStart.addMSecs(3600 * 1000 - 1));
        QCOMPARE(callAndCount(), 0);
        // At 60 whole minutes a new window opens with a fresh count.
        m_clock.setDateTime(windowStart.addSecs(3600));
        QCOMPARE(callAndCount(), 1);
        QCOMPARE(service().reRegisterWindowStart(), m_clock.currentDateTime());
        QCOMPARE(service().reRegisterAttempts(), 1);
    }

    void aBlockedCallDoesNotMoveTheLastAttempt()
    {
        service().hotKeysEnabled = true;
        QCOMPARE(callAndCount(), 1);
        const QDateTime first = *service().lastReRegisterAttempt();
        m_clock.shiftEpochMs(4000);
        QCOMPARE(callAndCount(), 0);
        m_clock.shiftEpochMs(4000); // 8 s after the attempt, 4 s after the blocked call
        QCOMPARE(callAndCount(), 1);
        QCOMPARE(*service().lastReRegisterAttempt(), first.addSecs(8));
    }
};

QTEST_MAIN(TestGlobalShortcutService)
#include "tst_global_shortcut_service.moc"
