// The device registration screen offscreen against the local backend: the
// machine facts and suggestions it opens with, the field rules, the empty
// checks, a registration that lands on "/dashboard" with its trace in the
// diagnostic log, the one retry after an expired token, other failures, and
// the way out by signing out.

#include "devices_test_support.h"
#include "velmora_test/look_compare.h"

#include "app/services/device_service.h"
#include "platform/l10n/localization.h"
#include "platform/ui/navigator.h"
#include "app/ui/screens/device_setup_screen.h"
#include "platform/ui/snack_bars.h"
#include "app/utils/explanation_log.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScopeGuard>
#include <QScrollBar>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

using namespace velmora::app;
using namespace devices_test;

namespace {

// Runs the device registration screen offscreen, inside a host widget with a Navigator and
// SnackBars, against the local backend that Environment starts, signed in as a fresh account.
// initTestCase writes a machine root in a temporary directory (machine id, pretty hostname,
// product name, os-release), and DeviceService reads it through LinuxMachineInfoSource. init
// empties the devices table, clears the injected endpoint failures and the service caches, and
// pushes a new screen on "/device-setup". Most tests wait for deviceInfoLoaded before touching the
// form, because the detected facts arrive later and replace the icon and colour choices. Outcomes
// are read from the route, the snack bar, the backend rows and the explanation log. kMachineId is
// what etc/machine-id holds, and the device_id a registered row must carry.
const QString kMachineId = QStringLiteral("fedcba9876543210fedcba9876543210");

// A temporary directory that serves as a machine's filesystem root; write() puts a file at a path
// relative to it, so the service sees the file where the real one would be.
struct Root {
    QTemporaryDir dir;
    void write(const QString &path, const QByteArray &text)
    {
        const QString full = dir.filePath(path);
        // Parents such as sys/class/dmi/id do not exist in a fresh temporary directory, so they
        // are created before the file is opened.
        QDir().mkpath(QFileInfo(full).path());
        QFile f(full);
        // Truncate makes a second write to the same path replace the old content rather than keep
        // a longer tail of it.
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(text);
    }
};

// Flushes the log first so the file holds every line written so far. Returns an empty string when
// the file cannot be opened, so a before/after comparison still holds when nothing was ever
// logged.
QString readLog()
{
    flushExplanationLog();
    QFile f(explanationLogPath());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

} // namespace

class TestDeviceSetupScreen : public QObject {
    Q_OBJECT

    Environment env;
    // The machine root shared by the whole run; suggestionsFollowTheModel uses its own root for
    // each row, and the next init points the service back here.
    Root root;
    // Handed to every SnackBars this test creates; no test here advances it.
    velmora::ManualClock snackClock;
    // Owns the navigator, the bars and every page; resetting or replacing it destroys the whole
    // tree.
    std::unique_ptr<QWidget> host;
    velmora::ui::Navigator *nav = nullptr;
    velmora::ui::SnackBars *bars = nullptr;
    // The signed-in account's address, expected on the "User email:" line of the registration log.
    QString email;

    // qobject_cast yields null once the navigator shows another page, for example the plain widget
    // of "/dashboard", so call this only while the setup screen is on top.
    DeviceSetupScreen *screen() { return qobject_cast<DeviceSetupScreen *>(nav->currentPage()); }

    // Clearing both caches keeps a device list or a registration check cached by an earlier test
    // from deciding this test's outcome.
    void configureDevices()
    {
        DeviceServiceOptions o;
        o.machine = std::make_shared<velmora::device::LinuxMachineInfoSource>(root.dir.path());
        o.clock = &env.clock;
        DeviceService::instance().configure(o);
        DeviceService::clearDeviceListCache();
        DeviceService::clearRegistrationCheckCache();
    }

