// A newcomer's way in against the local backend: register with e-mail and
// password on the real route table, read the code from the outbox, enter it
// in the six boxes, pass the gate to device set-up (the address confirmed on
// the server) and complete the profile, which lands in the user metadata and
// the `users` row.

#include "screen_test_support.h"

#include "platform/dialogs/modal_dialog.h"
#include "app/ui/screens/otp_verification_screen.h"
#include "app/ui/screens/register_screen.h"
#include "platform/ui/form_field.h"
#include "platform/ui/busy_button.h"
#include "app/ui/widgets/profile_completion_dialog.h"

#include <QCheckBox>
#include <QJsonObject>
#include <QPointer>
#include <QPushButton>

using namespace velmora;
using namespace velmora::app;
using namespace screen_test;

namespace {

// The `users` row of `userId` as the signed-in service reads it.
QJsonObject userRow(Backend &backend, const QString &userId)
{
    auto query = backend.service().client().from(QStringLiteral("users")).select().eq(QStringLiteral("id"), userId).execute();
    const auto rows = awaitTask(std::move(query));
    return rows.rows().size() == 1 ? rows.rows().first().toObject() : QJsonObject();
}

const Country &country(const QString &name)
{
    for (const Country &c : countryList())
        if (c.name == name)
            return c;
    qFatal("no such country");
}

} // namespace

class TestRegistrationFlow : public QObject {
    Q_OBJECT

private:
    Backend m_backend;

private slots:
    void initTestCase() { m_backend.start(); }

    void registerConfirmSetUpAndCompleteTheProfile()
    {
        Host host;
        QStringList visited;
        connect(host.navigator, &ui::Navigator::routeChanged, this, [&](const QString &name) { visited << name; });
        host.navigator->pushNamed(QStringLiteral("/login"));
        host.navigator->pushNamed(QStringLiteral("/register"));
        auto *page = qobject_cast<RegisterScreen *>(host.navigator->currentPage());
        QVERIFY(page);
        RegisterScreenState *form = page->state();

        const QString email = q(m_backend.fixture.uniqueEmail("newcomer"));
        type(form->emailField()->edit(), email);
        type(form->passwordField()->edit(), kPassword);
        type(form->confirmPasswordField()->edit(), kPassword);
        form->termsBox()->setChecked(true);
        click(form->createAccountButton());

        // The code screen, which mails the registration code on opening.
        QTRY_VERIFY(qobject_cast<OTPVerificationScreen *>(host.navigator->currentPage()));
        auto *codePage = qobject_cast<OTPVerificationScreen *>(host.navigator->currentPage());
        QCOMPARE(codePage->entry()->email(), email);
        QTRY_VERIFY(m_backend.lastCodeTo(email).has_value());
        const QString code = *m_backend.lastCodeTo(email);
        QVERIFY(!visited.contains(QStringLiteral("/auth")));   // the sign-up's own sign-in skipped nothing

        const QString userId = m_backend.service().currentUser()->id();
        QCOMPARE(userRow(m_backend, userId).value("email_confirmed").toBool(), false);

        OTPVerificationWidgetState &entry = codePage->entry()->state();
        QTRY_VERIFY(!entry.isLoading());
        for (int i = 0; i < OTPVerificationWidgetState::kBoxes; ++i)
            QTest::keyClicks(entry.box(i), code.mid(i, 1));

        // The accepted code plays its confirmation, then the gate decides:
        // a confirmed address without a registered computer goes to set-up.
        QTRY_COMPARE_WITH_TIMEOUT(host.navigator->currentRouteName(), QStringLiteral("/device-setup"), 20000);
        // Signed in, the chosen screen is the bottom of the stack: the sign-in
        // page the registration was opened over is gone.
        QCOMPARE(host.navigator->routeNames(), QStringList{QStringLiteral("/device-setup")});
        const int gate = visited.indexOf(QStringLiteral("/auth"));
        QVERIFY2(gate >= 0, qPrintable(visited.join(',')));
        QVERIFY(visited.indexOf(QStringLiteral("/device-setup"), gate) > gate);
        QVERIFY(!visited.contains(QStringLiteral("/email-confirmation")));
        QVERIFY(m_backend.service().currentUser());
        QCOMPARE(m_backend.service().currentUser()->email(), email);
        QCOMPARE(userRow(m_backend, userId).value("email_confirmed").toBool(), true);

        // The profile completion over the set-up page.
        QPointer<dialogs::ModalDialog> modal = ProfileCompletionDialog::open(host.navigator->currentPage());
        QVERIFY(modal);
        auto *dialog = qobject_cast<ProfileCompletionDialog *>(modal->content());
        QVERIFY(dialog);
        ProfileCompletionDialogState *profile = dialog->state();
        type(profile->firstNameField()->edit(), QStringLiteral(" Grace "));
        type(profile->lastNameField()->edit(), QStringLiteral("Hopper"));
        profile->selectCountry(country(QStringLiteral("Norway")));
        profile->selectHearAbout(QStringLiteral("blogArticle"));
        type(profile->detailsField()->edit(), QStringLiteral("a post on compilers"));
        click(profile->submitButton());
        QTRY_VERIFY(!modal || modal->isClosed());
        QCOMPARE(host.navigator->currentRouteName(), QStringLiteral("/device-setup"));

        auto getUser = m_backend.service().client().auth().getUser();
        const backend::User user = awaitTask(std::move(getUser));
        QCOMPARE(user.id(), userId);
        const QJsonObject meta = user.userMetadata();
        QCOMPARE(meta.value("first_name").toString(), QStringLiteral("Grace"));
        QCOMPARE(meta.value("last_name").toString(), QStringLiteral("Hopper"));
        QCOMPARE(meta.value("country").toString(), QStringLiteral("Norway"));
        QCOMPARE(meta.value("hear_about").toString(), QStringLiteral("blogArticle"));
        QCOMPARE(meta.value("hear_about_details").toString(), QStringLiteral("a post on compilers"));

        const QJsonObject row = userRow(m_backend, userId);
        QCOMPARE(row.value("email").toString(), email);
        QCOMPARE(row.value("first_name").toString(), QStringLiteral("Grace"));
        QCOMPARE(row.value("last_name").toString(), QStringLiteral("Hopper"));
        QCOMPARE(row.value("country").toString(), QStringLiteral("Norway"));
        QCOMPARE(row.value("hear_about").toString(), QStringLiteral("blogArticle"));
        QCOMPARE(row.value("hear_about_details").toString(), QStringLiteral("a post on compilers"));
        QCOMPARE(row.value("email_confirmed").toBool(), true);
    }
};

QTEST_MAIN(TestRegistrationFlow)
#include "tst_registration_flow.moc"
