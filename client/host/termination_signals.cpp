#include "termination_signals.h"

#include <QCoreApplication>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::host {

namespace {

// [0] read by the watcher, [1] written by the handler.
int g_pipe[2] = {-1, -1};

// Written to the pipe by the destructor: the watcher ends.
constexpr unsigned char kStop = 0;

extern "C" void onTerminationSignal(int signal)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    // Async-signal-safe; a full pipe only loses a repeated request.
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent) : QObject(parent) {}

TerminationSignals::~TerminationSignals()
{
    if (!m_installed)
        return;
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
    }
    m_changed.notify_all();
    // Blocking write: the watcher reads every byte, so the stop gets through.
    ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) & ~O_NONBLOCK);
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &kStop, 1);
    m_watcher.join();
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

bool TerminationSignals::install()
{
    if (g_pipe[0] >= 0)
        return false;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_pipe) != 0)
        return false;
    ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
    m_installed = true;
    m_watcher = std::thread([this] { watch(); });

    struct sigaction action{};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    return true;
}

void TerminationSignals::endApplicationOnRequest(std::function<void()> lastWords, std::chrono::milliseconds grace)
{
    {
        std::lock_guard lock(m_mutex);
        m_forcedEnd = true;
        m_lastWords = std::move(lastWords);
        m_grace = grace;
    }
    connect(this, &TerminationSignals::terminationRequested, this, [] { QCoreApplication::exit(0); });
}

void TerminationSignals::watch()
{
    // The signals are the main thread's to take: this thread never runs the
    // handler, so a request always finds the main thread's blocked call (if
    // any) as it was.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    bool requested = false;
    for (;;) {
        unsigned char byte = kStop;
        const ssize_t n = ::read(g_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 1 || byte == kStop)
            return;
        // A repeated request while the first one is under way adds nothing.
        if (requested)
            continue;
        requested = true;
        const int signal = byte;
        // Queued to the main thread: delivered by its event loop (also by one
        // that starts later).
        QMetaObject::invokeMethod(this, [this, signal] { emit terminationRequested(signal); }, Qt::QueuedConnection);

        std::unique_lock lock(m_mutex);
        if (!m_forcedEnd)
            continue;
        if (m_changed.wait_for(lock, m_grace, [this] { return m_ended; }))
            return;
        // The main thread did not get there: whatever it waits for, the
        // request is not lost.
        if (m_lastWords)
            m_lastWords();
        static const char kLine[] = "velmora: the program did not end on request in time; ending it\n";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
        ::_exit(128 + signal);
    }
}

} // namespace velmora::host
