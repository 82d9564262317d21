/*
 * Checks the Preferences singleton: where its file lives and with which permissions, the
 * documented defaults, writes that land on disk and read back typed after reload(), typed reads of
 * odd stored text, and the changed signal on set and remove. Every test shares the one instance,
 * and init() clears the documented keys before each test. anotherProcessSeesTheValues starts this
 * same test binary again with PREFS_CHILD set and only readBackInChild selected, so that run reads
 * what the parent wrote.
 */
#include "platform/prefs/preferences.h"

#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

using velmora::Preferences;

class PreferencesTest : public QObject {
    Q_OBJECT

    Preferences &prefs = Preferences::instance();

    // Every key init() clears before each test. A new preference left out of this list keeps its
    // value from one test into the next.
    static const QStringList &documentedKeys()
    {
        static const QStringList keys = {
            "theme_mode", "startup_enabled", "global_shortcut_enabled", "global_shortcut_open_app_keys",
            "global_shortcut_open_send_keys", "global_shortcut_open_app_enabled", "global_shortcut_open_send_enabled",
            "update_service_last_installed_version", "ask_where_to_save_files", "locale"};
        return keys;
    }

private slots:
    void init()
    {
        // In the child run the file must keep the values the parent wrote, so nothing is cleared
        // there.
        if (qEnvironmentVariableIsSet("PREFS_CHILD"))
            return;
        for (const QString &key : documentedKeys())
            prefs.remove(key);
    }

