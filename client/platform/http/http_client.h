#pragma once

// The one HTTP layer of the client: libcurl's multi-socket interface driven by
// the Qt event loop (QSocketNotifier + QTimer), wrapped as awaitable requests.
// Request and response bodies can stream from and to files, so no file is ever
// held whole in memory. Only http and https URLs are fetched.

#include "core/error.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

namespace velmora::http {

using Header = QPair<QByteArray, QByteArray>;
using Headers = QList<Header>;

// Shared cancellation flag: hand one to a request, call cancel() from
// anywhere on the UI thread; the awaiting request then throws HttpError with
// kind Cancelled.
class CancelToken {
public:
    void cancel();
    bool isCancelled() const { return m_cancelled; }
    // Called by the layer; at most one request may watch a token at a time.
    void setOnCancel(std::function<void()> fn) { m_onCancel = std::move(fn); }

private:
    bool m_cancelled = false;
    std::function<void()> m_onCancel;
};

struct Request {
    QByteArray method = "GET";
    QUrl url;
    Headers headers;

    // Request body: either bytes in memory, or a range of a file streamed from
    // disk (bodyFile non-empty wins; length -1 means to the end of the file).
    QByteArray body;
    QString bodyFile;
    qint64 bodyFileOffset = 0;
    qint64 bodyFileLength = -1;

    // When set, a successful (2xx) response body is written to this file as it
    // arrives (created or truncated) and Response::body stays empty. Error
    // bodies (non-2xx) are always kept in memory, capped, for error parsing.
    QString responseFile;

    int connectTimeoutMs = 15000;
    // The request fails when no byte moves in either direction for this long.
    int inactivityTimeoutMs = 60000;
    // Overall limit; 0 means none (large transfers).
    int totalTimeoutMs = 0;
    bool followRedirects = true;
    int maxRedirects = 5;

    // Progress callbacks, called on the UI thread (bytes done, bytes total or -1).
    std::function<void(qint64, qint64)> onUploadProgress;
    std::function<void(qint64, qint64)> onDownloadProgress;

    std::shared_ptr<CancelToken> cancel;

    void setHeader(const QByteArray &name, const QByteArray &value);
};

struct Response {
    int status = 0;
    Headers headers;        // in arrival order, names as the server wrote them
    QByteArray body;        // empty when streamed to Request::responseFile
    QUrl effectiveUrl;      // after redirects

    bool isSuccess() const { return status >= 200 && status < 300; }
    // Case-insensitive lookup; the last occurrence wins; empty when absent.
    QByteArray header(const QByteArray &name) const;
};

// A request that produced no HTTP response: refused scheme, connection
// failure, timeout, cancellation, or a local file error. An HTTP status (even
// 4xx/5xx) is not an HttpError: it comes back as a Response.
class HttpError : public velmora::Error {
public:
    enum class Kind { InvalidUrl, Connect, Timeout, Cancelled, Network, LocalFile };
    HttpError(Kind kind, QString message);
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

class HttpClient : public QObject {
    Q_OBJECT
public:
    static HttpClient &instance();

    // Sends one request and completes with its response (any status).
    // Throws HttpError when no response could be had.
    QCoro::Task<Response> send(Request request);

    // Convenience for JSON APIs.
    QCoro::Task<Response> get(QUrl url, Headers headers = {});
    QCoro::Task<Response> postJson(QUrl url, QByteArray json, Headers headers = {});

private:
    HttpClient();
    ~HttpClient() override;
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace velmora::http
