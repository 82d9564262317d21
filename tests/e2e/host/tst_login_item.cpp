/*
 * Exercises the login-item manager, which writes, removes and checks an autostart desktop entry
 * under XDG_CONFIG_HOME, and the method channel through which the app library reaches it. init
 * gives each case a fresh temporary config folder and clears the captured log lines. manager()
 * builds a manager whose log sink appends to those lines, so cases can compare both the files on
 * disk and the exact messages. Cases cover the file mode under a strict umask, whole-file
 * replacement shown by a changed inode, failure when a file or folder is in the way, and the
 * channel's answers and unknown-method errors.
 */
#include "app_delegate.h"
#include "launch_at_login_files.h"
#include "login_item_manager.h"
#include "main_window.h"

#include "platform/engine/engine.h"
#include "platform/engine/method_channel.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include "velmora_test/await_task.h"

using namespace velmora::host;
using velmora::engine::Engine;
using velmora::engine::MethodChannel;
using velmora::test_support::awaitTask;

namespace {

// The blank and the ampersand in the path mean the expected entry text depends on the writer's
// quoting.
const QString kProgram = QStringLiteral("/opt/Velmora & Co/velmora");

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// The mask 07777 keeps the setuid, setgid and sticky bits too, so any extra bit fails the 0644
// checks. It returns 0 when stat fails, which never equals 0644.
mode_t modeOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// Returns 0 when stat fails. Comparing two results shows whether a path now names a different
// file.
ino_t inodeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // A short write counts as a failure just as a failed open does, and either one stops the run.
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

} // namespace

// Each case runs with XDG_CONFIG_HOME pointing into a fresh folder of its own.
class TestLoginItem : public QObject {
    Q_OBJECT

private:
    // Held through unique_ptr so init can swap in a new folder for each case; the old
    // QTemporaryDir is deleted with its contents.
    std::unique_ptr<QTemporaryDir> m_config;
    QStringList m_lines;

    // Builds a new manager on each call. The sink captures this, so each manager must not outlive
    // the test object.
    LoginItemManager manager()
    {
        return LoginItemManager(kProgram, [this](const QString &line) { m_lines << line; });
    }
    // Built from the current case's folder, so it matches the manager's path only while
    // XDG_CONFIG_HOME points there.
    QString agentPath() const { return m_config->path() + QStringLiteral("/autostart/com.velmora.app.desktop"); }

private slots:
    void init()
    {
        m_config = std::make_unique<QTemporaryDir>();
        // Set before any manager exists; the next case shows the manager reads this variable on
        // each use.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config->path()));
        m_lines.clear();
    }

    void pathFollowsXdgConfigHomeAtEveryUse()
    {
        auto m = manager();
        QCOMPARE(m.launchAgentPath(), agentPath());
        QTemporaryDir other;
        // Changing the variable after construction changes the result, so the path is not cached
        // in the manager.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(other.path()));
        QCOMPARE(m.launchAgentPath(), other.path() + QStringLiteral("/autostart/com.velmora.app.desktop"));
    }

    void enableWritesTheEntryWithMode0644AndPrintsEachStep()
    {
        auto m = manager();
        ::umask(077); // even a strict umask gives the documented mode
        QVERIFY(m.enable());
        ::umask(022);
        QCOMPARE(readAll(agentPath()), autostartDesktopEntry(kProgram));
        QCOMPARE(modeOf(agentPath()), mode_t(0644));
        // Exactly these six lines, in this order, make up a successful enable.
        QCOMPARE(m_lines, (QStringList{
                              QStringLiteral("[LoginItemManager] Enabling login item..."),
                              QStringLiteral("[LoginItemManager] App path: ") + kProgram,
                              QStringLiteral("[LoginItemManager] LaunchAgent path: ") + agentPath(),
                              QStringLiteral("[LoginItemManager] LaunchAgents directory created/verified"),
                              QStringLiteral("[LoginItemManager] ✅ LaunchAgent plist created successfully"),
                              QStringLiteral("[LoginItemManager] ✅ File permissions set"),
                          }));
        // Nothing else is left in the folder (no temporary file).
        QCOMPARE(QDir(QFileInfo(agentPath()).absolutePath()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("com.velmora.app.desktop")});
    }

    void enableTwiceGivesTheSameFile()
    {
        auto m = manager();
        QVERIFY(m.enable());
        const QByteArray first = readAll(agentPath());
        QVERIFY(m.enable());
        QCOMPARE(readAll(agentPath()), first);
        QCOMPARE(modeOf(agentPath()), mode_t(0644));
    }

