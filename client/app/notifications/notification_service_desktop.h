#pragma once

#include <QObject>
#include <qcoro/qcorotask.h>

namespace velmora::app {

// Desktop notifications of transfers sent to this computer. This holds the
// service's start and its once-only rule; the notification client (the
// freedesktop Notifications service), the realtime feed and the 30 s polling
// fallback come with the notification work and are not started here yet.
class NotificationServiceDesktop : public QObject {
    Q_OBJECT

public:
    static NotificationServiceDesktop &instance();

    // Once per process (a later call returns at once): sets the service up
    // and marks it initialised.
    QCoro::Task<void> initialize();
    bool isInitialized() const { return m_initialized; }

    // Initialises the service first when needed; reads and asks for the
    // notification permission. It changes nothing that other code reads.
    QCoro::Task<void> requestPermissions();
    int permissionRequests() const { return m_permissionRequests; }

private:
    NotificationServiceDesktop() = default;

    bool m_initialized = false;
    int m_permissionRequests = 0;
};

} // namespace velmora::app
