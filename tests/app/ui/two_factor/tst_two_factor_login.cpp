// Two-factor sign-in on a new computer against the local backend started
// in-process: real TOTP codes on the server clock, real challenges.

#include "../../services/otp/otp_test_support.h"

#include "platform/l10n/localization.h"
#include "app/services/device_service.h"
#include "platform/ui/navigator.h"
#include "platform/ui/plain_label.h"
#include "app/ui/screens/two_factor_login_screen.h"
#include "velmora_test/look_directions.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <SQLiteCpp/Statement.h>

using namespace velmora::app;
using namespace otp_test;

// Each Computer signs in on its own session and navigator while sharing the one Environment;
// DeviceService, one instance for the process, is repointed at whichever computer was opened last.
class TstTwoFactorLogin : public QObject {
    Q_OBJECT

    Environment env;

    // One simulated computer. session is declared before nav, so members are destroyed in reverse
    // order: nav first, then the session the screen points at.
    struct Computer {
        std::unique_ptr<SupabaseService> session;
        std::unique_ptr<velmora::ui::Navigator> nav;
        TwoFactorLoginScreen *screen = nullptr;
        // Valid only after openOnNewComputer has set screen; a default Computer holds a null
        // screen.
        TwoFactorLoginScreenState &state() { return screen->state(); }
        // Route names from the bottom of the navigator's stack up; the tests compare this list or
        // its size, which is two while the screen sits on /auth.
        QStringList names() const
        {
            QStringList out;
            for (const auto &entry : nav->stack())
                out << entry.name;
            return out;
        }
    };

    // An account whose authenticator was set up elsewhere; answers its address and factor.
    std::pair<QString, Authenticator> accountWithAuthenticator()
    {
        // A separate session enrols the factor; it ends at return, while the account and its
        // factor stay on the in-process server for the new computer to sign in to.
        SupabaseService first(env.sessionOptions());
        const QString email = env.signInNewAccount(first);
        return {email, enrolAuthenticator(first, env)};
    }

    // A password sign-in on a computer of its own, the screen opened on it.
    std::unique_ptr<Computer> openOnNewComputer(const QString &email)
    {
        // The password sign-in happens before the screen exists, so the screen starts on a session
        // that still lacks the second factor.
        auto c = std::make_unique<Computer>();
        c->session = std::make_unique<SupabaseService>(env.sessionOptions());
        awaitTask(c->session->initialize());
        awaitTask(c->session->signInWithEmail(email, kPassword));
        DeviceServiceOptions devices;
        // Machine info is read under the tmp root whose etc/machine-id initTestCase wrote, so
        // every computer opened in the run reports the same machine.
        devices.machine = std::make_shared<velmora::device::LinuxMachineInfoSource>(env.tmp.filePath(QStringLiteral("root")));
        devices.session = c->session.get();
        devices.clock = &env.clock;
        // Each call repoints the one DeviceService at this computer's session, so the most
        // recently opened computer is the one it serves.
        DeviceService::instance().configure(devices);

        c->nav = std::make_unique<velmora::ui::Navigator>();
        // Stub routes that build empty widgets let the screen navigate to its targets while the
        // tests check only route names.
        for (const char *route : {"/dashboard", "/device-setup", "/login", "/auth"})
            c->nav->addRoute(QString::fromLatin1(route), [](const QVariantMap &) { return new QWidget; });
        // The screen goes on top of /auth, giving the two-entry stack the tests start from; a
        // successful sign-in replaces only the top and leaves /auth below.
        c->nav->pushReplacementNamed(QStringLiteral("/auth"));
        c->screen = new TwoFactorLoginScreen(email, TwoFactorLoginScreen::Options{c->session.get(), &DeviceService::instance()});
        c->nav->push(c->screen);
        c->nav->resize(500, 800);
        c->nav->show();
        return c;
    }

    // A spy made after the signal has fired waits the full kWaitMs and returns false, so callers
    // first check whether the challenge already arrived.
    static bool waitFor(QObject *sender, const char *signal)
    {
        QSignalSpy spy(sender, signal);
        return spy.wait(velmora::test_support::kWaitMs);
    }

private slots:
    void initTestCase()
    {
        // Starts the in-process backend and its shared clock once for all the tests.
        env.start();
        // A machine-id file under the fake root, so LinuxMachineInfoSource finds one for every
        // computer opened later.
        QDir().mkpath(env.tmp.filePath(QStringLiteral("root/etc")));
        QFile id(env.tmp.filePath(QStringLiteral("root/etc/machine-id")));
        QVERIFY(id.open(QIODevice::WriteOnly));
        id.write("0123456789abcdef0123456789abcdef\n");
    }