    // Each call replaces host, and the previous tree is destroyed with it. "/dashboard" and
    // "/login" are bare widgets because the tests only check the route name. The factory builds a
    // new DeviceSetupScreen on each push.
    void openScreen(int width = 900, int height = 800)
    {
        host = std::make_unique<QWidget>();
        host->resize(width, height);
        auto *layout = new QVBoxLayout(host.get());
        layout->setContentsMargins(0, 0, 0, 0);
        nav = new velmora::ui::Navigator(host.get());
        layout->addWidget(nav);
        bars = new velmora::ui::SnackBars(host.get(), snackClock);
        nav->addRoute(QStringLiteral("/device-setup"), [](const QVariantMap &) { return new DeviceSetupScreen; });
        nav->addRoute(QStringLiteral("/dashboard"), [](const QVariantMap &) { return new QWidget; });
        nav->addRoute(QStringLiteral("/login"), [](const QVariantMap &) { return new QWidget; });
        nav->pushNamed(QStringLiteral("/device-setup"));
        host->show();
    }

    // The cache is cleared first so the rows come from the backend and not from an answer the
    // screen's own calls left cached; wait blocks until the future resolves.
    DeviceList backendRows()
    {
        DeviceService::clearDeviceListCache();
        return wait(DeviceService::getSharedDevicesData());
    }

    // selectAll makes the typed text replace what the field holds, such as the suggested name.
    // With an empty argument nothing is typed, so the field keeps its old text.
    void fill(const QString &name, const QString &shortName)
    {
        screen()->nameField()->selectAll();
        QTest::keyClicks(screen()->nameField(), name);
        screen()->shortNameField()->selectAll();
        QTest::keyClicks(screen()->shortNameField(), shortName);
    }

