/*
 * Calls edge functions under /functions/v1 and turns their answers into results or errors. invoke
 * gets its bearer from ClientContext and sends through the shared HttpClient. A 401 is reported
 * back to the context so that a session the server no longer knows can end. A non-2xx answer is
 * thrown as FunctionsHttpError; otherwise a FunctionResult is returned whose data is parsed only
 * for JSON content. invokeQuietly and postBearerOnly build their own header lists instead of the
 * context's base headers, and refusalMessage and refusalStatusText turn a refused answer into
 * display text.
 */
#include "platform/backend/functions.h"

#include "platform/backend/auth.h"
#include "platform/backend/client_context.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace velmora::backend {

FunctionsHttpError::FunctionsHttpError(int status, QByteArray body, http::Headers headers)
    : velmora::Error(QStringLiteral("Edge Function returned a non-2xx status code"))
    , m_status(status)
    , m_body(std::move(body))
    , m_headers(std::move(headers))
{
}

// Any JSON value, also a bare scalar; null when the bytes are not JSON.
static QJsonValue parseJsonValue(const QByteArray &bytes)
{
    if (bytes.trimmed().isEmpty())
        return QJsonValue();
    QJsonParseError err{};
    // Wrapping the bytes in brackets lets QJsonDocument parse a bare scalar: body "42" becomes
    // [42] and yields 42. A body such as "1,2" parses to two elements and yields null.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + bytes + "]", &err);
    if (err.error != QJsonParseError::NoError || doc.array().size() != 1)
        return QJsonValue();
    return doc.array().at(0);
}

QJsonValue FunctionsHttpError::json() const
{
    return parseJsonValue(m_body);
}

QString FunctionsHttpError::refusalMessage(const QString &withoutError, const std::optional<QString> &unreadable) const
{
    return backend::refusalMessage(m_body, withoutError, unreadable);
}

// A string "error" is returned as is, and an object lacking "error" gives withoutError. An "error"
// that is null, a number or an object, or a body that is not a JSON object, gives unreadable, or
// withoutError when unreadable is empty.
QString refusalMessage(const QByteArray &body, const QString &withoutError, const std::optional<QString> &unreadable)
{
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error == QJsonParseError::NoError && doc.isObject()) {
        const QJsonValue error = doc.object().value(QStringLiteral("error"));
        if (error.isString())
            return error.toString();
        if (error.isUndefined())
            return withoutError;
    }
    return unreadable.value_or(withoutError);
}

QString refusalStatusText(int status)
{
    // Only 401 and 403 have texts of their own; every other status, including a 2xx, maps to
    // "Server error".
    switch (status) {
    case 401:
        return QStringLiteral("Authentication failed");
    case 403:
        return QStringLiteral("Access denied");
    default:
        return QStringLiteral("Server error");
    }
}

FunctionsClient::FunctionsClient(std::shared_ptr<ClientContext> context)
    : m_context(std::move(context))
{
}

QUrl FunctionsClient::baseUrl() const
{
    return m_context->endpoint(QStringLiteral("/functions/v1"));
}

QCoro::Task<FunctionResult> FunctionsClient::invoke(QString name, QJsonObject body, http::Headers headers,
                                                      QByteArray method)
{
    // A local shared_ptr keeps the ClientContext alive across the awaits below even if this
    // FunctionsClient is destroyed meanwhile.
    std::shared_ptr<ClientContext> ctx = m_context;
    http::Request req;
    req.method = method;
    // The name is percent-encoded as a single segment, so "a/b" is sent as "a%2Fb".
    req.url = ctx->endpoint(QStringLiteral("/functions/v1/") + QString::fromLatin1(QUrl::toPercentEncoding(name)));
    const QString token = co_await ctx->bearerToken();
    req.headers = ctx->headersWithBearer(token);
    req.setHeader("Content-Type", "application/json");
    for (const auto &[key, value] : headers)
        req.setHeader(key, value);
    // GET carries no body; every other method sends the object as compact JSON, so an empty object
    // is sent as "{}".
    if (method != "GET")
        req.body = QJsonDocument(body).toJson(QJsonDocument::Compact);

    http::Response resp;
    try {
        resp = co_await http::HttpClient::instance().send(std::move(req));
    } catch (const http::HttpError &e) {
        // Only transport failures are turned into FunctionsFetchError; an HTTP error status still
        // arrives as a response.
        throw FunctionsFetchError(e.message());
    }
    // The result of sessionRefused is ignored: it runs only for its side effect of ending a dead
    // session, and the 401 is still thrown below as FunctionsHttpError.
    if (resp.status == 401) {
        QCoro::Task<bool> confirming = ctx->sessionRefused(token);
        co_await std::move(confirming);
    }
    if (!resp.isSuccess())
        throw FunctionsHttpError(resp.status, resp.body, resp.headers);

    FunctionResult out;
    out.status = resp.status;
    out.body = resp.body;
    out.contentType = resp.header("Content-Type");
    // The check is case-insensitive; for any other content type data keeps its default, and the
    // raw bytes remain in body.
    if (out.contentType.toLower().contains("application/json"))
        out.data = parseJsonValue(resp.body);
    co_return out;
}

// With no AuthClient or no current access token, no request is sent and the answer is false. Any
// exception also yields false, and only a status from 200 to 299 yields true.
QCoro::Task<bool> FunctionsClient::invokeQuietly(QString name, QJsonObject body)
{
    try {
        std::shared_ptr<ClientContext> ctx = m_context;
        const AuthClient *auth = ctx->auth();
        const std::optional<QString> token = auth ? auth->currentAccessToken() : std::nullopt;
        if (!token)
            co_return false;
        http::Request request;
        request.method = "POST";
        // Unlike invoke, the name is appended without percent-encoding, and a trailing slash is
        // stripped from the project URL instead of the path being normalized.
        request.url = QUrl(ctx->projectUrl().toString(QUrl::StripTrailingSlash) + QStringLiteral("/functions/v1/") + name);
        request.headers.append({QByteArrayLiteral("Authorization"), "Bearer " + token->toUtf8()});
        request.headers.append({QByteArrayLiteral("apikey"), ctx->anonKey().toUtf8()});
        request.headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")});
        request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
        request.inactivityTimeoutMs = 0;
        auto sending = http::HttpClient::instance().send(std::move(request));
        const http::Response response = co_await sending;
        co_return response.status >= 200 && response.status <= 299;
    } catch (...) {
        co_return false;
    }
}

// Sends only Content-Type and Authorization, with no apikey. functionsBase is joined to name with
// a single '/'. The response is returned whatever its status, and errors raised by send are not
// caught here.
QCoro::Task<http::Response> postBearerOnly(QString functionsBase, QString name, QByteArray json, QString accessToken)
{
    http::Request request;
    request.method = "POST";
    request.url = QUrl(functionsBase + QLatin1Char('/') + name);
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + accessToken.toUtf8()}};
    request.body = std::move(json);
    auto pending = http::HttpClient::instance().send(std::move(request));
    http::Response response = co_await pending;
    co_return response;
}

} // namespace velmora::backend
