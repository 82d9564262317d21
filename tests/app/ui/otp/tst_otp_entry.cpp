// The six-box code entry against the local backend started in-process, with
// a manual clock for the countdown, the send time limit and the confirmation.

#include "../../services/otp/otp_test_support.h"

#include "platform/l10n/localization.h"
#include "app/services/otp_service.h"
#include "app/ui/screens/otp_verification_screen.h"
#include "platform/ui/input_guards.h"
#include "platform/ui/navigator.h"
#include "platform/ui/snack_bars.h"

#include <QApplication>
#include <QLabel>
#include <QClipboard>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>

using namespace velmora::app;
using namespace otp_test;
using velmora::l10n::t;

namespace {

// Runs the event loop until `condition` holds or the shared `kWaitMs` limit passes, and returns
// whether it held. Backend replies arrive this way, while every timer in the entry is driven by
// hand through `env.clock`.
bool waitUntil(const std::function<bool()> &condition)
{
    return QTest::qWaitFor(condition, velmora::test_support::kWaitMs);
}

} // namespace

// Each test builds its own service, entry and account against the one `env` that `initTestCase`
// starts, so tests share only the backend and the manual clock.
class TstOtpEntry : public QObject {
    Q_OBJECT

    Environment env;

    // Members are destroyed in reverse order, so `host` goes before `otp` and `service`, which the
    // widget was given pointers to.
    struct Opened {
        std::unique_ptr<SupabaseService> service;
        std::unique_ptr<OTPService> otp;
        std::unique_ptr<QWidget> host;
        std::unique_ptr<velmora::ui::SnackBars> bars;
        OTPVerificationWidget *widget = nullptr;
        QString email;
        // Every code the widget's accept callback reported; the tests expect exactly one entry,
        // and only after the success delay.
        QStringList accepted;
        OTPVerificationWidgetState &state() { return widget->state(); }
    };

    // An entry for a new, unconfirmed account (or for `email` instead of the
    // account's own address), shown in a window with snack bars.
    std::unique_ptr<Opened> open(std::optional<QString> email = std::nullopt, SupabaseServiceOptions *options = nullptr)
    {
        // `raw` below captures this object's address, which stays fixed when the unique_ptr is
        // returned.
        auto o = std::make_unique<Opened>();
        // With `options`, the service is only initialized and no account is signed in; otherwise a
        // new, unconfirmed account is signed in and its address becomes `email`.
        o->service = std::make_unique<SupabaseService>(options ? *options : env.sessionOptions());
        if (options)
            awaitTask(o->service->initialize());
        else
            o->email = env.signInNewAccount(*o->service, false);
        // Applied after sign-in, so the entry asks for a code for a different address than the
        // signed-in account's; the refused-send test relies on this.
        if (email)
            o->email = *email;
        o->otp = std::make_unique<OTPService>(o->service.get());
        o->host = std::make_unique<QWidget>();
        o->host->resize(600, 700);
        o->bars = std::make_unique<velmora::ui::SnackBars>(o->host.get(), env.clock);
        Opened *raw = o.get();
        o->widget = new OTPVerificationWidget(o->email, OTPType::registration, QStringLiteral("Title"), QStringLiteral("Sub"),
                                              QStringLiteral("Desc"), [raw](QString code) { raw->accepted << code; },
                                              OTPVerificationWidget::Options{&env.clock, o->otp.get(), o->service.get()}, o->host.get());
        o->widget->resize(600, 700);
        o->host->show();
        // The tests compare `QApplication::focusWidget()` after each key, which needs the host to
        // be the active window.
        QApplication::setActiveWindow(o->host.get());
        return o;
    }

    // The registration code page of a new, unconfirmed account, on a
    // navigator whose "/auth" is a plain page.
    struct OpenedPage {
        std::unique_ptr<SupabaseService> service;
        std::unique_ptr<OTPService> otp;
        velmora::ui::Navigator nav;
        OTPVerificationScreen *page = nullptr;
        QString email;
    };

