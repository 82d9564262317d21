// bench_first_request: how long a confirmed action takes to reach the
// backend. The real screens in a window against a local backend in a child
// process; between them a relay on loopback that notes when the first bytes
// of a request arrive after a press:
//
//   send          the send page's "Send" pressed in its confirmation dialog
//                 (a text to one device) -> create-transfer
//   download      a file's download control in the transfer details dialog
//                 -> the transfer's lookup
//   download_all  "Download all" in the same dialog -> the transfer's lookup
//
// One JSON line per action with the milliseconds of every run, their median
// and maximum, then a summary line with the verdict: every median within
// 50 ms. The exit status is 1 when a median is beyond it, in a full run; a
// quick run judges no time (a busy machine may be slow), only that every
// press reached the backend.
//
//   bench_first_request [--runs N]   (default 25)
//   bench_first_request --quick      (5 runs of each: what `make test` runs)

#include "bench_client.h"

#include "app/services/device_service.h"
#include "app/services/file_service.h"
#include "app/services/send_service.h"
#include "app/services/supabase_service.h"
#include "app/services/supabase_service_options.h"
#include "app/services/transfer_service.h"
#include "app/ui/screens/history/transaction_details_dialog.h"
#include "app/ui/screens/send/send_screen.h"
#include "app/ui/screens/send/send_widgets.h"
#include "platform/backend/secret_store.h"
#include "platform/backend/supabase_client.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/ui/breakpoints.h"
#include "platform/ui/snack_bars.h"

#include <QApplication>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <thread>
#include <vector>

using namespace velmora::app;

namespace {

qint64 nowUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// A loopback relay to the backend: every connection the client opens is
// passed on to the backend's port, byte for byte. After arm(), the time of
// the first bytes the client sends is kept.
class Relay {
public:
    explicit Relay(quint16 backendPort) : m_backendPort(backendPort) {}
    ~Relay()
    {
        if (m_thread.joinable()) {
            const char stop = 1;
            (void)::write(m_wake[1], &stop, 1);
            m_thread.join();
        }
        for (int fd : {m_listen, m_wake[0], m_wake[1]})
            if (fd >= 0)
                ::close(fd);
    }

    bool start()
    {
        if (::pipe(m_wake) != 0)
            return false;
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(m_listen, 64) != 0)
            return false;
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { run(); });
        return true;
    }

    quint16 port() const { return m_port; }
    void arm()
    {
        m_first.store(-1);
        m_armed.store(true);
    }
    // The time of the first request bytes since arm(); -1 while none came.
    qint64 firstUs() const { return m_first.load(); }

private:
    int connectBackend() const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(m_backendPort);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            return fd;
        if (fd >= 0)
            ::close(fd);
        return -1;
    }

    static bool writeAll(int fd, const char *data, ssize_t n)
    {
        while (n > 0) {
            const ssize_t w = ::write(fd, data, size_t(n));
            if (w <= 0)
                return false;
            data += w;
            n -= w;
        }
        return true;
    }

    void run()
    {
        std::map<int, int> peer;        // fd -> the fd its bytes go to
        std::map<int, bool> fromClient; // fd -> the client's side
        std::vector<char> buffer(1 << 16);
        for (;;) {
            std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
            for (const auto &[fd, other] : peer)
                fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0)
                continue;
            if (fds[0].revents)
                return;
            if (fds[1].revents & POLLIN) {
                const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                const int backend = client >= 0 ? connectBackend() : -1;
                if (client >= 0 && backend >= 0) {
                    peer[client] = backend;
                    peer[backend] = client;
                    fromClient[client] = true;
                    fromClient[backend] = false;
                } else if (client >= 0) {
                    ::close(client);
                }
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents || !peer.count(fds[i].fd))
                    continue;
                const int fd = fds[i].fd;
                const int other = peer[fd];
                const ssize_t n = ::read(fd, buffer.data(), buffer.size());
                if (n > 0 && fromClient[fd] && m_armed.exchange(false))
                    m_first.store(nowUs());
                if (n <= 0 || !writeAll(other, buffer.data(), n)) {
                    ::close(fd);
                    ::close(other);
                    peer.erase(fd);
                    peer.erase(other);
                    fromClient.erase(fd);
                    fromClient.erase(other);
                }
            }
        }
    }

    quint16 m_backendPort;
    quint16 m_port = 0;
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::atomic<bool> m_armed{false};
    std::atomic<qint64> m_first{-1};
};

// Turns of the event loop until `done` or `ms` pass; false on time-out.
QCoro::Task<bool> waitUntil(std::function<bool()> done, int ms = 30000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            co_return false;
        QTimer tick;
        tick.setSingleShot(true);
        tick.start(1);
        co_await tick;
    }
    co_return true;
}

double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    const qsizetype n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Figures {
    QString action;
    QList<double> ms;
};