    // The screen with a code too short, switched to the other theme and
    // language, looks as the same screen built in them: texts, icons and the
    // field's message; the typed code stays.
    void switchedScreenLooksAsBuilt_data()
    {
        // Adds the rows with the darkFirst column that the test fetches.
        velmora::test_support::addSwitchDirections();
    }

    void switchedScreenLooksAsBuilt()
    {
        QFETCH(bool, darkFirst);
        using velmora::test_support::applyLook;
        // Restores the light English look even when a check fails, so later tests start from the
        // default.
        auto restore = qScopeGuard([] { applyLook(false, QStringLiteral("en")); });
        const auto [email, authenticator] = accountWithAuthenticator();
        // Waits for the opening challenge only when it has not come yet, then sends a three-digit
        // code so the field shows its too-short message.
        const auto build = [this, email](Computer &c) {
            if (!c.state().challengeId())
                QVERIFY(waitFor(&c.state(), SIGNAL(challengeFinished())));
            c.state().codeField()->setText(QStringLiteral("123"));
            c.state().verifyButton()->click();
        };

        velmora::test_support::applyFirstLook(darkFirst);
        auto switched = openOnNewComputer(email);
        build(*switched);
        const QString before = velmora::test_support::shownTexts(switched->nav.get()).join(QLatin1Char('\n'));
        velmora::test_support::applySecondLook(darkFirst);
        // The shown texts must differ after the switch; otherwise the comparison below would pass
        // without testing anything.
        QVERIFY(velmora::test_support::shownTexts(switched->nav.get()).join(QLatin1Char('\n')) != before);

        // Built after the second look is applied, this computer is the reference the switched one
        // must match.
        auto fresh = openOnNewComputer(email);
        build(*fresh);
        QString why;
        QVERIFY2(velmora::test_support::sameLook(switched->nav.get(), fresh->nav.get(), &why), qPrintable(why));
        QCOMPARE(switched->state().codeField()->text(), QStringLiteral("123"));
    }

    void wrongCodeRefusedThenExpiredChallengeRenewedOnceAndTheRightCodeLeadsOn()
    {
        const auto [email, authenticator] = accountWithAuthenticator();
        auto c = openOnNewComputer(email);
        // The challenge may already have come during opening; waiting only when it hasn't avoids a
        // spy that missed the signal.
        if (!c->state().challengeId())
            QVERIFY(waitFor(&c->state(), SIGNAL(challengeFinished())));
        QVERIFY(c->state().challengeId());
        QVERIFY(!c->state().errorMessage());
        // Still aal1 before any code is accepted.
        QCOMPARE(aalOf(*c->session), QStringLiteral("aal1"));

        // Six characters verify by themselves; a wrong code is refused and stays.
        const QString wrong = wrongCode(authenticator, env);
        {
            QSignalSpy done(&c->state(), SIGNAL(verifyFinished()));
            // Six characters start verification from the text change alone, with no click, so
            // isLoading is already true when setText returns.
            c->state().codeField()->setText(wrong);
            QVERIFY(c->state().isLoading());
            QVERIFY(done.wait(velmora::test_support::kWaitMs));
        }
        // The refused code leaves the field text, aal1 and the two-entry stack as they were.
        QCOMPARE(c->state().errorMessage(), std::optional<QString>(QStringLiteral("client_custom.two_factor.invalid_code")));
        QCOMPARE(c->state().codeField()->text(), wrong);
        QCOMPARE(aalOf(*c->session), QStringLiteral("aal1"));
        QCOMPARE(c->names().size(), 2);

        // The challenge expires; the right code renews it once and goes on.
        env.advanceSeconds(301);
        // Taken after the clock moved 301 seconds on; the right code below must come back with
        // another challenge id.
        const QString firstChallenge = *c->state().challengeId();
        c->state().codeField()->clear();
        {
            QSignalSpy done(&c->state(), SIGNAL(verifyFinished()));
            // totpAt with no offset gives the code of the server clock's current period, after the
            // 301-second move.
            c->state().codeField()->setText(q(totpAt(authenticator, env)));
            QVERIFY(done.wait(velmora::test_support::kWaitMs));
        }
        // A changed id shows the screen made a new challenge before verifying.
        QVERIFY(c->state().challengeId() != std::optional<QString>(firstChallenge));
        QVERIFY(!c->state().errorMessage());
        // The screen replaces only itself: the page below it stays.
        QCOMPARE(c->names(), (QStringList{QStringLiteral("/auth"), QStringLiteral("/device-setup")}));
        // The aal2 session is kept: the server accepts this computer now.
        QCOMPARE(aalOf(*c->session), QStringLiteral("aal2"));
        // Registers this computer over the aal2 session and reads the registration back through
        // the same configured DeviceService.
        awaitTask(DeviceService::instance().registerCurrentDevice(QColor(0xFF2196F3), QStringLiteral("laptop"), QStringLiteral("Laptop"), QStringLiteral("LT")));
        QVERIFY(awaitTask(DeviceService::instance().isCurrentDeviceRegistered()));
    }

