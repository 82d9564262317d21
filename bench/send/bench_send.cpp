// bench_send: the send page's send path against a local backend in a child
// process. One JSON line per run, then a summary line:
//
//   engine   MultipartUploadService::uploadLargeFile of the 1 GiB file (the
//            yardstick: the engine's own multipart upload in this run): the
//            whole call's rate and the last rate the engine reported
//   send     SendService::sendFiles of the 1 GiB and the 200 MiB file to one
//            device, the upload modal view redrawn at every progress report
//            as the page does; the rate the modal showed last for each file,
//            the end-to-end rate, the client's peak RSS and the longest gap
//            of a 10 ms timer on the UI loop (and of the same timer on the
//            idle loop for 2 s before: what the machine itself adds)
//   summary  the ratios the targets are stated in: the modal's rate against
//            the engine's reported one, the end-to-end rate against the
//            engine's whole call (within 10 %), peak RSS (below 150 MiB),
//            longest UI gap (below 50 ms)
//
// Every timed part starts after sync(2), so the files just written do not
// slow it.
//
//   bench_send [--big MiB] [--small MiB]      (defaults 1024 and 200)

#include "bench_client.h"

#include "app/services/multipart_upload_service.h"
#include "app/services/send_service.h"
#include "app/services/supabase_service.h"
#include "app/services/transfer_service.h"
#include "app/ui/screens/send/send_widgets.h"
#include "platform/backend/secret_store.h"
#include "platform/core/error.h"

#include <QApplication>
#include <QCoro/QCoroSignal>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

#include <iostream>
#include <unistd.h>

using namespace velmora::app;

namespace {

void print(const QJsonObject &line) { std::cout << QJsonDocument(line).toJson(QJsonDocument::Compact).toStdString() << std::endl; }

double mibps(qint64 bytes, qint64 ms) { return ms > 0 ? bytes / 1048576.0 / (ms / 1000.0) : 0; }

// The lines are made outside the coroutine (GCC 12 miscompiles braced lists
// of string literals inside coroutines).
void printEngine(qint64 bytes, qint64 ms, double rate, double reported)
{
    print({{"mode", "engine"}, {"bytes", bytes}, {"seconds", ms / 1000.0}, {"mib_s", rate}, {"reported_mib_s", reported}});
}

void printSend(qint64 bytes, qint64 ms, double endToEnd, const QList<double> &shown, double rss, double gapMs, double gapEndedMs,
               double idleGapMs)
{
    print({{"mode", "send"}, {"bytes", bytes}, {"seconds", ms / 1000.0}, {"end_to_end_mib_s", endToEnd},
           {"modal_mib_s_file1", shown[0]}, {"modal_mib_s_file2", shown[1]},
           {"client_peak_rss_mib", rss}, {"longest_ui_gap_ms", gapMs}, {"longest_ui_gap_ended_at_ms", gapEndedMs},
           {"idle_longest_ui_gap_ms", idleGapMs}});
}

// The modal shows the rate the engine reports while a file's parts go up
// (bytes of finished parts over the time since the first part started; the
// opening and the server's joining of the parts are not in it), so it is set
// against the rate the engine reported for the same file; the end-to-end
// rate against the engine's whole call.
void printSummary(double shownRate, double engineReported, double endToEnd, double engineRate, double rss, double gapMs)
{
    print({{"mode", "summary"},
           {"modal_vs_engine_reported", shownRate / engineReported},
           {"end_to_end_vs_engine", endToEnd / engineRate},
           {"within_10_percent", std::abs(shownRate / engineReported - 1) <= 0.1 && std::abs(endToEnd / engineRate - 1) <= 0.1},
           {"rss_below_150_mib", rss < 150},
           {"ui_gap_below_50_ms", gapMs < 50}});
}

// The longest gap between two ticks of a 10 ms timer while it runs.
class StallMeter : public QObject {
public:
    StallMeter()
    {
        m_timer.setInterval(10);
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            if (m_last >= 0 && (now - m_last) / 1e6 > m_longestMs) {
                m_longestMs = (now - m_last) / 1e6;
                m_longestEndedMs = now / 1e6;
            }
            m_last = now;
        });
        m_clock.start();
        m_timer.start();
    }
    double longestMs() const { return m_longestMs; }
    // When the longest gap ended, in ms since the meter started.
    double longestEndedMs() const { return m_longestEndedMs; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = -1;
    double m_longestMs = 0;
    double m_longestEndedMs = 0;
};

