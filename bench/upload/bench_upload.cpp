// Uploads through the client's own services against a local backend, one
// JSON line per run: mode, bytes, seconds, MiB/s and the client's peak
// resident memory so far.
//
//   bench_upload [--file PATH | --generate MiB] [--url URL --key ANON_KEY]
//                [--mode single|multipart|download|curl|all]
//
// Without --url a backend runs in a child process (so the client's memory is
// measured alone), with a throw-away data folder and this computer as a
// registered device. With --url a fresh account is signed up on that backend;
// "download" needs a registered device and so runs only in-process.
//   single    UploadService::uploadFile, the body streamed from the file
//   multipart MultipartUploadService::uploadLargeFile, parts read from the file
//   download  TransferService: a transfer of the multipart object, its
//             download address, the body streamed into a file (checked)
//   curl      one plain libcurl PUT of the file to a signed address (yardstick)

#include "services/multipart_upload_service.h"
#include "services/supabase_service.h"
#include "services/transfer_service.h"
#include "services/upload_service.h"

#include "backend/secret_store.h"
#include "http/http_client.h"
#include "rest/sql_values.h"
#include "server/server.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <curl/curl.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace velmora::app;

namespace {

struct Options {
    QString file;
    qint64 generateMiB = 1024;
    QString url;
    QString key;
    QString mode = QStringLiteral("all");
};

double peakRssMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

void report(const char *mode, qint64 bytes, qint64 ms)
{
    const double seconds = std::max(0.001, ms / 1000.0);
    const QJsonObject line{{"mode", mode},
                           {"bytes", bytes},
                           {"seconds", seconds},
                           {"mib_per_s", bytes / 1048576.0 / seconds},
                           {"client_peak_rss_mib", peakRssMiB()}};
    std::cout << QJsonDocument(line).toJson(QJsonDocument::Compact).toStdString() << std::endl;
}

// Position-dependent bytes written in 1 MiB pieces.
bool generate(const QString &path, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (qint64 at = 0; at < size; at += chunk.size()) {
        for (int i = 0; i < chunk.size(); ++i)
            chunk[i] = char(((at + i) * 2654435761u) >> 13);
        if (f.write(chunk.constData(), std::min<qint64>(chunk.size(), size - at)) < 0)
            return false;
    }
    return true;
}

// A backend in a child process; answers its URL, anonymous key and this
// computer's device (row id, hardware id) through a pipe.
pid_t startBackend(const std::string &dataDir, QString *url, QString *key, QString *deviceRow, QString *hardwareId, QString *email)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        velmora::backend::ServerOptions options;
        options.dataDir = dataDir;
        options.port = 0;
        options.host = "127.0.0.1";
        options.testControl = false;
        velmora::backend::Server server(options);
        server.start();
        const std::string mail = "bench@example.com";
        const std::string line = server.url() + "\n" + server.anonKey() + "\n" + mail + "\n";
        (void)!write(fds[1], line.data(), line.size());
        close(fds[1]);
        pause();
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, std::size_t(n));
    close(fds[0]);
    const QStringList parts = QString::fromStdString(text).split('\n');
    if (parts.size() < 3)
        return -1;
    *url = parts[0];
    *key = parts[1];
    *email = parts[2];
    Q_UNUSED(deviceRow);
    Q_UNUSED(hardwareId);
    return pid;
}

QCoro::Task<QString> fixedId(QString id)
{
    co_return id;
}

size_t discard(char *, size_t size, size_t n, void *) { return size * n; }

// One plain PUT of the whole file with libcurl's easy interface.
long curlPut(const QString &url, const QString &path, qint64 size)
{
    FILE *in = std::fopen(QFile::encodeName(path).constData(), "rb");
    if (!in)
        return -1;
    CURL *c = curl_easy_init();
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(c, CURLOPT_URL, url.toUtf8().constData());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READDATA, in);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(size));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 2L << 20);
    long status = 0;
    if (curl_easy_perform(c) == CURLE_OK)
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    std::fclose(in);
    return status;
}

