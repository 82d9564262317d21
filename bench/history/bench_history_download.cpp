// Downloads through the details dialog's own road (transfer lookup, storage
// key, download address, the body streamed into the save folder) against a
// local backend in a child process, next to the `curl -o` command fetching
// the same signed address in the same run. One JSON line per run: mode,
// bytes, seconds, MiB/s and the client's peak resident memory so far.
//
//   bench_history_download [--generate MiB] [--rounds R] [--files N --file-mib MiB] [--quick]
//
//   one        one file of --generate MiB (1024) with downloadFile
//   curl_one   `curl -o` of the same address
//   one_ratio  the medians of R rounds (5) of both, and one's against curl's
//   all        N files (8) of --file-mib MiB (128) with downloadAllFiles
//   curl_all   `curl -o` of the N addresses, one after another
//
// Both sides write to the same disk, so the page cache's write-back of one
// run slows the next: every timed run starts after sync(2), and the rounds
// alternate which side goes first.
//
// --quick: one round of a 4 MiB file, then two files of 2 MiB, without the
// syncs (a check that every step still runs; its figures mean nothing).

#include "app/services/file_service.h"
#include "app/services/multipart_upload_service.h"
#include "app/services/supabase_service.h"
#include "app/services/supabase_service_options.h"
#include "platform/backend/supabase_client.h"
#include "app/services/transfer_service.h"
#include "app/services/upload_service.h"
#include "app/ui/screens/history/transaction_details_dialog.h"
#include "bench_client.h"
#include "db/database.h"
#include "platform/backend/secret_store.h"
#include "db/sql_values.h"
#include "server/server.h"

#include <QCoreApplication>
#include <QCoro/QCoroProcess>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <iostream>
#include <unistd.h>

using namespace velmora::app;

using velmora::bench::fixedId;
using velmora::bench::registerDevice;
using velmora::bench::sameBytes;
using velmora::bench::startBackend;

