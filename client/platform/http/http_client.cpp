#include "platform/http/http_client.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include "platform/http/curl_library.h"

#include <algorithm>
#include <coroutine>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

Q_LOGGING_CATEGORY(lcHttp, "velmora.http", QtWarningMsg)

namespace velmora::http {

// ---------------------------------------------------------------------------
// Small value types

void CancelToken::cancel()
{
    if (m_cancelled)
        return;
    m_cancelled = true;
    // A watcher may add or remove watchers while it runs: take them out first.
    auto watchers = std::move(m_watchers);
    m_watchers.clear();
    for (auto &[id, fn] : watchers) {
        if (fn)
            fn();
    }
}

int CancelToken::addWatcher(std::function<void()> fn)
{
    const int id = ++m_nextId;
    m_watchers.emplace(id, std::move(fn));
    return id;
}

void CancelToken::removeWatcher(int id)
{
    m_watchers.erase(id);
}

void Request::setHeader(const QByteArray &name, const QByteArray &value)
{
    headers.removeIf([&](const Header &h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
    headers.append({name, value});
}

QByteArray Response::header(const QByteArray &name) const
{
    for (auto it = headers.crbegin(); it != headers.crend(); ++it) {
        if (it->first.compare(name, Qt::CaseInsensitive) == 0)
            return it->second;
    }
    return {};
}

HttpError::HttpError(Kind kind, QString message)
    : velmora::Error(std::move(message))
    , m_kind(kind)
{
}

// ---------------------------------------------------------------------------
// One transfer

namespace {

constexpr long kReceiveBuffer = 512 * 1024;     // CURLOPT_BUFFERSIZE
constexpr long kSendBuffer = 2 * 1024 * 1024;   // CURLOPT_UPLOAD_BUFFERSIZE (libcurl's maximum)

// Scheme, host and path only: queries may carry signed tokens.
QString describe(const QUrl &url)
{
    return url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo);
}

bool isToken(const QByteArray &s)
{
    if (s.isEmpty())
        return false;
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 32 || u >= 127 || std::strchr("\"(),/:;<=>?@[\\]{}", c))
            return false;
    }
    return true;
}

bool isSafeHeaderValue(const QByteArray &s)
{
    return !s.contains('\r') && !s.contains('\n') && !s.contains('\0');
}

} // namespace

struct Transfer {
    HttpClient::Impl *impl = nullptr;
    CURL *easy = nullptr;
    curl_slist *headerList = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    Request req;
    Response resp;

    // Request body
    bool hasBody = false;
    QFile bodySource;
    qint64 uploadSize = 0;
    qint64 uploadPos = 0;

    // Response body
    bool bodyModeDecided = false;
    bool bodyToFile = false;
    QFile part;
    QString partPath;
    qint64 received = 0;

    // Progress, as last reported (never decreases)
    qint64 lastUp = 0;
    qint64 lastDown = 0;

    // Inactivity
    QElapsedTimer clock;
    qint64 lastActivityMs = 0;
    bool connected = false;
    QTimer idleTimer;

    // State
    bool finished = false;
    bool silenced = false; // the callbacks' owner is gone: never call them again
    std::optional<HttpError> pendingError; // set by us: cancel, idle timeout, local file, orphaned
    std::optional<HttpError> error;        // the outcome when it failed
    std::coroutine_handle<> waiter;
    int cancelWatcher = 0;
    QMetaObject::Connection contextConnection;

    ~Transfer()
    {
        if (easy)
            CurlLibrary::get().easy_cleanup(easy);
        if (headerList)
            CurlLibrary::get().slist_free_all(headerList);
    }

    void touch() { lastActivityMs = clock.elapsed(); }

    void notifyUpload(qint64 done, qint64 total)
    {
        if (!silenced && req.onUploadProgress)
            req.onUploadProgress(done, total);
    }

    void notifyDownload(qint64 done, qint64 total)
    {
        if (!silenced && req.onDownloadProgress)
            req.onDownloadProgress(done, total);
    }

    void setPending(HttpError::Kind kind, const QString &message)
    {
        if (!pendingError)
            pendingError.emplace(kind, message);
    }
};

struct SocketWatch {
    QSocketNotifier *read = nullptr;
    QSocketNotifier *write = nullptr;
};

