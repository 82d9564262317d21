#include "platform/backend/functions.h"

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
    const QJsonDocument doc = QJsonDocument::fromJson("[" + bytes + "]", &err);
    if (err.error != QJsonParseError::NoError || doc.array().size() != 1)
        return QJsonValue();
    return doc.array().at(0);
}

QJsonValue FunctionsHttpError::json() const
{
    return parseJsonValue(m_body);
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
    std::shared_ptr<ClientContext> ctx = m_context;
    http::Request req;
    req.method = method;
    req.url = ctx->endpoint(QStringLiteral("/functions/v1/") + QString::fromLatin1(QUrl::toPercentEncoding(name)));
    const QString token = co_await ctx->bearerToken();
    req.headers = ctx->headersWithBearer(token);
    req.setHeader("Content-Type", "application/json");
    for (const auto &[key, value] : headers)
        req.setHeader(key, value);
    if (method != "GET")
        req.body = QJsonDocument(body).toJson(QJsonDocument::Compact);

    http::Response resp;
    try {
        resp = co_await http::HttpClient::instance().send(std::move(req));
    } catch (const http::HttpError &e) {
        throw FunctionsFetchError(e.message());
    }
    if (!resp.isSuccess())
        throw FunctionsHttpError(resp.status, resp.body, resp.headers);

    FunctionResult out;
    out.status = resp.status;
    out.body = resp.body;
    out.contentType = resp.header("Content-Type");
    if (out.contentType.toLower().contains("application/json"))
        out.data = parseJsonValue(resp.body);
    co_return out;
}

} // namespace velmora::backend
