#include "app/services/notification_click_service.h"

namespace velmora::app {

NotificationClickService &NotificationClickService::instance()
{
    static NotificationClickService *service = new NotificationClickService;
    return *service;
}

} // namespace velmora::app