struct HttpClient::Impl {
    HttpClient *q = nullptr;
    CURLM *multi = nullptr;
    QTimer timer;
    std::unordered_map<CURL *, std::shared_ptr<Transfer>> active;
    int curlDepth = 0; // > 0 while libcurl runs (our callbacks may be on the stack)

    explicit Impl(HttpClient *owner);
    ~Impl();

    std::shared_ptr<Transfer> start(Request request);
    void configure(Transfer &t);
    void add(const std::shared_ptr<Transfer> &t);
    void socketAction(curl_socket_t fd, int events);
    // Loads libcurl and makes the multi handle, on the first transfer.
    void ensureMulti();
    void collectDone();
    void complete(const std::shared_ptr<Transfer> &t, CURLcode code);
    void abort(const std::shared_ptr<Transfer> &t, HttpError::Kind kind, const QString &message);
    void fail(const std::shared_ptr<Transfer> &t, HttpError::Kind kind, const QString &message);
    void checkIdle(const std::shared_ptr<Transfer> &t);
    void finish(const std::shared_ptr<Transfer> &t);
    void reportFinalProgress(Transfer &t);
    void discardPart(Transfer &t);

    static int onSocket(CURL *easy, curl_socket_t s, int what, void *userp, void *socketp);
    static int onTimer(CURLM *multi, long timeoutMs, void *userp);
};

namespace {

HttpError::Kind kindOf(CURLcode code)
{
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return HttpError::Kind::InvalidUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
        return HttpError::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
        return HttpError::Kind::Timeout;
    case CURLE_TOO_MANY_REDIRECTS:
        return HttpError::Kind::TooManyRedirects;
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR:
        return HttpError::Kind::LocalFile;
    case CURLE_ABORTED_BY_CALLBACK:
        return HttpError::Kind::Cancelled;
    default:
        return HttpError::Kind::Network;
    }
}

size_t onHeader(char *data, size_t size, size_t count, void *userp)
{
    auto *t = static_cast<Transfer *>(userp);
    const size_t len = size * count;
    if (t->pendingError)
        return 0;
    t->touch();
    QByteArray line(data, static_cast<qsizetype>(len));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.startsWith("HTTP/")) {
        // A new response starts (after a redirect or an interim 1xx): only
        // the final one's headers and body count.
        t->resp.headers.clear();
        t->resp.body.clear();
        t->bodyModeDecided = false;
        t->received = 0;
        return len;
    }
    if (line.isEmpty())
        return len;
    if ((line.startsWith(' ') || line.startsWith('\t')) && !t->resp.headers.isEmpty()) {
        auto &last = t->resp.headers.last().second;
        last += ' ';
        last += line.trimmed();
        return len;
    }
    const auto colon = line.indexOf(':');
    if (colon > 0)
        t->resp.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    return len;
}

size_t onWrite(char *data, size_t size, size_t count, void *userp)
{
    auto *t = static_cast<Transfer *>(userp);
    const size_t len = size * count;
    if (t->pendingError)
        return CURL_WRITEFUNC_ERROR;
    t->touch();
    if (!t->bodyModeDecided) {
        t->bodyModeDecided = true;
        long code = 0;
        CurlLibrary::get().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        t->resp.status = static_cast<int>(code);
        t->bodyToFile = !t->req.responseFile.isEmpty() && code >= 200 && code < 300;
        if (t->bodyToFile && !t->part.isOpen()) {
            t->part.setFileName(t->partPath);
            if (!t->part.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
                t->setPending(HttpError::Kind::LocalFile,
                              QStringLiteral("Could not write the download: %1").arg(t->part.errorString()));
                return 0;
            }
        }
    }
    if (t->bodyToFile) {
        const qint64 written = t->part.write(data, static_cast<qint64>(len));
        if (written != static_cast<qint64>(len)) {
            t->setPending(HttpError::Kind::LocalFile,
                          QStringLiteral("Could not write the download: %1").arg(t->part.errorString()));
            return 0;
        }
    } else if (t->resp.status >= 200 && t->resp.status < 300) {
        t->resp.body.append(data, static_cast<qsizetype>(len));
    } else {
        const qint64 room = kMaxErrorBody - t->resp.body.size();
        if (room > 0)
            t->resp.body.append(data, static_cast<qsizetype>(std::min<qint64>(room, static_cast<qint64>(len))));
    }
    t->received += static_cast<qint64>(len);
    return len;
}

