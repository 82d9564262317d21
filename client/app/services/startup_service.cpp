#include "app/services/startup_service.h"

#include "app/utils/explanation_log.h"
#include "platform/engine/method_channel.h"
#include "platform/prefs/preferences.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace velmora::app {

namespace {
QString startupKey()
{
    return QString::fromLatin1(Preferences::kStartupEnabled);
}

engine::MethodChannel loginItemChannel()
{
    return engine::MethodChannel(QString::fromLatin1(StartupService::kLoginItemChannel));
}
} // namespace

StartupService &StartupService::instance()
{
    static StartupService *service = new StartupService;
    return *service;
}

QCoro::Task<bool> StartupService::isSupported() const
{
    co_return true;
}

QCoro::Task<bool> StartupService::isEnabled()
{
    auto &prefs = Preferences::instance();
    const bool stored = prefs.getBool(startupKey(), false);
    bool answer = false;
    try {
        auto call = loginItemChannel().invokeMethod(QStringLiteral("isEnabled"));
        const QVariant value = co_await call;
        answer = value.isValid() && value.toBool();
    } catch (...) {
        co_return stored;
    }
    if (answer != stored)
        prefs.setValue(startupKey(), answer);
    co_return answer;
}

QCoro::Task<bool> StartupService::setEnabled(bool enabled)
{
    Preferences::instance().setValue(startupKey(), enabled);
    auto supported = isSupported();
    if (!co_await supported)
        co_return false;
    if (!m_initialized) {
        auto report = initialize();
        co_await report;
    }
    auto change = loginItemChannel().invokeMethod(enabled ? QStringLiteral("enable") : QStringLiteral("disable"));
    co_await change;
    // The switch follows what the host did, read back from it.
    auto readBack = isEnabled();
    co_return co_await readBack;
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
        writeLogToFileAsync(m_lastReport.join(QLatin1Char('\n')));
    } catch (...) {
    }
    co_return;
}

} // namespace velmora::app
