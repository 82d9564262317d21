#pragma once

#include <QObject>
#include <QStringList>
#include <qcoro/qcorotask.h>

namespace velmora::app {

// Launch at login as the app sees it. The host program owns the autostart
// entry and answers on the channel "com.velmora.login_item" ("enable",
// "disable", "isEnabled", each answering a bool); the preference
// `startup_enabled` mirrors the last known state, and the host's answer wins
// whenever the two differ.
//
// Once per process, initialize() also writes an icon diagnostic report to the
// diagnostic log.
class StartupService : public QObject {
    Q_OBJECT

public:
    static StartupService &instance();

    static constexpr const char *kLoginItemChannel = "com.velmora.login_item";

    // Launch at login is offered on every desktop system.
    QCoro::Task<bool> isSupported() const;
    // The host's answer, stored when it differs from the preference. When the
    // channel fails (no handler, an error answer) the stored value is
    // answered and nothing is stored.
    QCoro::Task<bool> isEnabled();
    // Asks the host to write or remove the autostart entry, then reads its
    // state back and answers that (and stores it): the switch shows what the
    // host did, not what was asked. A failing channel call reaches the caller
    // after the request has been stored.
    QCoro::Task<bool> setEnabled(bool enabled);

    // Once per process: builds the icon diagnostic report (the executable
    // path, whether the program lies under "/Applications/", the resource
    // folder) and appends it to the diagnostic log. Every failure is ignored.
    QCoro::Task<void> initialize();
    bool isInitialized() const { return m_initialized; }

    // The report's lines.
    static QStringList iconDiagnosticReport();
    const QStringList &lastReport() const { return m_lastReport; }

private:
    StartupService() = default;

    bool m_initialized = false;
    QStringList m_lastReport;
};

} // namespace velmora::app
