// The settings page against the local backend: the profile save and reset
// (50-character names, the country rule), the authenticator turned on and
// off behind mailed codes, the password change, the e-mail change with and
// without an authenticator, signing out everywhere and deleting the account;
// the layout rules at 768 and 600 pixels.

#include "screen_test_support.h"

#include "auth/totp.h"
#include "storage/storage_service.h"
#include "platform/crash/crash_reporter.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/ui/busy_button.h"
#include "platform/ui/form_field.h"
#include "platform/ui/form_icons.h"
#include "app/providers/theme_provider.h"
#include "app/ui/screens/settings/account_change_dialogs.h"
#include "app/ui/screens/settings/account_details_section.h"
#include "app/ui/screens/settings/authenticator_dialogs.h"
#include "app/ui/screens/settings/danger_zone_section.h"
#include "app/ui/screens/settings/email_code_dialog.h"
#include "app/ui/screens/settings/provisioning_uri.h"
#include "app/ui/screens/settings/qr_code_view.h"
#include "app/ui/screens/settings/security_section.h"
#include "app/ui/screens/settings/settings_screen.h"
#include "app/ui/screens/settings/settings_ui.h"
#include "app/ui/screens/new_email_confirmation_screen.h"
#include "app/utils/authenticator_code_text.h"
#include "platform/ui/look.h"
#include "velmora_test/drawn_weight.h"
#include "velmora_test/look_compare.h"

#include <SQLiteCpp/Statement.h>

#include <QClipboard>
#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QUrlQuery>

#include <filesystem>
#include <fstream>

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

