/*
 * Tests HttpClient::instance() against a TestServer on loopback. It covers round trips, header
 * rules, redirects, uploads and downloads of file ranges checked by SHA-256, timeouts,
 * cancellation, concurrency and which thread callbacks run on. init() makes a fresh server for
 * each test. cleanup() waits until the client has no active request before deleting that server.
 * Each request's Task goes through capture(), which turns a thrown HttpError into an Outcome;
 * outcomeOf, sendNow and failureOf then wait for it with QCoro::waitFor. Tests that must block the
 * test thread use ServerThread, whose server runs its own event loop. A 40 MiB random file, made
 * once in initTestCase, is both the upload source and the served download.
 */
#include "platform/http/http_client.h"
#include "test_server.h"

#include <QCoroTask>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>

#include <atomic>
#include <functional>

#include <memory>
#include <optional>
#include <vector>

using namespace velmora::http;
using velmora::http::testing::TestServer;

// Lets QVariant hold HttpError::Kind values.
Q_DECLARE_METATYPE(velmora::http::HttpError::Kind)

namespace {

using Progress = std::vector<std::pair<qint64, qint64>>;

// QCoro 0.8's waitFor() never returns when the awaited task throws, so the
// outcome is caught inside a coroutine of our own first.
struct Outcome {
    // When capture() finishes normally, exactly one of the two is set.
    std::optional<Response> response;
    std::optional<HttpError> error;
};

// Only HttpError is caught; any other exception still leaves the coroutine.
QCoro::Task<Outcome> capture(QCoro::Task<Response> task)
{
    Outcome outcome;
    try {
        outcome.response = co_await std::move(task);
    } catch (const HttpError &e) {
        outcome.error = e;
    }
    co_return outcome;
}

Outcome outcomeOf(QCoro::Task<Response> task)
{
    // waitFor spins an event loop on this thread until the wrapped task ends, so results the
    // client delivers through events can arrive.
    return QCoro::waitFor(capture(std::move(task)));
}

Response sendNow(Request request)
{
    // A failure is only logged and yields a default Response, so the test fails on its status
    // check rather than on an exception.
    Outcome outcome = outcomeOf(HttpClient::instance().send(std::move(request)));
    if (outcome.error)
        qWarning() << "unexpected failure:" << outcome.error->message();
    return outcome.response.value_or(Response{});
}

// The HttpError the request ends with, or none when it produced a response.
std::optional<HttpError> failureOf(Request request)
{
    return outcomeOf(HttpClient::instance().send(std::move(request))).error;
}

// Builds an absolute URL on the server's loopback port; path may carry a query string.
Request requestTo(const TestServer &server, const QString &path, QByteArray method = "GET")
{
    Request r;
    r.method = std::move(method);
    r.url = QUrl(server.url(path));
    return r;
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    // QVERIFY and QCOMPARE in a helper return only from the helper, so the calling test records
    // the failure but keeps running.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(content), content.size());
}

// Writes size bytes of seeded random data.
void writeRandomFile(const QString &path, qint64 size, quint32 seed)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QRandomGenerator gen(seed);
    QByteArray chunk(1024 * 1024, Qt::Uninitialized);
    // Each pass fills the whole 1 MiB chunk but writes only n bytes, so a size that is not a
    // multiple of the chunk is written exactly. The same seed always yields the same file.
    for (qint64 left = size; left > 0;) {
        const qint64 n = std::min<qint64>(left, chunk.size());
        // fillRange works in 32-bit words, hence chunk.size() / 4, which covers the whole chunk
        // because 1 MiB is a multiple of 4.
        gen.fillRange(reinterpret_cast<quint32 *>(chunk.data()), chunk.size() / 4);
        QCOMPARE(f.write(chunk.constData(), n), n);
        left -= n;
    }
}

QByteArray sha256OfRange(const QString &path, qint64 offset, qint64 length)
{
    QFile f(path);
    // A file that cannot be opened or positioned gives an empty result, which never equals a real
    // hash.
    if (!f.open(QIODevice::ReadOnly) || !f.seek(offset))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    while (length > 0) {
        const QByteArray piece = f.read(std::min<qint64>(length, 1024 * 1024));
        // Reaching the end of the file before length bytes also gives an empty result rather than
        // the hash of fewer bytes.
        if (piece.isEmpty())
            return {};
        hash.addData(piece);
        length -= piece.size();
    }
    return hash.result().toHex();
}

QByteArray sha256OfFile(const QString &path)
{
    return sha256OfRange(path, 0, QFileInfo(path).size());
}

// Progress must never go down and, on success, end at (total, total).
void verifyProgress(const Progress &calls, qint64 total)
{
    // At least one progress call is required, and it also keeps back() below from running on an
    // empty list.
    QVERIFY(!calls.empty());
    for (size_t i = 1; i < calls.size(); ++i)
        QVERIFY2(calls[i].first >= calls[i - 1].first, "progress went down");
    // Both the done count and the total of the last call must equal the body size.
    QCOMPARE(calls.back().first, total);
    QCOMPARE(calls.back().second, total);
}

void expectFailure(const Request &request, HttpError::Kind kind)
{
    const auto error = failureOf(request);
    QVERIFY2(error, "the request did not fail");
    QCOMPARE(error->kind(), kind);
}

std::function<void(qint64, qint64)> recorder(Progress &calls)
{
    // Captures calls by reference, so the Progress vector must outlive the request.
    return [&calls](qint64 done, qint64 total) { calls.emplace_back(done, total); };
}

// A TestServer on a thread of its own, so transfers can go on while the
// test's thread is blocked and handles no event.
class ServerThread : public QThread {
public:
    explicit ServerThread(QString bigFile)
        : m_bigFile(std::move(bigFile))
    {
        // The constructor waits on m_ready until run() has created the server and stored its port,
        // so url() is usable as soon as construction returns.
        start();
        m_ready.acquire();
    }
    ~ServerThread() override
    {
        // quit() ends run()'s event loop, and the server on its stack is destroyed on that thread;
        // wait() keeps this destructor from returning before then.
        quit();
        wait();
    }
    QString url(const QString &pathAndQuery) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port.load()).arg(pathAndQuery);
    }

protected:
    void run() override
    {
        // Created inside run(), so the server and its sockets belong to this thread and are served
        // by its event loop.
        TestServer server;
        server.addFile(QStringLiteral("big"), m_bigFile);
        m_port = server.port();
        m_ready.release();
        exec();
    }