size_t onRead(char *buffer, size_t size, size_t count, void *userp)
{
    auto *t = static_cast<Transfer *>(userp);
    if (t->pendingError)
        return CURL_READFUNC_ABORT;
    t->touch();
    const qint64 want = std::min<qint64>(static_cast<qint64>(size * count), t->uploadSize - t->uploadPos);
    if (want <= 0)
        return 0;
    qint64 got = 0;
    if (!t->req.bodyFile.isEmpty()) {
        got = t->bodySource.read(buffer, want);
        if (got <= 0) {
            t->setPending(HttpError::Kind::LocalFile,
                          QStringLiteral("Could not read the file to upload: %1")
                              .arg(got == 0 ? QStringLiteral("it became shorter") : t->bodySource.errorString()));
            return CURL_READFUNC_ABORT;
        }
    } else {
        got = want;
        std::memcpy(buffer, t->req.body.constData() + t->uploadPos, static_cast<size_t>(got));
    }
    t->uploadPos += got;
    return static_cast<size_t>(got);
}

int onSeek(void *userp, curl_off_t offset, int origin)
{
    auto *t = static_cast<Transfer *>(userp);
    if (origin != SEEK_SET || offset < 0 || offset > t->uploadSize)
        return CURL_SEEKFUNC_CANTSEEK;
    if (!t->req.bodyFile.isEmpty() && !t->bodySource.seek(t->req.bodyFileOffset + offset))
        return CURL_SEEKFUNC_FAIL;
    t->uploadPos = offset;
    return CURL_SEEKFUNC_OK;
}

int onProgress(void *userp, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t, curl_off_t ulNow)
{
    auto *t = static_cast<Transfer *>(userp);
    if (t->pendingError)
        return 1;
    if (t->hasBody && ulNow > t->lastUp) {
        t->lastUp = ulNow;
        t->notifyUpload(ulNow, t->uploadSize);
        if (t->pendingError)
            return 1;
    }
    if (dlNow > t->lastDown) {
        t->lastDown = dlNow;
        t->notifyDownload(dlNow, dlTotal > 0 ? dlTotal : -1);
    }
    return t->pendingError ? 1 : 0;
}

int onPrereq(void *userp, char *, char *, int, int)
{
    auto *t = static_cast<Transfer *>(userp);
    t->connected = true;
    t->touch();
    return CURL_PREREQFUNC_OK;
}

} // namespace

// ---------------------------------------------------------------------------
// The multi handle in the Qt loop

HttpClient::Impl::Impl(HttpClient *owner)
    : q(owner)
{
    // The multi handle (and libcurl with it) comes with the first transfer.
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, q, [this] { socketAction(CURL_SOCKET_TIMEOUT, 0); });
}

HttpClient::Impl::~Impl()
{
    for (auto &[easy, t] : active) {
        CurlLibrary::get().multi_remove_handle(multi, easy);
        t->finished = true;
    }
    active.clear();
    if (multi)
        CurlLibrary::get().multi_cleanup(multi);
}

void HttpClient::Impl::ensureMulti()
{
    if (multi)
        return;
    const CurlLibrary &curl = CurlLibrary::get();
    multi = curl.multi_init();
    if (!multi)
        throw HttpError(HttpError::Kind::Network, QStringLiteral("Could not create a transfer"));
    curl.multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
    curl.multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl.multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
    curl.multi_setopt(multi, CURLMOPT_TIMERDATA, this);
}

int HttpClient::Impl::onTimer(CURLM *, long timeoutMs, void *userp)
{
    auto *impl = static_cast<Impl *>(userp);
    // libcurl must not be re-entered from its own callback: a zero timeout
    // runs from the event loop right after.
    if (timeoutMs < 0)
        impl->timer.stop();
    else
        impl->timer.start(static_cast<int>(std::min<long>(timeoutMs, INT_MAX)));
    return 0;
}

