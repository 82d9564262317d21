/*
 * Tests crash-report configuration: the options built from the environment, the before-send filter
 * that drops expected auth, socket and some null-check errors, the matcher for sendOTP frame
 * names, and the helper that sets and clears the reported user. Filtering is checked two ways.
 * Real exceptions are captured by a reporter aimed at a local capture server, whose received
 * requests are counted. Hand-built event JSON is passed straight to beforeSendFilter. Sending is
 * asynchronous, so tests wait for pendingSends to reach zero before inspecting the server.
 */
#include "../../platform/crash/capture_server.h"

#include "platform/backend/auth.h"
#include "platform/crash/crash_reporter.h"
#include "platform/crash/null_value_error.h"
#include "platform/http/http_client.h"
#include "app/ui/shell/crash_config.h"
#include "app/ui/shell/sentry_helper.h"

#include <QApplication>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <memory>

using namespace velmora;
using velmora::app::beforeSendFilter;
using velmora::crash::CrashReporter;

namespace {

using Thrower = std::function<void()>;

// Canned traces with one frame per line: kSendOtp has the sendOTP method as its top frame, while
// kElsewhere does not contain it at all.
const QString kSendOtp = QStringLiteral("#0 OTPVerificationWidgetState.sendOTP (otp_verification_widget.cpp:210:9)\n"
                                        "#1 OTPVerificationWidgetState.initState (otp_verification_widget.cpp:80)\n");
const QString kElsewhere = QStringLiteral("#0 DeviceSetupScreenState.register (device_setup_screen.cpp:40)\n");

// Aims the reporter at the capture server by putting the server's listening port into the DSN, so
// every report lands there.
QString dsnFor(const CaptureServer &server)
{
    return QStringLiteral("http://pubkey@127.0.0.1:%1/9").arg(server.port());
}

// The mechanism with a marker is added only for a non-empty marker, letting rows test exceptions
// recognised by type name alone as well as by marker.
QJsonObject exceptionJson(const QString &type, const QString &marker = {}, const QString &value = QStringLiteral("x"))
{
    QJsonObject e{{"type", type}, {"value", value}};
    if (!marker.isEmpty())
        e.insert("mechanism", QJsonObject{{"type", "generic"}, {"data", QJsonObject{{"marker", marker}}}});
    return e;
}

// Keeps the given order; the filter judges an event by the first entry of exception.values.
QJsonObject eventWith(const QJsonArray &exceptions)
{
    return {{"event_id", "0123"}, {"exception", QJsonObject{{"values", exceptions}}}};
}

} // namespace

// Registers the lambda type with Qt's metatype system so it can be a QTest data column.
Q_DECLARE_METATYPE(Thrower)

class CrashConfigTest : public QObject {
    Q_OBJECT

private slots:
    // Checks the production defaults, with the DSN taken from the environment and release and dist
    // left empty.
    void optionsAsDocumented()
    {
        qputenv("VELMORA_SENTRY_DSN", "https://public0key@reports.example.com/17");
        const crash::Options o = app::crashReportingOptions();
        QCOMPARE(o.dsn, QString("https://public0key@reports.example.com/17"));
        QCOMPARE(o.environment, QString("production"));
        QCOMPARE(o.tracesSampleRate, 0.1);
        QVERIFY(o.attachScreenshot);
        QVERIFY(o.attachViewHierarchy);
        QVERIFY(!o.debug);
        QVERIFY(o.release.isEmpty());
        QVERIFY(o.dist.isEmpty());
        QVERIFY(o.beforeSend);
        QVERIFY(o.describeException);

        // An empty DSN turns reporting off.
        qputenv("VELMORA_SENTRY_DSN", "");
        // An empty DSN makes initialization fail, leaves the singleton disabled and makes capture
        // return an empty id; the variable is then removed so later tests do not inherit it.
        QVERIFY(!app::initializeCrashReporting());
        QVERIFY(!CrashReporter::instance().isEnabled());
        QCOMPARE(CrashReporter::instance().captureException(Error("off")), QString());
        qunsetenv("VELMORA_SENTRY_DSN");
    }

