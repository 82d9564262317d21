/*
 * Serves raw HTTP/1.1 over loopback for the client tests. Each accepted socket gets a Connection
 * record that moves through the Headers, Body and Responding states. onReadable parses the head,
 * records a ReceivedRequest in m_requests, and collects the Content-Length body while hashing it
 * (or spools it to disk). It then calls dispatch, which chooses the answer by the first path
 * segment. Short answers go through respond, which writes everything at once and returns the
 * connection to Headers for the next keep-alive request. Long bodies go through pump, which
 * bytesWritten drives so the socket's queue stays bounded. A Stalled connection is never parsed
 * again, which is how the stall, cut and reset routes hold or drop a client.
 */
#include "test_server.h"

#include <QCryptographicHash>
#include <QFile>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <sys/socket.h>
#include <map>

namespace velmora::http::testing {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

namespace {
// pump writes a streamed body in pieces of at most 256 KiB.
constexpr qint64 kChunk = 256 * 1024;
// pump stops adding pieces once this many bytes wait in the socket's write buffer, and resumes on
// the next bytesWritten, so a 40 MiB file is never queued whole.
constexpr qint64 kHighWater = 1024 * 1024;

// Supplies the reason phrase for the status line. Any status not listed here still gets a
// well-formed line ending in the word "Status".
QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}
} // namespace

// Names compare case-insensitively and the first match wins. An absent name returns an empty
// array, the same as a header sent with an empty value; headerCount tells the two apart.
QByteArray ReceivedRequest::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

// Counts every header with this name in any letter case, so repeated and differently cased copies
// all count.
int ReceivedRequest::headerCount(const QByteArray &name) const
{
    return static_cast<int>(std::count_if(headers.cbegin(), headers.cend(), [&](const auto &h) {
        return h.first.compare(name, Qt::CaseInsensitive) == 0;
    }));
}

// Per-socket state, held by m_connectionList and never removed from it in this file. The lambdas
// in onNewConnection, respond and dispatch keep raw pointers to it.
struct TestServer::Connection {
    // Headers waits for a complete head. Body collects Content-Length bytes. Responding means
    // dispatch has the connection until its answer is done. Stalled means nothing is parsed any
    // more.
    enum class State { Headers, Body, Responding, Stalled };

    QPointer<QTcpSocket> socket;
    int id = 0;
    State state = State::Headers;
    // Holds bytes read but not yet consumed. After the head is cut off it may already contain the
    // start of the body or of a pipelined request.
    QByteArray buffer;

    ReceivedRequest current;
    int index = -1;              // into m_requests
    // Body bytes still to read, taken from Content-Length. It is 0 when the header is absent or
    // not a number, because toLongLong then returns 0.
    qint64 bodyRemaining = 0;
    std::unique_ptr<QFile> uploadFile;
    // Reset for each request in onReadable; its hex result becomes bodySha256.
    QCryptographicHash hash{QCryptographicHash::Sha256};

    // Streamed response body: from a file or from pattern(); sendLimit bytes
    // are sent, after which the response stalls when it is below sendTotal.
    std::unique_ptr<QFile> sendFile;
    // Absolute offset of the next streamed byte. It is used both for pattern() and to count what
    // was read from sendFile.
    qint64 sendOffset = 0;
    qint64 sendLimit = 0;
    qint64 sendTotal = 0;
    // True only while pump may write. It is cleared when the body completes or the socket
    // disconnects.
    bool streaming = false;
    // Owned by the socket it is parented to; the disconnect handler nulls this pointer.
    QTimer *timer = nullptr;
};

TestServer::TestServer()
{
    // Connected before listen() so that no incoming connection is missed.
    connect(&m_server, &QTcpServer::newConnection, this, &TestServer::onNewConnection);
    // Port 0 lets the system pick a free port, which port() then reports. If listening fails,
    // port() returns 0, which the client test's init() checks.
    m_server.listen(QHostAddress::LocalHost, 0);
}

