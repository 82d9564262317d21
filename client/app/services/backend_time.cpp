/*
 * Parses a JSON string as ISO-8601, trying the form with milliseconds before the plain form; any
 * other value gives none.
 */
#include "app/services/backend_time.h"

namespace velmora::app {

std::optional<QDateTime> backendTime(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    QDateTime time = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    if (!time.isValid())
        time = QDateTime::fromString(value.toString(), Qt::ISODate);
    if (!time.isValid())
        return std::nullopt;
    return time;
}

} // namespace velmora::app