    // Real exceptions go through the real reporter with the app's options;
    // the capture server shows what is sent.
    void filterOnCapturedExceptions_data()
    {
        // Each row holds a lambda that throws, the trace text passed with the exception, and
        // whether the event should reach the server.
        QTest::addColumn<Thrower>("thrower");
        QTest::addColumn<QString>("stackTrace");
        QTest::addColumn<bool>("sent");

        // Auth fetch and API errors and the connect and network socket errors are dropped with or
        // without a trace, while timeouts and cancellations are kept.
        QTest::newRow("auth retryable fetch") << Thrower([] { throw backend::AuthRetryableFetchError("Failed host lookup"); }) << kElsewhere << false;
        QTest::newRow("auth retryable fetch 503") << Thrower([] { throw backend::AuthRetryableFetchError("Service Unavailable", 503); }) << QString() << false;
        QTest::newRow("auth api error") << Thrower([] { throw backend::AuthApiError("Invalid login credentials", 400, "invalid_credentials"); }) << kElsewhere << false;
        QTest::newRow("auth session missing is kept") << Thrower([] { throw backend::AuthSessionMissingError(); }) << kElsewhere << true;
        QTest::newRow("socket: connect") << Thrower([] { throw http::HttpError(http::HttpError::Kind::Connect, "Connection refused"); }) << kElsewhere << false;
        QTest::newRow("socket: network") << Thrower([] { throw http::HttpError(http::HttpError::Kind::Network, "Connection reset by peer"); }) << QString() << false;
        QTest::newRow("http timeout is kept") << Thrower([] { throw http::HttpError(http::HttpError::Kind::Timeout, "Timed out"); }) << kElsewhere << true;
        QTest::newRow("http cancel is kept") << Thrower([] { throw http::HttpError(http::HttpError::Kind::Cancelled, "Cancelled"); }) << kElsewhere << true;
        // A default NullValueError is dropped when a sendOTP frame appears anywhere in the trace,
        // in plain, qualified or underscore-prefixed form.
        QTest::newRow("null check in the code sender") << Thrower([] { throw crash::NullValueError(); }) << kSendOtp << false;
        QTest::newRow("null check, C++ frame name") << Thrower([] { throw crash::NullValueError(); })
                                                    << "#0 velmora::app::OTPVerificationWidgetState::sendOTP() (otp.cpp:3)\n#1 main" << false;
        QTest::newRow("null check, private class name") << Thrower([] { throw crash::NullValueError(); }) << "_OTPVerificationWidgetState.sendOTP" << false;
        QTest::newRow("null check, sender deeper in the trace") << Thrower([] { throw crash::NullValueError(); })
                                                               << "#0 QrCode.render (qr.cpp:1)\n#1 OTPVerificationWidgetState.sendOTP (otp.cpp:9)" << false;
        QTest::newRow("null check outside the sender") << Thrower([] { throw crash::NullValueError(); }) << kElsewhere << true;
        // A custom message makes it a different case, so it is kept even inside the sender, as is
        // a bad optional access.
        QTest::newRow("null value inside without the text") << Thrower([] { throw crash::NullValueError("Value was missing"); }) << kSendOtp << true;
        QTest::newRow("bad optional access inside (no text)") << Thrower([] { std::optional<int> none; (void)none.value(); }) << kSendOtp << true;
        // Without a trace, with frames lacking a function name, or with only near-miss names,
        // nothing ties the error to the sender, so it is kept.
        QTest::newRow("null check without stack trace") << Thrower([] { throw crash::NullValueError(); }) << QString() << true;
        QTest::newRow("null check, frames without function") << Thrower([] { throw crash::NullValueError(); })
                                                             << "#0 (otp_verification_widget.cpp:210)\n#1 (main.cpp:4)" << true;
        QTest::newRow("null check, similar names") << Thrower([] { throw crash::NullValueError(); })
                                                   << "#0 OTPVerificationWidgetState.sendOTPAgain (a.cpp:1)\n#1 OtherState.sendOTP (b.cpp:2)" << true;
        // A plain Error carrying the same text is kept, so the message alone never triggers the
        // drop.
        QTest::newRow("same text, not a null read") << Thrower([] { throw Error("Null check operator used on a null value"); }) << kSendOtp << true;
        QTest::newRow("ordinary failure") << Thrower([] { throw Error("Failed to create transfer"); }) << kElsewhere << true;
    }

