// The transfer services against the local backend started in-process: single
// and multipart uploads checked against the stored objects, every refusal of
// the edge functions, transfer creation with its notification rows and
// target statuses, the history and its cache, the lookup, and download
// addresses with the download into the save folder.

#include "app/services/file_service.h"
#include "app/services/multipart_upload_service.h"
#include "app/services/supabase_service.h"
#include "app/services/supabase_service_options.h"
#include "platform/backend/supabase_client.h"
#include "app/services/transfer_service.h"
#include "app/services/upload_service.h"

#include "platform/core/error.h"
#include "velmora_test/await_task.h"
#include "velmora_test/device_rows.h"
#include "velmora_test/transfer_rows.h"
#include "backend_fixture.h"
#include "platform/backend/secret_store.h"
#include "platform/http/http_client.h"
#include "db/sql_values.h"
#include "storage/storage_service.h"

#include <SQLiteCpp/Statement.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

#include <ctime>
#include <map>

using namespace velmora::app;
using velmora::test_support::awaitTask;

namespace {

// The message of the failure the task ends with; empty when it succeeds.
template <typename T>
QString failureOf(QCoro::Task<T> &&task)
{
    // awaitTask runs the task to its end. A velmora::Error yields its message. Any other
    // std::exception is prefixed with "<other> ", so a wrong kind of failure shows in the
    // comparison. An empty result means success, so no expected message here can be empty.
    try {
        awaitTask(std::move(task));
    } catch (const velmora::Error &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QStringLiteral("<other> ") + QString::fromUtf8(e.what());
    }
    return {};
}

} // namespace
namespace bt = velmora::server::testing;
namespace vb = velmora::backend;
namespace vs = velmora::server;

namespace {

// The server is started with this as its multipart part size, so sizes written as multiples of
// kPartSize are counts of parts: 5.5 × kPartSize is six parts.
constexpr qint64 kPartSize = 1 << 20;
// Both accounts are created and signed in with this one password.
const QString kPassword = QStringLiteral("correct-horse-1");

QString q(const std::string &s) { return QString::fromStdString(s); }
std::string s(const QString &t) { return t.toStdString(); }

// Transfers target the row id, while the origin sent with a transfer is the hardware id (see
// initTestCase and the notification data).
struct Device {
    QString id;          // devices row id
    QString hardwareId;  // devices.device_id
    QString name;
};

// Wraps an already known value in a task, which is the form the origin-device source returns.
QCoro::Task<QString> fixedId(QString id)
{
    co_return id;
}

// Position-dependent bytes, so a part in the wrong place shows.
QByteArray pattern(qint64 size, unsigned seed)
{
    // Each byte comes from a seeded recurrence, so different seeds give different streams and a
    // part stored at another offset changes the file.
    QByteArray out(size, Qt::Uninitialized);
    quint32 x = seed * 2654435761u + 12345u;
    for (qint64 i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = char(x >> 23);
    }
    return out;
}

using velmora::test_support::sameFileContents;

// {"<key>": "<url>"}
// A PUT target that takes the body slowly (a few hundred KiB at a time with
// pauses between), as a slow line would, and answers 200 once it has it all:
// an upload to it is still under way for many of the HTTP layer's progress
// reports.
class SlowReceiver : public QObject {
public:
    // Port 0 lets the system pick a free port, which url() reads back from serverPort().
    SlowReceiver()
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                // Each connection gets its own state, deleted when the socket disconnects. The
                // timer is a child of the socket, so it goes with it.
                auto *state = new Receiving{socket};
                auto *tick = new QTimer(socket);
                // Every 15 ms at most 256 KiB is read, about 16.7 MiB/s, so a 16 MiB body takes
                // roughly 64 ticks to arrive.
                QObject::connect(tick, &QTimer::timeout, socket, [state, socket] { state->take(socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, [state, socket] {
                    delete state;
                    socket->deleteLater();
                });
                tick->start(15);
            }
        });
    }
    QByteArray url(const QString &path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(path).toUtf8(); }
    QTcpServer server;

private:
    // The head collects the request line and headers. The length is -1 until the blank line is
    // seen, and body bytes already read with the head count toward received.
    struct Receiving {
        QTcpSocket *socket;
        QByteArray head;
        qint64 length = -1;
        qint64 received = 0;
        void take(QTcpSocket *s)
        {
            if (length < 0) {
                // This reads only as much as keeps the head within 64 KiB.
                head += s->read(64 * 1024 - head.size());
                const qsizetype end = head.indexOf("\r\n\r\n");
                // Without the blank line the headers are incomplete, so it waits for the next
                // tick.
                if (end < 0)
                    return;
                const QRegularExpression field(QStringLiteral("content-length:\\s*(\\d+)"), QRegularExpression::CaseInsensitiveOption);
                // Without a Content-Length the capture is empty and toLongLong gives 0, so the
                // request is answered as soon as its headers are in.
                length = field.match(QString::fromLatin1(head.left(end))).captured(1).toLongLong();
                received = head.size() - (end + 4);
                // A client that sent Expect: 100-continue waits for this before sending the body.
                // This match is case-sensitive, unlike the length match.
                if (head.contains("Expect: 100-continue"))
                    s->write("HTTP/1.1 100 Continue\r\n\r\n");
            } else {
                // Body bytes are read only to be counted, then dropped.
                received += s->read(256 * 1024).size();
            }
            // The 200 carries a quoted ETag, and the state is reset so a kept-alive connection can
            // carry the next request, such as the next part.
            if (length >= 0 && received >= length) {
                s->write("HTTP/1.1 200 OK\r\nETag: \"e\"\r\nContent-Length: 0\r\n\r\n");
                length = -1;
                received = 0;
                head.clear();
            }
        }
    };
};

QByteArray answerWith(const char *key, const QByteArray &url)
{
    return QJsonDocument(QJsonObject{{QLatin1String(key), QString::fromUtf8(url)}}).toJson(QJsonDocument::Compact);
}

// The id and the key are fixed. The two values under test are QJsonValue so a row can pass a
// number or a text.
QByteArray initAnswer(const QJsonValue &partSize, const QJsonValue &concurrency)
{
    return QJsonDocument(QJsonObject{{"upload_id", "u1"}, {"object_key", "uploads/x/1/a.bin"},
                                     {"part_size", partSize}, {"max_concurrency", concurrency}})
        .toJson(QJsonDocument::Compact);
}

// This is empty for a page with no entries, so a comparison with "A" fails instead of reading past
// the end.
QString firstId(const HistoryPage &page)
{
    return page.transactions.isEmpty() ? QString() : page.transactions.first().id;
}

} // namespace

// One backend runs for the whole class, and Alice stays signed in between tests. init() clears the
// faults, the clock and the history cache before each test.
class TestTransferServicesLive : public QObject {
    Q_OBJECT

    bt::BackendFixture m_backend;
    // This holds the secrets file and every file the tests write.
    QTemporaryDir m_tmp;
    QString m_aliceEmail, m_bobEmail;
    QString m_aliceId;
    QList<Device> m_devices;   // alice's: Laptop (this computer), Phone, Desk
    // This is the backend URL followed by /functions/v1, set in initTestCase.
    QString m_functions;

    vs::Server &server() { return m_backend.server(); }

