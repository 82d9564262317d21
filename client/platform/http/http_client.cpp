#include "platform/http/http_client.h"

#include "platform/http/curl_library.h"

#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <limits>
#include <coroutine>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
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
// Helpers

namespace {

// libcurl as loaded on the first transfer; every call of this layer goes
// through it.
const CurlLibrary &curl() { return CurlLibrary::get(); }

constexpr long kReceiveBuffer = 512 * 1024;     // CURLOPT_BUFFERSIZE
// CURLOPT_UPLOAD_BUFFERSIZE. libcurl frees it when a transfer ends and takes a
// new one for the next: at 2 MiB (its maximum) every part of a multipart
// upload read its file into freshly mapped memory, each read larger than the
// cache the send then copies it from, and parts took twice as long as one PUT
// of the same bytes. 256 KiB is small enough for malloc to hand the same
// memory out again and for each read to stay in cache until it is sent; a
// single body goes as fast as with 2 MiB.
constexpr long kSendBuffer = 256 * 1024;
constexpr qint64 kProgressIntervalMs = 50;      // at most one progress event per request this often
constexpr int kIdleWaitMs = 60 * 1000;          // the worker's longest sleep (new work wakes it at once)
constexpr qint64 kNever = std::numeric_limits<qint64>::min() / 2;

enum StopReason : int { NotStopped = 0, StoppedByCaller, Abandoned };

qint64 nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

QString errnoText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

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

// What a failed transfer tells its caller: what happened, in plain words.
QString failureText(CURLcode code, bool download)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
        // "connection" in it: callers that tell network failures by their
        // words (the sign-in screens) still do.
        return QStringLiteral("The server could not be reached: no connection could be made");
    case CURLE_OPERATION_TIMEDOUT:
        return QStringLiteral("The request to the server timed out");
    case CURLE_PARTIAL_FILE:
        return download ? QStringLiteral("The server ended the download early") : QStringLiteral("The server ended its answer early");
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return QStringLiteral("The connection to the server was lost");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        return QStringLiteral("A secure connection to the server could not be made");
    case CURLE_TOO_MANY_REDIRECTS:
        return QStringLiteral("The server sent the request on too many times");
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return QStringLiteral("The address cannot be fetched");
    case CURLE_WRITE_ERROR:
        return QStringLiteral("The download could not be written");
    case CURLE_READ_ERROR:
        return QStringLiteral("The file to send could not be read");
    case CURLE_OUT_OF_MEMORY:
        return QStringLiteral("Out of memory");
    default:
        return QStringLiteral("The connection to the server failed");
    }
}

QString stopMessage(int reason)
{
    return reason == Abandoned ? QStringLiteral("The request was abandoned")
                               : QStringLiteral("The request was cancelled");
}

