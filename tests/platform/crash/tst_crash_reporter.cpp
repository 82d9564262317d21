#include "capture_server.h"
#include "platform/core/error.h"
#include "platform/crash/crash_reporter.h"

#include <QApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

using namespace velmora::crash;

namespace {

QString dsnFor(const CaptureServer &server, const QString &project = "5")
{
    return QStringLiteral("http://pubkey@127.0.0.1:%1/%2").arg(server.port()).arg(project);
}

// Waits until the reporter has no envelope in flight.
bool settle(CrashReporter &reporter)
{
    return QTest::qWaitFor([&] { return reporter.pendingSends() == 0; }, velmora::test_support::kWaitMs);
}

QJsonObject firstException(const QJsonObject &event)
{
    return event.value("exception").toObject().value("values").toArray().at(0).toObject();
}

class CustomFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace

// Exported (the test links with ENABLE_EXPORTS) so the native stack names it.
__attribute__((noinline)) QString velmoraStackProbe(int skip)
{
    QString trace = currentStackTrace(skip);
    asm volatile("" ::: "memory"); // keep the call from becoming a tail call
    return trace;
}

class CrashReporterTest : public QObject {
    Q_OBJECT

private slots:
    void dsnParsing_data()
    {
        QTest::addColumn<QString>("dsn");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("envelopeUrl");
        QTest::addColumn<QString>("key");

        QTest::newRow("hosted") << "https://abc123@o1.ingest.example.com/42" << true
                                << "https://o1.ingest.example.com/api/42/envelope/" << "abc123";
        QTest::newRow("port and path prefix") << "http://k@127.0.0.1:9000/reports/7" << true
                                              << "http://127.0.0.1:9000/reports/api/7/envelope/" << "k";
        QTest::newRow("surrounding blanks") << "  https://k@h.example/3\n" << true << "https://h.example/api/3/envelope/" << "k";
        QTest::newRow("with secret") << "https://pub:sec@h.example/3" << true << "https://h.example/api/3/envelope/" << "pub";
        QTest::newRow("empty") << "" << false << "" << "";
        QTest::newRow("blank") << "   " << false << "" << "";
        QTest::newRow("no key") << "https://h.example/3" << false << "" << "";
        QTest::newRow("no project") << "https://k@h.example" << false << "" << "";
        QTest::newRow("trailing slash") << "https://k@h.example/3/" << false << "" << "";
        QTest::newRow("other scheme") << "ftp://k@h.example/3" << false << "" << "";
        QTest::newRow("not a url") << "just text" << false << "" << "";
        QTest::newRow("query") << "https://k@h.example/3?x=1" << false << "" << "";
        QTest::newRow("no host") << "https://k@/3" << false << "" << "";
    }

    void dsnParsing()
    {
        QFETCH(QString, dsn);
        QFETCH(bool, valid);
        QFETCH(QString, envelopeUrl);
        QFETCH(QString, key);
        const std::optional<Dsn> parsed = Dsn::parse(dsn);
        QCOMPARE(parsed.has_value(), valid);
        if (!valid)
            return;
        QCOMPARE(parsed->envelopeUrl().toString(), envelopeUrl);
        QCOMPARE(parsed->publicKey, key);
        QVERIFY(parsed->authHeader().startsWith("Sentry sentry_version=7"));
        QVERIFY(parsed->authHeader().contains("sentry_key=" + key.toUtf8()));
        QCOMPARE(parsed->authHeader().contains("sentry_secret=sec"), !parsed->secretKey.isEmpty());
    }

    void stackTraceParsing()
    {
        const QList<Frame> frames = parseStackTrace(
            "#0      OTPVerificationWidgetState.sendOTP (otp_widget.cpp:120:7)\n"
            "<asynchronous suspension>\n"
            "\n"
            "#1      (unknown.cpp:5)\n"
            "#2  0x00007f3 in velmora::App::run(int) at app.cpp:33\n"
            "main\n");
        QCOMPARE(frames.size(), 4);
        QCOMPARE(frames[0].function, QString("OTPVerificationWidgetState.sendOTP"));
        QCOMPARE(frames[0].file, QString("otp_widget.cpp"));
        QCOMPARE(frames[0].line, 120);
        QCOMPARE(frames[0].column, 7);
        QCOMPARE(frames[1].function, QString());
        QCOMPARE(frames[1].file, QString("unknown.cpp"));
        QCOMPARE(frames[1].line, 5);
        QCOMPARE(frames[2].function, QString("velmora::App::run(int)"));
        QCOMPARE(frames[2].file, QString("app.cpp"));
        QCOMPARE(frames[2].line, 33);
        QCOMPARE(frames[3].function, QString("main"));
        QVERIFY(parseStackTrace("").isEmpty());
    }