    void fileLivesInTheConfigFolderOwnerOnly()
    {
        const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
        QCOMPARE(QFileInfo(prefs.filePath()).absolutePath(), QFileInfo(dir).absoluteFilePath());
        prefs.setValue("theme_mode", "dark");
        QVERIFY(QFileInfo::exists(prefs.filePath()));
        // Owner, group and other bits: owner read/write only.
        const auto perms = QFileInfo(prefs.filePath()).permissions();
        // The mask keeps the owner (0x7000), group (0x0070) and other (0x0007) bits and leaves out
        // Qt's current-user bits, so the file must be exactly owner read and write: 0x6000.
        QCOMPARE(int(perms & 0x7077), int(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }

    void documentedDefaults()
    {
        QCOMPARE(prefs.themeMode(), QString("system"));
        QCOMPARE(prefs.startupEnabled(), false);
        QCOMPARE(prefs.globalShortcutEnabled(), false);
        QCOMPARE(prefs.globalShortcutOpenAppKeys(), QString("ctrl+shift+t"));
        QCOMPARE(prefs.globalShortcutOpenSendKeys(), QString("ctrl+shift+s"));
        QCOMPARE(prefs.globalShortcutOpenAppEnabled(), false);
        QCOMPARE(prefs.globalShortcutOpenSendEnabled(), false);
        QCOMPARE(prefs.updateServiceLastInstalledVersion(), QString());
        QCOMPARE(prefs.askWhereToSaveFiles(), false);
        QCOMPARE(prefs.locale(), QString());
    }

    // Written values reach the file at once under the documented keys and
    // read back typed, also through a second reader of the same file.
    void valuesPersistUnderTheirKeys()
    {
        prefs.setValue("theme_mode", "dark");
        prefs.setValue("startup_enabled", true);
        prefs.setValue("global_shortcut_enabled", true);
        prefs.setValue("global_shortcut_open_app_keys", "alt+space");
        prefs.setValue("global_shortcut_open_send_keys", "meta+s");
        prefs.setValue("global_shortcut_open_app_enabled", true);
        prefs.setValue("global_shortcut_open_send_enabled", true);
        prefs.setValue("update_service_last_installed_version", "1.2.3.4");
        prefs.setValue("ask_where_to_save_files", true);
        prefs.setValue("locale", "de");

        QSettings onDisk(prefs.filePath(), QSettings::IniFormat);
        QCOMPARE(onDisk.value("theme_mode").toString(), QString("dark"));
        // A bool written through setValue is stored as the text "true", which is the form another
        // reader of the file sees.
        QCOMPARE(onDisk.value("startup_enabled").toString(), QString("true"));
        QCOMPARE(onDisk.value("global_shortcut_open_app_keys").toString(), QString("alt+space"));
        QCOMPARE(onDisk.value("locale").toString(), QString("de"));

        // Rereads the file, so the typed getters below convert the stored text rather than return
        // cached values.
        prefs.reload();
        QCOMPARE(prefs.themeMode(), QString("dark"));
        QCOMPARE(prefs.startupEnabled(), true);
        QCOMPARE(prefs.globalShortcutEnabled(), true);
        QCOMPARE(prefs.globalShortcutOpenAppKeys(), QString("alt+space"));
        QCOMPARE(prefs.globalShortcutOpenSendKeys(), QString("meta+s"));
        QCOMPARE(prefs.globalShortcutOpenAppEnabled(), true);
        QCOMPARE(prefs.globalShortcutOpenSendEnabled(), true);
        QCOMPARE(prefs.updateServiceLastInstalledVersion(), QString("1.2.3.4"));
        QCOMPARE(prefs.askWhereToSaveFiles(), true);
        QCOMPARE(prefs.locale(), QString("de"));
    }

    // A new process reads what this one wrote (the values are on disk, typed
    // reads work on the text form).
    void anotherProcessSeesTheValues()
    {
        prefs.setValue("startup_enabled", true);
        prefs.setValue("theme_mode", "light");
        // The child returns here so it does not start a child of its own.
        if (qEnvironmentVariableIsSet("PREFS_CHILD"))
            return;
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PREFS_CHILD", "1");
        child.setProcessEnvironment(env);
        // The child inherits this environment and so the same config location. The argument runs
        // only readBackInChild.
        child.start(QCoreApplication::applicationFilePath(), {"readBackInChild"});
        QVERIFY(child.waitForFinished(30000));
        // The child's output becomes the failure message, so a failed check in the child shows up
        // here.
        QVERIFY2(child.exitCode() == 0, child.readAllStandardOutput().constData());
    }

    void readBackInChild()
    {
        if (!qEnvironmentVariableIsSet("PREFS_CHILD"))
            QSKIP("run by anotherProcessSeesTheValues");
        QCOMPARE(prefs.startupEnabled(), true);
        QCOMPARE(prefs.themeMode(), QString("light"));
    }

    void typedReadsOfOddValues_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("asBool");
        QTest::addColumn<qint64>("asInt");
        // The default for getInt is 7 and for getBool is true. "true" gives true but no number, so
        // 7. "maybe" gives neither, so both defaults. " 42 " reads as 42 and as true.
        QTest::newRow("true") << "true" << true << qint64(7);
        QTest::newRow("false") << "false" << false << qint64(7);
        QTest::newRow("one") << "1" << true << qint64(1);
        QTest::newRow("zero") << "0" << false << qint64(0);
        QTest::newRow("garbage") << "maybe" << true << qint64(7);
        QTest::newRow("number with spaces") << " 42 " << true << qint64(42);
    }

    void typedReadsOfOddValues()
    {
        QFETCH(QString, stored);
        QFETCH(bool, asBool);
        QFETCH(qint64, asInt);
        {
            // The scope ends the QSettings before reload(), so the value has been written to disk
            // by the time Preferences rereads the file.
            QSettings onDisk(prefs.filePath(), QSettings::IniFormat);
            onDisk.setValue("odd_value", stored);
        }
        prefs.reload();
        QCOMPARE(prefs.getBool("odd_value", true), asBool);
        QCOMPARE(prefs.getInt("odd_value", 7), asInt);
        // odd_value is not in documentedKeys, so init() would not clear it; it is removed here.
        prefs.remove("odd_value");
    }

    void removeAndChangeSignal()
    {
        QSignalSpy spy(&prefs, &Preferences::changed);
        prefs.setValue("theme_mode", "dark");
        prefs.remove("theme_mode");
        // Both the write and the removal emit changed, each with the key as the first argument.
        QCOMPARE(spy.count(), 2);
        QCOMPARE(spy.at(0).at(0).toString(), QString("theme_mode"));
        QCOMPARE(spy.at(1).at(0).toString(), QString("theme_mode"));
        QVERIFY(!prefs.contains("theme_mode"));
        // After removal the getter falls back to the documented default.
        QCOMPARE(prefs.themeMode(), QString("system"));
    }
};

QTEST_GUILESS_MAIN(PreferencesTest)
#include "tst_preferences.moc"
