// The password reset screen against the local backend: the reset mail lands
// in the outbox for the trimmed address, the success view, sending another,
// refused addresses, a failing request and the two ways back.

#include "screen_test_support.h"

#include "platform/l10n/localization.h"
#include "platform/ui/plain_label.h"
#include "app/ui/screens/forgot_password_screen.h"
#include "platform/ui/form_field.h"
#include "platform/ui/busy_button.h"

#include <QPushButton>
#include <QToolButton>

using namespace velmora;
using namespace velmora::app;
using namespace screen_test;
using l10n::t;

namespace {

// Opens the screen the way the app reaches it, with /login pushed first so the back controls have
// a route to pop to, and returns the screen's state, or nullptr when the top page is not a
// ForgotPasswordScreen.
ForgotPasswordScreenState *pushForgot(Host &host)
{
    host.navigator->pushNamed(QStringLiteral("/login"));
    host.navigator->pushNamed(QStringLiteral("/forgot-password"));
    auto *page = qobject_cast<ForgotPasswordScreen *>(host.navigator->currentPage());
    return page ? page->state() : nullptr;
}

} // namespace

class TestForgotPasswordScreen : public QObject {
    Q_OBJECT

private:
    // The local backend is started once for the whole class, so accounts and recorded mail from
    // earlier functions stay on it; the tests therefore count mail relative to a `before` figure.
    Backend m_backend;

private slots:
    void initTestCase() { m_backend.start(); }
    // Drops any delay or forced answer set on the server by the previous function, so a slow or
    // failing /auth/v1/recover endpoint does not carry into the next one.
    void cleanup() { m_backend.fixture.server().testControl().clearAll(); }

    void resetMailLandsInTheOutbox()
    {
        // The address is signed up first so the reset has an account to mail; `before` includes
        // the sign-up's own mail, and every later count is a difference from it.
        const QString email = q(m_backend.fixture.uniqueEmail("forgetful"));
        m_backend.fixture.signUp(s(email), s(kPassword));
        const auto before = m_backend.mailsTo(email).size();

        Host host;
        ForgotPasswordScreenState *state = pushForgot(host);
        QVERIFY(state);
        QCOMPARE(state->titleLabel()->text(), t("auth.forgot.title"));
        type(state->emailField()->edit(), email);
        // Enter in the field sends nothing and checks nothing; only the
        // button sends.
        QTest::keyClick(state->emailField()->edit(), Qt::Key_Return);
        // Both the main Return key and the keypad Enter key are tried, and neither starts loading.
        QTest::keyClick(state->emailField()->edit(), Qt::Key_Enter);
        QVERIFY(!state->isLoading());
        // Runs queued events before counting, so a request that either key had started would have
        // reached the outbox.
        QCoreApplication::processEvents();
        QCOMPARE(m_backend.mailsTo(email).size(), before);
        QVERIFY(!state->emailSent());
        click(state->sendButton());
        // Loading and the disabled button are set at once on the click, before any reply arrives.
        QVERIFY(state->isLoading());
        QVERIFY(!state->sendButton()->isEnabled());
        QTRY_VERIFY(state->emailSent());
        QVERIFY(!state->isLoading());
        QCOMPARE(m_backend.mailsTo(email).size(), before + 1);
        // The new mail carries a link, not just a body.
        QVERIFY(m_backend.fixture.lastMailLink(s(email)).has_value());

        QCOMPARE(state->titleLabel()->text(), t("auth.forgot.checkEmail"));
        QCOMPARE(state->descriptionLabel()->text(), t("auth.forgot.emailSentDesc"));
        QVERIFY(!state->successView()->isHidden());
        QVERIFY(state->requestForm()->isHidden());
        QCOMPARE(state->emailField()->text(), email);   // kept in the hidden field

        // Another mail needs the switch back and the send button again.
        click(state->sendAnotherButton());
        QVERIFY(!state->emailSent());
        // The switch back empties the field and sends nothing by itself: the count stays at before
        // + 1.
        QCOMPARE(state->emailField()->text(), QString());
        QCOMPARE(m_backend.mailsTo(email).size(), before + 1);
        type(state->emailField()->edit(), email);
        click(state->sendButton());
        // A second press while the request runs sends nothing more.
        click(state->sendButton());
        QTRY_VERIFY(state->emailSent());
        // Two clicks during one request give exactly one more mail, before + 2 rather than before
        // + 3, because the button is disabled while loading.
        QCOMPARE(m_backend.mailsTo(email).size(), before + 2);
    }