    void nativeStackOfTheCaller()
    {
        const QList<Frame> frames = parseStackTrace(velmoraStackProbe(0));
        QVERIFY(frames.size() > 2);
        QCOMPARE(frames.first().function, QString("velmoraStackProbe(int)"));
        QVERIFY(frames.first().file.endsWith("tst_crash_reporter"));
        // Skipping one frame starts at the probe's caller.
        const QList<Frame> skipped = parseStackTrace(velmoraStackProbe(1));
        QVERIFY(skipped.first().function != frames.first().function);
        QCOMPARE(skipped.size(), frames.size() - 1);
    }

    void eventCarriesUserEnvironmentExceptionAndFrames()
    {
        CaptureServer server;
        CrashReporter reporter;
        Options options;
        options.dsn = dsnFor(server);
        options.environment = "production";
        QVERIFY(reporter.initialize(options));
        reporter.setUser("user-1", "ann@example.com");
        QSignalSpy sent(&reporter, &CrashReporter::eventSent);

        const QString id = reporter.captureException(velmora::Error("Failed to create transfer"),
                                                     "#0 TransferService.createTransfer (transfer_service.cpp:88:5)\n"
                                                     "#1 SendPage.send (send_page.cpp:12)");
        QCOMPARE(id.size(), 32);
        QVERIFY(QTest::qWaitFor([&] { return sent.count() == 1; }, velmora::test_support::kWaitMs));
        QCOMPARE(sent.at(0).at(0).toString(), id);
        QCOMPARE(sent.at(0).at(1).toInt(), 200);
        QCOMPARE(reporter.pendingSends(), 0);

        QCOMPARE(server.requests().size(), 1);
        const CapturedRequest &req = server.requests().first();
        QCOMPARE(req.method, QByteArray("POST"));
        QCOMPARE(req.path, QByteArray("/api/5/envelope/"));
        QCOMPARE(req.headers.value("content-type"), QByteArray("application/x-sentry-envelope"));
        QVERIFY(req.headers.value("x-sentry-auth").contains("sentry_key=pubkey"));

        const Envelope env = parseEnvelope(req.body);
        QVERIFY(env.valid);
        QCOMPARE(env.header.value("event_id").toString(), id);
        QCOMPARE(env.header.value("dsn").toString(), options.dsn);
        const QJsonObject event = env.event();
        QCOMPARE(event.value("event_id").toString(), id);
        QCOMPARE(event.value("environment").toString(), QString("production"));
        QCOMPARE(event.value("level").toString(), QString("error"));
        QVERIFY(!event.contains("release"));
        QCOMPARE(event.value("user").toObject(), QJsonObject({{"id", "user-1"}, {"email", "ann@example.com"}}));
        const QJsonArray values = event.value("exception").toObject().value("values").toArray();
        QCOMPARE(values.size(), 1);
        const QJsonObject ex = values.at(0).toObject();
        QCOMPARE(ex.value("type").toString(), QString("velmora::Error"));
        QCOMPARE(ex.value("value").toString(), QString("Failed to create transfer"));
        // Oldest call first, as the service expects.
        const QJsonArray frames = ex.value("stacktrace").toObject().value("frames").toArray();
        QCOMPARE(frames.size(), 2);
        QCOMPARE(frames.at(0).toObject().value("function").toString(), QString("SendPage.send"));
        QCOMPARE(frames.at(1).toObject().value("function").toString(), QString("TransferService.createTransfer"));
        QCOMPARE(frames.at(1).toObject().value("lineno").toInt(), 88);
        QCOMPARE(frames.at(1).toObject().value("filename").toString(), QString("transfer_service.cpp"));
    }

    void userIsReplacedAndCleared()
    {
        CaptureServer server;
        CrashReporter reporter;
        Options options;
        options.dsn = dsnFor(server);
        QVERIFY(reporter.initialize(options));

        reporter.setUser("first", "first@example.com");
        reporter.setUser("second", {});
        QCOMPARE(reporter.user()->id, QString("second"));
        reporter.captureException(CustomFailure("one"));
        QVERIFY(settle(reporter));
        reporter.clearUser();
        QVERIFY(!reporter.user());
        reporter.captureException(CustomFailure("two"));
        QVERIFY(settle(reporter));

        QCOMPARE(server.requests().size(), 2);
        QJsonObject byValue[2];
        for (const CapturedRequest &r : server.requests()) {
            const QJsonObject e = parseEnvelope(r.body).event();
            const QString v = e.value("exception").toObject().value("values").toArray().at(0).toObject().value("value").toString();
            byValue[v == "two" ? 1 : 0] = e;
        }
        // No e-mail: the user has only its id.
        QCOMPARE(byValue[0].value("user").toObject(), QJsonObject({{"id", "second"}}));
        QVERIFY(!byValue[1].contains("user"));
        QCOMPARE(byValue[0].value("exception").toObject().value("values").toArray().at(0).toObject().value("type").toString(),
                 QString("(anonymous namespace)::CustomFailure"));
        // Without a stack trace the exception has none.
        QVERIFY(!byValue[0].value("exception").toObject().value("values").toArray().at(0).toObject().contains("stacktrace"));
    }

