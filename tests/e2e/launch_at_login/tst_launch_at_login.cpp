/*
 * End-to-end checks of StartupService's launch-at-login switch and its icon diagnostic report.
 * Each test starts from init(): no stored preference, no launch-agent entry file and no handler on
 * the login-item channel. From there a test either installs the real host handler through
 * MainWindow and AppDelegate, or a lambda that answers false or an error, or leaves the channel
 * empty. The icon report is built from directory trees laid out in a temporary folder, passed in
 * as IconReportPlaces. The service is a singleton, so state such as its initialisation carries
 * from one test function to the next.
 */
#include "app/services/startup_service.h"
#include "app/utils/explanation_log.h"
#include "platform/engine/engine.h"
#include "platform/prefs/preferences.h"

#include "app_delegate.h"
#include "login_item_manager.h"
#include "main_window.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include "velmora_test/await_task.h"

using velmora::Preferences;
using velmora::app::StartupService;
using velmora::engine::Engine;
using velmora::engine::MethodCall;
using velmora::engine::MethodResult;
using velmora::test_support::awaitTask;

namespace {
// Channel name under which handlers are installed and cleared; both the host and the fake lambdas
// answer on it.
const QString kChannel = QString::fromLatin1(StartupService::kLoginItemChannel);

// The argument is the answer when nothing is stored. Tests pass the opposite of the value they
// expect, so a missing key fails the check: storedStartup(false) is true only when true was
// actually stored.
bool storedStartup(bool absent)
{
    return Preferences::instance().getBool(QString::fromLatin1(Preferences::kStartupEnabled), absent);
}
} // namespace

class TestLaunchAtLogin : public QObject {
    Q_OBJECT

private:
    // Declared before the delegate, so it is destroyed after it; the delegate is given a raw
    // pointer to this window.
    std::unique_ptr<velmora::host::MainWindow> m_window;
    std::unique_ptr<velmora::host::AppDelegate> m_delegate;
    StartupService &service() { return StartupService::instance(); }
    // The file whose presence stands for "launch at login is on" in the host-channel test.
    QString entryPath() { return velmora::host::LoginItemManager::shared().launchAgentPath(); }

    // Builds the real host side in the same order as start-up: the window is registered with the
    // engine before the delegate finishes launching.
    void useHostChannel()
    {
        m_window = std::make_unique<velmora::host::MainWindow>(QStringList{QStringLiteral("velmora")},
                                                               [](const QString &) {});
        Engine::instance().setMainWindow(m_window.get());
        m_delegate = std::make_unique<velmora::host::AppDelegate>(m_window.get(), [](const QString &) {});
        // Finishing the launch is what leaves a handler on the channel, as the next line checks.
        m_delegate->applicationDidFinishLaunching();
        QVERIFY(Engine::instance().hasMethodCallHandler(kChannel));
    }

private slots:
    void init()
    {
        Preferences::instance().remove(QString::fromLatin1(Preferences::kStartupEnabled));
        QFile::remove(entryPath());
        // An empty handler removes any handler installed by the previous test.
        Engine::instance().setMethodCallHandler(kChannel, {});
    }

    void roundTripWithTheHostChannel()
    {
        useHostChannel();
        QVERIFY(awaitTask(service().isSupported()));
        // Nothing stored, no entry: off, and nothing is stored.
        QVERIFY(!awaitTask(service().isEnabled()));
        QVERIFY(!Preferences::instance().contains(QString::fromLatin1(Preferences::kStartupEnabled)));

        // Enabling writes the entry file and stores true.
        QVERIFY(awaitTask(service().setEnabled(true)));
        QVERIFY(QFile::exists(entryPath()));
        QVERIFY(storedStartup(false));
        QVERIFY(awaitTask(service().isEnabled()));
        // The first change of the process wrote the icon report.
        QVERIFY(service().isInitialized());

        // Removed by hand: the host's view wins and is stored.
        QVERIFY(QFile::remove(entryPath()));
        // The host's answer overrides the stored true and is written back as false.
        QVERIFY(!awaitTask(service().isEnabled()));
        QVERIFY(!storedStartup(true));

        // Written outside the program while the preference says off.
        QVERIFY(awaitTask(service().setEnabled(true)));
        Preferences::instance().setValue(QString::fromLatin1(Preferences::kStartupEnabled), false);
        QVERIFY(awaitTask(service().isEnabled()));
        QVERIFY(storedStartup(false));

        // setEnabled answers the resulting state, so a successful disable returns false.
        QVERIFY(!awaitTask(service().setEnabled(false)));
        QVERIFY(!QFile::exists(entryPath()));
        // Disabling again when nothing is there is fine.
        QVERIFY(!awaitTask(service().setEnabled(false)));
        QVERIFY(!storedStartup(true));
    }

