#pragma once

// SIGTERM and SIGINT as a request to end: the signal handler only writes
// the signal's number into a socket pair; a small watcher thread reads it and
// hands the request to the main thread, so the program ends through the end
// of its event loop (the diagnostic log flushed, windows and services torn
// down) instead of being cut off mid-write.
//
// The main thread can be stuck where no event loop runs (a library call that
// waits on a peer that never answers: a session bus that takes connections
// and stays silent). The watcher does not depend on it: when the program has
// not ended within the grace period after a request, it flushes what can be
// flushed from its own thread and ends the process itself.

#include <QObject>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace velmora::host {

class TerminationSignals : public QObject {
    Q_OBJECT

public:
    // A program that has not ended this long after a request is ended.
    static constexpr std::chrono::milliseconds kDefaultGrace{3000};

    explicit TerminationSignals(QObject *parent = nullptr);
    // Ends the watcher; from here on a signal has its default effect. The
    // program counts as ended once this runs.
    ~TerminationSignals() override;

    // Installs the handlers for SIGTERM and SIGINT and starts the watcher
    // (once per process; a second object answers false and stays inert).
    // Works before the application object exists: a request that comes
    // before the event loop runs is delivered when it starts.
    bool install();

    // Every request from now on ends the application's event loop with status
    // 0 at once. Not through QCoreApplication::quit: that first asks every
    // window to close, and a window that only hides on close (the main window
    // closing to the tray) or another shown top-level (the tray icon's own)
    // would turn the request into a hidden window.
    //
    // When this object is not destroyed within `grace` after a request, the
    // watcher calls `lastWords` (from its own thread: only what is safe there)
    // and ends the process with status 128 + the signal's number.
    void endApplicationOnRequest(std::function<void()> lastWords = {},
                                 std::chrono::milliseconds grace = kDefaultGrace);

signals:
    void terminationRequested(int signal);

private:
    void watch();

    bool m_installed = false;
    std::thread m_watcher;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ended = false;
    bool m_forcedEnd = false;
    std::function<void()> m_lastWords;
    std::chrono::milliseconds m_grace{kDefaultGrace};
};

} // namespace velmora::host
