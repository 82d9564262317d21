// The authentication gate against the local backend: where it routes for
// each sign-in state, its re-decisions on state events (manual clock), and
// shared content taking precedence.

#include "velmora_test/await_task.h"
#include "platform/l10n/localization.h"
#include "app/services/share_intent_service.h"
#include "signin_test_support.h"
#include "platform/ui/navigator.h"
#include "platform/ui/placeholder_view.h"
#include "app/ui/screens/auth_wrapper.h"
#include "app/ui/screens/device_setup_screen.h"
#include "app/ui/screens/two_factor_login_screen.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace velmora;
using namespace velmora::app;
using velmora::test_support::awaitTask;
using namespace signin_test;

namespace {

enum class Account { none, unconfirmed, confirmed, confirmedTotp };

// The gate under the way in; with `realSetup` "/device-setup" is the real
// registration screen.
std::unique_ptr<ui::Navigator> gateNavigator(AuthWrapper *gate, bool realSetup = false)
{
    auto nav = std::make_unique<ui::Navigator>();
    QHash<QString, ui::RouteFactory> routes;
    for (const char *name : {"/login", "/email-confirmation", "/device-setup", "/dashboard", "/quick-share"}) {
        const QString route = QString::fromLatin1(name);
        routes.insert(route, [route](const QVariantMap &) -> QWidget * { return new ui::PlaceholderView(route, route); });
    }
    if (realSetup)
        routes.insert(QStringLiteral("/device-setup"), [](const QVariantMap &) -> QWidget * { return new DeviceSetupScreen; });
    nav->setRoutes(routes);
    // The way in that led to the gate (registration over the sign-in page).
    nav->pushNamed(QStringLiteral("/login"));
    nav->push(gate, QStringLiteral("/auth"));
    return nav;
}

} // namespace

class TestAuthGate : public QObject {
    Q_OBJECT

    Environment env;
    SupabaseService &session() { return SupabaseService::instance(); }

    void signOutIfSignedIn()
    {
        if (session().currentUser())
            awaitTask(session().signOut());
    }

    // Signs in an account in the given state; answers its address.
    QString prepare(Account account, bool registered)
    {
        signOutIfSignedIn();
        env.newComputer();
        DeviceService::instance().clearDeviceIdCache();
        if (account == Account::none)
            return {};
        QString email = account == Account::unconfirmed ? env.unconfirmedAccount("gate") : env.confirmedAccount("gate");
        awaitTask(session().signInWithEmail(email, kPassword));
        // Registered before the authenticator exists (afterwards the row rule
        // asks for the second factor).
        if (registered)
            awaitTask(DeviceService::instance().registerCurrentDevice(QColor(0xFF2196F3), QStringLiteral("computer"),
                                                                     QStringLiteral("Gate PC"), QStringLiteral("GPC")));
        if (account == Account::confirmedTotp)
            env.addAuthenticator(email, session().currentAccessToken().value_or(QString()).toStdString());
        return email;
    }

    AuthWrapper *newGate() { return new AuthWrapper(AuthWrapper::Options{&env.clock, nullptr}); }

private slots:
    void initTestCase()
    {
        env.startSignedOut();
    }

    void init()
    {
        env.backend.server().testControl().clearAll();
        ShareIntentService::instance().shareInProgress = false;
        ShareIntentService::instance().pendingShareData.reset();
    }

    void decisions_data()
    {
        QTest::addColumn<Account>("account");
        QTest::addColumn<bool>("registered");
        QTest::addColumn<QString>("failing");   // an endpoint that answers 500, or empty
        QTest::addColumn<QString>("expected");   // empty: the two-factor page

        const QString none;
        const QString summary = QStringLiteral("POST /rest/v1/rpc/sud");
        const QString confirmation = QStringLiteral("GET /rest/v1/users");
        QTest::newRow("no user") << Account::none << false << none << "/login";
        QTest::newRow("unconfirmed") << Account::unconfirmed << false << none << "/email-confirmation";
        // The lookup of the confirmation fails: the gate stays closed.
        QTest::newRow("unconfirmed, lookup fails") << Account::unconfirmed << false << confirmation << "/email-confirmation";
        QTest::newRow("not registered, authenticator") << Account::confirmedTotp << false << none << "";
        QTest::newRow("not registered") << Account::confirmed << false << none << "/device-setup";
        QTest::newRow("registered") << Account::confirmed << true << none << "/dashboard";
        QTest::newRow("registered, authenticator") << Account::confirmedTotp << true << none << "/dashboard";
        QTest::newRow("summary unreadable") << Account::confirmedTotp << false << summary << "/device-setup";
    }

