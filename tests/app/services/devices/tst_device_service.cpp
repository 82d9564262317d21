// The device service against the local backend: this computer's identity
// (machine id, a generated id kept in the preferences, the fingerprint), the
// register / list / update / delete round trip, the two caches with their
// ages, their single request, their owner and their clearing, the fallback
// read, and what a signed-out caller gets.

#include "devices_test_support.h"

#include "platform/prefs/preferences.h"
#include "app/services/auth_refresh_guard.h"
#include "db/schema.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QTimeZone>

#include <ctime>
#include <stdexcept>

using namespace velmora::app;
using namespace devices_test;

namespace {

// A folder laid out like the root of a Linux system, holding only the files
// a test writes.
struct FakeRoot {
    QTemporaryDir dir;
    void write(const QString &path, const QByteArray &text)
    {
        const QString full = dir.filePath(path);
        QDir().mkpath(QFileInfo(full).path());
        QFile f(full);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    std::shared_ptr<velmora::device::MachineInfoSource> source() const
    {
        return std::make_shared<velmora::device::LinuxMachineInfoSource>(dir.path());
    }
};

const QString kMachineId = QStringLiteral("0123456789abcdef0123456789abcdef");

} // namespace

class TestDeviceService : public QObject {
    Q_OBJECT

    Environment env;
    FakeRoot root;
    std::unique_ptr<SupabaseService> other;

    DeviceService &devices() { return DeviceService::instance(); }
    QString userId() { return SupabaseService::instance().currentUser()->id(); }

    void useSession(SupabaseService *session)
    {
        DeviceServiceOptions o;
        o.machine = root.source();
        o.session = session;
        o.clock = &env.clock;
        devices().configure(o);
    }

    QStringList names(const DeviceList &list)
    {
        QStringList out;
        for (const auto &row : list)
            out << row.name.value_or(QString());
        return out;
    }

    void deleteAllRows()
    {
        auto lock = env.backend.server().lockDatabase();
        env.backend.server().database().exec("DELETE FROM devices");
    }

private slots:
    void initTestCase()
    {
        QVERIFY(env.tmp.isValid());
        env.start();
        SupabaseService::instance().configure(env.sessionOptions());
        env.signInNewAccount(SupabaseService::instance(), "owner");
        AuthRefreshGuard::setClock(&env.clock);
        root.write(QStringLiteral("etc/machine-id"), kMachineId.toUpper().toLatin1() + "\n");
        useSession(nullptr);
    }

    void init()
    {
        env.clock.setEpochMs(std::nullopt);   // the wall clock follows the system's again
        useSession(nullptr);
        DeviceService::clearDeviceListCache();
        DeviceService::clearRegistrationCheckCache();
        env.backend.server().testControl().clearAll();
        deleteAllRows();
    }

    // ---------------------------------------------------------------- identity

    void machineIdIsTheHardwareId()
    {
        QCOMPARE(devices().getDeviceId(), kMachineId);
        QCOMPARE(devices().getDeviceInfo().value(QStringLiteral("device_id")), kMachineId);
        QCOMPARE(devices().getDeviceInfo().keys(),
                 (QStringList{"arch", "device_id", "device_name", "host_name", "model", "system_version"}));
    }

