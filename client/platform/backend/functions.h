#pragma once

// Screens never reach this layer: App's own sources compile with
// VELMORA_SCREENS_WITHOUT_CLIENT_LIBRARY (client/app/CMakeLists.txt), so a screen that includes the
// client library (platform/backend), also through a service header, does not build.
#ifdef VELMORA_SCREENS_WITHOUT_CLIENT_LIBRARY
#error "A screen includes the client library (platform/backend): go through a service of app/services"
#endif

// Edge functions (/functions/v1/<name>) through the client: the request
// carries apikey and Authorization (the session's access token, else the
// anonymous key) and a JSON body.

#include "platform/core/error.h"
#include "platform/http/http_client.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <memory>
#include <optional>

namespace velmora::backend {

class ClientContext;

// How every caller reads a function that answered outside 200-299: the
// `error` text of a JSON object body; `withoutError` for a JSON object
// without an `error` member; for any other body (not JSON, not an object, an
// `error` that is not text) `unreadable` when given, else `withoutError`.
QString refusalMessage(const QByteArray &body, const QString &withoutError,
                       const std::optional<QString> &unreadable = std::nullopt);

// What the transfer functions' refused calls say after their own prefix
// when the body says nothing readable: 401 "Authentication failed", 403
// "Access denied", any other status "Server error".
QString refusalStatusText(int status);

// The function answered with a status outside 200-299. body() is the answer
// as received; json() is it decoded (null when it is not JSON).
class FunctionsHttpError : public velmora::Error {
public:
    FunctionsHttpError(int status, QByteArray body, http::Headers headers = {});

    int status() const { return m_status; }
    const QByteArray &body() const { return m_body; }
    const http::Headers &headers() const { return m_headers; }
    QJsonValue json() const;
    // refusalMessage() of this answer's body.
    QString refusalMessage(const QString &withoutError, const std::optional<QString> &unreadable = std::nullopt) const;

private:
    int m_status;
    QByteArray m_body;
    http::Headers m_headers;
};

// No answer at all (connection, timeout, cancellation); message() is the
// transport failure's text.
class FunctionsFetchError : public velmora::Error {
public:
    using velmora::Error::Error;
};

struct FunctionResult {
    int status = 0;
    QByteArray body;
    QByteArray contentType;
    // The body decoded as JSON when the answer is application/json, else null.
    QJsonValue data;
};

class FunctionsClient {
public:
    explicit FunctionsClient(std::shared_ptr<ClientContext> context);

    // POST (or `method`) to /functions/v1/<name> with `body` as JSON. Extra
    // `headers` are added and override the defaults of the same name.
    // Throws FunctionsHttpError on a non-2xx status, FunctionsFetchError when
    // no answer came.
    QCoro::Task<FunctionResult> invoke(QString name, QJsonObject body = {}, http::Headers headers = {},
                                         QByteArray method = "POST");

    // POST /functions/v1/<name> for a call whose failure is ignored: the
    // current access token as it stands (no refresh), the apikey, `body` as
    // JSON, no inactivity limit. True for a 2xx answer; false without a
    // session and on any failure. Never throws.
    QCoro::Task<bool> invokeQuietly(QString name, QJsonObject body);

    // <project>/functions/v1
    QUrl baseUrl() const;

private:
    std::shared_ptr<ClientContext> m_context;
};

// The functions' own "bearer only" rule, for callers that hold the functions
// address themselves: POST <functionsBase>/<name> with exactly
// "Content-Type: application/json" and "Authorization: Bearer <token>" (no
// apikey) and `json` as the body. The answer comes back whatever its
// status; transport failures propagate as http::HttpError.
QCoro::Task<http::Response> postBearerOnly(QString functionsBase, QString name, QByteArray json, QString accessToken);

} // namespace velmora::backend