int HttpClient::Impl::onSocket(CURL *, curl_socket_t s, int what, void *userp, void *socketp)
{
    auto *impl = static_cast<Impl *>(userp);
    auto *watch = static_cast<SocketWatch *>(socketp);
    auto retire = [](QSocketNotifier *n) {
        if (n) {
            n->setEnabled(false);
            n->deleteLater(); // we may be inside its activated() signal
        }
    };
    if (what == CURL_POLL_REMOVE) {
        if (watch) {
            retire(watch->read);
            retire(watch->write);
            delete watch;
            CurlLibrary::get().multi_assign(impl->multi, s, nullptr);
        }
        return 0;
    }
    if (!watch) {
        watch = new SocketWatch;
        CurlLibrary::get().multi_assign(impl->multi, s, watch);
    }
    const bool wantRead = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
    const bool wantWrite = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
    auto ensure = [&](QSocketNotifier *&n, QSocketNotifier::Type type, int events, bool want) {
        if (!want) {
            if (n)
                n->setEnabled(false);
            return;
        }
        if (!n) {
            n = new QSocketNotifier(static_cast<qintptr>(s), type);
            QObject::connect(n, &QSocketNotifier::activated, impl->q,
                             [impl, s, events] { impl->socketAction(s, events); });
        }
        n->setEnabled(true);
    };
    ensure(watch->read, QSocketNotifier::Read, CURL_CSELECT_IN, wantRead);
    ensure(watch->write, QSocketNotifier::Write, CURL_CSELECT_OUT, wantWrite);
    return 0;
}

void HttpClient::Impl::socketAction(curl_socket_t fd, int events)
{
    int running = 0;
    ++curlDepth;
    CurlLibrary::get().multi_socket_action(multi, fd, events, &running);
    --curlDepth;
    collectDone();
}

void HttpClient::Impl::collectDone()
{
    std::vector<std::pair<std::shared_ptr<Transfer>, CURLcode>> done;
    int left = 0;
    while (CURLMsg *msg = CurlLibrary::get().multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE)
            continue;
        auto it = active.find(msg->easy_handle);
        if (it != active.end())
            done.emplace_back(it->second, msg->data.result);
    }
    // Completing resumes the awaiting coroutines, which may start or cancel
    // other requests: do it only once libcurl's queue has been read.
    for (auto &[t, code] : done)
        complete(t, code);
}