    void aWrongCodeAfterAnExpiredChallengeIsRefused()
    {
        const auto [email, authenticator] = accountWithAuthenticator();
        auto c = openOnNewComputer(email);
        if (!c->state().challengeId())
            QVERIFY(waitFor(&c->state(), SIGNAL(challengeFinished())));
        // Expires the first challenge before any code is sent.
        env.advanceSeconds(301);
        const QString firstChallenge = *c->state().challengeId();
        QSignalSpy done(&c->state(), SIGNAL(verifyFinished()));
        c->state().codeField()->setText(wrongCode(authenticator, env));
        QVERIFY(done.wait(velmora::test_support::kWaitMs));
        QVERIFY(c->state().challengeId() != std::optional<QString>(firstChallenge));   // renewed once
        QCOMPARE(c->state().errorMessage(), std::optional<QString>(QStringLiteral("client_custom.two_factor.invalid_code")));
        // The renewal does not let a wrong code through: aal1 and the screen stay.
        QCOMPARE(aalOf(*c->session), QStringLiteral("aal1"));
        QCOMPARE(c->names().size(), 2);
    }

    // Wrong codes the factor has counted so far.
    int wrongCodesCounted(const Authenticator &authenticator)
    {
        auto lock = env.backend.server().lockDatabase();
        // Reads the server's own counter under its database lock; -1 when no factor row has the
        // id.
        SQLite::Statement q(env.backend.server().database(), "SELECT recent_failures FROM auth_mfa_factors WHERE id = ?");
        q.bind(1, s(authenticator.factorId));
        return q.executeStep() ? q.getColumn(0).getInt() : -1;
    }

    // `count` different six-digit codes the server refuses now.
    QStringList wrongCodes(const Authenticator &authenticator, int count)
    {
        QStringList out;
        // Candidates go 100000, 107919, 115838 and on, and any equal to the code of the current,
        // previous or next 30-second period is skipped, so none is accepted by chance; all stay
        // six digits while n is below 114, and for five codes at most three are skipped.
        for (int n = 0; out.size() < count; ++n) {
            const std::string candidate = std::to_string(100000 + n * 7919);
            if (candidate != totpAt(authenticator, env) && candidate != totpAt(authenticator, env, -30)
                && candidate != totpAt(authenticator, env, 30))
                out << q(candidate);
        }
        return out;
    }