    // The injected answer applies to POST /rest/v1/devices only and is spent after `times`
    // requests; init's clearAll removes any that are left.
    void setFault(int times, int status, const std::string &body)
    {
        velmora::server::EndpointFault fault;
        fault.status = status;
        fault.body = body;
        fault.times = times;
        env.backend.server().testControl().setFault("POST /rest/v1/devices", fault);
    }

private slots:
    // The environment must be valid and started before the session is configured and the account
    // signed in. The machine files are written before configureDevices so the first screen already
    // sees them.
    void initTestCase()
    {
        QVERIFY(env.tmp.isValid());
        env.start();
        SupabaseService::instance().configure(env.sessionOptions());
        email = env.signInNewAccount(SupabaseService::instance(), "setup");
        root.write(QStringLiteral("etc/machine-id"), kMachineId.toLatin1());
        // The quoted pretty hostname becomes the suggested device name and the stored device_name.
        root.write(QStringLiteral("etc/machine-info"), "PRETTY_HOSTNAME=\"Ada's Workstation\"\n");
        // The trailing newline is written on purpose; the "model" fact is expected without it.
        root.write(QStringLiteral("sys/class/dmi/id/product_name"), "ThinkStation P3\n");
        // PRETTY_NAME, not NAME, is what the screen reports as system_version.
        root.write(QStringLiteral("etc/os-release"), "NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
        configureDevices();
    }

    // The database lock is held only for the DELETE, inside its own block, and is released before
    // the service or the screen can reach the server.
    void init()
    {
        env.backend.server().testControl().clearAll();
        {
            auto lock = env.backend.server().lockDatabase();
            env.backend.server().database().exec("DELETE FROM devices");
        }
        configureDevices();
        openScreen();
    }

    // DeferredDelete events are sent so objects queued with deleteLater during the test are gone
    // before the next init builds a new host.
    void cleanup()
    {
        host.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void opensWithTheMachineFactsAndSuggestions()
    {
        DeviceSetupScreenState &state = screen()->state();
        // Right after the push the facts have not arrived yet, and the state holds the default
        // icon.
        QCOMPARE(state.selectedIcon(), QStringLiteral("phone_iphone"));   // until the facts arrive
        QTRY_VERIFY(state.deviceInfoLoaded());
        QCOMPARE(screen()->nameField()->text(), QStringLiteral("Ada's Workstation"));
        QCOMPARE(state.selectedIcon(), QStringLiteral("desktop_windows"));
        QVERIFY(screen()->iconTile(state.selectedIcon()));   // one of the tiles is marked
        // The default colour the suggestions select, compared as an opaque ARGB value.
        QCOMPARE(state.selectedColor().rgba(), 0xFF2196F3u);
        QVERIFY(screen()->detectedDeviceBox()->isVisible());
        QCOMPARE(state.deviceInfo().value("model"), QStringLiteral("ThinkStation P3"));
        QCOMPARE(state.deviceInfo().value("system_version"), QStringLiteral("Debian GNU/Linux 12 (bookworm)"));
        QVERIFY(screen()->signOutButton()->isVisible());
        // 12 colours and 8 icons; theWholeFormScrollsWithItsButtonsLast lists the same eight icon
        // names and circles 0 to 11.
        QCOMPARE(DeviceSetupScreenState::availableColors().size(), 12);
        QCOMPARE(DeviceSetupScreenState::availableIcons().size(), 8);
    }

    // The screen switched to the other theme and language while shown looks
    // as the same screen built afresh in it, and keeps what was typed and
    // chosen (the detected facts' "Brand:" and "Model:" and the fields'
    // "Device name *" kept the language they were built in).
    void switchedScreenLooksAsBuiltAndKeepsTheChoices_data()
    {
        QTest::addColumn<QStringList>("looks");   // "<theme> <language>", the first built in
        QTest::newRow("light English -> dark German") << QStringList{"light en", "dark de"};
        QTest::newRow("dark German -> light English") << QStringList{"dark de", "light en"};
        QTest::newRow("English -> German -> English") << QStringList{"light en", "light de", "light en"};
    }

    void switchedScreenLooksAsBuiltAndKeepsTheChoices()
    {
        QFETCH(QStringList, looks);
        using velmora::test_support::applyLook;
        // The guard puts back the light English look even when a comparison fails, so later tests
        // start from it.
        auto restore = qScopeGuard([] { applyLook(false, QStringLiteral("en")); });
        // Choices made the same way on both screens, so a difference in the comparison can only
        // come from the switch.
        const auto choose = [this] {
            QTRY_VERIFY(screen()->state().deviceInfoLoaded());
            fill(QStringLiteral("Desk"), QStringLiteral("DSK"));
            QTest::mouseClick(screen()->iconTile(QStringLiteral("watch")), Qt::LeftButton);
            QTest::mouseClick(screen()->colorCircle(5), Qt::LeftButton);
        };
        // Drops the screen init opened, so the first look is applied before anything is built.
        cleanup();
        applyLook(looks.first());
        openScreen();
        choose();
        DeviceSetupScreen *switched = screen();
        // Moving host out keeps the switched screen alive while openScreen builds a new host for
        // the fresh one.
        std::unique_ptr<QWidget> switchedHost = std::move(host);
        // Every later look is applied in turn; the last one is the look the fresh screen is built
        // in.
        for (const QString &named : looks.mid(1))
            applyLook(named);
        QCOMPARE(switched->nameField()->text(), QStringLiteral("Desk"));
        QCOMPARE(switched->shortNameField()->text(), QStringLiteral("DSK"));
        QCOMPARE(switched->state().selectedIcon(), QStringLiteral("watch"));
        // Built after the last applyLook, so this screen was made in the final look from the
        // start.
        openScreen();
        choose();
        QString why;
        QVERIFY2(velmora::test_support::sameLook(switched, screen(), &why), qPrintable(why));
    }

    void suggestionsFollowTheModel_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("prettyName");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("name");
        // "host" as the expected name means the machine's hostname, which the test reads from
        // QSysInfo. Rows that use it write no machine-info file, so no pretty hostname is offered.
        QTest::newRow("mac in any case") << "MacBookPro18,1" << "" << "laptop_mac" << "host";
        QTest::newRow("windows notebook") << "Windows Notebook 14" << "" << "laptop_windows" << "host";
        QTest::newRow("windows desktop") << "Windows Tower" << "" << "desktop_windows" << "host";
        QTest::newRow("any other linux machine: the desktop tile") << "OptiPlex 7090" << "Lab PC" << "desktop_windows" << "Lab PC";
        QTest::newRow("linux notebook: the laptop tile") << "Vostro Notebook 15" << "" << "laptop_windows" << "host";
        QTest::newRow("linux thinkpad: the laptop tile") << "ThinkPad X1 Carbon" << "" << "laptop_windows" << "host";
        QTest::newRow("no model at all: the desktop tile") << "" << "" << "desktop_windows" << "host";
    }

    void suggestionsFollowTheModel()
    {
        QFETCH(QString, model);
        QFETCH(QString, prettyName);
        QFETCH(QString, icon);
        QFETCH(QString, name);
        // A root of its own holding only the product name and, in one row, machine-info; it has no
        // machine-id and no os-release.
        Root other;
        other.write(QStringLiteral("sys/class/dmi/id/product_name"), model.toUtf8());
        if (!prettyName.isEmpty())
            other.write(QStringLiteral("etc/machine-info"), "PRETTY_HOSTNAME=" + prettyName.toUtf8().replace(' ', "\\ ") + "\n");
        DeviceServiceOptions o;
        o.machine = std::make_shared<velmora::device::LinuxMachineInfoSource>(other.dir.path());
        // Only the machine source is set here; the next init's configureDevices points the service
        // back at the shared root.
        DeviceService::instance().configure(o);
        openScreen();
        QTRY_VERIFY(screen()->state().deviceInfoLoaded());
        QCOMPARE(screen()->state().selectedIcon(), icon);
        // Example: the row "OptiPlex 7090" with "Lab PC" expects "Lab PC"; every other row expects
        // whatever the host is called.
        const QString expectedName = name == QLatin1String("host") ? QSysInfo::machineHostName() : name;
        QCOMPARE(screen()->nameField()->text(), expectedName);
    }

    // Nothing stands over the form: it scrolls to the window's foot, and the
    // continue control and the way out come after the choices they confirm,
    // in sight once the form is scrolled to its end.
    void theWholeFormScrollsWithItsButtonsLast_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("language");
        for (const char *language : {"en", "de"}) {
            QTest::newRow(qPrintable(QStringLiteral("default window %1").arg(QLatin1String(language)))) << QSize(1280, 800) << QString::fromLatin1(language);
            QTest::newRow(qPrintable(QStringLiteral("narrow and tall %1").arg(QLatin1String(language)))) << QSize(700, 900) << QString::fromLatin1(language);
        }
        QTest::newRow("short window en") << QSize(900, 480) << QStringLiteral("en");
    }

