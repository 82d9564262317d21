// The sign-in screen against the local backend: each way a password sign-in
// fails shows its worded banner and is written to the diagnostic log without
// the password; a good sign-in hands over to the gate; an incomplete form
// sends nothing.

#include "velmora_test/await_task.h"
#include "app/ui/app_theme.h"
#include "platform/l10n/localization.h"
#include "signin_test_support.h"
#include "platform/ui/navigator.h"
#include "platform/ui/placeholder_view.h"
#include "app/ui/screens/login_screen.h"
#include "platform/ui/style.h"
#include "app/utils/explanation_log.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QToolButton>

using namespace velmora;
using namespace velmora::app;
using velmora::test_support::awaitTask;
using namespace signin_test;

namespace {

enum class Failure { wrongPassword, unconfirmed, networkDown, rateLimited };

QString readLog()
{
    flushExplanationLog();
    QFile file(explanationLogPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// The sign-in screen as the route "/login" of a navigator whose "/auth" is a
// plain page, shown in a window of its own.
struct Screen {
    ui::Navigator nav;
    QPointer<LoginScreen> page;

    Screen(velmora::Clock *clock, SupabaseService *session)
    {
        nav.setRoutes({{QStringLiteral("/auth"), [](const QVariantMap &) -> QWidget * {
                            return new ui::PlaceholderView(QStringLiteral("/auth"), QStringLiteral("/auth"));
                        }}});
        page = new LoginScreen(LoginScreen::Options{clock, session});
        nav.push(page, QStringLiteral("/login"));
        nav.resize(1280, 800);
        nav.show();
    }

    template <typename T>
    T *child(const char *name) const
    {
        T *found = page->findChild<T *>(QString::fromLatin1(name));
        if (!found)
            qFatal("no %s on the sign-in screen", name);
        return found;
    }

    void fill(const QString &email, const QString &password)
    {
        QTest::keyClicks(child<QLineEdit>("loginEmail"), email);
        QTest::keyClicks(child<QLineEdit>("loginPassword"), password);
    }

    void pressSignIn()
    {
        auto *button = child<QPushButton>("loginButton");
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    }

    bool bannerShown() const { return !child<QWidget>("loginErrorBanner")->isHidden(); }
    QString bannerText() const { return child<QLabel>("loginErrorText")->text(); }
};

} // namespace

class TestLoginScreen : public QObject {
    Q_OBJECT

    Environment env;
    SupabaseService &session() { return SupabaseService::instance(); }

    // A backend that refuses password sign-ins of unconfirmed addresses, as
    // the hosted platform does by default, and a session service of its own.
    velmora::server::testing::BackendFixture strictBackend;
    std::unique_ptr<SupabaseService> strictSession;
    // A session service whose backend address answers nothing.
    std::unique_ptr<SupabaseService> offlineSession;

    void signOutIfSignedIn()
    {
        if (session().currentUser())
            awaitTask(session().signOut());
    }

private slots:
    void initTestCase()
    {
        l10n::Localization::instance().initialize();
        l10n::Localization::instance().setLocale(QStringLiteral("en"));
        ui::Style::instance().apply(buildLightTheme());
        env.start();
        env.newComputer();
        env.useProcessServices(env.newStoreFile());
        awaitTask(session().initialize());

        strictBackend.start([](velmora::server::ServerOptions &o) {
            o.quiet = true;
            o.allowUnverifiedEmailSignIns = false;
        });
        SupabaseServiceOptions strict = env.sessionOptions(env.newStoreFile());
        strict.projectUrl = QUrl(q(strictBackend.url()));
        strict.anonKey = q(strictBackend.anonKey());
        strictSession = std::make_unique<SupabaseService>(strict);
        awaitTask(strictSession->initialize());

        // A port that was just free: nothing listens there any more.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 closedPort = probe.serverPort();
        probe.close();
        SupabaseServiceOptions offline = env.sessionOptions(env.newStoreFile());
        offline.projectUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort));
        offlineSession = std::make_unique<SupabaseService>(offline);
        awaitTask(offlineSession->initialize());
    }

    void init()
    {
        env.backend.server().testControl().clearAll();
        signOutIfSignedIn();
        flushExplanationLog();
        QFile::remove(explanationLogPath());
    }