    // Each wrong code is verified at its sixth digit, and the user then asks
    // again for the same code (Enter, the button): the server judges each
    // code once. After as many wrong codes as a challenge takes the server
    // has discarded it, and the right code still leads on, on a fresh one.
    void aRefusedCodeIsNotSentAgainAndASpentChallengeIsRenewed()
    {
        const auto [email, authenticator] = accountWithAuthenticator();
        auto c = openOnNewComputer(email);
        if (!c->state().challengeId())
            QVERIFY(waitFor(&c->state(), SIGNAL(challengeFinished())));
        const QString firstChallenge = *c->state().challengeId();
        // A baseline rather than zero, so the checks below hold whatever the counter already held.
        const int before = wrongCodesCounted(authenticator);
        // A challenge dies after five wrong codes on the server.
        const QStringList wrong = wrongCodes(authenticator, 5);
        for (int i = 0; i < wrong.size(); ++i) {
            {
                QSignalSpy done(&c->state(), SIGNAL(verifyFinished()));
                c->state().codeField()->setText(wrong[i]);
                QVERIFY(done.wait(velmora::test_support::kWaitMs));
            }
            // The sixth digit sent the code: the server counted exactly one more failure.
            QCOMPARE(wrongCodesCounted(authenticator), before + i + 1);
            {
                QSignalSpy done(&c->state(), SIGNAL(verifyFinished()));
                // Even rows ask again with the button, odd rows with Return, so both paths are
                // covered.
                if (i % 2 == 0)
                    QTest::mouseClick(c->state().verifyButton(), Qt::LeftButton);
                else
                    QTest::keyClick(c->state().codeField(), Qt::Key_Return);
                // The repeat may finish within the click itself, before wait could see it, so a
                // signal already counted passes at once.
                QVERIFY(done.count() == 1 || done.wait(velmora::test_support::kWaitMs));
            }
            QCOMPARE(c->state().errorMessage(), std::optional<QString>(QStringLiteral("client_custom.two_factor.invalid_code")));
            // Unchanged count: the repeated request did not reach the server.
            QCOMPARE(wrongCodesCounted(authenticator), before + i + 1);
        }
        // After five failures the screen still holds the first challenge; it learns the challenge
        // is spent only from the next verification.
        QCOMPARE(c->state().challengeId(), std::optional<QString>(firstChallenge));

        {
            QSignalSpy done(&c->state(), SIGNAL(verifyFinished()));
            // The code of the next 30-second period, one that wrongCodes treats as accepted; its
            // acceptance here shows a fresh challenge was made.
            c->state().codeField()->setText(q(totpAt(authenticator, env, 30)));
            QVERIFY(done.wait(velmora::test_support::kWaitMs));
        }
        QVERIFY2(!c->state().errorMessage(), qPrintable(c->state().errorMessage().value_or(QString())));
        QVERIFY(c->state().challengeId() != std::optional<QString>(firstChallenge));
        QCOMPARE(c->names(), (QStringList{QStringLiteral("/auth"), QStringLiteral("/device-setup")}));
        QCOMPARE(aalOf(*c->session), QStringLiteral("aal2"));
    }

    // A check that failed on the way (the server's trouble, not a judgement
    // of the code) is sent again when asked.
    void aCheckThatFailedOnTheWayIsSentAgain()
    {
        const auto [email, authenticator] = accountWithAuthenticator();
        auto c = openOnNewComputer(email);
        if (!c->state().challengeId())
            QVERIFY(waitFor(&c->state(), SIGNAL(challengeFinished())));
        // A single 503 on this factor's verify endpoint; times = 1 lets the next request through.
        auto &control = env.backend.server().testControl();
        velmora::server::EndpointFault blip;
        blip.status = 503;
        blip.body = R"({"message":"upstream unavailable"})";
        blip.times = 1;
        control.setFault("POST /auth/v1/factors/" + s(authenticator.factorId) + "/verify", blip);
        // Clears the fault even when a check returns early, so it cannot reach later tests.
        auto guard = qScopeGuard([&] { control.clearAll(); });
        {
            QSignalSpy done(&c->state(), SIGNAL(verifyFinished()));
            c->state().codeField()->setText(q(totpAt(authenticator, env, 30)));
            QVERIFY(done.wait(velmora::test_support::kWaitMs));
        }
        // The failed transport is shown with the invalid-code message and the screen stays.
        QCOMPARE(c->state().errorMessage(), std::optional<QString>(QStringLiteral("client_custom.two_factor.invalid_code")));
        QCOMPARE(c->names().size(), 2);
        {
            QSignalSpy done(&c->state(), SIGNAL(verifyFinished()));
            // Unlike a refused code, this one is sent again on click, and now passes.
            QTest::mouseClick(c->state().verifyButton(), Qt::LeftButton);
            QVERIFY(done.wait(velmora::test_support::kWaitMs));
        }
        QVERIFY(!c->state().errorMessage());
        QCOMPARE(c->names(), (QStringList{QStringLiteral("/auth"), QStringLiteral("/device-setup")}));
    }

