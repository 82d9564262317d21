// The registration screen against the local backend: the form rules, the
// terms check, a sign-up that leads to the one-time-code screen and stays
// there although the sign-up announces its own sign-in, failures, and the
// hand-over to the gate on a sign-in made elsewhere.

#include "screen_test_support.h"

#include "platform/l10n/localization.h"
#include "app/providers/theme_provider.h"
#include "app/ui/screens/otp_verification_screen.h"
#include "app/ui/screens/register_screen.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/ui/form_field.h"
#include "platform/ui/busy_button.h"
#include "velmora_test/look_directions.h"

#include <QAction>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QScopeGuard>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>

using namespace velmora;
using namespace velmora::app;
using namespace screen_test;
using l10n::t;

namespace {

RegisterScreenState *pushRegister(Host &host)
{
    host.navigator->pushNamed(QStringLiteral("/login"));
    host.navigator->pushNamed(QStringLiteral("/register"));
    auto *page = qobject_cast<RegisterScreen *>(host.navigator->currentPage());
    return page ? page->state() : nullptr;
}

void fill(RegisterScreenState *state, const QString &email, const QString &password, const QString &confirm, bool terms)
{
    type(state->emailField()->edit(), email);
    type(state->passwordField()->edit(), password);
    type(state->confirmPasswordField()->edit(), confirm);
    state->termsBox()->setChecked(terms);
}

bool isCodeScreen(QWidget *page)
{
    return page && QByteArray(page->metaObject()->className()) == "velmora::app::OTPVerificationScreen";
}

} // namespace

class TestRegisterScreen : public QObject {
    Q_OBJECT

private:
    Backend m_backend;

private slots:
    void initTestCase() { m_backend.start(); }
    void cleanup() { m_backend.signOut(); m_backend.fixture.server().testControl().clearAll(); }