    // Unlike `open`, the screen is pushed onto a navigator, so tests can watch it replace itself
    // with its route.
    std::unique_ptr<OpenedPage> openPage()
    {
        auto o = std::make_unique<OpenedPage>();
        o->service = std::make_unique<SupabaseService>(env.sessionOptions());
        o->email = env.signInNewAccount(*o->service, false);
        o->otp = std::make_unique<OTPService>(o->service.get());
        // "/auth" is the screen's route after confirmation; a plain widget is enough because only
        // the stack's route names are checked.
        o->nav.addRoute(QStringLiteral("/auth"), [](const QVariantMap &) { return new QWidget; });
        o->page = new OTPVerificationScreen(o->email, OTPType::registration, QStringLiteral("T"), QStringLiteral("S"), QStringLiteral("D"),
                                            QStringLiteral("/auth"), {&env.clock, o->otp.get(), o->service.get()});
        // Pushed as "/verify", so the top route name tells whether the page is still showing
        // ("/verify") or has left ("/auth").
        o->nav.push(o->page, QStringLiteral("/verify"));
        o->nav.resize(600, 800);
        o->nav.show();
        return o;
    }

    // One key click per character into consecutive boxes. For example, "123" with `firstBox` 1
    // goes into boxes 1, 2 and 3.
    void typeDigits(Opened &o, const QString &digits, int firstBox = 0)
    {
        for (int i = 0; i < digits.size(); ++i)
            QTest::keyClick(o.state().box(firstBox + i), digits.at(i).toLatin1());
    }

private slots:
    // Runs once before every test. English localization makes `t()` return the same texts the
    // widget shows.
    void initTestCase()
    {
        env.start();
        velmora::l10n::Localization::instance().initialize(QLocale(QLocale::English));
    }

    void typingSixDigitsChecksByItselfAndTheConfirmationIsTimed()
    {
        auto o = open();
        // The first send starts as soon as the entry is built, so loading is already true here,
        // before any wait.
        QVERIFY(o->state().isLoading());   // the first send keeps the verify button busy
        QVERIFY(!o->state().verifyButton()->isEnabled());
        QVERIFY(waitUntil([&] { return !o->state().isLoading(); }));
        QVERIFY(o->bars->hasCurrent());
        QCOMPARE(o->bars->currentText(), t("auth.verify.codeSent", {o->email}));
        QVERIFY(o->state().sentLine()->isVisibleTo(o->widget));
        // The code the local backend mailed for this address; empty if no code was mailed.
        const auto code = env.mailedCode(o->email);
        QVERIFY(code);

        // The first five digits only move focus to the next box. Nothing is checked yet, so
        // loading stays false.
        for (int i = 0; i < 5; ++i) {
            QTest::keyClick(o->state().box(i), code->at(i).toLatin1());
            QCOMPARE(QApplication::focusWidget(), o->state().box(i + 1));
            QVERIFY(!o->state().isLoading());
        }
        QTest::keyClick(o->state().box(5), code->at(5).toLatin1());
        QVERIFY(o->state().isLoading());   // checked without pressing the button
        QVERIFY(waitUntil([&] { return o->state().showSuccess(); }));
        QVERIFY(!o->state().errorMessage());

        // Timed on the manual clock: 400 + 400 ms of animation, then 1499 ms, which is 2299 ms
        // with no accept. One more ms makes 2300 = 800 + 1500, and the callback fires once. A
        // further 10 s brings no second call.
        env.clock.advance(400);
        QVERIFY(o->state().successAnimationValue() > 0.0);
        env.clock.advance(400);   // the animation has ended
        env.clock.advance(1499);
        QVERIFY(o->accepted.isEmpty());
        env.clock.advance(1);
        QCOMPARE(o->accepted, QStringList{*code});
        env.clock.advance(10000);
        QCOMPARE(o->accepted.size(), 1);
    }

