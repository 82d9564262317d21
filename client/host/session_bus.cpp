#include "session_bus.h"

#include "platform/backend/keychain_fallback.h"

#include <QDBusConnection>

namespace velmora::host {

bool settleMissingSessionBus()
{
    if (backend::sessionBusKnown())
        return false;
    static const char kAddress[] = "DBUS_SESSION_BUS_ADDRESS";
    const bool wasSet = qEnvironmentVariableIsSet(kAddress);
    const QByteArray previous = qgetenv(kAddress);
    // An address of a kind no D-Bus library knows: the connection fails at
    // once, without the helper.
    qputenv(kAddress, "disabled:");
    QDBusConnection::sessionBus();
    if (wasSet)
        qputenv(kAddress, previous);
    else
        qunsetenv(kAddress);
    return true;
}

} // namespace velmora::host