    // The registration and the password reset, typed into (one password
    // shown, the fields' messages up), switched to the other theme and language: each looks as the
    // same page built in them (the fields' icons included) and keeps what
    // was typed.
    void switchedFormLooksAsBuilt_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<bool>("darkFirst");
        for (const char *route : {"/register", "/forgot-password"}) {
            QTest::addRow("%s, light, English -> dark, German", route) << QString::fromLatin1(route) << false;
            QTest::addRow("%s, dark, German -> light, English", route) << QString::fromLatin1(route) << true;
        }
    }

    void switchedFormLooksAsBuilt()
    {
        QFETCH(QString, route);
        QFETCH(bool, darkFirst);
        using velmora::test_support::applyLook;
        auto restore = qScopeGuard([] { applyLook(false, QStringLiteral("en")); });
        const auto build = [&route](Host &host) {
            host.navigator->pushNamed(QStringLiteral("/login"));
            host.navigator->pushNamed(route);
            QWidget *page = host.navigator->currentPage();
            bool eyeOpened = false;
            for (ui::FormField *field : page->findChildren<ui::FormField *>()) {
                type(field->edit(), QStringLiteral("typed-") + field->objectName());
                if (auto *eye = field->findChild<QAction *>(QStringLiteral("eyeButton")); eye && !eyeOpened) {
                    eye->trigger();
                    eyeOpened = true;
                }
            }
            // The messages of the typed texts (no address; the passwords differ).
            for (ui::FormField *field : page->findChildren<ui::FormField *>())
                field->validate();
            // The focus frame is the window's, not the page's look.
            for (ui::FormField *field : page->findChildren<ui::FormField *>())
                field->edit()->clearFocus();
        };

        velmora::test_support::applyFirstLook(darkFirst);
        Host switched;
        build(switched);
        const QStringList typed = velmora::test_support::shownTexts(switched.navigator->currentPage());
        velmora::test_support::applySecondLook(darkFirst);
        QVERIFY(velmora::test_support::shownTexts(switched.navigator->currentPage()) != typed);

        Host fresh;
        build(fresh);
        QString why;
        QVERIFY2(velmora::test_support::sameLook(switched.navigator->currentPage(), fresh.navigator->currentPage(), &why),
                 qPrintable(why));
        int messages = 0;
        for (ui::FormField *field : switched.navigator->currentPage()->findChildren<ui::FormField *>()) {
            QCOMPARE(field->text(), QStringLiteral("typed-") + field->objectName());
            messages += field->errorText().isEmpty() ? 0 : 1;
        }
        QCOMPARE(messages, route == QLatin1String("/register") ? 2 : 1);
    }

    void fieldRules_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirm");
        QTest::addColumn<QString>("emailError");
        QTest::addColumn<QString>("passwordError");
        QTest::addColumn<QString>("confirmError");

        const QString ok;
        QTest::newRow("five characters") << "ann@example.test" << "12345" << "12345" << ok << t("auth.register.passwordMinLength") << ok;
        QTest::newRow("six characters") << "ann@example.test" << "123456" << "123456" << ok << ok << ok;
        QTest::newRow("blanks count") << "ann@example.test" << "      " << "      " << ok << ok << ok;
        QTest::newRow("both empty") << "ann@example.test" << "" << "" << ok << t("auth.login.enterPassword") << t("auth.register.confirmPassword");
        QTest::newRow("mismatch") << "ann@example.test" << "abcdef" << "abcdeg" << ok << ok << t("auth.register.passwordsNotMatch");
        QTest::newRow("confirmation not trimmed") << "ann@example.test" << "abcdef" << "abcdef " << ok << ok << t("auth.register.passwordsNotMatch");
        QTest::newRow("address with a blank") << " ann@example.test" << "abcdef" << "abcdef" << t("auth.login.validEmail") << ok << ok;
        QTest::newRow("no address") << "" << "abcdef" << "abcdef" << t("auth.login.enterEmail") << ok << ok;
    }

    // Rules run only on the button; with a field failing, the unticked terms
    // box shows nothing yet; once all pass, the terms bar comes and still
    // nothing is sent.
    void fieldRules()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QString, confirm);
        QFETCH(QString, emailError);
        QFETCH(QString, passwordError);
        QFETCH(QString, confirmError);

        Host host;
        RegisterScreenState *state = pushRegister(host);
        QVERIFY(state);
        fill(state, email, password, confirm, false);
        QCOMPARE(state->emailField()->errorText(), QString());   // not validated while typing

        click(state->createAccountButton());
        QCOMPARE(state->emailField()->errorText(), emailError);
        QCOMPARE(state->passwordField()->errorText(), passwordError);
        QCOMPARE(state->confirmPasswordField()->errorText(), confirmError);

        const bool valid = emailError.isEmpty() && passwordError.isEmpty() && confirmError.isEmpty();
        QCOMPARE(host.shown(), valid ? QStringList{t("auth.register.acceptTerms")} : QStringList{});
        QVERIFY(!state->isLoading());
        QVERIFY(!m_backend.service().currentUser());
    }

    // The mismatch message goes once the two agree, whichever field is put
    // right; a change that keeps them apart leaves it.
    void mismatchGoesWhenEitherFieldIsPutRight_data()
    {
        QTest::addColumn<bool>("fixPassword");
        QTest::newRow("password changed") << true;
        QTest::newRow("confirmation changed") << false;
    }
    void mismatchGoesWhenEitherFieldIsPutRight()
    {
        QFETCH(bool, fixPassword);
        Host host;
        RegisterScreenState *state = pushRegister(host);
        fill(state, QStringLiteral("ann@example.test"), QStringLiteral("abcdef"), QStringLiteral("abcdeg"), false);
        click(state->createAccountButton());
        const QString mismatch = t("auth.register.passwordsNotMatch");
        QCOMPARE(state->confirmPasswordField()->errorText(), mismatch);

        ui::FormField *changed = fixPassword ? state->passwordField() : state->confirmPasswordField();
        changed->edit()->backspace();
        QTest::keyClicks(changed->edit(), "x");   // still apart
        QCOMPARE(state->confirmPasswordField()->errorText(), mismatch);
        changed->edit()->backspace();
        QTest::keyClicks(changed->edit(), fixPassword ? "g" : "f");
        QCOMPARE(state->confirmPasswordField()->errorText(), QString());
        QCOMPARE(state->passwordField()->errorText(), QString());
        QVERIFY(!m_backend.service().currentUser());
    }

    // Only the create-account button creates an account: Return or the
    // keypad's Enter in any field, with a good form or an incomplete one,
    // sends nothing and checks nothing; the button then still signs up.
    void enterInAFieldSendsNothing_data()
    {
        QTest::addColumn<int>("field");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("complete");
        QTest::newRow("e-mail, Return") << 0 << int(Qt::Key_Return) << true;
        QTest::newRow("password, keypad Enter") << 1 << int(Qt::Key_Enter) << true;
        QTest::newRow("confirmation, Return") << 2 << int(Qt::Key_Return) << true;
        QTest::newRow("no confirmation, Return") << 2 << int(Qt::Key_Return) << false;
    }
    void enterInAFieldSendsNothing()
    {
        QFETCH(int, field);
        QFETCH(int, key);
        QFETCH(bool, complete);
        Host host;
        RegisterScreenState *state = pushRegister(host);
        const QString email = q(m_backend.fixture.uniqueEmail("enter"));
        fill(state, email, kPassword, complete ? kPassword : QString(), true);
        ui::FormField *fields[] = {state->emailField(), state->passwordField(), state->confirmPasswordField()};
        QTest::keyClick(fields[field]->edit(), Qt::Key(key));
        QVERIFY(!state->isLoading());
        for (ui::FormField *each : fields)
            QCOMPARE(each->errorText(), QString());
        QCoreApplication::processEvents();
        QVERIFY(!m_backend.service().currentUser());
        QVERIFY(!m_backend.lastCodeTo(email).has_value());
        QCOMPARE(host.navigator->currentPage()->metaObject()->className(), RegisterScreen::staticMetaObject.className());
        if (!complete)
            return;

        click(state->createAccountButton());
        QTRY_VERIFY(isCodeScreen(host.navigator->currentPage()));
        QCOMPARE(m_backend.service().currentUser()->email(), email);
    }

    // The sign-up opens a session and announces it on the sign-in state
    // stream; neither this screen's listener nor the sign-in screen's below
    // may hand over to the gate: the code screen stays in front and mails
    // the registration code.
    void signUpLeadsToTheCodeScreenAndStays()
    {
        Host host;
        RegisterScreenState *state = pushRegister(host);
        const QString email = q(m_backend.fixture.uniqueEmail("newcomer"));
        fill(state, email, kPassword, kPassword, true);
        click(state->createAccountButton());

        QTRY_VERIFY(isCodeScreen(host.navigator->currentPage()));
        QVERIFY(m_backend.service().currentUser());
        QCOMPARE(m_backend.service().currentUser()->email(), email);
        // The code screen mails the code, so it is running; the gate was
        // never shown.
        QTRY_VERIFY(m_backend.lastCodeTo(email).has_value());
        QCoreApplication::processEvents();
        QVERIFY(isCodeScreen(host.navigator->currentPage()));
        QVERIFY(!host.navigator->routeNames().contains(QStringLiteral("/auth")));
        QCOMPARE(host.navigator->routeNames().first(), QStringLiteral("/login"));
    }

    // The code page is never a dead end: the button, Esc, Alt+Left and the
    // mouse back button lead back to the sign-in screen and end the
    // unconfirmed account's session; typed digits are not dropped unasked.
    void codePageLeadsBackToSignIn_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("button") << "button";
        QTest::newRow("Escape") << "esc";
        QTest::newRow("Alt+Left") << "altleft";
        QTest::newRow("mouse back button") << "mouse";
    }

    void codePageLeadsBackToSignIn()
    {
        QFETCH(QString, how);
        Host host;
        const QString email = m_backend.signInFresh("codeback");
        // After a restart the gate opens this route for the unconfirmed address:
        // the code page, which mails a code, as the registration did.
        const auto before = m_backend.mailsTo(email).size();
        host.navigator->pushNamed(QStringLiteral("/email-confirmation"));
        auto *page = qobject_cast<OTPVerificationScreen *>(host.navigator->currentPage());
        QVERIFY(page);
        QCOMPARE(page->route(), QStringLiteral("/auth"));
        QTRY_VERIFY(m_backend.mailsTo(email).size() > before && m_backend.lastCodeTo(email).has_value());
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QTRY_VERIFY(page->backButton()->isEnabled());

        auto back = [&] {
            if (how == QLatin1String("button"))
                click(page->backButton());
            else if (how == QLatin1String("esc"))
                QTest::keyClick(page, Qt::Key_Escape);
            else if (how == QLatin1String("altleft"))
                QTest::keyClick(page, Qt::Key_Left, Qt::AltModifier);
            else
                QTest::mousePress(page->backButton(), Qt::BackButton, {}, page->backButton()->rect().center());
        };
        // A digit typed: asked first; staying keeps it.
        page->entry()->state().box(0)->setText(QStringLiteral("4"));
        back();
        auto openAsk = [&]() -> QWidget * {
            for (auto *dialog : host.findChildren<dialogs::ModalDialog *>())
                if (!dialog->isClosed() && dialog->content()->objectName() == QLatin1String("discardTypedTextDialog"))
                    return dialog->content();
            return nullptr;
        };
        QWidget *ask = openAsk();
        QVERIFY(ask);
        ask->findChild<QPushButton *>(QStringLiteral("discardStay"))->click();
        QTRY_VERIFY(!openAsk());
        QCOMPARE(host.navigator->currentPage(), page);
        QCOMPARE(page->entry()->state().box(0)->text(), QStringLiteral("4"));

        page->entry()->state().box(0)->clear();
        QSignalSpy left(page, &OTPVerificationScreen::leftForSignIn);
        back();
        QTRY_COMPARE(host.navigator->currentRouteName(), QStringLiteral("/login"));
        QCOMPARE(host.navigator->depth(), 1);
        QCOMPARE(left.count(), 1);
        QVERIFY(!m_backend.service().currentUser());
    }

    // The address trimmed is what the sign-up receives; here the address
    // was refused as typed, so try one without blanks but in mixed case to
    // see that it goes out unchanged.
    void existingAddressShowsTheFailureAndListensAgain()
    {
        const QString email = q(m_backend.fixture.uniqueEmail("taken"));
        m_backend.fixture.signUp(s(email), s(kPassword));

        Host host;
        RegisterScreenState *state = pushRegister(host);
        fill(state, email, kPassword, kPassword, true);
        click(state->createAccountButton());
        QTRY_VERIFY(!state->isLoading());

        QCOMPARE(host.shown().size(), 1);
        const QString prefix = t("client_custom.register.failed_register", {QString()});
        QVERIFY2(host.shown().first().startsWith(prefix) && host.shown().first().size() > prefix.size(), qPrintable(host.shown().first()));
        QVERIFY(!host.shown().first().contains(QLatin1String("Exception: ")));
        QCOMPARE(host.snackBars->currentBackground(), ui::SnackBars::colorFor(ui::SnackKind::Failure));
        QCOMPARE(host.navigator->currentPage()->metaObject()->className(), "velmora::app::RegisterScreen");
        QCOMPARE(state->emailField()->text(), email);
        QVERIFY(state->createAccountButton()->isEnabled());
        // No code step follows, so the listener watches again.
        QVERIFY(state->isListening());
    }

    // The sign-in screen below stopped listening for the sign-up; after a
    // failed one it listens again: back on it, a sign-in made elsewhere
    // hands over to the gate.
    void signInScreenListensAgainAfterAFailedSignUp()
    {
        const QString email = q(m_backend.fixture.uniqueEmail("again"));
        m_backend.fixture.signUp(s(email), s(kPassword));

        Host host;
        RegisterScreenState *state = pushRegister(host);
        fill(state, email, kPassword, kPassword, true);
        click(state->createAccountButton());
        QTRY_VERIFY(!state->isLoading());
        QVERIFY(!m_backend.service().currentUser());

        QVERIFY(host.navigator->pop());
        QCOMPARE(host.navigator->currentRouteName(), QStringLiteral("/login"));
        QCoreApplication::processEvents();
        awaitTask(m_backend.service().signInWithEmail(email, kPassword));
        QTRY_COMPARE(host.navigator->currentRouteName(), QStringLiteral("/auth"));
    }

    void serverFailureCarriesTheClientText()
    {
        server::EndpointFault fault;
        fault.status = 500;
        fault.body = R"({"code":500,"msg":"database on fire"})";
        m_backend.fixture.server().testControl().setFault("POST /auth/v1/signup", fault);

        Host host;
        RegisterScreenState *state = pushRegister(host);
        fill(state, q(m_backend.fixture.uniqueEmail("fire")), kPassword, kPassword, true);
        click(state->createAccountButton());
        QVERIFY(state->isLoading());
        QVERIFY(!state->createAccountButton()->isEnabled());
        QVERIFY(!state->googleButton()->isEnabled());
        QTRY_VERIFY(!state->isLoading());
        QCOMPARE(host.shown().size(), 1);
        QVERIFY2(host.shown().first().contains(QLatin1String("database on fire")), qPrintable(host.shown().first()));
        QVERIFY(state->isListening());
    }

    // A sign-in made elsewhere (another screen, the browser flow) while the
    // screen is shown hands over to the gate.
    void signInElsewhereHandsOverToTheGate()
    {
        const QString email = q(m_backend.fixture.uniqueEmail("elsewhere"));
        m_backend.fixture.signUp(s(email), s(kPassword));
        Host host;
        RegisterScreenState *state = pushRegister(host);
        QVERIFY(state->isListening());
        awaitTask(m_backend.service().signInWithEmail(email, kPassword));
        QCOMPARE(host.navigator->currentRouteName(), QStringLiteral("/auth"));
    }

    // Messages under the fields, however long in the language, move nothing:
    // the fields, the terms line and the buttons stay where they stood.
    void theFormStandsStillWhenMessagesShow_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirm");
        for (const char *language : {"en", "de"}) {
            for (const QSize size : {QSize(1280, 800), QSize(700, 900)}) {
                const QString where = QStringLiteral("%1x%2 %3").arg(size.width()).arg(size.height()).arg(QLatin1String(language));
                QTest::newRow(qPrintable(where + QStringLiteral(" all empty"))) << size << QString::fromLatin1(language) << "" << "" << "";
                QTest::newRow(qPrintable(where + QStringLiteral(" short and apart"))) << size << QString::fromLatin1(language) << "ann@" << "12345" << "123456";
            }
        }
    }
    void theFormStandsStillWhenMessagesShow()
    {
        QFETCH(QSize, size);
        QFETCH(QString, language);
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QString, confirm);
        auto &l10n = l10n::Localization::instance();
        QVERIFY(l10n.setLocale(language));
        auto english = qScopeGuard([&l10n] { l10n.setLocale(QStringLiteral("en")); });
        Host host(size);
        RegisterScreenState *state = pushRegister(host);
        QVERIFY(state);
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        fill(state, email, password, confirm, false);
        const QList<QWidget *> parts{state->emailField()->edit(), state->passwordField()->edit(), state->confirmPasswordField()->edit(),
                                     state->termsBox(), state->createAccountButton(), state->appleButton()};
        auto places = [&] {
            QList<QRect> rects;
            for (int round = 0; round < 5; ++round) {
                QCoreApplication::processEvents();
                QList<QRect> now;
                for (QWidget *part : parts)
                    now.append(QRect(part->mapTo(&host, QPoint()), part->size()));
                if (now == rects)
                    break;
                rects = now;
            }
            return rects;
        };
        const QList<QRect> before = places();
        click(state->createAccountButton());
        QVERIFY(!state->emailField()->errorText().isEmpty());
        QVERIFY(!state->passwordField()->errorText().isEmpty());
        QVERIFY(!state->confirmPasswordField()->errorText().isEmpty());
        QCOMPARE(places(), before);
        // Each message is shown whole.
        for (ui::FormField *field : {state->emailField(), state->passwordField(), state->confirmPasswordField()}) {
            auto *message = field->findChild<QLabel *>(QStringLiteral("fieldError"));
            QVERIFY(message);
            QVERIFY2(message->height() >= message->heightForWidth(message->width()), qPrintable(message->text()));
        }
    }

    // The hints of the two password fields, side by side on a wide window,
    // show whole between the lock and the eye.
    void passwordHintsShowWhole_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << QStringLiteral("en");
        QTest::newRow("de") << QStringLiteral("de");
    }
    void passwordHintsShowWhole()
    {
        QFETCH(QString, language);
        auto &l10n = l10n::Localization::instance();
        QVERIFY(l10n.setLocale(language));
        auto english = qScopeGuard([&l10n] { l10n.setLocale(QStringLiteral("en")); });
        Host host(QSize(1280, 800));
        RegisterScreenState *state = pushRegister(host);
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QCoreApplication::processEvents();
        for (ui::FormField *field : {state->passwordField(), state->confirmPasswordField()}) {
            QLineEdit *edit = field->edit();
            QVERIFY(edit->text().isEmpty());
            // The text starts at the cursor of the empty field, after the
            // lock, and stops as far from the other end, before the eye.
            const int start = edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
            QVERIFY(start > 16);
            const int room = edit->width() - 2 * start;
            const int needed = edit->fontMetrics().horizontalAdvance(edit->placeholderText());
            QVERIFY2(needed <= room, qPrintable(QStringLiteral("%1: %2 > %3").arg(edit->placeholderText()).arg(needed).arg(room)));
        }
    }

    void promotionalPanelFromWidth900()
    {
        Host host(QSize(899, 700));
        RegisterScreenState *state = pushRegister(host);
        QCoreApplication::processEvents();
        QCOMPARE(state->width(), 899);
        QVERIFY(state->promoPanel()->isHidden());
        host.resize(900, 700);
        QCoreApplication::processEvents();
        QCOMPARE(state->width(), 900);
        QVERIFY(!state->promoPanel()->isHidden());
    }

    // The registration screen carries the same theme control as the sign-in
    // screen (whose test walks the whole cycle): it shows the mode in force,
    // and a press from System shows Light, although the look may not change.
    void themeToggleAndLoginLink()
    {
        Host host;
        RegisterScreenState *state = pushRegister(host);
        ThemeProvider &themes = themeProviderProvider();
        awaitTask(themes.setThemeMode(ThemeMode::System));
        QToolButton *toggle = state->themeToggle();
        QCOMPARE(toggle->toolTip(), t("sidebar.systemTheme"));
        const QImage systemIcon = toggle->icon().pixmap(22, 22).toImage();
        click(toggle);
        QTRY_COMPARE(themes.state(), ThemeMode::Light);
        QCOMPARE(toggle->property("themeMode").toString(), themeModeName(ThemeMode::Light));
        QCOMPARE(toggle->toolTip(), t("sidebar.lightMode"));
        QVERIFY(toggle->icon().pixmap(22, 22).toImage() != systemIcon);
        awaitTask(themes.setThemeMode(ThemeMode::System));

        click(state->loginButton());
        QCOMPARE(host.navigator->currentRouteName(), QStringLiteral("/login"));
    }
};

QTEST_MAIN(TestRegisterScreen)
#include "tst_register_screen.moc"