    // The challenge made at opening fails (a network blip): the banner says
    // the verification could not be started, and a verification then makes
    // the challenge first. When that works a right code leads on; when it
    // fails too the banner says so again instead of calling the code wrong.
    void aFailedChallengeIsMadeAgainByVerify_data()
    {
        QTest::addColumn<int>("failures");   // challenge requests that fail
        QTest::newRow("only the one at opening") << 1;
        QTest::newRow("also the one at verifying") << 2;
    }
    void aFailedChallengeIsMadeAgainByVerify()
    {
        QFETCH(int, failures);
        const auto [email, authenticator] = accountWithAuthenticator();
        auto &control = env.backend.server().testControl();
        velmora::server::EndpointFault blip;
        blip.status = 503;
        blip.body = R"({"message":"upstream unavailable"})";
        blip.times = failures;
        // Set before opening so the challenge made at opening is the one that fails; with times =
        // 2 the challenge verify makes fails too.
        control.setFault("POST /auth/v1/factors/" + s(authenticator.factorId) + "/challenge", blip);
        auto guard = qScopeGuard([&] { control.clearAll(); });

        auto c = openOnNewComputer(email);
        // No challengeFinished is awaited here; the loading flag ending marks the failed opening.
        QVERIFY(QTest::qWaitFor([&] { return !c->state().isLoading(); }, velmora::test_support::kWaitMs));
        QVERIFY(!c->state().challengeId());
        QCOMPARE(c->state().errorMessage(), std::optional<QString>(QStringLiteral("client_custom.two_factor.failed_challenge")));

        // A code of the next period (the enrolment used this one's).
        env.advanceSeconds(30);
        // Computed after the 30-second move, so the code belongs to the next period.
        const QString code = q(totpAt(authenticator, env));
        QSignalSpy done(&c->state(), SIGNAL(verifyFinished()));
        c->state().codeField()->setText(code);
        QVERIFY(done.wait(velmora::test_support::kWaitMs));
        // One failure: verify makes the challenge and the code passes. Two: verify's own challenge
        // fails, so the code is never judged.
        if (failures == 1) {
            QVERIFY(c->state().challengeId());
            QVERIFY2(!c->state().errorMessage(), qPrintable(c->state().errorMessage().value_or(QString())));
            QCOMPARE(c->names(), (QStringList{QStringLiteral("/auth"), QStringLiteral("/device-setup")}));
            QCOMPARE(aalOf(*c->session), QStringLiteral("aal2"));
        } else {
            QVERIFY(!c->state().challengeId());
            QCOMPARE(c->state().errorMessage(), std::optional<QString>(QStringLiteral("client_custom.two_factor.failed_challenge")));
            // The typed code stays for a later attempt.
            QCOMPARE(c->state().codeField()->text(), code);
            QCOMPARE(c->names().size(), 2);
            QCOMPARE(aalOf(*c->session), QStringLiteral("aal1"));
        }
    }

    // A computer removed from the account elsewhere lands here first when
    // the account has an authenticator: the screen says why.
    void aRemovedComputerIsToldWhyHere_data()
    {
        QTest::addColumn<bool>("removed");
        QTest::newRow("removed elsewhere") << true;
        QTest::newRow("never registered") << false;
    }
    void aRemovedComputerIsToldWhyHere()
    {
        QFETCH(bool, removed);
        // Built inline rather than with accountWithAuthenticator, because the device is registered
        // over this first session.
        SupabaseService first(env.sessionOptions());
        const QString email = env.signInNewAccount(first);
        enrolAuthenticator(first, env);
        if (removed) {
            DeviceServiceOptions devices;
            devices.machine = std::make_shared<velmora::device::LinuxMachineInfoSource>(env.tmp.filePath(QStringLiteral("root")));
            devices.session = &first;
            devices.clock = &env.clock;
            // Points DeviceService at the first session to register this machine there.
            DeviceService::instance().configure(devices);
            awaitTask(DeviceService::instance().registerCurrentDevice(QColor(0xFF2196F3), QStringLiteral("laptop"), QStringLiteral("Laptop"),
                                                                      QStringLiteral("LT")));
            {
                // The rows are deleted straight in the server database under its lock, as a
                // removal from another computer would leave them.
                auto lock = env.backend.server().lockDatabase();
                SQLite::Statement del(env.backend.server().database(), "DELETE FROM devices WHERE user_id = ?");
                del.bind(1, s(first.currentUser()->id()));
                del.exec();
            }
            // A fresh read of the account's devices lets DeviceService notice that this machine's
            // row is gone.
            awaitTask(DeviceService::instance().readUserDevicesAfresh());
            QVERIFY(DeviceService::instance().wasCurrentDeviceRemoved());
        }
        auto c = openOnNewComputer(email);
        // isVisibleTo the screen checks the notice's visibility within the screen, whatever the
        // window's own state.
        QCOMPARE(c->state().removedNotice()->isVisibleTo(c->screen), removed);
        if (removed)
            QCOMPARE(c->state().removedNotice()->textLabel()->text(), velmora::l10n::t("client_custom.device_setup.removed_from_account"));
        // Lets the opening challenge request end before c goes out of scope.
        QVERIFY(QTest::qWaitFor([&] { return !c->state().isLoading(); }, velmora::test_support::kWaitMs));
    }