    // The six boxes are cells of the program's one code entry: the same
    // digits' type as the single code fields elsewhere, and no other field.
    void theBoxesAreCellsOfTheCodeEntry()
    {
        auto o = open();
        // Counts every line edit under the widget. It must equal `kBoxes`, so the entry has no
        // text field other than its boxes.
        const QList<QLineEdit *> fields = o->widget->findChildren<QLineEdit *>();
        QCOMPARE(fields.size(), OTPVerificationWidgetState::kBoxes);
        // A default `CodeField`, the single-field shape, used as the reference for font size,
        // weight and height.
        const CodeField whole;
        for (QLineEdit *field : fields) {
            auto *cell = qobject_cast<CodeField *>(field);
            QVERIFY(cell && cell->shape() == CodeField::Shape::Box);
            QCOMPARE(cell->font().pixelSize(), whole.font().pixelSize());
            QCOMPARE(cell->font().weight(), whole.font().weight());
            QCOMPARE(cell->height(), whole.height());
        }
    }

    void pasteKeepsTheFirstDigitAndBackspaceWalksBack()
    {
        auto o = open();
        QVERIFY(waitUntil([&] { return !o->state().isLoading(); }));
        // The clipboard holds "a7b9". Only the first digit, 7, lands in box 0. Box 1 is later
        // found empty, so the 9 is not spread into the next box.
        QApplication::clipboard()->setText(QStringLiteral("a7b9"));
        o->state().box(0)->setFocus();
        o->state().box(0)->paste();
        QCOMPARE(o->state().box(0)->text(), QStringLiteral("7"));
        QCOMPARE(QApplication::focusWidget(), o->state().box(1));

        QTest::keyClick(o->state().box(1), 'x');   // not a digit: refused
        QCOMPARE(o->state().box(1)->text(), QString());
        // Fills boxes 1 to 3 and leaves focus in box 4.
        typeDigits(*o, QStringLiteral("123"), 1);
        QCOMPARE(QApplication::focusWidget(), o->state().box(4));
        // End puts the cursor after box 3's digit so Backspace removes it; focus then steps back
        // to box 2.
        QTest::keyClick(o->state().box(3), Qt::Key_End);
        QTest::keyClick(o->state().box(3), Qt::Key_Backspace);
        QCOMPARE(o->state().box(3)->text(), QString());
        QCOMPARE(QApplication::focusWidget(), o->state().box(2));
    }

    void anIncompleteCodeIsNotSentAndAWrongOneClearsTheBoxes()
    {
        auto o = open();
        QVERIFY(waitUntil([&] { return !o->state().isLoading(); }));
        typeDigits(*o, QStringLiteral("12"));
        // With only two digits, the click is refused on the spot. No request is made, so loading
        // stays false and the digits stay in place.
        QTest::mouseClick(o->state().verifyButton(), Qt::LeftButton);
        QCOMPARE(o->state().errorMessage(), std::optional<QString>(QStringLiteral("auth.verify.invalidCode")));
        QVERIFY(!o->state().isLoading());
        QCOMPARE(o->state().code(), QStringLiteral("12"));

        const QString right = *env.mailedCode(o->email);
        // Picks six digits that surely differ from the mailed code: "111111" when the code is
        // "000000", else "000000".
        const QString wrong = right == QStringLiteral("000000") ? QStringLiteral("111111") : QStringLiteral("000000");
        // Boxes 0 and 1 still hold 1 and 2; they are emptied first so the six typed digits form
        // the whole code.
        o->state().box(0)->clear();
        o->state().box(1)->clear();
        // The sixth digit sends the code by itself; the backend's rejection clears every box and
        // returns focus to box 0.
        typeDigits(*o, wrong);
        QVERIFY(waitUntil([&] { return !o->state().isLoading(); }));
        QCOMPARE(o->state().errorMessage(), std::optional<QString>(QStringLiteral("auth.verify.wrongCode")));
        QVERIFY(o->state().banner()->isVisibleTo(o->widget));
        QCOMPARE(o->state().code(), QString());
        QCOMPARE(QApplication::focusWidget(), o->state().box(0));
        QVERIFY(!o->state().showSuccess());

        QTest::keyClick(o->state().box(0), right.at(0).toLatin1());   // an edit clears the banner
        QVERIFY(!o->state().errorMessage());
        QVERIFY(!o->state().banner()->isVisibleTo(o->widget));
    }

