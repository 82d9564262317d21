#pragma once

// What the transfer services share when they call edge functions directly
// over HTTP: the base address, the session's access token read without a
// refresh, one POST, and the reading of refusals.

#include "platform/http/http_client.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <optional>
#include <utility>
#include <vector>

namespace velmora::app::edge {

// The backend project URL of the build (environment override included)
// followed by "/functions/v1".
QString functionsBase();

// The access token of the session service's current session, as it stands
// (no refresh). Throws "SupabaseService not initialized. Call initialize()
// first." before the session service started; nullopt without a session.
std::optional<QString> currentAccessToken();

// POST <base>/<name> with "Content-Type: application/json" and
// "Authorization: Bearer <token>". Transport failures propagate as
// http::HttpError.
QCoro::Task<http::Response> post(QString base, QString name, QByteArray json, QString accessToken);

// A JSON object written with its keys in the given order.
QByteArray orderedObject(const std::vector<std::pair<QString, QJsonValue>> &members);

// The body as a JSON object, when it is one.
std::optional<QJsonObject> bodyObject(const QByteArray &body);

// The message of a refused call: the `error` text of a JSON object body;
// `withoutError` for a JSON object without one; `unreadable` (when given)
// for any other body, else `withoutError`.
QString refusal(const QByteArray &body, const QString &withoutError, const std::optional<QString> &unreadable = std::nullopt);

// Control characters U+0000 to U+001F removed (NUL included).
QString withoutControls(const QString &text);

// One decimal place, halves rounded away from zero.
QString fixed(double value, int decimals);

} // namespace velmora::app::edge