    void failedSignInShowsItsBanner_data()
    {
        QTest::addColumn<Failure>("failure");
        QTest::addColumn<QString>("bannerKey");
        QTest::addColumn<QString>("failedEntry");   // the start of the "LOGIN FAILED" entry

        QTest::newRow("wrong password") << Failure::wrongPassword << "client_custom.login.invalid_credentials"
                                        << "LOGIN FAILED - AuthException caught: Invalid login credentials, statusCode=400";
        QTest::newRow("unconfirmed address") << Failure::unconfirmed << "client_custom.login.email_not_confirmed"
                                             << "LOGIN FAILED - AuthException caught: Email not confirmed, statusCode=400";
        QTest::newRow("network down") << Failure::networkDown << "client_custom.login.network_error"
                                      << "LOGIN FAILED - AuthException caught: ";
        QTest::newRow("rate limited") << Failure::rateLimited << "client_custom.login.too_many_attempts"
                                      << "LOGIN FAILED - AuthException caught: Request rate limit reached, statusCode=429";
    }

    void failedSignInShowsItsBanner()
    {
        QFETCH(Failure, failure);
        QFETCH(QString, bannerKey);
        QFETCH(QString, failedEntry);

        SupabaseService *service = &session();
        QString email;
        // A password no other text of the log could contain by chance.
        QString password = QStringLiteral("Pw-") + QUuid::createUuid().toString(QUuid::Id128).left(12);
        switch (failure) {
        case Failure::wrongPassword:
            email = env.confirmedAccount("banner");
            break;
        case Failure::unconfirmed: {
            service = strictSession.get();
            email = q(strictBackend.uniqueEmail("banner"));
            const auto signedUp = strictBackend.http().postJson(
                "/auth/v1/signup", {{"email", s(email)}, {"password", s(password)}}, strictBackend.headers());
            QCOMPARE(signedUp.status, 200);
            QVERIFY(!signedUp.json().contains("access_token"));
            break;
        }
        case Failure::networkDown:
            service = offlineSession.get();
            email = QStringLiteral("nobody@example.com");
            break;
        case Failure::rateLimited:
            email = env.confirmedAccount("banner");
            password = kPassword;
            env.backend.server().testControl().setFault(
                "POST /auth/v1/token",
                {429, R"({"code":429,"error_code":"over_request_rate_limit","msg":"Request rate limit reached"})"});
            break;
        }

        Screen screen(&env.clock, service);
        QSignalSpy finished(screen.page, &LoginScreen::signInFinished);
        screen.fill(email, password);
        screen.pressSignIn();
        QVERIFY(screen.page->isLoading());
        QVERIFY(!screen.child<QPushButton>("loginButton")->isEnabled());
        QVERIFY(finished.wait(20000));

        const QString expected = l10n::t(bannerKey.toLatin1().constData());
        QVERIFY(expected != bannerKey);
        QVERIFY2(screen.page->errorMessage() == std::optional<QString>(expected), qPrintable(readLog()));
        QVERIFY(screen.bannerShown());
        QCOMPARE(screen.bannerText(), expected);
        QVERIFY(!screen.page->isLoading());
        QVERIFY(screen.child<QPushButton>("loginButton")->isEnabled());
        QCOMPARE(screen.nav.currentRouteName(), QStringLiteral("/login"));
        QVERIFY(!service->currentUser());

        const QString log = readLog();
        const QStringList entries{QStringLiteral("] LOGIN ATTEMPT STARTED - Email: ") + email + QLatin1Char('\n'),
                                  QStringLiteral("] CALLING SupabaseService.signInWithEmail...\n"),
                                  QStringLiteral("] ") + failedEntry,
                                  QStringLiteral("] LOGIN ERROR DETAILS: AuthException: message=")};
        qsizetype at = 0;
        for (const QString &entry : entries) {
            const qsizetype found = log.indexOf(entry, at);
            QVERIFY2(found >= 0, qPrintable(QStringLiteral("missing or out of order: ") + entry + QStringLiteral("\n") + log));
            at = found + entry.size();
        }
        QCOMPARE(log.contains(QStringLiteral("] NETWORK ERROR DETECTED - Original message: ")),
                 failure == Failure::networkDown);
        QVERIFY(!log.contains(QStringLiteral("Supabase response received")));
        QVERIFY2(!log.contains(password), qPrintable(log));

        // The banner's close button hides it.
        auto *close = screen.child<QToolButton>("loginErrorClose");
        QTest::mouseClick(close, Qt::LeftButton, {}, close->rect().center());
        QVERIFY(!screen.bannerShown());
        QVERIFY(!screen.page->errorMessage());

        // A new attempt starts with the banner cleared.
        screen.pressSignIn();
        QVERIFY(!screen.bannerShown());
        QVERIFY(finished.wait(20000));
        QVERIFY(screen.bannerShown());
        QCOMPARE(screen.bannerText(), expected);
    }

