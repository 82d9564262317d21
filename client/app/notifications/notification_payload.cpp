#include "app/notifications/notification_payload.h"

#include "app/services/transfer_service_edge.h"

#include <array>
#include <utility>

namespace velmora::app {

namespace {

using Field = std::optional<QString> NotificationPayload::*;

const std::array<std::pair<const char *, Field>, 8> kFields = {{
    {"transferId", &NotificationPayload::transferId},
    {"kind", &NotificationPayload::kind},
    {"content", &NotificationPayload::content},
    {"fileName", &NotificationPayload::fileName},
    {"textPayload", &NotificationPayload::textPayload},
    {"originDeviceId", &NotificationPayload::originDeviceId},
    {"deviceId", &NotificationPayload::deviceId},
    {"senderName", &NotificationPayload::senderName},
}};

} // namespace

std::optional<NotificationPayload> NotificationPayload::fromMap(const QJsonObject &map)
{
    NotificationPayload p;
    for (const auto &[key, field] : kFields) {
        const QJsonValue v = map.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull())
            continue;
        if (!v.isString())
            return std::nullopt;
        p.*field = v.toString();
    }
    return p;
}

QJsonObject NotificationPayload::toMap() const
{
    QJsonObject map;
    for (const auto &[key, field] : kFields)
        if (const auto &value = this->*field)
            map.insert(QLatin1String(key), *value);
    return map;
}

QByteArray NotificationPayload::toQuickOpenJson() const
{
    std::vector<std::pair<QString, QJsonValue>> members;
    for (const auto &[key, field] : kFields)
        if (const auto &value = this->*field)
            members.emplace_back(QLatin1String(key), *value);
    members.emplace_back(QStringLiteral("quick_open"), true);
    return edge::orderedObject(members);
}

} // namespace velmora::app