    // A fresh reporter per row, not the singleton, with the app's options but the DSN aimed at the
    // test server and attachments switched off.
    void filterOnCapturedExceptions()
    {
        QFETCH(Thrower, thrower);
        QFETCH(QString, stackTrace);
        QFETCH(bool, sent);

        CaptureServer server;
        CrashReporter reporter;
        crash::Options options = app::crashReportingOptions();
        options.dsn = dsnFor(server);
        options.attachScreenshot = options.attachViewHierarchy = false;
        QVERIFY(reporter.initialize(options));

        QString id;
        try {
            thrower();
            // Fails the row if the lambda does not throw, since the filter would then never be
            // exercised.
            QFAIL("the row threw nothing");
        } catch (const std::exception &e) {
            id = reporter.captureException(e, stackTrace);
        }
        // A non-empty id means the event passed the filter; the server count must then agree: one
        // request or none.
        QCOMPARE(!id.isEmpty(), sent);
        // Waiting for pending sends before counting keeps an in-flight request from being missed.
        QVERIFY(QTest::qWaitFor([&] { return reporter.pendingSends() == 0; }, velmora::test_support::kWaitMs));
        QCOMPARE(server.requests().size(), sent ? 1 : 0);
    }

    // Rows show that only the first exception decides. Events with no or empty lists are kept.
    // Auth types match by type name alone, while the HTTP error needs the socket marker, and any
    // of these in second place is kept.
    void filterLooksAtTheFirstExceptionOnly_data()
    {
        QTest::addColumn<QJsonObject>("event");
        QTest::addColumn<bool>("kept");

        QTest::newRow("no exception list") << QJsonObject{{"message", "hello"}} << true;
        QTest::newRow("empty exception list") << eventWith({}) << true;
        QTest::newRow("auth api error by type") << eventWith({exceptionJson("AuthApiError")}) << false;
        QTest::newRow("retryable fetch by type") << eventWith({exceptionJson("AuthRetryableFetchError")}) << false;
        QTest::newRow("socket marker first") << eventWith({exceptionJson("velmora::http::HttpError", app::kMarkerSocket), exceptionJson("X")}) << false;
        QTest::newRow("auth api error second") << eventWith({exceptionJson("velmora::Error"), exceptionJson("AuthApiError", app::kMarkerAuthApi)}) << true;
        QTest::newRow("retryable fetch second") << eventWith({exceptionJson("velmora::Error"), exceptionJson("AuthRetryableFetchError")}) << true;
        QTest::newRow("socket second") << eventWith({exceptionJson("velmora::Error"), exceptionJson("velmora::http::HttpError", app::kMarkerSocket)}) << true;

        // The null-check drop needs the marker, the exact default message and a frame whose
        // function is the sender; a frame with only a file and line is kept.
        QJsonObject nullInSender = exceptionJson("velmora::crash::NullValueError", app::kMarkerNullValue,
                                                 "Null check operator used on a null value");
        nullInSender.insert("stacktrace", QJsonObject{{"frames", QJsonArray{QJsonObject{{"function", "OTPVerificationWidgetState.sendOTP"}}}}});
        QTest::newRow("null check first") << eventWith({nullInSender}) << false;
        QTest::newRow("null check second") << eventWith({exceptionJson("velmora::Error"), nullInSender}) << true;
        QJsonObject noFunction = nullInSender;
        noFunction.insert("stacktrace", QJsonObject{{"frames", QJsonArray{QJsonObject{{"filename", "otp.cpp"}, {"lineno", 3}}}}});
        QTest::newRow("null check, frame without function") << eventWith({noFunction}) << true;
    }