// write(2) until all is written; false with errno set on failure.
bool writeAll(int fd, const char *data, size_t len)
{
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

// ---------------------------------------------------------------------------
// One transfer
//
// A transfer is shared by the caller's thread (the one that sent it) and the
// layer's worker thread. Each field belongs to one side; what crosses over is
// handed through the Impl's locked queues (the request to the worker before
// it starts, the outcome back once it ended) or kept in atomics (the stop
// request, the progress counts).

struct Transfer : std::enable_shared_from_this<Transfer> {
    HttpClient::Impl *impl = nullptr;

    // Filled on the caller's thread before the worker first sees it, then
    // read-only. Callbacks, token and context are kept apart below.
    Request req;
    QString partPath;

    // --- Worker thread only
    CURL *easy = nullptr;
    bool inMulti = false;
    curl_slist *headerList = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    int bodyFd = -1;
    qint64 uploadPos = 0;
    bool bodyModeDecided = false;
    bool bodyToFile = false;
    int partFd = -1;
    qint64 seenUp = 0;              // largest counts libcurl reported
    qint64 seenDown = 0;
    qint64 postedUp = 0;            // counts a progress event already carries
    qint64 postedDown = 0;
    qint64 lastPostMs = kNever;
    qint64 lastActivityMs = 0;
    bool connected = false;
    bool workerDone = false;
    std::optional<HttpError> pendingError; // our own reason to stop: idle timeout, local file error, stop request

    // --- Written by the worker, read by the caller's thread once the
    // transfer was handed back
    bool hasBody = false;
    qint64 uploadSize = 0;
    qint64 received = 0;
    qint64 downloadTotal = -1;      // Content-Length of the final response, -1 unknown
    Response resp;
    std::optional<HttpError> error; // the outcome when it failed

    // --- Shared
    std::atomic<int> stop{NotStopped};          // set once by the caller's thread
    std::atomic<bool> progressQueued{false};    // a progress event waits on the caller's thread
    std::atomic<qint64> upDone{0};
    std::atomic<qint64> upTotal{0};
    std::atomic<qint64> downDone{0};
    std::atomic<qint64> downTotal{-1};

    // --- Caller's thread only
    std::function<void(qint64, qint64)> onUploadProgress;
    std::function<void(qint64, qint64)> onDownloadProgress;
    std::shared_ptr<CancelToken> token;
    int cancelWatcher = 0;
    QMetaObject::Connection contextConnection;
    std::coroutine_handle<> waiter;
    bool silenced = false;  // the callbacks' owner or the awaiting coroutine is gone
    bool delivered = false; // the outcome reached the caller's thread
    qint64 reportedUp = 0;  // progress as last reported (never decreases)
    qint64 reportedDown = 0;

    ~Transfer() { release(); }

    // Worker: frees libcurl's handle and closes the files.
    void release()
    {
        if (easy)
            curl().easy_cleanup(easy);
        easy = nullptr;
        if (headerList)
            curl().slist_free_all(headerList);
        headerList = nullptr;
        closeFd(bodyFd);
        closeFd(partFd);
    }

    bool stopping() const { return pendingError || stop.load(std::memory_order_relaxed) != NotStopped; }
    void touch() { lastActivityMs = nowMs(); }

    void setPending(HttpError::Kind kind, const QString &message)
    {
        if (!pendingError)
            pendingError.emplace(kind, message);
    }
};

namespace {

// Lives on the caller's thread and takes the worker's notes there. The
// worker rings it by name, so the event is made and read by Qt alone.
class Inbox : public QObject {
    Q_OBJECT
public:
    Inbox(HttpClient::Impl *impl, QObject *parent)
        : QObject(parent)
        , m_impl(impl)
    {
    }

    void ring() { QMetaObject::invokeMethod(this, "drain", Qt::QueuedConnection); }

    Q_INVOKABLE void drain();

private:
    HttpClient::Impl *m_impl;
};

} // namespace

struct HttpClient::Impl {
    HttpClient *q = nullptr;
    Inbox *inbox = nullptr;

    // Caller's thread
    int inFlight = 0;

    // Worker thread
    CURLM *multi = nullptr;
    std::unordered_map<CURL *, std::shared_ptr<Transfer>> active;

    // Shared, under mutex
    struct Note {
        std::shared_ptr<Transfer> t;
        bool done = false; // else: progress
    };
    std::mutex mutex;
    std::vector<std::function<void()>> jobs;  // for the worker
    std::deque<Note> outbox;                  // for the caller's thread
    bool bellRung = false;                    // a drain event is posted or running
    bool quitting = false;
    std::thread worker;                       // started with the first request

    explicit Impl(HttpClient *owner);

    // Caller's thread
    std::shared_ptr<Transfer> start(Request request);
    void post(std::function<void()> job);
    void requestStop(const std::shared_ptr<Transfer> &t, int reason);
    void drain();
    void deliver(const std::shared_ptr<Transfer> &t);
    void deliverProgress(Transfer &t);
    void shutdown();

    // Worker thread
    void run();
    void begin(const std::shared_ptr<Transfer> &t);
    bool openBody(Transfer &t);
    bool configure(Transfer &t);
    void collectDone();
    int checkTimers();
    void abort(const std::shared_ptr<Transfer> &t);
    void finish(const std::shared_ptr<Transfer> &t, CURLcode code);
    void settle(Transfer &t, CURLcode code);
    void offerProgress(Transfer &t, qint64 now);
    void notify(std::shared_ptr<Transfer> t, bool done);
};

void Inbox::drain()
{
    m_impl->drain();
}

// ---------------------------------------------------------------------------
// libcurl's callbacks (worker thread)

namespace {

size_t onHeader(char *data, size_t size, size_t count, void *userp)
{
    auto *t = static_cast<Transfer *>(userp);
    const size_t len = size * count;
    if (t->stopping())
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

bool openPart(Transfer &t)
{
    if (t.partFd >= 0)
        return true;
    t.partFd = ::open(QFile::encodeName(t.partPath).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (t.partFd < 0) {
        t.setPending(HttpError::Kind::LocalFile, QStringLiteral("Could not write the download: %1").arg(errnoText(errno)));
        return false;
    }
    return true;
}

size_t onWrite(char *data, size_t size, size_t count, void *userp)
{
    auto *t = static_cast<Transfer *>(userp);
    const size_t len = size * count;
    if (t->stopping())
        return CURL_WRITEFUNC_ERROR;
    t->touch();
    if (!t->bodyModeDecided) {
        t->bodyModeDecided = true;
        long code = 0;
        curl().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        t->resp.status = static_cast<int>(code);
        t->bodyToFile = !t->req.responseFile.isEmpty() && code >= 200 && code < 300;
        if (t->bodyToFile && !openPart(*t))
            return 0;
    }
    if (t->bodyToFile) {
        if (!writeAll(t->partFd, data, len)) {
            t->setPending(HttpError::Kind::LocalFile,
                          QStringLiteral("Could not write the download: %1").arg(errnoText(errno)));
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
    if (t->stopping())
        return CURL_READFUNC_ABORT;
    t->touch();
    const qint64 want = std::min<qint64>(static_cast<qint64>(size * count), t->uploadSize - t->uploadPos);
    if (want <= 0)
        return 0;
    qint64 got = 0;
    if (t->bodyFd >= 0) {
        ssize_t n;
        do {
            n = ::pread(t->bodyFd, buffer, static_cast<size_t>(want), t->req.bodyFileOffset + t->uploadPos);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            t->setPending(HttpError::Kind::LocalFile,
                          QStringLiteral("Could not read the file to upload: %1")
                              .arg(n == 0 ? QStringLiteral("it became shorter") : errnoText(errno)));
            return CURL_READFUNC_ABORT;
        }
        got = n;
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
    t->uploadPos = offset; // reads are positioned (pread)
    return CURL_SEEKFUNC_OK;
}

int onProgress(void *userp, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t, curl_off_t ulNow)
{
    auto *t = static_cast<Transfer *>(userp);
    if (t->stopping())
        return 1;
    bool grew = false;
    if (t->hasBody && ulNow > t->seenUp) {
        t->seenUp = ulNow;
        t->upDone.store(ulNow);
        grew = true;
    }
    if (dlNow > t->seenDown) {
        t->seenDown = dlNow;
        t->downTotal.store(dlTotal > 0 ? dlTotal : -1);
        t->downDone.store(dlNow);
        grew = true;
    }
    if (grew)
        t->impl->offerProgress(*t, nowMs());
    return 0;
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
// The worker thread: the multi handle, driven by curl().multi_poll()

HttpClient::Impl::Impl(HttpClient *owner)
    : q(owner)
{
    // The multi handle comes with the worker, when the first request starts.
    inbox = new Inbox(this, owner);
}

void HttpClient::Impl::run()
{
    for (;;) {
        std::vector<std::function<void()>> todo;
        {
            std::lock_guard lock(mutex);
            if (quitting)
                break;
            todo.swap(jobs);
        }
        for (auto &job : todo)
            job();
        todo.clear();

        int running = 0;
        curl().multi_perform(multi, &running);
        collectDone();
        const int waitMs = checkTimers();
        // Returns early on socket activity, on libcurl's own timeouts and
        // on curl().multi_wakeup() from post().
        curl().multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
    // Shutting down with the application: drop what still runs.
    for (auto &[easy, t] : active) {
        curl().multi_remove_handle(multi, easy);
        t->inMulti = false;
        t->release();
        if (!t->partPath.isEmpty())
            QFile::remove(t->partPath);
    }
    active.clear();
}

void HttpClient::Impl::begin(const std::shared_ptr<Transfer> &t)
{
    if (t->stop.load() != NotStopped) {
        abort(t);
        return;
    }
    if (!openBody(*t) || !configure(*t)) {
        finish(t, CURLE_FAILED_INIT);
        return;
    }
    t->upTotal.store(t->uploadSize);
    t->touch();
    const CURLMcode rc = curl().multi_add_handle(multi, t->easy);
    if (rc != CURLM_OK) {
        t->setPending(HttpError::Kind::Network, QString::fromUtf8(curl().multi_strerror(rc)));
        finish(t, CURLE_FAILED_INIT);
        return;
    }
    t->inMulti = true;
    active.emplace(t->easy, t);
}

bool HttpClient::Impl::openBody(Transfer &t)
{
    const Request &req = t.req;
    if (req.bodyFile.isEmpty()) {
        t.hasBody = !req.body.isEmpty();
        t.uploadSize = req.body.size();
        return true;
    }
    t.bodyFd = ::open(QFile::encodeName(req.bodyFile).constData(), O_RDONLY | O_CLOEXEC);
    if (t.bodyFd < 0) {
        t.setPending(HttpError::Kind::LocalFile, QStringLiteral("Could not open the file to upload: %1").arg(errnoText(errno)));
        return false;
    }
    struct stat st {};
    if (::fstat(t.bodyFd, &st) != 0) {
        t.setPending(HttpError::Kind::LocalFile, QStringLiteral("Could not open the file to upload: %1").arg(errnoText(errno)));
        return false;
    }
    const qint64 size = st.st_size;
    const qint64 offset = req.bodyFileOffset;
    const qint64 length = req.bodyFileLength < 0 ? size - offset : req.bodyFileLength;
    if (offset < 0 || offset > size || length < 0 || length > size - offset) {
        t.setPending(HttpError::Kind::LocalFile, QStringLiteral("The upload range lies outside the file"));
        return false;
    }
    t.hasBody = true;
    t.uploadSize = length;
    return true;
}

bool HttpClient::Impl::configure(Transfer &t)
{
    const Request &req = t.req;
    CURL *e = curl().easy_init();
    if (!e) {
        t.setPending(HttpError::Kind::Network, QStringLiteral("Could not create a transfer"));
        return false;
    }
    t.easy = e;
    const QByteArray url = req.url.toEncoded();
    curl().easy_setopt(e, CURLOPT_URL, url.constData());
    curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl().easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorBuffer);
    curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl().easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl().easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer);
    curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max(0, req.connectTimeoutMs)));
    curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(0, req.totalTimeoutMs)));
    curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
    curl().easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, req.maxRedirects)));

    curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    curl().easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &onWrite);
    curl().easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl().easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl().easy_setopt(e, CURLOPT_PREREQFUNCTION, &onPrereq);
    curl().easy_setopt(e, CURLOPT_PREREQDATA, &t);

    const QByteArray method = req.method.toUpper();
    const curl_off_t size = t.uploadSize;
    auto readBody = [&] {
        curl().easy_setopt(e, CURLOPT_READFUNCTION, &onRead);
        curl().easy_setopt(e, CURLOPT_READDATA, &t);
        curl().easy_setopt(e, CURLOPT_SEEKFUNCTION, &onSeek);
        curl().easy_setopt(e, CURLOPT_SEEKDATA, &t);
    };
    if (method == "HEAD") {
        curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !t.hasBody) {
        curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "PUT") {
        readBody();
        curl().easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl().easy_setopt(e, CURLOPT_INFILESIZE_LARGE, size);
    } else if (method == "POST" || t.hasBody) {
        readBody();
        curl().easy_setopt(e, CURLOPT_POST, 1L);
        curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
        if (method != "POST")
            curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.constData());
    } else {
        curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.constData());
    }

    bool hasContentType = false;
    for (const auto &h : req.headers) {
        if (h.first.compare("Content-Type", Qt::CaseInsensitive) == 0)
            hasContentType = true;
        // "Name:" alone would remove the header; "Name;" sends it empty.
        const QByteArray line = h.second.isEmpty() ? h.first + ';' : h.first + ": " + h.second;
        t.headerList = curl().slist_append(t.headerList, line.constData());
    }
    t.headerList = curl().slist_append(t.headerList, "Expect:");
    if (!hasContentType)
        t.headerList = curl().slist_append(t.headerList, "Content-Type:");
    curl().easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
    return true;
}

