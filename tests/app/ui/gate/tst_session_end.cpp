// A session the server ends while the program shows signed-in pages: the
// next refused call ends the local session, every signed-in page and dialog
// goes, and the sign-in screen says that the session ended. Against the local
// backend, with the program's session and a second one of the same account.

#include "velmora_test/await_task.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "signin_test_support.h"
#include "platform/ui/navigator.h"
#include "platform/ui/placeholder_view.h"
#include "app/services/transfer_service.h"
#include "app/ui/screens/login_screen.h"
#include "app/ui/velmora_app.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTest>

using namespace velmora;
using namespace velmora::app;
using velmora::test_support::awaitTask;
using namespace signin_test;

namespace {

enum class Ending { secondFactorElsewhere, signedOutEverywhere };

} // namespace

class TestSessionEnd : public QObject {
    Q_OBJECT

    Environment env;
    SupabaseService &session() { return SupabaseService::instance(); }

private slots:
    void initTestCase()
    {
        env.startSignedOut();
    }

    void cleanup()
    {
        if (session().currentUser())
            awaitTask(session().signOut());
    }

    void endedSessionLandsOnTheSignInScreen_data()
    {
        QTest::addColumn<Ending>("ending");
        QTest::newRow("second factor elsewhere") << Ending::secondFactorElsewhere;
        QTest::newRow("signed out everywhere") << Ending::signedOutEverywhere;
    }

    void endedSessionLandsOnTheSignInScreen()
    {
        QFETCH(Ending, ending);
        const QString email = env.confirmedAccount("ended");
        awaitTask(session().signInWithEmail(email, kPassword));
        // A registered computer: the gate does not ask it for the second factor.
        awaitTask(DeviceService::instance().registerCurrentDevice(QColor(0xFF2196F3), QStringLiteral("computer"),
                                                                 QStringLiteral("Desk"), QStringLiteral("D")));

        VelmoraApp app;
        app.resize(1000, 700);
        app.show();
        ui::Navigator *nav = app.navigator();
        nav->push(new ui::PlaceholderView(QStringLiteral("Dashboard"), QStringLiteral("/dashboard")), QStringLiteral("/dashboard"));
        QPointer<dialogs::ModalDialog> dialog = dialogs::ModalDialog::open(nav->currentPage(), new QLabel(QStringLiteral("details")));
        QVERIFY(!dialog->isClosed());

        // Another computer of the account ends this one's session.
        if (ending == Ending::secondFactorElsewhere) {
            env.addAuthenticator(email);
        } else {
            const auto other = env.backend.signIn(s(email), s(kPassword));
            QCOMPARE(env.backend.http().request("POST", "/auth/v1/logout?scope=global", {}, env.backend.headers(other["access_token"])).status, 204);
        }
        QCOMPARE(nav->currentRouteName(), QStringLiteral("/dashboard"));

        // The next call of any page is refused: no empty dashboard is left.
        try {
            awaitTask(TransferService::fetchTransactionsWithUsage(10, 0));
        } catch (const std::exception &) {
        }
        QTRY_COMPARE(nav->currentRouteName(), QStringLiteral("/login"));
        QCOMPARE(nav->depth(), 1);
        QVERIFY(!session().currentUser());
        QTRY_VERIFY(dialog.isNull() || dialog->isClosed());
        auto *login = qobject_cast<LoginScreen *>(nav->currentPage());
        QVERIFY(login);
        QCOMPARE(login->errorMessage().value_or(QString()), l10n::t("client_custom.login.session_ended"));
        QCOMPARE(login->findChild<QLabel *>(QStringLiteral("loginErrorText"))->text(), l10n::t("client_custom.login.session_ended"));
        QVERIFY(login->findChild<QWidget *>(QStringLiteral("loginErrorBanner"))->isVisibleTo(login));
    }

    void ownSignOutShowsNoSessionEndNotice()
    {
        const QString email = env.confirmedAccount("own");
        awaitTask(session().signInWithEmail(email, kPassword));
        VelmoraApp app;
        ui::Navigator *nav = app.navigator();
        nav->push(new ui::PlaceholderView(QStringLiteral("Dashboard"), QStringLiteral("/dashboard")), QStringLiteral("/dashboard"));
        awaitTask(session().signOut());
        QTest::qWait(0);
        QCOMPARE(nav->currentRouteName(), QStringLiteral("/dashboard"));
    }
};

QTEST_MAIN(TestSessionEnd)
#include "tst_session_end.moc"
