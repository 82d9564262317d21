#include "session_bus.h"

#include "platform/backend/keychain_fallback.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QPointer>
#include <QTimer>

namespace velmora::host {

namespace {

QAccessible::RootObjectHandler g_previousRootHandler = nullptr;

void setRootOnNextTurn(QObject *root)
{
    // Later calls go to Qt (or whoever handled them before) directly.
    QAccessible::installRootObjectHandler(g_previousRootHandler);
    // A timer, not a posted call: timers run in the order they were started,
    // so this one runs after those the start-up started before the loop.
    auto *timer = new QTimer(QCoreApplication::instance());
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, guarded = QPointer<QObject>(root)] {
        timer->deleteLater();
        QAccessible::setRootObject(guarded.data());
    });
    timer->start(0);
}

} // namespace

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

void setAccessibilityRootAfterFirstTurn()
{
    g_previousRootHandler = QAccessible::installRootObjectHandler(&setRootOnNextTurn);
}

} // namespace velmora::host
