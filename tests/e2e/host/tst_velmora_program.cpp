// The velmora program under a real X server (Xvfb): what it maps, and how a
// second launch reaches the first. Windows are looked up with xdotool.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <QtTest>

#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Runs xdotool and answers its standard output (empty on failure). A window
// that goes away while xdotool walks the tree (a program that was just ended)
// makes it fail with an X error: such a run is repeated.
QString xdotool(const QStringList &arguments, int timeoutMs = 30000)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        QProcess p;
        p.start(QStringLiteral("xdotool"), arguments);
        if (!p.waitForFinished(int(qMax<qint64>(1, deadline.remainingTime()))) || p.exitStatus() != QProcess::NormalExit)
            return {};
        if (p.exitCode() == 0)
            return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
        const QByteArray error = p.readAllStandardError();
        if (!error.isEmpty())
            qWarning("xdotool %s: %s", qPrintable(arguments.join(QLatin1Char(' '))), error.constData());
        if (!error.contains("X Error") || deadline.hasExpired())
            return {};
    }
}

// Mapped windows titled exactly "Velmora"; with `wait`, waits until one is.
QStringList mappedVelmoraWindows(bool wait)
{
    QStringList args{QStringLiteral("search")};
    if (wait)
        args << QStringLiteral("--sync");
    args << QStringLiteral("--onlyvisible") << QStringLiteral("--name") << QStringLiteral("^Velmora$");
    const QString out = xdotool(args);
    return out.isEmpty() ? QStringList() : out.split(QLatin1Char('\n'));
}

QSize geometryOf(const QString &window)
{
    const QString out = xdotool({QStringLiteral("getwindowgeometry"), window});
    const auto match = QRegularExpression(QStringLiteral("Geometry: (\\d+)x(\\d+)")).match(out);
    return match.hasMatch() ? QSize(match.captured(1).toInt(), match.captured(2).toInt()) : QSize();
}

class Program {
public:
    explicit Program(const QStringList &arguments, const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
    {
        m_process.setProcessEnvironment(environment);
        m_process.setProgram(QStringLiteral(VELMORA_EXECUTABLE));
        m_process.setArguments(arguments);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start();
    }
    ~Program()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // Waits until the program printed `line` (up to the test's own timeout).
    bool waitForLine(const QString &line, int timeoutMs = 60000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!m_output.contains(line.toUtf8())) {
            if (m_process.state() == QProcess::NotRunning) {
                // What it printed before it ended, and why it ended, for the
                // failure message.
                m_output += m_process.readAllStandardOutput();
                if (m_output.contains(line.toUtf8()))
                    return true;
                m_output += "\n[ended: status " + QByteArray::number(m_process.exitCode()) + "]\n" + m_process.readAllStandardError();
                return false;
            }
            if (deadline.hasExpired())
                return false;
            m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
            m_output += m_process.readAllStandardOutput();
        }
        return true;
    }

    QProcess &process() { return m_process; }
    QByteArray output() const { return m_output; }

private:
    QProcess m_process;
    QByteArray m_output;
};

// A system tray host as far as the program can tell: the owner of the
// tray selection of screen 0 on the test's X server (it embeds nothing).
// With a tray the program makes a tray icon, and Qt's icon has a shown
// top-level window of its own.
class TrayHost {
public:
    TrayHost()
    {
        m_connection = xcb_connect(nullptr, nullptr);
        if (const int error = xcb_connection_has_error(m_connection)) {
            qWarning("no connection to the X server: %d", error);
            return;
        }
        xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        const xcb_window_t owner = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, 0, owner, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          screen->root_visual, 0, nullptr);
        const char *name = "_NET_SYSTEM_TRAY_S0";
        xcb_intern_atom_reply_t *atom =
            xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 0, uint16_t(std::strlen(name)), name), nullptr);
        if (!atom) {
            qWarning("no tray selection atom");
            return;
        }
        xcb_set_selection_owner(m_connection, owner, atom->atom, XCB_CURRENT_TIME);
        xcb_get_selection_owner_reply_t *check =
            xcb_get_selection_owner_reply(m_connection, xcb_get_selection_owner(m_connection, atom->atom), nullptr);
        m_owning = check && check->owner == owner;
        if (!m_owning)
            qWarning("tray selection owned by %u, not %u", check ? check->owner : 0u, owner);
        std::free(check);
        std::free(atom);
    }
    ~TrayHost() { xcb_disconnect(m_connection); }
    bool owning() const { return m_owning; }

    // Waits until a program asked to dock its tray icon (its icon exists).
    bool waitForDockRequest(int timeoutMs = 30000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
                const bool dock = (event->response_type & 0x7f) == XCB_CLIENT_MESSAGE;
                std::free(event);
                if (dock)
                    return true;
            }
            if (xcb_connection_has_error(m_connection))
                return false;
            QThread::msleep(20);
        }
        return false;
    }

