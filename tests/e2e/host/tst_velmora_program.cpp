// The velmora program under a real X server (Xvfb): what it maps, and how a
// second launch reaches the first. Windows are looked up with xdotool.

#include <QDir>
#include <QFile>
#include <QPoint>
#include <QRect>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <QtTest>

#include "fake_session_bus.h"

#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>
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

// The window's pixels as the X server holds them (0xRRGGBB each, row by
// row); empty when the window cannot be read.
std::vector<quint32> windowPixels(xcb_connection_t *connection, xcb_window_t window)
{
    std::vector<quint32> pixels;
    xcb_get_geometry_reply_t *geometry = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
    if (!geometry)
        return pixels;
    xcb_get_image_reply_t *image = xcb_get_image_reply(
        connection,
        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, geometry->width, geometry->height, ~0u),
        nullptr);
    // A 24-bit visual: four bytes a pixel, blue first.
    if (image && image->depth == 24 && xcb_get_image_data_length(image) == int(geometry->width) * geometry->height * 4) {
        const uint8_t *data = xcb_get_image_data(image);
        pixels.resize(size_t(geometry->width) * geometry->height);
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = quint32(data[4 * i]) | quint32(data[4 * i + 1]) << 8 | quint32(data[4 * i + 2]) << 16;
    }
    std::free(image);
    std::free(geometry);
    return pixels;
}

// How many colours the picture has, counted up to `enough`: a window nobody
// drew on is one plain colour (black, or its background).
int coloursUpTo(const std::vector<quint32> &pixels, int enough)
{
    std::unordered_set<quint32> seen;
    for (const quint32 pixel : pixels) {
        seen.insert(pixel);
        if (int(seen.size()) >= enough)
            break;
    }
    return int(seen.size());
}

// Pixels that differ between two pictures of the 1280x800 window, within
// `area` (all of it by default).
int differingPixels(const std::vector<quint32> &a, const std::vector<quint32> &b, const QRect &area = QRect(0, 0, 1280, 800))
{
    if (a.size() != 1280u * 800u || b.size() != a.size())
        return a.size() == b.size() ? 0 : int(qMax(a.size(), b.size()));
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += a[size_t(y) * 1280 + size_t(x)] != b[size_t(y) * 1280 + size_t(x)];
    return n;
}

// Waits until `condition` holds, up to a generous bound. (QTRY_* counts its
// own waits only, not the time a costly condition takes, and tries once more
// for twice as long when it fails.)
template <typename Condition>
bool eventually(Condition condition, int timeoutMs = 30000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(50);
    }
    return true;
}

QByteArray diagnosticLog()
{
    QFile log(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Velmora/Explanation.txt"));
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
}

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

    // A session bus that takes connections and never answers costs the start
    // the probe's few seconds and nothing after: the window is painted and
    // answers the keyboard, the diagnostic log says what is off, nothing of
    // the program waits on the bus, and a request to end is followed.
    // (Qt's accessibility bridge, made when the window was shown, used to
    // wait there for minutes: the window stayed black, signals went unread.)
    void paintsAndAnswersWithASilentSessionBus()
    {
        FakeSessionBus bus(QDir::tempPath() + QStringLiteral("/silent-bus"), FakeSessionBus::Mode::Silent);
        QVERIFY(bus.listening());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        // A backend that is named (nothing answers there): the session
        // service starts and the sign-in screen is shown.
        environment.insert(QStringLiteral("VELMORA_BACKEND_URL"), QStringLiteral("http://127.0.0.1:9"));
        environment.insert(QStringLiteral("VELMORA_ANON_KEY"), QStringLiteral("anon-key"));

        Program velmora({}, environment);
        QVERIFY(velmora.process().waitForStarted());
        const QStringList windows = mappedVelmoraWindows(true);
        QCOMPARE(windows.size(), 1);
        const xcb_window_t window = windows.first().toUInt();

        // Painted: the sign-in screen, its button in the look's primary
        // colour (light or dark), in a picture of many colours, not a plain
        // one. Then still, so that what changes next is the keyboard's doing.
        const QPoint signInButton(180, 471);
        auto signInShown = [&](const std::vector<quint32> &pixels) {
            if (pixels.size() != 1280u * 800u)
                return false;
            const quint32 button = pixels[size_t(signInButton.y()) * 1280 + size_t(signInButton.x())];
            return (button == 0x2E5DD5 || button == 0x6B95FF) && coloursUpTo(pixels, 64) >= 64;
        };
        std::vector<quint32> before;
        QVERIFY(eventually([&] { return signInShown(windowPixels(m_keepServer, window)); }));
        QVERIFY(eventually(
            [&] { return differingPixels(std::exchange(before, windowPixels(m_keepServer, window)), before) == 0; }));

        // A click into the e-mail field and keys: the text shows where the
        // field's placeholder was.
        QCOMPARE(QProcess::execute(QStringLiteral("xdotool"),
                                   {QStringLiteral("mousemove"), QStringLiteral("--window"), windows.first(),
                                    QStringLiteral("320"), QStringLiteral("254"), QStringLiteral("click"), QStringLiteral("1"),
                                    QStringLiteral("type"), QStringLiteral("wwwwwwwwwwww")}),
                 0);
        const QRect emailText(128, 242, 390, 24);
        QVERIFY(eventually([&] { return differingPixels(before, windowPixels(m_keepServer, window), emailText) >= 150; }));

        QVERIFY(eventually([] { return diagnosticLog().contains("[BUS] The session bus took the connection but did not answer"); }));
        // Only the probe ever connected, and it gave up.
        QCOMPARE(bus.taken(), 1);
        QCOMPARE(bus.givenUp(), 1);

        QCOMPARE(::kill(pid_t(velmora.process().processId()), SIGTERM), 0);
        QVERIFY(velmora.process().waitForFinished(30000));
        QCOMPARE(velmora.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(velmora.process().exitCode(), 0);
    }

    // A bus that answers the check at start and then stops answering: the
    // main thread waits in Qt's connection to it (the accessibility bridge,
    // as the window is shown), where no event loop runs. A request to end
    // still ends the program, from the signal watcher, with 128 + the signal.
    void endsOnRequestWhileTheMainThreadWaitsOnTheBus()
    {
        FakeSessionBus bus(QDir::tempPath() + QStringLiteral("/freezing-bus"), FakeSessionBus::Mode::AnswersFirst);
        QVERIFY(bus.listening());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());

        Program velmora({}, environment);
        QVERIFY(velmora.process().waitForStarted());
        // The check was answered; the next connection is the main thread's,
        // and it waits.
        QVERIFY(eventually([&] { return bus.answered() == 1 && bus.taken() >= 2; }));
        QCOMPARE(bus.givenUp(), 1);

        QCOMPARE(::kill(pid_t(velmora.process().processId()), SIGTERM), 0);
        QVERIFY2(velmora.process().waitForFinished(30000), "still running after SIGTERM");
        QCOMPARE(velmora.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(velmora.process().exitCode(), 128 + SIGTERM);
        QVERIFY(velmora.process().readAllStandardError().contains("did not end on request in time"));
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
