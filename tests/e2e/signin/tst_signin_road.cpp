// The way in of a user who already has an account, across starts of the
// program. The local backend runs in this (parent) process; every start of
// the program is a fresh process running the real start-up sequence with the
// program's own settings (backend address and key from the environment, the
// secret store, the preferences), all sharing one private home folder:
//
//   1. first start: no session, so the sign-in screen; a password sign-in
//      leads through the gate to device set-up on this new computer, and
//      registering it lands on the dashboard;
//   2. next start: the stored session goes straight to the dashboard; after a
//      sign-out the sign-in screen shows, and the next account sees nothing
//      the first one left in the caches (registration check, account
//      summary, device list, history); it signs out on the set-up screen;
//   3. a start after that sign-out shows the sign-in screen again.

#include "velmora_test/await_task.h"
#include "platform/engine/engine.h"
#include "app/main.h"
#include "app/services/device_service.h"
#include "app/services/supabase_service.h"
#include "app/services/transfer_service.h"
#include "signin_test_support.h"
#include "platform/ui/navigator.h"
#include "app/ui/screens/device_setup_screen.h"
#include "app/ui/screens/login_screen.h"
#include "app/ui/velmora_app.h"

#include <QApplication>
#include <QJsonArray>
#include <QLineEdit>
#include <QMainWindow>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

using namespace velmora;
using namespace velmora::app;
using velmora::test_support::awaitTask;
using namespace signin_test;

namespace {

// Set in the environment of a child process: the start it plays.
constexpr const char *kStepVariable = "VELMORA_SIGNIN_ROAD_STEP";
constexpr const char *kFirstVariable = "VELMORA_SIGNIN_ROAD_FIRST";
constexpr const char *kSecondVariable = "VELMORA_SIGNIN_ROAD_SECOND";

const QString kDeviceName = QStringLiteral("Road Desk");
const QString kShortName = QStringLiteral("RDK");
const QString kIcon = QStringLiteral("desktop_windows");

template <typename T>
T *childOf(QWidget *page, const char *name)
{
    T *found = page ? page->findChild<T *>(QString::fromLatin1(name)) : nullptr;
    if (!found)
        qFatal("no %s on the page", name);
    return found;
}

void click(QWidget *widget)
{
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

} // namespace

// One start of the program (runs in a child process, one slot per start).
class ProgramStart : public QObject {
    Q_OBJECT

    QMainWindow m_window;
    ui::Navigator *m_nav = nullptr;
    QStringList m_visited;

    // Runs the program's start-up sequence and records the routes from the
    // mounted application on.
    bool start()
    {
        engine::Engine::instance().setMainWindow(&m_window);
        awaitTask(initAndRunApp({QCoreApplication::applicationFilePath()}), 60000);
        auto *app = qobject_cast<VelmoraApp *>(mountedRoot());
        if (!app)
            return false;
        m_nav = app->navigator();
        connect(m_nav, &ui::Navigator::routeChanged, this, [this](const QString &name) { m_visited << name; });
        return true;
    }

    QString route() const { return m_nav->currentRouteName(); }

    void signInOnTheSignInScreen(const QString &email)
    {
        auto *page = qobject_cast<LoginScreen *>(m_nav->currentPage());
        QVERIFY(page);
        QTest::keyClicks(childOf<QLineEdit>(page, "loginEmail"), email);
        QTest::keyClicks(childOf<QLineEdit>(page, "loginPassword"), kPassword);
        click(childOf<QPushButton>(page, "loginButton"));
    }

    static QString email(const char *variable) { return qEnvironmentVariable(variable); }

    static QString summaryEmail()
    {
        const std::optional<AccountSummary> summary = awaitTask(SupabaseService::getSharedSudData());
        return summary ? summary->email : QString();
    }

