// Uploads through the client's own services against a local backend, one
// JSON line per run: mode, bytes, seconds, MiB/s and the client's peak
// resident memory so far.
//
//   bench_upload [--file PATH | --generate MiB] [--url URL --key ANON_KEY]
//                [--mode single|multipart|download|curl|all] [--rounds N] [--quick]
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
//
// --rounds N: N rounds of curl, single and multipart (in that order, then the
// other way round, and so on), each upload's stored body deleted right after
// it (bench backend only), then a summary line with the median seconds of
// each and the median, lowest and highest per-round ratio of multipart to
// single and of single to curl.
//
// --quick: a generated 8 MiB file, every mode once and one round (a check
// that every step still runs; the figures mean nothing).

#include "app/services/multipart_upload_service.h"
#include "app/services/supabase_service.h"
#include "app/services/supabase_service_options.h"
#include "platform/backend/supabase_client.h"
#include "app/services/transfer_service.h"
#include "app/services/upload_service.h"

#include "bench_client.h"

#include "platform/backend/secret_store.h"
#include "platform/http/http_client.h"
#include "db/database.h"
#include "db/sql_values.h"
#include "server/server.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

#include <SQLiteCpp/Statement.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <unistd.h>
#include <vector>

using namespace velmora::app;

using velmora::bench::fixedId;
using velmora::bench::registerDevice;
using velmora::bench::sameBytes;
using velmora::bench::startBackend;

