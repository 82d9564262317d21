/*
 * Drives the global-shortcut singleton with a manual clock and a fake hot-key facility injected
 * before every test, so no real keys are grabbed and time moves only when a test moves it. The
 * slots cover initialisation from stored preferences and the watchdog timer it starts, the
 * throttle on re-registration (eight whole seconds between attempts, six attempts per sixty-minute
 * window), parsing, checking and display of shortcut texts, and the 500 ms hold on repeated
 * presses of one action. The remaining slots check that the switches and setters either register
 * and store together or, when the facility refuses a key, put the fields, registrations and
 * preferences back. callAndCount measures how many registrations one awaited reRegisterIfNeeded
 * call made.
 */
#include "platform/prefs/preferences.h"
#include "app/services/global_shortcut_service.h"
#include "platform/core/clock.h"

#include <QApplication>
#include <QtTest>

#include "velmora_test/await_task.h"
#include "velmora_test/fake_hot_keys.h"

#include <QSignalSpy>

using velmora::Preferences;
using velmora::app::GlobalShortcutService;
using velmora::test_support::awaitTask;
using velmora::test_support::FakeHotKeys;
using velmora::hotkeys::Modifier;

class TestGlobalShortcutService : public QObject {
    Q_OBJECT

private:
    // Time stands still unless a test sets or shifts it, so throttle limits can be probed to the
    // millisecond.
    velmora::ManualClock m_clock;
    // Handed to the service by pointer in init; it is reassigned rather than recreated, so the
    // pointer stays valid while its registrations, refusals and reachability start fresh.
    FakeHotKeys m_keys;
    GlobalShortcutService &service() { return GlobalShortcutService::instance(); }

