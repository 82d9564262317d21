#pragma once

// The payload of a transfer notification: the `data` of a notification row,
// carried in the shown notification and read back when it is clicked.

#include <QJsonObject>
#include <QString>

#include <optional>

namespace velmora::app {

struct NotificationPayload {
    std::optional<QString> transferId;
    std::optional<QString> kind;           // "text", "image", "file" or "link"
    std::optional<QString> content;
    std::optional<QString> fileName;       // several names separated by "|", "," or line feeds
    std::optional<QString> textPayload;
    std::optional<QString> originDeviceId;
    std::optional<QString> deviceId;
    std::optional<QString> senderName;

    // An absent key or a null gives an absent field; any other value that
    // is not a text makes the whole conversion fail.
    static std::optional<NotificationPayload> fromMap(const QJsonObject &map);
    // The present fields under their keys.
    QJsonObject toMap() const;
    // Compact JSON of the present fields in the order above, followed by
    // "quick_open": true (the text a shown notification carries).
    QByteArray toQuickOpenJson() const;

    bool operator==(const NotificationPayload &) const = default;
};

// One row of `realtime_notifications`, read the same way whichever road
// brought it (a realtime insert or an element of `get_unseen_notifications`).
struct NotificationRow {
    std::optional<QString> id;
    std::optional<QString> title;    // none: the localised default title
    std::optional<QString> body;     // none: the localised default body
    std::optional<QJsonObject> data;
    // `data` read as a transfer's payload; none without data or when data
    // does not read as one (it is then passed on as it came).
    std::optional<NotificationPayload> payload;

    // None when the row cannot be read: an `id`, `title` or `body` present
    // but not a text, or a `data` present but not an object. Absent and
    // null are the same.
    static std::optional<NotificationRow> fromJson(const QJsonObject &row);

    bool operator==(const NotificationRow &) const = default;
};

} // namespace velmora::app