std::shared_ptr<Transfer> HttpClient::Impl::start(Request request)
{
    const QUrl &url = request.url;
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        throw HttpError(HttpError::Kind::InvalidUrl, QStringLiteral("Only http and https addresses can be fetched"));
    if (url.host().isEmpty())
        throw HttpError(HttpError::Kind::InvalidUrl, QStringLiteral("The address has no host"));
    if (!isToken(request.method))
        throw HttpError(HttpError::Kind::InvalidRequest, QStringLiteral("Invalid request method"));
    for (const auto &h : request.headers) {
        if (!isToken(h.first) || !isSafeHeaderValue(h.second))
            throw HttpError(HttpError::Kind::InvalidRequest, QStringLiteral("Invalid request header"));
    }
    if (request.cancel && request.cancel->isCancelled())
        throw HttpError(HttpError::Kind::Cancelled, QStringLiteral("The request was cancelled"));
    const bool hadContext = !request.context.isNull();

    ensureMulti();
    auto t = std::make_shared<Transfer>();
    t->impl = this;
    t->req = std::move(request);
    Request &req = t->req;

    if (!req.bodyFile.isEmpty()) {
        t->bodySource.setFileName(req.bodyFile);
        if (!t->bodySource.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            throw HttpError(HttpError::Kind::LocalFile,
                            QStringLiteral("Could not open the file to upload: %1").arg(t->bodySource.errorString()));
        const qint64 size = t->bodySource.size();
        const qint64 offset = req.bodyFileOffset;
        const qint64 length = req.bodyFileLength < 0 ? size - offset : req.bodyFileLength;
        if (offset < 0 || offset > size || length < 0 || length > size - offset)
            throw HttpError(HttpError::Kind::LocalFile, QStringLiteral("The upload range lies outside the file"));
        if (!t->bodySource.seek(offset))
            throw HttpError(HttpError::Kind::LocalFile,
                            QStringLiteral("Could not read the file to upload: %1").arg(t->bodySource.errorString()));
        t->hasBody = true;
        t->uploadSize = length;
    } else if (!req.body.isEmpty()) {
        t->hasBody = true;
        t->uploadSize = req.body.size();
    }
    if (!req.responseFile.isEmpty())
        t->partPath = req.responseFile + QStringLiteral(".part");

    configure(*t);

    if (req.cancel) {
        std::weak_ptr<Transfer> weak = t;
        t->cancelWatcher = req.cancel->addWatcher([this, weak] {
            if (auto s = weak.lock()) {
                s->cancelWatcher = 0;
                fail(s, HttpError::Kind::Cancelled, QStringLiteral("The request was cancelled"));
            }
        });
    }
    if (hadContext) {
        std::weak_ptr<Transfer> weak = t;
        t->contextConnection = QObject::connect(req.context.data(), &QObject::destroyed, q, [this, weak] {
            if (auto s = weak.lock()) {
                // Possibly from inside one of those callbacks: only mark them.
                s->silenced = true;
                fail(s, HttpError::Kind::Cancelled, QStringLiteral("The request was cancelled"));
            }
        });
    }

    t->clock.start();
    t->touch();
    if (req.inactivityTimeoutMs > 0) {
        t->idleTimer.setSingleShot(true);
        std::weak_ptr<Transfer> weak = t;
        QObject::connect(&t->idleTimer, &QTimer::timeout, q, [this, weak] {
            if (auto s = weak.lock())
                checkIdle(s);
        });
        t->idleTimer.start(req.inactivityTimeoutMs);
    }

    active.emplace(t->easy, t);
    qCDebug(lcHttp) << "start" << req.method << describe(req.url);
    if (curlDepth > 0) {
        // Sent from inside a libcurl callback (a progress callback, say):
        // libcurl takes new transfers only once it has returned.
        std::weak_ptr<Transfer> weak = t;
        QTimer::singleShot(0, q, [this, weak] {
            if (auto s = weak.lock(); s && !s->finished)
                add(s);
        });
    } else {
        add(t);
    }
    return t;
}

void HttpClient::Impl::add(const std::shared_ptr<Transfer> &t)
{
    const CURLMcode rc = CurlLibrary::get().multi_add_handle(multi, t->easy);
    if (rc != CURLM_OK) {
        t->setPending(HttpError::Kind::Network, QString::fromUtf8(CurlLibrary::get().multi_strerror(rc)));
        complete(t, CURLE_FAILED_INIT);
    }
}

void HttpClient::Impl::configure(Transfer &t)
{
    const Request &req = t.req;
    CURL *e = CurlLibrary::get().easy_init();
    if (!e)
        throw HttpError(HttpError::Kind::Network, QStringLiteral("Could not create a transfer"));
    t.easy = e;
    const QByteArray url = req.url.toEncoded();
    CurlLibrary::get().easy_setopt(e, CURLOPT_URL, url.constData());
    CurlLibrary::get().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    CurlLibrary::get().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    CurlLibrary::get().easy_setopt(e, CURLOPT_PRIVATE, &t);
    CurlLibrary::get().easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorBuffer);
    CurlLibrary::get().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    CurlLibrary::get().easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    CurlLibrary::get().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    CurlLibrary::get().easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    CurlLibrary::get().easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer);
    CurlLibrary::get().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max(0, req.connectTimeoutMs)));
    CurlLibrary::get().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(0, req.totalTimeoutMs)));
    CurlLibrary::get().easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
    CurlLibrary::get().easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, req.maxRedirects)));

    CurlLibrary::get().easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    CurlLibrary::get().easy_setopt(e, CURLOPT_HEADERDATA, &t);
    CurlLibrary::get().easy_setopt(e, CURLOPT_WRITEFUNCTION, &onWrite);
    CurlLibrary::get().easy_setopt(e, CURLOPT_WRITEDATA, &t);
    CurlLibrary::get().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    CurlLibrary::get().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
    CurlLibrary::get().easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    CurlLibrary::get().easy_setopt(e, CURLOPT_PREREQFUNCTION, &onPrereq);
    CurlLibrary::get().easy_setopt(e, CURLOPT_PREREQDATA, &t);

    const QByteArray method = req.method.toUpper();
    const curl_off_t size = t.uploadSize;
    auto readBody = [&] {
        CurlLibrary::get().easy_setopt(e, CURLOPT_READFUNCTION, &onRead);
        CurlLibrary::get().easy_setopt(e, CURLOPT_READDATA, &t);
        CurlLibrary::get().easy_setopt(e, CURLOPT_SEEKFUNCTION, &onSeek);
        CurlLibrary::get().easy_setopt(e, CURLOPT_SEEKDATA, &t);
    };
    if (method == "HEAD") {
        CurlLibrary::get().easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !t.hasBody) {
        CurlLibrary::get().easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "PUT") {
        readBody();
        CurlLibrary::get().easy_setopt(e, CURLOPT_UPLOAD, 1L);
        CurlLibrary::get().easy_setopt(e, CURLOPT_INFILESIZE_LARGE, size);
    } else if (method == "POST" || t.hasBody) {
        readBody();
        CurlLibrary::get().easy_setopt(e, CURLOPT_POST, 1L);
        CurlLibrary::get().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
        if (method != "POST")
            CurlLibrary::get().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.constData());
    } else {
        CurlLibrary::get().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.constData());
    }

    bool hasContentType = false;
    for (const auto &h : req.headers) {
        if (h.first.compare("Content-Type", Qt::CaseInsensitive) == 0)
            hasContentType = true;
        // "Name:" alone would remove the header; "Name;" sends it empty.
        const QByteArray line = h.second.isEmpty() ? h.first + ';' : h.first + ": " + h.second;
        t.headerList = CurlLibrary::get().slist_append(t.headerList, line.constData());
    }
    t.headerList = CurlLibrary::get().slist_append(t.headerList, "Expect:");
    if (!hasContentType)
        t.headerList = CurlLibrary::get().slist_append(t.headerList, "Content-Type:");
    CurlLibrary::get().easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
}

