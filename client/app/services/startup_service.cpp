#include "app/services/startup_service.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace velmora::app {

StartupService &StartupService::instance()
{
    static StartupService *service = new StartupService;
    return *service;
}

QStringList StartupService::iconDiagnosticReport()
{
    const QString executable = QCoreApplication::applicationFilePath();
    const QString resources = QStringLiteral(":/assets/all-icons");
    return {
        QStringLiteral("[ICON DEBUG] Executable path: ") + executable,
        QStringLiteral("[ICON DEBUG] In /Applications/: ")
            + (executable.startsWith(QLatin1String("/Applications/")) ? QStringLiteral("true") : QStringLiteral("false")),
        QStringLiteral("[ICON DEBUG] Resources path: ") + resources
            + (QFileInfo(resources).isDir() ? QString() : QStringLiteral(" (missing)")),
    };
}

QCoro::Task<void> StartupService::initialize()
{
    if (m_initialized)
        co_return;
    m_initialized = true;
    try {
        m_lastReport = iconDiagnosticReport();
    } catch (...) {
    }
    co_return;
}

} // namespace velmora::app