QCoro::Task<int> run(Options o, QString email, QString scratch, bool local, QString dataDir)
{
    try {
        SupabaseServiceOptions service;
        service.secretStore = std::make_shared<velmora::backend::FileSecretStore>(scratch + "/secrets.ini");
        service.autoRefreshToken = false;
        SupabaseService::instance().configure(service);
        co_await SupabaseService::instance().initialize();
        auto &auth = SupabaseService::instance().client().auth();
        co_await auth.signUp(email, QStringLiteral("correct-horse-1"));
        if (!SupabaseService::instance().currentUser())
            co_await auth.signInWithPassword(email, QStringLiteral("correct-horse-1"));

        const QFileInfo info(o.file);
        const PickedFile file{info.absoluteFilePath(), info.fileName(), info.size(), std::nullopt};
        const bool all = o.mode == QLatin1String("all");
        QElapsedTimer t;
        QString multipartKey;

        if (all || o.mode == QLatin1String("curl")) {
            const QString name = QStringLiteral("curl-") + info.fileName();
            auto signing = UploadService::instance().getSignedUploadUrl(name, QStringLiteral("application/octet-stream"));
            const QVariantMap signedUpload = co_await signing;
            t.start();
            const long status = curlPut(signedUpload.value("signed_url").toString(), file.path, file.size);
            if (status / 100 != 2)
                throw velmora::Error(QStringLiteral("plain PUT answered %1").arg(status));
            report("curl", file.size, t.elapsed());
        }
        if (all || o.mode == QLatin1String("single")) {
            t.start();
            auto sending = UploadService::instance().uploadFile(file, {});
            co_await sending;
            report("single", file.size, t.elapsed());
        }
        if (all || o.mode == QLatin1String("multipart") || o.mode == QLatin1String("download")) {
            t.start();
            auto sending = MultipartUploadService::instance().uploadLargeFile(file, QStringLiteral("application/octet-stream"), {});
            const MultipartUploadResult result = co_await sending;
            multipartKey = QStringLiteral("velmora/") + result.value("objectKey").toString();
            report("multipart", file.size, t.elapsed());
        }
        if ((all && local) || o.mode == QLatin1String("download")) {
            if (!local)
                throw velmora::Error(QStringLiteral("download needs the in-process backend (a registered device)"));
            // This computer as a device of the account, straight into the
            // child's database file.
            const QString uid = SupabaseService::instance().currentUser()->id();
            const QString row = QString::fromStdString(velmora::backend::randomUuid());
            const QString hw = QStringLiteral("hw-bench");
            {
                SQLite::Database db((dataDir + "/velmora.db").toStdString(), SQLite::OPEN_READWRITE);
                db.setBusyTimeout(5000);
                // The schema's defaults call these; the server defines them per connection.
                db.createFunction("now", 0, false, nullptr, [](sqlite3_context *c, int, sqlite3_value **) {
                    const QByteArray t = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8();
                    sqlite3_result_text(c, t.constData(), int(t.size()), SQLITE_TRANSIENT);
                });
                db.exec("CREATE TABLE IF NOT EXISTS devices (id uuid PRIMARY KEY, user_id uuid NOT NULL, device_id text NOT NULL, name text NOT NULL)");
                SQLite::Statement ins(db, "INSERT INTO devices (id, user_id, device_id, name) VALUES (?, ?, ?, 'Bench')");
                ins.bind(1, row.toStdString());
                ins.bind(2, uid.toStdString());
                ins.bind(3, hw.toStdString());
                ins.exec();
            }
            TransferService::setOriginDeviceIdSource([hw] { return fixedId(hw); });
            auto creating = TransferService::instance().createTransfer(file.size, QStringLiteral("file"), QStringLiteral("application/octet-stream"),
                                                                       {row}, std::nullopt, file.name, multipartKey);
            co_await creating;
            auto addressing = TransferService::instance().getDownloadUrl(multipartKey);
            const QString address = co_await addressing;
            velmora::http::Request get;
            get.url = QUrl(address);
            get.responseFile = scratch + "/downloaded";
            t.start();
            auto fetching = velmora::http::HttpClient::instance().send(get);
            const velmora::http::Response response = co_await fetching;
            const qint64 ms = t.elapsed();
            if (response.status != 200 || QFileInfo(get.responseFile).size() != file.size)
                throw velmora::Error(QStringLiteral("download answered %1").arg(response.status));
            report("download", file.size, ms);
        }
        co_return 0;
    } catch (const std::exception &e) {
        std::cerr << "bench_upload: " << e.what() << std::endl;
        co_return 1;
    }
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const QString value = QString::fromLocal8Bit(argv[i + 1]);
        if (flag == "--file")
            o.file = value;
        else if (flag == "--generate")
            o.generateMiB = value.toLongLong();
        else if (flag == "--url")
            o.url = value;
        else if (flag == "--key")
            o.key = value;
        else if (flag == "--mode")
            o.mode = value;
        else {
            std::cerr << "usage: bench_upload [--file PATH | --generate MiB] [--url URL --key KEY] [--mode single|multipart|download|curl|all]\n";
            return 2;
        }
    }
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return 1;
    const QString dataDir = scratch.filePath("backend");
    QDir().mkpath(dataDir);

    // The child is forked before anything of Qt starts.
    pid_t server = -1;
    QString email = QStringLiteral("bench-%1@example.com").arg(getpid());
    const bool local = o.url.isEmpty();
    if (local) {
        QString row, hw, unused;
        server = startBackend(dataDir.toStdString(), &o.url, &o.key, &row, &hw, &unused);
        if (server < 0) {
            std::cerr << "bench_upload: the backend did not start\n";
            return 1;
        }
    }
    qputenv("VELMORA_BACKEND_URL", o.url.toUtf8());
    qputenv("VELMORA_ANON_KEY", o.key.toUtf8());

    QCoreApplication app(argc, argv);
    if (o.file.isEmpty()) {
        o.file = scratch.filePath("generated.bin");
        if (!generate(o.file, o.generateMiB << 20)) {
            std::cerr << "bench_upload: cannot write " << o.file.toStdString() << '\n';
            return 1;
        }
    }
    int rc = 1;
    QTimer::singleShot(0, &app, [&] {
        auto runner = [&]() -> QCoro::Task<void> {
            rc = co_await run(o, email, scratch.path(), local, dataDir);
            app.quit();
        };
        runner();
    });
    app.exec();
    if (server > 0) {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
    }
    return rc;
}