private:
    QString m_bigFile;
    // Written by run() on the server thread and read by url() on the test thread.
    std::atomic<quint16> m_port{0};
    QSemaphore m_ready;
};

// Blocks the calling thread (no event is handled) until done() holds; gives
// up after a minute so that a fault fails instead of hanging.
bool blockUntil(const std::function<bool()> &done)
{
    // 12000 tries of 5 ms make one minute. The thread sleeps and never processes events.
    for (int i = 0; i < 12000 && !done(); ++i)
        QThread::msleep(5);
    return done();
}

qint64 sizeOf(const QString &path)
{
    // -1 for an absent file keeps it apart from an empty one.
    return QFileInfo(path).exists() ? QFileInfo(path).size() : -1;
}

} // namespace

class TestHttpClient : public QObject {
    Q_OBJECT

private:
    TestServer *server = nullptr;
    QTemporaryDir dir;
    QString bigFile;                 // 40 MiB of random bytes
    // 40 MiB plus 123 bytes, so the size is not a multiple of any chunk or buffer size used here.
    static constexpr qint64 kBigSize = 40 * 1024 * 1024 + 123;

    QString path(const QString &name) const { return dir.filePath(name); }

    // Fails with kind, and the server never saw a connection.
    void expectRefusedBeforeIo(const Request &request, HttpError::Kind kind)
    {
        // qWait(0) lets pending connection events reach the server before its count is read; the
        // count stays 0 only if no connection was attempted.
        expectFailure(request, kind);
        QTest::qWait(0);
        QCOMPARE(server->connectionCount(), 0);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        bigFile = path(QStringLiteral("big.bin"));
        // Seed 42 fixes the content, so it is identical on every run.
        writeRandomFile(bigFile, kBigSize, 42);
        QCOMPARE(QFileInfo(bigFile).size(), kBigSize);
    }

    void init()
    {
        // A new server per test means each test starts with an empty requests() and a connection
        // count of 0.
        server = new TestServer;
        QVERIFY(server->port() != 0);
        server->addFile(QStringLiteral("big"), bigFile);
    }

    void cleanup()
    {
        // Nothing may be left running between tests.
        QTRY_COMPARE(HttpClient::instance().activeRequests(), 0);
        delete server;
        server = nullptr;
    }