    void theWholeFormScrollsWithItsButtonsLast()
    {
        QFETCH(QSize, size);
        QFETCH(QString, language);
        auto &l10n = velmora::l10n::Localization::instance();
        // The language must be one the localization accepts; the guard restores English
        // afterwards, however the test ends.
        QVERIFY(l10n.setLocale(language));
        auto english = qScopeGuard([&l10n] { l10n.setLocale(QStringLiteral("en")); });
        openScreen(size.width(), size.height());
        QTRY_VERIFY(screen()->state().deviceInfoLoaded());
        QVERIFY(QTest::qWaitForWindowExposed(host.get()));
        // The detected-device box has come: the page grows to hold it.
        for (int round = 0; round < 3; ++round)
            QCoreApplication::processEvents();

        auto *scroll = screen()->findChild<QScrollArea *>();
        QVERIFY(scroll);
        // The scroll area's bottom edge lies on the host's bottom edge, so nothing is pinned below
        // it.
        QCOMPARE(scroll->mapTo(host.get(), QPoint(0, scroll->height())).y(), host->height());
        QWidget *page = scroll->widget();
        QList<QWidget *> choices;
        for (const char *icon : {"phone_iphone", "phone_android", "laptop_mac", "laptop_windows", "desktop_windows", "tablet_mac", "watch", "language"})
            choices.append(screen()->iconTile(QString::fromLatin1(icon)));
        for (int i = 0; i < 12; ++i)
            choices.append(screen()->colorCircle(i));
        // lowest becomes the largest bottom edge, in page coordinates, among the 8 icon tiles and
        // 12 colour circles.
        int lowest = 0;
        for (QWidget *choice : choices) {
            QVERIFY(choice && page->isAncestorOf(choice));
            lowest = qMax(lowest, choice->mapTo(page, QPoint(0, choice->height())).y());
        }
        QPushButton *button = screen()->continueButton();
        QPushButton *signOut = screen()->signOutButton();
        for (QPushButton *b : {button, signOut}) {
            QVERIFY(page->isAncestorOf(b));
            // Each button's top edge may not lie above the bottom of any choice; the message
            // prints both y values.
            QVERIFY2(b->mapTo(page, QPoint()).y() >= lowest, qPrintable(QStringLiteral("%1 < %2").arg(b->mapTo(page, QPoint()).y()).arg(lowest)));
        }
        QScrollBar *bar = scroll->verticalScrollBar();
        // Windows up to 800 pixels tall must scroll (the 900x480 row above all); the 700x900 rows
        // may fit without scrolling.
        if (size.height() <= 800)
            QTRY_VERIFY(bar->maximum() > 0);
        // After scrolling to the end, each button must lie inside the host and be unclipped: its
        // visible region equals its own rect.
        bar->setValue(bar->maximum());
        for (QPushButton *b : {button, signOut}) {
            const QRect inHost(b->mapTo(host.get(), QPoint()), b->size());
            QVERIFY2(host->rect().contains(inHost), qPrintable(QStringLiteral("%1,%2 %3x%4").arg(inHost.x()).arg(inHost.y())
                                                                    .arg(inHost.width()).arg(inHost.height())));
            QCOMPARE(b->visibleRegion().boundingRect(), b->rect());
        }
    }

