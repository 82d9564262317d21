#include "app/notifications/notification_service_desktop.h"

namespace velmora::app {

NotificationServiceDesktop &NotificationServiceDesktop::instance()
{
    static NotificationServiceDesktop *service = new NotificationServiceDesktop;
    return *service;
}

QCoro::Task<void> NotificationServiceDesktop::initialize()
{
    if (m_initialized)
        co_return;
    // Nothing to subscribe yet (see the class comment).
    m_initialized = true;
    co_return;
}

QCoro::Task<void> NotificationServiceDesktop::requestPermissions()
{
    if (!m_initialized)
        co_await initialize();
    // Linux desktops grant notifications without asking; the request is
    // counted so callers can see it ran.
    ++m_permissionRequests;
}

} // namespace velmora::app
