// Mailed codes and the account operations of the session service against
// the local backend started in-process.

#include "otp_test_support.h"

#include "platform/backend/postgrest.h"
#include "app/services/otp_service.h"

#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>

using namespace velmora::app;
using namespace otp_test;

// Each case builds its own SupabaseService on a new store file from the shared Environment, so
// cases share the backend and its outbox but never a session.
class TstOtpService : public QObject {
    Q_OBJECT

    Environment env;

private slots:
    // Starts the in-process backend once, quietly; every later case relies on it running for the
    // whole run.
    void initTestCase() { env.start(); }

    // The rows pin the rule to exactly six ASCII digits and nothing else: a blank before or a line
    // break after fails, and Arabic-Indic digits fail even though Unicode counts them as digits.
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
        // The format check is static, so this case needs no backend or session.
        QCOMPARE(OTPService::isValidOTPFormat(text), valid);
    }

    void registrationCodeIsMailedCheckedAndConfirmsTheAddress()
    {
        SupabaseService service(env.sessionOptions());
        // The account is signed in but left unconfirmed, so the registration code has an address
        // still waiting for confirmation.
        const QString email = env.signInNewAccount(service, false);
        OTPService otp(&service);
        QVERIFY(awaitTask(otp.sendOTPEmail(email, OTPType::registration)));
        // mailedCode reads the newest mail to this address and answers nullopt if that mail holds
        // no standalone six-digit number.
        const auto code = env.mailedCode(email);
        QVERIFY(code);

        // The wrong code is chosen to differ from the mailed one: if the mail happened to carry
        // 000000, 111111 is used, so the refusal can't be a lucky match.
        QString wrong = *code == QStringLiteral("000000") ? QStringLiteral("111111") : QStringLiteral("000000");
        const OTPVerificationResult refused = awaitTask(otp.verifyOTP(email, wrong, OTPType::registration));
        QVERIFY(!refused.success);
        QVERIFY(!refused.message.isEmpty());
        // Comparing against the generic fallback text shows the server's message is passed through
        // to the caller, not replaced.
        QVERIFY(refused.message != QStringLiteral("Failed to verify OTP"));   // the server's own reason

        // The right code is checked after a wrong one, so a single wrong try must leave the mailed
        // code usable.
        const OTPVerificationResult accepted = awaitTask(otp.verifyOTP(email, *code, OTPType::registration));
        QVERIFY2(accepted.success, qPrintable(accepted.message));
        // The user is fetched again through the auth client, so the confirmation time is the one
        // read after verification.
        const velmora::backend::User fresh = awaitTask(service.client().auth().getUser());
        QVERIFY(fresh.emailConfirmedAt().has_value());
    }

    // The three calls the new-address confirmation stands on: the pending
    // change read through `vud`, its code mailed again, and the change
    // finished with the code (a wrong code refused and the address kept).
    void emailChangeIsReadResentAndFinishedWithItsCode()
    {
        SupabaseService service(env.sessionOptions());
        const QString email = env.signInNewAccount(service);
        const QString next = q(env.backend.uniqueEmail("moved"));
        // Nothing pending yet.
        const QJsonValue none = awaitTask(service.emailChangeAction(QStringLiteral("get_status")));
        // With no change started, pending_changes is not an object (absent or null), which is how
        // "nothing pending" is told apart here.
        QVERIFY(!none.toObject().value(QStringLiteral("pending_changes")).isObject());

        QVERIFY(!awaitTask(service.initiateEmailChange(next, kPassword)));   // no authenticator: no second step
        // The change id comes only from the status answer; if it is missing, the whole status JSON
        // is printed to show what came back.
        const QJsonValue status = awaitTask(service.emailChangeAction(QStringLiteral("get_status")));
        const QJsonObject pending = status.toObject().value(QStringLiteral("pending_changes")).toObject();
        const QString changeId = pending.value(QStringLiteral("id")).toString();
        QVERIFY2(!changeId.isEmpty(), QJsonDocument(status.toObject()).toJson().constData());

        // Counting before the resend makes the check exactly one added mail, whatever
        // initiateEmailChange already sent to the new address.
        const int mailsBefore = env.mailsTo(next);
        awaitTask(service.resendEmailChangeConfirmation(changeId));
        QCOMPARE(env.mailsTo(next), mailsBefore + 1);
        // The newest mail to the new address is the resent one, so its code is the one the finish
        // must accept.
        const std::optional<QString> code = env.mailedCode(next);
        QVERIFY(code);

        // A wrong code is refused; the failure reaches the caller.
        const QString wrong = *code == QStringLiteral("000000") ? QStringLiteral("111111") : QStringLiteral("000000");
        // finalizeEmailChange reports a refusal by throwing; any std::exception counts as refused.
        bool refused = false;
        try {
            awaitTask(service.finalizeEmailChange(changeId, wrong));
        } catch (const std::exception &) {
            refused = true;
        }
        QVERIFY(refused);
        // After the refusal, the server still holds the old address.
        QCOMPARE(awaitTask(service.client().auth().getUser()).email(), email);

        // The right code still finishes the change after a wrong try, and the address becomes the
        // new one.
        awaitTask(service.finalizeEmailChange(changeId, *code));
        QCOMPARE(awaitTask(service.client().auth().getUser()).email(), next);
        // An unknown change is refused as well.
        bool unknown = false;
        try {
            awaitTask(service.resendEmailChangeConfirmation(QStringLiteral("00000000-0000-0000-0000-000000000000")));
        } catch (const std::exception &) {
            unknown = true;
        }
        QVERIFY(unknown);
    }

    void aCodeForAnotherAddressIsNotSent()
    {
        SupabaseService service(env.sessionOptions());
        env.signInNewAccount(service);
        // A second, never-registered address that is not the signed-in account's own.
        const QString stranger = q(env.backend.uniqueEmail("stranger"));
        OTPService otp(&service);
        // sendOTPEmail answers false for an address other than the session's, and the outbox check
        // shows nothing was mailed to it.
        QVERIFY(!awaitTask(otp.sendOTPEmail(stranger, OTPType::twoFactorSetup)));
        QCOMPARE(env.mailsTo(stranger), 0);
    }

    void noAnswerIsFalseAndANetworkError()
    {
        auto options = env.sessionOptions();
        // Nothing is expected to listen on port 1 of the loopback address, so every request fails
        // without an HTTP answer.
        options.projectUrl = QUrl(QStringLiteral("http://127.0.0.1:1"));
        SupabaseService service(options);
        // initialize must finish even with the backend unreachable; otherwise awaitTask would
        // rethrow and fail the case here.
        awaitTask(service.initialize());
        OTPService otp(&service);
        QVERIFY(!awaitTask(otp.sendOTPEmail(QStringLiteral("a@example.com"), OTPType::registration)));
        const OTPVerificationResult r = awaitTask(otp.verifyOTP(QStringLiteral("a@example.com"), QStringLiteral("123456"), OTPType::registration));
        QVERIFY(!r.success);
        // A transport failure is reported with the "Network error: " prefix rather than as a
        // server refusal.
        QVERIFY2(r.message.startsWith(QStringLiteral("Network error: ")), qPrintable(r.message));
    }

    void factorCallsNeedASession()
    {
        SupabaseService service(env.sessionOptions());
        // The service is initialized but never signed in, so both calls below meet an absent
        // session.
        awaitTask(service.initialize());
        // The unary plus turns each captureless lambda into a plain function pointer, so both fit
        // one initializer list of a single type.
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
        // Before enrolment, both RPCs report no authenticator and the token is still aal1.
        QCOMPARE(awaitTask(service.fetchTotpEnabledViaRpc()), false);
        QVERIFY(!awaitTask(service.fetchTotpFactorIdViaRpc()));
        QCOMPARE(aalOf(service), QStringLiteral("aal1"));

        // Enrolment challenges and verifies with the current TOTP code, which is what raises the
        // session to aal2.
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
            // wrongCode picks, from 000000, 111111 and 222222, one that matches none of the codes
            // for now, 30 s earlier and 30 s later, so no allowed clock skew can accept it.
            awaitTask(service.verifyTotpCode(challenge, wrongCode(a, env), a.factorId));
            QFAIL("a wrong code was accepted");
        } catch (const std::exception &e) {
            const QString m = QString::fromUtf8(e.what());
            // The message carries the HTTP status, then the JSON body of the refusal, starting
            // with its opening brace.
            QVERIFY2(m.startsWith(QStringLiteral("Failed to verify TOTP: 422 {")), qPrintable(m));
        }

        const QString stale = awaitTask(service.createTotpChallenge(a.factorId));
        // The manual clock moves 301 seconds, and the code sent is computed after the move, so
        // only the challenge's age can explain a refusal.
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
        // The key is user/time_index plus an extension taken from the file name alone: folder
        // dots, extensions with separators and a trailing dot give none, and other characters are
        // stripped, so "j-p_g 2" becomes "jpg2".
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
        QImage picture(8, 6, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        QVERIFY(picture.save(one, "PNG"));
        QVERIFY(picture.save(three, "JPEG"));
        // Missing, and text under a picture's name: neither is sent.
        const QString missing = env.tmp.filePath(QStringLiteral("missing.png"));
        const QString text = env.tmp.filePath(QStringLiteral("notes.png"));
        {
            QFile f(text);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("not a picture");
        }
        // Of the four paths, the missing file and the text file named .png are not uploaded, so
        // two are reported as not attached.
        const int notAttached = awaitTask(service.submitBugReport(QStringLiteral("It broke"), {one, missing, three, text}, QStringLiteral("Crash")));
        QCOMPARE(notAttached, 2);

        // Only this case submits a bug report, so exactly one row is expected.
        const auto rows = awaitTask(service.client().from(QStringLiteral("bug_reports")).select(QStringLiteral("*")).execute());
        QCOMPARE(rows.rows().size(), 1);
        const QJsonObject row = rows.rows().at(0).toObject();
        QCOMPARE(row.value(QStringLiteral("title")).toString(), QStringLiteral("Crash"));
        QCOMPARE(row.value(QStringLiteral("status")).toString(), QStringLiteral("pending"));
        const QJsonArray paths = row.value(QStringLiteral("image_paths")).toArray();
        QCOMPARE(paths.size(), 2);
        // Public object URLs are the backend URL, the public bug-reports bucket path and the user
        // id.
        const QString prefix = q(env.backend.url()) + QStringLiteral("/storage/v1/object/public/bug-reports/") + service.currentUser()->id() + QLatin1Char('/');
        QVERIFY(paths.at(0).toString().startsWith(prefix));
        // The suffix is the screenshot's index in the list passed in, not among the uploads:
        // three.jpg was third, so it ends in _2.
        QVERIFY(paths.at(0).toString().endsWith(QStringLiteral("_0.png")));
        QVERIFY(paths.at(1).toString().endsWith(QStringLiteral("_2.jpg")));
        // The backend URL is cut off to leave the path for the test HTTP client, and the stored
        // bytes are compared with the file on disk.
        const auto fetched = env.backend.http().get(s(paths.at(1).toString().mid(q(env.backend.url()).size())));
        QCOMPARE(fetched.status, 200);
        QFile sent(three);
        QVERIFY(sent.open(QIODevice::ReadOnly));
        QCOMPARE(QByteArray::fromStdString(fetched.body), sent.readAll());
    }

    void deleteAccountAnswersWhetherItDeleted()
    {
        SupabaseService service(env.sessionOptions());
        env.signInNewAccount(service);
        // A wrong password is refused even with the right confirmation word.
        QVERIFY(!awaitTask(service.deleteAccount(QStringLiteral("DELETE"), QStringLiteral("wrong-password"), QString())));
        // A confirmation word other than DELETE is refused even with the right password.
        QVERIFY(!awaitTask(service.deleteAccount(QStringLiteral("KEEP"), kPassword, std::nullopt)));
        // Only the right word together with the right password deletes, and only then does the
        // call answer true.
        QVERIFY(awaitTask(service.deleteAccount(QStringLiteral("DELETE"), kPassword, QString())));
    }
};

QTEST_MAIN(TstOtpService)
#include "tst_otp_service.moc"