    void theResendCountdownRunsOnTheClock()
    {
        auto o = open();
        QVERIFY(waitUntil([&] { return !o->state().isLoading(); }));
        // Each successful send starts a 60 s countdown during which resend is disabled.
        QCOMPARE(o->state().resendCountdown(), 60);
        QVERIFY(!o->state().resendButton()->isEnabled());
        QCOMPARE(o->state().resendButton()->text(), t("auth.verify.resendWait", {QStringLiteral("60")}));
        // 59 000 ms leaves 1 s. The next 1000 ms reaches 0 and enables the button. Another 5000 ms
        // leaves it at 0 rather than going negative.
        env.clock.advance(59000);
        QCOMPARE(o->state().resendCountdown(), 1);
        QVERIFY(!o->state().resendButton()->isEnabled());
        env.clock.advance(1000);
        QCOMPARE(o->state().resendCountdown(), 0);
        QVERIFY(o->state().resendButton()->isEnabled());
        QCOMPARE(o->state().resendButton()->text(), t("auth.verify.resendBtn"));
        env.clock.advance(5000);
        QCOMPARE(o->state().resendCountdown(), 0);

        const int before = env.mailsTo(o->email);
        // A resend mails one more code and restarts the countdown at 60, so 30 000 ms later it
        // reads 30.
        QTest::mouseClick(o->state().resendButton(), Qt::LeftButton);
        QVERIFY(waitUntil([&] { return !o->state().isLoading(); }));
        QCOMPARE(env.mailsTo(o->email), before + 1);
        QCOMPARE(o->state().resendCountdown(), 60);
        env.clock.advance(30000);
        QCOMPARE(o->state().resendCountdown(), 30);
    }

    void aRefusedSendShowsTheFailureAndNoCodeSent()
    {
        // The address differs from the signed-in account's, so the backend refuses the send.
        auto o = open(q(env.backend.uniqueEmail("someone-else")));
        QVERIFY(waitUntil([&] { return !o->state().isLoading(); }));
        QCOMPARE(o->state().errorMessage(), std::optional<QString>(QStringLiteral("client_custom.otp.failed_send_code")));
        QVERIFY(!o->bars->hasCurrent());
        // No "we sent a code" beside "the code could not be sent".
        QVERIFY(!o->state().sentLine()->isVisibleTo(o->widget));
        QVERIFY(o->widget->findChild<QLabel *>(QStringLiteral("otpEmail"))->isVisibleTo(o->widget));
        // After a refused send the countdown is not started, so resend is available at once.
        QCOMPARE(o->state().resendCountdown(), 0);
        QVERIFY(o->state().resendButton()->isEnabled());
    }