    static int historyCount()
    {
        const HistoryPage page = awaitTask(TransferService::fetchTransactionsWithUsage(50));
        return page.transactions.size();
    }

private slots:
    void firstStart()
    {
        QVERIFY(start());
        QTRY_COMPARE_WITH_TIMEOUT(route(), QStringLiteral("/login"), 30000);
        QVERIFY(!SupabaseService::instance().currentUser());

        const QString first = email(kFirstVariable);
        signInOnTheSignInScreen(first);
        QTRY_COMPARE_WITH_TIMEOUT(route(), QStringLiteral("/device-setup"), 30000);
        QVERIFY2(m_visited.lastIndexOf(QStringLiteral("/auth")) > m_visited.indexOf(QStringLiteral("/login")),
                 qPrintable(m_visited.join(',')));
        QCOMPARE(SupabaseService::instance().currentUser()->email(), first);

        auto *setup = qobject_cast<DeviceSetupScreen *>(m_nav->currentPage());
        QVERIFY(setup);
        QTRY_VERIFY(setup->state().deviceInfoLoaded());
        setup->nameField()->selectAll();
        QTest::keyClicks(setup->nameField(), kDeviceName);
        setup->shortNameField()->selectAll();
        QTest::keyClicks(setup->shortNameField(), kShortName);
        click(setup->iconTile(kIcon));
        click(setup->colorCircle(2));
        click(setup->continueButton());
        QTRY_COMPARE_WITH_TIMEOUT(route(), QStringLiteral("/dashboard"), 30000);
        QCOMPARE(m_nav->depth(), 1);
        QVERIFY(awaitTask(DeviceService::instance().isCurrentDeviceRegistered()));
    }

    void nextStart()
    {
        const QString first = email(kFirstVariable);
        const QString second = email(kSecondVariable);
        QVERIFY(start());
        QTRY_COMPARE_WITH_TIMEOUT(route(), QStringLiteral("/dashboard"), 30000);
        QCOMPARE(m_visited, (QStringList{QStringLiteral("/auth"), QStringLiteral("/dashboard")}));
        QCOMPARE(SupabaseService::instance().currentUser()->email(), first);

        // What the first account fills the caches with: its summary, its one
        // device, the registration check, and a history of one text it sent
        // to this computer.
        QCOMPARE(summaryEmail(), first);
        const DeviceList devices = awaitTask(DeviceService::getSharedDevicesData());
        QCOMPARE(devices.size(), 1);
        QCOMPARE(devices.first().name.value_or(QString()), kDeviceName);
        QVERIFY(awaitTask(DeviceService::instance().isCurrentDeviceRegistered()));
        const std::optional<QString> thisComputer = awaitTask(DeviceService::instance().getDatabaseDeviceId());
        QVERIFY(thisComputer);
        awaitTask(TransferService::instance().createTransfer(0, QStringLiteral("text"), QStringLiteral("text/plain"),
                                                             {*thisComputer}, QStringLiteral("from the road")));
        QCOMPARE(historyCount(), 1);

        // Sign-out as the dashboard does it: the session ends, then the gate
        // replaces the page and sends the signed-out user to sign in.
        awaitTask(SupabaseService::instance().signOut());
        m_nav->pushReplacementNamed(QStringLiteral("/auth"));
        QTRY_COMPARE_WITH_TIMEOUT(route(), QStringLiteral("/login"), 30000);
        QCOMPARE(m_nav->depth(), 1);

        // The next account on this computer: not registered for it, so the
        // gate sends it to set-up, and none of the first account's data shows.
        signInOnTheSignInScreen(second);
        QTRY_COMPARE_WITH_TIMEOUT(route(), QStringLiteral("/device-setup"), 30000);
        QCOMPARE(SupabaseService::instance().currentUser()->email(), second);
        QVERIFY(!awaitTask(DeviceService::instance().isCurrentDeviceRegistered()));
        QCOMPARE(summaryEmail(), second);
        QVERIFY(awaitTask(DeviceService::getSharedDevicesData()).isEmpty());
        QCOMPARE(historyCount(), 0);

        // Sign-out on the set-up screen leads back to the sign-in screen.
        auto *setup = qobject_cast<DeviceSetupScreen *>(m_nav->currentPage());
        QVERIFY(setup);
        click(setup->signOutButton());
        QTRY_COMPARE_WITH_TIMEOUT(route(), QStringLiteral("/login"), 30000);
        QVERIFY(!SupabaseService::instance().currentUser());
    }