namespace {

struct Options {
    QString file;
    qint64 generateMiB = 1024;
    QString url;
    QString key;
    QString mode = QStringLiteral("all");
    int rounds = 0;
};

void report(const char *mode, qint64 bytes, qint64 ms)
{
    const double seconds = std::max(0.001, ms / 1000.0);
    const QJsonObject line{{"mode", mode},
                           {"bytes", bytes},
                           {"seconds", seconds},
                           {"mib_per_s", bytes / 1048576.0 / seconds},
                           {"client_peak_rss_mib", velmora::bench::peakRssMiB()}};
    std::cout << QJsonDocument(line).toJson(QJsonDocument::Compact).toStdString() << std::endl;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The median, lowest and highest of per-round ratios.
QJsonObject spread(const std::vector<double> &ratios)
{
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    return {{"median", median(ratios)}, {"min", lo == ratios.end() ? 0 : *lo}, {"max", hi == ratios.end() ? 0 : *hi}};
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

void failed(const char *mode, const std::exception &e)
{
    std::cerr << "bench_upload: " << mode << ": " << e.what() << std::endl;
}

// The yardstick: the address is signed before the clock starts.
QCoro::Task<qint64> timedCurl(PickedFile file)
{
    auto signing = UploadService::instance().getSignedUploadUrl(QStringLiteral("curl-") + file.name, QStringLiteral("application/octet-stream"));
    const UploadService::SignedUpload signedUpload = co_await signing;
    QElapsedTimer t;
    t.start();
    const long status = curlPut(signedUpload.signed_url, file.path, file.size);
    if (status / 100 != 2)
        throw velmora::Error(QStringLiteral("plain PUT answered %1").arg(status));
    co_return t.elapsed();
}

QCoro::Task<qint64> timedSingle(PickedFile file)
{
    QElapsedTimer t;
    t.start();
    auto sending = UploadService::instance().uploadFile(file, {});
    co_await sending;
    co_return t.elapsed();
}

// The multipart upload; its object's key (with "velmora/") in `key`.
QCoro::Task<qint64> timedMultipart(PickedFile file, QString *key)
{
    QElapsedTimer t;
    t.start();
    auto sending = MultipartUploadService::instance().uploadLargeFile(file, QStringLiteral("application/octet-stream"), {});
    const MultipartUploadResult result = co_await sending;
    const qint64 ms = t.elapsed();
    *key = QStringLiteral("velmora/") + result.objectKey;
    co_return ms;
}

// The summary line of the rounds (made outside the coroutine: GCC 12
// miscompiles braced lists of string literals inside coroutines).
void reportRounds(int rounds, qint64 bytes, const std::vector<double> (&seconds)[3], const std::vector<double> &multipartOverSingle,
                  const std::vector<double> &singleOverCurl)
{
    const QJsonObject line{{"mode", "rounds"},
                           {"rounds", rounds},
                           {"bytes", bytes},
                           {"median_seconds", QJsonObject{{"curl", median(seconds[0])}, {"single", median(seconds[1])}, {"multipart", median(seconds[2])}}},
                           {"multipart_over_single", spread(multipartOverSingle)},
                           {"single_over_curl", spread(singleOverCurl)}};
    std::cout << QJsonDocument(line).toJson(QJsonDocument::Compact).toStdString() << std::endl;
}

// The rounds: curl, single and multipart, then the other way round, so that
// multipart goes after single in one round and before it in the next.
QCoro::Task<int> runRounds(PickedFile file, int rounds, bool local, QString dataDir)
{
    static const char *const kinds[] = {"curl", "single", "multipart"};
    std::vector<double> seconds[3];
    std::vector<double> multipartOverSingle, singleOverCurl;
    for (int round = 0; round < rounds; ++round) {
        double took[3] = {0, 0, 0};
        for (int step = 0; step < 3; ++step) {
            const int kind = round % 2 ? 2 - step : step;
            try {
                qint64 ms = 0;
                QString key;
                if (kind == 0) {
                    auto running = timedCurl(file);
                    ms = co_await running;
                } else if (kind == 1) {
                    auto running = timedSingle(file);
                    ms = co_await running;
                } else {
                    auto running = timedMultipart(file, &key);
                    ms = co_await running;
                }
                report(kinds[kind], file.size, ms);
                took[kind] = std::max<qint64>(1, ms) / 1000.0;
                seconds[kind].push_back(took[kind]);
            } catch (const std::exception &e) {
                failed(kinds[kind], e);
                co_return 1;
            }
            // Every upload writes into memory the one before gave back.
            if (local)
                velmora::bench::deleteStoredBodies(dataDir);
        }
        multipartOverSingle.push_back(took[2] / took[1]);
        singleOverCurl.push_back(took[1] / took[0]);
    }
    reportRounds(rounds, file.size, seconds, multipartOverSingle, singleOverCurl);
    co_return 0;
}

// Every mode asked for runs and prints its line; a failed mode is reported on
// stderr and makes the answer 1, the others still run.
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
        if (!SupabaseService::instance().currentUser())
            throw velmora::Error(QStringLiteral("not signed in"));
    } catch (const std::exception &e) {
        failed("sign-in", e);
        co_return 1;
    }

    const QFileInfo info(o.file);
    const PickedFile file{info.absoluteFilePath(), info.fileName(), info.size(), std::nullopt};
    const bool all = o.mode == QLatin1String("all");
    QString multipartKey;
    int rc = 0;

    if (all || o.mode == QLatin1String("curl")) {
        try {
            auto running = timedCurl(file);
            const qint64 ms = co_await running;
            report("curl", file.size, ms);
        } catch (const std::exception &e) {
            failed("curl", e);
            rc = 1;
        }
    }
    if (all || o.mode == QLatin1String("single")) {
        try {
            auto running = timedSingle(file);
            const qint64 ms = co_await running;
            report("single", file.size, ms);
        } catch (const std::exception &e) {
            failed("single", e);
            rc = 1;
        }
    }
    if (all || o.mode == QLatin1String("multipart") || o.mode == QLatin1String("download")) {
        try {
            auto running = timedMultipart(file, &multipartKey);
            const qint64 ms = co_await running;
            report("multipart", file.size, ms);
        } catch (const std::exception &e) {
            failed("multipart", e);
            rc = 1;
        }
    }
    if ((all && local) || o.mode == QLatin1String("download")) {
        try {
            if (!local)
                throw velmora::Error(QStringLiteral("download needs the backend of the bench (a registered device)"));
            if (multipartKey.isEmpty())
                throw velmora::Error(QStringLiteral("no uploaded object to download"));
            const QString hw = QStringLiteral("hw-bench");
            const QString row = registerDevice(dataDir, SupabaseService::instance().currentUser()->id(), hw);
            TransferService::setOriginDeviceIdSource([hw] { return fixedId(hw); });
            auto creating = TransferService::instance().createTransfer(file.size, QStringLiteral("file"), QStringLiteral("application/octet-stream"),
                                                                       {row}, std::nullopt, file.name, multipartKey);
            co_await creating;
            auto addressing = TransferService::instance().getDownloadUrl(multipartKey);
            const QString address = co_await addressing;
            velmora::http::Request get;
            get.url = QUrl(address);
            get.responseFile = scratch + "/downloaded";
            QElapsedTimer t;
            t.start();
            auto fetching = velmora::http::HttpClient::instance().send(get);
            const velmora::http::Response response = co_await fetching;
            const qint64 ms = t.elapsed();
            if (response.status != 200 || QFileInfo(get.responseFile).size() != file.size)
                throw velmora::Error(QStringLiteral("download answered %1 with %2 bytes").arg(response.status).arg(QFileInfo(get.responseFile).size()));
            if (!sameBytes(file.path, get.responseFile))
                throw velmora::Error(QStringLiteral("downloaded bytes differ from the file"));
            report("download", file.size, ms);
            QFile::remove(get.responseFile);
        } catch (const std::exception &e) {
            failed("download", e);
            rc = 1;
        }
    }
    if (o.rounds > 0) {
        auto rounds = runRounds(file, o.rounds, local, dataDir);
        const int roundsFailed = co_await rounds;
        if (roundsFailed != 0)
            rc = 1;
    }
    co_return rc;
}

// A free coroutine: its arguments live in its own frame (a capturing lambda
// coroutine would read its captures through a closure gone at the first
// suspension).
QCoro::Task<void> drive(Options o, QString email, QString scratch, bool local, QString dataDir, int *rc)
{
    *rc = co_await run(std::move(o), std::move(email), std::move(scratch), local, std::move(dataDir));
    QCoreApplication::quit();
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    const char *usage = "usage: bench_upload [--file PATH | --generate MiB] [--url URL --key KEY] [--mode single|multipart|download|curl|all]"
                        " [--rounds N] [--quick]\n";
    bool modeGiven = false;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--quick") {
            quick = true;
            o.generateMiB = 8;
            o.rounds = 1;
            continue;
        }
        if (i + 1 >= argc) {
            std::cerr << usage;
            return 2;
        }
        const QString value = QString::fromLocal8Bit(argv[++i]);
        if (flag == "--file")
            o.file = value;
        else if (flag == "--generate")
            o.generateMiB = value.toLongLong();
        else if (flag == "--url")
            o.url = value;
        else if (flag == "--key")
            o.key = value;
        else if (flag == "--mode")
            o.mode = value, modeGiven = true;
        else if (flag == "--rounds")
            o.rounds = value.toInt();
        else {
            std::cerr << usage;
            return 2;
        }
    }
    // Rounds alone run only the rounds.
    if (o.rounds > 0 && !modeGiven && !quick)
        o.mode = QStringLiteral("none");
    static const QStringList modes{"all", "curl", "single", "multipart", "download", "none"};
    if (!modes.contains(o.mode) || o.generateMiB <= 0 || o.rounds < 0 || o.url.isEmpty() != o.key.isEmpty()) {
        std::cerr << usage;
        return 2;
    }
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return 1;
    const QString dataDir = scratch.filePath("backend");
    QDir().mkpath(dataDir);

    // Stopped when this scope ends, and on the usual ending signals.
    velmora::bench::ChildServer server;
    const QString email = QStringLiteral("bench-%1@example.com").arg(getpid());
    const bool local = o.url.isEmpty();
    if (local && !startBackend(server, dataDir.toStdString(), &o.url, &o.key)) {
        std::cerr << "bench_upload: the backend did not start\n";
        return 1;
    }
    qputenv("VELMORA_BACKEND_URL", o.url.toUtf8());
    qputenv("VELMORA_ANON_KEY", o.key.toUtf8());

    int rc = 1;
    {
        QCoreApplication app(argc, argv);
        if (o.file.isEmpty()) {
            o.file = scratch.filePath("generated.bin");
            if (!velmora::bench::generateFile(o.file, o.generateMiB << 20)) {
                std::cerr << "bench_upload: cannot write " << o.file.toStdString() << '\n';
                return 1;
            }
        }
        QTimer::singleShot(0, &app, [&] { drive(o, email, scratch.path(), local, dataDir, &rc); });
        app.exec();
    }
    server.stop();
    return rc;
}