    void enableReplacesAForeignFileInOneStep()
    {
        // An earlier file (say, from another version) with a second name
        // pointing at it: an atomic replacement gives the path a new file and
        // leaves the old one whole, where rewriting in place would change both.
        writeFile(agentPath(), "[Desktop Entry]\nExec=old\n");
        ::chmod(QFile::encodeName(agentPath()).constData(), 0600);
        const QString alias = m_config->path() + QStringLiteral("/alias");
        // A hard link gives the same inode a second name; 0 means it was created.
        QCOMPARE(::link(QFile::encodeName(agentPath()).constData(), QFile::encodeName(alias).constData()), 0);
        const ino_t before = inodeOf(agentPath());

        auto m = manager();
        QVERIFY(m.enable());
        QCOMPARE(readAll(agentPath()), autostartDesktopEntry(kProgram));
        QCOMPARE(modeOf(agentPath()), mode_t(0644));
        // A different inode means a new file was put in place of the old one, while the alias
        // still holds the old bytes and mode.
        QVERIFY(inodeOf(agentPath()) != before);
        QCOMPARE(readAll(alias), QByteArray("[Desktop Entry]\nExec=old\n"));
    }

    void enableFailsWhenTheFolderCannotBeMade()
    {
        // "autostart" exists as a plain file.
        writeFile(m_config->path() + QStringLiteral("/autostart"), "not a folder");
        auto m = manager();
        // The folder cannot be created because "autostart" is a regular file. The last log line
        // must carry a reason after its prefix, which the length check shows.
        QVERIFY(!m.enable());
        QVERIFY(m_lines.last().startsWith(QStringLiteral("[LoginItemManager] ❌ Failed to create LaunchAgents directory: ")));
        QVERIFY(m_lines.last().size() > QStringLiteral("[LoginItemManager] ❌ Failed to create LaunchAgents directory: ").size());
        QVERIFY(!m_lines.contains(QStringLiteral("[LoginItemManager] LaunchAgents directory created/verified")));
    }