void print(const QJsonObject &line) { std::cout << QJsonDocument(line).toJson(QJsonDocument::Compact).toStdString() << std::endl; }

void printFigures(const Figures &f)
{
    QJsonArray runs;
    for (double v : f.ms)
        runs.append(v);
    print({{"action", f.action}, {"runs", runs}, {"median_ms", median(f.ms)}, {"max_ms", *std::max_element(f.ms.cbegin(), f.ms.cend())}});
}

// A button a click can reach: shown, and laid out with an area. Widgets
// built in one turn of the loop are shown and laid out in the next ones;
// until then a button may stand with no height, and a click misses it.
bool pressable(const QAbstractButton *button)
{
    return button && button->isVisible() && !button->rect().isEmpty();
}

// Clicks `button` and answers the milliseconds from the release of the
// mouse button (where a click is made) until the first request bytes.
QCoro::Task<double> press(Relay &relay, QAbstractButton *button)
{
    QTest::mousePress(button, Qt::LeftButton, {}, button->rect().center());
    relay.arm();
    const qint64 start = nowUs();
    QTest::mouseRelease(button, Qt::LeftButton, {}, button->rect().center());
    co_await waitUntil([&relay] { return relay.firstUs() >= 0; });
    co_return relay.firstUs() < 0 ? -1 : (relay.firstUs() - start) / 1000.0;
}

