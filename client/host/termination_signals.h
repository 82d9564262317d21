#pragma once

// SIGTERM and SIGINT as a request to end: the signal handler only writes
// the signal's number into a socket pair; the event loop reads it and emits
// terminationRequested, so the program ends through the end of its event
// loop (the diagnostic log flushed, windows and services torn down) instead
// of being cut off mid-write.

#include <QObject>

class QSocketNotifier;

namespace velmora::host {

class TerminationSignals : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

    // Installs the handlers for SIGTERM and SIGINT (once per process; a second
    // object answers false and stays inert).
    bool install();

    // Every request from now on ends the application's event loop with status
    // 0 at once. Not through QCoreApplication::quit: that first asks every
    // window to close, and a window that only hides on close (the main window
    // closing to the tray) or another shown top-level (the tray icon's own)
    // would turn the request into a hidden window.
    void endApplicationOnRequest();

signals:
    void terminationRequested(int signal);

private:
    void readSignal();

    QSocketNotifier *m_notifier = nullptr;
    bool m_installed = false;
};

} // namespace velmora::host