TestServer::~TestServer()
{
    // The sockets are children of this server and are destroyed after this body runs. Cutting
    // their connections to the server first keeps signals such as disconnected from running
    // lambdas that use the server's members during that teardown.
    const auto sockets = findChildren<QTcpSocket *>();
    for (auto *s : sockets)
        s->disconnect(this);
}

quint16 TestServer::port() const
{
    return m_server.serverPort();
}

QString TestServer::url(const QString &pathAndQuery) const
{
    // Always uses the numeric loopback address. A test that needs a different host name for the
    // same server builds the URL itself with localhost.
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(pathAndQuery);
}

void TestServer::addFile(const QString &name, const QString &path)
{
    m_files.insert(name, path);
}

// Each byte depends only on its absolute offset. So pattern(300000, 10) equals the last 10 bytes
// of pattern(0, 300010), and a client can check any slice of a body without the server storing it.
QByteArray TestServer::pattern(qint64 offset, qint64 length)
{
    QByteArray out(length, Qt::Uninitialized);
    for (qint64 i = 0; i < length; ++i) {
        const quint64 x = static_cast<quint64>(offset + i);
        out[i] = static_cast<char>((x * 2654435761u >> 13) ^ (x >> 7));
    }
    return out;
}

void TestServer::onNewConnection()
{
    // Takes every pending connection, since one newConnection signal may stand for several.
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        m_connectionList.push_back(std::make_unique<Connection>());
        Connection *c = m_connectionList.back().get();
        c->socket = socket;
        // Counts every accepted connection. connectionCount() exposes it so a test can check that
        // a connection was reused.
        c->id = ++m_connections;
        connect(socket, &QTcpSocket::readyRead, this, [this, c] { onReadable(c); });
        // Each completed write may free room below kHighWater, so pump is tried again.
        connect(socket, &QTcpSocket::bytesWritten, this, [this, c] { pump(c); });
        // Removes the connection from the gate and stops its timer so nothing answers on it later.
        // The Connection record itself stays in m_connectionList.
        connect(socket, &QTcpSocket::disconnected, this, [this, c, socket] {
            m_gate.removeAll(c);
            if (c->timer)
                c->timer->stop();
            c->timer = nullptr;
            c->streaming = false;
            socket->deleteLater();
        });
    }
}