void HttpClient::Impl::collectDone()
{
    std::vector<std::pair<std::shared_ptr<Transfer>, CURLcode>> done;
    int left = 0;
    while (CURLMsg *msg = curl().multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE)
            continue;
        auto it = active.find(msg->easy_handle);
        if (it != active.end())
            done.emplace_back(it->second, msg->data.result);
    }
    for (auto &[t, code] : done)
        finish(t, code);
}

// Inactivity limits and progress held back by the rate limit. Returns how
// long the worker may sleep before it must look again.
int HttpClient::Impl::checkTimers()
{
    const qint64 now = nowMs();
    qint64 wait = kIdleWaitMs;
    std::vector<std::shared_ptr<Transfer>> expired;
    for (auto &[easy, t] : active) {
        const int limit = t->req.inactivityTimeoutMs;
        // Until the connection stands, the connect timeout is in charge.
        if (limit > 0 && t->connected) {
            const qint64 idle = now - t->lastActivityMs;
            if (idle >= limit) {
                expired.push_back(t);
                continue;
            }
            wait = std::min<qint64>(wait, limit - idle);
        }
        if (t->seenUp > t->postedUp || t->seenDown > t->postedDown) {
            offerProgress(*t, now);
            if (t->seenUp > t->postedUp || t->seenDown > t->postedDown)
                wait = std::min<qint64>(wait, std::max<qint64>(1, t->lastPostMs + kProgressIntervalMs - now));
        }
    }
    for (auto &t : expired) {
        const int limit = t->req.inactivityTimeoutMs;
        t->setPending(HttpError::Kind::Timeout, QStringLiteral("No data moved for %1 ms; the transfer was stopped").arg(limit));
        finish(t, CURLE_ABORTED_BY_CALLBACK);
    }
    return static_cast<int>(std::clamp<qint64>(wait, 1, kIdleWaitMs));
}