void HttpClient::Impl::checkIdle(const std::shared_ptr<Transfer> &t)
{
    if (t->finished)
        return;
    const int limit = t->req.inactivityTimeoutMs;
    if (!t->connected) {
        // Until the connection stands, the connect timeout is in charge.
        t->idleTimer.start(limit);
        return;
    }
    const qint64 idle = t->clock.elapsed() - t->lastActivityMs;
    if (idle >= limit) {
        fail(t, HttpError::Kind::Timeout,
             QStringLiteral("No data moved for %1 ms; the transfer was stopped").arg(limit));
        return;
    }
    t->idleTimer.start(static_cast<int>(limit - idle));
}

void HttpClient::Impl::fail(const std::shared_ptr<Transfer> &t, HttpError::Kind kind, const QString &message)
{
    if (t->finished)
        return;
    t->setPending(kind, message);
    if (curlDepth > 0) {
        // Called from inside one of libcurl's callbacks (a progress callback
        // that cancels, say): the next callback returns an abort code, and
        // the removal runs from the event loop right after.
        std::weak_ptr<Transfer> weak = t;
        QTimer::singleShot(0, q, [this, weak] {
            if (auto s = weak.lock(); s && !s->finished)
                abort(s, s->pendingError->kind(), s->pendingError->message());
        });
        return;
    }
    abort(t, kind, message);
}

void HttpClient::Impl::abort(const std::shared_ptr<Transfer> &t, HttpError::Kind kind, const QString &message)
{
    if (t->finished)
        return;
    t->setPending(kind, message);
    complete(t, CURLE_ABORTED_BY_CALLBACK);
}

void HttpClient::Impl::discardPart(Transfer &t)
{
    if (t.part.isOpen())
        t.part.close();
    if (!t.partPath.isEmpty())
        QFile::remove(t.partPath);
}

void HttpClient::Impl::reportFinalProgress(Transfer &t)
{
    if (t.hasBody && t.lastUp < t.uploadSize) {
        t.lastUp = t.uploadSize;
        t.notifyUpload(t.uploadSize, t.uploadSize);
    }
    if (t.received > t.lastDown) {
        t.lastDown = t.received;
        curl_off_t total = -1;
        CurlLibrary::get().easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        t.notifyDownload(t.received, total > 0 ? total : t.received);
    }
}

