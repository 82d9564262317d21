/*
 * Helpers for edge-function calls: they build the functions base from the build's backend URL,
 * write JSON objects with members in a caller-chosen order, accept a reply body only when it
 * parses to a JSON object, drop characters below U+0020, and format a number rounded to a fixed
 * count of decimals.
 */
#include "app/services/transfer_service_edge.h"

#include "app/build_settings.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

namespace velmora::app::edge {

QString functionsBase()
{
    QString url = BuildSettings::backendUrl();
    // Every trailing slash is chopped, so a URL ending in "//" loses both before "/functions/v1"
    // is added.
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url + QStringLiteral("/functions/v1");
}

QByteArray orderedObject(const std::vector<std::pair<QString, QJsonValue>> &members)
{
    QByteArray out = "{";
    for (const auto &[key, value] : members) {
        // A size above 1 means a member already follows the opening brace.
        if (out.size() > 1)
            out += ',';
        // Each member through the JSON writer, so quoting stays its own.
        const QByteArray one = QJsonDocument(QJsonObject{{key, value}}).toJson(QJsonDocument::Compact);
        // The compact form of a one-member object is "{...}"; mid(1, size - 2) drops both braces
        // and keeps '"key":value'.
        out += one.mid(1, one.size() - 2);
    }
    out += '}';
    return out;
}

std::optional<QJsonObject> bodyObject(const QByteArray &body)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

QString withoutControls(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text)
        if (c.unicode() >= 0x20)
            out += c;
    return out;
}

QString fixed(double value, int decimals)
{
    const double scale = std::pow(10.0, decimals);
    // std::round sends halves away from zero: 0.25 with 1 decimal scales to 2.5, rounds to 3 and
    // gives "0.3".
    return QString::number(std::round(value * scale) / scale, 'f', decimals);
}

} // namespace velmora::app::edge
