#pragma once

#include <QObject>
#include <QStringList>
#include <qcoro/qcorotask.h>

namespace velmora::app {

// Launch at login as the app sees it. At start-up it only writes an icon
// diagnostic report; it never changes the launch-at-login state (that goes
// through the host's login-item channel).
class StartupService : public QObject {
    Q_OBJECT

public:
    static StartupService &instance();

    // Once per process: builds the icon diagnostic report (the executable
    // path, whether the program lies under "/Applications/", the resource
    // folder). Every failure is ignored. The report goes to the diagnostic log
    // once its writer exists; until then it is kept in lastReport().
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