QCoro::Task<int> run(QString dataDir, QString bigPath, QString smallPath)
{
    const QString email = QStringLiteral("bench-send-%1@example.com").arg(getpid());
    QString target;
    try {
        SupabaseServiceOptions service;
        service.secretStore = std::make_shared<velmora::backend::FileSecretStore>(dataDir + "/../secrets.ini");
        service.autoRefreshToken = false;
        SupabaseService::instance().configure(service);
        co_await SupabaseService::instance().initialize();
        auto signingUp = SupabaseService::instance().client().auth().signUp(email, QStringLiteral("correct-horse-1"));
        co_await signingUp;
        const QString userId = SupabaseService::instance().currentUser()->id();
        // This computer and the target, both devices of the account (a
        // transfer's origin must be one of them).
        velmora::bench::registerDevice(dataDir, userId, QStringLiteral("bench-origin"));
        target = velmora::bench::registerDevice(dataDir, userId, QStringLiteral("bench-target"));
        TransferService::setOriginDeviceIdSource([] { return velmora::bench::fixedId(QStringLiteral("bench-origin")); });
    } catch (const std::exception &e) {
        std::cerr << "bench_send: sign-in: " << e.what() << std::endl;
        co_return 1;
    }

    const QFileInfo big(bigPath), small(smallPath);
    const PickedFile bigFile{big.absoluteFilePath(), big.fileName(), big.size(), std::nullopt};
    const PickedFile smallFile{small.absoluteFilePath(), small.fileName(), small.size(), std::nullopt};
    QElapsedTimer t;

    // The yardstick: the engine's own multipart upload of the big file.
    double engineRate = 0, engineReported = 0;
    try {
        ::sync();   // the files just written must not slow the timed part
        t.start();
        auto upload = MultipartUploadService::instance().uploadLargeFile(bigFile, QStringLiteral("application/octet-stream"),
                                                                         [&engineReported](double, double speed) { engineReported = speed; });
        co_await upload;
        engineRate = mibps(bigFile.size, t.elapsed());
        printEngine(bigFile.size, t.elapsed(), engineRate, engineReported);
    } catch (const std::exception &e) {
        std::cerr << "bench_send: engine: " << e.what() << std::endl;
        co_return 1;
    }

    // The send path with the modal redrawn at each report.
    UploadModalView modal;
    modal.resize(520, 640);
    modal.show();
    UploadModalSnapshot snap;
    snap.fileNames = {bigFile.name, smallFile.name};
    snap.targetCount = 1;
    // Drawn once before the meters start, as the page has drawn its fonts and
    // icons long before a send.
    snap.currentFileNumber = 1;
    snap.totalFileCount = 2;
    modal.refresh(snap);
    modal.repaint();
    QList<double> shownRates{0, 0};
    int current = 0;
    ::sync();   // before the meters start: it blocks the loop
    // The machine's own share: the longest gap of the idle loop for 2 s.
    double idleGap = 0;
    {
        StallMeter idle;
        QTimer wait;
        wait.setSingleShot(true);
        wait.start(2000);
        co_await qCoro(&wait, &QTimer::timeout);
        idleGap = idle.longestMs();
    }
    StallMeter stalls;
    try {
        t.start();
        auto onFile = [&](int k, int n) {
            current = k;
            snap.currentFileNumber = k;
            snap.totalFileCount = n;
            snap.progress = 0;
            snap.speed = 0;
            modal.refresh(snap);
        };
        auto onProgress = [&](double fraction, double speed) {
            snap.progress = fraction;
            snap.speed = speed;
            modal.refresh(snap);
            if (current >= 1)
                shownRates[current - 1] = speed;
        };
        const QList<PickedFile> files{bigFile, smallFile};
        const QStringList targets{target};
        auto send = SendService::instance().sendFiles(files, targets, QStringLiteral("bench"), onFile, onProgress);
        co_await send;
    } catch (const std::exception &e) {
        std::cerr << "bench_send: send: " << e.what() << std::endl;
        co_return 1;
    }
    const qint64 ms = t.elapsed();
    const qint64 total = bigFile.size + smallFile.size;
    const double endToEnd = mibps(total, ms);
    const double rss = velmora::bench::peakRssMiB();
    printSend(total, ms, endToEnd, shownRates, rss, stalls.longestMs(), stalls.longestEndedMs(), idleGap);
    printSummary(shownRates[0], engineReported, endToEnd, engineRate, rss, stalls.longestMs());
    co_return 0;
}

} // namespace

int main(int argc, char **argv)
{
    qint64 bigMiB = 1024, smallMiB = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--big")
            bigMiB = std::atoll(argv[i + 1]);
        else if (flag == "--small")
            smallMiB = std::atoll(argv[i + 1]);
    }
    QTemporaryDir scratch;
    const QString dataDir = scratch.filePath("data");

    // The backend in a child process, forked before anything of Qt starts.
    velmora::bench::ChildServer server;
    QString url, key;
    if (!velmora::bench::startBackend(server, dataDir.toStdString(), &url, &key)) {
        std::cerr << "bench_send: the backend did not start\n";
        return 1;
    }
    qputenv("VELMORA_BACKEND_URL", url.toUtf8());
    qputenv("VELMORA_ANON_KEY", key.toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    int rc = 1;
    {
        QApplication app(argc, argv);
        const QString bigPath = scratch.filePath("big.bin"), smallPath = scratch.filePath("small.bin");
        if (!velmora::bench::generateFile(bigPath, bigMiB << 20) || !velmora::bench::generateFile(smallPath, smallMiB << 20, 1)) {
            std::cerr << "bench_send: cannot write the files\n";
            return 1;
        }
        QTimer::singleShot(0, &app, [&] {
            auto task = [](QString d, QString b, QString s, int *out) -> QCoro::Task<void> {
                *out = co_await run(d, b, s);
                QCoreApplication::quit();
            }(dataDir, bigPath, smallPath, &rc);
            Q_UNUSED(task);
        });
        app.exec();
    }
    server.stop();
    return rc;
}
