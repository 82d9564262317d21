#include "platform/notifications/freedesktop_notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QVariantMap>
#include <qcoro/qcorodbuspendingcall.h>

namespace velmora::notifications {

namespace {
constexpr int kCallTimeoutMs = 5000;
}

FreedesktopNotifier::FreedesktopNotifier(QDBusConnection bus, QString appName, QObject *parent)
    : Notifier(parent)
    , m_bus(std::move(bus))
    , m_appName(std::move(appName))
{
    // No service name: with one, Qt looks up the name's owner with a call
    // that blocks the caller until the bus answers (25 s on a bus that hangs).
    // Without it any program on the bus could send these signals; each is
    // taken only from the server that gave the notification's id.
    m_bus.connect(QString(), QString::fromLatin1(kPath), QString::fromLatin1(kInterface), QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString, QDBusMessage)));
    m_bus.connect(QString(), QString::fromLatin1(kPath), QString::fromLatin1(kInterface), QStringLiteral("NotificationClosed"), this,
                  SLOT(onNotificationClosed(uint, uint, QDBusMessage)));
}

QCoro::Task<std::optional<ServerInformation>> FreedesktopNotifier::serverInformation()
{
    if (!m_bus.isConnected())
        co_return std::nullopt;
    auto message = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                                                  QStringLiteral("GetServerInformation"));
    QDBusPendingCall call = m_bus.asyncCall(message, kCallTimeoutMs);
    co_await call;
    QDBusPendingReply<QString, QString, QString, QString> reply = call;
    if (reply.isError())
        co_return std::nullopt;
    co_return ServerInformation{reply.argumentAt<0>(), reply.argumentAt<1>(), reply.argumentAt<2>(), reply.argumentAt<3>()};
}

QCoro::Task<std::optional<quint32>> FreedesktopNotifier::notify(QString title, QString body, QString payload)
{
    if (!m_bus.isConnected())
        co_return std::nullopt;
    auto message = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                                                  QStringLiteral("Notify"));
    // A server that reads markup in the body gets it escaped, so that names
    // and texts from another computer are shown as written; a server without
    // body markup shows the body as plain text already.
    if (co_await readsBodyMarkup())
        body = bodyMarkupEscaped(body);
    const QStringList actions{QStringLiteral("default"), QStringLiteral("Open")};
    QVariantMap hints;
    hints.insert(QStringLiteral("category"), QStringLiteral("transfer"));
    message << m_appName << quint32(0) << QString() << title << body << actions << hints << qint32(-1);
    QDBusPendingCall call = m_bus.asyncCall(message, kCallTimeoutMs);
    co_await call;
    QDBusPendingReply<quint32> reply = call;
    if (reply.isError())
        co_return std::nullopt;
    const quint32 id = reply.value();
    // The unique name of the server that answered.
    m_senders.insert(id, reply.reply().service());
    remember(id, payload);
    co_return id;
}

QCoro::Task<bool> FreedesktopNotifier::readsBodyMarkup()
{
    auto message = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                                                  QStringLiteral("GetCapabilities"));
    QDBusPendingCall call = m_bus.asyncCall(message, kCallTimeoutMs);
    co_await call;
    QDBusPendingReply<QStringList> reply = call;
    // Unknown: escaped all the same, which a plain-text server shows as
    // entities at worst, never as markup.
    if (reply.isError())
        co_return true;
    co_return reply.value().contains(QStringLiteral("body-markup"));
}

QString FreedesktopNotifier::bodyMarkupEscaped(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&': out += QStringLiteral("&amp;"); break;
        case '<': out += QStringLiteral("&lt;"); break;
        case '>': out += QStringLiteral("&gt;"); break;
        case '"': out += QStringLiteral("&quot;"); break;
        case '\'': out += QStringLiteral("&apos;"); break;
        default: out += c;
        }
    }
    return out;
}

bool FreedesktopNotifier::sentByItsServer(uint id, const QDBusMessage &signal) const
{
    const auto it = m_senders.constFind(id);
    return it != m_senders.constEnd() && !it->isEmpty() && *it == signal.service();
}

void FreedesktopNotifier::onActionInvoked(uint id, const QString &actionKey, const QDBusMessage &signal)
{
    if (sentByItsServer(id, signal))
        actionInvoked(id, actionKey);
}

void FreedesktopNotifier::onNotificationClosed(uint id, uint, const QDBusMessage &signal)
{
    if (!sentByItsServer(id, signal))
        return;
    m_senders.remove(id);
    notificationClosed(id);
}

} // namespace velmora::notifications