    void theFieldRulesRunOnVerify()
    {
        const auto [email, authenticator] = accountWithAuthenticator();
        auto c = openOnNewComputer(email);
        if (!c->state().challengeId())
            QVERIFY(waitFor(&c->state(), SIGNAL(challengeFinished())));
        // The code goes into the program's one code entry, the only field here.
        const QList<QLineEdit *> fields = c->screen->findChildren<QLineEdit *>();
        QCOMPARE(fields.size(), 1);
        auto *entry = qobject_cast<CodeField *>(fields.first());
        QVERIFY(entry && entry->shape() == CodeField::Shape::Whole);
        // An empty field gives a field error, not a request.
        QTest::mouseClick(c->state().verifyButton(), Qt::LeftButton);
        QCOMPARE(c->state().fieldError(), std::optional<QString>(QStringLiteral("client_custom.two_factor.required_code")));
        // Five digits remove the required message without starting verification.
        c->state().codeField()->setText(QStringLiteral("12345"));
        QVERIFY(!c->state().fieldError());   // no longer empty: that message went
        QVERIFY(!c->state().isLoading());
        QTest::mouseClick(c->state().verifyButton(), Qt::LeftButton);
        QCOMPARE(c->state().fieldError(), std::optional<QString>(QStringLiteral("client_custom.two_factor.must_be_6_digits")));
        // Editing keeps the length error while the code is still short.
        c->state().codeField()->setText(QStringLiteral("1234"));   // still too short: it stays
        QCOMPARE(c->state().fieldError(), std::optional<QString>(QStringLiteral("client_custom.two_factor.must_be_6_digits")));
        QVERIFY(!c->state().isLoading());
        // No request was made, so no banner message is set.
        QVERIFY(!c->state().errorMessage());
    }

    void withoutAnAuthenticatorNoChallengeAndVerificationFails()
    {
        SupabaseService first(env.sessionOptions());
        const QString email = env.signInNewAccount(first);
        auto c = openOnNewComputer(email);
        // With no factor there is no challenge to wait for, so the loading flag ending marks the
        // end of opening.
        QVERIFY(QTest::qWaitFor([&] { return !c->state().isLoading(); }, velmora::test_support::kWaitMs));
        QVERIFY(!c->state().challengeId());
        QVERIFY(!c->state().errorMessage());
        QSignalSpy done(&c->state(), SIGNAL(verifyFinished()));
        c->state().codeField()->setText(QStringLiteral("123456"));
        // Six digits still start verification, which fails with the invalid-code message.
        QVERIFY(done.wait(velmora::test_support::kWaitMs));
        QCOMPARE(c->state().errorMessage(), std::optional<QString>(QStringLiteral("client_custom.two_factor.invalid_code")));
    }

    void backSignsOutAndLeavesOnlyTheSignInRoute()
    {
        const auto [email, authenticator] = accountWithAuthenticator();
        auto c = openOnNewComputer(email);
        QVERIFY(QTest::qWaitFor([&] { return !c->state().isLoading(); }, velmora::test_support::kWaitMs));
        QSignalSpy done(&c->state(), SIGNAL(backFinished()));
        QTest::mouseClick(c->state().backButton(), Qt::LeftButton);
        // backFinished may fire during the click; then the count already shows it.
        QVERIFY(done.count() == 1 || done.wait(velmora::test_support::kWaitMs));
        QVERIFY(!c->session->currentUser());
        // Only /login remains: /auth and the screen are gone.
        QCOMPARE(c->names(), QStringList{QStringLiteral("/login")});
    }
};

QTEST_MAIN(TstTwoFactorLogin)
#include "tst_two_factor_login.moc"