    // Each row pairs a host state with the opposite request: no entry with enable, an entry with
    // disable.
    void theSwitchFollowsTheHostsAnswerNotTheRequest_data()
    {
        QTest::addColumn<bool>("entryPresent");
        QTest::addColumn<bool>("request");
        QTest::newRow("enable refused") << false << true;
        QTest::newRow("disable refused") << true << false;
    }

    void theSwitchFollowsTheHostsAnswerNotTheRequest()
    {
        QFETCH(bool, entryPresent);
        QFETCH(bool, request);
        QStringList calls;
        // A host that answers false to every change and keeps its state.
        Engine::instance().setMethodCallHandler(kChannel, [&](const MethodCall &call) {
            calls << call.method;
            if (call.method == QLatin1String("isEnabled"))
                return MethodResult::success(entryPresent);
            return MethodResult::success(false);
        });
        // The result is the host's isEnabled answer, not the request. The recorded calls show the
        // change is always followed by a fresh isEnabled.
        QCOMPARE(awaitTask(service().setEnabled(request)), entryPresent);
        QCOMPARE(calls, (QStringList{request ? QStringLiteral("enable") : QStringLiteral("disable"),
                                     QStringLiteral("isEnabled")}));
        // Passes only if a value equal to the host's answer was stored, whichever row runs.
        QCOMPARE(storedStartup(!entryPresent), entryPresent);
    }

    void withoutAHandlerTheStoredValueIsAnswered()
    {
        // No handler is installed here, so only the stored value can answer.
        Preferences::instance().setValue(QString::fromLatin1(Preferences::kStartupEnabled), true);
        QVERIFY(awaitTask(service().isEnabled()));
        QVERIFY(storedStartup(false));
        // A change cannot reach the host: the failure reaches the caller, the
        // request stays stored.
        bool threw = false;
        try {
            // With no handler the change fails, and awaitTask rethrows that failure here.
            awaitTask(service().setEnabled(false));
        } catch (...) {
            threw = true;
        }
        QVERIFY(threw);
        QVERIFY(!storedStartup(true));
    }

    void anErrorAnswerKeepsTheStoredValue()
    {
        // Every call, isEnabled included, gets an error answer.
        Engine::instance().setMethodCallHandler(kChannel, [](const MethodCall &) {
            return MethodResult::error(QStringLiteral("FAILED"), QStringLiteral("no"));
        });
        Preferences::instance().setValue(QString::fromLatin1(Preferences::kStartupEnabled), true);
        // With an error answer, isEnabled falls back to the stored true.
        QVERIFY(awaitTask(service().isEnabled()));
        QVERIFY(storedStartup(false));
    }

