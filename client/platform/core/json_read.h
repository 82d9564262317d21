#pragma once

// Reading backend rows (QJsonObject under wire names) in one way.
//
// The rule, for every helper: a key that is missing, holds null, or holds a
// value of another JSON type than the one asked for reads as "absent". The
// opt*() helpers answer std::nullopt for absent; the read*() helpers answer
// the given fallback (by default the empty/zero value). Nothing is converted
// across types: the text "5" is not an integer, the number 1 is not a boolean.
//
// Integers: a JSON number reads as an integer only when it has no fractional
// part and lies within the range of qint64 (JSON numbers arrive as doubles).

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>

namespace velmora::json {

std::optional<QString> optString(const QJsonObject &object, QStringView key);
std::optional<qint64> optInt(const QJsonObject &object, QStringView key);
std::optional<double> optDouble(const QJsonObject &object, QStringView key);
std::optional<bool> optBool(const QJsonObject &object, QStringView key);
std::optional<QJsonObject> optObject(const QJsonObject &object, QStringView key);
std::optional<QJsonArray> optArray(const QJsonObject &object, QStringView key);

QString readString(const QJsonObject &object, QStringView key, const QString &fallback = {});
qint64 readInt(const QJsonObject &object, QStringView key, qint64 fallback = 0);
double readDouble(const QJsonObject &object, QStringView key, double fallback = 0.0);
bool readBool(const QJsonObject &object, QStringView key, bool fallback = false);
QJsonObject readObject(const QJsonObject &object, QStringView key);
QJsonArray readArray(const QJsonObject &object, QStringView key);
// The string elements of an array; elements of other types are skipped.
QStringList readStringList(const QJsonObject &object, QStringView key);

// The same rule applied to a bare value (an RPC answer, an array element).
std::optional<QString> asString(const QJsonValue &value);
std::optional<qint64> asInt(const QJsonValue &value);
std::optional<bool> asBool(const QJsonValue &value);
std::optional<QJsonObject> asObject(const QJsonValue &value);

} // namespace velmora::json