    void emptyOrMalformedDsnSendsNothing_data()
    {
        QTest::addColumn<QString>("dsn");
        QTest::newRow("empty") << QString();
        QTest::newRow("malformed") << QString("http://127.0.0.1/5");
    }

    void emptyOrMalformedDsnSendsNothing()
    {
        QFETCH(QString, dsn);
        CaptureServer server;
        CrashReporter reporter;
        Options off;
        off.dsn = dsn;
        QVERIFY(!reporter.initialize(off));
        QVERIFY(!reporter.isEnabled());
        QCOMPARE(reporter.captureException(velmora::Error("lost")), QString());
        QCOMPARE(reporter.pendingSends(), 0);

        // Switched on afterwards, exactly the one later event arrives.
        Options on;
        on.dsn = dsnFor(server);
        QVERIFY(reporter.initialize(on));
        const QString id = reporter.captureException(velmora::Error("kept"));
        QVERIFY(!id.isEmpty());
        QVERIFY(QTest::qWaitFor([&] { return server.requests().size() >= 1; }, velmora::test_support::kWaitMs));
        QVERIFY(settle(reporter));
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(parseEnvelope(server.requests().first().body).header.value("event_id").toString(), id);
    }

    void screenshotAndViewHierarchyAttached()
    {
        QWidget window;
        window.setObjectName("mainWindow");
        auto *layout = new QVBoxLayout(&window);
        auto *button = new QPushButton("Send");
        button->setObjectName("sendButton");
        auto *password = new QLineEdit;
        password->setEchoMode(QLineEdit::Password);
        password->setText("hunter2-secret");
        layout->addWidget(button);
        layout->addWidget(password);
        window.resize(320, 200);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        CaptureServer server;
        CrashReporter reporter;
        Options options;
        options.dsn = dsnFor(server);
        options.attachScreenshot = true;
        options.attachViewHierarchy = true;
        reporter.initialize(options);
        reporter.setWindowProvider([&] { return &window; });
        reporter.captureException(velmora::Error("with pictures"));
        QVERIFY(settle(reporter));
        QCOMPARE(server.requests().size(), 1);
        const QByteArray body = server.requests().first().body;
        const Envelope env = parseEnvelope(body);
        QVERIFY(env.valid);

        const EnvelopeItem *shot = env.item("attachment", "screenshot.png");
        QVERIFY(shot);
        QCOMPARE(shot->header.value("content_type").toString(), QString("image/png"));
        QVERIFY(shot->payload.startsWith("\x89PNG"));
        const QImage image = QImage::fromData(shot->payload, "PNG");
        QCOMPARE(image.size(), QSize(320, 200) * window.devicePixelRatio());

        const EnvelopeItem *tree = env.item("attachment", "view-hierarchy.json");
        QVERIFY(tree);
        QCOMPARE(tree->header.value("attachment_type").toString(), QString("event.view_hierarchy"));
        const QJsonObject root = QJsonDocument::fromJson(tree->payload).object().value("windows").toArray().at(0).toObject();
        QCOMPARE(root.value("identifier").toString(), QString("mainWindow"));
        QCOMPARE(root.value("width").toInt(), 320);
        bool sawButton = false;
        for (const QJsonValue &c : root.value("children").toArray()) {
            const QJsonObject o = c.toObject();
            if (o.value("type").toString() == "QPushButton" && o.value("identifier").toString() == "sendButton")
                sawButton = o.value("visible").toBool();
        }
        QVERIFY(sawButton);
        // Widget texts never travel.
        QVERIFY(!body.contains("hunter2-secret"));
        QVERIFY(!tree->payload.contains("Send\""));
    }

    void attachmentsOffOrNoWindow()
    {
        QWidget window;
        window.resize(50, 50);
        CaptureServer server;
        CrashReporter reporter;
        Options options;
        options.dsn = dsnFor(server);
        reporter.initialize(options);
        reporter.setWindowProvider([&] { return &window; });
        reporter.captureException(velmora::Error("options off"));

        options.attachScreenshot = options.attachViewHierarchy = true;
        CrashReporter noWindow;
        noWindow.initialize(options);
        noWindow.setWindowProvider([] { return nullptr; });
        noWindow.captureException(velmora::Error("no window"));
        QVERIFY(settle(reporter));
        QVERIFY(settle(noWindow));
        QCOMPARE(server.requests().size(), 2);
        for (const CapturedRequest &r : server.requests()) {
            const Envelope env = parseEnvelope(r.body);
            QVERIFY(env.valid);
            QCOMPARE(env.items.size(), 1);
            QVERIFY(env.item("event"));
        }
    }

