/*
 * Builds the storage service's requests and sends each through sendStorage. That helper fetches
 * the bearer token, adds the context's headers and sends through the shared HttpClient. It turns
 * transport failures and non-2xx replies into StorageError. StorageClient::from only binds a
 * bucket name to the shared context. upload and uploadBinary both go through send, which streams
 * either a file or an in-memory body.
 */
#include "platform/backend/storage.h"

#include "platform/backend/client_context.h"
#include "platform/core/json_read.h"
#include "platform/http/http_client.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace velmora::backend {

StorageError::StorageError(QString message, QString statusCode, QString code, QString error, int httpStatus)
    : velmora::Error(std::move(message))
    , m_statusCode(std::move(statusCode))
    , m_code(std::move(code))
    , m_error(std::move(error))
    , m_httpStatus(httpStatus)
{
}

StorageError StorageError::fromResponse(int httpStatus, const QByteArray &body)
{
    // A body that is not a JSON object yields an empty object here, so the fallbacks below decide
    // everything: a 502 with body "Bad gateway" gives statusCode "502" and message "Bad gateway".
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    const QJsonObject o = doc.object();
    QString statusCode = json::readString(o, u"statusCode");
    // A numeric statusCode overrides the text read above; the wire status is used only when
    // neither is present.
    if (auto n = json::optInt(o, u"statusCode"))
        statusCode = QString::number(*n);
    if (statusCode.isEmpty())
        statusCode = QString::number(httpStatus);
    QString message = json::readString(o, u"message");
    if (message.isEmpty())
        message = json::readString(o, u"error");
    if (message.isEmpty()) {
        const QString text = QString::fromUtf8(body).trimmed();
        // With an empty body and no JSON fields, the message is built from the HTTP status
        // instead.
        message = text.isEmpty() ? QStringLiteral("Storage request failed with status %1").arg(httpStatus) : text;
    }
    return StorageError(message, statusCode, json::readString(o, u"code"), json::readString(o, u"error"), httpStatus);
}

// Sends one storage request with the client's headers (the request's own
// headers win); answers a 2xx response or throws StorageError.
static QCoro::Task<http::Response> sendStorage(std::shared_ptr<ClientContext> ctx, http::Request req)
{
    // The request's own headers are saved first because headersWithBearer replaces the whole set;
    // putting them back afterwards lets them override any context header of the same name.
    const QString token = co_await ctx->bearerToken();
    const http::Headers own = req.headers;
    req.headers = ctx->headersWithBearer(token);
    for (const auto &[name, value] : own)
        req.setHeader(name, value);
    http::Response resp;
    try {
        resp = co_await http::HttpClient::instance().send(std::move(req));
    } catch (const http::HttpError &e) {
        // Transport failures carry no service codes and httpStatus 0, which tells them apart from
        // replies.
        throw StorageError(e.message(), {}, {}, {}, 0);
    }
    if (!resp.isSuccess())
        throw StorageError::fromResponse(resp.status, resp.body);
    co_return resp;
}

StorageClient::StorageClient(std::shared_ptr<ClientContext> context)
    : m_context(std::move(context))
{
}

StorageFileApi StorageClient::from(const QString &bucket) const
{
    return StorageFileApi(m_context, bucket);
}

StorageFileApi::StorageFileApi(std::shared_ptr<ClientContext> context, QString bucket)
    : m_context(std::move(context))
    , m_bucket(std::move(bucket))
{
}