void TestServer::onReadable(Connection *c)
{
    // Loops while the socket lives, so a single readyRead can carry a head, its body and the
    // dispatch. Any bytes left over stay in buffer.
    while (c->socket) {
        // Nothing is parsed while an answer is pending or the connection is stalled. respond, pump
        // and the trickle timer call onReadable again once the connection is back in Headers.
        if (c->state == Connection::State::Stalled || c->state == Connection::State::Responding)
            return;
        if (c->state == Connection::State::Headers) {
            c->buffer += c->socket->readAll();
            // The head ends at the first blank line. Until that line arrives, everything read
            // stays in buffer.
            const auto end = c->buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = c->buffer.left(end);
            c->buffer.remove(0, end + 4);
            // Splits on LF only; trimming each line afterwards removes the CR of a CRLF pair.
            const QList<QByteArray> lines = head.split('\n');
            // The request line is method, target and version separated by spaces; value() returns
            // empty arrays for parts that are absent.
            const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
            c->current = {};
            c->current.connectionId = c->id;
            c->current.method = requestLine.value(0);
            c->current.target = requestLine.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const auto colon = line.indexOf(':');
                // Lines with no colon, or starting with one, are skipped. Repeated names are all
                // kept, in arrival order.
                if (colon > 0)
                    c->current.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
            }
            c->bodyRemaining = c->current.header("Content-Length").toLongLong();
            c->hash.reset();
            // The route is chosen from the path alone; the query stays in target for dispatch to
            // read.
            const QString path = QUrl(QString::fromUtf8(c->current.target)).path();
            // The request is recorded as soon as its head is parsed, so requests() also lists
            // requests whose body never finishes. Body fields are filled in place later through
            // index.
            m_requests.append(c->current);
            c->index = static_cast<int>(m_requests.size() - 1);
            if (path == QLatin1String("/upload-stall")) {
                // Stop reading: the kernel buffers fill and the sender stalls.
                c->socket->setReadBufferSize(64 * 1024);
                c->state = Connection::State::Stalled;
                return;
            }
            c->uploadFile.reset();
            if (path == QLatin1String("/upload")) {
                // The file is named by connection id and request index, so concurrent uploads land
                // in separate files inside the temporary directory.
                c->uploadFile = std::make_unique<QFile>(
                    m_uploads.filePath(QStringLiteral("upload-%1-%2").arg(c->id).arg(c->index)));
                c->uploadFile->open(QIODevice::WriteOnly | QIODevice::Truncate);
            }
            c->state = Connection::State::Body;
        }
        if (c->state == Connection::State::Body) {
            // Reads at most the remaining body length, and at most 4 MiB, so bytes of a pipelined
            // next request are not pulled in along with the body.
            if (c->buffer.isEmpty())
                c->buffer = c->socket->read(std::min<qint64>(c->bodyRemaining, 4 * 1024 * 1024));
            // The buffer may hold more than this body (left over from the head read). Only
            // bodyRemaining bytes are taken; the rest stays for the next request.
            const qint64 take = std::min<qint64>(c->bodyRemaining, c->buffer.size());
            if (take > 0) {
                const QByteArray piece = c->buffer.left(take);
                c->buffer.remove(0, take);
                c->bodyRemaining -= take;
                c->hash.addData(piece);
                auto &rec = m_requests[c->index];
                rec.bodySize += take;
                // Upload bodies go to disk, so rec.body stays empty and a 40 MiB upload is not
                // held in memory.
                if (c->uploadFile)
                    c->uploadFile->write(piece);
                else
                    rec.body += piece;
            }
            // While the body is incomplete, this waits for the next readyRead if the socket holds
            // nothing more, and reads again at once otherwise.
            if (c->bodyRemaining > 0) {
                if (c->socket->bytesAvailable() == 0)
                    return;
                continue;
            }
            // Also reached at once for a zero-length body, whose hash is that of no bytes.
            m_requests[c->index].bodySha256 = c->hash.result().toHex();
            if (c->uploadFile)
                c->uploadFile->close();
            // Responding blocks further parsing until respond, pump or the trickle timer puts the
            // connection back in Headers.
            c->state = Connection::State::Responding;
            dispatch(c);
        }
    }
}

void TestServer::respond(Connection *c, int status, const HeaderList &headers, const QByteArray &body)
{
    // QPointer nulls the socket once it is deleted; the gate timeout and openGateIfFull can call
    // respond on such a connection.
    if (!c->socket)
        return;
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
    for (const auto &h : headers)
        out += h.first + ": " + h.second + "\r\n";
    // Content-Length is always added here from the real body size, so callers never pass it among
    // the headers.
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    out += body;
    c->socket->write(out);
    // The whole answer is already in the write buffer, so the connection can go back to Headers
    // and parse the next request.
    c->state = Connection::State::Headers;
    // A pipelined or already buffered next request.
    QTimer::singleShot(0, this, [this, c, s = c->socket] {
        if (s && (s->bytesAvailable() > 0 || !c->buffer.isEmpty()))
            onReadable(c);
    });
}