    void filterLooksAtTheFirstExceptionOnly()
    {
        QFETCH(QJsonObject, event);
        QFETCH(bool, kept);
        // Called directly with an empty hint; an event that is kept must come back identical, so
        // the filter never edits what it lets through.
        const std::optional<QJsonObject> out = beforeSendFilter(event, {});
        QCOMPARE(out.has_value(), kept);
        if (kept)
            QCOMPARE(*out, event); // unchanged
    }

    // Accepted: an optional leading underscore, namespace qualification, argument lists and clone
    // suffixes. Rejected: the method alone, another or longer class name, another method, or a
    // longer method name.
    void sendOtpFrameNames_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<bool>("matches");
        QTest::newRow("plain") << "OTPVerificationWidgetState.sendOTP" << true;
        QTest::newRow("private") << "_OTPVerificationWidgetState.sendOTP" << true;
        QTest::newRow("qualified") << "velmora::app::OTPVerificationWidgetState::sendOTP" << true;
        QTest::newRow("with arguments") << "velmora::app::OTPVerificationWidgetState::sendOTP(QString const&)" << true;
        QTest::newRow("coroutine clone") << "velmora::app::OTPVerificationWidgetState::sendOTP(velmora::app::OTPVerificationWidgetState::sendOTP()::_Z.Frame*) [clone .actor]" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("method only") << "sendOTP" << false;
        QTest::newRow("other class") << "OTPServiceState.sendOTP" << false;
        QTest::newRow("longer class") << "MyOTPVerificationWidgetState.sendOTP" << false;
        QTest::newRow("other method") << "OTPVerificationWidgetState.verifyOTP" << false;
        QTest::newRow("prefix of method") << "OTPVerificationWidgetState.sendOTPNow" << false;
    }

    void sendOtpFrameNames()
    {
        QFETCH(QString, function);
        QFETCH(bool, matches);
        QCOMPARE(app::isSendOtpFrame(function), matches);
    }

    // Uses the singleton reporter. A second setUser replaces id and email together. The event
    // captured while set carries exactly those two fields, and after clearUser the next event has
    // no user key, giving two requests in all.
    void sentryHelperSetsReplacesAndClearsTheUser()
    {
        CaptureServer server;
        crash::Options options = app::crashReportingOptions();
        options.dsn = dsnFor(server);
        options.attachScreenshot = options.attachViewHierarchy = false;
        CrashReporter &reporter = CrashReporter::instance();
        QVERIFY(reporter.initialize(options));

        app::SentryHelper::setUser("u-1", "first@example.com");
        QCOMPARE(reporter.user()->id, QString("u-1"));
        app::SentryHelper::setUser("u-2", "second@example.com");
        QCOMPARE(reporter.user()->id, QString("u-2"));
        QCOMPARE(reporter.user()->email, QString("second@example.com"));
        reporter.captureException(Error("with user"));
        QVERIFY(QTest::qWaitFor([&] { return reporter.pendingSends() == 0; }, velmora::test_support::kWaitMs));

        app::SentryHelper::clearUser();
        QVERIFY(!reporter.user().has_value());
        reporter.captureException(Error("without user"));
        QVERIFY(QTest::qWaitFor([&] { return reporter.pendingSends() == 0; }, velmora::test_support::kWaitMs));

        QCOMPARE(server.requests().size(), 2);
        // Each request is identified by its exception value, not by its position, before its user
        // field is checked.
        for (const CapturedRequest &r : server.requests()) {
            const QJsonObject event = parseEnvelope(r.body).event();
            const QString value = event.value("exception").toObject().value("values").toArray().at(0).toObject().value("value").toString();
            if (value == "with user")
                QCOMPARE(event.value("user").toObject(), QJsonObject({{"id", "u-2"}, {"email", "second@example.com"}}));
            else
                QVERIFY(!event.contains("user"));
        }
    }
};

// Creates the QApplication that the widget and screenshot code may need, then runs the slots.
QTEST_MAIN(CrashConfigTest)
#include "tst_crash_config.moc"