    // The row is inserted straight into the devices table with a random row id and an
    // "hw-"-prefixed random hardware id.
    Device addDevice(const QString &uid, const QString &name)
    {
        Device d{q(vs::randomUuid()), QStringLiteral("hw-") + q(vs::randomUuid()), name};
        velmora::test_support::insertDeviceRow(server(), s(d.id), s(uid), s(d.hardwareId), s(name));
        return d;
    }

    // For the given number of requests, the endpoint answers with this status and body instead of
    // its real handler. The tests pass -1 where every request should get it.
    void fault(const std::string &endpoint, int status, const QByteArray &body, int times = 1)
    {
        vs::EndpointFault f;
        f.status = status;
        f.body = body.toStdString();
        f.times = times;
        server().testControl().setFault(endpoint, f);
    }

    // Any session is ended first, and the history cache is cleared so the previous account's
    // cached pages are not served.
    void signInAs(const QString &email)
    {
        if (SupabaseService::instance().currentUser())
            awaitTask(SupabaseService::instance().signOut());
        awaitTask(SupabaseService::instance().client().auth().signInWithPassword(email, kPassword));
        TransferService::clearHistoryCache();
    }

    QString writeFile(const QString &name, const QByteArray &bytes)
    {
        const QString path = m_tmp.filePath(name);
        QFile f(path);
        // qFatal ends the whole run when a file cannot be written in full.
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    // The stored object's file for a kept or multipart key.
    QString storedFile(const QString &key)
    {
        // downloadObjectKey drops the "velmora/" prefix, which leaves the object's name in the
        // "velmora" bucket, whichever form of key is given.
        const auto object = server().storage().object("velmora", s(TransferService::downloadObjectKey(key)));
        // A missing object gives an empty path, so sameFileContents then fails.
        return object ? QString::fromStdString(object->file.string()) : QString();
    }

    std::vector<std::string> column(const std::string &sql, const std::string &bind)
    {
        // The database lock is held for the whole read.
        auto lock = server().lockDatabase();
        SQLite::Statement st(server().database(), sql);
        st.bind(1, bind);
        std::vector<std::string> out;
        while (st.executeStep())
            out.push_back(st.getColumn(0).isNull() ? std::string("<null>") : st.getColumn(0).getString());
        return out;
    }

    QString targetStatus(const QString &transferId, const QString &deviceId)
    {
        auto lock = server().lockDatabase();
        SQLite::Statement st(server().database(), "SELECT status FROM transfer_targets WHERE transfer_id = ? AND device_id = ?");
        st.bind(1, s(transferId));
        st.bind(2, s(deviceId));
        // This is empty when the transfer has no target row for the device.
        return st.executeStep() ? q(st.getColumn(0).getString()) : QString();
    }

    UploadResult upload(const PickedFile &file, QList<QPair<double, double>> *progress = nullptr)
    {
        // The callback gets the share done and the rate. Reports are dropped when no list is
        // given.
        return awaitTask(UploadService::instance().uploadFile(file, [progress](double p, double r) {
            if (progress)
                progress->append({p, r});
        }));
    }

    QString sendText(const QStringList &targets, const QString &text = QStringLiteral("hello"))
    {
        // A text transfer of size 0, with no file names or keys.
        const QJsonObject answer = awaitTask(TransferService::instance().createTransfer(
            0, QStringLiteral("text"), QStringLiteral("text/plain"), targets, text));
        return answer.value("transfer_id").toString();
    }

private slots:
    void initTestCase()
    {
        // This uses the same half-hour zone as the rules test, so local and UTC dates differ in
        // the history checks.
        qputenv("TZ", "Asia/Kolkata");
        tzset();
        QVERIFY(m_tmp.isValid());
        m_backend.start([](vs::ServerOptions &o) {
            // The history days value of 5 is what usageThroughTheCache reads back.
            o.multipartPartSize = kPartSize;
            o.multipartMaxConcurrency = 3;
            o.transferHistoryDays = 5;
        });
        {
            auto lock = server().lockDatabase();
            // IF NOT EXISTS leaves an existing table as it is. addDevice writes its rows here.
            server().database().exec("CREATE TABLE IF NOT EXISTS devices (id uuid PRIMARY KEY, user_id uuid NOT NULL, device_id text NOT NULL, name text NOT NULL)");
        }
        // The program's own settings, pointed at this backend.
        qputenv("VELMORA_BACKEND_URL", m_backend.url().c_str());
        qputenv("VELMORA_ANON_KEY", m_backend.anonKey().c_str());
        m_functions = q(m_backend.url()) + QStringLiteral("/functions/v1");
        // Both services build their base from VELMORA_BACKEND_URL, so the variables must be set
        // before this check.
        QCOMPARE(UploadService::instance().functionsBase(), m_functions);
        QCOMPARE(TransferService::instance().functionsBase(), m_functions);

        m_aliceEmail = q(m_backend.uniqueEmail("alice"));
        m_bobEmail = q(m_backend.uniqueEmail("bob"));
        // The first_name "Alice" is the sender name in the notification texts checked later.
        const auto alice = m_backend.signUp(s(m_aliceEmail), s(kPassword), {{"first_name", "Alice"}});
        const auto bob = m_backend.signUp(s(m_bobEmail), s(kPassword), {{"first_name", "Bob"}});
        m_aliceId = q(alice["user"]["id"].get<std::string>());
        for (const char *name : {"Laptop", "Phone", "Desk"})
            m_devices.append(addDevice(m_aliceId, name));
        // Bob's only device, belonging to another account, is not one of Alice's targets.
        addDevice(q(bob["user"]["id"].get<std::string>()), QStringLiteral("Tablet"));

        SupabaseServiceOptions options;
        options.secretStore = std::make_shared<vb::FileSecretStore>(m_tmp.filePath("secrets.ini"));
        // Token refresh is off, so nothing runs in the background during the tests.
        options.autoRefreshToken = false;
        SupabaseService::instance().configure(options);
        awaitTask(SupabaseService::instance().initialize());
        signInAs(m_aliceEmail);
        // Every transfer created from here on reports the Laptop's hardware id as its origin.
        TransferService::setOriginDeviceIdSource([hw = m_devices[0].hardwareId] { return fixedId(hw); });
    }

    void init()
    {
        server().testControl().clearAll();
        TransferService::setClock(nullptr);
        TransferService::clearHistoryCache();
    }

    // ------------------------------------------------------------ single upload

    void singleUploadStreamsTheFileFromDisk()
    {
        // 3 MiB + 17 B goes through the single signed PUT, not through parts.
        const QByteArray bytes = pattern(3 * kPartSize + 17, 1);
        const QString path = writeFile("My Photo (1).txt", bytes);
        QList<QPair<double, double>> progress;
        // A path with no bytes makes the upload read the file from disk.
        const UploadResult result = upload(PickedFile{path, "My Photo (1).txt", bytes.size(), std::nullopt}, &progress);

        const QString key = result.key;
        // The key is "velmora/uploads/<alice id>/..." with the name cleaned as in the rules test:
        // "My Photo (1).txt" becomes My_Photo_1.txt.
        QVERIFY2(key.startsWith("velmora/uploads/" + m_aliceId + "/"), qPrintable(key));
        QVERIFY(key.endsWith("/My_Photo_1.txt"));
        QVERIFY(sameFileContents(storedFile(key), path));
        QCOMPARE(result.name, QStringLiteral("My Photo (1).txt"));
        QCOMPARE(result.size, bytes.size());
        // A .txt name gives type "document" and MIME type text/plain.
        QCOMPARE(result.type, QStringLiteral("document"));
        QCOMPARE(result.mimeType, QStringLiteral("text/plain"));
        QVERIFY(result.url);
        const QUrl url(*result.url);
        // The returned address has no port and no query, as strippedUrl gives.
        QCOMPARE(url.port(), -1);
        QVERIFY(!url.hasQuery());
        QVERIFY(url.path().endsWith("/My_Photo_1.txt"));

        // The named steps: 0.1, 0.3 once the address is known, 0.9 when the
        // request ended, 1.0 at the end; between 0.3 and 0.9 the share of the
        // bytes sent, when the layer reported any meanwhile.
        QVERIFY(progress.size() >= 4);
        QCOMPARE(progress[0], qMakePair(0.1, 0.0));
        QCOMPARE(progress[1], qMakePair(0.3, 0.0));
        const auto end = progress.size() - 1;
        // qFuzzyCompare is used because 0.9 need not come out bit-exact.
        QVERIFY(qFuzzyCompare(progress[end - 1].first, 0.9));
        QCOMPARE(progress[end].first, 1.0);
        QVERIFY(progress[end - 1].second > 0.0);
        // The last report repeats the rate of the one before it.
        QCOMPARE(progress[end].second, progress[end - 1].second);
        for (qsizetype i = 2; i < end - 1; ++i)
            QVERIFY(progress[i].first > 0.3 && progress[i].first < 0.9);
    }

    // On a slow line the share and the rate move while the body goes out,
    // not only when the request has ended.
    void singleUploadProgressFollowsTheBytesSent()
    {
        SlowReceiver slow;
        // The signed-url answer points the PUT at the slow receiver instead of storage.
        fault("POST /functions/v1/signed-url", 200, answerWith("signed_url", slow.url(QStringLiteral("/put-target?token=x"))));
        // 16 MiB at about 16.7 MiB/s takes around a second, long enough for several progress
        // reports during the send.
        const QByteArray bytes = pattern(16 * kPartSize, 5);
        QList<QPair<double, double>> progress;
        upload(PickedFile{QString(), "slow.bin", bytes.size(), bytes}, &progress);
        QList<QPair<double, double>> between;
        for (const auto &p : progress)
            if (p.first > 0.3 && p.first < 0.9)
                between.append(p);
        QVERIFY2(between.size() >= 2, qPrintable(QStringLiteral("%1 reports while sending").arg(between.size())));
        // The reports taken while sending must rise in share, never go back.
        QVERIFY(std::is_sorted(between.begin(), between.end(), [](const auto &a, const auto &b) { return a.first < b.first; }));
        QVERIFY(between.last().second > 0.0);   // a rate while bytes flow, not 0.00
    }

    void singleUploadOfBytesInMemory()
    {
        const QByteArray bytes = pattern(200000, 2);
        const UploadResult result = upload(PickedFile{QString(), "dropped.bin", bytes.size(), bytes});
        QFile stored(storedFile(result.key));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(stored.readAll(), bytes);
        // A .bin name gives application/octet-stream.
        QCOMPARE(result.mimeType, QStringLiteral("application/octet-stream"));
    }

    void missingFileFailsBeforeThePut()
    {
        const QString path = m_tmp.filePath("gone.txt");
        QCOMPARE(failureOf(UploadService::instance().uploadFile(PickedFile{path, "gone.txt", 5, std::nullopt}, {})),
                 QStringLiteral("File not found: ") + path);
        // With both an empty name and a missing file, the name error is the one reported, so the
        // name is checked first.
        QCOMPARE(failureOf(UploadService::instance().uploadFile(PickedFile{path, "", 5, std::nullopt}, {})),
                 QStringLiteral("File name cannot be empty"));
    }

    // A JSON error text is passed on alone. Other JSON objects give the plain message. Non-object
    // bodies, or an error that is not text, get a suffix chosen by status. A 200 without
    // signed_url counts as an invalid format.
    void signedUrlRefusals_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::newRow("error text") << 400 << QByteArray(R"({"error":"Object key must begin with x"})") << "Object key must begin with x";
        QTest::newRow("object without error") << 500 << QByteArray(R"({"message":"boom"})") << "Failed to get signed URL";
        QTest::newRow("html 401") << 401 << QByteArray("<html>no</html>") << "Failed to get signed URL: Authentication failed";
        QTest::newRow("list 403") << 403 << QByteArray("[1]") << "Failed to get signed URL: Access denied";
        QTest::newRow("error not text 502") << 502 << QByteArray(R"({"error":5})") << "Failed to get signed URL: Server error";
        QTest::newRow("200 without signed_url") << 200 << QByteArray(R"({"upload":{"key":"k"}})") << "Failed to get signed URL: Invalid response format";
    }
    void signedUrlRefusals()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        fault("POST /functions/v1/signed-url", status, body);
        const QString path = writeFile("r.txt", "abc");
        QCOMPARE(failureOf(UploadService::instance().uploadFile(PickedFile{path, "r.txt", 3, std::nullopt}, {})), message);
    }

    void putRefusals_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("403") << 403 << "Upload failed: Access denied";
        QTest::newRow("404") << 404 << "Upload failed: Upload endpoint not found";
        QTest::newRow("500") << 500 << "Upload failed: Server error";
        // 409 gets the same text as 500.
        QTest::newRow("409") << 409 << "Upload failed: Server error";
    }
    void putRefusals()
    {
        QFETCH(int, status);
        QFETCH(QString, message);
        // The signed address points at a path on the backend itself, whose answer the next fault
        // sets.
        const QByteArray target = q(m_backend.url()).toUtf8() + "/put-target?token=x";
        fault("POST /functions/v1/signed-url", 200, answerWith("signed_url", target));
        fault("PUT /put-target", status, "{}");
        const QString path = writeFile("p.txt", "abc");
        QCOMPARE(failureOf(UploadService::instance().uploadFile(PickedFile{path, "p.txt", 3, std::nullopt}, {})), message);
    }

    void answeredKeyIsKeptWithOnePrefix()
    {
        // The storage's own answer names the key; a "velmora/" in it is not doubled.
        const auto answer = awaitTask(UploadService::instance().getSignedUploadUrl("k.txt", "text/plain"));
        const QString key = answer.key;
        QVERIFY(key.startsWith("velmora/uploads/" + m_aliceId + "/"));
        QVERIFY(!key.startsWith("velmora/velmora/"));
        // The answer names a key that already starts with "velmora/", and it comes back unchanged.
        fault("POST /functions/v1/signed-url", 200, "{\"signed_url\":\"http://h/x\",\"upload\":{\"key\":\"velmora/uploads/a/1/k.txt\"}}");
        const auto named = awaitTask(UploadService::instance().getSignedUploadUrl("k.txt", "text/plain"));
        QCOMPARE(named.key, QStringLiteral("velmora/uploads/a/1/k.txt"));
    }

    // ------------------------------------------------------------ multipart upload

    void multipartUploadFromDiskKeepsPartOrder()
    {
        // 5.5 MiB in 1 MiB parts is five full parts and a half part, six in all.
        const QByteArray bytes = pattern(5 * kPartSize + kPartSize / 2, 3);
        const QString path = writeFile("parts.bin", bytes);
        QList<double> progress;
        const MultipartUploadResult result = awaitTask(MultipartUploadService::instance().uploadLargeFile(
            PickedFile{path, "parts.bin", bytes.size(), std::nullopt}, "application/octet-stream",
            [&](double p, double rate) {
                progress.append(p);
                // Every report must carry a positive rate, the first one included.
                QVERIFY(rate > 0.0);
            }));
        const QString key = result.objectKey;
        // The multipart key has no "velmora/" prefix, unlike the single-upload key.
        QVERIFY2(key.startsWith("uploads/" + m_aliceId + "/"), qPrintable(key));
        QVERIFY(!result.uploadId.isEmpty());
        const QList<CompletedPart> parts = result.parts;
        QCOMPARE(parts.size(), 6);
        for (int i = 0; i < parts.size(); ++i) {
            QCOMPARE(parts[i].PartNumber, i + 1);
            const QString etag = parts[i].ETag;
            // An ETag must be at least three characters, wrapped in double quotes.
            QVERIFY2(etag.size() > 2 && etag.startsWith(QChar(0x22)) && etag.endsWith(QChar(0x22)), qPrintable(etag));
        }
        QVERIFY(sameFileContents(storedFile("velmora/" + key), path));
        QVERIFY(progress.size() >= 6);
        QVERIFY(std::is_sorted(progress.begin(), progress.end()));
        QCOMPARE(progress.last(), 1.0);
    }

    // Parts in flight count as their bytes go out: on a slow line the share
    // moves before the first part has ended, and between part ends.
    void multipartProgressFollowsTheBytesSent()
    {
        SlowReceiver slow;
        // An 8 MiB part size with concurrency 1 splits the 16 MiB body into two parts sent one
        // after the other, so the first part ends at share 0.5.
        fault("POST /functions/v1/multipart-init", 200,
              QJsonDocument(QJsonObject{{"upload_id", "u1"}, {"object_key", "uploads/x/1/slow.bin"}, {"part_size", 8 * kPartSize}, {"max_concurrency", 1}})
                  .toJson(QJsonDocument::Compact));
        // Every signing request gets the slow address. The fault is cleared right after the
        // upload.
        fault("POST /functions/v1/multipart-sign-part", 200, answerWith("url", slow.url(QStringLiteral("/part"))), -1);
        fault("POST /functions/v1/multipart-complete", 200, "{}");
        const QByteArray bytes = pattern(16 * kPartSize, 6);
        QList<QPair<double, double>> progress;
        awaitTask(MultipartUploadService::instance().uploadLargeFile(PickedFile{QString(), "slow.bin", bytes.size(), bytes}, "application/octet-stream",
                                                                     [&](double p, double rate) { progress.append({p, rate}); }));
        // This is cleared here because init() runs only before the next test.
        server().testControl().clearFault("POST /functions/v1/multipart-sign-part");
        QVERIFY2(progress.size() > 2, qPrintable(QStringLiteral("%1 reports").arg(progress.size())));
        QVERIFY(std::is_sorted(progress.begin(), progress.end(), [](const auto &a, const auto &b) { return a.first < b.first; }));
        QCOMPARE(progress.last().first, 1.0);
        // Some report falls strictly between 0 and the first part's end.
        QVERIFY(std::any_of(progress.begin(), progress.end(), [](const auto &p) { return p.first > 0.0 && p.first < 0.5 && p.second > 0.0; }));
    }

    void multipartOfBytesInMemoryExactMultiple()
    {
        const QByteArray bytes = pattern(2 * kPartSize, 4);
        const MultipartUploadResult result = awaitTask(MultipartUploadService::instance().uploadLargeFile(
            PickedFile{QString(), "mem.bin", bytes.size(), bytes}, "application/octet-stream", {}));
        // Exactly 2 MiB gives two full parts.
        QCOMPARE(result.parts.size(), 2);   // no empty last part
        // The key is passed without the prefix; storedFile accepts both forms.
        QFile stored(storedFile(result.objectKey));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(stored.readAll(), bytes);
    }

    // part_size and max_concurrency must be integers of at least 1. Text where a number belongs,
    // or a missing upload_id, is an invalid format.
    void badMultipartInitAnswers_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("message");
        QTest::newRow("part_size 0") << initAnswer(0, 3)
                                     << "Failed to initialize multipart upload: part_size must be at least 1";
        QTest::newRow("part_size negative") << initAnswer(-5, 3)
                                            << "Failed to initialize multipart upload: part_size must be at least 1";
        QTest::newRow("max_concurrency 0") << initAnswer(1048576, 0)
                                           << "Failed to initialize multipart upload: max_concurrency must be at least 1";
        QTest::newRow("part_size text") << initAnswer(QStringLiteral("8"), 3)
                                        << "Failed to initialize multipart upload: Invalid response format";
        QTest::newRow("no upload_id") << QByteArray(R"({"object_key":"k","part_size":8,"max_concurrency":3})")
                                      << "Failed to initialize multipart upload: Invalid response format";
    }
    void badMultipartInitAnswers()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, message);
        fault("POST /functions/v1/multipart-init", 200, answer);
        // Were any part signed, this one-shot refusal would be the failure instead.
        fault("POST /functions/v1/multipart-sign-part", 500, R"({"error":"a part was signed"})");
        // Three parts would be signed if the init answer were accepted.
        const QByteArray bytes = pattern(3 * kPartSize, 5);
        QCOMPARE(failureOf(MultipartUploadService::instance().uploadLargeFile(PickedFile{{}, "a.bin", bytes.size(), bytes},
                                                                              "application/octet-stream", {})),
                 message);
    }

    // As with the signed URL, an error text passes through. Unlike that case, no status suffix is
    // added here, so the 502 HTML answer gives the bare message.
    void multipartRefusals_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::newRow("init error text") << "multipart-init" << 400 << QByteArray(R"({"error":"File is too large"})") << "File is too large";
        QTest::newRow("init object") << "multipart-init" << 500 << QByteArray("{}") << "Failed to initialize multipart upload";
        QTest::newRow("init html") << "multipart-init" << 502 << QByteArray("<html/>") << "Failed to initialize multipart upload";
        QTest::newRow("sign object") << "multipart-sign-part" << 500 << QByteArray("{}") << "Failed to sign upload part";
        QTest::newRow("sign error text") << "multipart-sign-part" << 403 << QByteArray(R"({"error":"Upload does not belong to you"})") << "Upload does not belong to you";
        QTest::newRow("complete error text") << "multipart-complete" << 400 << QByteArray(R"({"error":"Part 1 is missing"})") << "Part 1 is missing";
        QTest::newRow("complete unreadable") << "multipart-complete" << 500 << QByteArray("oops") << "Failed to complete multipart upload";
    }
    void multipartRefusals()
    {
        QFETCH(QString, function);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        // Every call to the function fails. 2 MiB + 1 B makes three parts, so a refusal in the
        // later steps is reached.
        fault("POST /functions/v1/" + s(function), status, body, -1);
        const QByteArray bytes = pattern(2 * kPartSize + 1, 6);
        QCOMPARE(failureOf(MultipartUploadService::instance().uploadLargeFile(PickedFile{{}, "b.bin", bytes.size(), bytes},
                                                                              "application/octet-stream", {})),
                 message);
    }

    void failedPartStopsTheCompletionButNotTheOtherWorkers()
    {
        // One signed address (the first signing request to arrive) answers
        // 500; the other workers still send the remaining four parts.
        const QByteArray broken = q(m_backend.url()).toUtf8() + "/broken-part";
        // Without a count, only the first signing gets the broken address.
        fault("POST /functions/v1/multipart-sign-part", 200, answerWith("url", broken));
        fault("PUT /broken-part", 500, "{}", -1);
        const QByteArray bytes = pattern(5 * kPartSize, 7);
        const QString message = failureOf(MultipartUploadService::instance().uploadLargeFile(
            PickedFile{{}, "five.bin", bytes.size(), bytes}, "application/octet-stream", {}));
        // With three workers, the first signing request belongs to one of parts 1 to 3.
        const QRegularExpressionMatch m = QRegularExpression("^Upload part ([1-3]) failed with status 500$").match(message);
        QVERIFY2(m.hasMatch(), qPrintable(message));
        const int failed = m.captured(1).toInt();
        const auto ids = column("SELECT id FROM multipart_uploads WHERE user_id = ? AND object_key LIKE '%/five.bin'", s(m_aliceId));
        // The multipart row remains because completion was never reached.
        QCOMPARE(ids.size(), std::size_t(1));   // never completed (completion removes it)
        for (int n = 1; n <= 5; ++n)
            QCOMPARE(bool(server().storage().object("multipart-parts", ids[0] + "/" + std::to_string(n))), n != failed);
    }

    void partWithoutEntityTagIsSentWithTwoQuotes()
    {
        // A storage that names no ETag: the part list carries "" and the
        // backend's completion check refuses it, so nothing is joined.
        const QByteArray target = q(m_backend.url()).toUtf8() + "/no-etag";
        fault("POST /functions/v1/multipart-sign-part", 200, answerWith("url", target), -1);
        // The PUT answers 200 with no ETag header.
        fault("PUT /no-etag", 200, "", -1);
        const QByteArray bytes = pattern(kPartSize, 8);
        QCOMPARE(failureOf(MultipartUploadService::instance().uploadLargeFile(PickedFile{{}, "e.bin", bytes.size(), bytes},
                                                                              "application/octet-stream", {})),
                 QStringLiteral("Part 1 was not uploaded"));
        server().testControl().clearAll();
        // Completion is faked to succeed once, so the part list that would be sent can be read
        // from the result.
        fault("POST /functions/v1/multipart-complete", 200, "{}", 1);
        fault("POST /functions/v1/multipart-sign-part", 200, answerWith("url", target), -1);
        fault("PUT /no-etag", 200, "", -1);
        const auto result = awaitTask(MultipartUploadService::instance().uploadLargeFile(PickedFile{{}, "e2.bin", bytes.size(), bytes},
                                                                                         "application/octet-stream", {}));
        // The missing tag is carried as two double quotes.
        QCOMPARE(result.parts.first().ETag, QStringLiteral("\"\""));
    }

    // ------------------------------------------------------------ the road of one transfer

    void transferFromDiskToDownloadFolder()
    {
        // A small file by one PUT, a large sparse one (>= 100 MiB) by parts.
        const QByteArray small = pattern(3 * kPartSize + 5, 9);
        const QString smallPath = writeFile("notes.txt", small);
        const QString bigPath = m_tmp.filePath("big video.mp4");
        // 100 MiB + 123 B is 100 full parts and a 123-byte part, 101 in all.
        const qint64 bigSize = 104857600 + 123;
        {
            QFile big(bigPath);
            QVERIFY(big.open(QIODevice::WriteOnly));
            // Resizing leaves the file mostly zeros. The offsets written below make each part
            // differ.
            QVERIFY(big.resize(bigSize));
            for (qint64 at = 0; at < bigSize; at += kPartSize) {   // a marker in every part
                QVERIFY(big.seek(at));
                big.write(QByteArray::number(at));
            }
        }
        const UploadResult one = upload(PickedFile{smallPath, "notes.txt", small.size(), std::nullopt});
        const MultipartUploadResult two = awaitTask(MultipartUploadService::instance().uploadLargeFile(
            PickedFile{bigPath, "big video.mp4", bigSize, std::nullopt}, UploadService::mimeTypeFor("big video.mp4"), {}));
        const QString bigKey = "velmora/" + two.objectKey;
        QVERIFY(sameFileContents(storedFile(bigKey), bigPath));

        const QString phone = m_devices[1].id;
        // The " | "-joined names and the comma-joined keys are in the same order, so the n-th name
        // goes with the n-th key.
        const QJsonObject answer = awaitTask(TransferService::instance().createTransfer(
            small.size() + bigSize, "file", QStringLiteral("text/plain"), {phone}, std::nullopt,
            QStringLiteral("notes.txt | big video.mp4"), one.key + "," + bigKey));
        const QString transferId = answer.value("transfer_id").toString();
        QVERIFY(!transferId.isEmpty());
        // The creating client marks each target completed once the transfer exists.
        QCOMPARE(targetStatus(transferId, phone), QStringLiteral("completed"));

        // The target device's notification row, with the composed texts.
        {
            auto lock = server().lockDatabase();
            SQLite::Statement st(server().database(), "SELECT device_id, title, body, data FROM realtime_notifications WHERE transfer_id = ?");
            st.bind(1, s(transferId));
            QVERIFY(st.executeStep());
            QCOMPARE(q(st.getColumn(0).getString()), phone);
            QCOMPARE(q(st.getColumn(1).getString()), QStringLiteral("New File"));
            QCOMPARE(q(st.getColumn(2).getString()), QStringLiteral("From Alice: notes.txt | big video.mp4"));
            const QJsonObject data = QJsonDocument::fromJson(QByteArray::fromStdString(st.getColumn(3).getString())).object();
            QCOMPARE(data.value("senderName").toString(), QStringLiteral("Alice"));
            QCOMPARE(data.value("originDeviceId").toString(), m_devices[0].hardwareId);
            // Exactly one notification row exists, for the one target.
            QVERIFY(!st.executeStep());
        }

        // In the history, with a local date.
        const HistoryPage page = awaitTask(TransferService::fetchTransactionsWithUsage(10000));
        TransactionView entry;
        for (const TransactionView &v : page.transactions)
            if (v.id == transferId)
                entry = v;
        QCOMPARE(entry.id, transferId);
        QCOMPARE(entry.status, QStringLiteral("Completed"));
        QCOMPARE(entry.display_info, QStringLiteral("To: \u2068Phone\u2069"));
        QCOMPARE(entry.content_lines, (QStringList{"notes.txt", "big video.mp4"}));
        // created_at is parsed and moved to Kolkata time, which the shown date and time must
        // match.
        const QDateTime created = QDateTime::fromString(entry.created_at.value_or(QString()), Qt::ISODateWithMs).toLocalTime();
        QCOMPARE(entry.date, created.toString("yyyy-MM-dd"));
        QCOMPARE(entry.time, created.toString("HH:mm"));

        // Looked up, addressed and downloaded into the save folder, byte for byte.
        const auto record = awaitTask(TransferService::instance().getTransferById(transferId));
        QVERIFY(record);
        // The kept keys come back comma-joined, in upload order.
        const QStringList keys = record->r2_key.split(',');
        QCOMPARE(keys.size(), 2);
        const auto folder = FileService::instance().getSaveDirectory();
        QVERIFY(folder);
        QVERIFY(QDir().mkpath(*folder));
        const QStringList originals{smallPath, bigPath};
        for (int i = 0; i < 2; ++i) {
            const QString url = awaitTask(TransferService::instance().getDownloadUrl(keys[i]));
            velmora::http::Request get;
            get.url = QUrl(url);
            // The body is written straight to this file in the save folder.
            get.responseFile = QDir(*folder).filePath(QStringLiteral("download-%1").arg(i));
            const auto response = awaitTask(velmora::http::HttpClient::instance().send(get));
            QCOMPARE(response.status, 200);
            QVERIFY(sameFileContents(get.responseFile, originals[i]));
        }
        // An unknown id gives no record, not a failure.
        QVERIFY(!awaitTask(TransferService::instance().getTransferById(q(vs::randomUuid()))));
    }

    void textTransferAndEmptyTargets()
    {
        // 51 characters are cut to 50 plus "..." in the stored body, as in the rules test. A text
        // transfer stores NULL key and URL.
        const QString transferId = sendText({m_devices[2].id}, QString(51, 'x'));
        QCOMPARE(column("SELECT r2_key FROM transfers WHERE id = ?", s(transferId)), std::vector<std::string>{"<null>"});
        QCOMPARE(column("SELECT file_url FROM transfers WHERE id = ?", s(transferId)), std::vector<std::string>{"<null>"});
        QCOMPARE(column("SELECT body FROM realtime_notifications WHERE transfer_id = ?", s(transferId)),
                 std::vector<std::string>{"From Alice: " + std::string(50, 'x') + "..."});
        QCOMPARE(targetStatus(transferId, m_devices[2].id), QStringLiteral("completed"));

        // A transfer with no targets is still created, but gets no notification rows.
        const QString lonely = sendText({});
        QVERIFY(!lonely.isEmpty());
        QVERIFY(column("SELECT id FROM realtime_notifications WHERE transfer_id = ?", s(lonely)).empty());
    }

    void fileNameControlsAreRemoved()
    {
        const UploadResult one = upload(PickedFile{{}, "a.txt", 1, QByteArray("a")});
        const QJsonObject answer = awaitTask(TransferService::instance().createTransfer(
            1, "file", QStringLiteral("text/plain"), {m_devices[1].id}, std::nullopt, QStringLiteral("a\n\tb.txt"), one.key));
        QCOMPARE(column("SELECT file_name FROM transfers WHERE id = ?", s(answer.value("transfer_id").toString())),
                 std::vector<std::string>{"ab.txt"});
    }

    void createTransferRefusals_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::newRow("error text") << 403 << QByteArray(R"({"error":"Target device is not one of your devices: x"})") << "Target device is not one of your devices: x";
        QTest::newRow("object") << 500 << QByteArray(R"({"msg":"x"})") << "Failed to create transfer";
        QTest::newRow("unreadable") << 502 << QByteArray("Bad Gateway") << "Failed to create transfer: 502";
        QTest::newRow("200 without transfer_id") << 200 << QByteArray("{}") << "Failed to create transfer: no transfer_id in the answer";
        QTest::newRow("200 list") << 200 << QByteArray("[]") << "Failed to create transfer: Invalid response format";
    }
    void createTransferRefusals()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        fault("POST /functions/v1/create-transfer", status, body);
        // The notification function is faulted too, yet the message expected stays the creation's.
        fault("POST /functions/v1/notifications", 500, R"({"error":"notified"})");
        QCOMPARE(failureOf(TransferService::instance().createTransfer(0, "text", QStringLiteral("text/plain"), {m_devices[1].id}, QStringLiteral("hi"))),
                 message);
    }

    void realTargetRefusalComesThrough()
    {
        // Another account's device as target: the backend's own refusal text.
        QCOMPARE(failureOf(TransferService::instance().createTransfer(0, "text", QStringLiteral("text/plain"), {q(vs::randomUuid())}, QStringLiteral("hi"))).left(40),
                 QStringLiteral("Target device is not one of your devices"));
    }

    // A target whose "completed" marking fails is marked "declined" once, so
    // it does not stay pending for ever; the others are completed; the
    // caller sees success.
    void failedMarkingFallsBackToDeclined()
    {
        // One failure: the first marking, for device 0, fails, and its declined marking succeeds.
        fault("POST /functions/v1/update-status", 500, R"({"error":"busy"})");
        const QString transferId = sendText({m_devices[0].id, m_devices[1].id, m_devices[2].id});
        QCOMPARE(targetStatus(transferId, m_devices[0].id), QStringLiteral("declined"));
        QCOMPARE(targetStatus(transferId, m_devices[1].id), QStringLiteral("completed"));
        QCOMPARE(targetStatus(transferId, m_devices[2].id), QStringLiteral("completed"));

        // Both markings refused: the target is left to the server, and the
        // transfer still counts as created.
        fault("POST /functions/v1/update-status", 500, R"({"error":"busy"})", 2);
        const QString second = sendText({m_devices[0].id, m_devices[1].id});
        QVERIFY(!second.isEmpty());
        QCOMPARE(targetStatus(second, m_devices[0].id), QStringLiteral("pending"));
        QCOMPARE(targetStatus(second, m_devices[1].id), QStringLiteral("completed"));

        // The real backend's refusal for an unknown transfer comes through as its text.
        QCOMPARE(failureOf(TransferService::instance().updateTransferStatus("declined", m_devices[0].id, q(vs::randomUuid()))),
                 QStringLiteral("Transfer not found"));
        // A body that is not JSON gives the plain message.
        fault("POST /functions/v1/update-status", 500, "nope");
        QCOMPARE(failureOf(TransferService::instance().updateTransferStatus("declined", m_devices[0].id, second)),
                 QStringLiteral("Failed to update transfer status"));
    }

    // ------------------------------------------------------------ history and its cache

    void historyPageShapes()
    {
        // The history RPC is faked. offset 100 and limit 50 give page 3; with no total, that is 1
        // row and 3+1 = 4 pages.
        fault("POST /rest/v1/rpc/tud", 200, R"({"items":[{"id":"A"}],"pagination":{"has_more":true,"offset":100}})");
        HistoryPage page = awaitTask(TransferService::fetchTransactionsWithUsage(50, 100));
        QVERIFY(page.pagination);
        HistoryPagination p = *page.pagination;
        QCOMPARE(p.current_page, qint64(3));
        QCOMPARE(p.total_pages, qint64(4));
        QCOMPARE(p.has_prev_page, true);
        QCOMPARE(p.has_next_page, true);
        QCOMPARE(p.total_count, qint64(1));
        QCOMPARE(p.page_size, qint64(50));

        // The backend's true count of all rows sets the totals.
        TransferService::clearHistoryCache();
        fault("POST /rest/v1/rpc/tud", 200, R"({"items":[{"id":"A"}],"pagination":{"has_more":true,"offset":100,"total_count":437}})");
        page = awaitTask(TransferService::fetchTransactionsWithUsage(50, 100));
        QVERIFY(page.pagination);
        p = *page.pagination;
        QCOMPARE(p.total_count, qint64(437));
        QCOMPARE(p.total_pages, qint64(9));
        QCOMPARE(p.current_page, qint64(3));

        TransferService::clearHistoryCache();
        // The non-object 5 fails the whole page.
        fault("POST /rest/v1/rpc/tud", 200, R"({"items":[{"id":"A"},5]})");
        page = awaitTask(TransferService::fetchTransactionsWithUsage(50));
        QVERIFY(page.transactions.isEmpty());
        QVERIFY(!page.pagination);

        TransferService::clearHistoryCache();
        // A numeric id makes only that entry an error entry; the others are kept.
        fault("POST /rest/v1/rpc/tud", 200, R"({"items":[{"id":"A"},{"id":7}]})");
        page = awaitTask(TransferService::fetchTransactionsWithUsage(50));
        const QList<TransactionView> rows = page.transactions;
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0].id, QStringLiteral("A"));
        QCOMPARE(rows[1].status, QStringLiteral("Error"));

        TransferService::clearHistoryCache();
        // A server error gives no pagination.
        fault("POST /rest/v1/rpc/tud", 500, R"({"code":"XX000","message":"down"})");
        page = awaitTask(TransferService::fetchTransactionsWithUsage(50));
        QVERIFY(!page.pagination);

        TransferService::clearHistoryCache();
        fault("POST /rest/v1/rpc/tud", 200, "{}");
        page = awaitTask(TransferService::fetchTransactionsWithUsage(20));
        QVERIFY(page.pagination);
        // An empty object is one page of the size asked.
        QCOMPARE(page.pagination->page_size, qint64(20));
        QCOMPARE(page.pagination->total_pages, qint64(1));
    }

    void monthIsSentAndFilters()
    {
        sendText({m_devices[1].id});
        // The first day of the current UTC month is used as the filter, and today's transfer falls
        // inside it.
        const QDate today = QDateTime::currentDateTimeUtc().date();
        HistoryPage page = awaitTask(TransferService::fetchTransactionsWithUsage(100, 0, QDate(today.year(), today.month(), 1)));
        QVERIFY(!page.transactions.isEmpty());
        // A month with no transfers gives an empty but paged answer.
        page = awaitTask(TransferService::fetchTransactionsWithUsage(100, 0, QDate(2001, 1, 1)));
        QVERIFY(page.transactions.isEmpty());
        QVERIFY(page.pagination);
    }

    void cachedAnswerServesOnlyTheSameRequest()
    {
        // A real transfer makes the server's own history non-empty, so it can be told apart from
        // the faked "A".
        sendText({m_devices[1].id});   // a real history, unlike the fake "A"
        TransferService::clearHistoryCache();
        fault("POST /rest/v1/rpc/tud", 200, R"({"items":[{"id":"A"}]})");
        QCOMPARE(firstId(awaitTask(TransferService::fetchTransactionsWithUsage(100))), QStringLiteral("A"));
        // The single fault is used up, so this "A" can only come from the cache.
        QCOMPARE(firstId(awaitTask(TransferService::fetchTransactionsWithUsage(100))), QStringLiteral("A"));   // cached
        // A different limit is a different cache key, so it reaches the server.
        const QString other = firstId(awaitTask(TransferService::fetchTransactionsWithUsage(10000)));
        QVERIFY(!other.isEmpty() && other != "A");
        QVERIFY(firstId(awaitTask(TransferService::fetchTransactionsWithUsage(100, 1))) != "A");
        QVERIFY(firstId(awaitTask(TransferService::fetchTransactionsWithUsage(100, 0, QDate(2026, 1, 1)))) != "A");
    }

    void waitersJoinOnlyTheSameKey()
    {
        // Two fake answers: enough for two requests, whichever reaches the
        // server first. A third request, or none for the other key, shows
        // in who gets "A" and in what the probe afterwards gets.
        sendText({m_devices[1].id});
        TransferService::clearHistoryCache();
        // With key 100 joined, two requests use both answers and the probe for 70 gets real rows.
        // Had the second 100 made its own request, one of the three would have got real rows.
        fault("POST /rest/v1/rpc/tud", 200, R"({"items":[{"id":"A"}]})", 2);
        auto first = TransferService::fetchTransactionsWithUsage(100);
        auto joined = TransferService::fetchTransactionsWithUsage(100);
        auto own = TransferService::fetchTransactionsWithUsage(30);
        QCOMPARE(firstId(awaitTask(std::move(first))), QStringLiteral("A"));
        QCOMPARE(firstId(awaitTask(std::move(joined))), QStringLiteral("A"));
        QCOMPARE(firstId(awaitTask(std::move(own))), QStringLiteral("A"));
        const QString probe = firstId(awaitTask(TransferService::fetchTransactionsWithUsage(70)));
        QVERIFY(!probe.isEmpty() && probe != "A");
    }

    void answerOfARequestFromBeforeAClearIsNotStored()
    {
        sendText({m_devices[1].id});
        TransferService::clearHistoryCache();
        fault("POST /rest/v1/rpc/tud", 200, R"({"items":[{"id":"A"}]})", 1);
        auto before = TransferService::fetchTransactionsWithUsage(100);
        TransferService::clearHistoryCache();
        // The caller still gets its answer even though the cache was cleared meanwhile.
        QCOMPARE(firstId(awaitTask(std::move(before))), QStringLiteral("A"));
        // Not stored: the next caller asks the server.
        fault("POST /rest/v1/rpc/tud", 200, R"({"items":[{"id":"B"}]})", 1);
        QCOMPARE(firstId(awaitTask(TransferService::fetchTransactionsWithUsage(100))), QStringLiteral("B"));
    }

    void callerAfterAClearDoesNotJoinTheOldRequest()
    {
        sendText({m_devices[1].id});
        TransferService::clearHistoryCache();
        fault("POST /rest/v1/rpc/tud", 200, R"({"items":[{"id":"A"}]})", 2);
        auto before = TransferService::fetchTransactionsWithUsage(100);
        TransferService::clearHistoryCache();
        // Started after the clear, this makes its own request instead of waiting on the earlier
        // one.
        auto after = TransferService::fetchTransactionsWithUsage(100);
        QCOMPARE(firstId(awaitTask(std::move(before))), QStringLiteral("A"));
        QCOMPARE(firstId(awaitTask(std::move(after))), QStringLiteral("A"));
        // Both fake answers were used: two requests were made.
        const QString probe = firstId(awaitTask(TransferService::fetchTransactionsWithUsage(70)));
        QVERIFY(!probe.isEmpty() && probe != "A");
        // The later request's answer is the one stored.
        fault("POST /rest/v1/rpc/tud", 200, R"({"items":[{"id":"B"}]})", 1);
        TransferService::clearHistoryCache();
        QCOMPARE(firstId(awaitTask(TransferService::fetchTransactionsWithUsage(100))), QStringLiteral("B"));
        server().testControl().clearAll();
        // With the faults gone, "B" can only come from the cache.
        QCOMPARE(firstId(awaitTask(TransferService::fetchTransactionsWithUsage(100))), QStringLiteral("B"));
    }

    void creationClearsTheCache()
    {
        fault("POST /rest/v1/rpc/tud", 200, R"({"items":[{"id":"A"}]})");
        QCOMPARE(firstId(awaitTask(TransferService::fetchTransactionsWithUsage(100))), QStringLiteral("A"));
        const QString id = sendText({m_devices[1].id});
        // Creating a transfer empties the cache, and the new transfer comes first on the page.
        QCOMPARE(firstId(awaitTask(TransferService::fetchTransactionsWithUsage(100))), id);
    }

    void cacheAgeAndMonth()
    {
        static velmora::ManualClock clock;   // the service keeps it until init() resets it
        // Stored at 23:30 on the last day of a month.
        clock.setDateTime(QDateTime(QDate(2026, 1, 31), QTime(23, 30)));
        TransferService::setClock(&clock);
        sendText({m_devices[1].id});
        TransferService::clearHistoryCache();
        fault("POST /rest/v1/rpc/tud", 200, R"({"items":[{"id":"A"}]})", -1);
        QCOMPARE(firstId(awaitTask(TransferService::fetchTransactionsWithUsage(100))), QStringLiteral("A"));
        server().testControl().clearAll();
        // Twenty minutes later, 23:50, is still inside the month and the hour, so the page is
        // served from the cache.
        clock.shiftEpochMs(20 * 60 * 1000);   // 23:50, same month: cached
        QCOMPARE(firstId(awaitTask(TransferService::fetchTransactionsWithUsage(100))), QStringLiteral("A"));
        // Only 40 minutes later, but in a new month: the cached page is not used.
        clock.setDateTime(QDateTime(QDate(2026, 2, 1), QTime(0, 10)));   // a new month: stale
        QVERIFY(firstId(awaitTask(TransferService::fetchTransactionsWithUsage(100))) != "A");

        clock.setDateTime(QDateTime(QDate(2026, 2, 10), QTime(12, 0)));
        fault("POST /rest/v1/rpc/tud", 200, R"({"items":[{"id":"A"}]})", -1);
        TransferService::clearHistoryCache();
        QCOMPARE(firstId(awaitTask(TransferService::fetchTransactionsWithUsage(100))), QStringLiteral("A"));
        server().testControl().clearAll();
        // At 3599 s after storing, under an hour, the page is still cached.
        clock.shiftEpochMs(3599 * 1000);
        QCOMPARE(firstId(awaitTask(TransferService::fetchTransactionsWithUsage(100))), QStringLiteral("A"));
        // Now at 3601 s before the time of storing.
        clock.shiftEpochMs(-7200 * 1000);   // a clock set back counts as fresh
        QCOMPARE(firstId(awaitTask(TransferService::fetchTransactionsWithUsage(100))), QStringLiteral("A"));
        // -3601 + 7201 = 3600 s after storing: exactly one hour is already stale.
        clock.shiftEpochMs(7201 * 1000);   // one hour after storing
        QVERIFY(firstId(awaitTask(TransferService::fetchTransactionsWithUsage(100))) != "A");
    }

    void usageThroughTheCache()
    {
        const auto usage = awaitTask(TransferService::getSharedTudUsageData());
        QVERIFY(usage);
        // The server was started with 5 history days.
        QCOMPARE(usage->value("history_days").toInt(), 5);
    }

    // ------------------------------------------------------------ download addresses

    void downloadAddressRefusals_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::newRow("error text") << 404 << QByteArray(R"({"error":"Object not found"})") << "Object not found";
        QTest::newRow("object") << 500 << QByteArray("{}") << "Failed to get download URL";
        QTest::newRow("unreadable") << 502 << QByteArray("gateway") << "Failed to get download URL";
        QTest::newRow("no url") << 200 << QByteArray("{\"href\":\"http://x/y\"}") << "Download URL not found in response";
        // An address with the file: scheme is refused, and the javascript: one below as well.
        QTest::newRow("file scheme") << 200 << QByteArray("{\"url\":\"file:///etc/passwd\"}") << "Invalid download URL";
        QTest::newRow("javascript") << 200 << QByteArray("{\"url\":\"javascript:alert(1)\"}") << "Invalid download URL";
    }
    void downloadAddressRefusals()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        fault("POST /functions/v1/download-url", status, body);
        QCOMPARE(failureOf(TransferService::instance().getDownloadUrl("velmora/uploads/u/1/a.txt")), message);
    }

    void anotherAccountGetsNoAddress()
    {
        // An upload from memory gives Alice's own key for the transfer below.
        const UploadResult one = upload(PickedFile{{}, "private.txt", 3, QByteArray("abc")});
        const QString key = one.key;
        awaitTask(TransferService::instance().createTransfer(3, "file", QStringLiteral("text/plain"), {m_devices[1].id},
                                                             std::nullopt, QStringLiteral("private.txt"), key));
        QVERIFY(!awaitTask(TransferService::instance().getDownloadUrl(key)).isEmpty());
        signInAs(m_bobEmail);
        // Bob's session gets the backend's refusal for Alice's key.
        QCOMPARE(failureOf(TransferService::instance().getDownloadUrl(key)), QStringLiteral("Access denied"));
        // Signs back in so the tests after this one run as Alice.
        signInAs(m_aliceEmail);
    }

    // ------------------------------------------------------------ without a session

    // A history request that fails is reported with its text, never as an
    // empty history; the next answer is the history again.
    void failedHistoryRequestIsNoEmptyHistory()
    {
        vs::EndpointFault drop;
        drop.dropConnection = true;   // every time: a reused connection is retried once
        server().testControl().setFault("POST /rest/v1/rpc/tud", drop);
        TransferService::clearHistoryCache();
        HistoryPage page = awaitTask(TransferService::fetchTransactionsWithUsage(50));
        server().testControl().clearAll();
        // The failure shows as an error text, with no rows and no paging.
        QVERIFY(page.error);
        QVERIFY(!page.error->isEmpty());
        QVERIFY(page.transactions.isEmpty());
        QVERIFY(!page.pagination);

        fault("POST /rest/v1/rpc/tud", 500, R"({"message":"history store is down"})");
        TransferService::clearHistoryCache();
        page = awaitTask(TransferService::fetchTransactionsWithUsage(50));
        // The server's message is carried inside the error text.
        QVERIFY2(page.error && page.error->contains(QStringLiteral("history store is down")), qPrintable(page.error.value_or("none")));

        TransferService::clearHistoryCache();
        // The one-shot fault is used up, so this is the real history with no error.
        page = awaitTask(TransferService::fetchTransactionsWithUsage(50));
        QVERIFY(!page.error);
        QVERIFY(page.pagination);
    }

    void withoutSession()
    {
        // From here on no session exists, and each call reports it in its own way.
        awaitTask(SupabaseService::instance().signOut());
        const QByteArray bytes("abc");
        QCOMPARE(failureOf(UploadService::instance().uploadFile(PickedFile{{}, "a.txt", 3, bytes}, {})), QStringLiteral("User not authenticated"));
        QCOMPARE(failureOf(MultipartUploadService::instance().uploadLargeFile(PickedFile{{}, "a.txt", 3, bytes}, "text/plain", {})),
                 QStringLiteral("User not authenticated"));
        QCOMPARE(failureOf(TransferService::instance().createTransfer(0, "text", {}, {m_devices[1].id}, QStringLiteral("x"))),
                 QStringLiteral("User not authenticated"));
        // This call uses a shorter message than the others.
        QCOMPARE(failureOf(TransferService::instance().updateTransferStatus("completed", m_devices[1].id, q(vs::randomUuid()))),
                 QStringLiteral("Not authenticated"));
        QCOMPARE(failureOf(TransferService::instance().getDownloadUrl("uploads/a")), QStringLiteral("User not authenticated"));
        // Without a session, the lookup and the usage give nothing, and the history is an empty
        // first page rather than an error.
        QVERIFY(!awaitTask(TransferService::instance().getTransferById(q(vs::randomUuid()))));
        TransferService::clearHistoryCache();
        const HistoryPage page = awaitTask(TransferService::fetchTransactionsWithUsage(50));
        QVERIFY(page.pagination);
        QCOMPARE(page.pagination->total_count, qint64(0));
        QCOMPARE(page.pagination->current_page, qint64(1));
        QVERIFY(!awaitTask(TransferService::getSharedTudUsageData()));
        // Signs in again so the shared session is restored.
        signInAs(m_aliceEmail);
    }
};

// QTEST_MAIN builds a QApplication and runs every private slot in order, with init() before each
// one.
QTEST_MAIN(TestTransferServicesLive)
#include "tst_transfer_services_live.moc"
