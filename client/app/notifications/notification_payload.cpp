/*
 * Turns notification JSON objects into NotificationPayload and NotificationRow records, and turns
 * a payload back into JSON. One template walks a table of keys and member pointers, so every field
 * it reads passes through bidi::withoutControls, and one value of the wrong type fails the whole
 * record. kFields also drives both writers, so its order is the output order of toQuickOpenJson.
 * NotificationRow::fromJson reads its three texts, then keeps an object `data` as it came and
 * tries to read it as a payload.
 */
#include "app/notifications/notification_payload.h"

#include "app/services/transfer_service_edge.h"
#include "platform/core/bidi_text.h"

#include <array>
#include <utility>

namespace velmora::app {

namespace {

using Field = std::optional<QString> NotificationPayload::*;

// A text member of NotificationPayload that has no entry here is never read by fromMap and never
// written by toMap or toQuickOpenJson.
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

const std::array<std::pair<const char *, std::optional<QString> NotificationRow::*>, 3> kRowTexts = {{
    {"id", &NotificationRow::id},
    {"title", &NotificationRow::title},
    {"body", &NotificationRow::body},
}};

// Reads each key's text into its field: absent or null leaves the field
// none; any other value than a text answers false.
template <typename Record, std::size_t N>
bool readTexts(const QJsonObject &map, const std::array<std::pair<const char *, std::optional<QString> Record::*>, N> &fields, Record &into)
{
    for (const auto &[key, field] : fields) {
        const QJsonValue v = map.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull())
            continue;
        if (!v.isString())
            return false;
        // Names and texts of another computer or the server are shown
        // (a notification, the details it opens) without control and
        // direction characters; line breaks stay.
        into.*field = bidi::withoutControls(v.toString(), bidi::LineBreaks::Kept);
    }
    return true;
}

} // namespace

std::optional<NotificationPayload> NotificationPayload::fromMap(const QJsonObject &map)
{
    NotificationPayload p;
    if (!readTexts(map, kFields, p))
        return std::nullopt;
    return p;
}

std::optional<NotificationRow> NotificationRow::fromJson(const QJsonObject &row)
{
    NotificationRow r;
    if (!readTexts(row, kRowTexts, r))
        return std::nullopt;
    const QJsonValue data = row.value(QStringLiteral("data"));
    if (!(data.isUndefined() || data.isNull())) {
        if (!data.isObject())
            return std::nullopt;
        r.data = data.toObject();
        // A data object that fails fromMap still keeps the row and its raw data and only leaves
        // payload none; for example, data {"kind": 3} gives data set and payload none.
        r.payload = NotificationPayload::fromMap(*r.data);
    }
    return r;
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
    // A vector is used because QJsonObject keeps its keys sorted and would lose the table order;
    // quick_open is then appended last.
    std::vector<std::pair<QString, QJsonValue>> members;
    for (const auto &[key, field] : kFields)
        if (const auto &value = this->*field)
            members.emplace_back(QLatin1String(key), *value);
    members.emplace_back(QStringLiteral("quick_open"), true);
    return edge::orderedObject(members);
}

} // namespace velmora::app