// A code of the same length that differs from `code` in every digit.
QString wrongCodeFor(const QString &code)
{
    QString wrong;
    for (const QChar c : code)
        wrong += QChar(u'0' + (c.digitValue() + 1) % 10);
    return wrong;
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
        QTRY_VERIFY(!p.state()->isLoadingUserData() && !p.state()->emailController()->text().isEmpty());
    }

    // Passes the mailed-code dialog that is open with the newest code to `email`.
    void passEmailCode(Page &p, const QString &email)
    {
        EmailCodeDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = openDialogContent<EmailCodeDialog>(&p.host)) != nullptr);
        const auto before = m_backend.mailsTo(email).size();
        click(dialog->sendButton());
        QTRY_VERIFY(dialog->codeSent());
        QCOMPARE(m_backend.mailsTo(email).size(), before + 1);
        QCOMPARE(dialog->resendCountdown(), EmailCodeDialog::kResendSeconds);
        QVERIFY(!dialog->resendButton()->isEnabled());
        QPointer<EmailCodeDialog> guard(dialog);
        type(dialog->codeField(), *m_backend.lastCodeTo(email));   // the sixth digit checks
        if (guard && guard->isChecking()) {
            QVERIFY(guard->verifyButton()->isBusy());
            QVERIFY(!guard->verifyButton()->isEnabled());
        }
        QTRY_VERIFY(guard.isNull() || guard->accepted());
    }

    std::string secretOf(const QString &qrUri)
    {
        return s(QUrlQuery(QUrl(qrUri)).queryItemValue(QStringLiteral("secret")));
    }

    // The titles of the centred messages open over `window`, oldest first.
    QStringList centredTitles(QWidget *window)
    {
        QStringList titles;
        for (auto *dialog : window->findChildren<dialogs::ModalDialog *>())
            if (!dialog->isClosed() && dialog->content() && dialog->content()->objectName() == QLatin1String("centredMessage"))
                titles << dialog->content()->findChild<QLabel *>(QStringLiteral("messageTitle"))->text();
        return titles;
    }

    void closeCentredMessages(QWidget *window)
    {
        for (auto *dialog : window->findChildren<dialogs::ModalDialog *>())
            if (dialog->content() && dialog->content()->objectName() == QLatin1String("centredMessage"))
                dialog->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

private slots:
    void initTestCase() { m_backend.start(); }

    // Every dialog of the page is the kit's dialog frame, without a band: a
    // dialog whose action cannot be undone shows its header icon in the
    // danger tone and confirms with the danger button; the others keep the
    // normal tone and a filled confirm. Their dismissive button is Cancel.
    void dialogsWearTheToneOfTheirAction_data()
    {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<bool>("danger");
        for (const char *name : {"signOutAll", "deleteWarning", "deleteAccount", "disableTotp"})
            QTest::newRow(name) << QString::fromLatin1(name) << true;
        for (const char *name : {"password", "email", "emailCode", "emailTwoFactor", "authenticatorStart"})
            QTest::newRow(name) << QString::fromLatin1(name) << false;
    }
    void dialogsWearTheToneOfTheirAction()
    {
        QFETCH(QString, dialog);
        QFETCH(bool, danger);
        dialogs::DialogFrame *frame = nullptr;
        QPushButton *confirm = nullptr;
        QPushButton *cancel = nullptr;
        if (dialog == QLatin1String("signOutAll")) {
            auto *d = new SignOutAllDialog(false);
            frame = d, confirm = d->confirmButton(), cancel = d->cancelButton();
        } else if (dialog == QLatin1String("deleteWarning")) {
            auto *d = new DeleteAccountWarning(false);
            frame = d, confirm = d->continueButton(), cancel = d->cancelButton();
        } else if (dialog == QLatin1String("deleteAccount")) {
            auto *d = new DeleteAccountDialog(false);
            frame = d, confirm = d->deleteButton(), cancel = d->cancelButton();
        } else if (dialog == QLatin1String("disableTotp")) {
            auto *d = new DisableTotpDialog;
            frame = d, confirm = d->confirmButton(), cancel = d->cancelButton();
        } else if (dialog == QLatin1String("password")) {
            auto *d = new ChangePasswordDialog(nullptr);
            frame = d, confirm = d->updateButton(), cancel = d->cancelButton();
        } else if (dialog == QLatin1String("email")) {
            auto *d = new ChangeEmailDialog(nullptr, QStringLiteral("ada@example.com"));
            frame = d, confirm = d->updateButton(), cancel = d->cancelButton();
        } else if (dialog == QLatin1String("emailCode")) {
            auto *d = new EmailCodeDialog(QStringLiteral("ada@example.com"), OTPType::twoFactorSetup);
            frame = d, confirm = d->sendButton(), cancel = d->cancelButton();
        } else if (dialog == QLatin1String("emailTwoFactor")) {
            auto *d = new EmailChange2FADialog(nullptr, QStringLiteral("new@example.com"), QStringLiteral("pw"));
            frame = d, confirm = d->verifyButton(), cancel = d->cancelButton();
        } else {
            auto *d = new AuthenticatorDialog(nullptr, false, std::nullopt);
            frame = d, confirm = d->generateButton(), cancel = d->startCloseButton();
        }
        std::unique_ptr<QWidget> owner(frame);
        frame->show();
        QVERIFY(!frame->header()->autoFillBackground());
        QCOMPARE(confirm->property("variant").toString(), danger ? QStringLiteral("danger") : QStringLiteral("filled"));
        QCOMPARE(cancel->text(), t("settings.cancel"));
        // The header icon's strokes in the tone's colour.
        auto *icon = frame->findChild<QLabel *>(QStringLiteral("dialogIcon"));
        QVERIFY(icon && icon->isVisible());
        const QImage image = icon->pixmap().toImage();
        const QColor tone = dialogs::toneColor(danger ? dialogs::DialogTone::Danger : dialogs::DialogTone::Normal);
        bool inTone = false;
        for (int y = 0; y < image.height() && !inTone; ++y)
            for (int x = 0; x < image.width() && !inTone; ++x) {
                const QColor c = image.pixelColor(x, y);
                inTone = c.alpha() == 255 && c.rgb() == tone.rgb();
            }
        QVERIFY(inTone);
    }

    // The authenticator steps of the e-mail and password changes keep their
    // title "Two-Factor Authentication Required" to two lines in a 700 px
    // window (it took three there) and to one in a wide window.
    void twoFactorStepTitleFits_data()
    {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<int>("windowWidth");
        QTest::addColumn<int>("lines");
        for (const char *name : {"email", "password"}) {
            QTest::addRow("%s at 700", name) << QString::fromLatin1(name) << 700 << 2;
            QTest::addRow("%s at 1280", name) << QString::fromLatin1(name) << 1280 << 1;
        }
    }
    void twoFactorStepTitleFits()
    {
        QFETCH(QString, dialog);
        QFETCH(int, windowWidth);
        QFETCH(int, lines);
        QWidget window;
        window.resize(windowWidth, 900);
        std::unique_ptr<TwoFactorStepDialog> frame;
        if (dialog == QLatin1String("email"))
            frame.reset(new EmailChange2FADialog(nullptr, QStringLiteral("new@example.com"), QStringLiteral("pw")));
        else
            frame.reset(new PasswordChange2FADialog(nullptr, QStringLiteral("old"), QStringLiteral("new")));
        frame->setFixedWidth(TwoFactorStepDialog::widthFor(&window));
        frame->show();
        QVERIFY(QTest::qWaitForWindowExposed(frame.get()));
        auto *title = frame->findChild<QLabel *>(QStringLiteral("dialogTitle"));
        QVERIFY(title);
        QCOMPARE(title->text(), QStringLiteral("Two-Factor Authentication Required"));
        const int lineHeight = title->fontMetrics().lineSpacing();
        QTRY_VERIFY2(title->height() < (lines + 1) * lineHeight,
                     qPrintable(QStringLiteral("%1 px wide, title %2 px high, lines of %3").arg(frame->width()).arg(title->height()).arg(lineHeight)));
        QVERIFY(frame->width() <= windowWidth - 2 * (24 + 24));
    }

    // The code entries of the page's dialogs are the program's one code
    // entry: the only field of each dialog, a whole-code CodeField.
    void codeDialogsUseTheCodeEntry_data()
    {
        QTest::addColumn<QString>("dialog");
        for (const char *name : {"emailCode", "emailTwoFactor", "authenticator", "disableTotp"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void codeDialogsUseTheCodeEntry()
    {
        QFETCH(QString, dialog);
        std::unique_ptr<QWidget> frame;
        if (dialog == QLatin1String("emailCode"))
            frame.reset(new EmailCodeDialog(QStringLiteral("ada@example.com"), OTPType::twoFactorSetup));
        else if (dialog == QLatin1String("emailTwoFactor"))
            frame.reset(new EmailChange2FADialog(nullptr, QStringLiteral("new@example.com"), QStringLiteral("pw")));
        else if (dialog == QLatin1String("authenticator"))
            frame.reset(new AuthenticatorDialog(nullptr, false, std::nullopt));
        else
            frame.reset(new DisableTotpDialog);
        const QList<QLineEdit *> fields = frame->findChildren<QLineEdit *>();
        QCOMPARE(fields.size(), 1);
        auto *entry = qobject_cast<CodeField *>(fields.first());
        QVERIFY(entry && entry->shape() == CodeField::Shape::Whole);
    }
    void cleanup()
    {
        m_backend.fixture.server().testControl().clearAll();
        m_backend.signOut();
    }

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
        QTRY_VERIFY(p.host.shown().contains(t("settings.profile_updated")));
        const auto summary = awaitTask(m_backend.service().client().rpc(QStringLiteral("sud")).execute()).data.toObject();
        const QJsonObject user = summary.value(QStringLiteral("user_data")).toObject();
        QCOMPARE(user.value(QStringLiteral("first_name")).toString(), QString(50, QLatin1Char('a')));
        QCOMPARE(user.value(QStringLiteral("country")).toString(), QStringLiteral("Iceland"));

        // Reset reads the shared summary, which is the saved one now.
        details->country()->setCurrentText(QStringLiteral("Chile"));
        QCOMPARE(p.state()->selectedCountry(), QStringLiteral("Chile"));
        type(details->lastName(), QStringLiteral("typed, not saved"));
        click(details->resetButton());
        QTRY_COMPARE(details->lastName()->text(), QStringLiteral("Lovelace"));
        QTRY_COMPARE(p.state()->selectedCountry(), QStringLiteral("Iceland"));
        QCOMPARE(p.state()->displayNameLabel()->text(), QString(50, QLatin1Char('a')) + QStringLiteral(" Lovelace"));
        QCOMPARE(p.state()->avatarLabel()->text(), QStringLiteral("AL"));
    }

    // The dashboard builds the settings page before the profile completion
    // dialog saves: the page shows the saved profile at once, and so does a
    // page opened later (the shared summary read before the save is gone).
    void profileSavedByTheCompletionDialogShowsEverywhere()
    {
        const QString email = m_backend.signInFresh("completion");
        Page before;
        open(before);
        QCOMPARE(before.state()->firstNameController()->text(), QString());
        QCOMPARE(before.state()->selectedCountry(), QStringLiteral("United States"));

        awaitTask(m_backend.service().saveProfile({{QStringLiteral("first_name"), QStringLiteral("Ana")},
                                                   {QStringLiteral("last_name"), QStringLiteral("Wren")},
                                                   {QStringLiteral("country"), QStringLiteral("Portugal")},
                                                   {QStringLiteral("hear_about"), QStringLiteral("reddit")},
                                                   {QStringLiteral("hear_about_details"), QString()}}));
        QTRY_COMPARE(before.state()->firstNameController()->text(), QStringLiteral("Ana"));
        QCOMPARE(before.state()->lastNameController()->text(), QStringLiteral("Wren"));
        QCOMPARE(before.state()->selectedCountry(), QStringLiteral("Portugal"));
        QCOMPARE(before.state()->hearAbout(), QStringLiteral("reddit"));
        QCOMPARE(before.state()->displayNameLabel()->text(), QStringLiteral("Ana Wren"));

        Page after;
        open(after);
        QCOMPARE(after.state()->firstNameController()->text(), QStringLiteral("Ana"));
        QCOMPARE(after.state()->selectedCountry(), QStringLiteral("Portugal"));
        QCOMPARE(after.state()->emailController()->text(), email);
    }

    // A summary that cannot be read: the fields come from the account's own
    // metadata and address, the country from the default; nothing is said.
    void loadFallsBackToTheAccountsOwnMetadata()
    {
        const QString email = q(m_backend.fixture.uniqueEmail("fallback"));
        awaitTask(m_backend.service().client().auth().signUp(
            email, kPassword, QJsonObject{{"first_name", "Meta"}, {"last_name", "Data"}, {"hear_about", "podcast"}}));
        // A first name that is a number.
        m_backend.fixture.server().testControl().setFault(
            "POST /rest/v1/rpc/sud", {200, R"({"user_data":{"first_name":5,"last_name":"Row","email":"row@example.com","country":"France"},"security_data":{"totp_enabled":true}})"});
        Page p;
        open(p);
        m_backend.fixture.server().testControl().clearAll();
        QCOMPARE(p.state()->firstNameController()->text(), QStringLiteral("Meta"));
        QCOMPARE(p.state()->lastNameController()->text(), QStringLiteral("Data"));
        QCOMPARE(p.state()->emailController()->text(), email);
        QCOMPARE(p.state()->hearAbout(), QStringLiteral("podcast"));
        QCOMPARE(p.state()->selectedCountry(), QStringLiteral("United States"));
        QVERIFY(!p.state()->totpEnabled());
        QVERIFY(p.host.shown().isEmpty());
    }

    void aFailedSaveSaysSoAndKeepsTheFields()
    {
        m_backend.signInFresh("savefail");
        Page p;
        open(p);
        AccountDetailsSection *details = p.state()->accountDetails();
        m_backend.fixture.server().testControl().setFault("POST /rest/v1/rpc/sud_update", {500, R"({"message":"profile store is down"})"});
        type(details->firstName(), QStringLiteral("Changed"));
        click(details->saveButton());
        QTRY_VERIFY(p.host.snackBars->hasCurrent());
        m_backend.fixture.server().testControl().clearAll();
        const QString shown = p.host.snackBars->currentText();
        QVERIFY2(shown.startsWith(t("settings.profile_error", {QString()})) && shown.contains(QStringLiteral("profile store is down")), qPrintable(shown));
        QCOMPARE(p.host.snackBars->currentBackground(), ui::SnackBars::colorFor(ui::SnackKind::Failure));
        QCOMPARE(details->firstName()->text(), QStringLiteral("Changed"));
        QVERIFY(!p.host.shown().contains(t("settings.profile_updated")));
    }

    // Every one-button message of the page closes with Return and with Enter
    // of the keypad, typed where the focus is once it opened: its button is
    // the dialog's default. After a message about the code, the code field
    // has the focus again, as after a press on the button.
    void aMessageClosesWithReturnAndEnter_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        for (const char *message : {"verification failed", "code too short", "authenticator turned on", "check your new email"}) {
            QTest::newRow(qPrintable(QStringLiteral("%1, Return").arg(QLatin1String(message))))
                << QString::fromLatin1(message) << int(Qt::Key_Return) << int(Qt::NoModifier);
            QTest::newRow(qPrintable(QStringLiteral("%1, keypad Enter").arg(QLatin1String(message))))
                << QString::fromLatin1(message) << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
        }
    }
    void aMessageClosesWithReturnAndEnter()
    {
        QFETCH(QString, message);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        m_backend.signInFresh("enterkey");
        Page p;
        open(p);
        p.host.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&p.host));
        QString title;
        QPointer<AuthenticatorDialog> authenticator;
        if (message == QLatin1String("check your new email")) {
            p.state()->showCenteredMessage(&p.host, QStringLiteral("We sent a confirmation to new@example.com. Open it and confirm to finish."));
            title = QStringLiteral("Check your new email");
        } else {
            authenticator = new AuthenticatorDialog(p.state()->security(), false, std::nullopt);
            dialogs::ModalDialog::open(&p.host, authenticator);
            awaitTask(authenticator->generate());
            QCOMPARE(authenticator->step(), AuthenticatorDialog::Step::EnterCode);
            const std::string secret = secretOf(authenticator->qrUri().value());
            const auto now = m_backend.fixture.server().now();
            QStringList valid;
            for (int step : {-1, 0, 1})
                valid << q(*server::totpCode(secret, now + 30 * step));
            QString code = QStringLiteral("12345");
            title = t("settings.invalid_code");
            if (message == QLatin1String("authenticator turned on")) {
                code = valid[1];
                title = t("settings.enabled_success");
            } else if (message == QLatin1String("verification failed")) {
                for (int n = 0; code.size() != 6 || valid.contains(code); ++n)
                    code = QString::number(100000 + n * 7919);
                title = t("settings.verification_failed");
            }
            type(authenticator->codeField(), code);
            awaitTask(authenticator->verifyAndEnable());
        }
        QCOMPARE(centredTitles(&p.host), QStringList{title});
        dialogs::ModalDialog *shown = nullptr;
        for (auto *d : p.host.findChildren<dialogs::ModalDialog *>())
            if (!d->isClosed() && d->content() && d->content()->objectName() == QLatin1String("centredMessage"))
                shown = d;
        QVERIFY(shown);
        QWidget *focus = QApplication::focusWidget();
        QVERIFY2(focus && (focus == shown || shown->isAncestorOf(focus)), focus ? focus->metaObject()->className() : "no focus");
        QTest::keyClick(focus, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QVERIFY(shown->isClosed());
        QCOMPARE(centredTitles(&p.host), QStringList());
        if (authenticator && message != QLatin1String("authenticator turned on"))
            QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(authenticator->codeField()));
        if (authenticator)
            settings::closeDialogOf(authenticator);
    }

    // The two-factor flag: read again after a change; when the first way
    // fails, the second RPC decides; when both fail the flag stays.
    void twoFactorRefreshFallsBackToTheSecondWay()
    {
        m_backend.signInFresh("refresh");
        Page p;
        open(p);
        QVERIFY(!p.state()->totpEnabled());
        enableAuthenticator();
        auto &control = m_backend.fixture.server().testControl();
        control.setFault("POST /rest/v1/rpc/sud_totp_management", {500, R"({"message":"down"})"});
        awaitTask(p.state()->refreshMfaStatus());
        QVERIFY(p.state()->totpEnabled());

        awaitTask(m_backend.service().disableMfaFactor(awaitTask(m_backend.service().fetchTotpFactorIdViaRpc()).value()));
        control.setFault("POST /rest/v1/rpc/user_totp_enabled", {500, R"({"message":"down too"})"});
        awaitTask(p.state()->refreshMfaStatus());
        QVERIFY(p.state()->totpEnabled());   // both ways failed: unchanged
        control.clearAll();
        awaitTask(p.state()->refreshMfaStatus());
        QVERIFY(!p.state()->totpEnabled());
        QVERIFY(p.host.shown().isEmpty());
    }

    // A status answer that is not a map changes nothing and asks nothing
    // more: the second RPC, told to answer the other value, would turn the
    // flag over if it were asked. Both values of the flag are kept.
    void twoFactorRefreshIgnoresAnAnswerThatIsNoMap_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("list") << QByteArray(R"(["not a map"])");
        QTest::newRow("empty list") << QByteArray("[]");
        QTest::newRow("list of a map") << QByteArray(R"([{"totp_action":{"enabled":true}}])");
        QTest::newRow("text") << QByteArray(R"("enabled")");
        QTest::newRow("number") << QByteArray("1");
        QTest::newRow("boolean") << QByteArray("true");
        QTest::newRow("null") << QByteArray("null");
        QTest::newRow("no body") << QByteArray();
    }
    void twoFactorRefreshIgnoresAnAnswerThatIsNoMap()
    {
        QFETCH(QByteArray, answer);
        m_backend.signInFresh("oddstatus");
        Page p;
        open(p);
        auto &control = m_backend.fixture.server().testControl();
        const auto clear = qScopeGuard([&] { control.clearAll(); });
        for (const bool held : {true, false}) {
            control.setFault("POST /rest/v1/rpc/sud_totp_management",
                             {200, held ? R"({"totp_action":{"enabled":true}})" : R"({"totp_action":{"enabled":false}})"});
            awaitTask(p.state()->refreshMfaStatus());
            QCOMPARE(p.state()->totpEnabled(), held);
            QCOMPARE(p.state()->security()->totpEnabled(), held);

            control.setFault("POST /rest/v1/rpc/sud_totp_management", {200, answer.toStdString()});
            control.setFault("POST /rest/v1/rpc/user_totp_enabled", {200, held ? "false" : "true"});
            awaitTask(p.state()->refreshMfaStatus());
            QCOMPARE(p.state()->totpEnabled(), held);
            QCOMPARE(p.state()->security()->totpEnabled(), held);
            control.clearAll();
        }
        QVERIFY(p.host.shown().isEmpty());
    }

    // The e-mail code dialog on a manual clock: a refused send, digits only
    // (typed or pasted), a rejected code kept with its error, the resend
    // countdown down to zero and the resend, Cancel ending the countdown.
    void emailCodeDialogSendsChecksAndCounts()
    {
        const QString email = m_backend.signInFresh("codes");
        ManualClock clock;
        Host host;
        auto *dialog = new EmailCodeDialog(email, OTPType::twoFactorSetup, &clock);
        QPointer<dialogs::ModalDialog> modal = dialogs::ModalDialog::open(&host, dialog);
        QPointer<EmailCodeDialog> guard(dialog);

        m_backend.fixture.server().testControl().setFault("POST /functions/v1/send-otp-email", {500, R"({"error":"mail is down"})"});
        click(dialog->sendButton());
        QTRY_VERIFY(!dialog->isSending());
        QCOMPARE(dialog->errorMessage(), std::optional<QString>(t("client_custom.otp.failed_send_code")));
        QVERIFY(dialog->errorLabel()->isVisibleTo(dialog));
        QVERIFY(!dialog->codeSent());
        QVERIFY(!dialog->countdownRunning());
        m_backend.fixture.server().testControl().clearAll();

        click(dialog->sendButton());
        QTRY_VERIFY(dialog->codeSent());
        QVERIFY(!dialog->errorLabel()->isVisibleTo(dialog));
        QCOMPARE(dialog->resendCountdown(), 60);
        QVERIFY(!dialog->resendButton()->isEnabled());
        QCOMPARE(dialog->resendButton()->text(), t("settings.resend_in", {QStringLiteral("60")}));
        const QString code = *m_backend.lastCodeTo(email);
        const QString wrong = wrongCodeFor(code);

        // Only digits stay, at most six, typed or pasted.
        type(dialog->codeField(), QStringLiteral("1a2-3 "));
        QCOMPARE(dialog->codeField()->text(), QStringLiteral("123"));
        QCOMPARE(EmailCodeDialog::digitsOf(QStringLiteral("code: 98 76-54 32")), QStringLiteral("987654"));
        QGuiApplication::clipboard()->setText(wrong.left(3) + QStringLiteral(" ") + wrong.mid(3) + QStringLiteral("99"));
        dialog->codeField()->clear();
        dialog->codeField()->paste();
        QCOMPARE(dialog->codeField()->text(), wrong);
        // Six digits check by themselves; the wrong code stays with its error.
        QTRY_VERIFY(!dialog->isChecking() && dialog->errorMessage().has_value());
        QCOMPARE(dialog->errorMessage(), std::optional<QString>(t("settings.incorrect_code")));
        QCOMPARE(dialog->codeField()->text(), wrong);
        QVERIFY(!dialog->accepted());
        QVERIFY(modal && !modal->isClosed());

        // The verify button, across the step with its check mark, checks the
        // six digits in the field again; with fewer it does nothing.
        BusyButton *verify = dialog->verifyButton();
        QVERIFY(verify->isVisibleTo(dialog));
        QCOMPARE(verify->text(), t("settings.verify_code"));
        QVERIFY(!verify->icon().isNull());
        QCOMPARE(verify->width(), dialog->codeField()->parentWidget()->contentsRect().width());
        click(verify);
        QVERIFY(dialog->isChecking());
        QVERIFY(!dialog->errorMessage());
        QVERIFY(verify->isBusy() && !verify->isEnabled());
        QTRY_VERIFY(!dialog->isChecking() && dialog->errorMessage().has_value());
        QCOMPARE(dialog->errorMessage(), std::optional<QString>(t("settings.incorrect_code")));
        QVERIFY(!verify->isBusy() && verify->isEnabled());
        dialog->codeField()->backspace();
        QVERIFY(!dialog->errorMessage());   // an edit clears the error
        click(verify);
        QVERIFY(!dialog->isChecking());
        QVERIFY(!dialog->errorMessage());
        QCOMPARE(dialog->codeField()->text(), wrong.left(5));

        // The countdown runs on the clock down to zero; then resend sends anew.
        clock.advance(59000);
        QCOMPARE(dialog->resendCountdown(), 1);
        QVERIFY(!dialog->resendButton()->isEnabled());
        clock.advance(1000);
        QCOMPARE(dialog->resendCountdown(), 0);
        QVERIFY(!dialog->countdownRunning());
        QVERIFY(dialog->resendButton()->isEnabled());
        QCOMPARE(dialog->resendButton()->text(), t("settings.resend_code"));
        const auto mailsBefore = m_backend.mailsTo(email).size();
        click(dialog->resendButton());
        QTRY_COMPARE(dialog->resendCountdown(), 60);
        QCOMPARE(m_backend.mailsTo(email).size(), mailsBefore + 1);

        // Cancel: closed without a code, the countdown over.
        clock.advance(5000);
        QCOMPARE(dialog->resendCountdown(), 55);
        click(dialog->cancelButton());
        QVERIFY(!guard || !guard->countdownRunning());
        QVERIFY(!guard || !guard->accepted());
        QTRY_VERIFY(!modal);
        QCOMPARE(clock.pending(), 0);
    }

    // A check that got no answer says so and offers to check again; a code
    // edited while its check runs is checked when that check ends, and the
    // old code's verdict is never shown beside it.
    void emailCodeDialogChecksTheCodeAsItStands()
    {
        const QString email = m_backend.signInFresh("recheck");
        ManualClock clock;
        Host host;
        auto *dialog = new EmailCodeDialog(email, OTPType::twoFactorSetup, &clock);
        QPointer<dialogs::ModalDialog> modal = dialogs::ModalDialog::open(&host, dialog);
        QPointer<EmailCodeDialog> guard(dialog);
        auto &control = m_backend.fixture.server().testControl();
        click(dialog->sendButton());
        QTRY_VERIFY(dialog->codeSent());
        const QString code = *m_backend.lastCodeTo(email);
        const QString wrong = wrongCodeFor(code);

        // Every try of the request is dropped (the HTTP layer may retry once
        // on a fresh connection).
        control.setFault("POST /functions/v1/verify-otp", {.dropConnection = true});
        type(dialog->codeField(), wrong);
        QTRY_VERIFY(!dialog->isChecking() && dialog->errorMessage().has_value());
        control.clearAll();
        QCOMPARE(dialog->errorMessage(), std::optional<QString>(t("client_custom.otp.check_failed")));
        QVERIFY(dialog->verifyButton()->isEnabled());
        QCOMPARE(dialog->codeField()->text(), wrong);

        // Again (the verify button), slowly; the right code is typed while
        // the wrong one is checked.
        control.setFault("POST /functions/v1/verify-otp", {.delayMillis = 400, .times = 1});
        click(dialog->verifyButton());
        QVERIFY(dialog->isChecking());
        QVERIFY(!dialog->errorMessage());
        dialog->codeField()->clear();
        type(dialog->codeField(), code);
        QTRY_VERIFY(guard.isNull() || guard->accepted());
        QVERIFY(!guard || guard->errorMessage() != std::optional<QString>(t("settings.incorrect_code")));
        QTRY_VERIFY(!modal);
    }

    // The authenticator dialog's outcomes: a failed enrolment, a code of
    // five characters (no request), a wrong code, an expired challenge
    // renewed once, and the Disable button without a factor id.
    void authenticatorDialogOutcomes()
    {
        m_backend.signInFresh("authdialog");
        Page p;
        open(p);
        SecuritySection *section = p.state()->security();
        auto &control = m_backend.fixture.server().testControl();

        auto *dialog = new AuthenticatorDialog(section, false, std::nullopt);
        dialogs::ModalDialog::open(&p.host, dialog);
        QCOMPARE(dialog->step(), AuthenticatorDialog::Step::Start);
        control.setFault("POST /auth/v1/factors", {500, R"({"msg":"enrolment is down"})"});
        awaitTask(dialog->generate());
        control.clearAll();
        QCOMPARE(centredTitles(&p.host), QStringList{t("settings.setup_error")});
        QCOMPARE(dialog->step(), AuthenticatorDialog::Step::Start);
        QVERIFY(!dialog->isBusy());
        closeCentredMessages(&p.host);

        awaitTask(dialog->generate());
        QCOMPARE(dialog->step(), AuthenticatorDialog::Step::EnterCode);
        const QString factorId = dialog->factorId().value();
        const std::string secret = secretOf(dialog->qrUri().value());

        // Five characters: refused before any request.
        control.setFault("POST /auth/v1/factors/" + s(factorId) + "/verify", {500, R"({"msg":"must not be asked"})"});
        type(dialog->codeField(), QStringLiteral("12345"));
        awaitTask(dialog->verifyAndEnable());
        QCOMPARE(centredTitles(&p.host), QStringList{t("settings.invalid_code")});
        closeCentredMessages(&p.host);
        control.clearAll();

        // A wrong code: "verification failed", the code kept, still entering.
        const QString right = q(*server::totpCode(secret, m_backend.fixture.server().now()));
        QString wrong;
        for (const QChar c : right)
            wrong += QChar(u'0' + (c.digitValue() + 5) % 10);
        type(dialog->codeField(), wrong);
        awaitTask(dialog->verifyAndEnable());
        QCOMPARE(centredTitles(&p.host), QStringList{t("settings.verification_failed")});
        QCOMPARE(dialog->step(), AuthenticatorDialog::Step::EnterCode);
        QCOMPARE(dialog->codeField()->text(), wrong);
        closeCentredMessages(&p.host);
        QCOMPARE(factorsOf(m_backend, m_backend.service().currentUser()->id()), 1);

        // The challenge has expired: one new challenge, the same code again.
        velmora::server::EndpointFault expired{422, R"({"code":"mfa_challenge_expired","msg":"the challenge has expired"})"};
        expired.times = 1;
        control.setFault("POST /auth/v1/factors/" + s(factorId) + "/verify", expired);
        type(dialog->codeField(), q(*server::totpCode(secret, m_backend.fixture.server().now())) + QStringLiteral(" "));
        QPointer<AuthenticatorDialog> guard(dialog);
        awaitTask(dialog->verifyAndEnable());
        QVERIFY(!centredTitles(&p.host).contains(t("settings.verification_failed")));
        QVERIFY(awaitTask(m_backend.service().fetchTotpEnabledViaRpc()));
        QTRY_VERIFY(!guard || !dialogs::ModalDialog::of(guard.data()) || dialogs::ModalDialog::of(guard.data())->isClosed());
        closeCentredMessages(&p.host);

        // The active step: Disable only with a factor id read at opening.
        auto *withoutId = new AuthenticatorDialog(section, true, std::nullopt);
        dialogs::ModalDialog::open(&p.host, withoutId);
        QCOMPARE(withoutId->step(), AuthenticatorDialog::Step::Active);
        QVERIFY(!withoutId->disableButton()->isEnabled());
        auto *withId = new AuthenticatorDialog(section, true, factorId);
        dialogs::ModalDialog::open(&p.host, withId);
        QVERIFY(withId->disableButton()->isEnabled());
    }

    // A code the server refused is checked once: Verify again with the same
    // code (after "Got it" or a click beside the message) says so without
    // asking the server; a new code is asked. However the message closes,
    // the code field has the focus again.
    void aRefusedCodeIsCheckedOnceAndTheFieldKeepsTheFocus()
    {
        m_backend.signInFresh("authonce");
        Page p;
        open(p);
        p.host.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&p.host));
        auto *dialog = new AuthenticatorDialog(p.state()->security(), false, std::nullopt);
        dialogs::ModalDialog::open(&p.host, dialog);
        awaitTask(dialog->generate());
        QCOMPARE(dialog->step(), AuthenticatorDialog::Step::EnterCode);
        const QString factorId = dialog->factorId().value();
        const std::string secret = secretOf(dialog->qrUri().value());
        const auto now = m_backend.fixture.server().now();
        QStringList valid;
        for (int step : {-1, 0, 1})
            valid << q(*server::totpCode(secret, now + 30 * step));
        QStringList wrong;
        for (int n = 0; wrong.size() < 2; ++n) {
            const QString candidate = QString::number(100000 + n * 7919);
            if (!valid.contains(candidate))
                wrong << candidate;
        }
        const auto failures = [&] {
            auto lock = m_backend.fixture.server().lockDatabase();
            SQLite::Statement q(m_backend.fixture.server().database(), "SELECT recent_failures FROM auth_mfa_factors WHERE id = ?");
            q.bind(1, s(factorId));
            return q.executeStep() ? q.getColumn(0).getInt() : -1;
        };
        const int before = failures();

        // How the message goes: its button, or a press on the barrier beside it.
        const auto closeMessage = [&](bool byButton) {
            dialogs::ModalDialog *message = nullptr;
            for (auto *d : p.host.findChildren<dialogs::ModalDialog *>())
                if (!d->isClosed() && d->content() && d->content()->objectName() == QLatin1String("centredMessage"))
                    message = d;
            QVERIFY(message);
            if (byButton)
                QTest::mouseClick(message->content()->findChild<QPushButton *>(QStringLiteral("messageButton")), Qt::LeftButton);
            else
                QTest::mouseClick(message, Qt::LeftButton, {}, QPoint(3, 3));
            QVERIFY(message->isClosed());
        };

        type(dialog->codeField(), wrong[0]);
        awaitTask(dialog->verifyAndEnable());
        QCOMPARE(centredTitles(&p.host), QStringList{t("settings.verification_failed")});
        QCOMPARE(failures(), before + 1);
        for (const bool byButton : {true, false}) {
            dialog->verifyButton()->setFocus();
            closeMessage(byButton);
            QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(dialog->codeField()));
            awaitTask(dialog->verifyAndEnable());   // the same code again
            QCOMPARE(centredTitles(&p.host), QStringList{t("settings.verification_failed")});
            QCOMPARE(failures(), before + 1);
        }
        closeMessage(false);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(dialog->codeField()));

        // Another code is the server's to judge.
        type(dialog->codeField(), wrong[1]);
        awaitTask(dialog->verifyAndEnable());
        QCOMPARE(failures(), before + 2);
        closeMessage(true);

        // A code too short says so, and the field has the focus after a
        // click beside that message too.
        type(dialog->codeField(), QStringLiteral("123"));
        dialog->verifyButton()->setFocus();
        awaitTask(dialog->verifyAndEnable());
        QCOMPARE(centredTitles(&p.host), QStringList{t("settings.invalid_code")});
        closeMessage(false);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(dialog->codeField()));
        QCOMPARE(failures(), before + 2);
    }

    // The factor of an authenticator already on cannot be read after the
    // mailed code: the dialog does not open, the user is told why, and the
    // failure goes to crash reporting.
    void unreadableFactorIsShownAndReported()
    {
        m_backend.signInFresh("factorread");
        Page p;
        open(p);
        enableAuthenticator();
        int reported = 0;
        crash::Options options;
        options.dsn = QStringLiteral("http://key@127.0.0.1:9/1");
        options.beforeSend = [&reported](const QJsonObject &event, const crash::Hint &) -> std::optional<QJsonObject> {
            Q_UNUSED(event);
            ++reported;
            return std::nullopt;   // nothing leaves the process
        };
        QVERIFY(crash::CrashReporter::instance().initialize(options));
        auto reportingOff = qScopeGuard([] { crash::CrashReporter::instance().initialize(crash::Options{}); });
        m_backend.fixture.server().testControl().setFault("POST /rest/v1/rpc/user_totp_factor_id",
                                                          {500, R"({"message":"factor store is down"})"});
        QVERIFY(!awaitTask(p.state()->security()->showGoogleAuthDialog()));
        QCOMPARE(centredTitles(&p.host), QStringList{t("client_custom.settings.factor_read_failed")});
        const QString text = p.host.findChild<QLabel *>(QStringLiteral("messageText"))->text();
        QVERIFY2(text.contains(QStringLiteral("factor store is down")), qPrintable(text));
        QVERIFY(!openDialogContent<AuthenticatorDialog>(&p.host));
        QCOMPARE(reported, 1);
        closeCentredMessages(&p.host);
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
        QTRY_VERIFY((auth = openDialogContent<AuthenticatorDialog>(&p.host)) != nullptr);
        QCOMPARE(auth->step(), AuthenticatorDialog::Step::Start);
        click(auth->generateButton());
        QTRY_COMPARE(auth->step(), AuthenticatorDialog::Step::EnterCode);
        QCOMPARE(factorsOf(m_backend, userId), 1);
        const QString firstUri = *auth->qrUri();
        click(auth->cancelButton());   // an unverified enrolment does not stay
        QTRY_COMPARE(factorsOf(m_backend, userId), 0);

        click(security->authenticatorCard());
        passEmailCode(p, email);
        QTRY_VERIFY((auth = openDialogContent<AuthenticatorDialog>(&p.host)) != nullptr);
        click(auth->generateButton());
        QTRY_COMPARE(auth->step(), AuthenticatorDialog::Step::EnterCode);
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
        QTRY_VERIFY(guard.isNull());
        QTRY_COMPARE(security->totpStatusTitle()->text(), t("settings.totp_enabled"));
        QCOMPARE(factorsOf(m_backend, userId), 1);

        // A fresh password sign-in (aal1) may not remove the verified factor.
        const auto aal1 = m_backend.fixture.signIn(s(email), s(kPassword));
        const auto refused = m_backend.fixture.http().request("DELETE", "/auth/v1/factors/" + *auth_factor(userId), {},
                                                              m_backend.fixture.headers(aal1["access_token"]));
        QCOMPARE(refused.status, 422);

        // Off: a second e-mail code, then the authenticator's code.
        click(security->authenticatorCard());
        passEmailCode(p, email);
        QTRY_VERIFY((auth = openDialogContent<AuthenticatorDialog>(&p.host)) != nullptr);
        QCOMPARE(auth->step(), AuthenticatorDialog::Step::Active);
        QTRY_VERIFY(auth->disableButton()->isEnabled());
        click(auth->disableButton());
        passEmailCode(p, email);
        DisableTotpDialog *code = nullptr;
        QTRY_VERIFY((code = openDialogContent<DisableTotpDialog>(&p.host)) != nullptr);
        // The next period's code, so the enabling one is not used twice.
        m_backend.fixture.advanceClock(std::chrono::seconds(30));
        code->codeField()->setText(q(*server::totpCode(secret, m_backend.fixture.server().now())));
        guard = auth;
        click(code->confirmButton());
        QTRY_VERIFY(guard.isNull());
        QTRY_COMPARE(security->totpStatusTitle()->text(), t("settings.totp_not_setup"));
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
            ChangePasswordDialog *dialog = fillPasswordDialog(p, a.current, newPassword);
            QVERIFY(dialog);
            QPointer<ChangePasswordDialog> guard(dialog);
            click(dialog->updateButton());
            if (a.succeeds) {
                QTRY_VERIFY(guard.isNull());
                QTRY_VERIFY(p.host.shown().contains(t("settings.password_updated")));
                QCOMPARE(p.host.signOf(t("settings.password_updated")), velmora::ui::SnackSign::Check);
            } else {
                const QString failure = t("settings.error_generic", {QStringLiteral("Exception: Current password is incorrect")});
                QTRY_VERIFY(p.host.shown().contains(failure));
                QCOMPARE(p.host.signOf(failure), velmora::ui::SnackSign::Error);
                QVERIFY(!guard.isNull() && !dialog->isBusy());
                click(dialog->cancelButton());
            }
        }
        QVERIFY(signsIn(m_backend, email, newPassword));
        QVERIFY(!signsIn(m_backend, email, kPassword));
        QVERIFY(m_backend.service().currentUser().has_value());   // the page's sign-in stayed
    }

    // An account with an authenticator, on a computer whose session never
    // passed it (a registered computer signs in with the password alone): the
    // server asks for the second level, so the change asks for the code and
    // goes through with it; a refused code changes nothing.
    void passwordChangeWithAuthenticatorFromAFirstLevelSession()
    {
        const QString email = m_backend.signInFresh("pw2fa");
        const std::string secret = enableAuthenticator();
        awaitTask(m_backend.service().signInWithEmail(email, kPassword));
        Page p;
        open(p);
        const QString newPassword = QStringLiteral("battery-staple-4");
        ChangePasswordDialog *dialog = fillPasswordDialog(p, kPassword, newPassword);
        QVERIFY(dialog);
        QPointer<ChangePasswordDialog> guard(dialog);
        const int snacksBefore = int(p.host.shown().size());
        click(dialog->updateButton());
        PasswordChange2FADialog *step = nullptr;
        QTRY_VERIFY((step = openDialogContent<PasswordChange2FADialog>(&p.host)) != nullptr);
        QTRY_VERIFY(guard.isNull());
        QCOMPARE(int(p.host.shown().size()), snacksBefore);   // no failure shown on the way
        QVERIFY(signsIn(m_backend, email, kPassword));

        m_backend.fixture.advanceClock(std::chrono::seconds(30));
        const QString right = q(*server::totpCode(secret, m_backend.fixture.server().now()));
        step->codeField()->setText(right == QLatin1String("000000") ? QStringLiteral("111111") : QStringLiteral("000000"));
        click(step->verifyButton());
        QTRY_VERIFY(p.host.shown().size() > snacksBefore);
        // A refused code reads as on the two-factor sign-in screen, not as
        // the server's answer; the refusal is text alone.
        QCOMPARE(p.host.shown().constLast(), t("client_custom.two_factor.invalid_code"));
        QCOMPARE(p.host.signOf(p.host.shown().constLast()), velmora::ui::SnackSign::None);
        QTRY_VERIFY(!step->isBusy());
        QVERIFY(openDialogContent<PasswordChange2FADialog>(&p.host) == step);
        QVERIFY(signsIn(m_backend, email, kPassword));

        // A failure that is not about the code keeps its own text.
        const std::optional<QString> factorId = awaitTask(m_backend.service().fetchTotpFactorIdViaRpc());
        QVERIFY(factorId);
        m_backend.fixture.server().testControl().setFault("POST /auth/v1/factors/" + s(*factorId) + "/verify", {500, R"({"msg":"down"})"});
        const int snacksAfterRefusal = int(p.host.shown().size());
        click(step->verifyButton());
        QTRY_VERIFY(p.host.shown().size() > snacksAfterRefusal);
        m_backend.fixture.server().testControl().clearAll();
        QVERIFY2(p.host.shown().constLast().startsWith(t("settings.error_generic", {QString()})), qPrintable(p.host.shown().constLast()));
        QTRY_VERIFY(!step->isBusy());

        m_backend.fixture.advanceClock(std::chrono::seconds(30));
        step->codeField()->setText(q(*server::totpCode(secret, m_backend.fixture.server().now())));
        QPointer<PasswordChange2FADialog> stepGuard(step);
        click(step->verifyButton());
        QTRY_VERIFY(stepGuard.isNull());
        QTRY_VERIFY(p.host.shown().contains(t("settings.password_updated")));
        QVERIFY(signsIn(m_backend, email, newPassword));
        QVERIFY(!signsIn(m_backend, email, kPassword));
        QVERIFY(m_backend.service().currentUser().has_value());
    }

    // After the address changed, the held session still names the old one
    // (also after a restart): the password proof signs in with the address
    // the server has now.
    void passwordProofAfterAnAddressChangeUsesTheNewAddress()
    {
        const QString oldEmail = m_backend.signInFresh("proofold");
        const QString newEmail = q(m_backend.fixture.uniqueEmail("proofnew"));
        SupabaseService &service = m_backend.service();
        changeAddressBehindTheService(newEmail);
        QCOMPARE(service.currentUser()->email(), oldEmail);   // what the session was signed in with

        const QString newPassword = QStringLiteral("battery-staple-5");
        awaitTask(service.changePassword(kPassword, newPassword));
        QVERIFY(signsIn(m_backend, newEmail, newPassword));
    }

    // An address confirmed where the program does not see it (the mailed
    // link, another computer): the settings read the user afresh when they
    // open, so the page, the held session and the shared summary show the
    // new address at once, although a summary with the old one was read
    // moments before.
    void anAddressChangedElsewhereShowsWhenTheSettingsOpen()
    {
        const QString oldEmail = m_backend.signInFresh("openold");
        const QString newEmail = q(m_backend.fixture.uniqueEmail("opennew"));
        {
            Page before;
            open(before);
            QCOMPARE(before.state()->emailController()->text(), oldEmail);
        }
        changeAddressBehindTheService(newEmail);
        QCOMPARE(m_backend.service().currentUser()->email(), oldEmail);

        Page p;
        open(p);
        QTRY_COMPARE(p.state()->emailController()->text(), newEmail);
        QTRY_VERIFY(!p.state()->isLoadingUserData());
        QCOMPARE(p.state()->emailController()->text(), newEmail);
        QCOMPARE(p.state()->security()->email(), newEmail);   // where the mailed codes go
        QCOMPARE(m_backend.service().currentUser()->email(), newEmail);
        const std::optional<AccountSummary> summary = awaitTask(SupabaseService::getSharedSudData());
        QVERIFY(summary);
        QCOMPARE(summary->email, newEmail);
    }

    // The address confirmed elsewhere, and the held session refreshed since
    // (it carries the new address) while the shared summary read before
    // still names the old one: the settings show the new address.
    void anAddressTheRefreshedSessionCarriesShowsWhenTheSettingsOpen()
    {
        const QString oldEmail = m_backend.signInFresh("carriedold");
        const QString newEmail = q(m_backend.fixture.uniqueEmail("carriednew"));
        {
            Page before;
            open(before);
            QCOMPARE(before.state()->emailController()->text(), oldEmail);
        }
        changeAddressBehindTheService(newEmail);
        awaitTask(m_backend.service().refreshSessionIfAllowed(true));
        QCOMPARE(m_backend.service().currentUser()->email(), newEmail);

        Page p;
        open(p);
        QTRY_COMPARE(p.state()->emailController()->text(), newEmail);
        QTRY_VERIFY(!p.state()->isLoadingUserData());
        QCOMPARE(p.state()->emailController()->text(), newEmail);
        QCOMPARE(p.state()->security()->email(), newEmail);
    }

    // A change finalized in the program (the confirmation page's code) is
    // followed at once by the held user and by a settings page still open
    // below that page.
    void anAddressChangedHereShowsOnTheOpenPage()
    {
        const QString oldEmail = m_backend.signInFresh("hereold");
        const QString newEmail = q(m_backend.fixture.uniqueEmail("herenew"));
        SupabaseService &service = m_backend.service();
        Page p;
        open(p);
        QCOMPARE(p.state()->emailController()->text(), oldEmail);
        QVERIFY(!awaitTask(service.initiateEmailChange(newEmail, kPassword)));
        const QString changeId = pendingChangeOf();
        QVERIFY(!changeId.isEmpty());
        awaitTask(service.resendEmailChangeConfirmation(changeId));
        QTRY_VERIFY(m_backend.lastCodeTo(newEmail).has_value());
        awaitTask(service.finalizeEmailChange(changeId, *m_backend.lastCodeTo(newEmail)));
        QCOMPARE(service.currentUser()->email(), newEmail);
        QTRY_COMPARE(p.state()->emailController()->text(), newEmail);
        QTRY_VERIFY(!p.state()->isLoadingUserData());
        QCOMPARE(p.state()->emailController()->text(), newEmail);
        QCOMPARE(p.state()->security()->email(), newEmail);
    }

    // In the program the page lives inside the application view of a main
    // window and the dialog sits over the window: a refused current password
    // is said once, in the bar, with the busy state meanwhile; no field of the
    // dialog repeats it.
    void refusedCurrentPasswordIsSaidOnce()
    {
        m_backend.signInFresh("pwfield");
        QMainWindow window;
        auto *host = new Host;
        window.setCentralWidget(host);
        window.resize(1280, 800);
        window.show();
        auto *screen = new SettingsScreen;
        host->navigator->push(screen, QStringLiteral("/dashboard"));
        QTRY_VERIFY(!screen->state()->isLoadingUserData() && !screen->state()->emailController()->text().isEmpty());
        click(screen->state()->security()->passwordCard());
        ChangePasswordDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = openDialogContent<ChangePasswordDialog>(&window)) != nullptr);
        type(dialog->currentField()->edit(), QStringLiteral("not-the-password"));
        type(dialog->newField()->edit(), QStringLiteral("battery-staple-3"));
        type(dialog->confirmField()->edit(), QStringLiteral("battery-staple-3"));
        m_backend.fixture.server().testControl().holdPasswordWork(true);
        click(dialog->updateButton());
        QVERIFY(dialog->isBusy());
        QVERIFY(dialog->updateButton()->isBusy());
        QVERIFY(!dialog->cancelButton()->isEnabled());
        QTRY_VERIFY(m_backend.fixture.server().testControl().passwordWorkWaiting() > 0);
        QVERIFY(dialog->isBusy());
        m_backend.fixture.server().testControl().holdPasswordWork(false);
        QTRY_VERIFY(!dialog->isBusy());
        QVERIFY(dialog->cancelButton()->isEnabled());
        const QString failure = t("settings.error_generic", {QStringLiteral("Exception: Current password is incorrect")});
        QTRY_VERIFY(host->shown().contains(failure));
        QCOMPARE(host->shown().count(failure), 1);
        for (FormField *field : {dialog->currentField(), dialog->newField(), dialog->confirmField()})
            QCOMPARE(field->errorText(), QString());
        for (const QLabel *label : dialog->findChildren<QLabel *>())
            QVERIFY2(!label->isVisible() || !label->text().contains(QLatin1String("Current password is incorrect")),
                     qPrintable(label->text()));
        type(dialog->currentField()->edit(), kPassword);
        QPointer<ChangePasswordDialog> guard(dialog);
        click(dialog->updateButton());
        QTRY_VERIFY(guard.isNull());
    }

    // Without an authenticator: the current password proves the change, the
    // confirmation page takes the code mailed to the new address.
    void emailChangeWithoutAuthenticatorEndsAtTheNewAddress()
    {
        const QString oldEmail = m_backend.signInFresh("mailfrom");
        const QString newEmail = q(m_backend.fixture.uniqueEmail("mailto"));
        Page p;
        open(p);
        ChangeEmailDialog *dialog = openEmailDialog(p);
        QCOMPARE(dialog->currentEmailLabel()->text(), oldEmail);
        type(dialog->newEmailField()->edit(), newEmail);
        type(dialog->passwordField()->edit(), QStringLiteral("not-the-password"));
        click(dialog->updateButton());
        const QString failure = t("settings.error_generic", {QStringLiteral("Exception: Current password is incorrect")});
        QTRY_VERIFY(p.host.shown().contains(failure));
        QCOMPARE(p.host.signOf(failure), velmora::ui::SnackSign::Error);
        QVERIFY(!dialog->isBusy());
        QCOMPARE(pendingChangeOf(), QString());

        type(dialog->passwordField()->edit(), kPassword);
        QPointer<ChangeEmailDialog> guard(dialog);
        click(dialog->updateButton());
        QTRY_COMPARE(p.host.navigator->currentRouteName(), QStringLiteral("/new-email-confirmation"));
        QVERIFY(guard.isNull());
        QVERIFY(!openDialogContent<EmailChange2FADialog>(&p.host));
        auto *confirmation = qobject_cast<NewEmailConfirmationScreen *>(p.host.navigator->currentPage());
        QVERIFY(confirmation);
        click(confirmation->state()->sendButton());
        QTRY_VERIFY(m_backend.lastCodeTo(newEmail).has_value());
        type(confirmation->state()->codeField(), *m_backend.lastCodeTo(newEmail));
        QTRY_COMPARE(p.host.navigator->currentRouteName(), QStringLiteral("/dashboard"));
        QVERIFY(signsIn(m_backend, newEmail, kPassword));
        QVERIFY(!signsIn(m_backend, oldEmail, kPassword));
    }

    // With an authenticator: the dialog hands over to the code step, which
    // proves the password and the code, records the change and mails the
    // new address; the user opens that mail's link and confirms.
    void emailChangeWithAuthenticatorEndsAtTheNewAddress()
    {
        const QString oldEmail = m_backend.signInFresh("totpmailfrom");
        const QString newEmail = q(m_backend.fixture.uniqueEmail("totpmailto"));
        const std::string secret = enableAuthenticator();
        Page p;
        open(p);
        ChangeEmailDialog *dialog = openEmailDialog(p);
        type(dialog->newEmailField()->edit(), newEmail);
        type(dialog->passwordField()->edit(), kPassword);
        QPointer<ChangeEmailDialog> guard(dialog);
        click(dialog->updateButton());
        EmailChange2FADialog *step = nullptr;
        QTRY_VERIFY((step = openDialogContent<EmailChange2FADialog>(&p.host)) != nullptr);
        QTRY_VERIFY(guard.isNull());
        QCOMPARE(step->newEmailLabel()->text(), newEmail);
        QCOMPARE(pendingChangeOf(), QString());   // nothing recorded before the code

        // Five characters, or six with a blank at an end: nothing is sent.
        for (const QString &code : {QStringLiteral("12345"), QStringLiteral(" 12345")}) {
            step->codeField()->setText(code);
            click(step->verifyButton());
            QVERIFY(!step->isBusy());
        }
        // A refused code keeps the dialog, no longer busy.
        m_backend.fixture.advanceClock(std::chrono::seconds(30));
        const QString right = q(*server::totpCode(secret, m_backend.fixture.server().now()));
        step->codeField()->setText(right == QLatin1String("000000") ? QStringLiteral("111111") : QStringLiteral("000000"));
        const int snacks = int(p.host.shown().size());
        click(step->verifyButton());
        QTRY_VERIFY(p.host.shown().size() > snacks);
        QCOMPARE(p.host.shown().constLast(), t("client_custom.two_factor.invalid_code"));
        QVERIFY(!step->isBusy());
        QVERIFY(openDialogContent<EmailChange2FADialog>(&p.host) == step);
        QCOMPARE(pendingChangeOf(), QString());

        m_backend.fixture.advanceClock(std::chrono::seconds(30));
        step->codeField()->setText(q(*server::totpCode(secret, m_backend.fixture.server().now())));
        QPointer<EmailChange2FADialog> stepGuard(step);
        click(step->verifyButton());
        QWidget *message = nullptr;
        QTRY_VERIFY((message = openDialogContent<QWidget>(&p.host)) != nullptr
                                     && message->objectName() == QLatin1String("centredMessage"));
        QVERIFY(stepGuard.isNull());
        QCOMPARE(message->findChild<QLabel *>(QStringLiteral("messageTitle"))->text(), QStringLiteral("Check your new email"));
        QCOMPARE(message->findChild<QLabel *>(QStringLiteral("messageText"))->text(),
                 QStringLiteral("We sent a confirmation to ") + newEmail + QStringLiteral(". Open it and confirm to finish."));
        const QString changeId = pendingChangeOf();
        QVERIFY(!changeId.isEmpty());
        // The mail says what the message asks: open the link (no code to type).
        QTRY_VERIFY(m_backend.fixture.lastMailLink(s(newEmail)).has_value());
        QVERIFY(!m_backend.lastCodeTo(newEmail));
        QVERIFY(signsIn(m_backend, oldEmail, kPassword));   // not yet changed

        const auto link = m_backend.fixture.lastMailLink(s(newEmail));
        QVERIFY(link);
        const std::string base = m_backend.fixture.url();
        QVERIFY2(link->rfind(base, 0) == 0, link->c_str());
        const std::string target = link->substr(base.size());
        QCOMPARE(m_backend.fixture.http().get(target).status, 200);
        QVERIFY(signsIn(m_backend, oldEmail, kPassword));   // opening alone changes nothing
        const auto confirmed = m_backend.fixture.http().request("POST", "/email-change/confirm", target.substr(target.find('?') + 1),
                                                                {{"Content-Type", "application/x-www-form-urlencoded"}});
        QCOMPARE(confirmed.status, 200);
        QVERIFY(signsIn(m_backend, newEmail, kPassword));
        QVERIFY(!signsIn(m_backend, oldEmail, kPassword));
        click(message->findChild<QPushButton *>(QStringLiteral("messageButton")));

        // The settings, opened again, show the address confirmed in the browser.
        Page again;
        open(again);
        QTRY_COMPARE(again.state()->emailController()->text(), newEmail);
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

    // Which failures of an authenticator step are the server refusing the
    // code (shown with the sign-in screen's words) and which keep their text.
    void refusedAuthenticatorCodes_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("refused");
        const QString body = QStringLiteral(R"({"code":422,"error_code":"mfa_verification_failed","msg":"Invalid TOTP code entered"})");
        QTest::newRow("wrong code") << QStringLiteral("Exception: Failed to verify TOTP: 422 ") + body << true;
        QTest::newRow("without Exception:") << QStringLiteral("Failed to verify TOTP: 422 ") + body << true;
        QTest::newRow("expired challenge") << QStringLiteral("Exception: Failed to verify TOTP: 422 {\"error_code\":\"mfa_challenge_expired\"}") << true;
        QTest::newRow("server trouble") << QStringLiteral("Exception: Failed to verify TOTP: 500 {\"msg\":\"down\"}") << false;
        QTest::newRow("session refused") << QStringLiteral("Exception: Failed to verify TOTP: 401 {}") << false;
        QTest::newRow("challenge failed") << QStringLiteral("Exception: Failed to create challenge: 422 ") + body << false;
        QTest::newRow("password") << QStringLiteral("Exception: Current password is incorrect") << false;
        QTest::newRow("prefix inside") << QStringLiteral("Exception: x Failed to verify TOTP: 422 ") + body << false;
    }
    void refusedAuthenticatorCodes()
    {
        QFETCH(QString, failure);
        QFETCH(bool, refused);
        QCOMPARE(isRefusedAuthenticatorCode(failure), refused);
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
        QCOMPARE(settings::modifyTotpUri(uri, QStringLiteral("me@example.com")), expected);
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
        QTRY_VERIFY(!routes.isEmpty() && routes.first().first().toString() == QStringLiteral("/auth"));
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
        DeleteAccountDialog *dialog = nullptr;
        QVERIFY((dialog = openDeletionDialog(p)) != nullptr);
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
        QTRY_VERIFY(p.host.shown().contains(t("settings.delete_failed")));
        QVERIFY(m_backend.service().currentUser().has_value());
        dialog->passwordField()->setText(kPassword);
        click(dialog->deleteButton());
        QTRY_VERIFY(!routes.isEmpty() && routes.first().first().toString() == QStringLiteral("/auth"));
        QVERIFY(!m_backend.service().currentUser());
        QCOMPARE(factorsOf(m_backend, userId), 0);
        QVERIFY(!signsIn(m_backend, email, kPassword));
    }

    void destructiveActionsTakeTheThemesErrorColour_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    // The danger zone's frame, the warning's Continue and the Delete button
    // are drawn in the error colour of the theme in force when they are built.
    void destructiveActionsTakeTheThemesErrorColour()
    {
        QFETCH(bool, dark);
        ui::Style::instance().apply(dark ? buildDarkTheme() : buildLightTheme());
        const QString error = ui::themeColor(ui::ColorRole::Error).name();
        m_backend.signInFresh(dark ? "colour-dark" : "colour-light");
        Page p;
        open(p);
        QWidget *frame = p.state()->dangerZone()->findChild<QWidget *>(QStringLiteral("settingsCard"));
        QVERIFY(frame);
        QVERIFY2(frame->styleSheet().contains(error), qPrintable(frame->styleSheet()));
        click(p.state()->dangerZone()->deleteCard());
        auto *warning = openDialogContent<DeleteAccountWarning>(&p.host);
        QVERIFY(warning);
        // The buttons as drawn: their fill left of the label, and the label
        // readable on it.
        const auto fillOf = [](QWidget *button) {
            const QImage image = button->grab().toImage();
            return image.pixelColor(16, image.height() / 2).name();
        };
        QCOMPARE(fillOf(warning->continueButton()), error);
        click(warning->continueButton());
        DeleteAccountDialog *dialog = openDialogContent<DeleteAccountDialog>(&p.host);
        QVERIFY(dialog);
        // Nothing typed yet: greyed, not the brightest thing in the dialog.
        QVERIFY(!dialog->deleteButton()->isEnabled());
        QVERIFY(fillOf(dialog->deleteButton()) != error);
        QTest::keyClicks(dialog->confirmationField(), QStringLiteral("DELETE"));
        QTest::keyClicks(dialog->passwordField(), QStringLiteral("x"));
        QVERIFY(dialog->deleteButton()->isEnabled());
        QCOMPARE(fillOf(dialog->deleteButton()), error);
        settings::closeDialogOf(dialog);
        ui::Style::instance().apply(buildLightTheme());
    }

    // With an authenticator the dialog asks for its code; a wrong one removes
    // nothing, the right one removes the rows and the stored objects.
    void deletionWithTheAuthenticatorCodeRemovesRowsAndObjects()
    {
        const QString email = m_backend.signInFresh("deletetotp");
        const QString userId = m_backend.service().currentUser()->id();
        const std::string secret = enableAuthenticator();
        auto &storage = m_backend.fixture.server().storage();
        const auto temp = storage.newTempFile();
        std::ofstream(temp) << "PNG";
        const auto stored = storage.storeFile("bug-reports", s(userId) + "/1_0.png", temp, "image/png", s(userId), false);
        QVERIFY(stored);
        QVERIFY(std::filesystem::exists(stored->file));
        Page p;
        open(p);
        QSignalSpy routes(p.host.navigator, &ui::Navigator::routeChanged);
        DeleteAccountDialog *dialog = nullptr;
        QVERIFY((dialog = openDeletionDialog(p)) != nullptr);
        QTRY_VERIFY(dialog->codeRow()->isVisible());
        dialog->confirmationField()->setText(QStringLiteral("DELETE"));
        dialog->passwordField()->setText(kPassword);
        QVERIFY(dialog->deleteButton()->isEnabled());   // the code does not enter into it

        m_backend.fixture.advanceClock(std::chrono::seconds(30));
        const QString right = q(*server::totpCode(secret, m_backend.fixture.server().now()));
        type(dialog->codeField(), right == QLatin1String("000000") ? QStringLiteral("111111") : QStringLiteral("000000"));
        click(dialog->deleteButton());
        QTRY_VERIFY(p.host.shown().contains(t("settings.delete_failed")));
        QVERIFY(!dialog->isBusy());
        QVERIFY(m_backend.service().currentUser().has_value());
        QVERIFY(storage.object("bug-reports", s(userId) + "/1_0.png"));
        QCOMPARE(usersRows(userId), 1);

        type(dialog->codeField(), right);
        click(dialog->deleteButton());
        QTRY_VERIFY(!routes.isEmpty() && routes.first().first().toString() == QStringLiteral("/auth"));
        QVERIFY(!m_backend.service().currentUser());
        QVERIFY(!storage.object("bug-reports", s(userId) + "/1_0.png"));
        QVERIFY(!std::filesystem::exists(stored->file));
        QCOMPARE(usersRows(userId), 0);
        QCOMPARE(factorsOf(m_backend, userId), 0);
        QVERIFY(!signsIn(m_backend, email, kPassword));
    }

    // The page's cards stand in rows above 768; the fields take their narrow
    // styling at 600 and below; the danger zone's dialogs go compact below
    // 600 and are never wider than the window leaves room for.
    void layoutFollowsTheWindowWidth_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("row");
        QTest::addColumn<bool>("narrowFields");
        QTest::addColumn<bool>("compact");
        QTest::addColumn<QList<int>>("dialogWidths");   // sign out, warning, deletion
        QTest::newRow("599") << 599 << false << true << true << QList<int>{380, 380, 380};
        QTest::newRow("600") << 600 << false << true << false << QList<int>{504, 504, 504};
        QTest::newRow("601") << 601 << false << false << false << QList<int>{505, 505, 505};
        QTest::newRow("420") << 420 << false << true << true << QList<int>{324, 324, 324};
        QTest::newRow("360") << 360 << false << true << true << QList<int>{264, 264, 264};
        QTest::newRow("768") << 768 << false << false << false << QList<int>{520, 560, 520};
        QTest::newRow("769") << 769 << true << false << false << QList<int>{520, 560, 520};
    }
    void layoutFollowsTheWindowWidth()
    {
        QFETCH(int, width);
        QFETCH(bool, row);
        QFETCH(bool, narrowFields);
        QFETCH(bool, compact);
        QFETCH(QList<int>, dialogWidths);
        m_backend.signInFresh("layout");
        Page p;
        p.host.resize(width, 800);
        open(p);
        QTRY_COMPARE(p.state()->security()->cardsInRow(), row);
        QCOMPARE(p.state()->dangerZone()->cardsInRow(), row);
        AccountDetailsSection *details = p.state()->accountDetails();
        QCOMPARE(details->twoColumns(), row);
        QCOMPARE(details->narrowFields(), narrowFields);
        auto *label = details->findChild<QLabel *>(QStringLiteral("fieldLabel"));
        label->ensurePolished();
        details->firstName()->ensurePolished();
        QCOMPARE(label->font().pixelSize() == 11, narrowFields);
        QCOMPARE(details->firstName()->font().pixelSize() == 14, narrowFields);

        const std::function<void(QWidget *)> openers[] = {DangerZoneSection::showSignOutAllDialog, DangerZoneSection::showDeleteAccountWarning,
                                                          DangerZoneSection::showDeleteAccountDialog};
        for (int i = 0; i < 3; ++i) {
            openers[i](p.state());
            QWidget *content = openDialogContent<QWidget>(&p.host);
            QVERIFY(content);
            QCOMPARE(content->property("compact").toBool(), compact);
            QCOMPARE(content->width(), dialogWidths[i]);
            // The whole content lies on the card, and the card in the window.
            auto *dialog = dialogs::ModalDialog::of(content);
            QTRY_VERIFY(dialog->card()->geometry().contains(content->geometry().translated(dialog->card()->pos())));
            QVERIFY(p.host.rect().contains(dialog->card()->geometry()));
            dialog->close();
        }

        // The security centre's 400-wide dialogs shrink with the window too.
        QCoro::Task<std::optional<QString>> asked = DisableTotpDialog::ask(p.state());
        settings::showCentredMessage(p.state(), {settings::Glyph::Warning, QColor(Qt::red), QStringLiteral("Title"), QStringLiteral("Message"), false,
                                       QStringLiteral("OK")});
        for (const QString &name : {QStringLiteral("disableTotpDialog"), QStringLiteral("centredMessage")}) {
            QWidget *content = openDialogContent<QWidget>(&p.host);
            QVERIFY(content);
            QCOMPARE(content->objectName(), name);
            QCOMPARE(content->width(), std::min(400, width - 96));
            auto *dialog = dialogs::ModalDialog::of(content);
            QTRY_VERIFY(dialog->card()->geometry().contains(content->geometry().translated(dialog->card()->pos())));
            QVERIFY(p.host.rect().contains(dialog->card()->geometry()));
            dialog->close();
        }
        QTRY_VERIFY(asked.isReady());
    }

    // ------------------------------------------------------------ theme and language

    // The row of the current theme mode draws its label bold and in the
    // primary colour, the other rows theirs in the text colour and the
    // role's weight: in the light and the dark theme, after a row is chosen
    // and after a switch of theme while the page is shown.
    void currentThemeRowIsBoldAndPrimary()
    {
        using velmora::test_support::applyLook;
        ui::Look::instance();
        const ThemeMode before = themeProviderProvider().state();
        auto restore = qScopeGuard([before] {
            applyLook(false, QStringLiteral("en"));
            themeProviderProvider().setThemeMode(before);
        });
        m_backend.signInFresh("themerows");
        applyLook(false, QStringLiteral("en"));
        Page p;
        open(p);
        const auto rows = p.screen->findChildren<QPushButton *>(QStringLiteral("themeRow"));
        QCOMPARE(rows.size(), 3);
        const auto rowsDrawnFor = [&rows](ThemeMode current, QString *why) {
            const QColor primary = ui::themeColor(ui::ColorRole::Primary);
            const QColor text = ui::themeColor(ui::ColorRole::OnSurface);
            for (QPushButton *row : rows) {
                auto *title = row->findChild<QLabel *>(QStringLiteral("themeTitle"));
                const bool selected = row->property("mode").toInt() == int(current);
                const QImage drawn = title->grab().toImage();
                // The colour: the pixel farthest from the background is
                // nearer to the one asked for than to the other.
                const QColor background = drawn.pixelColor(0, 0);
                const auto distance = [](const QColor &a, const QColor &b) {
                    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
                };
                QColor strongest = background;
                for (int y = 0; y < drawn.height(); ++y)
                    for (int x = 0; x < drawn.width(); ++x)
                        if (distance(drawn.pixelColor(x, y), background) > distance(strongest, background))
                            strongest = drawn.pixelColor(x, y);
                const QColor wanted = selected ? primary : text;
                if (distance(strongest, wanted) >= distance(strongest, selected ? text : primary)) {
                    *why = QStringLiteral("%1 drawn in %2, not %3").arg(title->text(), strongest.name(), wanted.name());
                    return false;
                }
                if (!velmora::test_support::drawnInWeight(drawn, wanted, title->text(), title->font(), selected ? QFont::Bold : QFont::Normal, why))
                    return false;
            }
            return true;
        };
        QString why;
        for (const ThemeMode mode : {ThemeMode::Light, ThemeMode::Dark, ThemeMode::System}) {
            for (QPushButton *row : rows)
                if (row->property("mode").toInt() == int(mode))
                    click(row);
            QCOMPARE(themeProviderProvider().state(), mode);
            QVERIFY2(rowsDrawnFor(mode, &why), qPrintable(why));
        }
        applyLook(true, QStringLiteral("en"));
        QVERIFY2(rowsDrawnFor(ThemeMode::System, &why), qPrintable(why));
        for (QPushButton *row : rows)
            if (row->property("mode").toInt() == int(ThemeMode::Dark))
                click(row);
        QVERIFY2(rowsDrawnFor(ThemeMode::Dark, &why), qPrintable(why));
        applyLook(false, QStringLiteral("en"));
        QVERIFY2(rowsDrawnFor(ThemeMode::Dark, &why), qPrintable(why));
    }

    void switchedPageLooksAsBuilt_data()
    {
        QTest::addColumn<bool>("darkFirst");
        QTest::newRow("light, English -> dark, German") << false;
        QTest::newRow("dark, German -> light, English") << true;
    }

    // A switch of theme and language while the page is shown leaves it as
    // the page built afresh in the new ones, with the name typed kept. The
    // danger zone's frame and icons, the action cards' outlines and the
    // hear-about box's outline kept the theme they were built in.
    void switchedPageLooksAsBuilt()
    {
        QFETCH(bool, darkFirst);
        using velmora::test_support::applyLook;
        ui::Look::instance();
        auto restore = qScopeGuard([] { applyLook(false, QStringLiteral("en")); });
        m_backend.signInFresh("look");
        const auto typed = [](Page &p) {
            p.state()->firstNameController()->setText(QStringLiteral("Ada typed"));
            QCoreApplication::processEvents();
        };

        applyLook(darkFirst, darkFirst ? QStringLiteral("de") : QStringLiteral("en"));
        Page switched;
        open(switched);
        typed(switched);
        const QStringList before = velmora::test_support::shownTexts(switched.state());
        applyLook(!darkFirst, darkFirst ? QStringLiteral("en") : QStringLiteral("de"));
        QVERIFY(velmora::test_support::shownTexts(switched.state()) != before);
        QCOMPARE(switched.state()->firstNameController()->text(), QStringLiteral("Ada typed"));

        Page fresh;
        open(fresh);
        typed(fresh);
        QString why;
        QVERIFY2(velmora::test_support::sameLook(switched.state(), fresh.state(), &why), qPrintable(why));
    }

    // Each dialog of the page, switched while open, looks as the same dialog
    // opened afresh in the new theme and language, with what was typed kept:
    // the deletion's warning and field icons, the field icons of the
    // password and e-mail forms, the new address's and the steps' icons, the
    // resend icon, and a danger message's icon and button kept the theme they
    // were built in; titles that share their German with another text
    // ("Passwort ändern", "Weiter") came back as the other one.
    void switchedDialogsLookAsBuilt_data()
    {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<bool>("darkFirst");
        for (const char *name : {"signOutAll", "deleteWarning", "deleteAccount", "disableTotp", "password", "email", "emailCode",
                                 "emailTwoFactor", "passwordTwoFactor", "authenticatorStart", "authenticatorActive", "dangerMessage"}) {
            QTest::addRow("%s, light English -> dark German", name) << QString::fromLatin1(name) << false;
            QTest::addRow("%s, dark German -> light English", name) << QString::fromLatin1(name) << true;
        }
    }
    void switchedDialogsLookAsBuilt()
    {
        QFETCH(QString, dialog);
        QFETCH(bool, darkFirst);
        using velmora::test_support::applyLook;
        ui::Look::instance();
        auto restore = qScopeGuard([] { applyLook(false, QStringLiteral("en")); });
        // Opened over `host` and typed into as the user would.
        const auto build = [&dialog](Host &host) -> QWidget * {
            QWidget *content = nullptr;
            if (dialog == QLatin1String("signOutAll"))
                content = new SignOutAllDialog(false);
            else if (dialog == QLatin1String("deleteWarning"))
                content = new DeleteAccountWarning(false);
            else if (dialog == QLatin1String("deleteAccount"))
                content = new DeleteAccountDialog(false);
            else if (dialog == QLatin1String("disableTotp"))
                content = new DisableTotpDialog;
            else if (dialog == QLatin1String("password"))
                content = new ChangePasswordDialog(nullptr);
            else if (dialog == QLatin1String("email"))
                content = new ChangeEmailDialog(nullptr, QStringLiteral("ada@example.com"));
            else if (dialog == QLatin1String("emailCode"))
                content = new EmailCodeDialog(QStringLiteral("ada@example.com"), OTPType::twoFactorSetup);
            else if (dialog == QLatin1String("emailTwoFactor"))
                content = new EmailChange2FADialog(nullptr, QStringLiteral("new@example.com"), QStringLiteral("pw"));
            else if (dialog == QLatin1String("passwordTwoFactor"))
                content = new PasswordChange2FADialog(nullptr, QStringLiteral("old"), QStringLiteral("new"));
            else if (dialog == QLatin1String("authenticatorStart"))
                content = new AuthenticatorDialog(nullptr, false, std::nullopt);
            else if (dialog == QLatin1String("authenticatorActive"))
                content = new AuthenticatorDialog(nullptr, true, QStringLiteral("factor"));
            if (content) {
                content->setFixedWidth(480);
                settings::openDialog(&host, content);
            } else {
                settings::showCentredMessage(&host, {settings::Glyph::Error, ui::ColorRole::Error, t("settings.wrong_code"),
                                                     t("settings.wrong_code_desc"), false, t("settings.got_it")});
                content = openDialogContent<QWidget>(&host);
            }
            for (QLineEdit *field : content->findChildren<QLineEdit *>())
                field->setText(QStringLiteral("12"));
            QCoreApplication::processEvents();
            return content;
        };

        applyLook(darkFirst, darkFirst ? QStringLiteral("de") : QStringLiteral("en"));
        Host switchedHost;
        QWidget *switched = build(switchedHost);
        QVERIFY(switched);
        const QStringList before = velmora::test_support::shownTexts(switched);
        applyLook(!darkFirst, darkFirst ? QStringLiteral("en") : QStringLiteral("de"));
        QVERIFY(velmora::test_support::shownTexts(switched) != before);

        Host freshHost;
        QWidget *fresh = build(freshHost);
        QVERIFY(fresh);
        QString why;
        QVERIFY2(velmora::test_support::sameLook(switched, fresh, &why), qPrintable(why));
    }

    // The code step switched to German while it shows a refused code and
    // counts down: the next second words the count and the error in German
    // (the error was kept as worded in English and came back), and the
    // verify button reads German again after a check (its label was kept as
    // made).
    void codeStepWordsFollowTheLanguage()
    {
        using velmora::test_support::applyLook;
        ui::Look::instance();
        auto restore = qScopeGuard([] { applyLook(false, QStringLiteral("en")); });
        applyLook(false, QStringLiteral("en"));
        const QString email = m_backend.signInFresh("codewords");
        ManualClock clock;
        Host host;
        auto *dialog = new EmailCodeDialog(email, OTPType::twoFactorSetup, &clock);
        QPointer<dialogs::ModalDialog> modal = dialogs::ModalDialog::open(&host, dialog);
        click(dialog->sendButton());
        QTRY_VERIFY(dialog->codeSent());
        const QString code = *m_backend.lastCodeTo(email);
        const QString wrong = wrongCodeFor(code);
        type(dialog->codeField(), wrong);
        QTRY_VERIFY(!dialog->isChecking() && dialog->errorMessage().has_value());
        QCOMPARE(dialog->verifyButton()->text(), QStringLiteral("Verify code"));

        applyLook(false, QStringLiteral("de"));
        clock.advance(1000);
        QCOMPARE(dialog->errorLabel()->text(), t("settings.incorrect_code"));
        QVERIFY(dialog->errorLabel()->text() != QStringLiteral("That code is not right. Check it and try again."));
        QCOMPARE(dialog->resendButton()->text(), t("settings.resend_in", {QStringLiteral("59")}));
        click(dialog->verifyButton());
        QTRY_VERIFY(!dialog->isChecking() && dialog->errorMessage().has_value());
        QCOMPARE(dialog->verifyButton()->text(), t("settings.verify_code"));
        QVERIFY(dialog->verifyButton()->text() != QStringLiteral("Verify code"));
        if (modal)
            modal->close();
    }