    void startAfterSignOut()
    {
        QVERIFY(start());
        QTRY_COMPARE_WITH_TIMEOUT(route(), QStringLiteral("/login"), 30000);
        QVERIFY(!SupabaseService::instance().currentUser());
        QVERIFY(!m_visited.contains(QStringLiteral("/dashboard")));
    }
};

// The parent: the backend, the accounts and the three starts in order.
class TestSigninRoad : public QObject {
    Q_OBJECT

    Environment env;

    // Runs one start in a child process; fails with its output unless every
    // check in it passed.
    void runStart(const QString &step, const QString &first, const QString &second)
    {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kStepVariable), step);
        environment.insert(QString::fromLatin1(kFirstVariable), first);
        environment.insert(QString::fromLatin1(kSecondVariable), second);
        environment.insert(QStringLiteral("VELMORA_BACKEND_URL"), q(env.backend.url()));
        environment.insert(QStringLiteral("VELMORA_ANON_KEY"), q(env.backend.anonKey()));
        // No session bus answers: the session is kept in the secret store's
        // owner-only file in the private home, as on a machine without a
        // keyring, and never in the keyring of the user running the tests.
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           QStringLiteral("unix:path=") + env.tmp.filePath(QStringLiteral("no-bus")));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForStarted());
        const bool ended = child.waitForFinished(150000);
        const QByteArray output = child.readAll();
        if (!ended)
            child.kill();
        const bool passed = ended && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
        if (!passed)
            qInfo().noquote() << "output of the start" << step << ":\n" << QString::fromUtf8(output);
        QVERIFY2(ended, "the start did not end in time");
        QVERIFY2(passed, "the start failed (its output is above)");
    }

    // The rows of `devices` the account can read.
    nlohmann::json devicesOf(const QString &email)
    {
        const std::string token = env.backend.signIn(s(email), s(kPassword))["access_token"];
        const auto answer = env.backend.http().get("/rest/v1/devices?select=*", env.backend.headers(token));
        if (answer.status != 200)
            qFatal("devices unreadable: %s", answer.body.c_str());
        return answer.json();
    }

private slots:
    void initTestCase() { env.start(); }

    void signInRegisterRestartSignOut()
    {
        const QString first = env.confirmedAccount("road-first");
        const QString second = env.confirmedAccount("road-second");

        runStart(QStringLiteral("firstStart"), first, second);
        if (QTest::currentTestFailed())
            return;
        const nlohmann::json rows = devicesOf(first);
        QCOMPARE(rows.size(), size_t(1));
        const auto text = [&](const char *column) {
            return rows[0][column].is_string() ? q(rows[0][column].get<std::string>()) : QString();
        };
        QCOMPARE(text("name"), kDeviceName);
        QCOMPARE(text("short_name"), kShortName);
        QCOMPARE(text("icon"), kIcon);
        QCOMPARE(text("platform"), QStringLiteral("linux"));
        QVERIFY(text("device_fingerprint").startsWith(QStringLiteral("linux_") + text("device_id") + QLatin1Char('_')));
        QVERIFY(!text("device_id").isEmpty());
        // Written in UTC, with the zone.
        QVERIFY2(QRegularExpression(QStringLiteral("(Z|[+-]00:?00)$")).match(text("created_at")).hasMatch(),
                 qPrintable(text("created_at")));

        runStart(QStringLiteral("nextStart"), first, second);
        if (QTest::currentTestFailed())
            return;
        // The second account registered nothing; the first keeps its one row.
        QCOMPARE(devicesOf(second).size(), size_t(0));
        QCOMPARE(devicesOf(first).size(), size_t(1));

        runStart(QStringLiteral("startAfterSignOut"), first, second);
        if (QTest::currentTestFailed())
            return;
    }
};

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QTEST_SET_MAIN_SOURCE_PATH
    const QString step = qEnvironmentVariable(kStepVariable);
    if (!step.isEmpty()) {
        ProgramStart start;
        return QTest::qExec(&start, QStringList{QCoreApplication::applicationFilePath(), step});
    }
    TestSigninRoad road;
    return QTest::qExec(&road, argc, argv);
}

#include "tst_signin_road.moc"