    void aNameTypedFirstStaysButTheSuggestionsReplaceChoices()
    {
        // Typed before the facts arrive (they come on the next turn of the loop).
        QTest::keyClicks(screen()->nameField(), "Mine");
        // Icon and colour are picked before the facts arrive as well; the check below shows the
        // suggestions replace them while the typed name stays.
        QTest::mouseClick(screen()->iconTile("watch"), Qt::LeftButton);
        QTest::mouseClick(screen()->colorCircle(4), Qt::LeftButton);
        QCOMPARE(screen()->state().selectedIcon(), QStringLiteral("watch"));
        QTRY_VERIFY(screen()->state().deviceInfoLoaded());
        QCOMPARE(screen()->nameField()->text(), QStringLiteral("Mine"));
        QCOMPARE(screen()->state().selectedIcon(), QStringLiteral("desktop_windows"));
        QCOMPARE(screen()->state().selectedColor().rgba(), 0xFF2196F3u);
    }

    void fieldRules()
    {
        QTRY_VERIFY(screen()->state().deviceInfoLoaded());
        screen()->shortNameField()->clear();
        // '-', ' ' and '!' are dropped, leaving "aBc9xyz", and only the first five characters are
        // kept: "aBc9x".
        QTest::keyClicks(screen()->shortNameField(), "a-B c!9xyz");
        QCOMPARE(screen()->shortNameField()->text(), QStringLiteral("aBc9x"));
        QCOMPARE(screen()->state().shortNameText(), QStringLiteral("aBc9x"));
        // A sixth character is refused wherever the cursor stands; a dropped
        // character leaves the cursor where it was.
        screen()->shortNameField()->setCursorPosition(0);
        // With the cursor at 0 and five characters already there, "Q" is refused.
        QTest::keyClicks(screen()->shortNameField(), "Q");
        QCOMPARE(screen()->shortNameField()->text(), QStringLiteral("aBc9x"));
        QCOMPARE(screen()->state().shortNameText(), QStringLiteral("aBc9x"));
        // Backspace at position 0 deletes nothing.
        QTest::keyClick(screen()->shortNameField(), Qt::Key_Backspace);
        QCOMPARE(screen()->shortNameField()->text(), QStringLiteral("aBc9x"));
        // From position 2, Backspace removes 'B' ("ac9x", cursor 1), '-' is dropped and 'Z' goes
        // in at 1, which gives "aZc9x" with the cursor at 2.
        screen()->shortNameField()->setCursorPosition(2);
        QTest::keyClick(screen()->shortNameField(), Qt::Key_Backspace);
        QTest::keyClicks(screen()->shortNameField(), "-Z");
        QCOMPARE(screen()->shortNameField()->text(), QStringLiteral("aZc9x"));
        QCOMPARE(screen()->shortNameField()->cursorPosition(), 2);
        QCOMPARE(screen()->state().shortNameText(), QStringLiteral("aZc9x"));
        screen()->nameField()->clear();
        // Sixty characters are typed and fifty are kept.
        QTest::keyClicks(screen()->nameField(), QString(60, QLatin1Char('n')));
        QCOMPARE(screen()->nameField()->text().size(), 50);
        // A known icon name maps to itself; an unknown one falls back to "phone_iphone".
        QCOMPARE(DeviceSetupScreenState::getIconName("tv"), QStringLiteral("tv"));
        QCOMPARE(DeviceSetupScreenState::getIconName("rocket"), QStringLiteral("phone_iphone"));
    }