private:
    ChangeEmailDialog *openEmailDialog(Page &p)
    {
        click(p.state()->security()->emailCard());
        ChangeEmailDialog *dialog = openDialogContent<ChangeEmailDialog>(&p.host);
        if (!dialog)
            qFatal("the e-mail change dialog did not open");
        return dialog;
    }

    // The signed-in account's pending address change ("" when none).
    // Changes the signed-in account's address the way the mailed link or
    // another computer does: through the server alone, the service not told.
    void changeAddressBehindTheService(const QString &newEmail)
    {
        const std::optional<QString> token = m_backend.service().client().auth().currentAccessToken();
        QVERIFY(token);
        const auto &f = m_backend.fixture;
        const auto started = f.rpc("vud", {{"p_action", "initiate_email_change"}, {"p_email", s(newEmail)}}, s(*token));
        QCOMPARE(started.status, 200);
        const std::string id = started.json()["action_result"].value("change_id", std::string());
        QVERIFY(!id.empty());
        QCOMPARE(f.fn("send-email-change-confirmation", {{"change_id", id}}, s(*token)).status, 200);
        const std::optional<QString> code = m_backend.lastCodeTo(newEmail);
        QVERIFY(code);
        QCOMPARE(f.fn("finalize-email-change", {{"change_id", id}, {"otp", s(*code)}}, s(*token)).status, 200);
    }

    QString pendingChangeOf()
    {
        const QJsonValue status = awaitTask(m_backend.service().emailChangeAction(QStringLiteral("get_status")));
        return status.toObject().value(QStringLiteral("pending_changes")).toObject().value(QStringLiteral("id")).toString();
    }

    // The password card's dialog, opened and filled (the new password
    // typed twice); null when it does not open.
    ChangePasswordDialog *fillPasswordDialog(Page &p, const QString &current, const QString &newPassword)
    {
        click(p.state()->security()->passwordCard());
        ChangePasswordDialog *dialog = nullptr;
        if (!QTest::qWaitFor([&] { return (dialog = openDialogContent<ChangePasswordDialog>(&p.host)) != nullptr; }))
            return nullptr;
        type(dialog->currentField()->edit(), current);
        type(dialog->newField()->edit(), newPassword);
        type(dialog->confirmField()->edit(), newPassword);
        return dialog;
    }

    // Turns the authenticator on for the signed-in account through the
    // service (the session becomes aal2); answers the factor's secret.
    std::string enableAuthenticator()
    {
        SupabaseService &service = m_backend.service();
        const TotpEnrollment enrolled = awaitTask(service.enrollTotpFactor(QStringLiteral("Phone")));
        const QString factorId = enrolled.id;
        const std::string secret = s(enrolled.secret);
        const QString challenge = awaitTask(service.createTotpChallenge(factorId));
        awaitTask(service.verifyTotpCode(challenge, q(*server::totpCode(secret, m_backend.fixture.server().now())), factorId));
        return secret;
    }

    // The danger zone's deletion card, its warning, then the deletion dialog.
    DeleteAccountDialog *openDeletionDialog(Page &p)
    {
        click(p.state()->dangerZone()->deleteCard());
        auto *warning = openDialogContent<DeleteAccountWarning>(&p.host);
        if (!warning)
            return nullptr;
        click(warning->continueButton());
        return openDialogContent<DeleteAccountDialog>(&p.host);
    }

    int usersRows(const QString &userId)
    {
        auto lock = m_backend.fixture.server().lockDatabase();
        SQLite::Statement q(m_backend.fixture.server().database(), "SELECT COUNT(*) FROM users WHERE id = ?");
        q.bind(1, s(userId));
        q.executeStep();
        return q.getColumn(0).getInt();
    }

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
