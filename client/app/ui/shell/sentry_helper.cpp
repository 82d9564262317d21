/*
 * Forwards the crash-report user calls to the process-wide CrashReporter instance, adding no state
 * or checks of its own.
 */
#include "app/ui/shell/sentry_helper.h"

#include "platform/crash/crash_reporter.h"

namespace velmora::app {

void SentryHelper::setUser(const QString &id, const QString &email)
{
    crash::CrashReporter::instance().setUser(id, email);
}

void SentryHelper::clearUser()
{
    crash::CrashReporter::instance().clearUser();
}

} // namespace velmora::app