void HttpClient::Impl::offerProgress(Transfer &t, qint64 now)
{
    if (now - t.lastPostMs < kProgressIntervalMs)
        return; // the loop offers it again once the interval is over
    t.postedUp = t.seenUp;
    t.postedDown = t.seenDown;
    // When an event already waits, it reads the counts just stored.
    if (t.progressQueued.exchange(true))
        return;
    t.lastPostMs = now;
    notify(t.shared_from_this(), false);
}

void HttpClient::Impl::abort(const std::shared_ptr<Transfer> &t)
{
    if (t->workerDone)
        return; // it ended first: that outcome stands
    t->setPending(HttpError::Kind::Cancelled, stopMessage(t->stop.load()));
    finish(t, CURLE_ABORTED_BY_CALLBACK);
}

void HttpClient::Impl::finish(const std::shared_ptr<Transfer> &t, CURLcode code)
{
    if (t->workerDone)
        return;
    t->workerDone = true;
    if (t->inMulti) {
        curl().multi_remove_handle(multi, t->easy);
        active.erase(t->easy);
        t->inMulti = false;
    }
    closeFd(t->bodyFd);
    settle(*t, code);
    if (t->error) {
        closeFd(t->partFd);
        if (!t->partPath.isEmpty())
            QFile::remove(t->partPath);
        qCDebug(lcHttp) << "failed" << t->req.method << describe(t->req.url) << t->error->message();
    } else {
        qCDebug(lcHttp) << "done" << t->req.method << describe(t->req.url) << t->resp.status;
    }
    t->release();
    notify(t, true);
}

