// This computer removed from the account on another computer while the
// program shows signed-in pages: the next device list read without its row,
// or the next send the server refuses as coming from it, takes the user
// through the gate to the device registration, which says why. Against the
// local backend, with the program's session and a second one of the same
// account (the other computer).

#include "velmora_test/await_task.h"
#include "velmora_test/transfer_rows.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "signin_test_support.h"
#include "platform/ui/error_banner.h"
#include "platform/ui/navigator.h"
#include "platform/ui/placeholder_view.h"
#include "platform/ui/plain_label.h"
#include "app/services/transfer_service.h"
#include "app/ui/screens/device_setup_screen.h"
#include "app/ui/velmora_app.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTest>

using namespace velmora;
using namespace velmora::app;
using velmora::test_support::awaitTask;
using namespace signin_test;

namespace {

enum class Noticed { byListRead, bySend };

DeviceService &devices() { return DeviceService::instance(); }
SupabaseService &session() { return SupabaseService::instance(); }

QString failureOf(QCoro::Task<QJsonObject> task)
{
    try {
        awaitTask(std::move(task));
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

} // namespace

Q_DECLARE_METATYPE(Noticed)

class TestDeviceRemoved : public QObject {
    Q_OBJECT

    Environment env;

    // The account signed in on a new computer that is registered, plus a
    // second computer of the account (its row id); the second computer's
    // session token in `otherToken`.
    struct Account {
        QString email;
        QString otherRowId;
        std::string otherToken;
    };
    Account signedInOnARegisteredComputer(const char *prefix)
    {
        env.newComputer();
        devices().clearDeviceIdCache();
        Account a;
        a.email = env.confirmedAccount(prefix);
        awaitTask(session().signInWithEmail(a.email, kPassword));
        awaitTask(devices().registerCurrentDevice(QColor(0xFF2196F3), QStringLiteral("computer"), QStringLiteral("Desk"),
                                                  QStringLiteral("D")));
        a.otherRowId = test_support::addDeviceRow(env.backend.server(), session().currentUser()->id(), QStringLiteral("hw-other"),
                                                  QStringLiteral("Laptop"), QStringLiteral("linux"), QStringLiteral("2026-01-01T00:00:00"));
        a.otherToken = env.backend.signIn(s(a.email), s(kPassword))["access_token"];
        return a;
    }

    // The other computer removes the row `rowId` from the account.
    void removeElsewhere(const Account &a, const QString &rowId)
    {
        const auto removed = env.backend.http().request("DELETE", "/rest/v1/devices?id=eq." + s(rowId), {},
                                                        env.backend.headers(a.otherToken));
        QVERIFY2(removed.status / 100 == 2, removed.body.c_str());
    }

private slots:
    void initTestCase()
    {
        env.startSignedOut();
        // The functions (the send) reach the same backend.
        qputenv("VELMORA_BACKEND_URL", env.backend.url().c_str());
        qputenv("VELMORA_ANON_KEY", env.backend.anonKey().c_str());
    }

    void cleanup()
    {
        if (session().currentUser())
            awaitTask(session().signOut());
    }

    void removedElsewhereLeadsToTheRegistration_data()
    {
        QTest::addColumn<Noticed>("noticed");
        QTest::newRow("a device list read") << Noticed::byListRead;
        QTest::newRow("a refused send") << Noticed::bySend;
    }
    void removedElsewhereLeadsToTheRegistration()
    {
        QFETCH(Noticed, noticed);
        const Account account = signedInOnARegisteredComputer("removed");
        QVERIFY(awaitTask(devices().isCurrentDeviceRegistered()));
        const auto thisRow = awaitTask(devices().getDatabaseDeviceId());
        QVERIFY(thisRow);

        VelmoraApp app;
        app.resize(1000, 700);
        app.show();
        ui::Navigator *nav = app.navigator();
        nav->push(new ui::PlaceholderView(QStringLiteral("Dashboard"), QStringLiteral("/dashboard")), QStringLiteral("/dashboard"));
        QPointer<dialogs::ModalDialog> dialog = dialogs::ModalDialog::open(nav->currentPage(), new QLabel(QStringLiteral("details")));
        QSignalSpy removedSignal(&devices(), &DeviceService::currentDeviceRemoved);

        // A read that finds this computer changes nothing.
        QCOMPARE(awaitTask(devices().readUserDevicesAfresh()).size(), 2);
        QCOMPARE(nav->currentRouteName(), QStringLiteral("/dashboard"));

        removeElsewhere(account, *thisRow);
        if (noticed == Noticed::byListRead) {
            const DeviceList left = awaitTask(devices().readUserDevicesAfresh());
            QCOMPARE(left.size(), 1);
            QCOMPARE(left.first().id, account.otherRowId);
        } else {
            QCOMPARE(failureOf(TransferService::instance().createTransfer(0, QStringLiteral("text"), QStringLiteral("text/plain"),
                                                                          {account.otherRowId}, QStringLiteral("hi"))),
                     QStringLiteral("Origin device is not one of your devices"));
        }
        QCOMPARE(removedSignal.count(), 1);
        QVERIFY(devices().wasCurrentDeviceRemoved());

        // Through the gate, which asks anew, to the registration alone.
        QTRY_COMPARE_WITH_TIMEOUT(nav->currentRouteName(), QStringLiteral("/device-setup"), 20000);
        QCOMPARE(nav->depth(), 1);
        QVERIFY(session().currentUser());
        QTRY_VERIFY(dialog.isNull() || dialog->isClosed());
        auto *setup = qobject_cast<DeviceSetupScreen *>(nav->currentPage());
        QVERIFY(setup);
        QVERIFY(setup->removedNotice()->isVisibleTo(setup));
        QCOMPARE(setup->removedNotice()->textLabel()->text(), l10n::t("client_custom.device_setup.removed_from_account"));
        QVERIFY(l10n::t("client_custom.device_setup.removed_from_account") != QLatin1String("client_custom.device_setup.removed_from_account"));

        // Lists read while it stands unregistered lead nowhere again.
        awaitTask(devices().readUserDevicesAfresh());
        QCOMPARE(removedSignal.count(), 1);
        QCOMPARE(nav->currentPage(), setup);

        // Registered again: nothing says it was removed any more.
        awaitTask(devices().registerCurrentDevice(QColor(0xFF2196F3), QStringLiteral("computer"), QStringLiteral("Desk"),
                                                  QStringLiteral("D")));
        QVERIFY(!devices().wasCurrentDeviceRemoved());
        QVERIFY(awaitTask(devices().isCurrentDeviceRegistered()));
    }

    // An answer that is no device list, or a list that lacks this computer
    // while its own row is still there (or cannot be read), closes nothing.
    void aFalseRemovalClosesNothing_data()
    {
        QTest::addColumn<QByteArray>("listAnswer");
        QTest::addColumn<bool>("ownRowUnreadable");
        QTest::newRow("a map without a list") << QByteArray("{}") << false;
        QTest::newRow("a list without this computer") << QByteArray(R"({"devices":[]})") << false;
        QTest::newRow("a list without it, its own row unreadable") << QByteArray(R"({"devices":[]})") << true;
    }
    void aFalseRemovalClosesNothing()
    {
        QFETCH(QByteArray, listAnswer);
        QFETCH(bool, ownRowUnreadable);
        signedInOnARegisteredComputer("kept");
        QVERIFY(awaitTask(devices().isCurrentDeviceRegistered()));
        VelmoraApp app;
        ui::Navigator *nav = app.navigator();
        nav->push(new ui::PlaceholderView(QStringLiteral("Dashboard"), QStringLiteral("/dashboard")), QStringLiteral("/dashboard"));
        QPointer<dialogs::ModalDialog> dialog = dialogs::ModalDialog::open(nav->currentPage(), new QLabel(QStringLiteral("details")));
        QSignalSpy removedSignal(&devices(), &DeviceService::currentDeviceRemoved);

        auto &control = env.backend.server().testControl();
        velmora::server::EndpointFault list;
        list.status = 200;
        list.body = listAnswer.toStdString();
        list.times = 1;
        control.setFault("POST /rest/v1/rpc/dud", list);
        if (ownRowUnreadable) {
            velmora::server::EndpointFault broken;
            broken.status = 503;
            broken.body = R"({"message":"unavailable"})";
            control.setFault("GET /rest/v1/devices", broken);
        }
        awaitTask(devices().readUserDevicesAfresh());
        control.clearAll();

        QCOMPARE(removedSignal.count(), 0);
        QVERIFY(!devices().wasCurrentDeviceRemoved());
        QTest::qWait(0);
        QCOMPARE(nav->currentRouteName(), QStringLiteral("/dashboard"));
        QVERIFY(dialog && !dialog->isClosed());
        // The next list that is one, with this computer in it, is read as before.
        QCOMPARE(awaitTask(devices().readUserDevicesAfresh()).size(), 2);
        QCOMPARE(removedSignal.count(), 0);
    }

    // A removal belongs to the account it was removed from: another account
    // signing in on this computer meets the registration without being told
    // its computer was removed, and the account it was removed from is
    // still told when it signs in again.
    void aRemovalIsToldOnlyToItsAccount()
    {
        const Account removedFrom = signedInOnARegisteredComputer("removedfrom");
        const auto thisRow = awaitTask(devices().getDatabaseDeviceId());
        QVERIFY(thisRow);
        removeElsewhere(removedFrom, *thisRow);
        awaitTask(devices().readUserDevicesAfresh());
        QTRY_VERIFY(devices().wasCurrentDeviceRemoved());
        awaitTask(session().signOut());

        const QString other = env.confirmedAccount("nextone");
        awaitTask(session().signInWithEmail(other, kPassword));
        QVERIFY(!awaitTask(devices().isCurrentDeviceRegistered()));
        QVERIFY(!devices().wasCurrentDeviceRemoved());
        {
            DeviceSetupScreen setup;
            QVERIFY(!setup.removedNotice()->isVisibleTo(&setup));
        }
        awaitTask(session().signOut());

        awaitTask(session().signInWithEmail(removedFrom.email, kPassword));
        QVERIFY(!awaitTask(devices().isCurrentDeviceRegistered()));
        QVERIFY(devices().wasCurrentDeviceRemoved());
        DeviceSetupScreen setup;
        QVERIFY(setup.removedNotice()->isVisibleTo(&setup));
    }

    // Nothing is lost when a list lacks a computer that was never
    // registered, or when another computer's row goes.
    void otherwiseNobodyIsSentAnywhere_data()
    {
        QTest::addColumn<bool>("registered");
        QTest::newRow("this computer not registered yet") << false;
        QTest::newRow("the other computer removed") << true;
    }
    void otherwiseNobodyIsSentAnywhere()
    {
        QFETCH(bool, registered);
        Account account;
        if (registered) {
            account = signedInOnARegisteredComputer("kept");
        } else {
            env.newComputer();
            devices().clearDeviceIdCache();
            account.email = env.confirmedAccount("newcomer");
            awaitTask(session().signInWithEmail(account.email, kPassword));
            QVERIFY(!awaitTask(devices().isCurrentDeviceRegistered()));
        }
        VelmoraApp app;
        ui::Navigator *nav = app.navigator();
        const QString page = registered ? QStringLiteral("/dashboard") : QStringLiteral("/device-setup");
        nav->push(new ui::PlaceholderView(page, page), page);
        QSignalSpy removedSignal(&devices(), &DeviceService::currentDeviceRemoved);

        if (registered)
            removeElsewhere(account, account.otherRowId);
        const DeviceList list = awaitTask(devices().readUserDevicesAfresh());
        QCOMPARE(list.size(), registered ? 1 : 0);
        QCOMPARE(removedSignal.count(), 0);
        QVERIFY(!devices().wasCurrentDeviceRemoved());
        QTest::qWait(0);
        QCOMPARE(nav->currentRouteName(), page);
        QCOMPARE(awaitTask(devices().isCurrentDeviceRegistered()), registered);
    }
};

QTEST_MAIN(TestDeviceRemoved)
#include "tst_device_removed.moc"