QCoro::Task<int> run(QString dataDir, QString filesDir, Relay *relay, int runs, bool quick)
{
    // Sign-up, this computer and another one of the account.
    QString thisRow, otherRow;
    try {
        SupabaseServiceOptions service;
        service.secretStore = std::make_shared<velmora::backend::FileSecretStore>(dataDir + "/../secrets.ini");
        SupabaseService::instance().configure(service);
        co_await SupabaseService::instance().initialize();
        auto signingUp = SupabaseService::instance().client().auth().signUp(QStringLiteral("bench-first-%1@example.com").arg(getpid()),
                                                                            QStringLiteral("correct-horse-1"));
        co_await signingUp;
        const QString userId = SupabaseService::instance().currentUser()->id();
        thisRow = velmora::bench::registerDevice(dataDir, userId, DeviceService::instance().getDeviceId());
        otherRow = velmora::bench::registerDevice(dataDir, userId, QStringLiteral("bench-other"));
    } catch (const std::exception &e) {
        std::cerr << "bench_first_request: sign-in: " << e.what() << std::endl;
        co_return 1;
    }

    // The window the screens live in, as the application's view provides it.
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    new velmora::ui::BreakpointScope(&window);
    new velmora::ui::SnackBars(&window);
    window.resize(1280, 800);
    window.show();

    QList<Figures> all;

    // Downloads: a transfer of two files that the other computer sent here.
    {
        QList<PickedFile> files;
        for (const QString &name : {QStringLiteral("one.bin"), QStringLiteral("two.bin")}) {
            const QString path = filesDir + u'/' + name;
            velmora::bench::generateFile(path, 64 << 10);
            files.append({path, name, 64 << 10, std::nullopt});
        }
        QString transferId;
        try {
            TransferService::setOriginDeviceIdSource([] { return velmora::bench::fixedId(QStringLiteral("bench-other")); });
            auto sending = SendService::instance().sendFiles(files, {thisRow}, std::nullopt, {}, {});
            const QJsonObject answer = co_await sending;
            transferId = answer.value(QStringLiteral("transfer_id")).toString();
            TransferService::setOriginDeviceIdSource({});
        } catch (const std::exception &e) {
            std::cerr << "bench_first_request: the received transfer: " << e.what() << std::endl;
            co_return 1;
        }
        auto opening = TransactionDetailsDialog::openById(&window, transferId);
        TransactionDetailsDialog *dialog = co_await opening;
        const QString saveDir = FileService::instance().getSaveDirectory().value_or(QString());
        const auto saved = [saveDir] { return QDir(saveDir).entryList(QDir::Files).size(); };
        Figures one{QStringLiteral("download"), {}};
        Figures both{QStringLiteral("download_all"), {}};
        // The dialog redraws its cards as their state changes: the controls
        // are looked up right before each press, among the pressable ones.
        const auto fileControl = [dialog]() -> QAbstractButton * {
            for (auto *row : dialog->findChildren<QWidget *>(QStringLiteral("contentLine")))
                if (row->property("kind").toString() == QLatin1String("file"))
                    if (auto *control = row->findChild<QToolButton *>(QStringLiteral("contentControl")); pressable(control))
                        return control;
            return nullptr;
        };
        const auto downloadAll = [dialog]() -> QAbstractButton * {
            for (auto *all : dialog->findChildren<QPushButton *>(QStringLiteral("downloadAll")))
                if (pressable(all))
                    return all;
            return nullptr;
        };
        for (int i = 0; i < runs; ++i) {
            for (int which = 0; which < 2; ++which) {
                QAbstractButton *button = nullptr;
                co_await waitUntil([&] { return (button = which == 0 ? fileControl() : downloadAll()) != nullptr; });
                if (!button) {
                    std::cerr << "bench_first_request: the details dialog shows no download controls\n";
                    co_return 1;
                }
                const auto before = saved();
                auto pressing = press(*relay, button);
                (which == 0 ? one : both).ms.append(co_await pressing);
                const int files = which == 0 ? 1 : 2;
                if (!co_await waitUntil([&] { return saved() >= before + files && !dialog->state().isDownloadingAll(); })) {
                    std::cerr << "bench_first_request: the download did not end\n";
                    co_return 1;
                }
            }
        }
        if (auto *modal = velmora::dialogs::ModalDialog::of(dialog))
            modal->close();
        all << one << both;
    }

    // Sends: a text to the other computer, confirmed in the dialog.
    {
        auto *page = new SendScreen(&window);
        layout->addWidget(page);
        SendScreenState *state = page->state();
        if (!co_await waitUntil([state] { return state->devicesLoaded(); })) {
            std::cerr << "bench_first_request: the devices did not load\n";
            co_return 1;
        }
        Figures sends{QStringLiteral("send"), {}};
        for (int i = 0; i < runs; ++i) {
            state->messageController()->setPlainText(QStringLiteral("bench %1").arg(i));
            if (state->currentStep() == 0)
                state->handleNextFromContent();
            DeviceTile *tile = nullptr;
            for (DeviceTile *t : state->deviceGrid()->tiles())
                if (t->device().id == otherRow)
                    tile = t;
            if (!tile) {
                std::cerr << "bench_first_request: no tile for the other computer\n";
                co_return 1;
            }
            QTest::mouseClick(tile, Qt::LeftButton, {}, tile->rect().center());
            QTest::mouseClick(state->mainButton(), Qt::LeftButton, {}, state->mainButton()->rect().center());
            QPushButton *confirm = nullptr;
            co_await waitUntil([&] { return pressable(confirm = window.findChild<QPushButton *>(QStringLiteral("confirmSend"))); });
            if (!pressable(confirm)) {
                std::cerr << "bench_first_request: no confirmation dialog\n";
                co_return 1;
            }
            bool finished = false;
            auto connection = QObject::connect(state, &SendScreenState::sendFinished, state, [&finished](bool) { finished = true; });
            auto pressing = press(*relay, confirm);
            sends.ms.append(co_await pressing);
            const bool ended = co_await waitUntil([&finished] { return finished; });
            QObject::disconnect(connection);
            // The dialog's card goes with the next turn of the loop.
            co_await waitUntil([&] { return !window.findChild<QPushButton *>(QStringLiteral("confirmSend")); });
            if (!ended) {
                std::cerr << "bench_first_request: the send did not end\n";
                co_return 1;
            }
        }
        all << sends;
    }

    bool within = true;
    QJsonObject summary{{"mode", "summary"}};
    for (const Figures &f : all) {
        if (f.ms.contains(-1)) {
            std::cerr << "bench_first_request: " << f.action.toStdString() << " sent no request\n";
            co_return 1;
        }
        printFigures(f);
        summary.insert(f.action + QStringLiteral("_median_ms"), median(f.ms));
        within = within && median(f.ms) <= 50;
    }
    summary.insert(QStringLiteral("medians_within_50_ms"), within);
    print(summary);
    co_return within || quick ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = 25;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--quick") {
            runs = 5;
            quick = true;
        } else if (flag == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::cerr << "usage: bench_first_request [--runs N] [--quick]\n";
            return 2;
        }
    }
    QTemporaryDir scratch;
    const QString dataDir = scratch.filePath("data");
    // Downloads land in this run's own folders, not the user's.
    const QString home = scratch.filePath("home");
    QDir().mkpath(home);
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + "/.config").toUtf8());
    qputenv("XDG_DATA_HOME", (home + "/.local/share").toUtf8());

    // The backend in a child process, forked before anything of Qt starts.
    velmora::bench::ChildServer server;
    QString url, key;
    if (!velmora::bench::startBackend(server, dataDir.toStdString(), &url, &key)) {
        std::cerr << "bench_first_request: the backend did not start\n";
        return 1;
    }
    Relay relay(QUrl(url).port());
    if (!relay.start()) {
        std::cerr << "bench_first_request: the relay did not start\n";
        return 1;
    }
    qputenv("VELMORA_BACKEND_URL", QStringLiteral("http://127.0.0.1:%1").arg(relay.port()).toUtf8());
    qputenv("VELMORA_ANON_KEY", key.toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    const QString filesDir = scratch.path();
    const int rc = velmora::bench::runOnEventLoop(argc, argv, [&] { return run(dataDir, filesDir, &relay, runs, quick); });
    server.stop();
    return rc;
}
