// The form rules, the diagnostic log file and the friendly error mapping.

#include "platform/backend/auth.h"
#include "platform/core/error.h"
#include "platform/l10n/localization.h"
#include "platform/paths/paths.h"
#include "app/utils/explanation_log.h"
#include "app/utils/signin_errors.h"
#include "app/utils/validation.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <stdexcept>
#include <sys/stat.h>

using namespace velmora;
using namespace velmora::app;

namespace {

QString readLog()
{
    QFile file(explanationLogPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

void clearLog()
{
    QFile::remove(explanationLogPath());
}

} // namespace

class TestSigninRules : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        l10n::Localization::instance().initialize();
        l10n::Localization::instance().setLocale(QStringLiteral("en"));
    }

    void emailRule_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << "anna@example.com" << true;
        QTest::newRow("plus addressing") << "anna+work@example.com" << true;
        QTest::newRow("long top-level domain") << "anna@example.photography" << true;
        QTest::newRow("five-letter tld") << "anna@example.local" << true;
        QTest::newRow("two-letter tld") << "anna@example.de" << true;
        QTest::newRow("subdomains") << "a.b-c_d@mail.eu-west.example.co.uk" << true;
        QTest::newRow("digits in domain") << "x@123.example.com" << true;
        QTest::newRow("apostrophe") << "o'brien@example.ie" << true;
        QTest::newRow("no dot after @") << "anna@localhost" << false;
        QTest::newRow("no @") << "anna.example.com" << false;
        QTest::newRow("two @") << "anna@b@example.com" << false;
        QTest::newRow("empty local part") << "@example.com" << false;
        QTest::newRow("leading blank") << " anna@example.com" << false;
        QTest::newRow("trailing blank") << "anna@example.com " << false;
        QTest::newRow("trailing line break") << "anna@example.com\n" << false;
        QTest::newRow("blank inside") << "an na@example.com" << false;
        QTest::newRow("label starts with hyphen") << "anna@-example.com" << false;
        QTest::newRow("label ends with hyphen") << "anna@example-.com" << false;
        QTest::newRow("empty label") << "anna@example..com" << false;
        QTest::newRow("trailing dot") << "anna@example.com." << false;
        QTest::newRow("angle brackets") << "<anna@example.com>" << false;
        QTest::newRow("comma") << "anna,b@example.com" << false;
        QTest::newRow("too long") << QString(250, QLatin1Char('a')) + "@example.com" << false;
        // What prints like an address but is not one the backend takes:
        // hidden, control and blank characters anywhere, a top-level domain
        // of one character or of digits only.
        QTest::newRow("no-break space inside") << QStringLiteral("anna\u00A0b@example.com") << false;
        QTest::newRow("trailing no-break space") << QStringLiteral("anna@example.com\u00A0") << false;
        QTest::newRow("narrow no-break space") << QStringLiteral("anna\u202F@example.com") << false;
        QTest::newRow("zero-width space") << QStringLiteral("an\u200Bna@example.com") << false;
        QTest::newRow("zero-width joiner") << QStringLiteral("anna\u200D@example.com") << false;
        QTest::newRow("byte order mark") << QStringLiteral("\uFEFFanna@example.com") << false;
        QTest::newRow("soft hyphen") << QStringLiteral("an\u00ADna@example.com") << false;
        QTest::newRow("right-to-left override") << QStringLiteral("anna\u202Emoc@example.com") << false;
        QTest::newRow("variation selector") << QStringLiteral("anna\uFE0F@example.com") << false;
        QTest::newRow("Hangul filler") << QStringLiteral("anna\u3164@example.com") << false;
        QTest::newRow("tab") << "anna\t@example.com" << false;
        QTest::newRow("escape") << "anna\x1b@example.com" << false;
        QTest::newRow("C1 control") << QStringLiteral("anna\u0085@example.com") << false;
        QTest::newRow("line separator") << QStringLiteral("anna\u2028@example.com") << false;
        QTest::newRow("lone surrogate") << (QStringLiteral("anna") + QChar(0xD800) + QStringLiteral("@example.com")) << false;
        QTest::newRow("one-letter tld") << "anna@example.c" << false;
        QTest::newRow("all-digit tld") << "anna@example.123" << false;
        QTest::newRow("all-digit tld of two") << "anna@10.0.0.12" << false;
        QTest::newRow("digit and letter tld") << "anna@example.a1" << true;
        QTest::newRow("accented local part") << QStringLiteral("jos\u00E9@example.com") << true;
        QTest::newRow("emoji local part") << QStringLiteral("anna\U0001F600@example.com") << true;
    }

    void emailRule()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(isValidEmailAddress(text), valid);
        const std::optional<QString> message = validateEmail(text);
        if (valid)
            QVERIFY(!message);
        else
            QCOMPARE(message, std::optional<QString>(l10n::t("auth.login.validEmail")));
    }

    void emailRuleEmpty()
    {
        const QString enter = l10n::t("auth.login.enterEmail");
        QVERIFY(enter != QLatin1String("auth.login.enterEmail"));   // the key has a text
        QCOMPARE(validateEmail(std::nullopt), std::optional<QString>(enter));
        QCOMPARE(validateEmail(QString()), std::optional<QString>(enter));
        // Blanks are not trimmed: they are a wrong address, not an empty one.
        QCOMPARE(validateEmail(QStringLiteral("   ")), std::optional<QString>(l10n::t("auth.login.validEmail")));
    }

    void sixDigits_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("six digits") << "012345" << true;
        QTest::newRow("trailing line break") << "012345\n" << false;
        QTest::newRow("trailing CRLF") << "012345\r\n" << false;
        QTest::newRow("leading line break") << "\n012345" << false;
        QTest::newRow("five") << "01234" << false;
        QTest::newRow("seven") << "0123456" << false;
        QTest::newRow("blank") << "012 345" << false;
        QTest::newRow("letter") << "01234a" << false;
        QTest::newRow("arabic-indic digits") << QString::fromUtf8("٠١٢٣٤٥") << false;
        QTest::newRow("full-width digits") << QString::fromUtf8("０１２３４５") << false;
        QTest::newRow("empty") << "" << false;
    }

    void sixDigits()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(isSixDigitCode(text), valid);
    }

    void entryFormat()
    {
        const QDateTime local(QDate(2026, 3, 4), QTime(5, 6, 7, 89));
        const qint64 micros = local.toMSecsSinceEpoch() * 1000;
        QCOMPARE(formatExplanationEntry(micros, QStringLiteral("hello")),
                 QStringLiteral("\n[2026-03-04T05:06:07.089] hello\n"));
        // Microseconds only when they are not zero.
        QCOMPARE(formatExplanationEntry(micros + 5, QStringLiteral("a\nb")),
                 QStringLiteral("\n[2026-03-04T05:06:07.089005] a\nb\n"));
    }

    void logFileLocationModeAndEntries()
    {
        clearLog();
        const QString path = explanationLogPath();
        QCOMPARE(path, paths::applicationSupportDir() + QStringLiteral("/Explanation.txt"));
        QVERIFY(path.startsWith(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)));

        writeLogToFileAsync(QStringLiteral("first"));
        writeLogToFileAsync(QStringLiteral("second"));
        // Handed over, not written inside the call.
        QVERIFY(!QFile::exists(path));
        QTRY_VERIFY(QFile::exists(path));

        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0600);

        const QString text = readLog();
        static const QRegularExpression entries(QStringLiteral(
            R"(^\n\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(\d{3})?\] first\n\n\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(\d{3})?\] second\n$)"));
        QVERIFY2(entries.match(text).hasMatch(), qPrintable(text));

        // Appended, never rewritten.
        writeLogToFileAsync(QStringLiteral("third"));
        flushExplanationLog();
        QVERIFY(readLog().startsWith(text));
        QVERIFY(readLog().endsWith(QStringLiteral("] third\n")));
    }

    void logFileKeptOwnerOnly()
    {
        clearLog();
        const QString path = explanationLogPath();
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("old\n");
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
        writeLogToFileAsync(QStringLiteral("entry"));
        flushExplanationLog();
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0600);
        QVERIFY(readLog().startsWith(QStringLiteral("old\n")));
    }

    void logWriteFailureIsSilent()
    {
        clearLog();
        const QString path = explanationLogPath();
        // A folder where the file should be: the append fails, nothing throws
        // and nothing else is created.
        QVERIFY(QDir().mkpath(path));
        writeLogToFileAsync(QStringLiteral("lost"));
        flushExplanationLog();
        QVERIFY(QFileInfo(path).isDir());
        QVERIFY(QDir().rmdir(path));
    }

    void tokensAreRedacted()
    {
        clearLog();
        const QString token = QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2lnbmF0dXJl");
        writeLogToFileAsync(QStringLiteral("answer: ") + token + QStringLiteral(" end"));
        flushExplanationLog();
        const QString text = readLog();
        QVERIFY(!text.contains(token));
        QVERIFY(!text.contains(QStringLiteral("eyJzdWIiOiIxMjMifQ")));
        QVERIFY(text.contains(QStringLiteral("answer: [redacted] end")));
    }

    void friendlyErrors_data()
    {
        QTest::addColumn<int>("kind");   // 0 AuthApiError, 1 AuthRetryableFetchError, 2 AuthError, 3 velmora::Error, 4 std::runtime_error
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("expected");   // a key, or "=" + literal text
        QTest::addColumn<bool>("networkEntry");
        QTest::addColumn<bool>("errorStringEntry");

        QTest::newRow("wrong password") << 0 << "Invalid login credentials" << "client_custom.login.invalid_credentials" << false << false;
        QTest::newRow("code only") << 0 << "invalid_credentials" << "client_custom.login.invalid_credentials" << false << false;
        QTest::newRow("unconfirmed") << 0 << "Email not confirmed" << "client_custom.login.email_not_confirmed" << false << false;
        QTest::newRow("rate limit") << 0 << "Request rate limit reached" << "client_custom.login.too_many_attempts" << false << false;
        QTest::newRow("too many") << 0 << "Too Many Requests" << "client_custom.login.too_many_attempts" << false << false;
        QTest::newRow("network first, credentials win") << 0 << "network said: Invalid login credentials"
                                                     << "client_custom.login.invalid_credentials" << true << false;
        QTest::newRow("connection refused") << 1 << "Failed to connect: Connection refused"
                                            << "client_custom.login.network_error" << true << false;
        QTest::newRow("plain sentence") << 0 << "Password should be at least 6 characters"
                                        << "=Password should be at least 6 characters" << false << false;
        QTest::newRow("type name in message") << 0 << "AuthApiError: odd" << "client_custom.login.unable_to_signin" << false << true;
        QTest::newRow("empty message") << 2 << "" << "client_custom.login.unable_to_signin" << false << true;
        QTest::newRow("own error with network") << 3 << "network unreachable" << "client_custom.login.unable_to_signin" << false << true;
        QTest::newRow("own error with credentials") << 3 << "Invalid login credentials"
                                                    << "client_custom.login.invalid_credentials" << false << true;
        QTest::newRow("foreign error") << 4 << "email_not_confirmed somewhere" << "client_custom.login.email_not_confirmed" << false << true;
        QTest::newRow("foreign lower-case") << 4 << "invalid login credentials" << "client_custom.login.unable_to_signin" << false << true;
    }

    void friendlyErrors()
    {
        QFETCH(int, kind);
        QFETCH(QString, message);
        QFETCH(QString, expected);
        QFETCH(bool, networkEntry);
        QFETCH(bool, errorStringEntry);
        clearLog();

        QString shown;
        switch (kind) {
        case 0: shown = getUserFriendlyError(backend::AuthApiError(message, 400, QStringLiteral("x"))); break;
        case 1: shown = getUserFriendlyError(backend::AuthRetryableFetchError(message)); break;
        case 2: shown = getUserFriendlyError(backend::AuthError(message)); break;
        case 3: shown = getUserFriendlyError(velmora::Error(message)); break;
        default: shown = getUserFriendlyError(std::runtime_error(message.toStdString())); break;
        }
        const QString want = expected.startsWith(QLatin1Char('=')) ? expected.mid(1) : l10n::t(expected.toLatin1().constData());
        QVERIFY(want != expected);   // the key has a text of its own
        QCOMPARE(shown, want);

        flushExplanationLog();
        const QString log = readLog();
        QVERIFY2(log.contains(QStringLiteral("] LOGIN ERROR DETAILS: ")), qPrintable(log));
        if (kind <= 2) {
            const QString status = kind == 0 ? QStringLiteral("400") : QStringLiteral("null");
            const QString type = kind == 0 ? QStringLiteral("AuthApiError")
                                           : kind == 1 ? QStringLiteral("AuthRetryableFetchError") : QStringLiteral("AuthError");
            QVERIFY2(log.contains(QStringLiteral("LOGIN ERROR DETAILS: AuthException: message=\"") + message
                                  + QStringLiteral("\", statusCode=") + status + QStringLiteral(", type=") + type),
                     qPrintable(log));
        } else {
            QVERIFY2(log.contains(QStringLiteral("LOGIN ERROR DETAILS: Error: ")), qPrintable(log));
        }
        QCOMPARE(log.contains(QStringLiteral("] NETWORK ERROR DETECTED - Original message: \"") + message + QLatin1Char('"')),
                 networkEntry);
        QCOMPARE(log.contains(QStringLiteral("] ERROR STRING: ")), errorStringEntry);
    }

    // A failed registration says why in every language: the refusals the
    // platform names by code in the current language's words, any other
    // refusal in the server's own sentence, the client's own failures in
    // their text.
    void registrationFailures_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<int>("kind");   // 0 AuthApiError (status, code), 1 AuthRetryableFetchError (status), 2 velmora::Error
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("reason");   // failed_register's argument: "=" + literal, a key, or "" for the bare "already" text

        const QString weak = QStringLiteral("Password should be at least 6 characters");
        const QString badAddress = QStringLiteral("Unable to validate email address: invalid format");
        QTest::newRow("en weak password") << "en" << 0 << weak << 422 << "weak_password" << "client_custom.register.reason_weak_password";
        QTest::newRow("en own error") << "en" << 2 << "Keychain write failed" << 0 << "" << "=Keychain write failed";
        QTest::newRow("en already") << "en" << 2 << "This email is already registered" << 0 << "" << "";
        QTest::newRow("en other refusal") << "en" << 0 << "New password should be different" << 422 << "same_password"
                                          << "=New password should be different";
        QTest::newRow("de weak password") << "de" << 0 << weak << 422 << "weak_password" << "client_custom.register.reason_weak_password";
        QTest::newRow("de invalid address") << "de" << 0 << badAddress << 400 << "validation_failed" << "client_custom.register.reason_invalid_email";
        QTest::newRow("de invalid address code") << "de" << 0 << "Email address is invalid" << 400 << "email_address_invalid"
                                                 << "client_custom.register.reason_invalid_email";
        QTest::newRow("de sign-ups disabled") << "de" << 0 << "Signups not allowed for this instance" << 422 << "signup_disabled"
                                              << "client_custom.register.reason_signups_disabled";
        QTest::newRow("de own error") << "de" << 2 << "Keychain write failed" << 0 << "" << "=Keychain write failed";
        QTest::newRow("de taken") << "de" << 0 << "User already registered" << 422 << "user_already_exists"
                                  << "client_custom.register.email_already_registered";
        QTest::newRow("de mail rate limit") << "de" << 0 << "email rate limit exceeded" << 429 << "over_email_send_rate_limit"
                                            << "client_custom.register.reason_email_rate_limit";
        QTest::newRow("de request rate limit") << "de" << 0 << "Request rate limit reached" << 429 << "over_request_rate_limit"
                                               << "client_custom.register.reason_rate_limit";
        QTest::newRow("de offline") << "de" << 1 << "Failed to connect: Connection refused" << 0 << "" << "client_custom.login.network_error";
        QTest::newRow("fr server 500") << "fr" << 1 << "database on fire" << 500 << "unexpected_failure" << "=database on fire";
        QTest::newRow("ja unknown code") << "ja" << 0 << "Password is known to be weak" << 422 << "" << "=Password is known to be weak";
    }

    void registrationFailures()
    {
        QFETCH(QString, locale);
        QFETCH(int, kind);
        QFETCH(QString, message);
        QFETCH(int, status);
        QFETCH(QString, code);
        QFETCH(QString, reason);
        auto &l10n = l10n::Localization::instance();
        QVERIFY(l10n.setLocale(locale));
        const QString already = l10n::t("client_custom.register.email_already_registered");
        // The screen raises its own "already registered" in the current language.
        const QString ownMessage = message == QLatin1String("This email is already registered") ? already : message;

        clearLog();
        QString shown;
        switch (kind) {
        case 0: shown = registrationFailureText(backend::AuthApiError(message, status, code)); break;
        case 1: shown = registrationFailureText(backend::AuthRetryableFetchError(message, status ? std::optional<int>(status) : std::nullopt)); break;
        default: shown = registrationFailureText(velmora::Error(ownMessage)); break;
        }
        QString want;
        if (reason.isEmpty())
            want = already;
        else
            want = l10n::t("client_custom.register.failed_register",
                           {reason.startsWith(QLatin1Char('=')) ? reason.mid(1) : l10n::t(reason.toLatin1().constData())});
        const bool translatedReason = !reason.startsWith(QLatin1Char('='));
        QVERIFY(l10n.setLocale(QStringLiteral("en")));
        QCOMPARE(shown, want);
        QVERIFY2(!shown.contains(QLatin1String("Error")), qPrintable(shown));
        if (translatedReason)
            QVERIFY2(!shown.contains(message), qPrintable(shown));
        // A failed registration is only shown, never written to the
        // diagnostic log.
        flushExplanationLog();
        QVERIFY2(readLog().isEmpty(), qPrintable(readLog()));
    }
};

QTEST_MAIN(TestSigninRules)
#include "tst_signin_rules.moc"