    void emptyFieldsStopBeforeAnything_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shortName");
        // The localization key whose text the warning bar must show.
        QTest::addColumn<QString>("key");
        QTest::newRow("name of spaces") << "   " << "AB" << "devices.enter_device_name";
        QTest::newRow("no short name") << "Desk" << "" << "client_custom.device_setup.enter_short_name_toast";
    }

    void emptyFieldsStopBeforeAnything()
    {
        QFETCH(QString, name);
        QFETCH(QString, shortName);
        QFETCH(QString, key);
        QTRY_VERIFY(screen()->state().deviceInfoLoaded());
        // Both fields are marked as required.
        QCOMPARE(screen()->findChild<QLabel *>(QStringLiteral("device_name_label"))->text(), velmora::l10n::t("client_custom.device_setup.device_name") + QStringLiteral(" *"));
        QCOMPARE(screen()->findChild<QLabel *>(QStringLiteral("short_name_label"))->text(), velmora::l10n::t("client_custom.device_setup.short_name") + QStringLiteral(" *"));
        // Taken before the click; an unchanged log afterwards shows the check stopped before the
        // registration wrote anything.
        const QString logBefore = readLog();
        screen()->nameField()->clear();
        // Both the field and the state's name are emptied, so an earlier suggestion cannot fill
        // the name for the check.
        screen()->state().setName(QString());
        fill(name, shortName);
        QTest::mouseClick(screen()->continueButton(), Qt::LeftButton);
        QVERIFY(bars->hasCurrent());
        QCOMPARE(bars->currentText(), velmora::l10n::t(key.toUtf8().constData()));
        QCOMPARE(bars->currentBackground().rgba(), 0xFFFF9800u);
        // The bar is removed and events run so the next test does not start with it.
        bars->removeCurrent();
        QCoreApplication::processEvents();
        QCOMPARE(readLog(), logBefore);
        QVERIFY(backendRows().isEmpty());
        QVERIFY(!screen()->state().isRegistering());
    }