    void aSendWithoutAnswerEndsAfterFifteenSeconds()
    {
        // Accepts connections but never replies, so every request to it hangs.
        QTcpServer silent;   // accepts and never answers
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        auto options = env.sessionOptions();
        // Every backend request now goes to the silent server. With `options` passed, `open` signs
        // in no account.
        options.projectUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()));
        auto o = open(QStringLiteral("a@example.com"), &options);
        // The client connects from the event loop, so wait on it, not blocking.
        QTRY_VERIFY(silent.hasPendingConnections());
        QVERIFY(o->state().isLoading());
        // The 15 s send limit runs on the manual clock: 14 999 ms still leaves the send pending,
        // and the next 1 ms ends it.
        env.clock.advance(14999);
        QVERIFY(o->state().isLoading());
        env.clock.advance(1);
        // The abandoned request resumes the page on the next turn of the loop.
        QTRY_VERIFY(!o->state().isLoading());
        QCOMPARE(o->state().errorMessage(), std::optional<QString>(QStringLiteral("client_custom.otp.network_error")));
        QVERIFY(!o->bars->hasCurrent());
        QVERIFY(!o->state().sentLine()->isVisibleTo(o->widget));
        // The entry and its service are destroyed before the server closes.
        o.reset();
        silent.close();
    }

    // The page's back keys work from inside its code boxes as well (with the
    // application's rule that a text field keeps its Esc in place).
    void backKeysLeaveFromInsideACodeBox_data()
    {
        // Stored as ints and cast back to `Qt::Key` and `Qt::KeyboardModifiers` after fetching.
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("Esc") << int(Qt::Key_Escape) << int(Qt::NoModifier);
        QTest::newRow("Alt+Left") << int(Qt::Key_Left) << int(Qt::AltModifier);
    }
    void backKeysLeaveFromInsideACodeBox()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        velmora::ui::InputGuards::install();
        SupabaseService service(env.sessionOptions());
        const QString email = env.signInNewAccount(service, false);
        OTPService otp(&service);
        velmora::ui::Navigator nav;
        // Back keys lead to "/login", not to the screen's "/auth" route, so each row expects
        // "/login" to become current.
        nav.addRoute(QStringLiteral("/login"), [](const QVariantMap &) { return new QWidget; });
        auto *page = new OTPVerificationScreen(email, OTPType::registration, QStringLiteral("T"), QStringLiteral("S"),
                                               QStringLiteral("D"), QStringLiteral("/auth"), {&env.clock, &otp});
        nav.push(page, QStringLiteral("/verify"));
        nav.resize(600, 800);
        nav.show();
        QApplication::setActiveWindow(&nav);
        OTPVerificationWidgetState &state = page->entry()->state();
        QVERIFY(waitUntil([&] { return !state.isLoading(); }));
        QLineEdit *box = state.box(2);
        box->setFocus();
        QVERIFY(waitUntil([&] { return box->hasFocus(); }));
        // Counts each emission of `leftForSignIn`; exactly one is expected per back key.
        QSignalSpy left(page, &OTPVerificationScreen::leftForSignIn);
        QTest::keyClick(box, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QVERIFY(waitUntil([&] { return nav.currentRouteName() == QLatin1String("/login"); }));
        QCOMPARE(left.count(), 1);
        // Depth 1 means the "/verify" page was replaced, not left underneath "/login".
        QCOMPARE(nav.depth(), 1);
    }

    // The account comes back to its code page (a restart) while its last
    // code is still good: no new mail; the page says a code was sent and the
    // resend waits out the rest of its 60 s. Once that code has expired, the
    // page mails a new one at opening.
    void aReturningAccountGetsANewCodeOnlyOnceTheLastExpired()
    {
        auto o = open();
        QVERIFY(waitUntil([&] { return !o->state().isLoading(); }));
        // Baseline mail count, taken after the entry's own send finished.
        const int mailed = env.mailsTo(o->email);   // the sign-up's mail and the code
        // Moves the wall clock back by all 620 s shifted below, even when a check fails and the
        // test returns early.
        auto restoreWallClock = qScopeGuard([this] { env.clock.shiftEpochMs(-(20 + 600) * 1000); });
        const auto reopen = [&] {
            return new OTPVerificationWidget(o->email, OTPType::registration, QStringLiteral("T"), QStringLiteral("S"), QStringLiteral("D"),
                                             [](QString) {}, OTPVerificationWidget::Options{&env.clock, o->otp.get(), o->service.get()},
                                             o->host.get());
        };

        // 20 s after the send, the reopened entry finds the code still good. It mails nothing,
        // shows no loading, and resumes the countdown at 60 − 20 = 40.
        env.clock.shiftEpochMs(20 * 1000);
        OTPVerificationWidget *again = reopen();
        QVERIFY(!again->state().isLoading());
        QCOMPARE(env.mailsTo(o->email), mailed);
        QVERIFY(!again->state().sentLine()->isHidden());
        QVERIFY(!again->state().errorMessage());
        QCOMPARE(again->state().resendCountdown(), 40);
        QVERIFY(!again->state().resendButton()->isEnabled());
        // The remaining 40 000 ms of the countdown enable resend.
        env.clock.advance(40000);
        QVERIFY(again->state().resendButton()->isEnabled());

        // 620 s after the send, the code has expired, so opening the entry mails a new one and
        // restarts the countdown at 60.
        env.clock.shiftEpochMs(600 * 1000);
        OTPVerificationWidget *expired = reopen();
        QVERIFY(waitUntil([&] { return !expired->state().isLoading(); }));
        QCOMPARE(env.mailsTo(o->email), mailed + 1);
        QCOMPARE(expired->state().resendCountdown(), 60);
    }

    // The address is confirmed elsewhere (the code typed on another
    // computer) while the code page is open: its next 2 s check notices and
    // the page goes on to its route by itself.
    void aConfirmationMadeElsewhereIsNoticed()
    {
        auto o = openPage();
        QVERIFY(waitUntil([&] { return !o->page->entry()->state().isLoading(); }));
        QSignalSpy checked(o->page, &OTPVerificationScreen::confirmationChecked);
        // The confirmation check runs every `kConfirmationCheckMs` of the manual clock. The first
        // check reports false and the page stays on "/verify".
        env.clock.advance(OTPVerificationScreen::kConfirmationCheckMs);
        QVERIFY(checked.wait(velmora::test_support::kWaitMs));
        QCOMPARE(checked.last().at(0).toBool(), false);
        QCOMPARE(o->nav.stack().back().name, QStringLiteral("/verify"));

        // The mailed code typed on another computer of the account.
        const auto other = env.backend.signIn(s(o->email), s(kPassword));
        // Confirms the address with the mailed code through a second session, as another computer
        // would, without using the open page.
        const auto confirmed = env.backend.http().postJson(
            "/functions/v1/verify-otp", {{"email", s(o->email)}, {"otp", s(*env.mailedCode(o->email))}, {"type", "registration"}},
            env.backend.headers(other["access_token"]));
        QCOMPARE(confirmed.status, 200);
        // The next check sees the confirmation, and the page replaces itself with "/auth", leaving
        // depth 1.
        env.clock.advance(OTPVerificationScreen::kConfirmationCheckMs);
        QTRY_COMPARE(o->nav.stack().back().name, QStringLiteral("/auth"));
        QCOMPARE(o->nav.depth(), 1);
    }

    // The code page of a hidden window asks nothing; shown again it asks at
    // once and goes on when the address was confirmed meanwhile.
    void aHiddenPageAsksOnceShownAgain()
    {
        auto o = openPage();
        QVERIFY(waitUntil([&] { return !o->page->entry()->state().isLoading(); }));
        QSignalSpy checked(o->page, &OTPVerificationScreen::confirmationChecked);
        o->nav.hide();
        const auto other = env.backend.signIn(s(o->email), s(kPassword));
        const auto confirmed = env.backend.http().postJson(
            "/functions/v1/verify-otp", {{"email", s(o->email)}, {"otp", s(*env.mailedCode(o->email))}, {"type", "registration"}},
            env.backend.headers(other["access_token"]));
        QCOMPARE(confirmed.status, 200);
        // While the window is hidden, 30 s of clock time trigger no check at all.
        env.clock.advance(30000);
        QVERIFY(!o->page->isCheckingConfirmation());
        QCOMPARE(checked.count(), 0);
        QCOMPARE(o->nav.stack().back().name, QStringLiteral("/verify"));

        // Showing the page starts a check immediately, without advancing the clock; it reports
        // true and the page leaves.
        o->nav.show();
        QVERIFY(o->page->isCheckingConfirmation());
        QVERIFY(checked.wait(velmora::test_support::kWaitMs));
        QCOMPARE(checked.last().at(0).toBool(), true);
        QTRY_COMPARE(o->nav.stack().back().name, QStringLiteral("/auth"));
    }

    void thePageReplacesItselfWithItsRoute()
    {
        auto o = openPage();
        OTPVerificationWidgetState &state = o->page->entry()->state();
        QVERIFY(waitUntil([&] { return !state.isLoading(); }));
        const QString code = *env.mailedCode(o->email);
        for (int i = 0; i < 6; ++i)
            QTest::keyClick(state.box(i), code.at(i).toLatin1());
        QVERIFY(waitUntil([&] { return state.showSuccess(); }));
        // 800 ms of success animation plus the 1500 ms delay, as in the first test; the page then
        // replaces itself with "/auth".
        env.clock.advance(800 + 1500);
        QCOMPARE(o->nav.depth(), 1);
        QCOMPARE(o->nav.stack().back().name, QStringLiteral("/auth"));
    }
};

// Builds the `QApplication` that the widget tests need and runs every private slot in declaration
// order.
QTEST_MAIN(TstOtpEntry)
#include "tst_otp_entry.moc"
