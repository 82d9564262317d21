#pragma once

// Reading the backend's date-times (ISO-8601 texts) into the records the
// services hand out.

#include <QDateTime>
#include <QJsonValue>

#include <optional>

namespace velmora::app {

// An ISO-8601 text, with or without milliseconds and zone; none when the
// value is not a text or not readable.
std::optional<QDateTime> backendTime(const QJsonValue &value);

} // namespace velmora::app
