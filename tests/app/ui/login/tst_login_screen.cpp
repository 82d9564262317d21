// The sign-in screen against the local backend: each way a password sign-in
// fails shows its worded banner and is written to the diagnostic log without
// the password; a good sign-in hands over to the gate; an incomplete form
// sends nothing, and Enter in a field sends nothing either: only the button
// signs in.

#include "velmora_test/await_task.h"
#include "app/ui/app_theme.h"
#include "app/providers/theme_provider.h"
#include "platform/l10n/localization.h"
#include "fake_browser.h"
#include "signin_test_support.h"
#include "platform/signin/browser_opener.h"
#include "platform/ui/navigator.h"
#include "platform/ui/placeholder_view.h"
#include "app/ui/screens/login_screen.h"
#include "platform/ui/style.h"
#include "app/utils/explanation_log.h"
#include "velmora_test/look_directions.h"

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

// Flushes first so entries the screen has just written are in the file. A file that can't be
// opened reads as an empty string, so tests that expect nothing written pass whether init's
// removed file was recreated or not.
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
    // Routes are set before the login page is pushed, so navigating away from "/login" can find
    // "/auth".
    ui::Navigator nav;
    // A QPointer, so it reads as null rather than dangling if the screen widget is destroyed while
    // the struct lives.
    QPointer<LoginScreen> page;
    // How many times a gate page was opened.
    int gatePages = 0;

    // The "/auth" factory counts each gate page it builds, which lets
    // browserSignInOpensTheGateOnce catch a second hand-over. Resizing and showing gives the
    // widgets real geometry, which the mouse clicks at button centres and the mapTo position
    // checks rely on.
    Screen(velmora::Clock *clock, SupabaseService *session)
    {
        nav.setRoutes({{QStringLiteral("/auth"), [this](const QVariantMap &) -> QWidget * {
                            ++gatePages;
                            return new ui::PlaceholderView(QStringLiteral("/auth"), QStringLiteral("/auth"));
                        }}});
        page = new LoginScreen(LoginScreen::Options{clock, session});
        nav.push(page, QStringLiteral("/login"));
        nav.resize(1280, 800);
        nav.show();
    }

    // Looks the widget up by object name below the page. qFatal ends the whole run at once, so a
    // renamed or missing widget can't be used as a null pointer further down.
    template <typename T>
    T *child(const char *name) const
    {
        T *found = page->findChild<T *>(QString::fromLatin1(name));
        if (!found)
            qFatal("no %s on the sign-in screen", name);
        return found;
    }

    // keyClicks types one character at a time, so the screen's per-keystroke handling runs as for
    // a user. An empty QString types nothing, which is how tests leave a field blank.
    void fill(const QString &email, const QString &password)
    {
        QTest::keyClicks(child<QLineEdit>("loginEmail"), email);
        QTest::keyClicks(child<QLineEdit>("loginPassword"), password);
    }

    // Clicking at the centre of the button's own rect makes the click land inside it, whatever the
    // layout.
    void press(const char *name)
    {
        auto *button = child<QPushButton>(name);
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    }
    void pressSignIn() { press("loginButton"); }

    // Each of the three buttons: its label while idle, empty while it shows
    // its progress ring.
    struct ButtonState {
        QString text;
        bool enabled;
        bool operator==(const ButtonState &) const = default;
    };
    // Always lists the sign-in, Google and Apple buttons in that order. The lists compare with ==,
    // so a test checks all three at once against a captured idle or busy list.
    QList<ButtonState> buttons() const
    {
        QList<ButtonState> states;
        for (const char *name : {"loginButton", "loginGoogle", "loginApple"}) {
            auto *button = child<QPushButton>(name);
            states.append({button->text(), button->isEnabled()});
        }
        return states;
    }

    // Uses isHidden, the widget's own hidden flag, so the answer doesn't depend on whether the
    // window is mapped.
    bool bannerShown() const { return !child<QWidget>("loginErrorBanner")->isHidden(); }
    QString bannerText() const { return child<QLabel>("loginErrorText")->text(); }
};

} // namespace

