#pragma once

// Screens never reach this layer: App's own sources compile with
// VELMORA_SCREENS_WITHOUT_HTTP (client/app/CMakeLists.txt), so a screen that includes the
// HTTP layer (platform/http), also through a service header, does not build.
#ifdef VELMORA_SCREENS_WITHOUT_HTTP
#error "A screen includes the HTTP layer (platform/http): go through a service of app/services"
#endif

// The one HTTP layer of the client: libcurl's multi interface on a worker
// thread of the layer's own, wrapped as awaitable requests. Bodies stream from
// and to files on that thread, so no file is ever held whole in memory and no
// disk or network wait reaches the UI. Only http and https URLs are fetched.
//
// Use it from the thread that owns the QCoreApplication (the UI thread):
// awaiting coroutines resume there, and every callback runs there.

#include "platform/core/error.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>

namespace velmora::http {

using Header = QPair<QByteArray, QByteArray>;
using Headers = QList<Header>;

// Shared cancellation flag: hand one to one or several requests, call cancel()
// from anywhere on the UI thread; every request still running with it then
// throws HttpError with kind Cancelled (a transfer that already ended keeps its
// outcome). A token cancelled before send() throws at once without any I/O.
class CancelToken {
public:
    void cancel();
    bool isCancelled() const { return m_cancelled; }

    // Used by the layer: watchers run once, on cancel().
    int addWatcher(std::function<void()> fn);
    void removeWatcher(int id);

private:
    bool m_cancelled = false;
    int m_nextId = 0;
    std::map<int, std::function<void()>> m_watchers;
};

struct Request {
    QByteArray method = "GET";
    QUrl url;
    Headers headers; // sent in this order; names and values must not hold CR, LF or NUL

    // Request body: either bytes in memory, or a range of a file streamed from
    // disk (bodyFile non-empty wins; length -1 means to the end of the file).
    // Content-Length is always sent; "Expect: 100-continue" never is.
    QByteArray body;
    QString bodyFile;
    qint64 bodyFileOffset = 0;
    qint64 bodyFileLength = -1;

    // When set, a successful (2xx) response body is written to this file as it
    // arrives and Response::body stays empty. The bytes go to "<file>.part"
    // first, which is renamed over the file only once the whole body arrived;
    // on any failure or cancellation the ".part" file is removed and an
    // existing file of that name is left untouched. Error bodies (non-2xx) are
    // always kept in memory, capped at kMaxErrorBody, for error parsing.
    QString responseFile;

    int connectTimeoutMs = 15000;
    // The request fails when no byte moves in either direction for this long
    // (counted from the moment the connection stands).
    int inactivityTimeoutMs = 60000;
    // Overall limit; 0 means none (large transfers).
    int totalTimeoutMs = 0;
    bool followRedirects = true;
    int maxRedirects = 5;

    // Progress callbacks, on the UI thread, at most one per 50 ms: (bytes done,
    // bytes total or -1), never going down; on success the last is the total.
    std::function<void(qint64, qint64)> onUploadProgress;
    std::function<void(qint64, qint64)> onDownloadProgress;

    std::shared_ptr<CancelToken> cancel;

    // Optional owner of the callbacks above: when it is destroyed while the
    // request runs, the transfer is aborted (HttpError Cancelled) and no
    // callback is called any more.
    QPointer<QObject> context;

    // Replaces every header of that name (case-insensitive) or appends it.
    void setHeader(const QByteArray &name, const QByteArray &value);
};

// Largest error (non-2xx) body kept in memory; the rest is read and dropped.
inline constexpr qint64 kMaxErrorBody = 1024 * 1024;

struct Response {
    int status = 0;
    Headers headers;        // of the final response, in arrival order, names as the server wrote them
    QByteArray body;        // empty when streamed to Request::responseFile
    QUrl effectiveUrl;      // after redirects

    bool isSuccess() const { return status >= 200 && status < 300; }
    // Case-insensitive lookup; the last occurrence wins; empty when absent.
    QByteArray header(const QByteArray &name) const;
};

// A request that produced no HTTP response: refused scheme, malformed
// request, connection failure, timeout, too many redirects, cancellation, or
// a local file error. An HTTP status (even 4xx/5xx) is not an HttpError: it
// comes back as a Response.
class HttpError : public velmora::Error {
public:
    enum class Kind { InvalidUrl, InvalidRequest, Connect, Timeout, TooManyRedirects, Cancelled, Network, LocalFile };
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

    // Requests currently in flight (diagnostics and tests).
    int activeRequests() const;

    struct Impl;

private:
    HttpClient();
    ~HttpClient() override;
    std::unique_ptr<Impl> d;
};

} // namespace velmora::http