    void goodSignInHandsOverToTheGate()
    {
        const QString email = env.confirmedAccount("good");
        Screen screen(&env.clock, &session());
        screen.fill(email, kPassword);
        screen.pressSignIn();
        QTRY_COMPARE_WITH_TIMEOUT(screen.nav.currentRouteName(), QStringLiteral("/auth"), 20000);
        QCOMPARE(screen.nav.depth(), 1);
        QVERIFY(session().currentUser());
        QCOMPARE(session().currentUser()->email(), email);

        const QString log = readLog();
        QVERIFY2(log.contains(QStringLiteral("] Supabase response received - session: true, user: true\n")), qPrintable(log));
        QVERIFY(!log.contains(QStringLiteral("LOGIN FAILED")));
        QVERIFY(!log.contains(kPassword));
    }

    void unconfirmedAddressWithASessionAsksToConfirm()
    {
        // This backend signs unconfirmed addresses in: the screen asks for the
        // confirmation, and its listener still hands the session to the gate.
        const QString email = env.unconfirmedAccount("unconfirmed");
        Screen screen(&env.clock, &session());
        QSignalSpy finished(screen.page, &LoginScreen::signInFinished);
        screen.fill(email, kPassword);
        screen.pressSignIn();
        QVERIFY(finished.wait(20000));
        QCOMPARE(screen.page->errorMessage(), std::optional<QString>(l10n::t("client_custom.login.check_email_confirm")));
        QTRY_COMPARE(screen.nav.currentRouteName(), QStringLiteral("/auth"));
        QVERIFY(!readLog().contains(kPassword));
    }

    void blankPasswordIsSentAsTyped()
    {
        // Blanks pass the password rule and reach the backend untrimmed: it
        // answers wrong credentials, not a missing password.
        const QString email = env.confirmedAccount("blanks");
        Screen screen(&env.clock, &session());
        QSignalSpy finished(screen.page, &LoginScreen::signInFinished);
        screen.fill(email, QStringLiteral("   "));
        screen.pressSignIn();
        QVERIFY(finished.wait(20000));
        QCOMPARE(screen.bannerText(), l10n::t("client_custom.login.invalid_credentials"));
        QVERIFY(screen.child<QLabel>("loginPasswordError")->isHidden());
    }

    void incompleteFormSendsNothing()
    {
        Screen screen(&env.clock, &session());
        screen.pressSignIn();
        QCOMPARE(screen.child<QLabel>("loginEmailError")->text(), l10n::t("auth.login.enterEmail"));
        QCOMPARE(screen.child<QLabel>("loginPasswordError")->text(), l10n::t("auth.login.enterPassword"));
        QVERIFY(!screen.child<QLabel>("loginEmailError")->isHidden());
        QVERIFY(!screen.child<QLabel>("loginPasswordError")->isHidden());
        QVERIFY(!screen.page->isLoading());

        // Enter in a field does not submit a complete form either.
        const QString email = env.confirmedAccount("enter");
        screen.fill(email, kPassword);
        QTest::keyClick(screen.child<QLineEdit>("loginPassword"), Qt::Key_Return);
        QTest::keyClick(screen.child<QLineEdit>("loginEmail"), Qt::Key_Enter);
        QTest::qWait(50);
        QVERIFY(!screen.page->isLoading());
        QVERIFY(!session().currentUser());
        QCOMPARE(screen.nav.currentRouteName(), QStringLiteral("/login"));
        QVERIFY2(readLog().isEmpty(), qPrintable(readLog()));
    }
};

QTEST_MAIN(TestLoginScreen)
#include "tst_login_screen.moc"
