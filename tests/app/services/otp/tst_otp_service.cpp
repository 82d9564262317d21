// Mailed codes and the account operations of the session service against
// the local backend started in-process.

#include "otp_test_support.h"

#include "platform/backend/postgrest.h"
#include "app/services/otp_service.h"

#include <QFile>
#include <QJsonArray>

using namespace velmora::app;
using namespace otp_test;

class TstOtpService : public QObject {
    Q_OBJECT

    Environment env;

private slots:
    void initTestCase() { env.start(); }

    void formatRule_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("six digits") << "123456" << true;
        QTest::newRow("five") << "12345" << false;
        QTest::newRow("seven") << "1234567" << false;
        QTest::newRow("letter") << "12a456" << false;
        QTest::newRow("blank before") << " 123456" << false;
        QTest::newRow("line break after") << "123456\n" << false;
        QTest::newRow("non-ASCII digits") << QString::fromUtf8("١٢٣٤٥٦") << false;
    }
    void formatRule()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(OTPService::isValidOTPFormat(text), valid);
    }

    void registrationCodeIsMailedCheckedAndConfirmsTheAddress()
    {
        SupabaseService service(env.sessionOptions());
        const QString email = env.signInNewAccount(service, false);
        OTPService otp(&service);
        QVERIFY(awaitTask(otp.sendOTPEmail(email, OTPType::registration)));
        const auto code = env.mailedCode(email);
        QVERIFY(code);

        QString wrong = *code == QStringLiteral("000000") ? QStringLiteral("111111") : QStringLiteral("000000");
        const OTPVerificationResult refused = awaitTask(otp.verifyOTP(email, wrong, OTPType::registration));
        QVERIFY(!refused.success);
        QVERIFY(!refused.message.isEmpty());
        QVERIFY(refused.message != QStringLiteral("Failed to verify OTP"));   // the server's own reason

        const OTPVerificationResult accepted = awaitTask(otp.verifyOTP(email, *code, OTPType::registration));
        QVERIFY2(accepted.success, qPrintable(accepted.message));
        const velmora::backend::User fresh = awaitTask(service.client().auth().getUser());
        QVERIFY(fresh.emailConfirmedAt().has_value());
    }

    void aCodeForAnotherAddressIsNotSent()
    {
        SupabaseService service(env.sessionOptions());
        env.signInNewAccount(service);
        const QString stranger = q(env.backend.uniqueEmail("stranger"));
        OTPService otp(&service);
        QVERIFY(!awaitTask(otp.sendOTPEmail(stranger, OTPType::twoFactorSetup)));
        QCOMPARE(env.mailsTo(stranger), 0);
    }

    void noAnswerIsFalseAndANetworkError()
    {
        auto options = env.sessionOptions();
        options.projectUrl = QUrl(QStringLiteral("http://127.0.0.1:1"));
        SupabaseService service(options);
        awaitTask(service.initialize());
        OTPService otp(&service);
        QVERIFY(!awaitTask(otp.sendOTPEmail(QStringLiteral("a@example.com"), OTPType::registration)));
        const OTPVerificationResult r = awaitTask(otp.verifyOTP(QStringLiteral("a@example.com"), QStringLiteral("123456"), OTPType::registration));
        QVERIFY(!r.success);
        QVERIFY2(r.message.startsWith(QStringLiteral("Network error: ")), qPrintable(r.message));
    }

    void factorCallsNeedASession()
    {
        SupabaseService service(env.sessionOptions());
        awaitTask(service.initialize());
        for (auto *call : {+[](SupabaseService &s) { awaitTask(s.createTotpChallenge(QStringLiteral("f"))); },
                           +[](SupabaseService &s) { awaitTask(s.disableMfaFactor(QStringLiteral("f"))); }}) {
            try {
                call(service);
                QFAIL("no failure without a session");
            } catch (const std::exception &e) {
                QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Not authenticated"));
            }
        }
    }

    void authenticatorRpcsAndVerificationKeepTheAal2Session()
    {
        SupabaseService service(env.sessionOptions());
        env.signInNewAccount(service);
        QCOMPARE(awaitTask(service.fetchTotpEnabledViaRpc()), false);
        QVERIFY(!awaitTask(service.fetchTotpFactorIdViaRpc()));
        QCOMPARE(aalOf(service), QStringLiteral("aal1"));

        const Authenticator a = enrolAuthenticator(service, env);
        QCOMPARE(aalOf(service), QStringLiteral("aal2"));
        QCOMPARE(awaitTask(service.fetchTotpEnabledViaRpc()), true);
        QCOMPARE(awaitTask(service.fetchTotpFactorIdViaRpc()), std::optional<QString>(a.factorId));
        // The kept session is a working one: it refreshes.
        awaitTask(service.client().auth().refreshSession());
        QCOMPARE(aalOf(service), QStringLiteral("aal2"));
    }

    void refusedAndExpiredVerificationsCarryStatusAndBody()
    {
        SupabaseService service(env.sessionOptions());
        env.signInNewAccount(service);
        const Authenticator a = enrolAuthenticator(service, env);

        const QString challenge = awaitTask(service.createTotpChallenge(a.factorId));
        try {
            awaitTask(service.verifyTotpCode(challenge, wrongCode(a, env), a.factorId));
            QFAIL("a wrong code was accepted");
        } catch (const std::exception &e) {
            const QString m = QString::fromUtf8(e.what());
            QVERIFY2(m.startsWith(QStringLiteral("Failed to verify TOTP: 422 {")), qPrintable(m));
        }

        const QString stale = awaitTask(service.createTotpChallenge(a.factorId));
        env.advanceSeconds(301);
        try {
            awaitTask(service.verifyTotpCode(stale, q(totpAt(a, env)), a.factorId));
            QFAIL("an expired challenge was accepted");
        } catch (const std::exception &e) {
            const QString m = QString::fromUtf8(e.what());
            QVERIFY2(m.startsWith(QStringLiteral("Failed to verify TOTP: 422 ")), qPrintable(m));
            QVERIFY2(m.contains(QStringLiteral("mfa_challenge_expired")), qPrintable(m));
        }
    }

    void bugReportKeys_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("key");
        QTest::newRow("plain") << "/home/u/shot.png" << "u1/1700_2.png";
        QTest::newRow("dot in a folder only") << "/home/u.v/shot" << "u1/1700_2";
        QTest::newRow("extension with a path") << "/tmp/a.b/../../etc/x" << "u1/1700_2";
        QTest::newRow("separators in the extension") << "shot.p/n%g" << "u1/1700_2";
        QTest::newRow("only letters and digits kept") << "shot.j-p_g 2" << "u1/1700_2.jpg2";
        QTest::newRow("trailing dot") << "shot." << "u1/1700_2";
    }
    void bugReportKeys()
    {
        QFETCH(QString, path);
        QFETCH(QString, key);
        QCOMPARE(SupabaseService::bugReportObjectKey(QStringLiteral("u1"), 1700, 2, path), key);
    }

    void bugReportCountsTheScreenshotsNotAttached()
    {
        SupabaseService service(env.sessionOptions());
        env.signInNewAccount(service);
        const QString one = env.tmp.filePath(QStringLiteral("one.png"));
        const QString three = env.tmp.filePath(QStringLiteral("three.jpg"));
        for (const QString &path : {one, three}) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("picture bytes of " + path.toUtf8());
        }
        const QString missing = env.tmp.filePath(QStringLiteral("missing.png"));
        const int notAttached = awaitTask(service.submitBugReport(QStringLiteral("It broke"), {one, missing, three}, QStringLiteral("Crash")));
        QCOMPARE(notAttached, 1);

        const auto rows = awaitTask(service.client().from(QStringLiteral("bug_reports")).select(QStringLiteral("*")).execute());
        QCOMPARE(rows.rows().size(), 1);
        const QJsonObject row = rows.rows().at(0).toObject();
        QCOMPARE(row.value(QStringLiteral("title")).toString(), QStringLiteral("Crash"));
        QCOMPARE(row.value(QStringLiteral("status")).toString(), QStringLiteral("pending"));
        const QJsonArray paths = row.value(QStringLiteral("image_paths")).toArray();
        QCOMPARE(paths.size(), 2);
        const QString prefix = q(env.backend.url()) + QStringLiteral("/storage/v1/object/public/bug-reports/") + service.currentUser()->id() + QLatin1Char('/');
        QVERIFY(paths.at(0).toString().startsWith(prefix));
        QVERIFY(paths.at(0).toString().endsWith(QStringLiteral("_0.png")));
        QVERIFY(paths.at(1).toString().endsWith(QStringLiteral("_2.jpg")));
        const auto fetched = env.backend.http().get(s(paths.at(1).toString().mid(q(env.backend.url()).size())));
        QCOMPARE(fetched.status, 200);
        QCOMPARE(QByteArray::fromStdString(fetched.body), "picture bytes of " + three.toUtf8());
    }

    void deleteAccountAnswersWhetherItDeleted()
    {
        SupabaseService service(env.sessionOptions());
        env.signInNewAccount(service);
        QVERIFY(!awaitTask(service.deleteAccount(QStringLiteral("DELETE"), QStringLiteral("wrong-password"), QString())));
        QVERIFY(!awaitTask(service.deleteAccount(QStringLiteral("KEEP"), kPassword, std::nullopt)));
        QVERIFY(awaitTask(service.deleteAccount(QStringLiteral("DELETE"), kPassword, QString())));
    }
};

QTEST_MAIN(TstOtpService)
#include "tst_otp_service.moc"
