// bench_send: the send page's send path against a local backend in a child
// process. One JSON line per run, then a summary line:
//
//   engine   MultipartUploadService::uploadLargeFile of the 1 GiB file (the
//            yardstick: the engine's own multipart upload in this run): the
//            whole call's rate and the last rate the engine reported; then
//            of the 200 MiB file right after, and the rate of both calls
//            together (the same bytes in the same files as the send)
//   send     SendService::sendFiles of the 1 GiB and the 200 MiB file to one
//            device, the upload modal view redrawn at every progress report
//            as the page does; the rate the modal showed last for each file,
//            the end-to-end rate, the client's peak RSS and the longest gap
//            of a 10 ms timer on the UI loop (and of the same timer on the
//            idle loop for 2 s before: what the machine itself adds)
//   summary  the ratios the targets are stated in: the modal's rate against
//            the engine's reported one, the end-to-end rate against the
//            engine's whole call (within 10 %), peak RSS (below 150 MiB),
//            longest UI gap (below 50 ms); and the end-to-end rate against
//            the engine's two calls for the same two files
//
// Every timed part starts from the same state: after an untimed upload of
// both files (connections, backend and page cache as warm for the first
// timed part as for the second), the bodies stored so far deleted, so the
// memory their page cache held is free again, sync(2), so nothing written
// before slows it, and 2 s on the idle loop. Without that the part run
// second writes into memory the first one has taken, which on a machine
// whose spare memory is slow to hand out (a virtual machine that gives free
// pages back to its host) costs it far more kernel time than the first,
// whichever of the two that is.
//
//   bench_send [--big MiB] [--small MiB] [--send-first] [--quick]
//              (defaults 1024 and 200; the engine runs first unless told)
//
// --quick: files of 8 and 2 MiB, no sync and no idle wait (a check that
// every step still runs; its figures and the summary's verdicts mean nothing).

#include "bench_client.h"

#include "app/services/multipart_upload_service.h"
#include "app/services/send_service.h"
#include "app/services/supabase_service.h"
#include "app/services/supabase_service_options.h"
#include "platform/backend/supabase_client.h"
#include "app/services/transfer_service.h"
#include "app/ui/screens/send/send_widgets.h"
#include "platform/backend/secret_store.h"
#include "platform/core/error.h"

