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

    // Once per process: builds the icon diagnostic report and appends it to
    // the diagnostic log. Every failure is ignored.
    QCoro::Task<void> initialize();
    bool isInitialized() const { return m_initialized; }

    // Where the icon report looks.
    struct IconReportPlaces {
        QString executable;   // the running program
        QString configHome;   // $XDG_CONFIG_HOME (~/.config when unset)
        QString resources = QStringLiteral(":/assets/all-icons");
    };
    // The report's lines, each a marker ("ℹ️", "⚠️", "❌", "💡") and
    // "[ICON DEBUG] " first (detail lines indented "   - "): the executable
    // path; the install prefix (the
    // folder above the program's bin/ when share/velmora/installed-tree marks
    // it as installed, else a warning that it runs from a build tree); the
    // desktop entries under <prefix>/share/applications that name velmora,
    // each with its Exec and Icon and whether Exec runs this program; the
    // icons of that Icon name under <prefix>/share/icons/hicolor/<size>/apps
    // with their sizes in bytes; the bundled icons; the autostart entry
    // <configHome>/autostart/com.velmora.app.desktop (present or not, its
    // Exec and whether it runs this program with --minimized). The report
    // only reads.
    static QStringList iconDiagnosticReport(const IconReportPlaces &places);
    // The same for the running program.
    static QStringList iconDiagnosticReport();
    const QStringList &lastReport() const { return m_lastReport; }

private:
    StartupService() = default;

    bool m_initialized = false;
    QStringList m_lastReport;
};

} // namespace velmora::app
