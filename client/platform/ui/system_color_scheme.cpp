#include "platform/ui/system_color_scheme.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QPointer>
#include <qcoro/qcorodbuspendingcall.h>

namespace velmora::ui {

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
    // The slot takes the whole message: a slot with typed D-Bus arguments
    // is refused while those types are not registered yet.
    m_bus.connect(QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                  QStringLiteral("SettingChanged"), this, SLOT(onSettingChanged(QDBusMessage)));
    refresh(); // not waited for
}

QCoro::Task<void> SystemColorScheme::refresh()
{
    if (!m_bus.isConnected())
        co_return;
    QPointer<SystemColorScheme> self(this);
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                       QString::fromLatin1(kInterface), QStringLiteral("Read"));
    call << QString::fromLatin1(kNamespace) << QString::fromLatin1(kKey);
    const QDBusMessage reply = co_await m_bus.asyncCall(call, 2000);
    if (!self)
        co_return;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        setScheme(Scheme::NoPreference);
        co_return;
    }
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