// Decides the outcome and puts a download in place.
void HttpClient::Impl::settle(Transfer &t, CURLcode code)
{
    if (!t.pendingError && code != CURLE_OK && t.stop.load() != NotStopped)
        t.setPending(HttpError::Kind::Cancelled, stopMessage(t.stop.load()));
    if (t.pendingError) {
        t.error = t.pendingError;
        return;
    }
    if (code != CURLE_OK) {
        // The caller (and the user) gets what happened in plain words;
        // libcurl's own detail goes to the log.
        const QString detail = t.errorBuffer[0] ? QString::fromUtf8(t.errorBuffer)
                                                : QString::fromUtf8(curl().easy_strerror(code));
        qCWarning(lcHttp).noquote() << t.req.method << describe(t.req.url) << "failed:" << detail << "(curl" << int(code) << ")";
        t.error.emplace(kindOf(code), failureText(code, !t.req.responseFile.isEmpty()));
        return;
    }
    long status = 0;
    curl().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.resp.status = static_cast<int>(status);
    char *effective = nullptr;
    curl().easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective)
        t.resp.effectiveUrl = QUrl::fromEncoded(QByteArray(effective));
    curl_off_t total = -1;
    curl().easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    t.downloadTotal = total > 0 ? total : -1;
    if (t.req.responseFile.isEmpty() || !t.resp.isSuccess())
        return;
    // A 2xx without a body still yields the (empty) file.
    if (!openPart(t)) {
        t.error = t.pendingError;
        return;
    }
    const bool closed = ::close(t.partFd) == 0;
    t.partFd = -1;
    if (!closed) {
        t.error.emplace(HttpError::Kind::LocalFile, QStringLiteral("Could not write the download: %1").arg(errnoText(errno)));
        return;
    }
    // rename(2) replaces an existing file atomically.
    if (std::rename(QFile::encodeName(t.partPath).constData(), QFile::encodeName(t.req.responseFile).constData()) != 0)
        t.error.emplace(HttpError::Kind::LocalFile,
                        QStringLiteral("Could not move the download into place: %1").arg(errnoText(errno)));
}

