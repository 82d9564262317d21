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

} // namespace velmora::app