    void roundTrips_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("GET") << QByteArray("GET") << QByteArray();
        QTest::newRow("POST") << QByteArray("POST") << QByteArray("{\"a\":1,\"b\":[1,2,3]}");
        // The explicit length keeps the NUL and the bytes after it, so this row sends binary data
        // containing CR, LF and NUL.
        QTest::newRow("PUT") << QByteArray("PUT") << QByteArray("put body\r\n\0with nul", 20);
        QTest::newRow("DELETE") << QByteArray("DELETE") << QByteArray();
        QTest::newRow("DELETE with body") << QByteArray("DELETE") << QByteArray("[\"id1\"]");
        QTest::newRow("PATCH") << QByteArray("PATCH") << QByteArray("{\"name\":\"x\"}");
        QTest::newRow("POST empty") << QByteArray("POST") << QByteArray();
    }

    void roundTrips()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, body);
        Request r = requestTo(*server, QStringLiteral("/echo?q=1&r=a%20b"), method);
        // X-Empty checks that a header with an empty value is still sent. Authorization checks
        // that it reaches the server unchanged.
        r.headers = {{"X-First", "1"}, {"Authorization", "Bearer secret"}, {"X-Second", "two words"},
                     {"X-Empty", ""}};
        // Content-Type is set only when there is a body, so the bodiless rows also check that no
        // type is invented.
        if (!body.isEmpty())
            r.setHeader("Content-Type", "application/json");
        r.body = body;
        const Response resp = sendNow(r);

        QCOMPARE(resp.status, 200);
        QCOMPARE(resp.body, body);
        QCOMPARE(resp.header("x-method"), method);
        // There is no redirect here, so the effective URL is the one that was requested.
        QCOMPARE(resp.effectiveUrl, r.url);
        QCOMPARE(server->requests().size(), 1);
        const auto &got = server->requests().first();
        QCOMPARE(got.method, method);
        // The target must arrive exactly as given, with %20 still encoded.
        QCOMPARE(got.target, QByteArray("/echo?q=1&r=a%20b"));
        QCOMPARE(got.body, body);
        QCOMPARE(got.header("Authorization"), QByteArray("Bearer secret"));
        QCOMPARE(got.header("X-Second"), QByteArray("two words"));
        QCOMPARE(got.headerCount("X-Empty"), 1);
        // No Expect header may be sent, so the body goes out without waiting for a 100 Continue.
        QCOMPARE(got.headerCount("Expect"), 0);
        // Our headers arrive in the order given.
        qsizetype first = -1, second = -1;
        for (qsizetype i = 0; i < got.headers.size(); ++i) {
            if (got.headers[i].first == "X-First")
                first = i;
            if (got.headers[i].first == "X-Second")
                second = i;
        }
        QVERIFY(first >= 0 && second > first);
        // For every method except GET and DELETE, Content-Length must match the body, including 0
        // for the empty POST.
        if (method != "GET" && method != "DELETE")
            QCOMPARE(got.header("Content-Length"), QByteArray::number(body.size()));
        if (body.isEmpty())
            QCOMPARE(got.headerCount("Content-Type"), 0); // no form type made up
    }

    void setHeaderReplacesCaseInsensitively()
    {
        Request r;
        r.headers = {{"Accept", "a"}, {"X-Keep", "k"}, {"accept", "b"}};
        // Every case-insensitive match is removed and the new header is appended at the end, so
        // X-Keep ends up first.
        r.setHeader("ACCEPT", "c");
        QCOMPARE(r.headers, (Headers{{"X-Keep", "k"}, {"ACCEPT", "c"}}));
    }

    void postJsonSendsJson()
    {
        const Response resp = outcomeOf(
            HttpClient::instance().postJson(QUrl(server->url(QStringLiteral("/echo"))), "{\"k\":true}",
                                            {{"apikey", "anon"}})).response.value_or(Response{});
        QCOMPARE(resp.status, 200);
        const auto &got = server->requests().first();
        QCOMPARE(got.method, QByteArray("POST"));
        QCOMPARE(got.body, QByteArray("{\"k\":true}"));
        QCOMPARE(got.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(got.header("apikey"), QByteArray("anon"));
    }

    void statusesComeBackAsResponses_data()
    {
        QTest::addColumn<int>("status");
        // Error statuses are answers, not failures, so each must come back as a Response.
        for (int s : {400, 401, 403, 404, 409, 422, 500, 502, 503})
            QTest::newRow(qPrintable(QString::number(s))) << s;
    }

    void statusesComeBackAsResponses()
    {
        QFETCH(int, status);
        const Response resp = sendNow(requestTo(*server, QStringLiteral("/status/%1").arg(status)));
        QCOMPARE(resp.status, status);
        QVERIFY(!resp.isSuccess());
        QCOMPARE(resp.body, "error body " + QByteArray::number(status));
        // Headers in arrival order, the last of a repeated name wins on lookup.
        QList<QByteArray> names;
        for (const auto &h : resp.headers)
            names << h.first;
        QVERIFY(names.indexOf("X-Multi") < names.indexOf("X-Other"));
        // The server sent X-Multi, X-Other, X-Multi; both the order and the two copies must
        // survive.
        QVERIFY(names.indexOf("X-Other") < names.lastIndexOf("X-Multi"));
        QCOMPARE(resp.header("x-multi"), QByteArray("two"));
        QCOMPARE(resp.header("X-Absent"), QByteArray());
    }

    void errorBodyIsCappedAndNeverWrittenToTheFile()
    {
        const QString target = path(QStringLiteral("error-target.bin"));
        // The 3 MiB error body is larger than kMaxErrorBody, so the cap applies.
        Request r = requestTo(*server, QStringLiteral("/big-error?size=%1").arg(3 * 1024 * 1024));
        r.responseFile = target;
        const Response resp = sendNow(r);
        QCOMPARE(resp.status, 500);
        // The body is cut to kMaxErrorBody bytes and keeps the start of what the server sent.
        QCOMPARE(resp.body.size(), kMaxErrorBody);
        QCOMPARE(resp.body, TestServer::pattern(0, kMaxErrorBody));
        // An error status must leave neither the target nor a .part file behind.
        QVERIFY(!QFile::exists(target));
        QVERIFY(!QFile::exists(target + ".part"));
    }

    void uploadsFileRangesByteExact_data()
    {
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<QByteArray>("method");
        // A length of -1 means from the offset to the end of the file.
        QTest::newRow("whole file, PUT") << qint64(0) << qint64(-1) << QByteArray("PUT");
        // The odd offset and length keep the range's edges off any chunk boundary.
        QTest::newRow("middle range, PUT") << qint64(1234567) << qint64(20 * 1024 * 1024 + 7) << QByteArray("PUT");
        // kBigSize - 1000 with a length of -1 gives exactly 1000 bytes.
        QTest::newRow("tail to end, POST") << kBigSize - 1000 << qint64(-1) << QByteArray("POST");
        // A zero-length range sends an empty body, and no progress is checked for it.
        QTest::newRow("empty range, PUT") << qint64(500) << qint64(0) << QByteArray("PUT");
    }

    void uploadsFileRangesByteExact()
    {
        QFETCH(qint64, offset);
        QFETCH(qint64, length);
        QFETCH(QByteArray, method);
        // Expected byte count. For example, offset kBigSize - 1000 with length -1 gives 1000.
        const qint64 expected = length < 0 ? kBigSize - offset : length;
        Progress progress;
        Request r = requestTo(*server, QStringLiteral("/upload"), method);
        r.bodyFile = bigFile;
        r.bodyFileOffset = offset;
        r.bodyFileLength = length;
        r.onUploadProgress = recorder(progress);
        const Response resp = sendNow(r);

        QCOMPARE(resp.status, 201);
        const auto &got = server->requests().first();
        QCOMPARE(got.method, method);
        QCOMPARE(got.header("Content-Length"), QByteArray::number(expected));
        QCOMPARE(got.headerCount("Expect"), 0);
        QCOMPARE(got.bodySize, expected);
        // The server hashed exactly what it received, so equal hashes mean the right bytes in the
        // right order.
        QCOMPARE(got.bodySha256, sha256OfRange(bigFile, offset, expected));
        if (expected > 0)
            verifyProgress(progress, expected);
    }

    void uploadRangeOutsideTheFileFailsBeforeAnyIo_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<qint64>("length");
        // Offset one byte past the end of the file.
        QTest::newRow("offset past end") << QString() << kBigSize + 1 << qint64(-1);
        // Offset 10 plus kBigSize bytes runs 10 bytes past the end.
        QTest::newRow("length past end") << QString() << qint64(10) << kBigSize;
        QTest::newRow("negative offset") << QString() << qint64(-5) << qint64(10);
        // The name is resolved under dir, where no file by that name was created.
        QTest::newRow("missing file") << QStringLiteral("does-not-exist.bin") << qint64(0) << qint64(-1);
    }

    void uploadRangeOutsideTheFileFailsBeforeAnyIo()
    {
        QFETCH(QString, file);
        QFETCH(qint64, offset);
        QFETCH(qint64, length);
        Request r = requestTo(*server, QStringLiteral("/upload"), "PUT");
        r.bodyFile = file.isEmpty() ? bigFile : path(file);
        r.bodyFileOffset = offset;
        r.bodyFileLength = length;
        // Every row must fail as LocalFile before any connection is made.
        expectRefusedBeforeIo(r, HttpError::Kind::LocalFile);
    }

    void uploadFileShrinkingMidwayIsALocalFileError()
    {
        const QString source = path(QStringLiteral("shrinking.bin"));
        QVERIFY(QFile::copy(bigFile, source));
        Request r = requestTo(*server, QStringLiteral("/upload"), "PUT");
        r.bodyFile = source;
        // Shrinks the source to 1 byte once the upload has started, so the file no longer holds
        // the bytes already announced in Content-Length.
        r.onUploadProgress = [&source](qint64 done, qint64) {
            if (done > 0 && QFileInfo(source).size() > 1)
                QVERIFY(QFile::resize(source, 1));
        };
        expectFailure(r, HttpError::Kind::LocalFile);
    }

    void downloadsToFileByteExact()
    {
        const QString target = path(QStringLiteral("download.bin"));
        // An older file already sits at the target, and the download must replace it completely.
        writeFile(target, "an older file that the download replaces");

        Progress progress;
        Request r = requestTo(*server, QStringLiteral("/file/big"));
        r.responseFile = target;
        r.onDownloadProgress = recorder(progress);
        const Response resp = sendNow(r);

        QCOMPARE(resp.status, 200);
        QVERIFY(resp.body.isEmpty());
        QCOMPARE(QFileInfo(target).size(), kBigSize);
        QCOMPARE(sha256OfFile(target), sha256OfFile(bigFile));
        // No .part file may remain after a successful download.
        QVERIFY(!QFile::exists(target + ".part"));
        verifyProgress(progress, kBigSize);
    }

    void bodilessSuccessStillYieldsTheFile()
    {
        const QString target = path(QStringLiteral("empty-download.bin"));
        Request r = requestTo(*server, QStringLiteral("/no-content"));
        r.responseFile = target;
        QCOMPARE(sendNow(r).status, 204);
        // A 204 with no body still creates an empty file at the target.
        QVERIFY(QFile::exists(target));
        QCOMPARE(QFileInfo(target).size(), 0);
    }

    void downloadIntoMissingFolderIsALocalFileError()
    {
        Request r = requestTo(*server, QStringLiteral("/file/big"));
        // None of these folders exist, so the target cannot be created.
        r.responseFile = path(QStringLiteral("no/such/folder/file.bin"));
        expectFailure(r, HttpError::Kind::LocalFile);
    }

    void redirectsAreFollowedUpToTheLimit()
    {
        Request r = requestTo(*server, QStringLiteral("/redirect/3"));
        // /redirect/3 needs exactly three hops, which this limit allows; /redirect/4 below needs
        // four.
        r.maxRedirects = 3;
        const Response resp = sendNow(r);
        QCOMPARE(resp.status, 200);
        QCOMPARE(resp.body, QByteArray("landed"));
        QCOMPARE(resp.effectiveUrl.path(), QStringLiteral("/redirect/0"));
        // Only the final response's headers.
        QCOMPARE(resp.header("X-Hop"), QByteArray());
        // Four requests: the original plus three hops.
        QCOMPARE(server->requests().size(), 4);

        Request over = requestTo(*server, QStringLiteral("/redirect/4"));
        over.maxRedirects = 3;
        expectFailure(over, HttpError::Kind::TooManyRedirects);
    }

    void redirectsCanBeLeftToTheCaller()
    {
        Request r = requestTo(*server, QStringLiteral("/redirect/2"));
        r.followRedirects = false;
        const Response resp = sendNow(r);
        QCOMPARE(resp.status, 302);
        // Location comes back just as the server sent it, as a relative path.
        QCOMPARE(resp.header("Location"), QByteArray("/redirect/1"));
        QCOMPARE(resp.body, QByteArray("moving on"));
        QCOMPARE(server->requests().size(), 1);
    }

    void credentialsStayWithTheFirstHost()
    {
        // Same host: the bearer token follows the redirect.
        Request same = requestTo(*server, QStringLiteral("/redirect-code/302?to=/echo"));
        same.headers = {{"Authorization", "Bearer secret"}};
        QCOMPARE(sendNow(same).status, 200);
        QCOMPARE(server->requests().size(), 2);
        // Same host, so the header must reach the redirected request.
        QCOMPARE(server->requests()[1].header("Authorization"), QByteArray("Bearer secret"));

        // Another host name for the same server: it is not sent there.
        const QString elsewhere = QStringLiteral("http://localhost:%1/echo").arg(server->port());
        // Percent-encoded so the whole URL survives as the to parameter. localhost names the same
        // server under a different host name.
        Request other = requestTo(*server, QStringLiteral("/redirect-code/302?to=") +
                                               QString::fromLatin1(QUrl::toPercentEncoding(elsewhere)));
        other.headers = {{"Authorization", "Bearer secret"}};
        const Response resp = sendNow(other);
        QCOMPARE(resp.status, 200);
        QCOMPARE(resp.effectiveUrl.host(), QStringLiteral("localhost"));
        // Each send makes two requests, so the fourth request is the one that went to localhost.
        QCOMPARE(server->requests().size(), 4);
        QCOMPARE(server->requests()[3].headerCount("Authorization"), 0);
    }

    void seeOtherTurnsPostIntoGet()
    {
        // A POST answered with 303 must be repeated as a GET without a body.
        Request r = requestTo(*server, QStringLiteral("/redirect-code/303?to=/echo"), "POST");
        r.body = "form";
        const Response resp = sendNow(r);
        QCOMPARE(resp.status, 200);
        QCOMPARE(server->requests().size(), 2);
        QCOMPARE(server->requests()[1].method, QByteArray("GET"));
        QCOMPARE(server->requests()[1].bodySize, 0);
    }

    void temporaryRedirectResendsTheFileRange()
    {
        // A 5 MiB range starting at byte 777.
        const qint64 offset = 777, length = 5 * 1024 * 1024;
        // A 307 keeps the method and body, so the file range must be read again from its start and
        // sent a second time.
        Request r = requestTo(*server, QStringLiteral("/redirect-code/307?to=/upload"), "PUT");
        r.bodyFile = bigFile;
        r.bodyFileOffset = offset;
        r.bodyFileLength = length;
        const Response resp = sendNow(r);
        QCOMPARE(resp.status, 201);
        QCOMPARE(server->requests().size(), 2);
        const auto &second = server->requests()[1];
        QCOMPARE(second.method, QByteArray("PUT"));
        QCOMPARE(second.bodySize, length);
        // The second request's hash must match the range, which shows it was resent from the right
        // offset.
        QCOMPARE(second.bodySha256, sha256OfRange(bigFile, offset, length));
    }

    void onlyHttpAndHttpsAreFetched_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("file") << QStringLiteral("file:///etc/passwd");
        // %1 is filled with the server's port, so any fetch that did happen would reach the server
        // and show in connectionCount.
        QTest::newRow("ftp") << QStringLiteral("ftp://127.0.0.1:%1/x");
        QTest::newRow("gopher") << QStringLiteral("gopher://127.0.0.1:%1/");
        QTest::newRow("dict") << QStringLiteral("dict://127.0.0.1:%1/d:word");
        QTest::newRow("telnet") << QStringLiteral("telnet://127.0.0.1:%1");
        QTest::newRow("data") << QStringLiteral("data:text/plain,hello");
        QTest::newRow("no scheme") << QStringLiteral("127.0.0.1:%1/echo");
        QTest::newRow("relative") << QStringLiteral("/echo");
        QTest::newRow("no host") << QStringLiteral("http:///echo");
        QTest::newRow("empty") << QString();
    }

    void onlyHttpAndHttpsAreFetched()
    {
        QFETCH(QString, url);
        Request r;
        // Only rows containing %1 get the port filled in.
        r.url = QUrl(url.contains(QLatin1String("%1")) ? url.arg(server->port()) : url);
        expectRefusedBeforeIo(r, HttpError::Kind::InvalidUrl);
    }

    void redirectToAnotherSchemeIsRefused_data()
    {
        QTest::addColumn<QString>("location");
        QTest::newRow("file") << QStringLiteral("file:///etc/passwd");
        QTest::newRow("ftp") << QStringLiteral("ftp://127.0.0.1/");
        QTest::newRow("gopher") << QStringLiteral("gopher://127.0.0.1/");
    }

    void redirectToAnotherSchemeIsRefused()
    {
        QFETCH(QString, location);
        const QString target = path(QStringLiteral("redirected.bin"));
        Request r = requestTo(*server, QStringLiteral("/redirect-code/302?to=") +
                                           QString::fromLatin1(QUrl::toPercentEncoding(location)));
        r.responseFile = target;
        // A redirect to a non-http(s) URL fails as InvalidUrl and creates no target file.
        expectFailure(r, HttpError::Kind::InvalidUrl);
        QVERIFY(!QFile::exists(target));
    }

    void headerInjectionIsRefused_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("CRLF in value") << QByteArray("GET") << QByteArray("X-A") << QByteArray("v\r\nX-Injected: 1");
        QTest::newRow("LF in value") << QByteArray("GET") << QByteArray("X-A") << QByteArray("v\nX-Injected: 1");
        QTest::newRow("NUL in value") << QByteArray("GET") << QByteArray("X-A") << QByteArray("v\0w", 3);
        QTest::newRow("colon in name") << QByteArray("GET") << QByteArray("X-A: b") << QByteArray("v");
        QTest::newRow("empty name") << QByteArray("GET") << QByteArray() << QByteArray("v");
        // A method containing a space and CRLF would split the request line.
        QTest::newRow("space in method") << QByteArray("GET /x HTTP/1.1\r\nX:") << QByteArray("X-A")
                                         << QByteArray("v");
        QTest::newRow("empty method") << QByteArray() << QByteArray("X-A") << QByteArray("v");
    }

    void headerInjectionIsRefused()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, value);
        Request r = requestTo(*server, QStringLiteral("/echo"), method);
        r.headers = {{name, value}};
        // Every row must fail as InvalidRequest before any connection is made.
        expectRefusedBeforeIo(r, HttpError::Kind::InvalidRequest);
    }

    void refusedConnectionIsAConnectError()
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 port = probe.serverPort();
        // Closing the probe leaves a port that was just free, so nothing listens there and the
        // connection is refused.
        probe.close();
        Request r;
        r.url = QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port));
        expectFailure(r, HttpError::Kind::Connect);
    }

    // A failure says what happened in our own plain words; libcurl's wording
    // ("Recv failure: ...", "transfer closed with ... bytes remaining to
    // read") stays in the log.
    void failuresSayWhatHappened_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<bool>("download");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        // 5000000 bytes are announced, 1000 are sent, and the body goes to a file, so the message
        // speaks of a download.
        QTest::newRow("download cut short") << QStringLiteral("/cut?size=5000000&send=1000") << true << int(HttpError::Kind::Network)
                                            << QStringLiteral("The server ended the download early");
        // Without a response file, the same cut is reported as the answer ending early.
        QTest::newRow("answer cut short") << QStringLiteral("/cut?size=5000&send=10") << false << int(HttpError::Kind::Network)
                                          << QStringLiteral("The server ended its answer early");
        QTest::newRow("connection reset") << QStringLiteral("/reset") << false << int(HttpError::Kind::Network)
                                          << QStringLiteral("The connection to the server was lost");
        QTest::newRow("nobody listening") << QString() << false << int(HttpError::Kind::Connect)
                                          << QStringLiteral("The server could not be reached: no connection could be made");
    }

    void failuresSayWhatHappened()
    {
        QFETCH(QString, route);
        QFETCH(bool, download);
        QFETCH(int, kind);
        QFETCH(QString, message);
        Request r;
        if (route.isEmpty()) {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            r.url = QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(probe.serverPort()));
            probe.close();   // nobody listens on the port now
        } else {
            r = requestTo(*server, route);
        }
        if (download)
            r.responseFile = path(QStringLiteral("cut.bin"));
        const auto error = failureOf(r);
        QVERIFY2(error, "the request did not fail");
        // kind is stored as an int in the data table and compared as one.
        QCOMPARE(int(error->kind()), kind);
        QCOMPARE(error->message(), message);
        // A failed download leaves no file at the target.
        if (download)
            QVERIFY(!QFile::exists(r.responseFile));
    }

    void silentServerTimesOut_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<bool>("upload");
        QTest::newRow("no answer") << QStringLiteral("/stall") << false;
        QTest::newRow("body stops") << QStringLiteral("/stall-body?size=10000000&send=300000") << false;
        // The server stops reading, so the upload stops moving and the inactivity limit has to
        // apply to sending as well.
        QTest::newRow("server stops reading the upload") << QStringLiteral("/upload-stall") << true;
    }

    void silentServerTimesOut()
    {
        QFETCH(QString, route);
        QFETCH(bool, upload);
        const QString target = path(QStringLiteral("stalled.bin"));
        Request r = requestTo(*server, route, upload ? "PUT" : "GET");
        // 400 ms without any progress ends the request.
        r.inactivityTimeoutMs = 400;
        if (upload)
            r.bodyFile = bigFile;
        else
            r.responseFile = target;
        // Every row ends as Timeout and leaves neither the target nor a .part file.
        expectFailure(r, HttpError::Kind::Timeout);
        QVERIFY(!QFile::exists(target));
        QVERIFY(!QFile::exists(target + ".part"));
    }

    void steadyTrickleOutlastsTheInactivityLimit()
    {
        // 60 bytes, one every 100 ms: 6 s in all, past the 5 s limit, while
        // a busy machine would have to hold one byte back by almost the
        // whole limit to break the request.
        Request r = requestTo(*server, QStringLiteral("/trickle?pieces=60&gap=100"));
        r.inactivityTimeoutMs = 5000;
        const Response resp = sendNow(r);
        QCOMPARE(resp.status, 200);
        QCOMPARE(resp.body, QByteArray(60, 'x'));
    }

    void totalTimeoutStopsAMovingTransfer()
    {
        Request r = requestTo(*server, QStringLiteral("/trickle?pieces=100&gap=50"));
        // 100 bytes at 50 ms intervals take about 5 s. Data keeps moving, but the 400 ms total
        // limit still ends the request.
        r.totalTimeoutMs = 400;
        expectFailure(r, HttpError::Kind::Timeout);
    }

    void cancellingMidDownloadLeavesNoFile()
    {
        const QString target = path(QStringLiteral("cancelled.bin"));
        writeFile(target, "previous content");

        auto token = std::make_shared<CancelToken>();
        // The server sends 2000000 of 50000000 bytes and then stalls, so the request is sure to be
        // mid-body when it is cancelled.
        Request r = requestTo(*server, QStringLiteral("/stall-body?size=50000000&send=2000000"));
        r.responseFile = target;
        r.cancel = token;
        qint64 seen = 0;
        r.onDownloadProgress = [&](qint64 done, qint64) {
            seen = done;
            if (done > 0)
                token->cancel(); // from inside a progress callback
        };
        // Must end as Cancelled, with progress seen first and the old target content left intact.
        expectFailure(r, HttpError::Kind::Cancelled);
        QVERIFY(seen > 0);
        QVERIFY(!QFile::exists(target + ".part"));
        QFile check(target);
        QVERIFY(check.open(QIODevice::ReadOnly));
        QCOMPARE(check.readAll(), QByteArray("previous content")); // untouched

        // The layer keeps working afterwards.
        QCOMPARE(sendNow(requestTo(*server, QStringLiteral("/echo"))).status, 200);
    }

    void cancellingMidUploadStopsIt()
    {
        auto token = std::make_shared<CancelToken>();
        Request r = requestTo(*server, QStringLiteral("/upload-stall"), "PUT");
        r.bodyFile = bigFile;
        r.cancel = token;
        r.onUploadProgress = [&](qint64 done, qint64) {
            if (done > 0)
                QTimer::singleShot(0, [token] { token->cancel(); }); // from the event loop
        };
        expectFailure(r, HttpError::Kind::Cancelled);
    }

    void cancelledTokenRefusesBeforeAnyIo()
    {
        auto token = std::make_shared<CancelToken>();
        // Cancelled before sending, so the request must be refused with no connection.
        token->cancel();
        Request r = requestTo(*server, QStringLiteral("/echo"));
        r.cancel = token;
        expectRefusedBeforeIo(r, HttpError::Kind::Cancelled);
    }

    void oneTokenCancelsEveryRequestItWatches()
    {
        auto token = std::make_shared<CancelToken>();
        std::vector<QCoro::Task<Response>> tasks;
        for (int i = 0; i < 3; ++i) {
            Request r = requestTo(*server, QStringLiteral("/stall"));
            r.cancel = token;
            tasks.push_back(HttpClient::instance().send(r));
        }
        // Waits until all three have reached the server, so the cancel hits requests in flight.
        QTRY_COMPARE(server->requests().size(), 3);
        token->cancel();
        for (auto &task : tasks) {
            // Every task must end as Cancelled from the single cancel() call.
            const auto error = outcomeOf(std::move(task)).error;
            QVERIFY(error);
            QCOMPARE(error->kind(), HttpError::Kind::Cancelled);
        }
    }

    void manyRequestsRunAtOnce()
    {
        // The gate answers only once all eight wait at it.
        constexpr int n = 8;
        std::vector<QCoro::Task<Response>> tasks;
        for (int i = 0; i < n; ++i)
            tasks.push_back(HttpClient::instance().send(requestTo(*server, QStringLiteral("/gate/%1").arg(n))));
        for (auto &task : tasks) {
            const Response resp = outcomeOf(std::move(task)).response.value_or(Response{});
            QCOMPARE(resp.status, 200);
            QCOMPARE(resp.body, QByteArray("open"));
        }
    }

    void concurrentPartUploadsAreEachExact()
    {
        constexpr int parts = 4;
        // Four parts of 6 MiB plus 11 bytes each, placed back to back in the big file.
        constexpr qint64 partSize = 6 * 1024 * 1024 + 11;
        std::vector<QCoro::Task<Response>> tasks;
        for (int i = 0; i < parts; ++i) {
            Request r = requestTo(*server, QStringLiteral("/upload?part=%1").arg(i), "PUT");
            r.bodyFile = bigFile;
            r.bodyFileOffset = i * partSize;
            r.bodyFileLength = partSize;
            tasks.push_back(HttpClient::instance().send(r));
        }
        // All four count as active right after send(), before any of them is awaited.
        QCOMPARE(HttpClient::instance().activeRequests(), parts);
        for (auto &task : tasks)
            QCOMPARE(outcomeOf(std::move(task)).response.value_or(Response{}).status, 201);
        QCOMPARE(server->requests().size(), parts);
        for (const auto &got : server->requests()) {
            // The part number is read from the query because the requests may arrive in any order.
            const int part = QUrlQuery(QUrl(QString::fromUtf8(got.target))).queryItemValue("part").toInt();
            QCOMPARE(got.bodySha256, sha256OfRange(bigFile, part * partSize, partSize));
        }
    }

    void connectionsAreReused()
    {
        for (int i = 0; i < 3; ++i)
            QCOMPARE(sendNow(requestTo(*server, QStringLiteral("/echo"))).status, 200);
        QCOMPARE(server->requests().size(), 3);
        // Three requests in sequence must share one connection.
        QCOMPARE(server->connectionCount(), 1);
    }

    void droppedTaskStillFinishesCleanly()
    {
        // The caller stops waiting (its Task is destroyed); the request runs
        // on, its callbacks stay safe, and nothing is left behind.
        auto calls = std::make_shared<int>(0);
        {
            Request r = requestTo(*server, QStringLiteral("/file/big"));
            // The counter is held through a shared_ptr, so the callback can keep running after
            // this scope has ended.
            r.onDownloadProgress = [calls](qint64, qint64) { ++*calls; };
            r.responseFile = path(QStringLiteral("dropped.bin"));
            // The task is destroyed at the closing brace while the download is still running.
            auto task = HttpClient::instance().send(r);
            QCOMPARE(HttpClient::instance().activeRequests(), 1);
        }
        // Allows up to a minute for the 40 MiB download to finish with nobody awaiting it.
        QTRY_COMPARE_WITH_TIMEOUT(HttpClient::instance().activeRequests(), 0, 60000);
        QVERIFY(*calls > 0);
        // The file must still be complete and byte-exact.
        QCOMPARE(sha256OfFile(path(QStringLiteral("dropped.bin"))), sha256OfFile(bigFile));
    }

    void contextDestroyedFromItsOwnCallback()
    {
        auto *owner = new QObject;
        auto callsAfterDeath = std::make_shared<int>(0);
        auto dead = std::make_shared<bool>(false);
        Request r = requestTo(*server, QStringLiteral("/stall-body?size=50000000&send=3000000"));
        r.context = owner;
        // On its first call the callback deletes its own request's context; any later call would
        // count as a call after death.
        r.onDownloadProgress = [owner, callsAfterDeath, dead](qint64, qint64) {
            if (*dead) {
                ++*callsAfterDeath;
                return;
            }
            *dead = true;
            delete owner;
        };
        const auto error = failureOf(r);
        QVERIFY(error);
        QCOMPARE(error->kind(), HttpError::Kind::Cancelled);
        QVERIFY(*dead);
        // Once the context is gone, no callback may run.
        QCOMPARE(*callsAfterDeath, 0);
    }

    void requestStartedFromInsideACallback()
    {
        std::optional<QCoro::Task<Response>> inner;
        Request r = requestTo(*server, QStringLiteral("/file/big"));
        r.responseFile = path(QStringLiteral("outer.bin"));
        // Starts a second request from inside the first request's progress callback, and only
        // once.
        r.onDownloadProgress = [&](qint64, qint64) {
            if (!inner) {
                Request echo = requestTo(*server, QStringLiteral("/echo"), "POST");
                echo.body = "from a callback";
                inner = HttpClient::instance().send(echo);
            }
        };
        QCOMPARE(sendNow(r).status, 200);
        QVERIFY(inner);
        // The inner task is awaited only after the outer request has finished.
        const Response resp = outcomeOf(std::move(*inner)).response.value_or(Response{});
        QCOMPARE(resp.status, 200);
        QCOMPARE(resp.body, QByteArray("from a callback"));
    }

    void destroyedContextAbortsAndSilencesCallbacks()
    {
        auto *owner = new QObject;
        auto callsAfterDeath = std::make_shared<int>(0);
        auto dead = std::make_shared<bool>(false);
        const QString target = path(QStringLiteral("owner-gone.bin"));
        Request r = requestTo(*server, QStringLiteral("/stall-body?size=50000000&send=1000000"));
        r.context = owner;
        r.responseFile = target;
        r.onDownloadProgress = [callsAfterDeath, dead](qint64, qint64) {
            if (*dead)
                ++*callsAfterDeath;
        };
        auto task = HttpClient::instance().send(r);
        // Waits until the server has seen the request, so the context is deleted mid-transfer.
        QTRY_COMPARE(server->requests().size(), 1);
        *dead = true;
        delete owner;
        const auto error = outcomeOf(std::move(task)).error;
        QVERIFY(error);
        QCOMPARE(error->kind(), HttpError::Kind::Cancelled);
        QCOMPARE(*callsAfterDeath, 0);
        // Cancelled through its context, leaving no file and no .part.
        QVERIFY(!QFile::exists(target));
        QVERIFY(!QFile::exists(target + ".part"));
    }

    void transferRunsWhileTheCallersThreadIsBlocked()
    {
        ServerThread remote(bigFile);
        const QString target = path(QStringLiteral("blocked.bin"));
        Progress progress;
        Request r;
        r.url = QUrl(remote.url(QStringLiteral("/file/big")));
        r.responseFile = target;
        r.onDownloadProgress = recorder(progress);
        // capture() is called now but awaited later, so the request runs while this thread blocks.
        auto task = capture(HttpClient::instance().send(r));

        // This thread handles no event meanwhile: the worker alone moves the
        // whole body and puts the file in place.
        QVERIFY(blockUntil([&] { return sizeOf(target) == kBigSize; }));
        // No progress call ran while the thread was blocked: callbacks come on this thread, and it
        // processed no events.
        QVERIFY(progress.empty());
        QCOMPARE(HttpClient::instance().activeRequests(), 1);

        // Only now does this thread run an event loop, so the queued progress and the result can
        // arrive.
        const Outcome outcome = QCoro::waitFor(std::move(task));
        QVERIFY(outcome.response);
        QCOMPARE(outcome.response->status, 200);
        QCOMPARE(sha256OfFile(target), sha256OfFile(bigFile));
        // All the worker counted while this thread was blocked comes as at
        // most one waiting progress call, then the final one.
        QVERIFY2(progress.size() <= 2, qPrintable(QString::number(progress.size())));
        verifyProgress(progress, kBigSize);
    }

    void cancelAtAnyMoment_data()
    {
        QTest::addColumn<QString>("moment");
        QTest::addColumn<QString>("route");
        QTest::addColumn<bool>("succeeds");
        // start: cancels right after send(), before the worker can begin the transfer.
        QTest::newRow("before the worker starts it") << QStringLiteral("start")
                                                     << QStringLiteral("/stall-body?size=50000000&send=2000000") << false;
        QTest::newRow("mid-body") << QStringLiteral("body") << QStringLiteral("/stall-body?size=50000000&send=2000000")
                                  << false;
        // ended: cancels after the worker has put the whole file in place but before this thread
        // has learned of it.
        QTest::newRow("ended on the worker, not yet back") << QStringLiteral("ended") << QStringLiteral("/file/big")
                                                           << true;
    }

    void cancelAtAnyMoment()
    {
        QFETCH(QString, moment);
        QFETCH(QString, route);
        QFETCH(bool, succeeds);
        ServerThread remote(bigFile);
        const QString target = path(QStringLiteral("cancel-moment.bin"));
        // 16 bytes of old content, checked afterwards to show the target was left alone.
        writeFile(target, "previous content");
        auto token = std::make_shared<CancelToken>();
        auto calls = std::make_shared<int>(0);
        Request r;
        r.url = QUrl(remote.url(route));
        r.responseFile = target;
        r.cancel = token;
        r.onDownloadProgress = [calls](qint64, qint64) { ++*calls; };
        auto task = capture(HttpClient::instance().send(r));

        if (moment == QLatin1String("body"))
            QVERIFY(blockUntil([&] { return sizeOf(target + ".part") >= 2000000; }));
        else if (moment == QLatin1String("ended"))
            QVERIFY(blockUntil([&] { return sizeOf(target) == kBigSize; }));
        token->cancel();
        const Outcome outcome = QCoro::waitFor(std::move(task));

        // No moment may leave a .part file behind.
        QVERIFY(!QFile::exists(target + ".part"));
        if (succeeds) {
            // Too late to cancel: the finished download stands.
            QVERIFY(outcome.response);
            QCOMPARE(outcome.response->status, 200);
            QCOMPARE(sha256OfFile(target), sha256OfFile(bigFile));
        } else {
            QVERIFY(outcome.error);
            QCOMPARE(outcome.error->kind(), HttpError::Kind::Cancelled);
            QCOMPARE(sizeOf(target), qint64(16)); // "previous content", untouched
            QCOMPARE(*calls, 0);                  // progress waiting at the cancel is dropped
        }
    }

    void destroyedOwnerWithAQueuedProgressCallIsNeverCalledBack()
    {
        // The owner holds the awaiting task and is the request's context; it
        // goes while the worker writes and a progress call waits in the queue.
        struct Result {
            bool finished = false;
            std::optional<HttpError> error;
            int callsAfterDeath = 0;
            bool dead = false;
        };
        // Shared so the coroutine and the callback can still write to it after the owner is gone.
        auto result = std::make_shared<Result>();
        ServerThread remote(bigFile);
        const QString target = path(QStringLiteral("owner-deleted.bin"));
        auto *owner = new QObject;
        Request r;
        r.url = QUrl(remote.url(QStringLiteral("/stall-body?size=50000000&send=3000000")));
        r.responseFile = target;
        r.context = owner;
        r.onDownloadProgress = [result](qint64, qint64) {
            if (result->dead)
                ++result->callsAfterDeath;
        };
        // A coroutine whose frame awaits send() and stores the outcome in Result.
        auto run = [](Request request, std::shared_ptr<Result> out) -> QCoro::Task<> {
            try {
                co_await HttpClient::instance().send(std::move(request));
            } catch (const HttpError &e) {
                out->error = e;
            }
            out->finished = true;
        };
        // The heap task is deleted when the owner is destroyed, so destroying the owner also
        // destroys the awaiting coroutine.
        auto *task = new QCoro::Task<>(run(r, result));
        QObject::connect(owner, &QObject::destroyed, [task] { delete task; });

        // Waits until the server's 3000000 bytes are on disk, while progress calls queue up for
        // this blocked thread.
        QVERIFY(blockUntil([&] { return sizeOf(target + ".part") >= 3000000; }));
        result->dead = true;
        delete owner;
        // QTRY processes events, so any progress call still queued would run now and be counted.
        QTRY_VERIFY(result->finished);
        QVERIFY(result->error);
        QCOMPARE(result->error->kind(), HttpError::Kind::Cancelled);
        QCOMPARE(result->callsAfterDeath, 0);
        QVERIFY(!QFile::exists(target));
        QVERIFY(!QFile::exists(target + ".part"));
    }

    void manyConcurrentRequestsResumeOnTheCallersThread()
    {
        constexpr int echoes = 16;
        constexpr int downloads = 4;
        struct Result {
            bool done = false;
            bool onCallersThread = true;
            int status = 0;
            QByteArray body;
        };
        // Each coroutine records whether every callback, and its own resumption, ran on the thread
        // that started it.
        auto run = [](Request request, Result *out) -> QCoro::Task<> {
            QThread *const caller = QThread::currentThread();
            auto check = [out, caller](qint64, qint64) {
                // Stays true only while every callback arrives on the caller's thread.
                out->onCallersThread = out->onCallersThread && QThread::currentThread() == caller;
            };
            request.onUploadProgress = check;
            request.onDownloadProgress = check;
            try {
                const Response resp = co_await HttpClient::instance().send(std::move(request));
                out->status = resp.status;
                out->body = resp.body;
            } catch (const HttpError &) {
            }
            out->onCallersThread = out->onCallersThread && QThread::currentThread() == caller;
            out->done = true;
        };

        // Sized up front so that &results[i] stays valid while the tasks run.
        std::vector<Result> results(echoes + downloads);
        std::vector<QCoro::Task<>> tasks;
        for (int i = 0; i < echoes; ++i) {
            Request r = requestTo(*server, QStringLiteral("/echo?n=%1").arg(i), "POST");
            // Each body differs in size (512 KiB plus i) and in letter, so any answer delivered to
            // the wrong request is caught.
            r.body = QByteArray(512 * 1024 + i, char('a' + i));
            tasks.push_back(run(r, &results[i]));
        }
        for (int i = 0; i < downloads; ++i) {
            Request r = requestTo(*server, QStringLiteral("/file/big"));
            r.responseFile = path(QStringLiteral("concurrent-%1.bin").arg(i));
            tasks.push_back(run(r, &results[echoes + i]));
        }
        // All sixteen echoes and four downloads are active at the same time.
        QCOMPARE(HttpClient::instance().activeRequests(), echoes + downloads);
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(results.cbegin(), results.cend(), [](const Result &r) { return r.done; }),
                                 60000);
        for (int i = 0; i < echoes + downloads; ++i) {
            QVERIFY2(results[i].onCallersThread, qPrintable(QString::number(i)));
            QCOMPARE(results[i].status, 200);
            if (i < echoes)
                QCOMPARE(results[i].body, QByteArray(512 * 1024 + i, char('a' + i)));
            else
                QCOMPARE(sha256OfFile(path(QStringLiteral("concurrent-%1.bin").arg(i - echoes))), sha256OfFile(bigFile));
        }
    }
};

// No GUI application object is needed for these tests.
QTEST_GUILESS_MAIN(TestHttpClient)
#include "tst_http_client.moc"