void TestServer::pump(Connection *c)
{
    if (!c->socket || !c->streaming)
        return;
    // Writes until either the limit is reached or kHighWater bytes are queued; the rest waits for
    // bytesWritten.
    while (c->sendOffset < c->sendLimit && c->socket->bytesToWrite() < kHighWater) {
        const qint64 n = std::min(kChunk, c->sendLimit - c->sendOffset);
        // File reads follow the file's own position, which starts at 0 and advances in step with
        // sendOffset. Without a file, the bytes are computed from the offset.
        QByteArray piece = c->sendFile ? c->sendFile->read(n) : pattern(c->sendOffset, n);
        // A short or failed file read ends this round, and sendOffset stays where it is.
        if (piece.isEmpty())
            break;
        c->sendOffset += piece.size();
        c->socket->write(piece);
    }
    // The body counts as finished only when the whole announced size has been sent and the
    // connection is still Responding. stall-body sets Stalled and sends fewer bytes than total, so
    // this never matches there. For example, size=10000000 and send=300000 sends 300000 bytes and
    // then waits.
    if (c->sendOffset == c->sendTotal && c->state == Connection::State::Responding) {
        c->streaming = false;
        c->sendFile.reset();
        c->state = Connection::State::Headers;
        // Deferred so the next request is parsed from the event loop rather than inside the
        // bytesWritten handler.
        QTimer::singleShot(0, this, [this, c] { onReadable(c); });
    }
}

void TestServer::openGateIfFull(int needed)
{
    // Nobody is answered until the required number of connections wait, so /gate/8 answers all of
    // them when the eighth arrives.
    if (m_gate.size() < needed)
        return;
    // The list is taken and emptied first, so respond and any re-entry see an empty gate. Each
    // timer is stopped so that a 503 does not follow the 200.
    const auto waiting = std::exchange(m_gate, {});
    for (Connection *c : waiting) {
        if (c->timer)
            c->timer->stop();
        respond(c, 200, {}, "open");
    }
}