#include <QApplication>
#include <QCoro/QCoroSignal>
#include <QDir>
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
void printEngine(qint64 bytes, qint64 ms, double rate, double reported, qint64 bothBytes, qint64 bothMs, double bothRate)
{
    print({{"mode", "engine"}, {"bytes", bytes}, {"seconds", ms / 1000.0}, {"mib_s", rate}, {"reported_mib_s", reported},
           {"both_files_bytes", bothBytes}, {"both_files_seconds", bothMs / 1000.0}, {"both_files_mib_s", bothRate}});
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
void printSummary(double shownRate, double engineReported, double endToEnd, double engineRate, double engineBothRate, double rss,
                  double gapMs)
{
    print({{"mode", "summary"},
           {"modal_vs_engine_reported", shownRate / engineReported},
           {"end_to_end_vs_engine", endToEnd / engineRate},
           {"end_to_end_vs_engine_same_files", endToEnd / engineBothRate},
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

// The longest gap of the 10 ms timer on the idle loop for `ms`: what the
// machine itself adds.
QCoro::Task<double> idleLoopGap(int ms)
{
    StallMeter idle;
    QTimer wait;
    wait.setSingleShot(true);
    wait.start(ms);
    co_await qCoro(&wait, &QTimer::timeout);
    co_return idle.longestMs();
}

// Deletes the object bodies the backend stored so far (the bench's own
// scratch data) and, when `settle`, syncs: the next timed part starts with
// the memory their page cache held free again and nothing dirty.
void freeStoredBodies(const QString &dataDir, bool settle)
{
    velmora::bench::deleteStoredBodies(dataDir);
    if (settle)
        ::sync();
}

struct EngineFigures {
    double rate = 0;       // the whole call for the big file
    double reported = 0;   // the last rate the engine reported for it
    double bothRate = 0;   // both files, one call after the other
};

// The yardstick: the engine's own multipart upload of the big file, then of
// the small one.
QCoro::Task<EngineFigures> runEngine(PickedFile bigFile, PickedFile smallFile)
{
    EngineFigures figures;
    QElapsedTimer t;
    t.start();
    auto upload = MultipartUploadService::instance().uploadLargeFile(bigFile, QStringLiteral("application/octet-stream"),
                                                                     [&figures](double, double speed) { figures.reported = speed; });
    co_await upload;
    const qint64 bigMs = t.elapsed();
    auto second = MultipartUploadService::instance().uploadLargeFile(smallFile, QStringLiteral("application/octet-stream"), {});
    co_await second;
    const qint64 bothMs = t.elapsed();
    figures.rate = mibps(bigFile.size, bigMs);
    figures.bothRate = mibps(bigFile.size + smallFile.size, bothMs);
    printEngine(bigFile.size, bigMs, figures.rate, figures.reported, bigFile.size + smallFile.size, bothMs, figures.bothRate);
    co_return figures;
}

struct SendFigures {
    double endToEnd = 0;
    double shownRate = 0;   // the modal's last rate for the first file
    double rss = 0;
    double longestGapMs = 0;
};

// The send path with the modal redrawn at each report.
QCoro::Task<SendFigures> runSend(PickedFile bigFile, PickedFile smallFile, QString target, double idleGap)
{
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
    StallMeter stalls;
    QElapsedTimer t;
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
    const qint64 ms = t.elapsed();
    const qint64 total = bigFile.size + smallFile.size;
    SendFigures figures;
    figures.endToEnd = mibps(total, ms);
    figures.shownRate = shownRates[0];
    figures.rss = velmora::bench::peakRssMiB();
    figures.longestGapMs = stalls.longestMs();
    printSend(total, ms, figures.endToEnd, shownRates, figures.rss, figures.longestGapMs, stalls.longestEndedMs(), idleGap);
    co_return figures;
}

QCoro::Task<int> run(QString dataDir, QString bigPath, QString smallPath, bool sendFirst, bool quick)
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

    // Untimed: both files once through the engine, so that the first timed
    // part, like the second, writes into memory an upload has just given
    // back, and finds the connections and the backend as warm.
    const QList<PickedFile> warmUp{bigFile, smallFile};
    try {
        for (const PickedFile &file : warmUp) {
            auto upload = MultipartUploadService::instance().uploadLargeFile(file, QStringLiteral("application/octet-stream"), {});
            co_await upload;
        }
    } catch (const std::exception &e) {
        std::cerr << "bench_send: warm-up: " << e.what() << std::endl;
        co_return 1;
    }

    EngineFigures engine;
    SendFigures send;
    for (int step = 0; step < 2; ++step) {
        const bool engineNow = (step == 0) != sendFirst;
        // sync(2) blocks: before any meter starts. Both parts then wait on the
        // idle loop for the same time, so they start from the same state.
        freeStoredBodies(dataDir, !quick);
        auto waiting = idleLoopGap(quick ? 0 : 2000);
        const double idleGap = co_await waiting;
        try {
            if (engineNow) {
                auto running = runEngine(bigFile, smallFile);
                engine = co_await running;
            } else {
                auto running = runSend(bigFile, smallFile, target, idleGap);
                send = co_await running;
            }
        } catch (const std::exception &e) {
            std::cerr << "bench_send: " << (engineNow ? "engine: " : "send: ") << e.what() << std::endl;
            co_return 1;
        }
    }
    printSummary(send.shownRate, engine.reported, send.endToEnd, engine.rate, engine.bothRate, send.rss, send.longestGapMs);
    co_return 0;
}

} // namespace

int main(int argc, char **argv)
{
    qint64 bigMiB = 1024, smallMiB = 200;
    bool sendFirst = false;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--send-first") {
            sendFirst = true;
        } else if (flag == "--quick") {
            quick = true;
            bigMiB = 8;
            smallMiB = 2;
        } else if (flag == "--big" && i + 1 < argc) {
            bigMiB = std::atoll(argv[++i]);
        } else if (flag == "--small" && i + 1 < argc) {
            smallMiB = std::atoll(argv[++i]);
        } else {
            std::cerr << "usage: bench_send [--big MiB] [--small MiB] [--send-first] [--quick]\n";
            return 2;
        }
    }
    if (bigMiB <= 0 || smallMiB <= 0) {
        std::cerr << "bench_send: the files need at least 1 MiB each\n";
        return 2;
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

    const QString bigPath = scratch.filePath("big.bin"), smallPath = scratch.filePath("small.bin");
    if (!velmora::bench::generateFile(bigPath, bigMiB << 20) || !velmora::bench::generateFile(smallPath, smallMiB << 20, 1)) {
        std::cerr << "bench_send: cannot write the files\n";
        server.stop();
        return 1;
    }
    // The modal closes after the send, which may come before the engine.
    const int rc = velmora::bench::runOnEventLoop(argc, argv, [&] { return run(dataDir, bigPath, smallPath, sendFirst, quick); });
    server.stop();
    return rc;
}