// Most tests share env's backend and the app-wide session. The strict backend and the offline
// service serve only the unconfirmed and network-down rows of the banner test.
class TestLoginScreen : public QObject {
    Q_OBJECT

    Environment env;
    SupabaseService &session() { return SupabaseService::instance(); }

    // A backend that refuses password sign-ins of unconfirmed addresses, as
    // the hosted platform does by default, and a session service of its own.
    velmora::server::testing::BackendFixture strictBackend;
    // Built on its own store file, so its stored session can't mix with the shared service's.
    std::unique_ptr<SupabaseService> strictSession;
    // A session service whose backend address answers nothing.
    std::unique_ptr<SupabaseService> offlineSession;

    // Signs out only when a user is present, so resetting an already signed-out session sends
    // nothing.
    void signOutIfSignedIn()
    {
        if (session().currentUser())
            awaitTask(session().signOut());
    }

private slots:
    // Runs once before all tests. The style is applied before any screen is built. Both extra
    // services are initialised here, and awaited, before any test hands them to a screen.
    void initTestCase()
    {
        ui::Style::instance().apply(buildLightTheme());
        env.startSignedOut();

        // With unverified sign-ins refused, a correct password for an unconfirmed address gets the
        // "Email not confirmed" reply the unconfirmed row expects.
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
        // Port 0 lets the system pick a free port. Closing the probe leaves that port with no
        // listener.
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 closedPort = probe.serverPort();
        probe.close();
        SupabaseServiceOptions offline = env.sessionOptions(env.newStoreFile());
        offline.projectUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort));
        offlineSession = std::make_unique<SupabaseService>(offline);
        awaitTask(offlineSession->initialize());
    }

    // The fake openers capture a FakeBrowser or counter on the test's stack by reference.
    // Installing an empty opener stops a later sign-in from calling into a dead frame.
    void cleanup()
    {
        signin::BrowserOpener::install({});
    }

    // Clears every backend control, such as the 429 reply the rate-limited row installs, and signs
    // out before the next test. The log is flushed before the file is removed, so buffered entries
    // from the last test can't land in the new file. Each test then reads only its own entries.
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
        // The network-down row gives only the common prefix: the message after it comes from the
        // network layer, not from a backend reply.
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

    // Per row, makes one password sign-in fail in a known way. It checks the screen's state and
    // banner, then the log's order and contents. It then checks that the banner closes, comes back
    // on a second attempt, and is reworded when the language changes.
    void failedSignInShowsItsBanner()
    {
        QFETCH(Failure, failure);
        QFETCH(QString, bannerKey);
        QFETCH(QString, failedEntry);

        SupabaseService *service = &session();
        QString email;
        // A password no other text of the log could contain by chance.
        QString password = QStringLiteral("Pw-") + QUuid::createUuid().toString(QUuid::Id128).left(12);
        // Each case picks the service, address and password that cause only its failure. The
        // rate-limited row uses the right password, so only the injected 429 on the token endpoint
        // can make it fail.
        switch (failure) {
        case Failure::wrongPassword:
            email = env.confirmedAccount("banner");
            break;
        case Failure::unconfirmed: {
            service = strictSession.get();
            email = q(strictBackend.uniqueEmail("banner"));
            // Signs the address up directly with this row's password, so the credentials are
            // correct and only the missing confirmation is refused.
            const auto signedUp = strictBackend.http().postJson(
                "/auth/v1/signup", {{"email", s(email)}, {"password", s(password)}}, strictBackend.headers());
            QCOMPARE(signedUp.status, 200);
            // No access_token in the reply means no session was issued, so the address really is
            // unconfirmed.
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
        // Checked straight after the click, before the spy's wait runs the event loop that
        // delivers the reply.
        QVERIFY(screen.page->isLoading());
        QVERIFY(!screen.child<QPushButton>("loginButton")->isEnabled());
        QVERIFY(finished.wait(20000));

        // The banner key must resolve to wording that differs from the key itself. Otherwise a
        // banner showing the raw key would pass.
        const QString expected = l10n::t(bannerKey.toLatin1().constData());
        QVERIFY(expected != bannerKey);
        // On failure, the log is printed to help tell which path the screen took.
        QVERIFY2(screen.page->errorMessage() == std::optional<QString>(expected), qPrintable(readLog()));
        QVERIFY(screen.bannerShown());
        QCOMPARE(screen.bannerText(), expected);
        QVERIFY(!screen.page->isLoading());
        QVERIFY(screen.child<QPushButton>("loginButton")->isEnabled());
        QCOMPARE(screen.nav.currentRouteName(), QStringLiteral("/login"));
        QVERIFY(!service->currentUser());

        const QString log = readLog();
        // The leading "] " anchors each text to the start of an entry's message. Entries need not
        // be adjacent, only in this order.
        const QStringList entries{QStringLiteral("] LOGIN ATTEMPT STARTED - Email: ") + email + QLatin1Char('\n'),
                                  QStringLiteral("] CALLING SupabaseService.signInWithEmail...\n"),
                                  QStringLiteral("] ") + failedEntry,
                                  QStringLiteral("] LOGIN ERROR DETAILS: AuthException: message=")};
        // Each search starts where the previous match ended, so order is enforced. If "CALLING"
        // were written before "ATTEMPT STARTED", the second search would begin past it and fail.
        qsizetype at = 0;
        for (const QString &entry : entries) {
            const qsizetype found = log.indexOf(entry, at);
            QVERIFY2(found >= 0, qPrintable(QStringLiteral("missing or out of order: ") + entry + QStringLiteral("\n") + log));
            at = found + entry.size();
        }
        // The network entry must appear for the network-down row and for no other.
        QCOMPARE(log.contains(QStringLiteral("] NETWORK ERROR DETECTED - Original message: ")),
                 failure == Failure::networkDown);
        QVERIFY(!log.contains(QStringLiteral("Supabase response received")));
        // For the random passwords, any match means the password was logged. The rate-limited row
        // uses kPassword, and the same check covers it.
        QVERIFY2(!log.contains(password), qPrintable(log));

        // The banner's close button hides it.
        auto *close = screen.child<QToolButton>("loginErrorClose");
        QTest::mouseClick(close, Qt::LeftButton, {}, close->rect().center());
        QVERIFY(!screen.bannerShown());
        // Closing clears the held message too, not just the banner's visibility.
        QVERIFY(!screen.page->errorMessage());

        // A new attempt starts with the banner cleared.
        screen.pressSignIn();
        QVERIFY(!screen.bannerShown());
        QVERIFY(finished.wait(20000));
        QVERIFY(screen.bannerShown());
        QCOMPARE(screen.bannerText(), expected);

        // A change of language words the banner again.
        using velmora::test_support::applyLook;
        // The guard restores light English even if a check below fails, so later tests see English
        // wording.
        auto restore = qScopeGuard([] { applyLook(false, QStringLiteral("en")); });
        applyLook(false, QStringLiteral("de"));
        const QString german = l10n::t(bannerKey.toLatin1().constData());
        // German must differ from English; otherwise the rewording check would pass without any
        // change.
        QVERIFY(german != expected);
        QCOMPARE(screen.bannerText(), german);
        QCOMPARE(screen.page->errorMessage(), std::optional<QString>(german));
    }

    // Told that the server ended the session, then switched to the other
    // theme and language: the screen shows what it shows when built in them,
    // the banner's line included, and keeps what was typed.
    void switchedScreenLooksAsBuilt_data()
    {
        velmora::test_support::addSwitchDirections();
    }

    void switchedScreenLooksAsBuilt()
    {
        // Comparing a screen switched after it was built with one built directly in the second
        // look catches parts that skip the switch.
        QFETCH(bool, darkFirst);
        using velmora::test_support::applyLook;
        auto restore = qScopeGuard([] { applyLook(false, QStringLiteral("en")); });
        // Both screens get the same state, so any difference left must come from the switch.
        const auto build = [this](Screen &screen) {
            screen.page->showSessionEnded();
            QTest::keyClicks(screen.child<QLineEdit>("loginEmail"), QStringLiteral("robin@example.com"));
        };

        velmora::test_support::applyFirstLook(darkFirst);
        Screen switched(&env.clock, &session());
        build(switched);
        const QString before = switched.bannerText();
        velmora::test_support::applySecondLook(darkFirst);
        // A changed banner line shows the language switch reached the banner.
        QVERIFY(switched.bannerText() != before);

        Screen fresh(&env.clock, &session());
        build(fresh);
        QString why;
        QVERIFY2(velmora::test_support::sameLook(switched.page, fresh.page, &why), qPrintable(why));
        QCOMPARE(switched.child<QLineEdit>("loginEmail")->text(), QStringLiteral("robin@example.com"));
    }

    void goodSignInHandsOverToTheGate()
    {
        const QString email = env.confirmedAccount("good");
        Screen screen(&env.clock, &session());
        screen.fill(email, kPassword);
        screen.pressSignIn();
        QTRY_COMPARE_WITH_TIMEOUT(screen.nav.currentRouteName(), QStringLiteral("/auth"), 20000);
        // Depth 1 means the gate replaced the sign-in page instead of being stacked on it.
        QCOMPARE(screen.nav.depth(), 1);
        QVERIFY(session().currentUser());
        QCOMPARE(session().currentUser()->email(), email);

        const QString log = readLog();
        // The response entry is written only on this success path; the failure test checks it is
        // absent.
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
        // QTRY, because the hand-over to the gate comes after signInFinished.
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
        // The hidden password error shows three blanks passed the screen's own check; the banner
        // shows the backend rejected them.
        QVERIFY(screen.child<QLabel>("loginPasswordError")->isHidden());
    }

    void providerButtonsDuringABrowserSignIn()
    {
        // A browser that opens the page and is then left alone.
        FakeBrowser browser;
        browser.action = FakeBrowser::Action::nothing;
        signin::BrowserOpener::install([&browser](QUrl url) -> QCoro::Task<bool> {
            browser.openUrl(url);
            co_return true;
        });
        Screen screen(&env.clock, &session());
        // Captured while idle, for comparing after the busy period ends.
        const QList<Screen::ButtonState> idle = screen.buttons();
        for (const auto &button : idle)
            QVERIFY(!button.text.isEmpty() && button.enabled);
        QSignalSpy finished(screen.page, &LoginScreen::signInFinished);

        screen.press("loginGoogle");
        QTRY_COMPARE_WITH_TIMEOUT(browser.opened.size(), 1, 20000);
        const QList<Screen::ButtonState> busy{{QString(), false}, {QString(), false}, {QString(), false}};
        QCOMPARE(screen.buttons(), busy);

        // 2 s later every button is back, Google's and Apple's too, though
        // the browser page still waits.
        env.clock.advance(1999);
        QCOMPARE(screen.buttons(), busy);
        env.clock.advance(1);
        QCOMPARE(screen.buttons(), idle);
        QVERIFY(session().isBrowserSignInRunning());

        // A second press starts over: the waiting sign-in ends without a
        // word, the browser opens again, and the new one holds the buttons
        // for its own 2 s.
        screen.press("loginGoogle");
        QTRY_COMPARE_WITH_TIMEOUT(browser.opened.size(), 2, 20000);
        // The first sign-in finishes once, ended by the second press, and its ending leaves no
        // banner.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
        QVERIFY(!screen.bannerShown());
        QCOMPARE(screen.buttons(), busy);
        env.clock.advance(2000);
        QCOMPARE(screen.buttons(), idle);

        // The browser never calls back: the flow times out without a banner
        // and every button is back.
        env.clock.advance(120 * 1000);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 20000);
        QVERIFY(!screen.bannerShown());
        QCOMPARE(screen.buttons(), idle);
        QVERIFY(!session().isBrowserSignInRunning());
        QCOMPARE(screen.nav.currentRouteName(), QStringLiteral("/login"));
    }

    void browserSignInOpensTheGateOnce()
    {
        // The screen stops listening to sign-ins before it navigates: the
        // signed-in event of its own sign-in must not open a second gate.
        FakeBrowser browser;
        // The fake browser completes the sign-in as this new address, so the signed-in user can be
        // matched to it.
        browser.accountEmail = q(env.backend.uniqueEmail("provider"));
        signin::BrowserOpener::install([&browser](QUrl url) -> QCoro::Task<bool> {
            browser.openUrl(url);
            co_return true;
        });
        Screen screen(&env.clock, &session());
        screen.press("loginGoogle");
        QTRY_COMPARE_WITH_TIMEOUT(screen.nav.currentRouteName(), QStringLiteral("/auth"), 20000);
        QVERIFY(session().currentUser());
        QCOMPARE(session().currentUser()->email(), browser.accountEmail);
        // Whatever was queued has run.
        env.clock.advance(3000);
        QCoreApplication::processEvents();
        QCOMPARE(screen.gatePages, 1);
        QCOMPARE(screen.nav.depth(), 1);
    }

    void providerUnavailableIsWorded_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("expected");
        // No browser could be opened; Sign in with Apple does not exist on
        // this system.
        QTest::newRow("no browser") << QStringLiteral("loginGoogle") << QStringLiteral("client_custom.login.browser_unavailable");
        QTest::newRow("apple") << QStringLiteral("loginApple") << QStringLiteral("client_custom.login.apple_unavailable");
    }
    void providerUnavailableIsWorded()
    {
        QFETCH(QString, button);
        QFETCH(QString, expected);
        int opened = 0;
        // Returning false tells the screen the browser could not be opened; the counter records
        // each call.
        signin::BrowserOpener::install([&opened](QUrl) -> QCoro::Task<bool> {
            ++opened;
            co_return false;
        });
        Screen screen(&env.clock, &session());
        const QList<Screen::ButtonState> idle = screen.buttons();
        QSignalSpy finished(screen.page, &LoginScreen::signInFinished);
        screen.press(button.toLatin1().constData());
        // At once: no clock moves.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
        QVERIFY(screen.bannerShown());
        QCOMPARE(screen.bannerText(), l10n::t(expected.toLatin1().constData()));
        // Text that is non-empty and not the raw key shows a real translation was found.
        QVERIFY(!screen.bannerText().isEmpty() && screen.bannerText() != expected);
        QCOMPARE(screen.buttons(), idle);
        QVERIFY(!session().isBrowserSignInRunning());
        // The Google button asks the opener once. The Apple button fails without calling it.
        QCOMPARE(opened, button == QLatin1String("loginGoogle") ? 1 : 0);
    }

    void incompleteFormSendsNothing_data()
    {
        QTest::addColumn<bool>("withEmail");
        QTest::addColumn<bool>("withPassword");
        QTest::newRow("both empty") << false << false;
        QTest::newRow("only the e-mail") << true << false;
        QTest::newRow("only the password") << false << true;
    }
    void incompleteFormSendsNothing()
    {
        QFETCH(bool, withEmail);
        QFETCH(bool, withPassword);
        // An address that exists, so a request that slipped through would
        // sign in (or at least reach the log).
        const QString email = env.confirmedAccount("incomplete");
        Screen screen(&env.clock, &session());
        screen.fill(withEmail ? email : QString(), withPassword ? kPassword : QString());
        screen.pressSignIn();

        auto *emailError = screen.child<QLabel>("loginEmailError");
        auto *passwordError = screen.child<QLabel>("loginPasswordError");
        // Each field's error is shown exactly when that field was left empty. For example, "only
        // the e-mail" hides the e-mail error and shows the password one.
        QCOMPARE(emailError->isHidden(), withEmail);
        QCOMPARE(passwordError->isHidden(), withPassword);
        if (!withEmail)
            QCOMPARE(emailError->text(), l10n::t("auth.login.enterEmail"));
        if (!withPassword)
            QCOMPARE(passwordError->text(), l10n::t("auth.login.enterPassword"));
        QVERIFY(!screen.page->isLoading());
        // Lets any request the press might have queued start before checking that nobody is signed
        // in.
        QCoreApplication::processEvents();
        QVERIFY(!session().currentUser());
        QCOMPARE(screen.nav.currentRouteName(), QStringLiteral("/login"));
        // An empty log shows the press never reached the sign-in path, whose first step writes
        // "LOGIN ATTEMPT STARTED".
        QVERIFY2(readLog().isEmpty(), qPrintable(readLog()));
    }

    void fieldErrorsGoWhenPutRightAndKeepTheirRoom()
    {
        Screen screen(&env.clock, &session());
        auto *emailError = screen.child<QLabel>("loginEmailError");
        auto *passwordError = screen.child<QLabel>("loginPasswordError");
        auto *button = screen.child<QPushButton>("loginButton");
        // Settles the layout first, so the button's starting position is final.
        QCoreApplication::processEvents();
        // The button's top in page coordinates, compared later to show the field errors push
        // nothing down.
        const int buttonTop = button->mapTo(screen.page, QPoint()).y();

        screen.pressSignIn();
        QVERIFY(!emailError->isHidden());
        QVERIFY(!passwordError->isHidden());
        QCoreApplication::processEvents();
        // The messages take room kept for them: nothing below moves.
        QCOMPARE(button->mapTo(screen.page, QPoint()).y(), buttonTop);

        // Half an address is still wrong: its message stays.
        QTest::keyClicks(screen.child<QLineEdit>("loginEmail"), "ada@");
        QVERIFY(!emailError->isHidden());
        QVERIFY(!passwordError->isHidden());
        // The errors update as the user types, with no new press needed.
        QTest::keyClicks(screen.child<QLineEdit>("loginEmail"), "example.com");
        QVERIFY(emailError->isHidden());
        QVERIFY(!passwordError->isHidden());
        QTest::keyClicks(screen.child<QLineEdit>("loginPassword"), "x");
        QVERIFY(passwordError->isHidden());
        QCoreApplication::processEvents();
        QCOMPARE(button->mapTo(screen.page, QPoint()).y(), buttonTop);
        // Nothing was sent on the way.
        QVERIFY(!screen.page->isLoading());
    }

    void wrongPasswordBannerIsGoneAfterTheResetPage()
    {
        const QString email = env.confirmedAccount("forgot-trip");
        Screen screen(&env.clock, &session());
        QSignalSpy finished(screen.page, &LoginScreen::signInFinished);
        screen.fill(email, QStringLiteral("not-the-password"));
        screen.pressSignIn();
        QVERIFY(finished.wait(20000));
        QVERIFY(screen.bannerShown());

        // Leaving for the reset page and popping back must drop the earlier failure.
        screen.press("loginForgotPassword");
        QVERIFY(screen.nav.currentPage() != screen.page);
        QVERIFY(screen.nav.pop());
        // QTRY, because the page change after pop may be deferred.
        QTRY_VERIFY(screen.nav.currentPage() == screen.page);
        QVERIFY(!screen.bannerShown());
        QVERIFY(!screen.page->errorMessage());
    }

    void themeToggleShowsTheModeInForce()
    {
        ThemeProvider &themes = themeProviderProvider();
        // Starting from System makes the click cycle begin at a known mode.
        awaitTask(themes.setThemeMode(ThemeMode::System));
        Screen screen(&env.clock, &session());
        auto *toggle = screen.child<QToolButton>("themeToggle");
        const struct {
            ThemeMode mode;
            const char *labelKey;
        } cycle[] = {{ThemeMode::System, "sidebar.systemTheme"},
                     {ThemeMode::Light, "sidebar.lightMode"},
                     {ThemeMode::Dark, "sidebar.darkMode"},
                     {ThemeMode::System, "sidebar.systemTheme"}};
        QSet<QString> labels;
        QList<QImage> icons;
        // Each click moves System to Light to Dark and back to System. QTRY waits for the
        // provider's state after a click before that step's checks. Each step's icon is rendered
        // at 22×22 pixels for comparison.
        for (const auto &step : cycle) {
            QTRY_COMPARE(themes.state(), step.mode);
            QCOMPARE(toggle->property("themeMode").toString(), themeModeName(step.mode));
            QCOMPARE(toggle->toolTip(), l10n::t(step.labelKey));
            labels.insert(toggle->toolTip());
            icons.append(toggle->icon().pixmap(22, 22).toImage());
            QTest::mouseClick(toggle, Qt::LeftButton, {}, toggle->rect().center());
        }
        // Three modes, three different looks: every press shows a change.
        QCOMPARE(labels.size(), 3);
        QVERIFY(icons[0] != icons[1] && icons[1] != icons[2] && icons[2] != icons[0]);
        // The fourth icon matches the first, so a full cycle returns the same look.
        QCOMPARE(icons[3], icons[0]);
        // Leaves the theme at System for later tests.
        awaitTask(themes.setThemeMode(ThemeMode::System));
    }

    // Enter is no way to sign in: with a good form or an incomplete one,
    // Return or the keypad's Enter in either field sends no request, checks
    // nothing and writes nothing; the button then still signs in.
    void enterInAFieldSendsNothing_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("complete");
        QTest::newRow("e-mail, Return") << QStringLiteral("loginEmail") << int(Qt::Key_Return) << true;
        QTest::newRow("password, Return") << QStringLiteral("loginPassword") << int(Qt::Key_Return) << true;
        QTest::newRow("password, keypad Enter") << QStringLiteral("loginPassword") << int(Qt::Key_Enter) << true;
        QTest::newRow("only the e-mail, Return") << QStringLiteral("loginEmail") << int(Qt::Key_Return) << false;
        QTest::newRow("only the password, Return") << QStringLiteral("loginPassword") << int(Qt::Key_Return) << false;
    }
    void enterInAFieldSendsNothing()
    {
        QFETCH(QString, field);
        QFETCH(int, key);
        QFETCH(bool, complete);
        const QString email = env.confirmedAccount("enter");
        Screen screen(&env.clock, &session());
        const bool onEmail = field == QLatin1String("loginEmail");
        // A complete row fills both fields. Otherwise only the field receiving the key is filled.
        // For example, "only the password, Return" leaves the e-mail empty and types kPassword.
        screen.fill(complete || onEmail ? email : QString(), complete || !onEmail ? kPassword : QString());
        QTest::keyClick(screen.child<QLineEdit>(field.toLatin1().constData()), Qt::Key(key));
        QVERIFY(!screen.page->isLoading());
        // Hidden errors, even with a field empty, show Enter ran no form check.
        QVERIFY(screen.child<QLabel>("loginEmailError")->isHidden());
        QVERIFY(screen.child<QLabel>("loginPasswordError")->isHidden());
        QCoreApplication::processEvents();
        QVERIFY(!session().currentUser());
        QCOMPARE(screen.nav.currentRouteName(), QStringLiteral("/login"));
        QVERIFY2(readLog().isEmpty(), qPrintable(readLog()));
        if (!complete)
            return;

        screen.pressSignIn();
        QTRY_COMPARE_WITH_TIMEOUT(screen.nav.currentRouteName(), QStringLiteral("/auth"), 20000);
        QCOMPARE(session().currentUser()->email(), email);
        // Exactly one attempt is logged: the button press. Enter added none.
        QCOMPARE(readLog().count(QStringLiteral("LOGIN ATTEMPT STARTED")), 1);
    }
};

// The test class with Q_OBJECT is declared in a .cpp file, so the generated moc file is included
// at the end.
QTEST_MAIN(TestLoginScreen)
#include "tst_login_screen.moc"