    void beforeSendDropsOrChanges()
    {
        CaptureServer server;
        CrashReporter reporter;
        Options options;
        options.dsn = dsnFor(server);
        const std::exception *seen = nullptr;
        options.beforeSend = [&](const QJsonObject &event, const Hint &hint) -> std::optional<QJsonObject> {
            seen = hint.exception;
            const QString value = firstException(event).value("value").toString();
            if (value == "drop me")
                return std::nullopt;
            QJsonObject changed = event;
            changed.insert("transaction", "changed by the callback");
            return changed;
        };
        reporter.initialize(options);

        const velmora::Error dropped("drop me");
        QCOMPARE(reporter.captureException(dropped), QString());
        QCOMPARE(seen, &dropped);
        QCOMPARE(reporter.pendingSends(), 0);

        QVERIFY(!reporter.captureException(velmora::Error("keep me")).isEmpty());
        QVERIFY(settle(reporter));
        QCOMPARE(server.requests().size(), 1);
        const QJsonObject event = parseEnvelope(server.requests().first().body).event();
        QCOMPARE(event.value("transaction").toString(), QString("changed by the callback"));
    }

    void describeHookNamesTypeAndMarker()
    {
        CaptureServer server;
        CrashReporter reporter;
        Options options;
        options.dsn = dsnFor(server);
        options.describeException = [](const std::exception &e, ExceptionDescription &d) {
            if (dynamic_cast<const CustomFailure *>(&e)) {
                d.type = "CustomFailure";
                d.marker = "custom";
            }
        };
        reporter.initialize(options);
        reporter.captureException(CustomFailure("x"));
        QVERIFY(settle(reporter));
        const QJsonObject ex = firstException(parseEnvelope(server.requests().value(0).body).event());
        QCOMPARE(ex.value("type").toString(), QString("CustomFailure"));
        QCOMPARE(ex.value("mechanism").toObject().value("data").toObject().value("marker").toString(), QString("custom"));
    }

    void secretsAreScrubbed_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("secret");
        QTest::newRow("bearer") << "401 with Authorization: Bearer abc.DEF-123_x" << "abc.DEF-123_x";
        QTest::newRow("jwt") << "bad token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl here" << "eyJhbGciOiJIUzI1NiJ9";
        QTest::newRow("password param") << "POST /token?grant_type=password&password=hunter2&x=1" << "hunter2";
        QTest::newRow("refresh token json") << R"(body {"refresh_token":"r3fr3sh","a":1})" << "r3fr3sh";
        QTest::newRow("apikey header") << "apikey: s3cr3tkey" << "s3cr3tkey";
        QTest::newRow("basic credentials") << "Authorization: Basic dXNlcjpwYXNz" << "dXNlcjpwYXNz";
    }

    void ordinaryTextIsLeftAlone()
    {
        const QString text = "Basic information missing; Bearer of bad news; token expired";
        QCOMPARE(CrashReporter::redactSecrets(text), text);
    }

    void secretsAreScrubbed()
    {
        QFETCH(QString, message);
        QFETCH(QString, secret);
        CaptureServer server;
        CrashReporter reporter;
        Options options;
        options.dsn = dsnFor(server);
        reporter.initialize(options);
        reporter.captureException(velmora::Error(message));
        QVERIFY(settle(reporter));
        QCOMPARE(server.requests().size(), 1);
        const QByteArray body = server.requests().first().body;
        QVERIFY2(!body.contains(secret.toUtf8()), body.constData());
        QVERIFY(body.contains("[redacted]"));
    }

    void unreachableServiceIsHarmless()
    {
        quint16 closedPort = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            closedPort = probe.serverPort();
        }
        CrashReporter reporter;
        Options options;
        options.dsn = QStringLiteral("http://k@127.0.0.1:%1/1").arg(closedPort);
        reporter.initialize(options);
        QSignalSpy sent(&reporter, &CrashReporter::eventSent);
        const QString id = reporter.captureException(velmora::Error("nobody listens"));
        QVERIFY(QTest::qWaitFor([&] { return sent.count() == 1; }, 20000));
        QCOMPARE(sent.at(0).at(0).toString(), id);
        QCOMPARE(sent.at(0).at(1).toInt(), 0);
        QCOMPARE(reporter.pendingSends(), 0);
    }
};

QTEST_MAIN(CrashReporterTest)
#include "tst_crash_reporter.moc"