    void decisions()
    {
        QFETCH(Account, account);
        QFETCH(bool, registered);
        QFETCH(QString, failing);
        QFETCH(QString, expected);

        const QString email = prepare(account, registered);
        if (!failing.isEmpty())
            env.backend.server().testControl().setFault(failing.toStdString(), {500, R"({"message":"down"})"});

        AuthWrapper *gate = newGate();
        QStringList texts;
        connect(gate, &AuthWrapper::viewChanged, this, [&texts, gate] { texts << gate->statusText(); });
        QSignalSpy chosen(gate, &AuthWrapper::routeChosen);
        auto nav = gateNavigator(gate);
        if (account == Account::none)
            QVERIFY(gate->statusText().isEmpty());   // decided at once, nothing asked
        else
            QCOMPARE(gate->statusText(), l10n::t("client_custom.auth_wrapper.preparing_session"));

        if (expected.isEmpty()) {
            QTRY_VERIFY(qobject_cast<TwoFactorLoginScreen *>(nav->currentPage()));
            QCOMPARE(qobject_cast<TwoFactorLoginScreen *>(nav->currentPage())->email(), email);
            QVERIFY2(texts.contains(l10n::t("client_custom.auth_wrapper.checking_security")), qPrintable(texts.join('|')));
        } else {
            QTRY_COMPARE(nav->currentRouteName(), expected);
        }
        // The gate replaced itself and the way in under it: a back request
        // on the screen it chose reveals no way-in screen.
        QCOMPARE(nav->depth(), 1);
        const QString routed = nav->currentRouteName();
        const int choices = chosen.count();
        QVERIFY(choices <= 1);   // 0 when it decided inside its constructor
        // The re-decision of the replayed state has no gate left to run on.
        env.clock.advance(AuthWrapper::kRedecideDelayMs);
        QTest::qWait(0);
        QCOMPARE(nav->depth(), 1);
        QCOMPARE(nav->currentRouteName(), routed);
        QCOMPARE(chosen.count(), choices);
    }