void TestServer::dispatch(Connection *c)
{
    const ReceivedRequest &rec = m_requests[c->index];
    const QUrl url(QString::fromUtf8(rec.target));
    const QString path = url.path();
    const QUrlQuery query(url);
    // The first non-empty path segment is the route and the second is its argument, so /status/404
    // gives route "status" and status 404.
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QString route = parts.value(0);
    // Sends a head announcing total bytes, then streams up to limit bytes through pump. The
    // connection stays Responding until pump has sent total bytes.
    auto startStream = [&](qint64 total, qint64 limit, std::unique_ptr<QFile> file) {
        QByteArray out = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(total) + "\r\n\r\n";
        c->socket->write(out);
        c->sendFile = std::move(file);
        c->sendOffset = 0;
        c->sendLimit = limit;
        c->sendTotal = total;
        c->streaming = true;
        pump(c);
    };

    if (route == QLatin1String("echo")) {
        HeaderList headers{{"X-Method", rec.method}, {"X-Target", rec.target}};
        respond(c, 200, headers, rec.body);
    } else if (route == QLatin1String("status")) {
        // A non-numeric argument gives status 0.
        const int status = parts.value(1).toInt();
        // X-Multi is sent twice, around X-Other, so a client can be checked for keeping both the
        // order and the duplicates.
        respond(c, status, {{"X-Multi", "one"}, {"X-Other", "x"}, {"X-Multi", "two"}},
                "error body " + QByteArray::number(status));
    } else if (route == QLatin1String("redirect")) {
        const int left = parts.value(1).toInt();
        // Each hop lowers the count by one: /redirect/3 gives three 302s before /redirect/0
        // answers 200 "landed".
        if (left <= 0)
            respond(c, 200, {}, "landed");
        else
            respond(c, 302, {{"Location", "/redirect/" + QByteArray::number(left - 1)}, {"X-Hop", "yes"}},
                    "moving on");
    } else if (route == QLatin1String("redirect-code")) {
        // The target is taken fully decoded from the to parameter, so any URL, of any scheme or
        // host, can be sent as Location. The body is empty.
        respond(c, parts.value(1).toInt(), {{"Location", query.queryItemValue(QStringLiteral("to"), QUrl::FullyDecoded).toUtf8()}},
                {});
    } else if (route == QLatin1String("file")) {
        // An unregistered name maps to an empty path, which fails to open and gives a 404.
        auto file = std::make_unique<QFile>(m_files.value(parts.value(1)));
        if (!file->open(QIODevice::ReadOnly)) {
            respond(c, 404, {}, "no such file");
            return;
        }
        const qint64 size = file->size();
        // Limit equals total, so the whole file is streamed and the connection then returns to
        // Headers.
        startStream(size, size, std::move(file));
    } else if (route == QLatin1String("big-error")) {
        // The 500 body is the first size bytes of pattern(), so its length can be chosen, for
        // example 3 MiB.
        respond(c, 500, {}, pattern(0, query.queryItemValue(QStringLiteral("size")).toLongLong()));
    } else if (route == QLatin1String("upload")) {
        // The answer body is the hex SHA-256 that onReadable computed while the body arrived.
        respond(c, 201, {}, rec.bodySha256);
    } else if (route == QLatin1String("stall")) {
        // No answer is sent and nothing more is read, so the client can only time out or cancel.
        c->state = Connection::State::Stalled;
    } else if (route == QLatin1String("stall-body")) {
        startStream(query.queryItemValue(QStringLiteral("size")).toLongLong(),
                    query.queryItemValue(QStringLiteral("send")).toLongLong(), nullptr);
        // Set after startStream so that pump's completion check fails: m of the n announced bytes
        // are sent, then nothing more.
        c->state = Connection::State::Stalled;
    } else if (route == QLatin1String("cut")) {
        // Announces size bytes, sends send of them and closes the connection.
        const qint64 size = query.queryItemValue(QStringLiteral("size")).toLongLong();
        c->socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(size) + "\r\n\r\n" +
                         pattern(0, query.queryItemValue(QStringLiteral("send")).toLongLong()));
        // Marked Stalled so no further input is parsed while the socket closes.
        c->state = Connection::State::Stalled;
        c->socket->disconnectFromHost();
    } else if (route == QLatin1String("reset")) {
        // Resets the connection without an answer (RST, not a clean close).
        const linger hard{1, 0};
        ::setsockopt(int(c->socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        c->state = Connection::State::Stalled;
        c->socket->abort();
    } else if (route == QLatin1String("trickle")) {
        const qint64 pieces = query.queryItemValue(QStringLiteral("pieces")).toLongLong();
        c->socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(pieces) + "\r\n\r\n");
        // Parented to the socket, so it goes away with the connection.
        c->timer = new QTimer(c->socket);
        // The counter lives on the heap because the timer's lambda outlives this call to dispatch.
        auto sent = std::make_shared<qint64>(0);
        connect(c->timer, &QTimer::timeout, this, [this, c, sent, pieces] {
            if (!c->socket)
                return;
            c->socket->write("x");
            // After the k-th byte the announced body is complete, so the connection returns to
            // Headers and any buffered request is parsed.
            if (++*sent == pieces) {
                c->timer->stop();
                c->state = Connection::State::Headers;
                onReadable(c);
            }
        });
        // gap milliseconds pass between bytes; pieces=60 with gap=100 takes about 6 s.
        c->timer->start(query.queryItemValue(QStringLiteral("gap")).toInt());
    } else if (route == QLatin1String("gate")) {
        const int needed = parts.value(1).toInt();
        // The request waits without an answer; the timer or openGateIfFull decides what it finally
        // gets.
        m_gate.append(c);
        c->timer = new QTimer(c->socket);
        c->timer->setSingleShot(true);
        connect(c->timer, &QTimer::timeout, this, [this, c] {
            m_gate.removeAll(c);
            respond(c, 503, {}, "gate timed out");
        });
        // Answers 503 after 20 s, so a client that never gets all n requests to the gate fails
        // instead of hanging.
        c->timer->start(20000);
        openGateIfFull(needed);
    } else if (route == QLatin1String("no-content")) {
        // Written directly because respond always adds a Content-Length header, and this 204
        // answer carries none.
        QByteArray out = "HTTP/1.1 204 No Content\r\n\r\n";
        c->socket->write(out);
        // No body follows, so the next request may be parsed right away.
        c->state = Connection::State::Headers;
    } else {
        respond(c, 404, {}, "unknown route");
    }
}

} // namespace velmora::http::testing
