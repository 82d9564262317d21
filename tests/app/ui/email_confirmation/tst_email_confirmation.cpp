// The e-mail confirmation screen against the local backend started
// in-process, with a manual clock for its checks and animations.

#include "../../services/otp/otp_test_support.h"

#include "platform/l10n/localization.h"
#include "platform/ui/navigator.h"
#include "app/ui/screens/email_confirmation_screen.h"
#include "app/ui/screens/login_screen.h"
#include "platform/ui/snack_bars.h"

#include <QPushButton>
#include <QSignalSpy>

using namespace velmora::app;
using namespace otp_test;
using velmora::l10n::t;

class TstEmailConfirmation : public QObject {
    Q_OBJECT

    Environment env;

    struct Opened {
        std::unique_ptr<SupabaseService> session;
        std::unique_ptr<velmora::ui::Navigator> nav;
        std::unique_ptr<velmora::ui::SnackBars> bars;
        EmailConfirmationScreen *screen = nullptr;
        QString email;
        int authPages = 0;
        EmailConfirmationScreenState &state() { return screen->state(); }
        QString top() const { return nav->stack().back().name; }
    };

    std::unique_ptr<Opened> open(bool confirmed)
    {
        auto o = std::make_unique<Opened>();
        o->session = std::make_unique<SupabaseService>(env.sessionOptions());
        o->email = env.signInNewAccount(*o->session, confirmed);
        o->nav = std::make_unique<velmora::ui::Navigator>();
        o->bars = std::make_unique<velmora::ui::SnackBars>(o->nav.get(), env.clock);
        Opened *raw = o.get();
        o->nav->addRoute(QStringLiteral("/auth"), [raw](const QVariantMap &) {
            ++raw->authPages;
            return new QWidget;
        });
        // The real sign-in screen: it hands a signed-in state it sees over to
        // the gate.
        o->nav->addRoute(QStringLiteral("/login"), [raw, this](const QVariantMap &) {
            return new LoginScreen(LoginScreen::Options{&env.clock, raw->session.get()});
        });
        o->nav->addRoute(QStringLiteral("/email-confirmation"), [raw, this](const QVariantMap &) {
            raw->screen = new EmailConfirmationScreen(QString(), EmailConfirmationScreen::Options{&env.clock, raw->session.get()});
            return raw->screen;
        });
        o->nav->pushReplacementNamed(QStringLiteral("/email-confirmation"));
        o->nav->resize(500, 800);
        o->nav->show();
        return o;
    }

private slots:
    void initTestCase()
    {
        env.start();
        velmora::l10n::Localization::instance().initialize(QLocale(QLocale::English));
    }

    void aConfirmationThroughTheMailLinkIsSeenWithinOnePoll()
    {
        auto o = open(false);
        QVERIFY(!o->state().isConfirmed());
        QCOMPARE(o->state().confirmationAddress(), o->email);   // the route passes no address

        env.clock.advance(2000);   // one poll while still unconfirmed
        QSignalSpy firstCheck(&o->state(), SIGNAL(checkFinished()));
        QVERIFY(firstCheck.count() == 1 || firstCheck.wait(velmora::test_support::kWaitMs));
        QVERIFY(!o->state().isConfirmed());

        env.confirmThroughMailLink(s(o->email));
        QVERIFY(!o->session->currentUser()->emailConfirmedAt());   // the held session does not know yet
        QSignalSpy check(&o->state(), SIGNAL(checkFinished()));
        env.clock.advance(2000);
        QVERIFY(check.count() == 1 || check.wait(velmora::test_support::kWaitMs));
        QVERIFY(o->state().isConfirmed());
        QVERIFY(!o->state().resendButton()->isVisibleTo(o->screen));

        env.clock.advance(800 + 1499);
        QCOMPARE(o->authPages, 0);
        env.clock.advance(1);
        QCOMPARE(o->authPages, 1);
        QCOMPARE(o->top(), QStringLiteral("/auth"));
        env.clock.advance(10000);
        QCOMPARE(o->authPages, 1);
    }