    void enableFailsWhenTheFileCannotBeWritten()
    {
        // A folder stands where the file should go: nothing can replace it.
        QVERIFY(QDir().mkpath(agentPath()));
        // A folder that is not empty sits at the file path, so it can be neither deleted nor
        // replaced by renaming over it.
        writeFile(agentPath() + QStringLiteral("/keep"), "x");
        auto m = manager();
        QVERIFY(!m.enable());
        QVERIFY(m_lines.last().startsWith(QStringLiteral("[LoginItemManager] ❌ Failed to write plist: ")));
        QVERIFY(!m_lines.contains(QStringLiteral("[LoginItemManager] ✅ LaunchAgent plist created successfully")));
        // The blocking folder and its contents survive the failed attempt untouched.
        QCOMPARE(readAll(agentPath() + QStringLiteral("/keep")), QByteArray("x"));
        // No temporary file is left behind.
        QCOMPARE(QDir(QFileInfo(agentPath()).absolutePath()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    void disableRemovesTheFile()
    {
        auto m = manager();
        QVERIFY(m.enable());
        m_lines.clear();
        // The log checked below holds only the disable lines, because enable's lines were cleared
        // first.
        QVERIFY(m.disable());
        QVERIFY(!QFileInfo::exists(agentPath()));
        QCOMPARE(m_lines, (QStringList{
                              QStringLiteral("[LoginItemManager] Disabling login item..."),
                              QStringLiteral("[LoginItemManager] LaunchAgent path: ") + agentPath(),
                              QStringLiteral("[LoginItemManager] ✅ LaunchAgent plist removed"),
                          }));
    }

    void disableWithoutFileIsAlreadyDisabled()
    {
        auto m = manager();
        // Disabling when there is no file counts as success. The check below shows it does not
        // create the autostart folder either.
        QVERIFY(m.disable());
        QCOMPARE(m_lines.last(), QStringLiteral("[LoginItemManager] ⚠️ LaunchAgent plist doesn't exist (already disabled)"));
        QVERIFY(!QFileInfo::exists(QFileInfo(agentPath()).absolutePath()));
    }

    void disableFailureLeavesItEnabled()
    {
        QVERIFY(QDir().mkpath(agentPath()));
        writeFile(agentPath() + QStringLiteral("/keep"), "x");
        auto m = manager();
        // The non-empty folder cannot be removed, so disable answers false. The path still exists,
        // and isEnabled keeps answering true.
        QVERIFY(!m.disable());
        QVERIFY(m_lines.last().startsWith(QStringLiteral("[LoginItemManager] ❌ Failed to remove plist: ")));
        QVERIFY(m.isEnabled());
    }

    // isEnabled looks only at whether something exists at the path, not at its contents.
    void isEnabledIsThePresenceOfAnyFile()
    {
        auto m = manager();
        QVERIFY(!m.isEnabled());
        QCOMPARE(m_lines, (QStringList{QStringLiteral("[LoginItemManager] Checking if enabled: false"),
                                       QStringLiteral("[LoginItemManager] LaunchAgent path: ") + agentPath()}));
        writeFile(agentPath(), "anything at all");
        QVERIFY(m.isEnabled());
        // Each isEnabled call logs two lines, so the second call's first line lands at index 2.
        QCOMPARE(m_lines.at(2), QStringLiteral("[LoginItemManager] Checking if enabled: true"));
        QFile::remove(agentPath());
        QVERIFY(!m.isEnabled());
    }

    // The channel as the app library reaches it.
    void channelAnswersBooleansAndNotImplemented()
    {
        QStringList delegateLines;
        MainWindow window({QStringLiteral("/usr/bin/velmora")}, [](const QString &) {});
        // awakeFromNib hands the window to the engine. applicationDidFinishLaunching needs it
        // there to register the channel, as the last case shows.
        window.awakeFromNib();
        AppDelegate delegate(&window, [&](const QString &line) { delegateLines << line; });
        delegate.applicationDidFinishLaunching();
        QCOMPARE(delegateLines, QStringList{QStringLiteral("[AppDelegate] Login item MethodChannel registered")});

        // The shared manager also follows the XDG_CONFIG_HOME set by init.
        const QString path = LoginItemManager::shared().launchAgentPath();
        QCOMPARE(path, agentPath());
        MethodChannel channel(QStringLiteral("com.velmora.login_item"));
        QCOMPARE(awaitTask(channel.invokeMethod(QStringLiteral("isEnabled"))), QVariant(false));
        // The arguments are ignored: enable called with a map still answers true.
        QCOMPARE(awaitTask(channel.invokeMethod(QStringLiteral("enable"), QVariantMap{{QStringLiteral("x"), 1}})), QVariant(true));
        QVERIFY(QFileInfo::exists(path));
        QCOMPARE(modeOf(path), mode_t(0644));
        // The shared manager writes the running test program's own path, not kProgram.
        QCOMPARE(readAll(path), autostartDesktopEntry(QCoreApplication::applicationFilePath()));
        QCOMPARE(awaitTask(channel.invokeMethod(QStringLiteral("isEnabled"))), QVariant(true));
        QCOMPARE(awaitTask(channel.invokeMethod(QStringLiteral("disable"))), QVariant(true));
        QVERIFY(!QFileInfo::exists(path));
        // A second disable, with the file already gone, still answers true.
        QCOMPARE(awaitTask(channel.invokeMethod(QStringLiteral("disable"))), QVariant(true));

        delegateLines.clear();
        // Method names match exactly, so "Enable" (different case) and "toggle" both raise
        // NotImplementedException. Each logs a receive line and an unknown-method line.
        for (const QString &method : {QStringLiteral("Enable"), QStringLiteral("toggle")}) {
            QVERIFY_THROWS_EXCEPTION(velmora::engine::NotImplementedException, awaitTask(channel.invokeMethod(method)));
        }
        QCOMPARE(delegateLines, (QStringList{
                                    QStringLiteral("[AppDelegate] Received method call: Enable"),
                                    QStringLiteral("[AppDelegate] Unknown method: Enable"),
                                    QStringLiteral("[AppDelegate] Received method call: toggle"),
                                    QStringLiteral("[AppDelegate] Unknown method: toggle"),
                                }));
        // Neither unknown call created the file.
        QVERIFY(!QFileInfo::exists(path));
        // Clears the handler registered above so later cases start without it.
        Engine::instance().setMethodCallHandler(QStringLiteral("com.velmora.login_item"), {});
    }

    void noChannelWithoutTheEnginesWindow()
    {
        QStringList lines;
        // With no window in the engine, applicationDidFinishLaunching only logs the failure and
        // registers nothing. A call on the channel then raises MissingPluginException and writes
        // no file.
        Engine::instance().setMainWindow(nullptr);
        MainWindow window({QStringLiteral("/usr/bin/velmora")}, [](const QString &) {});
        AppDelegate delegate(&window, [&](const QString &line) { lines << line; });
        delegate.applicationDidFinishLaunching();
        QCOMPARE(lines, QStringList{QStringLiteral("[AppDelegate] Failed to get Engine")});
        QVERIFY_THROWS_EXCEPTION(velmora::engine::MissingPluginException,
                                 awaitTask(MethodChannel(QStringLiteral("com.velmora.login_item")).invokeMethod(QStringLiteral("enable"))));
        QVERIFY(!QFileInfo::exists(agentPath()));
    }
};

QTEST_MAIN(TestLoginItem)
#include "tst_login_item.moc"
