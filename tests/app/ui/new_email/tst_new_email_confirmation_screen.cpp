// The confirmation of an e-mail change against the local backend: the code
// mailed to the new address on request, a wrong code refused with the field
// emptied, the right code from the outbox finishing the change (the account
// signs in with the new address only) and handing over to the dashboard, and
// the resend countdown on a manual clock.

#include "screen_test_support.h"

#include "platform/l10n/localization.h"
#include "platform/core/clock.h"
#include "platform/ui/plain_label.h"
#include "app/ui/screens/new_email_confirmation_screen.h"
#include "platform/ui/form_field.h"
#include "platform/ui/busy_button.h"

#include <QJsonObject>
#include <QPointer>
#include <QPushButton>

using namespace velmora;
using namespace velmora::app;
using namespace screen_test;
using l10n::t;

namespace {

// Records a pending change of the signed-in account to `newEmail`.
void initiateChange(Backend &backend, const QString &newEmail)
{
    QJsonObject params;
    params.insert(QStringLiteral("p_action"), QStringLiteral("initiate_email_change"));
    params.insert(QStringLiteral("p_email"), newEmail);
    auto call = backend.service().client().rpc(QStringLiteral("vud"), params).execute();
    awaitTask(std::move(call));
}

bool signsIn(Backend &backend, const QString &email)
{
    try {
        backend.fixture.signIn(s(email), s(kPassword));
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

// A six-digit code that is not `code`.
QString otherCode(const QString &code)
{
    return QStringLiteral("%1").arg((code.toInt() + 1) % 1000000, 6, 10, QLatin1Char('0'));
}

struct Opened {
    Host host;
    QPointer<NewEmailConfirmationScreenState> state;
};

} // namespace

class TestNewEmailConfirmationScreen : public QObject {
    Q_OBJECT

private:
    Backend m_backend;

    // Signs in a fresh account, records a change to a fresh address and
    // shows the screen above the dashboard.
    void open(Opened &o, QString &oldEmail, QString &newEmail, velmora::Clock *clock = nullptr)
    {
        oldEmail = m_backend.signInFresh("old");
        newEmail = q(m_backend.fixture.uniqueEmail("new"));
        initiateChange(m_backend, newEmail);
        auto *page = new NewEmailConfirmationScreen(newEmail, clock);
        o.host.navigator->push(page, QStringLiteral("/new-email-confirmation"));
        o.state = page->state();
    }

    void sendCode(Opened &o, const QString &newEmail)
    {
        QVERIFY(!o.state->codeSent());
        QVERIFY(m_backend.mailsTo(newEmail).empty());   // recording the change mails nothing
        click(o.state->sendButton());
        QTRY_VERIFY(o.state->codeSent());
        QVERIFY(!o.state->isSending());
        QCOMPARE(o.state->errorMessage(), std::nullopt);
        QCOMPARE(m_backend.mailsTo(newEmail).size(), std::size_t(1));
        QVERIFY(m_backend.lastCodeTo(newEmail).has_value());
        QVERIFY(o.host.shown().contains(t("client_custom.new_email_confirm.code_sent")));
        QVERIFY(o.state->codeField()->isVisible());
        QVERIFY(o.state->sendButton()->isHidden());
    }

private slots:
    void initTestCase() { m_backend.start(); }
    void cleanup() { m_backend.signOut(); m_backend.fixture.server().testControl().clearAll(); }

    void codeFromTheOutboxFinishesTheChange()
    {
        Opened o;
        QString oldEmail, newEmail;
        open(o, oldEmail, newEmail);
        QCOMPARE(o.state->descriptionLabel()->text(), t("client_custom.new_email_confirm.desc_click"));
        sendCode(o, newEmail);
        QCOMPARE(o.state->descriptionLabel()->text(), t("client_custom.new_email_confirm.desc_sent"));

        // Six digits verify on their own, without the button.
        type(o.state->codeField(), *m_backend.lastCodeTo(newEmail));
        QTRY_COMPARE(o.host.navigator->currentRouteName(), QStringLiteral("/dashboard"));
        QVERIFY(signsIn(m_backend, newEmail));
        QVERIFY(!signsIn(m_backend, oldEmail));
    }

    void wrongCodeIsRefusedAndTheRightOneStillWorks()
    {
        Opened o;
        QString oldEmail, newEmail;
        open(o, oldEmail, newEmail);
        sendCode(o, newEmail);
        const QString code = *m_backend.lastCodeTo(newEmail);

        type(o.state->codeField(), otherCode(code));
        QTRY_VERIFY(!o.state->isVerifying() && o.state->errorMessage().has_value());
        // Said as the other code steps say it, not as a server fault.
        QCOMPARE(*o.state->errorMessage(), t("settings.incorrect_code"));
        QCOMPARE(o.state->errorLabel()->text(), *o.state->errorMessage());
        QCOMPARE(o.state->codeField()->text(), QString());   // emptied, the error stays
        QVERIFY(!o.state->verificationSucceeded());
        QCOMPARE(o.host.navigator->currentRouteName(), QStringLiteral("/new-email-confirmation"));
        QVERIFY(signsIn(m_backend, oldEmail));

        type(o.state->codeField(), code);
        QCOMPARE(o.state->errorMessage(), std::nullopt);   // typing clears the error
        // Success replaces this screen (and its state) with the dashboard, so
        // only the navigator is read from here on.
        QTRY_COMPARE(o.host.navigator->currentRouteName(), QStringLiteral("/dashboard"));
        QVERIFY(signsIn(m_backend, newEmail));
    }

    // The server's refusals other than of the code itself say what the
    // server said; a refused code reads as a wrong code.
    void refusalsOfTheCodeStepReadAsTheServerMeantThem_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("shown");
        QTest::newRow("expired code") << 400 << QByteArray(R"({"error":"Verification code has expired. Please request a new code."})")
                                      << t("settings.incorrect_code");
        QTest::newRow("too many attempts") << 429 << QByteArray(R"({"error":"Too many attempts. Please request a new code."})")
                                           << t("client_custom.new_email_confirm.failed_email_change", {QStringLiteral("Exception: Too many attempts. Please request a new code.")});
        QTest::newRow("address taken meanwhile") << 409 << QByteArray(R"({"error":"Email address is already in use"})")
                                                 << t("client_custom.new_email_confirm.failed_email_change", {QStringLiteral("Exception: Email address is already in use")});
    }
    void refusalsOfTheCodeStepReadAsTheServerMeantThem()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, shown);
        Opened o;
        QString oldEmail, newEmail;
        open(o, oldEmail, newEmail);
        sendCode(o, newEmail);
        velmora::server::EndpointFault refusal;
        refusal.status = status;
        refusal.body = body.toStdString();
        refusal.times = 1;
        m_backend.fixture.server().testControl().setFault("POST /functions/v1/finalize-email-change", refusal);
        type(o.state->codeField(), *m_backend.lastCodeTo(newEmail));
        QTRY_VERIFY(!o.state->isVerifying() && o.state->errorMessage().has_value());
        QCOMPARE(*o.state->errorMessage(), shown);
        QCOMPARE(o.state->errorLabel()->text(), shown);
        QCOMPARE(o.host.navigator->currentRouteName(), QStringLiteral("/new-email-confirmation"));
    }

    // A refused resend says the server's own reason, as the code step does,
    // and the control is usable again at once.
    void refusedResendSaysTheServersReason()
    {
        Opened o;
        QString oldEmail, newEmail;
        open(o, oldEmail, newEmail);
        sendCode(o, newEmail);
        velmora::server::EndpointFault refusal;
        refusal.status = 429;
        refusal.body = R"({"error":"Please wait before requesting another code."})";
        refusal.times = 1;
        m_backend.fixture.server().testControl().setFault("POST /functions/v1/send-email-change-confirmation", refusal);
        click(o.state->resendButton());
        QTRY_VERIFY(!o.state->isResending() && o.state->errorMessage().has_value());
        const QString shown = t("client_custom.new_email_confirm.failed_resend_code",
                                {QStringLiteral("Exception: Please wait before requesting another code.")});
        QCOMPARE(*o.state->errorMessage(), shown);
        QCOMPARE(o.state->errorLabel()->text(), shown);
        QVERIFY(o.state->resendButton()->isEnabled());
    }

    // Without a pending change the code is not sent and the failure shows.
    void noPendingChangeShowsTheFailure()
    {
        m_backend.signInFresh("nochange");
        Host host;
        auto *page = new NewEmailConfirmationScreen(q(m_backend.fixture.uniqueEmail("nowhere")));
        host.navigator->push(page, QStringLiteral("/new-email-confirmation"));
        click(page->state()->sendButton());
        QTRY_VERIFY(!page->state()->isSending());
        QVERIFY(!page->state()->codeSent());
        QVERIFY(page->state()->errorMessage().has_value());
        const QString prefix = t("client_custom.new_email_confirm.failed_send_code", {QString()});
        QVERIFY2(page->state()->errorMessage()->startsWith(prefix), qPrintable(*page->state()->errorMessage()));
        QVERIFY(!host.shown().contains(t("client_custom.new_email_confirm.code_sent")));
    }

    // A resend mails a new code (the earlier one is void) and holds the
    // control until the tick after the countdown reached 0, 61 s after the
    // press, counted on the clock.
    void resendWaitsOutTheCountdown()
    {
        velmora::ManualClock clock;
        Opened o;
        QString oldEmail, newEmail;
        open(o, oldEmail, newEmail, &clock);
        sendCode(o, newEmail);
        QVERIFY(o.state->resendButton()->isEnabled());
        QCOMPARE(o.state->resendButton()->text(), t("client_custom.new_email_confirm.resend_code"));

        click(o.state->resendButton());
        QCOMPARE(o.state->resendCountdown(), NewEmailConfirmationScreenState::kResendSeconds);
        QVERIFY(!o.state->resendButton()->isEnabled());
        QTRY_COMPARE(m_backend.mailsTo(newEmail).size(), std::size_t(2));
        QTRY_VERIFY(o.host.shown().contains(t("client_custom.new_email_confirm.code_resent")));

        clock.advance(1000);
        QCOMPARE(o.state->resendCountdown(), 59);
        // (the text is indented past the progress ring while the resend runs)
        QCOMPARE(o.state->resendButton()->text().trimmed(), t("client_custom.new_email_confirm.resend_in", {QStringLiteral("59")}));
        clock.advance(58 * 1000);
        QCOMPARE(o.state->resendCountdown(), 1);
        QVERIFY(!o.state->resendButton()->isEnabled());
        clock.advance(1000);
        QCOMPARE(o.state->resendCountdown(), 0);
        QVERIFY(o.state->isResending());
        QVERIFY(!o.state->resendButton()->isEnabled());
        clock.advance(1000);
        QVERIFY(!o.state->isResending());
        QVERIFY(!o.state->resendTimerRunning());
        QVERIFY(o.state->resendButton()->isEnabled());
        QCOMPARE(o.state->resendButton()->text(), t("client_custom.new_email_confirm.resend_code"));

        // The newest code is the one that finishes the change.
        type(o.state->codeField(), *m_backend.lastCodeTo(newEmail));
        QTRY_COMPARE(o.host.navigator->currentRouteName(), QStringLiteral("/dashboard"));
        QVERIFY(signsIn(m_backend, newEmail));
    }
};

QTEST_MAIN(TestNewEmailConfirmationScreen)
#include "tst_new_email_confirmation_screen.moc"