    void generatedIdIsStoredAndReused()
    {
        FakeRoot bare;   // no machine id at all
        DeviceServiceOptions o;
        o.machine = bare.source();
        o.clock = &env.clock;
        velmora::Preferences::instance().remove(QString::fromLatin1(DeviceService::kGeneratedIdKey));

        env.clock.setEpochMs(1'700'000'000'000);
        devices().configure(o);
        const QString first = devices().getDeviceId();
        QCOMPARE(first, QStringLiteral("linux_unknown_1700000000000"));

        // Later in the run, after the cache was dropped, and after a restart
        // (the preferences read back from disk): the same id.
        env.clock.shiftEpochMs(60'000);
        QCOMPARE(devices().refreshDeviceId(), first);
        velmora::Preferences::instance().reload();
        devices().configure(o);
        QCOMPARE(devices().getDeviceId(), first);
        QCOMPARE(velmora::Preferences::instance().getString(QString::fromLatin1(DeviceService::kGeneratedIdKey)), first);

        // The machine information names the moment of its own read.
        QCOMPARE(devices().getDeviceInfo().value(QStringLiteral("device_id")), QStringLiteral("linux_unknown_1700000060000"));
        velmora::Preferences::instance().remove(QString::fromLatin1(DeviceService::kGeneratedIdKey));
    }

    void fingerprintIsKeptUntilTheIdCacheIsCleared()
    {
        env.clock.setEpochMs(1'000);
        const QString first = devices().getDeviceFingerprint();
        QCOMPARE(first, QStringLiteral("linux_%1_1000").arg(kMachineId));
        env.clock.setEpochMs(2'000);
        QCOMPARE(devices().getDeviceFingerprint(), first);
        devices().clearDeviceIdCache();
        QCOMPARE(devices().getDeviceFingerprint(), QStringLiteral("linux_%1_2000").arg(kMachineId));
    }

    // ---------------------------------------------------------------- round trip

    void registerListUpdateDelete()
    {
        QCOMPARE(wait(devices().isCurrentDeviceRegistered()), false);
        QCOMPARE(wait(devices().getDatabaseDeviceId()), std::nullopt);

        const qint64 before = env.epochMs();
        wait(devices().registerCurrentDevice(QColor::fromRgba(0xFF2196F3), QStringLiteral("computer"), QStringLiteral("Work PC"),
                                             QStringLiteral("WPC")));
        // The registration answer was dropped: the backend is asked again.
        QCOMPARE(wait(devices().isCurrentDeviceRegistered()), true);

        const DeviceList list = wait(DeviceService::getSharedDevicesData());
        QCOMPARE(list.size(), 1);
        const DeviceRecord row = list.first();
        QCOMPARE(row.user_id, userId());
        QCOMPARE(row.device_id, kMachineId);
        QCOMPARE(row.name.value_or(QString()), QStringLiteral("Work PC"));
        QCOMPARE(row.short_name.value_or(QString()), QStringLiteral("WPC"));
        QCOMPARE(row.icon, QStringLiteral("computer"));
        QCOMPARE(row.color, QStringLiteral("ff2196f3"));
        QCOMPARE(row.platform, QStringLiteral("linux"));
        QVERIFY(row.device_fingerprint.startsWith(QStringLiteral("linux_") + kMachineId + QLatin1Char('_')));
        QCOMPARE(row.device_brand, QStringLiteral("Unknown"));
        QCOMPARE(row.device_model, QStringLiteral("Unknown"));   // the fake root has no DMI table
        QCOMPARE(row.is_online, true);
        QCOMPARE(row.push_enabled, true);
        // Written in UTC with a zone, so the stored moment is the real one
        // whatever the local zone (the test runs far from UTC).
        const QDateTime created = QDateTime::fromString(row.created_at, Qt::ISODateWithMs);
        QVERIFY(created.isValid());
        QVERIFY2(qAbs(created.toMSecsSinceEpoch() - before) < 60'000, qPrintable(row.created_at));

        const QString rowId = row.id;
        QCOMPARE(wait(devices().getDatabaseDeviceId()), std::optional<QString>(rowId));

        // Push alone: the other columns stay; the list cache is dropped.
        wait(devices().updateDevice(rowId, false));
        DeviceRecord changed = wait(devices().getUserDevices()).first();
        QCOMPARE(changed.push_enabled, false);
        QCOMPARE(changed.name.value_or(QString()), QStringLiteral("Work PC"));
        QCOMPARE(changed.color, QStringLiteral("ff2196f3"));

        DeviceChanges edits;
        edits.name = QStringLiteral("Studio");
        edits.color = QColor::fromRgba(0x004CAF50);   // no alpha: still 8 digits
        wait(devices().updateDevice(rowId, true, edits));
        changed = wait(devices().getUserDevices()).first();
        QCOMPARE(changed.name.value_or(QString()), QStringLiteral("Studio"));
        QCOMPARE(changed.short_name.value_or(QString()), QStringLiteral("WPC"));
        QCOMPARE(changed.color, QStringLiteral("004caf50"));
        QCOMPARE(wait(devices().isCurrentDeviceRegistered()), true);

        wait(devices().deleteDevice(rowId));
        QVERIFY(wait(DeviceService::getSharedDevicesData()).isEmpty());
        QCOMPARE(wait(devices().isCurrentDeviceRegistered()), false);
    }

    void updateWithoutSuccessFails()
    {
        const auto failure = failureOf(devices().updateDevice(QStringLiteral("5a3e8f0e-8c3b-4d3c-9a45-0b7c2f1d9e10"), true));
        QCOMPARE(failure, std::optional<QString>(QStringLiteral("Failed to update device: Invalid response")));
    }

    // ---------------------------------------------------------------- caches

    void deviceListIsCachedFor300Seconds()
    {
        env.insertRow(userId(), QStringLiteral("hw-1"), QStringLiteral("Phone"));
        QCOMPARE(names(wait(DeviceService::getSharedDevicesData())), QStringList{"Phone"});
        env.insertRow(userId(), QStringLiteral("hw-2"), QStringLiteral("Tablet"));
        env.advanceSeconds(299);
        QCOMPARE(names(wait(DeviceService::getSharedDevicesData())), QStringList{"Phone"});
        env.advanceSeconds(1);
        QCOMPARE(wait(DeviceService::getSharedDevicesData()).size(), 2);

        // The clear method makes the next read ask at once.
        env.insertRow(userId(), QStringLiteral("hw-3"), QStringLiteral("Watch"));
        QCOMPARE(wait(DeviceService::getSharedDevicesData()).size(), 2);
        DeviceService::clearDeviceListCache();
        QCOMPARE(wait(DeviceService::getSharedDevicesData()).size(), 3);
    }

    void concurrentReadersShareOneRequest()
    {
        // Only the first request answers the planted list; a second request
        // would see the real, empty table.
        velmora::server::EndpointFault planted;
        planted.status = 200;
        planted.body = R"({"devices":[{"id":"x","device_id":"planted","name":"Planted"}]})";
        planted.times = 1;
        env.backend.server().testControl().setFault("POST /rest/v1/rpc/dud", planted);

        std::optional<DeviceList> a, b;
        auto reader = [](std::optional<DeviceList> &out) -> QCoro::Task<void> { out = co_await DeviceService::getSharedDevicesData(); };
        auto ta = reader(a);
        auto tb = reader(b);
        wait(std::move(ta));
        wait(std::move(tb));
        QCOMPARE(names(*a), QStringList{"Planted"});
        QCOMPARE(names(*b), QStringList{"Planted"});
    }

    void answersThatAreNotAMapCacheNothing_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("cached");
        QTest::newRow("null") << "null" << false;
        QTest::newRow("list") << R"([{"name":"Phone"}])" << false;
        QTest::newRow("map without devices") << "{}" << true;
    }

    void answersThatAreNotAMapCacheNothing()
    {
        QFETCH(QString, body);
        QFETCH(bool, cached);
        env.insertRow(userId(), QStringLiteral("hw-1"), QStringLiteral("Phone"));
        velmora::server::EndpointFault fault;
        fault.status = 200;
        fault.body = s(body);
        fault.times = 1;
        env.backend.server().testControl().setFault("POST /rest/v1/rpc/dud", fault);
        QVERIFY(wait(DeviceService::getSharedDevicesData()).isEmpty());
        // An empty list that was cached is answered again; otherwise the next
        // call asks and finds the row.
        QCOMPARE(wait(DeviceService::getSharedDevicesData()).isEmpty(), cached);
    }

    void failingRpcFallsBackToTheTable()
    {
        env.insertRow(userId(), QStringLiteral("hw-old"), QStringLiteral("Old"));
        {
            auto lock = env.backend.server().lockDatabase();
            SQLite::Statement ins(env.backend.server().database(),
                                  "INSERT INTO devices (user_id, device_id, name, created_at) VALUES (?, 'hw-x', 'Undated', NULL), "
                                  "(?, 'hw-new', 'New', '2026-05-01T00:00:00.000000+00:00')");
            ins.bind(1, s(userId()));
            ins.bind(2, s(userId()));
            ins.exec();
        }
        velmora::server::EndpointFault broken;
        broken.status = 500;
        broken.body = R"({"code":"XX000","message":"boom"})";
        env.backend.server().testControl().setFault("POST /rest/v1/rpc/dud", broken);
        QCOMPARE(names(wait(DeviceService::getSharedDevicesData())), (QStringList{"New", "Old", "Undated"}));

        // The registration check reads the table too.
        env.insertRow(userId(), kMachineId, QStringLiteral("This one"));
        QCOMPARE(wait(devices().isCurrentDeviceRegistered()), true);

        // Both reads failing: nothing, and nothing cached.
        DeviceService::clearDeviceListCache();
        env.backend.server().testControl().setFault("GET /rest/v1/devices", broken);
        QVERIFY(wait(DeviceService::getSharedDevicesData()).isEmpty());
        env.backend.server().testControl().clearAll();
        QCOMPARE(wait(DeviceService::getSharedDevicesData()).size(), 4);
    }

    void registrationAnswerIsCachedFor1800SecondsForItsUser()
    {
        QCOMPARE(wait(devices().isCurrentDeviceRegistered()), false);
        env.insertRow(userId(), kMachineId, QStringLiteral("Elsewhere"));
        env.advanceSeconds(1799);
        QCOMPARE(wait(devices().isCurrentDeviceRegistered()), false);
        env.advanceSeconds(1);
        QCOMPARE(wait(devices().isCurrentDeviceRegistered()), true);

        // Another account on the same computer never gets that answer, nor
        // the first account's device list.
        QCOMPARE(wait(DeviceService::getSharedDevicesData()).size(), 1);
        other = std::make_unique<SupabaseService>(env.sessionOptions());
        env.signInNewAccount(*other, "second");
        useSession(other.get());
        QCOMPARE(wait(devices().isCurrentDeviceRegistered()), false);
        QVERIFY(wait(DeviceService::getSharedDevicesData()).isEmpty());
        QCOMPARE(wait(devices().getDatabaseDeviceId()), std::nullopt);

        // The clear method drops a cached answer at once.
        useSession(nullptr);
        QCOMPARE(wait(devices().isCurrentDeviceRegistered()), true);
        deleteAllRows();
        QCOMPARE(wait(devices().isCurrentDeviceRegistered()), true);
        DeviceService::clearRegistrationCheckCache();
        QCOMPARE(wait(devices().isCurrentDeviceRegistered()), false);
    }

    void anotherUsersRowsStayOutOfReach()
    {
        env.insertRow(userId(), QStringLiteral("hw-1"), QStringLiteral("Mine"));
        const QString myRow = wait(DeviceService::getSharedDevicesData()).first().id;
        if (!other) {
            other = std::make_unique<SupabaseService>(env.sessionOptions());
            env.signInNewAccount(*other, "second");
        }
        useSession(other.get());
        QVERIFY(wait(DeviceService::getSharedDevicesData()).isEmpty());
        wait(devices().deleteDevice(myRow));   // matches no row of this account
        QCOMPARE(failureOf(devices().updateDevice(myRow, false)),
                 std::optional<QString>(QStringLiteral("Failed to update device: Invalid response")));
        useSession(nullptr);
        DeviceService::clearDeviceListCache();
        const DeviceList mine = wait(DeviceService::getSharedDevicesData());
        QCOMPARE(names(mine), QStringList{"Mine"});
        QCOMPARE(mine.first().push_enabled, true);
    }

    // ---------------------------------------------------------------- one computer, one row

    // A registered computer sent to the registration again (a registration
    // check that could not read counts as "not registered") keeps its one
    // row: the new choices go into it, its id stays.
    void registeringAgainTakesOverThisComputersRow()
    {
        wait(devices().registerCurrentDevice(QColor::fromRgba(0xFF2196F3), QStringLiteral("computer"), QStringLiteral("Work PC"),
                                             QStringLiteral("WPC")));
        const auto id = wait(devices().getDatabaseDeviceId());
        QVERIFY(id);
        wait(devices().updateDevice(*id, false));   // a choice made on the devices page since
        const QString created = wait(devices().getUserDevices()).first().created_at;

        QSignalSpy registered(&devices(), &DeviceService::currentDeviceRegistered);
        wait(devices().registerCurrentDevice(QColor::fromRgba(0xFFF44336), QStringLiteral("laptop"), QStringLiteral("Desk"),
                                             QStringLiteral("DSK")));
        QCOMPARE(registered.count(), 1);
        DeviceService::clearDeviceListCache();
        const DeviceList rows = wait(DeviceService::getSharedDevicesData());
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].id, *id);
        QCOMPARE(rows[0].name.value_or(QString()), QStringLiteral("Desk"));
        QCOMPARE(rows[0].short_name.value_or(QString()), QStringLiteral("DSK"));
        QCOMPARE(rows[0].icon, QStringLiteral("laptop"));
        QCOMPARE(rows[0].color, QStringLiteral("fff44336"));
        QCOMPARE(rows[0].push_enabled, false);
        QCOMPARE(rows[0].created_at, created);
        QCOMPARE(wait(devices().getDatabaseDeviceId()), id);
    }

    // Rows an older version added twice for one computer (before the server
    // kept one row per computer): the id lookup and the registration name the
    // oldest, whatever order the table keeps.
    void duplicatesFromBeforeNameTheOldestRow()
    {
        {
            auto lock = env.backend.server().lockDatabase();
            SQLite::Database &db = env.backend.server().database();
            db.exec("DROP TRIGGER devices_one_row_per_computer");
            db.exec("DROP TRIGGER devices_one_row_per_computer_on_change");
            // The newer row first: the table's own order would give it.
            for (const auto &[name, created] : {std::pair{"Second", "2024-03-01T00:00:00.000000+00:00"},
                                                std::pair{"First", "2023-03-01T00:00:00.000000+00:00"}}) {
                SQLite::Statement ins(db, "INSERT INTO devices (user_id, device_id, name, color, created_at) VALUES (?, ?, ?, 'ff4caf50', ?)");
                ins.bind(1, s(userId()));
                ins.bind(2, s(kMachineId));
                ins.bind(3, name);
                ins.bind(4, created);
                ins.exec();
            }
            // The rule comes back as the schema writes it.
            for (const auto &file : velmora::server::schemaFiles())
                if (file.name == "250_devices_one_row.sql")
                    db.exec(file.sql);
        }
        const DeviceList before = wait(devices().readUserDevicesAfresh());
        QCOMPARE(names(before), (QStringList{"Second", "First"}));
        const QString oldest = before[1].id;
        for (int read = 0; read < 3; ++read)
            QCOMPARE(wait(devices().getDatabaseDeviceId()), std::optional<QString>(oldest));

        wait(devices().registerCurrentDevice(QColor::fromRgba(0xFF2196F3), QStringLiteral("computer"), QStringLiteral("Renamed"),
                                             QStringLiteral("R")));
        const DeviceList after = wait(devices().readUserDevicesAfresh());
        QCOMPARE(names(after), (QStringList{"Second", "Renamed"}));
        QCOMPARE(after[1].id, oldest);
    }

    // A read of this computer's row that fails stops the registration with a
    // line that says so; nothing is written.
    void aFailedReadRegistersNothing_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("dropped");
        QTest::addColumn<QString>("reason");   // empty: any
        QTest::newRow("server error") << 500 << R"({"code":"XX000","message":"boom"})" << false << "boom";
        QTest::newRow("no answer") << 0 << "" << true << "";
        QTest::newRow("an answer that is not a list") << 200 << "{}" << false << "Invalid response";
        QTest::newRow("rows without an id") << 200 << R"([{"name":"x"}])" << false << "Invalid response";
    }