private:
    xcb_connection_t *m_connection = nullptr;
    bool m_owning = false;
};

// A session bus that takes connections and never answers: a client that
// connects waits for the bus's greeting until it gives up and closes its end.
class SilentBus {
public:
    explicit SilentBus(const QString &path) : m_path(path)
    {
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        if (m_listener < 0 || size_t(name.size()) >= sizeof address.sun_path)
            return;
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        m_listening = ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
                      && ::listen(m_listener, 64) == 0;
    }
    ~SilentBus() { close(); }
    bool listening() const { return m_listening; }
    QString address() const { return QStringLiteral("unix:path=") + m_path; }

    // Takes the connections made so far; answers how many of all taken have
    // been closed by their client (given up waiting).
    int givenUp()
    {
        for (int client; (client = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
            m_clients.push_back(client);
        int closed = 0;
        for (const int client : m_clients) {
            char buffer[512];
            ssize_t n;
            // Read what was sent (the client's greeting) until nothing more
            // is there (still waiting) or the end (closed).
            while ((n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            }
            if (n == 0)
                ++closed;
        }
        return closed;
    }
    int taken() const { return int(m_clients.size()); }

    // Every connection ends and no new one is taken: a client sees the bus
    // fail at once.
    void close()
    {
        for (const int client : m_clients)
            ::close(client);
        m_clients.clear();
        if (m_listener >= 0) {
            ::close(m_listener);
            ::unlink(QFile::encodeName(m_path).constData());
            m_listener = -1;
        }
    }

private:
    QString m_path;
    int m_listener = -1;
    bool m_listening = false;
    std::vector<int> m_clients;
};

// The window-ready step runs on the first turn of the event loop, well before
// the deferred icon step 100 ms later: once that line is out, the program has
// mapped whatever it maps at start.
const QString kStartedLine = QStringLiteral("🔍 [ICON DEBUG] Final app icon check:");

} // namespace

class TestVelmoraProgram : public QObject {
    Q_OBJECT

    xcb_connection_t *m_keepServer = nullptr;

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X server (run through ctest, which starts Xvfb)");
        QVERIFY(QFileInfo::exists(QStringLiteral(VELMORA_EXECUTABLE)));
        // Xvfb starts anew when its last client goes (between two tests
        // that each ended their programs and their tray host), and refuses
        // connections meanwhile: one connection stays for the whole run.
        m_keepServer = xcb_connect(nullptr, nullptr);
        QVERIFY(!xcb_connection_has_error(m_keepServer));
    }

    void cleanupTestCase()
    {
        if (m_keepServer)
            xcb_disconnect(m_keepServer);
    }

    void startsWithAMapped1280x800WindowTitledVelmora()
    {
        Program velmora({});
        QVERIFY(velmora.process().waitForStarted());
        const QStringList windows = mappedVelmoraWindows(true);
        QCOMPARE(windows.size(), 1);
        QCOMPARE(geometryOf(windows.first()), QSize(1280, 800));
        QVERIFY(velmora.waitForLine(QStringLiteral("[AppDelegate] Login item MethodChannel registered")));
    }

    // Docks and task bars tie a window to its applications-menu entry by the
    // window's WM_CLASS: the entry names it in StartupWMClass.
    void theDesktopEntryNamesTheWindowsClass()
    {
        QFile entry(QStringLiteral(VELMORA_DESKTOP_ENTRY_TEMPLATE));
        QVERIFY(entry.open(QIODevice::ReadOnly | QIODevice::Text));
        QString startupClass;
        for (const QString &line : QString::fromUtf8(entry.readAll()).split(QLatin1Char('\n')))
            if (line.startsWith(QLatin1String("StartupWMClass=")))
                startupClass = line.mid(int(qstrlen("StartupWMClass=")));
        QVERIFY2(!startupClass.isEmpty(), "the desktop entry has no StartupWMClass");

        Program velmora({});
        QVERIFY(velmora.process().waitForStarted());
        const QStringList windows = mappedVelmoraWindows(true);
        QCOMPARE(windows.size(), 1);
        QProcess xprop;
        xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), windows.first(), QStringLiteral("WM_CLASS")});
        QVERIFY(xprop.waitForFinished(30000));
        const QString out = QString::fromUtf8(xprop.readAllStandardOutput()).trimmed();
        // WM_CLASS(STRING) = "instance", "class"
        const auto match = QRegularExpression(QStringLiteral("= \"([^\"]*)\", \"([^\"]*)\"")).match(out);
        QVERIFY2(match.hasMatch(), qPrintable(out));
        QCOMPARE(startupClass, match.captured(1));
    }

    void minimizedStartMapsNothingAndASecondLaunchBringsItUp()
    {
        Program first({QStringLiteral("--minimized")});
        QVERIFY(first.process().waitForStarted());
        QVERIFY2(first.waitForLine(kStartedLine), first.output().constData());
        QVERIFY(mappedVelmoraWindows(false).isEmpty());
        // Xvfb has no tray host: the hidden start says where the window went.
        QVERIFY2(first.output().contains("[AppDelegate] Started with --minimized, but no system tray is available"),
                 first.output().constData());
        QCOMPARE(first.process().state(), QProcess::Running);

        // A second launch hands over and ends at once, with status 0.
        Program second({});
        QVERIFY(second.process().waitForFinished(30000));
        QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.process().exitCode(), 0);
        // It never got as far as building a window of its own.
        QVERIFY(!second.process().readAllStandardOutput().contains("ICON DEBUG"));

        const QStringList windows = mappedVelmoraWindows(true);
        QCOMPARE(windows.size(), 1);
        QCOMPARE(geometryOf(windows.first()), QSize(1280, 800));
        QCOMPARE(first.process().state(), QProcess::Running);
    }

    void endsCleanlyOnTerminationSignals_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void endsCleanlyOnTerminationSignals()
    {
        QFETCH(int, signal);
        Program velmora({});
        QVERIFY(velmora.process().waitForStarted());
        QVERIFY2(velmora.waitForLine(kStartedLine), velmora.output().constData());
        QCOMPARE(::kill(pid_t(velmora.process().processId()), signal), 0);
        QVERIFY(velmora.process().waitForFinished(30000));
        // Ended through its own quit, not killed by the signal.
        QCOMPARE(velmora.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(velmora.process().exitCode(), 0);
        // The instance lock went with it: a new start is the first instance again.
        Program next({QStringLiteral("--minimized")});
        QVERIFY2(next.waitForLine(kStartedLine), next.output().constData());
    }

    // Where a tray exists the main window closes to it, and the tray icon has
    // a window of its own: the first termination request still ends the
    // program (it only hid the window), and a second launch brings the window
    // back from a hidden start (it showed nothing).
    void withATrayTheFirstTerminationRequestEnds()
    {
        TrayHost tray;
        QVERIFY(tray.owning());
        Program velmora({});
        QVERIFY(velmora.process().waitForStarted());
        QCOMPARE(mappedVelmoraWindows(true).size(), 1);
        QVERIFY2(velmora.waitForLine(kStartedLine), velmora.output().constData());
        QVERIFY(tray.waitForDockRequest());
        QCOMPARE(::kill(pid_t(velmora.process().processId()), SIGTERM), 0);
        QVERIFY2(velmora.process().waitForFinished(30000), "still running after one SIGTERM");
        QCOMPARE(velmora.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(velmora.process().exitCode(), 0);
    }

    void withATrayASecondLaunchShowsTheHiddenWindow()
    {
        TrayHost tray;
        QVERIFY(tray.owning());
        Program first({QStringLiteral("--minimized")});
        QVERIFY2(first.waitForLine(kStartedLine), first.output().constData());
        QVERIFY(tray.waitForDockRequest());
        QVERIFY(!first.output().contains("no system tray is available"));
        QVERIFY(mappedVelmoraWindows(false).isEmpty());
        Program second({});
        QVERIFY(second.process().waitForFinished(30000));
        QCOMPARE(second.process().exitCode(), 0);
        QCOMPARE(mappedVelmoraWindows(true).size(), 1);
    }

    // Answered before the application object exists: no display is needed.
    void versionIsPrintedWithoutADisplay()
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(VELMORA_EXECUTABLE), {QStringLiteral("--version")});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        QCOMPARE(p.readAllStandardOutput(), QByteArray("velmora " VELMORA_VERSION_TEXT "\n"));
    }

    // A program started by the self-update waits for the one it replaces
    // instead of handing over to it, then becomes the one instance.
    void waitsForTheProgramItReplaces()
    {
        auto old = std::make_unique<Program>(QStringList{QStringLiteral("--minimized")});
        QVERIFY2(old->waitForLine(kStartedLine), old->output().constData());
        Program next({QStringLiteral("--wait-for-exit"), QString::number(old->process().processId()), QStringLiteral("--minimized")});
        QVERIFY(next.process().waitForStarted());
        QTest::qWait(1000);
        QCOMPARE(next.process().state(), QProcess::Running);
        QVERIFY(!next.output().contains("ICON DEBUG"));
        QCOMPARE(::kill(pid_t(old->process().processId()), SIGTERM), 0);
        QVERIFY(old->process().waitForFinished(30000));
        QVERIFY2(next.waitForLine(kStartedLine), next.output().constData());
        QCOMPARE(next.process().state(), QProcess::Running);
    }

    void withoutASessionBusNoneIsStarted()
    {
        // No bus named, none at $XDG_RUNTIME_DIR/bus (a private folder here):
        // the D-Bus helper would start one bound to this X server and note
        // its address under ~/.dbus/session-bus.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        QVERIFY(!QFileInfo::exists(environment.value(QStringLiteral("XDG_RUNTIME_DIR")) + QStringLiteral("/bus")));
        const QDir notes(QDir::homePath() + QStringLiteral("/.dbus/session-bus"));
        QVERIFY(!notes.exists());

        Program velmora({}, environment);
        QVERIFY(velmora.process().waitForStarted());
        QCOMPARE(mappedVelmoraWindows(true).size(), 1);
        QVERIFY2(velmora.waitForLine(kStartedLine), velmora.output().constData());
        // Its whole life, the sign-in screen built and the end included.
        QCOMPARE(::kill(pid_t(velmora.process().processId()), SIGTERM), 0);
        QVERIFY(velmora.process().waitForFinished(30000));
        QCOMPARE(velmora.process().exitCode(), 0);
        QVERIFY2(!notes.exists(), qPrintable(notes.entryList(QDir::Files).join(QLatin1Char(' '))));
    }

    // The first window does not wait on the session bus: it is mapped while
    // a bus that never answers still has every connection of the program
    // waiting for its greeting (Qt's accessibility bridge, made as the event
    // loop starts, used to wait there first). Once the bus fails, the program
    // goes on and ends on request.
    void mapsItsWindowWhileTheSessionBusHasNotAnswered()
    {
        SilentBus bus(QDir::tempPath() + QStringLiteral("/silent-bus"));
        QVERIFY(bus.listening());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());

        Program velmora({}, environment);
        QVERIFY(velmora.process().waitForStarted());
        QCOMPARE(mappedVelmoraWindows(true).size(), 1);
        QCOMPARE(bus.givenUp(), 0);
        // It does talk to this bus, and waits for it.
        QTRY_VERIFY_WITH_TIMEOUT(bus.givenUp() == 0 && bus.taken() > 0, 30000);
        QVERIFY(velmora.process().state() == QProcess::Running);

        bus.close();
        QVERIFY2(velmora.waitForLine(kStartedLine), velmora.output().constData());
        QCOMPARE(::kill(pid_t(velmora.process().processId()), SIGTERM), 0);
        QVERIFY(velmora.process().waitForFinished(30000));
        QCOMPARE(velmora.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(velmora.process().exitCode(), 0);
    }

    void loadsTheHttpLibraryOnlyForATransfer()
    {
        // A first start fetches nothing: libcurl and the TLS libraries it
        // brings stay out of the process.
        Program velmora({});
        QVERIFY(velmora.process().waitForStarted());
        QCOMPARE(mappedVelmoraWindows(true).size(), 1);
        QVERIFY2(velmora.waitForLine(kStartedLine), velmora.output().constData());
        QFile maps(QStringLiteral("/proc/%1/maps").arg(velmora.process().processId()));
        QVERIFY(maps.open(QIODevice::ReadOnly));
        const QByteArray mapped = maps.readAll();
        QVERIFY(mapped.contains("libQt6Widgets"));
        QVERIFY(!mapped.contains("libcurl"));
    }

    void dataFoldersAreOneLevelDeep()
    {
        // Files an earlier version left in the nested folders.
        const QString data = qEnvironmentVariable("XDG_DATA_HOME");
        const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
        QVERIFY(!data.isEmpty() && !config.isEmpty());
        for (const QString &file : {data + QStringLiteral("/Velmora/Velmora/old-data.txt"),
                                    config + QStringLiteral("/Velmora/Velmora/old-config.ini")}) {
            QDir().mkpath(QFileInfo(file).absolutePath());
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("kept");
        }
        Program velmora({QStringLiteral("--minimized")});
        QVERIFY2(velmora.waitForLine(kStartedLine), velmora.output().constData());
        QVERIFY(QFileInfo::exists(data + QStringLiteral("/Velmora/old-data.txt")));
        QVERIFY(QFileInfo::exists(config + QStringLiteral("/Velmora/old-config.ini")));
        QVERIFY(!QFileInfo::exists(data + QStringLiteral("/Velmora/Velmora")));
        QVERIFY(!QFileInfo::exists(config + QStringLiteral("/Velmora/Velmora")));
        // What the program writes lands one level deep too.
        QTRY_VERIFY(QFileInfo::exists(config + QStringLiteral("/Velmora/preferences.ini")));
    }
};

QTEST_GUILESS_MAIN(TestVelmoraProgram)
#include "tst_velmora_program.moc"