    // The server is asked every 2 s in the first minute, every 10 s after
    // it, and not at all while the window is hidden (to the tray); a
    // confirmation made meanwhile is seen the moment the window is shown.
    void checksSlowDownAndStopWhileHidden()
    {
        auto o = open(false);
        for (int i = 1; i <= 30; ++i) {
            QSignalSpy check(&o->state(), SIGNAL(checkFinished()));
            env.clock.advance(2000);
            QVERIFY2(o->state().isChecking(), qPrintable(QString::number(i)));
            QVERIFY(check.wait(velmora::test_support::kWaitMs));
        }
        // A minute has passed: the next check comes 10 s after the last.
        env.clock.advance(9999);
        QVERIFY(!o->state().isChecking());
        QSignalSpy slow(&o->state(), SIGNAL(checkFinished()));
        env.clock.advance(1);
        QVERIFY(o->state().isChecking());
        QVERIFY(slow.wait(velmora::test_support::kWaitMs));

        o->nav->hide();
        env.confirmThroughMailLink(s(o->email));
        env.clock.advance(120000);
        QVERIFY(!o->state().isChecking());
        QVERIFY(!o->state().isConfirmed());

        QSignalSpy shown(&o->state(), SIGNAL(checkFinished()));
        o->nav->show();
        QVERIFY(o->state().isChecking());
        QVERIFY(shown.wait(velmora::test_support::kWaitMs));
        QVERIFY(o->state().isConfirmed());
    }

    void aUserConfirmedBeforeOpeningGoesOnAtOnce()
    {
        auto o = open(true);
        QVERIFY(o->state().isConfirmed());
        env.clock.advance(2299);
        QCOMPARE(o->authPages, 0);
        env.clock.advance(1);
        QCOMPARE(o->authPages, 1);
    }

    void leavingLandsOnASignInScreenThatStays_data()
    {
        QTest::addColumn<bool>("viaSignOut");
        QTest::newRow("back") << false;
        QTest::newRow("sign out") << true;
    }
    void leavingLandsOnASignInScreenThatStays()
    {
        QFETCH(bool, viaSignOut);
        auto o = open(false);
        QVERIFY(o->state().signOutButton()->isVisibleTo(o->screen));
        QSignalSpy left(&o->state(), SIGNAL(leftForSignIn()));
        QTest::mouseClick(viaSignOut ? o->state().signOutButton() : o->state().backButton(), Qt::LeftButton);
        QVERIFY(left.count() == 1 || left.wait(velmora::test_support::kWaitMs));
        QCOMPARE(o->top(), QStringLiteral("/login"));
        QVERIFY(qobject_cast<LoginScreen *>(o->nav->currentPage()));
        // The account is signed out: nothing for the sign-in screen to replay.
        QVERIFY(!o->session->currentUser());

        // Neither the sign-in screen nor a late check of this screen moves on.
        env.confirmThroughMailLink(s(o->email));
        env.clock.advance(10000);
        QCoreApplication::processEvents();
        QCOMPARE(o->top(), QStringLiteral("/login"));
        QCOMPARE(o->nav->depth(), 1);
        QCOMPARE(o->authPages, 0);

        // From there another account signs in and goes on to the gate.
        const QString other = env.signInNewAccount(*o->session, true);
        QVERIFY(other != o->email);
        QTRY_COMPARE(o->authPages, 1);
        QCOMPARE(o->top(), QStringLiteral("/auth"));
    }

    void resendMailsTheConfirmationAgain()
    {
        auto o = open(false);
        const int before = env.mailsTo(o->email);
        QSignalSpy done(&o->state(), SIGNAL(resendFinished()));
        QTest::mouseClick(o->state().resendButton(), Qt::LeftButton);
        QVERIFY(o->state().isResending());
        QVERIFY(!o->state().resendButton()->isEnabled());
        QVERIFY(done.wait(velmora::test_support::kWaitMs));
        QVERIFY(!o->state().isResending());
        QVERIFY(o->state().resendButton()->isEnabled());
        QCOMPARE(env.mailsTo(o->email), before + 1);
        QCOMPARE(o->bars->currentText(), t("client_custom.confirm_email.email_sent"));
    }
};

QTEST_MAIN(TstEmailConfirmation)
#include "tst_email_confirmation.moc"
