// The settings page against the local backend: the profile save and reset
// (50-character names, the country rule), the authenticator turned on and
// off behind mailed codes, the password change, signing out everywhere and
// deleting the account; the layout rules at 768 and 600 pixels.

#include "screen_test_support.h"

#include "auth/totp.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/ui/busy_button.h"
#include "platform/ui/form_field.h"
#include "platform/ui/form_icons.h"
#include "app/ui/screens/settings/account_change_dialogs.h"
#include "app/ui/screens/settings/account_details_section.h"
#include "app/ui/screens/settings/danger_zone_section.h"
#include "app/ui/screens/settings/email_code_dialog.h"
#include "app/ui/screens/settings/qr_code_view.h"
#include "app/ui/screens/settings/security_section.h"
#include "app/ui/screens/settings/settings_screen.h"

#include <SQLiteCpp/Statement.h>

#include <QComboBox>
#include <QLabel>
#include <QSignalSpy>
#include <QUrlQuery>

using namespace velmora;
using namespace velmora::app;
using namespace screen_test;
using l10n::t;

namespace {

template <typename T>
T *openDialogContent(QWidget *window)
{
    for (auto *dialog : window->findChildren<dialogs::ModalDialog *>())
        if (!dialog->isClosed())
            if (auto *content = qobject_cast<T *>(dialog->content()))
                return content;
    return nullptr;
}

int factorsOf(Backend &backend, const QString &userId)
{
    auto lock = backend.fixture.server().lockDatabase();
    SQLite::Statement q(backend.fixture.server().database(), "SELECT COUNT(*) FROM auth_mfa_factors WHERE user_id = ?");
    q.bind(1, s(userId));
    q.executeStep();
    return q.getColumn(0).getInt();
}

bool signsIn(Backend &backend, const QString &email, const QString &password)
{
    try {
        backend.fixture.signIn(s(email), s(password));
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace

class TestSettingsScreen : public QObject {
    Q_OBJECT

private:
    Backend m_backend;

    struct Page {
        Host host;
        SettingsScreen *screen = nullptr;
        SettingsScreenState *state() const { return screen->state(); }
    };

    void open(Page &p)
    {
        p.screen = new SettingsScreen;
        p.host.navigator->push(p.screen, QStringLiteral("/dashboard"));
        QTRY_VERIFY_WITH_TIMEOUT(!p.state()->isLoadingUserData() && !p.state()->emailController()->text().isEmpty(), 10000);
    }

    // Passes the mailed-code dialog that is open with the newest code to `email`.
    void passEmailCode(Page &p, const QString &email)
    {
        EmailCodeDialog *dialog = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = openDialogContent<EmailCodeDialog>(&p.host)) != nullptr, 10000);
        const auto before = m_backend.mailsTo(email).size();
        click(dialog->sendButton());
        QTRY_VERIFY_WITH_TIMEOUT(dialog->codeSent(), 10000);
        QCOMPARE(m_backend.mailsTo(email).size(), before + 1);
        QCOMPARE(dialog->resendCountdown(), EmailCodeDialog::kResendSeconds);
        QVERIFY(!dialog->resendButton()->isEnabled());
        QPointer<EmailCodeDialog> guard(dialog);
        type(dialog->codeField(), *m_backend.lastCodeTo(email));   // the sixth digit checks
        QTRY_VERIFY_WITH_TIMEOUT(guard.isNull() || guard->accepted(), 10000);
    }

    std::string secretOf(const QString &qrUri)
    {
        return s(QUrlQuery(QUrl(qrUri)).queryItemValue(QStringLiteral("secret")));
    }

private slots:
    void initTestCase() { m_backend.start(); }
    void cleanup() { m_backend.signOut(); }

    void savedProfileIsWhatTheNextLoadShows()
    {
        const QString email = m_backend.signInFresh("profile");
        // A country the 30 do not hold, as the sign-up profile may store it.
        QJsonObject patch{{QStringLiteral("country"), QStringLiteral("Iceland")}, {QStringLiteral("hear_about"), QStringLiteral("reddit")}};
        backend::PostgrestBuilder update = m_backend.service().client().from(QStringLiteral("users"));
        update.update(patch).eq(QStringLiteral("id"), m_backend.service().currentUser()->id());
        awaitTask(update.execute());
        Page p;
        open(p);
        AccountDetailsSection *details = p.state()->accountDetails();
        QCOMPARE(p.state()->emailController()->text(), email);
        QCOMPARE(details->hearAbout()->text(), QStringLiteral("reddit"));
        QCOMPARE(p.state()->selectedCountry(), QStringLiteral("Iceland"));
        QCOMPARE(details->country()->currentText(), QStringLiteral("Iceland"));
        QCOMPARE(details->country()->count(), 31);
        QVERIFY(!details->email()->isEnabled());
        QVERIFY(!details->emailCounter());

        // Names stop at 50 characters and count them.
        type(details->firstName(), QString(60, QLatin1Char('a')));
        QCOMPARE(details->firstName()->text().size(), 50);
        QCOMPARE(details->firstNameCounter()->text(), QStringLiteral("50/50"));
        type(details->lastName(), QStringLiteral("Lovelace"));

        // Saving keeps the stored country that was not touched.
        click(details->saveButton());
        QTRY_VERIFY_WITH_TIMEOUT(p.host.shown().contains(t("settings.profile_updated")), 10000);
        const auto summary = awaitTask(m_backend.service().client().rpc(QStringLiteral("sud")).execute()).data.toObject();
        const QJsonObject user = summary.value(QStringLiteral("user_data")).toObject();
        QCOMPARE(user.value(QStringLiteral("first_name")).toString(), QString(50, QLatin1Char('a')));
        QCOMPARE(user.value(QStringLiteral("country")).toString(), QStringLiteral("Iceland"));

        // Reset reads the shared summary, which is the saved one now.
        details->country()->setCurrentText(QStringLiteral("Chile"));
        QCOMPARE(p.state()->selectedCountry(), QStringLiteral("Chile"));
        type(details->lastName(), QStringLiteral("typed, not saved"));
        click(details->resetButton());
        QTRY_COMPARE_WITH_TIMEOUT(details->lastName()->text(), QStringLiteral("Lovelace"), 10000);
        QTRY_COMPARE(p.state()->selectedCountry(), QStringLiteral("Iceland"));
        QCOMPARE(p.state()->displayNameLabel()->text(), QString(50, QLatin1Char('a')) + QStringLiteral(" Lovelace"));
        QCOMPARE(p.state()->avatarLabel()->text(), QStringLiteral("AL"));
    }

    void authenticatorOnAndOffBehindMailedCodes()
    {
        const QString email = m_backend.signInFresh("totp");
        const QString userId = m_backend.service().currentUser()->id();
        Page p;
        open(p);
        SecuritySection *security = p.state()->security();
        QCOMPARE(security->totpStatusTitle()->text(), t("settings.totp_not_setup"));

        // On: e-mail code, a Close at the start step leaves nothing behind,
        // then Generate, the QR, the code from the secret.
        click(security->authenticatorCard());
        passEmailCode(p, email);
        AuthenticatorDialog *auth = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((auth = openDialogContent<AuthenticatorDialog>(&p.host)) != nullptr, 10000);
        QCOMPARE(auth->step(), AuthenticatorDialog::Step::Start);
        click(auth->generateButton());
        QTRY_COMPARE_WITH_TIMEOUT(auth->step(), AuthenticatorDialog::Step::EnterCode, 10000);
        QCOMPARE(factorsOf(m_backend, userId), 1);
        const QString firstUri = *auth->qrUri();
        click(auth->cancelButton());   // an unverified enrolment does not stay
        QTRY_COMPARE_WITH_TIMEOUT(factorsOf(m_backend, userId), 0, 10000);

        click(security->authenticatorCard());
        passEmailCode(p, email);
        QTRY_VERIFY_WITH_TIMEOUT((auth = openDialogContent<AuthenticatorDialog>(&p.host)) != nullptr, 10000);
        click(auth->generateButton());
        QTRY_COMPARE_WITH_TIMEOUT(auth->step(), AuthenticatorDialog::Step::EnterCode, 10000);
        const QString uri = *auth->qrUri();
        QVERIFY(uri != firstUri);
        QVERIFY2(uri.startsWith(QStringLiteral("otpauth://totp/Velmora:")), qPrintable(uri));
        QCOMPARE(QUrlQuery(QUrl(uri)).queryItemValue(QStringLiteral("issuer")), QStringLiteral("Velmora"));
        QCOMPARE(auth->qrCode()->text(), uri);
        QVERIFY(!auth->qrCode()->modules().isNull());
        const std::string secret = secretOf(uri);
        QVERIFY(!secret.empty());
        auth->codeField()->setText(q(*server::totpCode(secret, m_backend.fixture.server().now())));
        QPointer<AuthenticatorDialog> guard(auth);
        click(auth->verifyButton());
        QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(security->totpStatusTitle()->text(), t("settings.totp_enabled"), 10000);
        QCOMPARE(factorsOf(m_backend, userId), 1);

        // A fresh password sign-in (aal1) may not remove the verified factor.
        const auto aal1 = m_backend.fixture.signIn(s(email), s(kPassword));
        const auto refused = m_backend.fixture.http().request("DELETE", "/auth/v1/factors/" + *auth_factor(userId), {},
                                                              m_backend.fixture.headers(aal1["access_token"]));
        QCOMPARE(refused.status, 422);

        // Off: a second e-mail code, then the authenticator's code.
        click(security->authenticatorCard());
        passEmailCode(p, email);
        QTRY_VERIFY_WITH_TIMEOUT((auth = openDialogContent<AuthenticatorDialog>(&p.host)) != nullptr, 10000);
        QCOMPARE(auth->step(), AuthenticatorDialog::Step::Active);
        QTRY_VERIFY(auth->disableButton()->isEnabled());
        click(auth->disableButton());
        passEmailCode(p, email);
        DisableTotpDialog *code = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((code = openDialogContent<DisableTotpDialog>(&p.host)) != nullptr, 10000);
        // The next period's code, so the enabling one is not used twice.
        m_backend.fixture.advanceClock(std::chrono::seconds(30));
        code->codeField()->setText(q(*server::totpCode(secret, m_backend.fixture.server().now())));
        guard = auth;
        click(code->confirmButton());
        QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(security->totpStatusTitle()->text(), t("settings.totp_not_setup"), 10000);
        QCOMPARE(factorsOf(m_backend, userId), 0);
    }

    void passwordChangeNeedsTheCurrentPassword()
    {
        const QString email = m_backend.signInFresh("password");
        Page p;
        open(p);
        const QString newPassword = QStringLiteral("battery-staple-2");
        struct Attempt {
            QString current;
            bool succeeds;
        };
        for (const Attempt &a : {Attempt{QStringLiteral("not-the-password"), false}, Attempt{kPassword, true}}) {
            click(p.state()->security()->passwordCard());
            ChangePasswordDialog *dialog = nullptr;
            QTRY_VERIFY((dialog = openDialogContent<ChangePasswordDialog>(&p.host)) != nullptr);
            type(dialog->currentField()->edit(), a.current);
            type(dialog->newField()->edit(), newPassword);
            type(dialog->confirmField()->edit(), newPassword);
            QPointer<ChangePasswordDialog> guard(dialog);
            click(dialog->updateButton());
            if (a.succeeds) {
                QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), 10000);
                QTRY_VERIFY(p.host.shown().contains(t("settings.password_updated")));
            } else {
                const QString failure = t("settings.error_generic", {QStringLiteral("Exception: Current password is incorrect")});
                QTRY_VERIFY_WITH_TIMEOUT(p.host.shown().contains(failure), 10000);
                QVERIFY(!guard.isNull() && !dialog->isBusy());
                click(dialog->cancelButton());
            }
        }
        QVERIFY(signsIn(m_backend, email, newPassword));
        QVERIFY(!signsIn(m_backend, email, kPassword));
        QVERIFY(m_backend.service().currentUser().has_value());   // the page's sign-in stayed
    }

    void passwordFormRules_data()
    {
        QTest::addColumn<QString>("newPassword");
        QTest::addColumn<QString>("confirmation");
        QTest::addColumn<QString>("newMessage");
        QTest::addColumn<QString>("confirmMessage");
        QTest::newRow("eight pass") << "12345678" << "12345678" << "" << "";
        QTest::newRow("seven") << "1234567" << "1234567" << "Password must be at least 8 characters" << "";
        QTest::newRow("trailing blank") << "12345678" << "12345678 " << "" << "Passwords do not match";
        QTest::newRow("empty") << "" << "" << "Please enter a new password" << "Please confirm your new password";
    }
    void passwordFormRules()
    {
        QFETCH(QString, newPassword);
        QFETCH(QString, confirmation);
        QFETCH(QString, newMessage);
        QFETCH(QString, confirmMessage);
        QCOMPARE(validateNewPassword(newPassword).value_or(QString()), newMessage);
        QCOMPARE(validatePasswordConfirmation(confirmation, newPassword).value_or(QString()), confirmMessage);
    }

    void newAddressRule_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << "ada@example.com" << true;
        QTest::newRow("plus addressing") << "ada+settings@example.com" << true;
        QTest::newRow("long top-level domain") << "ada@example.photography" << true;
        QTest::newRow("blank before") << " ada@example.com" << false;
        QTest::newRow("no dot in domain") << "ada@example" << false;
        QTest::newRow("two at signs") << "a@b@example.com" << false;
    }
    void newAddressRule()
    {
        QFETCH(QString, address);
        QFETCH(bool, valid);
        QCOMPARE(!validateNewEmail(address).has_value(), valid);
    }

    void provisioningUriIsRewritten_data()
    {
        QTest::addColumn<QString>("uri");
        QTest::addColumn<QString>("expected");
        QTest::newRow("defaults dropped")
            << "otpauth://totp/Example:ada@example.com?secret=ABC&issuer=Example&period=30&digits=6&algorithm=SHA1"
            << "otpauth://totp/Velmora:ada@example.com?secret=ABC&issuer=Velmora";
        QTest::newRow("others kept in order") << "otpauth://totp/Example:ada?digits=8&secret=ABC&period=60"
                                              << "otpauth://totp/Velmora:ada?secret=ABC&issuer=Velmora&period=60&digits=8";
        QTest::newRow("no colon") << "otpauth://totp/ada?secret=A" << "otpauth://totp/Velmora:ada?secret=A&issuer=Velmora";
        QTest::newRow("empty after colon") << "otpauth://totp/Example:?secret=A"
                                           << "otpauth://totp/Velmora:me@example.com?secret=A&issuer=Velmora";
        QTest::newRow("second colon kept") << "otpauth://totp/A:b:c?secret=A" << "otpauth://totp/Velmora:b:c?secret=A&issuer=Velmora";
        QTest::newRow("other scheme") << "https://totp/Example:ada?secret=A" << "https://totp/Example:ada?secret=A";
        QTest::newRow("other host") << "otpauth://hotp/Example:ada?secret=A" << "otpauth://hotp/Example:ada?secret=A";
    }
    void provisioningUriIsRewritten()
    {
        QFETCH(QString, uri);
        QFETCH(QString, expected);
        QCOMPARE(SecuritySection::modifyTotpUri(uri, QStringLiteral("me@example.com")), expected);
    }

    void signOutEverywhereEndsTheOtherComputer()
    {
        const QString email = m_backend.signInFresh("everywhere");
        const auto other = m_backend.fixture.signIn(s(email), s(kPassword));   // the other computer
        Page p;
        open(p);
        QSignalSpy routes(p.host.navigator, &ui::Navigator::routeChanged);
        click(p.state()->dangerZone()->signOutCard());
        SignOutAllDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = openDialogContent<SignOutAllDialog>(&p.host)) != nullptr);
        click(dialog->confirmButton());
        QTRY_VERIFY_WITH_TIMEOUT(!routes.isEmpty() && routes.first().first().toString() == QStringLiteral("/auth"), 10000);
        QVERIFY(!m_backend.service().currentUser());
        const auto refresh = m_backend.fixture.http().postJson("/auth/v1/token?grant_type=refresh_token",
                                                               {{"refresh_token", other["refresh_token"]}},
                                                               m_backend.fixture.headers());
        QCOMPARE(refresh.status, 400);
    }

    void deletionNeedsTheWordAndThePassword()
    {
        const QString email = m_backend.signInFresh("delete");
        const QString userId = m_backend.service().currentUser()->id();
        Page p;
        open(p);
        QSignalSpy routes(p.host.navigator, &ui::Navigator::routeChanged);
        click(p.state()->dangerZone()->deleteCard());
        DeleteAccountWarning *warning = nullptr;
        QTRY_VERIFY((warning = openDialogContent<DeleteAccountWarning>(&p.host)) != nullptr);
        click(warning->continueButton());
        DeleteAccountDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = openDialogContent<DeleteAccountDialog>(&p.host)) != nullptr);
        struct Case {
            QString word;
            QString password;
            bool enabled;
        };
        for (const Case &c : {Case{QStringLiteral(" DELETE"), kPassword, false}, Case{QStringLiteral("DELETE"), QString(), false},
                              Case{QStringLiteral("delete"), QStringLiteral("wrong-password"), true}}) {
            dialog->confirmationField()->setText(c.word);
            dialog->passwordField()->setText(c.password);
            QCOMPARE(dialog->deleteButton()->isEnabled(), c.enabled);
        }
        click(dialog->deleteButton());   // the wrong password is refused
        QTRY_VERIFY_WITH_TIMEOUT(p.host.shown().contains(t("settings.delete_failed")), 10000);
        QVERIFY(m_backend.service().currentUser().has_value());
        dialog->passwordField()->setText(kPassword);
        click(dialog->deleteButton());
        QTRY_VERIFY_WITH_TIMEOUT(!routes.isEmpty() && routes.first().first().toString() == QStringLiteral("/auth"), 10000);
        QVERIFY(!m_backend.service().currentUser());
        QCOMPARE(factorsOf(m_backend, userId), 0);
        QVERIFY(!signsIn(m_backend, email, kPassword));
    }

    void layoutFollowsTheWindowWidth()
    {
        m_backend.signInFresh("layout");
        struct Case {
            int width;
            bool row;
            bool compact;
        };
        for (const Case &c : {Case{768, false, false}, Case{769, true, false}, Case{599, false, true}}) {
            Page p;
            p.host.resize(c.width, 800);
            open(p);
            QTRY_COMPARE(p.state()->security()->cardsInRow(), c.row);
            QCOMPARE(p.state()->dangerZone()->cardsInRow(), c.row);
            QCOMPARE(p.state()->accountDetails()->twoColumns(), c.row);
            click(p.state()->dangerZone()->signOutCard());
            SignOutAllDialog *dialog = nullptr;
            QTRY_VERIFY((dialog = openDialogContent<SignOutAllDialog>(&p.host)) != nullptr);
            QCOMPARE(dialog->property("compact").toBool(), c.compact);
            QVERIFY(c.compact ? dialog->width() <= 380 : dialog->width() == 520);
            click(dialog->cancelButton());
        }
    }

private:
    std::optional<std::string> auth_factor(const QString &userId)
    {
        auto lock = m_backend.fixture.server().lockDatabase();
        SQLite::Statement q(m_backend.fixture.server().database(), "SELECT id FROM auth_mfa_factors WHERE user_id = ?");
        q.bind(1, s(userId));
        if (!q.executeStep())
            return std::nullopt;
        return q.getColumn(0).getString();
    }
};

QTEST_MAIN(TestSettingsScreen)
#include "tst_settings_screen.moc"