    // Both reads of the registration check fail (the backend restarting, a
    // start before the network is up): a registered computer is led to the
    // registration, as every failed check is, and registering there keeps
    // the computer's one row, id and all.
    void aFailedCheckLeadsToARegistrationThatKeepsTheRow()
    {
        prepare(Account::confirmed, true);
        const auto row = awaitTask(DeviceService::instance().getDatabaseDeviceId());
        QVERIFY(row);
        DeviceService::clearRegistrationCheckCache();
        auto &control = env.backend.server().testControl();
        for (const char *endpoint : {"POST /rest/v1/rpc/dud", "GET /rest/v1/devices"})
            control.setFault(endpoint, {500, R"({"message":"restarting"})"});

        AuthWrapper *gate = newGate();
        auto nav = gateNavigator(gate, true);
        QTRY_COMPARE(nav->currentRouteName(), QStringLiteral("/device-setup"));
        control.clearAll();   // the backend is back
        auto *setup = qobject_cast<DeviceSetupScreen *>(nav->currentPage());
        QVERIFY(setup);
        QTRY_VERIFY(setup->state().deviceInfoLoaded());
        setup->nameField()->clear();
        QTest::keyClicks(setup->nameField(), "Gate PC again");
        QTest::keyClicks(setup->shortNameField(), "GPC");
        QTest::mouseClick(setup->continueButton(), Qt::LeftButton);
        QTRY_COMPARE(nav->currentRouteName(), QStringLiteral("/dashboard"));

        DeviceService::clearDeviceListCache();
        const DeviceList rows = awaitTask(DeviceService::getSharedDevicesData());
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].id, *row);
        QCOMPARE(rows[0].name.value_or(QString()), QStringLiteral("Gate PC again"));
        QCOMPARE(awaitTask(DeviceService::instance().getDatabaseDeviceId()), row);
    }

    void redecidesOnStateEvents()
    {
        prepare(Account::confirmed, true);
        // Without a navigator the gate stays, so its decisions can be counted.
        std::unique_ptr<AuthWrapper> gate(newGate());
        QSignalSpy decided(gate.get(), &AuthWrapper::decisionFinished);
        QSignalSpy chosen(gate.get(), &AuthWrapper::routeChosen);

        // The decision of the start.
        QTRY_COMPARE(chosen.count(), 1);
        QCOMPARE(chosen.at(0).at(0).toString(), QStringLiteral("/dashboard"));
        QTRY_COMPARE(decided.count(), 1);
        QVERIFY(gate->hasNavigated());

        // The replayed sign-in state decides again 500 ms later, without routing.
        env.clock.advance(AuthWrapper::kRedecideDelayMs - 1);
        QTest::qWait(0);
        QCOMPARE(decided.count(), 1);
        env.clock.advance(1);
        QTRY_COMPARE(decided.count(), 2);
        QCOMPARE(chosen.count(), 1);

        // A token refresh: one more decision, still no routing.
        awaitTask(session().client().auth().refreshSession());
        env.clock.advance(AuthWrapper::kRedecideDelayMs);
        QTRY_COMPARE(decided.count(), 3);
        QCOMPARE(chosen.count(), 1);

        // A sign-in lets the gate route again.
        const QString email = session().currentUser()->email();
        awaitTask(session().signInWithEmail(email, kPassword));
        QVERIFY(!gate->hasNavigated());
        QCOMPARE(decided.count(), 3);
        env.clock.advance(AuthWrapper::kRedecideDelayMs);
        QTRY_COMPARE(decided.count(), 4);
        QCOMPARE(chosen.count(), 2);

        // A state without a session resets the gate and decides nothing.
        awaitTask(session().signOut());
        QVERIFY(!gate->hasNavigated());
        QVERIFY(!gate->isLoading());
        QVERIFY(!gate->hasRegisteredDevice());
        QVERIFY(!gate->autoLoginAttempted());
        QVERIFY(gate->statusText().isEmpty());
        env.clock.advance(10 * AuthWrapper::kRedecideDelayMs);
        QTest::qWait(0);
        QCOMPARE(decided.count(), 4);
        QCOMPARE(chosen.count(), 2);
    }

    void sharedContentTakesOver()
    {
        prepare(Account::confirmed, false);
        ShareIntentService &share = ShareIntentService::instance();
        share.deferNavigation = true;
        share.pendingShareData = QVariantMap{{QStringLiteral("text"), QStringLiteral("shared words")},
                                             {QStringLiteral("files"), QVariant()},
                                             {QStringLiteral("app"), QStringLiteral("Notes")},
                                             {QStringLiteral("fromShareSheet"), true}};
        AuthWrapper *gate = newGate();
        QSignalSpy decided(gate, &AuthWrapper::decisionFinished);
        auto nav = gateNavigator(gate);

        QTRY_COMPARE(nav->routeNames(), (QStringList{QStringLiteral("/login"), QStringLiteral("/auth"), QStringLiteral("/quick-share")}));
        QVERIFY(!share.deferNavigation);
        QVERIFY(gate->handlingShareIntent());
        QCOMPARE(nav->currentArguments().value(QStringLiteral("text")).toString(), QStringLiteral("shared words"));
        // The decision finishes beneath the quick-share page without routing.
        QTRY_COMPARE(decided.count(), 1);
        env.clock.advance(AuthWrapper::kRedecideDelayMs);
        QTRY_COMPARE(decided.count(), 2);
        QCOMPARE(nav->routeNames(), (QStringList{QStringLiteral("/login"), QStringLiteral("/auth"), QStringLiteral("/quick-share")}));

        // Signing out clears the share flags the gate holds.
        awaitTask(session().signOut());
        QVERIFY(!share.shareInProgress);
        QVERIFY(!gate->handlingShareIntent());
    }

    void sessionServiceNotStarted()
    {
        // A second service that was never initialised: the bare progress view.
        SupabaseService idle(env.sessionOptions(env.newStoreFile()));
        AuthWrapper gate(AuthWrapper::Options{&env.clock, &idle});
        QSignalSpy chosen(&gate, &AuthWrapper::routeChosen);
        QVERIFY(!gate.isLoading());
        QVERIFY(gate.autoLoginAttempted());
        QVERIFY(gate.statusText().isEmpty());
        env.clock.advance(AuthWrapper::kRedecideDelayMs);
        QTest::qWait(20);
        QCOMPARE(chosen.count(), 0);
    }
};

QTEST_MAIN(TestAuthGate)
#include "tst_auth_gate.moc"