    void theIconReportTellsTheLinuxFacts()
    {
        // All places the report inspects sit under this temporary root, so nothing on the real
        // system is read.
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString prefix = root.filePath(QStringLiteral("prefix"));
        const QString config = root.filePath(QStringLiteral("config"));
        const QString program = prefix + QStringLiteral("/bin/velmora");
        // Creates missing parent directories and succeeds only if every byte was written.
        const auto write = [](const QString &path, const QByteArray &bytes) {
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile file(path);
            return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
        };
        QVERIFY(write(program, "#!/bin/sh\n"));
        const QString resources = root.filePath(QStringLiteral("resources"));
        QVERIFY(QDir().mkpath(resources));
        using Places = StartupService::IconReportPlaces;
        // Collects the report lines that begin with a warning or error mark, in report order.
        const auto warnings = [](const QStringList &lines) {
            QStringList found;
            for (const QString &line : lines)
                if (line.startsWith(QStringLiteral("⚠️")) || line.startsWith(QStringLiteral("❌")))
                    found << line;
            return found;
        };

        // A build tree: no installed-tree mark, launch at login off.
        QStringList lines = StartupService::iconDiagnosticReport(Places{program, config, resources});
        // The report opens with the executable path it was given.
        QVERIFY(lines.first().endsWith(QStringLiteral("[ICON DEBUG] Executable path: ") + program));
        QVERIFY2(lines.filter(QStringLiteral("Not an installed tree")).size() == 1, qPrintable(lines.join('\n')));
        QCOMPARE(lines.filter(QStringLiteral("(absent: launch at login is off)")).size(), 1);

        // Installed: the mark, the menu entry, its icons and the autostart entry.
        QVERIFY(write(prefix + QStringLiteral("/share/velmora/installed-tree"), ""));
        QVERIFY(write(prefix + QStringLiteral("/share/applications/com.velmora.velmora.desktop"),
                      "[Desktop Entry]\nType=Application\nName=Velmora\nExec=\"" + program.toUtf8() + "\" %U\nIcon=velmora\n"
                      "[Desktop Action Other]\nIcon=other\n"));
        // The file sizes, 1234 and 5678, come back in the report as byte counts.
        QVERIFY(write(prefix + QStringLiteral("/share/icons/hicolor/48x48/apps/velmora.png"), QByteArray(1234, 'p')));
        QVERIFY(write(prefix + QStringLiteral("/share/icons/hicolor/256x256/apps/velmora.png"), QByteArray(5678, 'p')));
        QVERIFY(write(config + QStringLiteral("/autostart/com.velmora.app.desktop"),
                      "[Desktop Entry]\nType=Application\nExec=\"" + program.toUtf8() + "\" --minimized\n"));
        // The installed tree now has its mark, a matching menu entry, both icon sizes and an
        // autostart entry that runs this program with --minimized, so no warning is expected.
        lines = StartupService::iconDiagnosticReport(Places{program, config, resources});
        const QString report = lines.join('\n');
        QVERIFY2(warnings(lines).isEmpty(), qPrintable(report));
        QVERIFY2(lines.contains(QStringLiteral("ℹ️ [ICON DEBUG] Install prefix: ") + QDir(prefix).absolutePath()), qPrintable(report));
        QVERIFY2(lines.contains(QStringLiteral("   - Icon: velmora")), qPrintable(report));
        QVERIFY2(lines.contains(QStringLiteral("   - 48x48/velmora.png: 1234 bytes")), qPrintable(report));
        QVERIFY2(lines.contains(QStringLiteral("   - 256x256/velmora.png: 5678 bytes")), qPrintable(report));
        QVERIFY2(lines.contains(QStringLiteral("ℹ️ [ICON DEBUG] Autostart entry: ") + config + QStringLiteral("/autostart/com.velmora.app.desktop")),
                 qPrintable(report));

        // An entry that names a missing icon and an autostart entry of another program.
        QVERIFY(write(prefix + QStringLiteral("/share/applications/velmora-old.desktop"), "[Desktop Entry]\nExec=/opt/old/velmora\nIcon=velmora-old\n"));
        QVERIFY(write(config + QStringLiteral("/autostart/com.velmora.app.desktop"), "[Desktop Entry]\nExec=/opt/old/velmora\n"));
        // The resources place now points at a missing directory, which adds the bundled-icons
        // error.
        lines = StartupService::iconDiagnosticReport(Places{program, config, QStringLiteral("/nowhere")});
        // The whole warning list is compared, so both its order and its exact wording matter.
        QCOMPARE(warnings(lines),
                 (QStringList{QStringLiteral("⚠️ [ICON DEBUG] The desktop entry runs /opt/old/velmora, not this program"),
                              QStringLiteral("❌ [ICON DEBUG] No icon named velmora-old under ") + QDir(prefix).absolutePath() + QStringLiteral("/share/icons/hicolor"),
                              QStringLiteral("❌ [ICON DEBUG] Bundled icons: /nowhere (missing)"),
                              QStringLiteral("⚠️ [ICON DEBUG] The autostart entry runs /opt/old/velmora, not this program"),
                              QStringLiteral("⚠️ [ICON DEBUG] The autostart entry does not start the program hidden (--minimized)")}));
    }

    void theIconReportGoesToTheDiagnosticLogOnce()
    {
        awaitTask(service().initialize());
        // The second initialize must not add another report.
        awaitTask(service().initialize());
        // Flushed so the file read below holds what has been logged so far.
        velmora::app::flushExplanationLog();
        QFile log(velmora::app::explanationLogPath());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(log.readAll());
        // The count covers the whole log, so a report written earlier in this process counts as
        // well.
        QCOMPARE(text.count(QStringLiteral("[ICON DEBUG] Executable path: ")), 1);
    }
};

// Runs every private slot of the class in declaration order, all in one process.
QTEST_MAIN(TestLaunchAtLogin)
#include "tst_launch_at_login.moc"
