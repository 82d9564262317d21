#include "platform/ui/system_color_scheme.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QPointer>
#include <qcoro/qcorodbuspendingcall.h>

namespace velmora::ui {

namespace {
constexpr int kCallTimeoutMs = 2000;
constexpr const char *kBusService = "org.freedesktop.DBus";
constexpr const char *kBusPath = "/org/freedesktop/DBus";
} // namespace

SystemColorScheme &SystemColorScheme::instance()
{
    static auto *scheme = new SystemColorScheme(QDBusConnection::sessionBus()); // never destroyed
    return *scheme;
}

SystemColorScheme::SystemColorScheme(QDBusConnection bus, QObject *parent) : QObject(parent), m_bus(std::move(bus))
{
}

void SystemColorScheme::start()
{
    if (m_started)
        return;
    m_started = true;
    if (!m_bus.isConnected())
        return;
    // No service name: with one, Qt looks up the name's owner with a call
    // that blocks the caller until the bus answers (25 s on a bus that hangs).
    // The owner is looked up here without waiting and followed through the
    // bus's NameOwnerChanged; SettingChanged is taken from that owner only.
    // The slots take the whole message: a slot with typed D-Bus arguments is
    // refused while those types are not registered yet.
    m_bus.connect(QString(), QString::fromLatin1(kPath), QString::fromLatin1(kInterface), QStringLiteral("SettingChanged"), this,
                  SLOT(onSettingChanged(QDBusMessage)));
    m_bus.connect(QString(), QString::fromLatin1(kBusPath), QString::fromLatin1(kBusService), QStringLiteral("NameOwnerChanged"),
                  {QString::fromLatin1(kService)}, QString(), this, SLOT(onNameOwnerChanged(QDBusMessage)));
    lookUpOwner(); // not waited for
    refresh();     // not waited for
}

QCoro::Task<void> SystemColorScheme::lookUpOwner()
{
    QPointer<SystemColorScheme> self(this);
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kBusService), QString::fromLatin1(kBusPath),
                                                       QString::fromLatin1(kBusService), QStringLiteral("GetNameOwner"));
    call << QString::fromLatin1(kService);
    const QDBusMessage reply = co_await m_bus.asyncCall(call, kCallTimeoutMs);
    if (!self)
        co_return;
    // The bus answers in order: an owner change it reported before this
    // answer is older than it. No answer in time leaves what is known (a
    // value read meanwhile names its owner).
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
        m_owner = reply.arguments().constFirst().toString();
    else if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
        m_owner.clear();
}

void SystemColorScheme::onNameOwnerChanged(const QDBusMessage &message)
{
    const QList<QVariant> args = message.arguments();
    if (message.service() != QLatin1String(kBusService) || args.size() < 3 || args.at(0).toString() != QLatin1String(kService))
        return;
    m_owner = args.at(2).toString();
    // A portal that took the name over has its own value.
    if (!m_owner.isEmpty())
        refresh();
}

QCoro::Task<void> SystemColorScheme::refresh()
{
    if (!m_bus.isConnected())
        co_return;
    QPointer<SystemColorScheme> self(this);
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                       QString::fromLatin1(kInterface), QStringLiteral("Read"));
    call << QString::fromLatin1(kNamespace) << QString::fromLatin1(kKey);
    const QDBusMessage reply = co_await m_bus.asyncCall(call, kCallTimeoutMs);
    if (!self)
        co_return;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        setScheme(Scheme::NoPreference);
        co_return;
    }
    // Only the name's owner answers a call to the name.
    m_owner = reply.service();
    setScheme(schemeFromValue(reply.arguments().constFirst()));
}

SystemColorScheme::Scheme SystemColorScheme::schemeFromValue(const QVariant &value)
{
    QVariant v = value;
    // Read answers the value wrapped in one or two variants.
    for (int depth = 0; depth < 4 && v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>();
         ++depth)
        v = qvariant_cast<QDBusVariant>(v).variant();
    if (v.userType() == qMetaTypeId<QDBusArgument>()) {
        const auto arg = qvariant_cast<QDBusArgument>(v);
        if (arg.currentType() == QDBusArgument::VariantType) {
            QDBusVariant inner;
            arg >> inner;
            v = inner.variant();
        }
    }
    bool ok = false;
    const uint n = v.toUInt(&ok);
    if (!ok)
        return Scheme::NoPreference;
    switch (n) {
    case 1: return Scheme::PreferDark;
    case 2: return Scheme::PreferLight;
    default: return Scheme::NoPreference;
    }
}

void SystemColorScheme::onSettingChanged(const QDBusMessage &message)
{
    if (m_owner.isEmpty() || message.service() != m_owner)
        return;
    const QList<QVariant> args = message.arguments();
    if (args.size() < 3)
        return;
    if (args.at(0).toString() != QLatin1String(kNamespace) || args.at(1).toString() != QLatin1String(kKey))
        return;
    setScheme(schemeFromValue(args.at(2)));
}

void SystemColorScheme::setScheme(Scheme scheme)
{
    const bool wasDark = prefersDark();
    m_scheme = scheme;
    if (prefersDark() != wasDark)
        emit changed(prefersDark());
}

} // namespace velmora::ui