    void aFailedReadRegistersNothing()
    {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(bool, dropped);
        QFETCH(QString, reason);
        velmora::server::EndpointFault fault;
        fault.status = status;
        fault.body = s(body);
        fault.dropConnection = dropped;
        env.backend.server().testControl().setFault("GET /rest/v1/devices", fault);
        QSignalSpy registered(&devices(), &DeviceService::currentDeviceRegistered);
        const auto failure = failureOf(devices().registerCurrentDevice(QColor(Qt::blue), "computer", "PC", "PC"));
        QVERIFY(failure);
        QVERIFY2(failure->startsWith(DeviceService::registrationCheckFailedMessage(QString())), qPrintable(*failure));
        if (!reason.isEmpty())
            QCOMPARE(*failure, DeviceService::registrationCheckFailedMessage(reason));
        QCOMPARE(registered.count(), 0);
        env.backend.server().testControl().clearAll();
        QVERIFY(wait(devices().readUserDevicesAfresh()).isEmpty());
    }

    // ---------------------------------------------------------------- session expiry

    void shortLivedSessionIsRenewedBeforeRegistering_data()
    {
        QTest::addColumn<qint64>("secondsLeft");
        QTest::addColumn<bool>("renewed");
        QTest::newRow("4:59 left") << qint64(299) << true;
        QTest::newRow("5:00 left") << qint64(300) << false;
        QTest::newRow("already expired") << qint64(-10) << true;
    }