// "<bucket>/<path>" with empty segments dropped, each segment percent-encoded.
QString StorageFileApi::objectKey(const QString &path) const
{
    // The bucket is always the first segment, and percent-encoding also escapes '/', so a slash
    // inside the bucket or a segment cannot add a level. For bucket "bug-reports" and path
    // "/uid//a b.png", the key is "bug-reports/uid/a%20b.png".
    QStringList segments{QString::fromLatin1(QUrl::toPercentEncoding(m_bucket))};
    for (const QString &segment : path.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        segments.append(QString::fromLatin1(QUrl::toPercentEncoding(segment)));
    return segments.join(QLatin1Char('/'));
}

static QString cleanPath(const QString &path)
{
    // Drops empty segments like objectKey but leaves characters unencoded, for the paths reported
    // back to the caller: "//uid/a.png/" becomes "uid/a.png".
    return path.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
}

QCoro::Task<StorageUploadResult> StorageFileApi::upload(QString path, QString localFile, FileOptions options) const
{
    return send(std::move(path), std::move(localFile), {}, std::move(options));
}

QCoro::Task<StorageUploadResult> StorageFileApi::uploadBinary(QString path, QByteArray data, FileOptions options) const
{
    return send(std::move(path), {}, std::move(data), std::move(options));
}

QCoro::Task<StorageUploadResult> StorageFileApi::send(QString path, QString localFile, QByteArray data,
                                                      FileOptions options) const
{
    // The context and bucket are copied into locals, so nothing after the suspension at the
    // request reads this object's members.
    std::shared_ptr<ClientContext> ctx = m_context;
    const QString bucket = m_bucket;
    http::Request req;
    req.method = "POST";
    req.url = ctx->endpoint(QStringLiteral("/storage/v1/object/") + objectKey(path));
    // An empty localFile selects the in-memory body; uploadBinary always passes one, and upload
    // with an empty path would send empty data.
    if (localFile.isEmpty())
        req.body = std::move(data);
    else
        req.bodyFile = localFile;
    req.onUploadProgress = options.onProgress;
    req.totalTimeoutMs = 0;
    req.setHeader("Content-Type",
                  options.contentType.isEmpty() ? QByteArray("application/octet-stream") : options.contentType.toUtf8());
    // The option holds seconds only, so the default becomes "max-age=3600".
    req.setHeader("cache-control", "max-age=" + options.cacheControl.toUtf8());
    req.setHeader("x-upsert", options.upsert ? "true" : "false");

    const http::Response resp = co_await sendStorage(ctx, std::move(req));
    const QJsonObject o = QJsonDocument::fromJson(resp.body).object();
    StorageUploadResult out;
    out.id = json::readString(o, u"Id");
    // When the reply has no Key, fullPath is rebuilt as the bucket plus the cleaned path, e.g.
    // "bug-reports/uid/1.png"; it is not percent-encoded, unlike the request URL.
    out.fullPath = json::readString(o, u"Key", bucket + QLatin1Char('/') + cleanPath(path));
    out.path = cleanPath(path);
    co_return out;
}

QUrl StorageFileApi::getPublicUrl(const QString &path, bool download) const
{
    QList<QPair<QString, QString>> query;
    // The download flag adds a query item with an empty value; without it the URL has no query.
    if (download)
        query.emplaceBack(QStringLiteral("download"), QString());
    return m_context->endpoint(QStringLiteral("/storage/v1/object/public/") + objectKey(path), query);
}

QCoro::Task<void> StorageFileApi::download(QString path, QString destinationFile) const
{
    std::shared_ptr<ClientContext> ctx = m_context;
    http::Request req;
    req.method = "GET";
    req.url = ctx->endpoint(QStringLiteral("/storage/v1/object/") + objectKey(path));
    // The object is written to destinationFile, so the response body is not returned to the
    // caller.
    req.responseFile = destinationFile;
    co_await sendStorage(ctx, std::move(req));
}

QCoro::Task<QUrl> StorageFileApi::createSignedUrl(QString path, int expiresIn) const
{
    std::shared_ptr<ClientContext> ctx = m_context;
    http::Request req;
    req.method = "POST";
    req.url = ctx->endpoint(QStringLiteral("/storage/v1/object/sign/") + objectKey(path));
    req.setHeader("Content-Type", "application/json");
    // The body is compact JSON such as {"expiresIn":60}.
    req.body = QJsonDocument(QJsonObject{{QStringLiteral("expiresIn"), expiresIn}}).toJson(QJsonDocument::Compact);
    const http::Response resp = co_await sendStorage(ctx, std::move(req));
    const QString signedPath = json::readString(QJsonDocument::fromJson(resp.body).object(), u"signedURL");
    // A 2xx reply without signedURL still fails, and it keeps the wire status for diagnosis.
    if (signedPath.isEmpty())
        throw StorageError(QStringLiteral("The storage service answered no signed address"), {}, {}, {}, resp.status);
    // The answer is relative to /storage/v1 and already encoded.
    co_return QUrl(ctx->endpoint(QStringLiteral("/storage/v1")).toString() + signedPath, QUrl::TolerantMode);
}

} // namespace velmora::backend
