#pragma once

// What the transfer services share around their edge-function calls (which
// go through backend::postBearerOnly, their refusals read by
// backend::refusalMessage): the base address and ordered JSON bodies.

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace velmora::app::edge {

// The backend project URL of the build (environment override included)
// followed by "/functions/v1".
QString functionsBase();

// A JSON object written with its keys in the given order.
QByteArray orderedObject(const std::vector<std::pair<QString, QJsonValue>> &members);

// The body as a JSON object, when it is one.
std::optional<QJsonObject> bodyObject(const QByteArray &body);

// Control characters U+0000 to U+001F removed (NUL included).
QString withoutControls(const QString &text);

// One decimal place, halves rounded away from zero.
QString fixed(double value, int decimals);

} // namespace velmora::app::edge