    void registersAndLandsOnTheDashboard()
    {
        QTRY_VERIFY(screen()->state().deviceInfoLoaded());
        // The blanks around the name are typed on purpose; the stored name is expected trimmed.
        fill(QStringLiteral("  Studio Mac  "), QStringLiteral("STU"));
        QTest::mouseClick(screen()->iconTile("laptop_mac"), Qt::LeftButton);
        QTest::mouseClick(screen()->colorCircle(1), Qt::LeftButton);
        QTest::mouseClick(screen()->continueButton(), Qt::LeftButton);
        // The button is disabled at once, before the registration answers.
        QVERIFY(!screen()->continueButton()->isEnabled());
        QTRY_COMPARE(nav->currentRouteName(), QStringLiteral("/dashboard"));
        // A depth of 1 shows the setup page was replaced, not covered, so there is no way back to
        // it.
        QCOMPARE(nav->depth(), 1);   // replaced: no way back to the screen

        const auto rows = backendRows();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].name.value_or(QString()), QStringLiteral("Studio Mac"));
        QCOMPARE(rows[0].short_name.value_or(QString()), QStringLiteral("STU"));
        QCOMPARE(rows[0].icon, QStringLiteral("laptop_mac"));
        // Colour circle 1 is stored as this lowercase hex string.
        QCOMPARE(rows[0].color, QStringLiteral("ff4caf50"));
        QCOMPARE(rows[0].device_id, kMachineId);
        // device_name holds the detected pretty hostname, apart from the name the user typed.
        QCOMPARE(rows[0].device_name, QStringLiteral("Ada's Workstation"));

        const QString log = readLog();
        // lastIndexOf limits the search to the latest attempt, so lines that earlier tests logged
        // cannot satisfy it.
        const qsizetype start = log.lastIndexOf(QStringLiteral("========== STARTING DEVICE REGISTRATION =========="));
        QVERIFY(start >= 0);
        const QString attempt = log.mid(start);
        // The lines about the session are checked as prefixes only, since their values change each
        // run; the attempt ends with a line of 48 '='.
        for (const QString &line : {QStringLiteral("Device name: Studio Mac"), QStringLiteral("Short name: STU"), QStringLiteral("Icon: laptop_mac"),
                                    QStringLiteral("Color: ff4caf50"), QStringLiteral("Current user: ") + SupabaseService::instance().currentUser()->id(),
                                    QStringLiteral("User email: ") + email, QStringLiteral("Session exists: true"), QStringLiteral("Session expires at: "),
                                    QStringLiteral("Time until expiry: "), QStringLiteral("Calling DeviceService().registerCurrentDevice..."),
                                    QStringLiteral("✅ Device registration successful, redirecting..."), QString(48, QLatin1Char('='))})
            QVERIFY2(attempt.contains(line), qPrintable(line));
        QVERIFY(!attempt.contains(QStringLiteral("WARNING")));
        const auto session = SupabaseService::instance().client().auth().currentSession();
        // Neither token may appear anywhere in the log.
        QVERIFY(!log.contains(session->accessToken));
        QVERIFY(!log.contains(session->refreshToken));
    }

    void anExpiredTokenIsRenewedAndTriedOnceMore()
    {
        QTRY_VERIFY(screen()->state().deviceInfoLoaded());
        fill(QStringLiteral("Desk"), QStringLiteral("DSK"));
        // Both the client's own repeat and the screen's first attempt meet the expired token.
        setFault(2, 401, R"({"code":"PGRST303","details":null,"hint":null,"message":"JWT expired"})");
        // A refresh token different after the run shows that a session refresh happened.
        const QString before = SupabaseService::instance().client().auth().currentSession()->refreshToken;
        QTest::mouseClick(screen()->continueButton(), Qt::LeftButton);
        QTRY_COMPARE(nav->currentRouteName(), QStringLiteral("/dashboard"));
        QVERIFY(SupabaseService::instance().client().auth().currentSession()->refreshToken != before);
        QCOMPARE(backendRows().size(), 1);
        const QString log = readLog();
        const QString attempt = log.mid(log.lastIndexOf(QStringLiteral("STARTING DEVICE REGISTRATION")));
        QVERIFY(attempt.contains(QStringLiteral("❌ Device registration failed: Error: JWT expired, type: velmora::backend::PostgrestError")));
        QVERIFY(attempt.contains(QStringLiteral("🔴 JWT EXPIRATION ERROR DETECTED!")));
        QVERIFY(attempt.contains(QStringLiteral("Session refreshed successfully, retrying registration...")));
        QVERIFY(attempt.contains(QStringLiteral("✅ Retry successful after session refresh!")));
        QVERIFY(!attempt.contains(QStringLiteral("Other exception")));
    }

    void aFailedRetryShowsTheFirstFailure()
    {
        QTRY_VERIFY(screen()->state().deviceInfoLoaded());
        fill(QStringLiteral("Desk"), QStringLiteral("DSK"));
        // The first attempt and the retry after the refresh, each with the client's own repeat,
        // all meet the expired token; the bar names the first failure.
        setFault(4, 401, R"({"code":"PGRST303","details":null,"hint":null,"message":"JWT expired"})");
        QTest::mouseClick(screen()->continueButton(), Qt::LeftButton);
        QTRY_VERIFY(bars->hasCurrent());
        QCOMPARE(bars->currentText(), velmora::l10n::t("client_custom.device_setup.failed_register", {QStringLiteral("JWT expired")}));
        QCOMPARE(nav->currentRouteName(), QStringLiteral("/device-setup"));
        QTRY_VERIFY(!screen()->state().isRegistering());
        QVERIFY(screen()->continueButton()->isEnabled());
        QCOMPARE(screen()->nameField()->text(), QStringLiteral("Desk"));
        const QString log = readLog();
        const QString attempt = log.mid(log.lastIndexOf(QStringLiteral("STARTING DEVICE REGISTRATION")));
        QVERIFY(attempt.contains(QStringLiteral("❌ Retry after refresh failed: JWT expired")));
        QVERIFY(attempt.contains(QStringLiteral("Other exception, showing snackbar")));
        // Expiry is detected once, so no second refresh and retry follow the failed retry.
        QCOMPARE(attempt.count(QStringLiteral("JWT EXPIRATION ERROR DETECTED")), 1);
        QVERIFY(backendRows().isEmpty());
        bars->removeCurrent();
    }

    void anotherFailureShowsAtOnceWithoutRetry()
    {
        QTRY_VERIFY(screen()->state().deviceInfoLoaded());
        fill(QStringLiteral("Desk"), QStringLiteral("DSK"));
        setFault(1, 400, R"({"code":"23514","details":null,"hint":null,"message":"new row violates check constraint"})");
        QTest::mouseClick(screen()->continueButton(), Qt::LeftButton);
        QTRY_VERIFY(bars->hasCurrent());
        QCOMPARE(bars->currentText(),
                 velmora::l10n::t("client_custom.device_setup.failed_register", {QStringLiteral("new row violates check constraint")}));
        // The bar uses the failure colour, not the warning colour of the empty-field checks.
        QCOMPARE(bars->currentBackground().rgba(), velmora::ui::SnackBars::colorFor(velmora::ui::SnackKind::Failure).rgba());
        const QString log = readLog();
        const QString attempt = log.mid(log.lastIndexOf(QStringLiteral("STARTING DEVICE REGISTRATION")));
        QVERIFY(!attempt.contains(QStringLiteral("JWT EXPIRATION")));
        QVERIFY(backendRows().isEmpty());   // the fault answered once; nothing was retried
        bars->removeCurrent();
    }

    // This computer's row cannot be read: the registration stops with a
    // line that says so, and adds no row beside one it could not see.
    void aFailedReadOfThisComputersRowRegistersNothing()
    {
        // Here the GET that reads this computer's row fails with 500, and the POST is left alone.
        QTRY_VERIFY(screen()->state().deviceInfoLoaded());
        fill(QStringLiteral("Desk"), QStringLiteral("DSK"));
        velmora::server::EndpointFault down;
        down.status = 500;
        down.body = R"({"code":"XX000","details":null,"hint":null,"message":"down for maintenance"})";
        env.backend.server().testControl().setFault("GET /rest/v1/devices", down);
        QTest::mouseClick(screen()->continueButton(), Qt::LeftButton);
        QTRY_VERIFY(bars->hasCurrent());
        QCOMPARE(bars->currentText(),
                 velmora::l10n::t("client_custom.device_setup.failed_register",
                                  {QStringLiteral("Could not check whether this computer is registered already: down for maintenance")}));
        QCOMPARE(nav->currentRouteName(), QStringLiteral("/device-setup"));
        QTRY_VERIFY(!screen()->state().isRegistering());
        // The failure is cleared before backendRows, which reads the same GET endpoint and would
        // otherwise meet the 500 itself.
        env.backend.server().testControl().clearAll();
        QVERIFY(backendRows().isEmpty());
        bars->removeCurrent();

        // Readable again: the registration goes through.
        QTest::mouseClick(screen()->continueButton(), Qt::LeftButton);
        QTRY_COMPARE(nav->currentRouteName(), QStringLiteral("/dashboard"));
        QCOMPARE(backendRows().size(), 1);
    }

    // Last: it ends the session.
    void signOutLeavesForTheSignInScreen()
    {
        // The session is shared by every test in this case, and signing out ends it, so this test
        // is declared last.
        QTest::mouseClick(screen()->signOutButton(), Qt::LeftButton);
        QTRY_COMPARE(nav->currentRouteName(), QStringLiteral("/login"));
        QVERIFY(!SupabaseService::instance().currentUser());
    }
};

int main(int argc, char **argv)
{
    // Widgets need a QApplication; qExec runs the private slots in the order they are declared.
    QApplication app(argc, argv);
    TestDeviceSetupScreen test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_device_setup_screen.moc"