namespace {

// The sizes and counts of a run. --quick replaces all five fields at once (a 4 MiB file, one
// round, two files of 2 MiB, no syncs). Each other flag sets one field, raised to at least 1.
struct Options {
    qint64 oneMiB = 1024;
    int rounds = 5;
    int files = 8;
    qint64 fileMiB = 128;
    bool settle = true;   // sync(2) before each timed run
};

// Writes out the dirty page cache before a timer starts, so the previous run's write-back does not
// land inside the next measurement. With settle off, as in --quick, nothing is flushed.
void settle(const Options &o)
{
    if (o.settle)
        ::sync();
}

// Prints one JSON line and answers the rate, which the one-file rounds collect for the ratio line.
double report(const char *mode, qint64 bytes, qint64 ms)
{
    // The time is floored at one millisecond so a 0 ms run cannot divide by zero: 4 MiB measured
    // at 0 ms gives 4 / 0.001 = 4000 MiB/s.
    const double seconds = std::max(0.001, ms / 1000.0);
    const double rate = bytes / 1048576.0 / seconds;
    const QJsonObject line{{"mode", mode}, {"bytes", bytes}, {"seconds", seconds}, {"mib_per_s", rate},
                           {"client_peak_rss_mib", velmora::bench::peakRssMiB()}};
    std::cout << QJsonDocument(line).toJson(QJsonDocument::Compact).toStdString() << std::endl;
    return rate;
}

// Answers the upper middle value after sorting, with no averaging for an even count: rates 10, 20,
// 30 and 40 give 30. An empty list gives 0.
double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

void reportRatio(const QList<double> &ours, const QList<double> &curl)
{
    const double a = median(ours), b = median(curl);
    // The ratio is 0 when curl's median is 0, which includes the case where curl has no rounds.
    const QJsonObject line{{"mode", "one_ratio"}, {"rounds", ours.size()}, {"median_mib_per_s", a}, {"curl_median_mib_per_s", b},
                           {"ratio", b > 0 ? a / b : 0}};
    std::cout << QJsonDocument(line).toJson(QJsonDocument::Compact).toStdString() << std::endl;
}

// Uploads the files and makes one transfer of them; answers its id and keys.
QCoro::Task<QString> makeTransfer(QStringList paths, QStringList names, QString device, QStringList *keys)
{
    // The files go up one after another as multipart uploads. Their keys are appended in the order
    // of paths, so keys[i] later addresses paths[i].
    qint64 total = 0;
    for (int i = 0; i < paths.size(); ++i) {
        const qint64 size = QFileInfo(paths[i]).size();
        auto sending = MultipartUploadService::instance().uploadLargeFile(PickedFile{paths[i], names[i], size, std::nullopt},
                                                                         QStringLiteral("application/octet-stream"), {});
        const MultipartUploadResult result = co_await sending;
        // The velmora/ prefix is added to the object key before it is stored in the transfer and
        // before it is used for download addresses.
        keys->append(QStringLiteral("velmora/") + result.objectKey);
        total += size;
    }
    // One transfer goes to the single device, carrying the summed size, the names joined by " | "
    // and the keys joined by commas.
    auto creating = TransferService::instance().createTransfer(total, QStringLiteral("file"), QStringLiteral("application/octet-stream"), {device},
                                                               std::nullopt, names.join(QStringLiteral(" | ")), keys->join(','));
    const QJsonObject answer = co_await creating;
    co_return answer.value("transfer_id").toString();
}

QCoro::Task<void> curlInto(QString url, QString path)
{
    QProcess curl;
    curl.start(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-o"), path, url});
    // Waits with no time limit. A crash or a non-zero exit becomes an exception carrying curl's
    // stderr, and that ends the section that called it.
    co_await qCoro(curl).waitForFinished(-1);
    if (curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0)
        throw velmora::Error(QStringLiteral("curl failed: ") + QString::fromLocal8Bit(curl.readAllStandardError()));
}

void failed(const char *mode, const std::exception &e)
{
    std::cerr << "bench_history_download: " << mode << ": " << e.what() << std::endl;
}

// A sign-in failure ends the run at once. A failure in either timed section is printed and sets rc
// to 1, but the other section still runs.
QCoro::Task<int> run(Options o, QString email, QString scratch, QString dataDir)
{
    int rc = 0;
    QString device;
    try {
        SupabaseServiceOptions service;
        service.secretStore = std::make_shared<velmora::backend::FileSecretStore>(scratch + "/secrets.ini");
        service.autoRefreshToken = false;
        SupabaseService::instance().configure(service);
        co_await SupabaseService::instance().initialize();
        auto &auth = SupabaseService::instance().client().auth();
        co_await auth.signUp(email, QStringLiteral("correct-horse-1"));
        // When sign-up leaves no current user, a password sign-in with the same credentials is
        // tried. If there is still no user, the run stops.
        if (!SupabaseService::instance().currentUser())
            co_await auth.signInWithPassword(email, QStringLiteral("correct-horse-1"));
        if (!SupabaseService::instance().currentUser())
            throw velmora::Error(QStringLiteral("not signed in"));
        const QString hw = QStringLiteral("hw-bench");
        device = registerDevice(dataDir, SupabaseService::instance().currentUser()->id(), hw);
        // From here on, transfers made by this client carry fixedId of the same hardware id that
        // was registered just above.
        TransferService::setOriginDeviceIdSource([hw] { return fixedId(hw); });
    } catch (const std::exception &e) {
        failed("sign-in", e);
        co_return 1;
    }
    const QString downloads = scratch + "/Downloads";
    // Downloads go under the scratch folder instead of the user's. The multi-file check reads the
    // saved files from its velmora subfolder.
    FileService::instance().setDownloadsLookup([downloads] { return std::optional<QString>(downloads); });
    const QString folder = downloads + "/velmora";
    QElapsedTimer t;

    // One large file.
    try {
        const QString source = scratch + "/one.bin";
        if (!velmora::bench::generateFile(source, o.oneMiB << 20, 1))
            throw velmora::Error(QStringLiteral("cannot write ") + source);
        QStringList keys;
        auto making = makeTransfer({source}, {QStringLiteral("one.bin")}, device, &keys);
        const QString id = co_await making;
        TransactionView entry;
        entry.id = id;
        entry.content_lines = QStringList{"one.bin"};
        // The dialog's state is used with no window, built from an entry that has only the
        // transfer id and the file names set.
        TransactionDetailsDialogState state(entry, nullptr);
        QList<double> ours, curls;
        for (int round = 0; round < o.rounds; ++round) {
            for (int side = 0; side < 2; ++side) {
                settle(o);
                // (side + round) % 2 alternates which side goes first. Round 0 runs ours then
                // curl, round 1 runs curl then ours, and so on, so each side gets exactly one run
                // per round.
                if ((side + round) % 2 == 0) {
                    t.start();
                    auto downloading = state.downloadFile(QStringLiteral("one.bin"), 0);
                    const std::optional<QString> path = co_await downloading;
                    const qint64 ms = t.elapsed();
                    // A missing path or differing bytes throws. The lines already printed stay,
                    // but the ratio line and the removal of the source are skipped.
                    if (!path || !sameBytes(*path, source))
                        throw velmora::Error(QStringLiteral("the downloaded file differs"));
                    ours.append(report("one", o.oneMiB << 20, ms));
                    // Each downloaded copy is removed before the next timed run.
                    QFile::remove(*path);
                } else {
                    // The address is part of the client's road, not of curl's.
                    auto addressing = TransferService::instance().getDownloadUrl(keys[0]);
                    const QString url = co_await addressing;
                    t.start();
                    auto curling = curlInto(url, scratch + "/curl-one.bin");
                    co_await curling;
                    // The timed span holds only curl's transfer, because the address was fetched
                    // before t.start().
                    curls.append(report("curl_one", o.oneMiB << 20, t.elapsed()));
                    QFile::remove(scratch + "/curl-one.bin");
                }
            }
        }
        reportRatio(ours, curls);
        QFile::remove(source);
    } catch (const std::exception &e) {
        failed("one", e);
        rc = 1;
    }

    // Several files at once.
    try {
        QStringList paths, names;
        for (int i = 0; i < o.files; ++i) {
            paths.append(scratch + QStringLiteral("/part-%1.bin").arg(i));
            names.append(QStringLiteral("part-%1.bin").arg(i));
            // Every source is written before any upload begins. A failed write stops this section.
            if (!velmora::bench::generateFile(paths.last(), o.fileMiB << 20, unsigned(i + 2)))
                throw velmora::Error(QStringLiteral("cannot write ") + paths.last());
        }
        QStringList keys;
        auto making = makeTransfer(paths, names, device, &keys);
        const QString id = co_await making;
        TransactionView entry;
        entry.id = id;
        entry.content_lines = names;
        TransactionDetailsDialogState state(entry, nullptr);
        settle(o);
        t.start();
        // The state's own file items are handed back to it, so one call downloads all of them.
        auto downloading = state.downloadAllFiles(state.fileItems());
        co_await downloading;
        const qint64 ms = t.elapsed();
        // The comparison runs after the time was taken, so it is not counted in the rate.
        for (int i = 0; i < o.files; ++i)
            if (!sameBytes(QDir(folder).filePath(names[i]), paths[i]))
                throw velmora::Error(QStringLiteral("downloaded ") + names[i] + QStringLiteral(" differs"));
        // With the defaults this reports 8 × 128 MiB = 1024 MiB, which is 1073741824 bytes.
        report("all", qint64(o.files) * (o.fileMiB << 20), ms);

        settle(o);
        t.start();
        // Unlike curl_one, this timed span includes each getDownloadUrl call, and the N fetches
        // run strictly one after another.
        for (int i = 0; i < o.files; ++i) {
            auto addressing = TransferService::instance().getDownloadUrl(keys[i]);
            const QString url = co_await addressing;
            auto curling = curlInto(url, scratch + QStringLiteral("/curl-%1.bin").arg(i));
            co_await curling;
        }
        report("curl_all", qint64(o.files) * (o.fileMiB << 20), t.elapsed());
    } catch (const std::exception &e) {
        failed("all", e);
        rc = 1;
    }
    co_return rc;
}

// Stores run's result where main reads it, then quits the loop so app.exec() returns. main starts
// it from a zero-time timer, so it runs inside the event loop.
QCoro::Task<void> drive(Options o, QString email, QString scratch, QString dataDir, int *rc)
{
    *rc = co_await run(o, std::move(email), std::move(scratch), std::move(dataDir));
    QCoreApplication::quit();
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    // Flags apply in order. For example, "--quick --rounds 3" gives a 4 MiB file with 3 rounds,
    // while "--rounds 3 --quick" resets rounds to 1.
    for (int i = 1; i < argc; ++i) {
        const QByteArray flag = argv[i];
        if (flag == "--quick") {
            o = Options{4, 1, 2, 2, false};
            continue;
        }
        const bool known = flag == "--generate" || flag == "--rounds" || flag == "--files" || flag == "--file-mib";
        // An unknown flag, or a known one with no value after it, prints the usage and exits with
        // status 2.
        if (!known || i + 1 >= argc) {
            std::cerr << "usage: bench_history_download [--generate MiB] [--rounds R] [--files N --file-mib MiB] [--quick]\n";
            return 2;
        }
        // A value that is not a number reads as 0, which the clamps below raise to 1.
        const qint64 value = QByteArray(argv[++i]).toLongLong();
        if (flag == "--generate")
            o.oneMiB = std::max<qint64>(1, value);
        else if (flag == "--rounds")
            o.rounds = int(std::max<qint64>(1, value));
        else if (flag == "--files")
            o.files = int(std::max<qint64>(1, value));
        else
            o.fileMiB = std::max<qint64>(1, value);
    }
    // Holds the backend's data, the secrets, the generated sources and the downloads. The folder
    // is removed when main returns.
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return 1;
    const QString dataDir = scratch.filePath("backend");
    QDir().mkpath(dataDir);
    // The backend runs in a child process that is started before the application object exists.
    velmora::bench::ChildServer server;
    QString url, key;
    if (!startBackend(server, dataDir.toStdString(), &url, &key)) {
        std::cerr << "bench_history_download: the backend did not start\n";
        return 1;
    }
    // The backend's address and key are put in the environment before any service is configured.
    qputenv("VELMORA_BACKEND_URL", url.toUtf8());
    qputenv("VELMORA_ANON_KEY", key.toUtf8());
    // Stays 1 if the loop ends before drive stores a result.
    int rc = 1;
    {
        // The application lives in its own scope, so it is destroyed before server.stop() runs.
        QCoreApplication app(argc, argv);
        const QString email = QStringLiteral("bench-history-%1@example.com").arg(getpid());
        QTimer::singleShot(0, &app, [&] { drive(o, email, scratch.path(), dataDir, &rc); });
        app.exec();
    }
    server.stop();
    return rc;
}