void HttpClient::Impl::notify(std::shared_ptr<Transfer> t, bool done)
{
    bool ring = false;
    {
        std::lock_guard lock(mutex);
        outbox.push_back({std::move(t), done});
        ring = !std::exchange(bellRung, true);
    }
    if (ring)
        inbox->ring();
}

// ---------------------------------------------------------------------------
// The caller's side

void HttpClient::Impl::post(std::function<void()> job)
{
    {
        std::lock_guard lock(mutex);
        jobs.push_back(std::move(job));
        if (!worker.joinable()) {
            if (!multi)
                multi = curl().multi_init();
            quitting = false;
            worker = std::thread([this] { run(); });
            // Stop it with the application, before Qt's globals go.
            qAddPostRoutine([] { HttpClient::instance().d->shutdown(); });
        }
    }
    curl().multi_wakeup(multi);
}

void HttpClient::Impl::shutdown()
{
    {
        std::lock_guard lock(mutex);
        if (!worker.joinable())
            return;
        quitting = true;
    }
    curl().multi_wakeup(multi);
    worker.join();
    std::lock_guard lock(mutex);
    jobs.clear();
    outbox.clear();
    bellRung = false;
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
    // Loads libcurl here, on the caller's thread, so a library that cannot
    // be loaded fails this request with its reason; the worker then finds
    // it loaded.
    curl();
    if (request.cancel && request.cancel->isCancelled())
        throw HttpError(HttpError::Kind::Cancelled, QStringLiteral("The request was cancelled"));

    auto t = std::make_shared<Transfer>();
    t->impl = this;
    // What runs on the caller's thread stays out of what the worker reads.
    t->onUploadProgress = std::move(request.onUploadProgress);
    t->onDownloadProgress = std::move(request.onDownloadProgress);
    t->token = std::move(request.cancel);
    const QPointer<QObject> context = std::exchange(request.context, nullptr);
    t->req = std::move(request);
    if (!t->req.responseFile.isEmpty())
        t->partPath = t->req.responseFile + QStringLiteral(".part");

    if (t->token) {
        std::weak_ptr<Transfer> weak = t;
        t->cancelWatcher = t->token->addWatcher([this, weak] {
            if (auto s = weak.lock()) {
                s->cancelWatcher = 0;
                requestStop(s, StoppedByCaller);
            }
        });
    }
    if (context) {
        std::weak_ptr<Transfer> weak = t;
        t->contextConnection = QObject::connect(context.data(), &QObject::destroyed, q, [this, weak] {
            if (auto s = weak.lock()) {
                s->silenced = true;
                requestStop(s, StoppedByCaller);
            }
        });
    }

    ++inFlight;
    qCDebug(lcHttp) << "start" << t->req.method << describe(t->req.url);
    post([this, t] { begin(t); });
    return t;
}

