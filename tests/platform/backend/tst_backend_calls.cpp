// The calls of the client library that carry the access token themselves,
// against a small raw server that records what arrives: the edge functions'
// bearer-only rule, quiet calls, and the factor endpoints without a session.

#include "platform/backend/auth.h"
#include "platform/backend/functions.h"
#include "platform/backend/supabase_client.h"
#include "platform/core/error.h"
#include "test_server.h"
#include "velmora_test/await_task.h"

#include <QTest>

using namespace velmora::backend;
using velmora::http::testing::ReceivedRequest;
using velmora::http::testing::TestServer;
using velmora::test_support::awaitTask;

class TestBackendCalls : public QObject {
    Q_OBJECT

    TestServer m_server;

    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.port()); }

    std::unique_ptr<SupabaseClient> makeClient() const
    {
        SupabaseClientOptions options;
        options.auth.persistSession = false;
        options.auth.autoRefreshToken = false;
        return std::make_unique<SupabaseClient>(QUrl(base()), QStringLiteral("anon-key"), options);
    }

private slots:
    // Exactly Content-Type and Authorization (no apikey), the body as given,
    // and the answer back whatever its status.
    void bearerOnlyPost_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("status");
        QTest::newRow("answered") << QStringLiteral("echo") << 200;
        QTest::newRow("refused") << QStringLiteral("status/403") << 403;
    }

    void bearerOnlyPost()
    {
        QFETCH(QString, name);
        QFETCH(int, status);
        const qsizetype before = m_server.requests().size();
        const QByteArray body = R"({"key":"uploads/a.txt","contentType":"text/plain"})";
        const velmora::http::Response answer = awaitTask(postBearerOnly(base(), name, body, QStringLiteral("tok-1")));
        QCOMPARE(answer.status, status);
        QCOMPARE(m_server.requests().size(), before + 1);
        const ReceivedRequest &request = m_server.requests().last();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, ("/" + name).toUtf8());
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer tok-1"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(request.headerCount("apikey"), 0);
        QCOMPARE(request.body, body);
    }

    // Without a session the quiet call answers false and the factor
    // endpoint fails, both before any request.
    void withoutSessionNothingIsSent()
    {
        auto client = makeClient();
        QCOMPARE(client->auth().currentAccessToken(), std::nullopt);
        const qsizetype before = m_server.requests().size();
        QCOMPARE(awaitTask(client->functions().invokeQuietly(QStringLiteral("echo"), QJsonObject{{"a", 1}})), false);
        try {
            awaitTask(client->auth().factorEndpoint("POST", QStringLiteral("/factors"), QJsonObject()));
            QFAIL("a factor call without a session went ahead");
        } catch (const velmora::Error &e) {
            QCOMPARE(e.message(), QStringLiteral("Not authenticated"));
        }
        QCOMPARE(m_server.requests().size(), before);
    }
};

QTEST_MAIN(TestBackendCalls)
#include "tst_backend_calls.moc"