void HttpClient::Impl::complete(const std::shared_ptr<Transfer> &t, CURLcode code)
{
    if (t->finished)
        return;
    t->finished = true;
    CurlLibrary::get().multi_remove_handle(multi, t->easy);
    active.erase(t->easy);
    t->idleTimer.stop();
    if (t->cancelWatcher && t->req.cancel)
        t->req.cancel->removeWatcher(t->cancelWatcher);
    t->cancelWatcher = 0;
    QObject::disconnect(t->contextConnection);
    if (t->bodySource.isOpen())
        t->bodySource.close();

    if (t->pendingError) {
        t->error = t->pendingError;
    } else if (code != CURLE_OK) {
        const QString detail = t->errorBuffer[0] ? QString::fromUtf8(t->errorBuffer)
                                                 : QString::fromUtf8(CurlLibrary::get().easy_strerror(code));
        t->error.emplace(kindOf(code), detail);
    } else {
        long status = 0;
        CurlLibrary::get().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        t->resp.status = static_cast<int>(status);
        char *effective = nullptr;
        CurlLibrary::get().easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective);
        if (effective)
            t->resp.effectiveUrl = QUrl::fromEncoded(QByteArray(effective));
        if (!t->req.responseFile.isEmpty() && t->resp.isSuccess()) {
            if (!t->part.isOpen()) {
                // A 2xx without a body still yields the (empty) file.
                t->part.setFileName(t->partPath);
                if (!t->part.open(QIODevice::WriteOnly | QIODevice::Truncate))
                    t->error.emplace(HttpError::Kind::LocalFile,
                                     QStringLiteral("Could not write the download: %1").arg(t->part.errorString()));
            }
            if (!t->error) {
                t->part.close();
                // rename(2) replaces an existing file atomically.
                if (std::rename(QFile::encodeName(t->partPath).constData(),
                                QFile::encodeName(t->req.responseFile).constData()) != 0)
                    t->error.emplace(HttpError::Kind::LocalFile,
                                     QStringLiteral("Could not move the download into place: %1")
                                         .arg(QString::fromLocal8Bit(std::strerror(errno))));
            }
        }
    }
    if (t->error) {
        discardPart(*t);
        qCDebug(lcHttp) << "failed" << t->req.method << describe(t->req.url) << t->error->message();
    } else {
        reportFinalProgress(*t);
        qCDebug(lcHttp) << "done" << t->req.method << describe(t->req.url) << t->resp.status;
    }

    // Drop the callbacks now: they may hold what the caller owns.
    t->req.onUploadProgress = nullptr;
    t->req.onDownloadProgress = nullptr;
    CurlLibrary::get().easy_cleanup(t->easy);
    t->easy = nullptr;

    if (auto h = std::exchange(t->waiter, nullptr))
        h.resume();
}

// ---------------------------------------------------------------------------
// The awaitable and the public API

namespace {

// Suspends the sending coroutine until the transfer finishes. If that
// coroutine's frame is destroyed first, the transfer is aborted quietly.
struct TransferAwaiter {
    std::shared_ptr<Transfer> t;

    bool await_ready() const noexcept { return t->finished; }
    void await_suspend(std::coroutine_handle<> h) noexcept { t->waiter = h; }
    void await_resume() const noexcept {}

    ~TransferAwaiter()
    {
        if (t && !t->finished) {
            t->waiter = nullptr;
            t->silenced = true;
            t->impl->fail(t, HttpError::Kind::Cancelled, QStringLiteral("The request was abandoned"));
        }
    }
};

} // namespace

HttpClient::HttpClient()
    : d(std::make_unique<Impl>(this))
{
}

HttpClient::~HttpClient() = default;

HttpClient &HttpClient::instance()
{
    // Never destroyed: transfers may still run while the process exits.
    static auto *client = new HttpClient;
    return *client;
}

int HttpClient::activeRequests() const
{
    return static_cast<int>(d->active.size());
}

QCoro::Task<Response> HttpClient::send(Request request)
{
    Q_ASSERT_X(QThread::currentThread() == thread(), "HttpClient::send", "use the HTTP layer from its own thread");
    auto t = d->start(std::move(request));
    // A named awaiter, not a temporary: GCC 12 may destroy a temporary with a
    // destructor twice inside a co_await expression.
    TransferAwaiter awaiter{t};
    co_await awaiter;
    if (t->error)
        throw *t->error;
    co_return std::move(t->resp);
}

QCoro::Task<Response> HttpClient::get(QUrl url, Headers headers)
{
    Request r;
    r.url = std::move(url);
    r.headers = std::move(headers);
    co_return co_await send(std::move(r));
}

QCoro::Task<Response> HttpClient::postJson(QUrl url, QByteArray json, Headers headers)
{
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers = std::move(headers);
    if (std::none_of(r.headers.cbegin(), r.headers.cend(),
                     [](const Header &h) { return h.first.compare("Content-Type", Qt::CaseInsensitive) == 0; }))
        r.headers.append(Header("Content-Type", "application/json"));
    r.body = std::move(json);
    co_return co_await send(std::move(r));
}

} // namespace velmora::http