    // The difference in registrationCount across one awaited call: 0 means the call was switched
    // off or throttled, 1 means it registered.
    int callAndCount()
    {
        const int before = service().registrationCount();
        awaitTask(service().reRegisterIfNeeded());
        return service().registrationCount() - before;
    }

private slots:
    void init()
    {
        // The service is reset first, then given this test's clock and facility; the clock starts
        // at a fixed local time from which the expected instants are computed.
        service().resetForTesting();
        m_clock.setDateTime(QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::LocalTime));
        service().setClock(&m_clock);
        m_keys = FakeHotKeys();
        service().setFacility(&m_keys);
        // Stored hot-key settings from an earlier slot would otherwise feed initialize and the
        // preference checks.
        velmora::test_support::clearHotKeyPreferences();
    }

    void createdWithHotKeysOffAndDefaultTexts()
    {
        QVERIFY(!service().hotKeysEnabled);
        QCOMPARE(service().openAppShortcut, QStringLiteral("ctrl+shift+t"));
        QCOMPARE(service().openSendShortcut, QStringLiteral("ctrl+shift+s"));
        QVERIFY(!service().openAppEnabled);
        QVERIFY(!service().openSendEnabled);
        QVERIFY(!service().lastReRegisterAttempt());
        // Before any attempt, the window start is this fixed value rather than empty.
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

        // Held without awaiting so the next line can show that the actions stream exists
        // synchronously, before the task has run.
        auto first = service().initialize();
        // The stream exists at once, before anything is awaited.
        QVERIFY(service().hasActionsStream());
        awaitTask(std::move(first));
        QVERIFY(service().isInitialized());
        QVERIFY(service().hotKeysEnabled);
        QCOMPARE(service().openAppShortcut, QStringLiteral("ctrl+alt+q"));
        // Only the open-app keys were stored, so open-send keeps its default text; open-app's
        // switch was not stored and stays off.
        QCOMPARE(service().openSendShortcut, QStringLiteral("ctrl+shift+s"));
        QVERIFY(!service().openAppEnabled);
        QVERIFY(service().openSendEnabled);
        // One registration from initialising with the global switch on.
        QCOMPARE(service().registrationCount(), 1);
        QVERIFY(service().watchdogTimer());
        QVERIFY(service().watchdogTimer()->isActive());
        // The watchdog repeats every 60 000 ms.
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
        // With hot keys off nothing is registered, yet the watchdog still runs so it can act once
        // they are switched on.
        QVERIFY(service().watchdogTimer()->isActive());
    }

    void mistypedSettingsDoNotStopInitialisation()
    {
        // A text that is not a boolean is read as off; initialisation still completes and starts
        // the watchdog.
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
        // The public field is set directly, bypassing setEnabled and therefore the facility, so
        // only the watchdog's own check is under test.
        service().hotKeysEnabled = true;
        service().onWatchdogTick();
        QCOMPARE(service().reRegisterAttempts(), 1);
    }

    void nothingWhileSwitchedOff()
    {
        // Switched off, even the very first call of the process registers nothing and records no
        // attempt.
        QCOMPARE(callAndCount(), 0);
        QVERIFY(!service().lastReRegisterAttempt());
        QCOMPARE(service().reRegisterAttempts(), 0);
    }

    void spacingNeedsEightWholeSeconds_data()
    {
        // The gap is measured in whole seconds after the first registration: 7999 ms counts as 7 s
        // and is refused, 8000 ms is the first gap that registers.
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
        // The first call sets both the last attempt and the window start to the current instant.
        QCOMPARE(service().reRegisterWindowStart(), m_clock.currentDateTime());
        m_clock.shiftEpochMs(gapMs);
        QCOMPARE(callAndCount(), registered);
        // Attempts count only calls that registered; a throttled call adds nothing.
        QCOMPARE(service().reRegisterAttempts(), 1 + registered);
    }

    void tenCallsWithinFiveSecondsRegisterOnce()
    {
        service().hotKeysEnabled = true;
        int total = 0;
        for (int i = 0; i < 10; ++i) {
            total += callAndCount();
            // Ten calls 500 ms apart span 4.5 s, so only the call at 0 s gets through the
            // eight-second spacing.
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
        // Calls at 0, 10, 20, 30, 40 and 50 s are each at least 8 s apart and register; the cap of
        // six per window then refuses every call up to 3590 s.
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
        // Blocked after only 4 s, and it leaves the last attempt where it was.
        QCOMPARE(callAndCount(), 0);
        m_clock.shiftEpochMs(4000); // 8 s after the attempt, 4 s after the blocked call
        // Spacing is measured from the last successful attempt, so this call at 8 s registers
        // although the blocked call was only 4 s earlier.
        QCOMPARE(callAndCount(), 1);
        QCOMPARE(*service().lastReRegisterAttempt(), first.addSecs(8));
    }

    void shortcutTexts_data()
    {
        // Valid texts need at least one known modifier and a final key, with digits and keys
        // beyond F12 refused; the display text uppercases every part and joins them with " + "
        // even for invalid texts, so "ctrl+" shows as "CTRL + " and empty stays empty.
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("display");
        QTest::newRow("plain") << "ctrl+shift+t" << true << "CTRL + SHIFT + T";
        QTest::newRow("blanks and case") << "Ctrl + Shift + T" << true << "CTRL + SHIFT + T";
        QTest::newRow("upper") << "CTRL+SHIFT+T" << true << "CTRL + SHIFT + T";
        QTest::newRow("meta") << "meta+t" << true << "META + T";
        QTest::newRow("cmd") << "cmd+t" << true << "CMD + T";
        QTest::newRow("f12") << "alt+f12" << true << "ALT + F12";
        QTest::newRow("named") << "ctrl+pagedown" << true << "CTRL + PAGEDOWN";
        QTest::newRow("empty") << "" << false << "";
        QTest::newRow("key alone") << "t" << false << "T";
        QTest::newRow("no key") << "ctrl+" << false << "CTRL + ";
        QTest::newRow("digit") << "ctrl+1" << false << "CTRL + 1";
        QTest::newRow("f13") << "ctrl+f13" << false << "CTRL + F13";
        QTest::newRow("unknown middle") << "ctrl+foo+t" << false << "CTRL + FOO + T";
        QTest::newRow("ends with modifier") << "shift+ctrl" << false << "SHIFT + CTRL";
    }

    void shortcutTexts()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(QString, display);
        QCOMPARE(GlobalShortcutService::isValidShortcut(text), valid);
        QCOMPARE(GlobalShortcutService::formatShortcutForDisplay(text), display);
    }

    void parsingReadsModifiersInOrderAndSkipsUnknownOnes()
    {
        // Parts are trimmed and case is ignored; known modifiers are kept in text order ("Meta"
        // becomes Command), an unknown part in the middle is skipped, and the last part is the
        // key.
        const auto hotKey = GlobalShortcutService::parseShortcut(QStringLiteral("Meta + foo + CTRL + A"));
        QVERIFY(hotKey);
        QCOMPARE(hotKey->key, int(Qt::Key_A));
        QCOMPARE(hotKey->modifiers, (QList<Modifier>{Modifier::Command, Modifier::Control}));
        const auto other = GlobalShortcutService::parseShortcut(QStringLiteral("meta+a"));
        // Different modifiers on the same key give a different identifier.
        QVERIFY(other && other->identifier != hotKey->identifier);
        // With no known modifier left, parsing yields nothing.
        QVERIFY(!GlobalShortcutService::parseShortcut(QStringLiteral("foo+a")));
        // Eight suggestions, each of which must itself be valid; the failing suggestion is printed
        // as the message.
        QCOMPARE(GlobalShortcutService::getSuggestedShortcuts().size(), 8);
        for (const QString &suggestion : GlobalShortcutService::getSuggestedShortcuts())
            QVERIFY2(GlobalShortcutService::isValidShortcut(suggestion), qPrintable(suggestion));
    }

    void pressesOfTheSameActionWithin500MsEmitOnce_data()
    {
        // Gaps between successive presses of open_send: a press less than 500 ms after the last
        // emitted press is dropped, and exactly 500 ms already emits.
        QTest::addColumn<QList<int>>("gapsMs");
        QTest::addColumn<int>("emitted");
        QTest::newRow("300 ms") << QList<int>{300} << 1;
        QTest::newRow("499 ms") << QList<int>{499} << 1;
        QTest::newRow("500 ms") << QList<int>{500} << 2;
        QTest::newRow("600 ms") << QList<int>{600} << 2;
        // A dropped press does not move the time: 0, 800, 1600 ms emit.
        QTest::newRow("every 400 ms") << QList<int>{400, 400, 400, 400} << 3;
    }

    void pressesOfTheSameActionWithin500MsEmitOnce()
    {
        QFETCH(QList<int>, gapsMs);
        QFETCH(int, emitted);
        // Initialised first, since presses before initialize are dropped.
        awaitTask(service().initialize());
        QSignalSpy spy(&service(), &GlobalShortcutService::actionsStream);
        service().onAction(QStringLiteral("open_send"));
        for (int gap : gapsMs) {
            m_clock.shiftEpochMs(gap);
            service().onAction(QStringLiteral("open_send"));
        }
        QCOMPARE(spy.size(), emitted);
        // Another action right after is not held back.
        service().onAction(QStringLiteral("open_app"));
        QCOMPARE(spy.size(), emitted + 1);
        // Each emission carries the action name as its single argument.
        QCOMPARE(spy.last().at(0).toString(), QStringLiteral("open_app"));
    }

    void pressesBeforeInitializeAreDropped()
    {
        QSignalSpy spy(&service(), &GlobalShortcutService::actionsStream);
        service().onAction(QStringLiteral("open_app"));
        QCOMPARE(spy.size(), 0);
    }

    void enablingRegistersTheSwitchedOnActionsAndPressesEmitThem()
    {
        awaitTask(service().initialize());
        // Storing open_send's switch succeeds while the global switch is off, yet registers
        // nothing.
        QVERIFY(awaitTask(service().setShortcutEnabled(QStringLiteral("open_send"), true)));
        QVERIFY(m_keys.registered.isEmpty()); // global switch still off
        QVERIFY(awaitTask(service().setEnabled(true)));
        // Only open_send's default ctrl+shift+s is registered, because open_app's switch is still
        // off.
        QCOMPARE(m_keys.keys(), QList<int>{Qt::Key_S});
        QCOMPARE(m_keys.registered.first().hotKey.modifiers, (QList<Modifier>{Modifier::Control, Modifier::Shift}));
        QVERIFY(Preferences::instance().getBool(QString::fromLatin1(Preferences::kGlobalShortcutEnabled)));

        QSignalSpy spy(&service(), &GlobalShortcutService::actionsStream);
        // A press of a registered key reaches the service and emits its action.
        QVERIFY(m_keys.press(Qt::Key_S));
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.first().at(0).toString(), QStringLiteral("open_send"));

        // Off releases everything; on again registers the same keys.
        QVERIFY(awaitTask(service().setEnabled(false)));
        QVERIFY(m_keys.registered.isEmpty());
        // Read with a default of true, so passing shows the preference was written as false, not
        // merely left out.
        QVERIFY(!Preferences::instance().getBool(QString::fromLatin1(Preferences::kGlobalShortcutEnabled), true));
        QVERIFY(awaitTask(service().setEnabled(true)));
        QCOMPARE(m_keys.keys(), QList<int>{Qt::Key_S});
    }

    void aRefusedKeyKeepsTheSwitchOffAndReleasesWhatRegistered()
    {
        service().openAppEnabled = true;
        service().openSendEnabled = true;
        // Both actions are on, so enabling tries T and S; T's refusal fails the whole switch.
        m_keys.refused = {Qt::Key_T}; // open_app's ctrl+shift+t is taken
        QVERIFY(!awaitTask(service().setEnabled(true)));
        QVERIFY(!service().hotKeysEnabled);
        // Whatever did register before the refusal is released again.
        QVERIFY(m_keys.registered.isEmpty());
        // A failed switch-on writes no preference at all.
        QVERIFY(!Preferences::instance().contains(QString::fromLatin1(Preferences::kGlobalShortcutEnabled)));
    }

    void withoutAFacilityNothingCanBeSwitchedOn()
    {
        m_keys.reachable = false;
        QVERIFY(!service().hotKeysAvailable());
        // Fails even with no action switched on, so the failure comes from the missing facility
        // and not from a refused key.
        QVERIFY(!awaitTask(service().setEnabled(true)));
        QVERIFY(!service().hotKeysEnabled);
        // Neither switch set: still no success without a facility.
        QVERIFY(!service().openAppEnabled && !service().openSendEnabled);
    }

    void aRefusedNewShortcutLeavesTheOldOneRegisteredAndStored()
    {
        service().openAppEnabled = true;
        QVERIFY(awaitTask(service().setEnabled(true)));
        m_keys.refused = {Qt::Key_Q};
        // The refused new key leaves the old text in the field, T still registered, and the old
        // text in preferences.
        QVERIFY(!awaitTask(service().setOpenAppShortcut(QStringLiteral("ctrl+alt+q"))));
        QCOMPARE(service().openAppShortcut, QStringLiteral("ctrl+shift+t"));
        QCOMPARE(m_keys.keys(), QList<int>{Qt::Key_T});
        QCOMPARE(Preferences::instance().getString(QString::fromLatin1(Preferences::kGlobalShortcutOpenAppKeys)),
                 QStringLiteral("ctrl+shift+t"));

        // An invalid text fails before anything is registered or stored.
        QVERIFY(!awaitTask(service().setOpenAppShortcut(QStringLiteral("ctrl+foo+t"))));
        // A valid, free text replaces T with Space and is stored.
        QVERIFY(awaitTask(service().setOpenAppShortcut(QStringLiteral("alt+space"))));
        QCOMPARE(m_keys.keys(), QList<int>{Qt::Key_Space});
        QCOMPARE(Preferences::instance().getString(QString::fromLatin1(Preferences::kGlobalShortcutOpenAppKeys)),
                 QStringLiteral("alt+space"));
    }

    void setterWhileSwitchedOffStoresWithoutRegistering()
    {
        // With the global switch off, the setter only updates the field and the preference: no
        // registration and no unregister call reach the facility.
        QVERIFY(awaitTask(service().setOpenSendShortcut(QStringLiteral("ctrl+alt+a"))));
        QCOMPARE(service().openSendShortcut, QStringLiteral("ctrl+alt+a"));
        QVERIFY(m_keys.registered.isEmpty());
        QCOMPARE(m_keys.unregisterCalls, 0);
        QCOMPARE(Preferences::instance().getString(QString::fromLatin1(Preferences::kGlobalShortcutOpenSendKeys)),
                 QStringLiteral("ctrl+alt+a"));
    }

    void aRefusedActionSwitchIsPutBack()
    {
        QVERIFY(awaitTask(service().setEnabled(true)));
        m_keys.refused = {Qt::Key_S};
        // The refused switch is put back to off in the field; its preference is either written as
        // false or not written.
        QVERIFY(!awaitTask(service().setShortcutEnabled(QStringLiteral("open_send"), true)));
        QVERIFY(!service().openSendEnabled);
        QVERIFY(!Preferences::instance().getBool(QString::fromLatin1(Preferences::kGlobalShortcutOpenSendEnabled), false));
        // An action name other than open_send, here "anything", switches open_app on and registers
        // its T.
        QVERIFY(awaitTask(service().setShortcutEnabled(QStringLiteral("anything"), true)));
        QVERIFY(service().openAppEnabled);
        QCOMPARE(m_keys.keys(), QList<int>{Qt::Key_T});
    }
};

// Supplies main, which runs every private slot in declaration order with init before each.
QTEST_MAIN(TestGlobalShortcutService)
#include "tst_global_shortcut_service.moc"
