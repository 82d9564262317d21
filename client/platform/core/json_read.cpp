/*
 * Implements the typed JSON readers in three layers. The as*() functions check the JSON type and
 * convert, the opt*() functions look up a key and call the matching check, and the read*()
 * functions replace an absent value with the fallback. A missing key yields an undefined
 * QJsonValue, which fails every type check, just as null does.
 */
#include "platform/core/json_read.h"

#include <cmath>
#include <limits>

namespace velmora::json {

std::optional<QString> asString(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<qint64> asInt(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    // 2^63 is exactly representable; anything at or beyond it is out of range.
    constexpr double limit = 9223372036854775808.0;
    // For example, 3.0 reads as 3, while 3.5, 1e19, NaN and infinity read as absent. -2^63 passes,
    // since it is exactly the lower limit.
    if (!std::isfinite(d) || std::trunc(d) != d || d >= limit || d < -limit)
        return std::nullopt;
    // The checks above keep d within qint64's range, so this cast is well defined.
    return static_cast<qint64>(d);
}

std::optional<bool> asBool(const QJsonValue &value)
{
    if (!value.isBool())
        return std::nullopt;
    return value.toBool();
}

std::optional<QJsonObject> asObject(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    return value.toObject();
}

std::optional<QString> optString(const QJsonObject &object, QStringView key)
{
    return asString(object.value(key));
}

std::optional<qint64> optInt(const QJsonObject &object, QStringView key)
{
    return asInt(object.value(key));
}

std::optional<double> optDouble(const QJsonObject &object, QStringView key)
{
    const QJsonValue v = object.value(key);
    // Unlike optInt, any finite or fractional number is accepted here, and an integer-valued
    // number reads as a double too.
    if (!v.isDouble())
        return std::nullopt;
    return v.toDouble();
}

std::optional<bool> optBool(const QJsonObject &object, QStringView key)
{
    return asBool(object.value(key));
}

std::optional<QJsonObject> optObject(const QJsonObject &object, QStringView key)
{
    return asObject(object.value(key));
}

std::optional<QJsonArray> optArray(const QJsonObject &object, QStringView key)
{
    const QJsonValue v = object.value(key);
    if (!v.isArray())
        return std::nullopt;
    return v.toArray();
}

QString readString(const QJsonObject &object, QStringView key, const QString &fallback)
{
    return optString(object, key).value_or(fallback);
}

qint64 readInt(const QJsonObject &object, QStringView key, qint64 fallback)
{
    return optInt(object, key).value_or(fallback);
}

double readDouble(const QJsonObject &object, QStringView key, double fallback)
{
    return optDouble(object, key).value_or(fallback);
}

bool readBool(const QJsonObject &object, QStringView key, bool fallback)
{
    return optBool(object, key).value_or(fallback);
}

QJsonObject readObject(const QJsonObject &object, QStringView key)
{
    // A missing key and an empty object both give an empty object here. Use optObject to tell them
    // apart.
    return optObject(object, key).value_or(QJsonObject{});
}

QJsonArray readArray(const QJsonObject &object, QStringView key)
{
    return optArray(object, key).value_or(QJsonArray{});
}

QStringList readStringList(const QJsonObject &object, QStringView key)
{
    QStringList out;
    // A missing or non-array key gives an empty list. Non-string elements, including null, are
    // dropped.
    for (const QJsonValue &v : readArray(object, key)) {
        if (v.isString())
            out.append(v.toString());
    }
    return out;
}

} // namespace velmora::json