    void shortLivedSessionIsRenewedBeforeRegistering()
    {
        QFETCH(qint64, secondsLeft);
        QFETCH(bool, renewed);
        env.advanceSeconds(60);   // beyond the refresh guard's spacing
        auto &client = SupabaseService::instance().client();
        const auto session = client.auth().currentSession();
        QVERIFY(session);
        env.clock.setEpochMs((session->expiresAt - secondsLeft) * 1000);
        wait(devices().registerCurrentDevice(QColor(Qt::red), QStringLiteral("laptop"), QStringLiteral("Desk"), QStringLiteral("D")));
        QCOMPARE(client.auth().currentSession()->refreshToken != session->refreshToken, renewed);
    }

    // ---------------------------------------------------------------- signed out

    void signedOutCallsAskNothing()
    {
        SupabaseService signedOut(env.sessionOptions());
        wait(signedOut.initialize());
        useSession(&signedOut);
        QCOMPARE(failureOf(devices().registerCurrentDevice(QColor(Qt::blue), "computer", "PC", "PC")),
                 std::optional<QString>(QStringLiteral("User not logged in")));
        QCOMPARE(failureOf(devices().deleteDevice(QStringLiteral("5a3e8f0e-8c3b-4d3c-9a45-0b7c2f1d9e10"))),
                 std::optional<QString>(QStringLiteral("User not logged in")));
        QCOMPARE(failureOf(devices().updateDevice(QStringLiteral("x"), true)), std::nullopt);
        QVERIFY(wait(DeviceService::getSharedDevicesData()).isEmpty());
        QCOMPARE(wait(devices().isCurrentDeviceRegistered()), false);
        QCOMPARE(wait(devices().getDatabaseDeviceId()), std::nullopt);
        useSession(nullptr);
    }

    // What the registration screen shows of a failure: the backend client's
    // own text for its database and authentication errors, "Exception: " and
    // the message for anything else.
    void failureTexts()
    {
        using velmora::backend::AuthError;
        using velmora::backend::PostgrestError;
        QCOMPARE(DeviceService::failureText(PostgrestError(QStringLiteral("new row violates check constraint"), QStringLiteral("23514"), {}, {}, 400)),
                 QStringLiteral("new row violates check constraint"));
        QCOMPARE(DeviceService::failureText(AuthError(QStringLiteral("JWT expired"), 401)), QStringLiteral("JWT expired"));
        QCOMPARE(DeviceService::failureText(velmora::Error(QStringLiteral("User not logged in"))), QStringLiteral("Exception: User not logged in"));
        QCOMPARE(DeviceService::failureText(std::runtime_error("disk full")), QStringLiteral("Exception: disk full"));
    }
};

int main(int argc, char **argv)
{
    // Far from UTC, so a local time written without its zone would show.
    qputenv("TZ", "Pacific/Kiritimati");
    tzset();
    QCoreApplication app(argc, argv);
    TestDeviceService test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_device_service.moc"
