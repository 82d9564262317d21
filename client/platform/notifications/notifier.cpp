#include "platform/notifications/notifier.h"

namespace velmora::notifications {

Notifier::~Notifier() = default;

void Notifier::remember(quint32 id, const QString &payload)
{
    m_payloads.insert(id, payload);
}

void Notifier::actionInvoked(quint32 id, const QString &actionKey)
{
    // Only our own notifications, and only the click on the notification itself.
    if (actionKey != QStringLiteral("default"))
        return;
    const auto it = m_payloads.constFind(id);
    if (it == m_payloads.constEnd())
        return;
    const QString payload = it.value();
    emit activated(id, payload);
}

void Notifier::notificationClosed(quint32 id)
{
    m_payloads.remove(id);
}

} // namespace velmora::notifications