    // Each row pairs the typed text with the error expected under the field; a leading space
    // counts as an invalid address here rather than being trimmed away.
    void refusedAddressesSendNothing_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("error");
        QTest::newRow("empty") << QString() << t("auth.login.enterEmail");
        QTest::newRow("blank before") << QStringLiteral(" someone@example.test") << t("auth.login.validEmail");
        QTest::newRow("no domain") << QStringLiteral("someone@") << t("auth.login.validEmail");
    }

    void refusedAddressesSendNothing()
    {
        QFETCH(QString, typed);
        QFETCH(QString, error);
        // Counts the whole outbox, since a refused address has no mail of its own to count.
        const auto before = m_backend.fixture.outbox().size();
        Host host;
        ForgotPasswordScreenState *state = pushForgot(host);
        type(state->emailField()->edit(), typed);
        click(state->sendButton());
        QCOMPARE(state->emailField()->errorText(), error);
        QVERIFY(!state->isLoading());
        // Queued events run before the count, so a request started by the click would have shown
        // up.
        QCoreApplication::processEvents();
        QCOMPARE(m_backend.fixture.outbox().size(), before);
    }

    void failedRequestKeepsTheForm()
    {
        // Every recover request gets this 429 answer; the test expects the body's msg text in the
        // snack bar as it is, on the failure colour.
        server::EndpointFault fault;
        fault.status = 429;
        fault.body = R"({"code":429,"error_code":"over_email_send_rate_limit","msg":"For security purposes, you can only request this once every 60 seconds"})";
        m_backend.fixture.server().testControl().setFault("POST /auth/v1/recover", fault);

        Host host;
        ForgotPasswordScreenState *state = pushForgot(host);
        const QString email = QStringLiteral("someone@example.test");
        type(state->emailField()->edit(), email);
        click(state->sendButton());
        QTRY_VERIFY(!state->isLoading());
        QVERIFY(!state->emailSent());
        // The typed address is kept for another try and the success view is never reached.
        QCOMPARE(state->emailField()->text(), email);
        QCOMPARE(host.shown().size(), 1);
        QVERIFY2(host.shown().first().contains(QLatin1String("only request this once every 60 seconds")), qPrintable(host.shown().first()));
        QCOMPARE(host.snackBars->currentBackground(), ui::SnackBars::colorFor(ui::SnackKind::Failure));
    }

    void leavingDuringTheRequestDropsTheResult()
    {
        // A 300 ms delay on the recover endpoint makes the back click land while the request is
        // still pending.
        server::EndpointFault slow;
        slow.delayMillis = 300;
        m_backend.fixture.server().testControl().setFault("POST /auth/v1/recover", slow);
        const QString email = q(m_backend.fixture.uniqueEmail("leaver"));
        m_backend.fixture.signUp(s(email), s(kPassword));
        const auto before = m_backend.mailsTo(email).size();
        Host host;
        ForgotPasswordScreenState *state = pushForgot(host);
        // The QPointer turns null when the state object is destroyed, which is how the test sees
        // the popped page go.
        QPointer<ForgotPasswordScreenState> guard(state);
        type(state->emailField()->edit(), email);
        click(state->sendButton());
        click(state->backButton());
        QCOMPARE(host.navigator->currentRouteName(), QStringLiteral("/login"));
        QTRY_VERIFY(!guard);
        // The request still completes on the server; its answer finds no page.
        QTRY_VERIFY(m_backend.mailsTo(email).size() == before + 1);
        QCoreApplication::processEvents();
        // The late answer shows no message on the host.
        QVERIFY(host.shown().isEmpty());
    }

    void bothBackControlsPop()
    {
        // Four runs, from the form or from the success view, by the arrow or by the back-to-login
        // button; each run builds its own Host so no navigation stack is shared.
        for (const bool fromSuccess : {false, true}) {
            for (const bool arrow : {false, true}) {
                Host host;
                ForgotPasswordScreenState *state = pushForgot(host);
                if (fromSuccess) {
                    // This address was never signed up, yet the success view is still reached.
                    type(state->emailField()->edit(), q(m_backend.fixture.uniqueEmail("back")));
                    click(state->sendButton());
                    QTRY_VERIFY(state->emailSent());
                }
                if (arrow)
                    click(state->backButton());
                else
                    click(state->backToLoginButton());
                QCOMPARE(host.navigator->currentRouteName(), QStringLiteral("/login"));
            }
        }
    }
};

QTEST_MAIN(TestForgotPasswordScreen)
#include "tst_forgot_password_screen.moc"