void HttpClient::Impl::requestStop(const std::shared_ptr<Transfer> &t, int reason)
{
    if (t->delivered)
        return;
    int expected = NotStopped;
    if (!t->stop.compare_exchange_strong(expected, reason))
        return; // already on its way
    post([this, t] { abort(t); });
}

void HttpClient::Impl::drain()
{
    // Only what is there now: notes arriving meanwhile get an event of their
    // own, so the event loop runs in between. One at a time, because a
    // resumed caller may run a nested event loop that drains too.
    size_t budget = 0;
    {
        std::lock_guard lock(mutex);
        budget = outbox.size();
    }
    for (; budget > 0; --budget) {
        Note note;
        {
            std::lock_guard lock(mutex);
            if (outbox.empty())
                break;
            note = std::move(outbox.front());
            outbox.pop_front();
        }
        if (note.done)
            deliver(note.t);
        else
            deliverProgress(*note.t);
    }
    bool again = false;
    {
        std::lock_guard lock(mutex);
        again = !outbox.empty();
        if (!again)
            bellRung = false;
    }
    if (again)
        inbox->ring();
}

void HttpClient::Impl::deliverProgress(Transfer &t)
{
    t.progressQueued.store(false);
    // After a stop request only the outcome follows.
    if (t.delivered || t.silenced || t.stop.load() != NotStopped)
        return;
    const qint64 up = t.upDone.load();
    const qint64 upTotal = t.upTotal.load();
    const qint64 down = t.downDone.load();
    const qint64 downTotal = t.downTotal.load();
    if (up > t.reportedUp) {
        t.reportedUp = up;
        if (auto fn = t.onUploadProgress) // a copy: the callback may end the request
            fn(up, upTotal);
    }
    if (t.delivered || t.silenced || t.stop.load() != NotStopped)
        return;
    if (down > t.reportedDown) {
        t.reportedDown = down;
        if (auto fn = t.onDownloadProgress)
            fn(down, downTotal);
    }
}

void HttpClient::Impl::deliver(const std::shared_ptr<Transfer> &t)
{
    if (t->delivered)
        return;
    t->delivered = true;
    --inFlight;
    if (t->cancelWatcher && t->token)
        t->token->removeWatcher(t->cancelWatcher);
    t->cancelWatcher = 0;
    QObject::disconnect(t->contextConnection);

    if (!t->error && !t->silenced) {
        // The last call reports the total.
        if (t->hasBody && t->reportedUp < t->uploadSize) {
            t->reportedUp = t->uploadSize;
            if (auto fn = t->onUploadProgress)
                fn(t->uploadSize, t->uploadSize);
        }
        if (t->received > t->reportedDown && !t->silenced) {
            t->reportedDown = t->received;
            if (auto fn = t->onDownloadProgress)
                fn(t->received, t->downloadTotal > 0 ? t->downloadTotal : t->received);
        }
    }
    // Drop the callbacks now: they may hold what the caller owns.
    t->onUploadProgress = nullptr;
    t->onDownloadProgress = nullptr;
    t->token.reset();

    if (auto h = std::exchange(t->waiter, nullptr))
        h.resume();
}

// ---------------------------------------------------------------------------
// The awaitable and the public API

namespace {

// Suspends the sending coroutine until the outcome is back on its thread.
// If that coroutine's frame is destroyed first, the transfer is stopped
// quietly.
struct TransferAwaiter {
    std::shared_ptr<Transfer> t;

    bool await_ready() const noexcept { return t->delivered; }
    void await_suspend(std::coroutine_handle<> h) noexcept { t->waiter = h; }
    void await_resume() const noexcept {}

    ~TransferAwaiter()
    {
        if (t && !t->delivered) {
            t->waiter = nullptr;
            t->silenced = true;
            t->impl->requestStop(t, Abandoned);
        }
    }
};

} // namespace

HttpClient::HttpClient()
    : d(std::make_unique<Impl>(this))
{
}

HttpClient::~HttpClient()
{
    d->shutdown();
    if (d->multi)
        curl().multi_cleanup(d->multi);
}

HttpClient &HttpClient::instance()
{
    // Never destroyed: the worker is stopped with the application instead.
    static auto *client = new HttpClient;
    return *client;
}

int HttpClient::activeRequests() const
{
    return d->inFlight;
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

#include "http_client.moc"
