/*
 * Serves the browser's redirect. listen() binds an IPv4 server and an IPv6 server on one port, and
 * each accepted socket collects its request head in a property until the blank line. The request
 * line is then checked: other paths get 404 and malformed heads get 400. Callback requests are
 * parked in m_waiting, and the first one's URL is published. finish() stores the outcome and
 * answers the parked requests with a generated HTML page, which later callback requests also get
 * at once. close() shuts the servers and aborts the sockets not yet answered.
 */
#include "platform/signin/loopback_listener.h"

#include "platform/core/error.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace velmora::signin {

namespace {

// A request head larger than this is not a browser's redirect.
constexpr qsizetype kMaxRequestHead = 16 * 1024;

// Only the three statuses this listener sends have text; any other code also reads as 404.
QByteArray statusLine(int status)
{
    switch (status) {
    case 200:
        return "HTTP/1.1 200 OK\r\n";
    case 400:
        return "HTTP/1.1 400 Bad Request\r\n";
    default:
        return "HTTP/1.1 404 Not Found\r\n";
    }
}

QString htmlEscaped(const QString &text)
{
    return text.toHtmlEscaped();
}

// Fills one inline HTML page: %1 is the circle's colour, %2 the SVG path of the mark, %3 the
// heading and %4 the line under it, and the script tries to close the tab after 1.5 s. The line is
// inserted as HTML, so callers must escape any text in it.
QByteArray pageShell(const QString &circleColour, const QString &mark, const QString &heading, const QString &line)
{
    const QString html = QStringLiteral(
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Velmora</title>\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<style>body{font-family:-apple-system,'Segoe UI',Roboto,sans-serif;background:#f8fafc;color:#0f172a;"
        "display:flex;align-items:center;justify-content:center;height:100vh;margin:0}"
        ".card{text-align:center;padding:40px}"
        ".circle{width:88px;height:88px;border-radius:50%;background:%1;margin:0 auto 24px;display:flex;"
        "align-items:center;justify-content:center}"
        ".circle svg{width:48px;height:48px}"
        ".circle path{stroke:#fff;stroke-width:6;fill:none;stroke-linecap:round;stroke-linejoin:round;"
        "stroke-dasharray:80;stroke-dashoffset:80;animation:draw .6s ease-out .2s forwards}"
        "@keyframes draw{to{stroke-dashoffset:0}}"
        "h1{font-size:24px;margin:0 0 8px}p{color:#475569;margin:0}</style></head>\n"
        "<body><div class=\"card\"><div class=\"circle\"><svg viewBox=\"0 0 52 52\"><path d=\"%2\"/></svg></div>"
        "<h1>%3</h1><p>%4</p></div>\n"
        "<script>setTimeout(function(){try{window.close();}catch(e){}},1500);</script>\n"
        "</body></html>\n")
                             .arg(circleColour, mark, heading, line);
    return html.toUtf8();
}

} // namespace

LoopbackListener::LoopbackListener(QString callbackPath, QObject *parent)
    : QObject(parent)
    , m_callbackPath(std::move(callbackPath))
{
}

LoopbackListener::~LoopbackListener()
{
    close();
}

void LoopbackListener::listen()
{
    if (isListening())
        return;
    // The IPv4 port is the system's choice; ::1 must then get the same one.
    // When that port is taken on ::1 try again with a fresh one.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Port 0 lets the system pick a free IPv4 port. Each of up to 8 rounds uses a new pair of
        // servers, and unique_ptr frees the discarded ones.
        auto v4 = std::make_unique<QTcpServer>();
        if (!v4->listen(QHostAddress(QHostAddress::LocalHost), 0))
            throw velmora::Error(QStringLiteral("Could not listen on the loopback interface: %1").arg(v4->errorString()));
        const quint16 port = v4->serverPort();
        auto v6 = std::make_unique<QTcpServer>();
        const bool v6Bound = v6->listen(QHostAddress(QHostAddress::LocalHostIPv6), port);
        // Any other IPv6 error, such as no ::1 on the system, is accepted, and only the IPv4
        // server is kept.
        if (!v6Bound && v6->serverError() == QAbstractSocket::AddressInUseError)
            continue;   // another program holds this port on ::1
        m_port = port;
        m_servers.push_back(std::move(v4));
        if (v6Bound)
            m_servers.push_back(std::move(v6));   // no IPv6 loopback here: IPv4 alone
        for (auto &server : m_servers) {
            QTcpServer *s = server.get();
            connect(s, &QTcpServer::newConnection, this, [this, s] { onNewConnection(s); });
        }
        return;
    }
    throw velmora::Error(QStringLiteral("Could not listen on the loopback interface"));
}

bool LoopbackListener::isListening() const
{
    return !m_servers.empty();
}

// Names localhost rather than an address, so either bound server can take the browser's request.
// m_port is 0 before listen().
QUrl LoopbackListener::redirectUrl() const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("localhost"));
    url.setPort(m_port);
    url.setPath(m_callbackPath);
    return url;
}

QList<QHostAddress> LoopbackListener::boundAddresses() const
{
    QList<QHostAddress> out;
    for (const auto &server : m_servers)
        out.append(server->serverAddress());
    return out;
}

void LoopbackListener::onNewConnection(QTcpServer *server)
{
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        // Sockets belong to the listener until they are answered.
        socket->setParent(this);
        m_open.append(socket);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        // A socket the peer closes deletes itself; its QPointer entries in m_open and m_waiting
        // then read null.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Bytes that arrived before readyRead was connected would otherwise wait until more data
        // came.
        if (socket->bytesAvailable() > 0)
            onReadyRead(socket);
    }
}

void LoopbackListener::onReadyRead(QTcpSocket *socket)
{
    // The head so far lives in a dynamic property of the socket, so no per-socket table is needed.
    // velmora_done marks a head that was already handled.
    QByteArray head = socket->property("velmora_head").toByteArray();
    if (head.endsWith("\r\n\r\n") || socket->property("velmora_done").toBool()) {
        socket->readAll();   // a body or a pipelined request: ignored
        return;
    }
    head += socket->readAll();
    const qsizetype end = head.indexOf("\r\n\r\n");
    if (end < 0) {
        // A head past 16 KiB with no blank line is refused with 400 rather than left to keep
        // growing.
        if (head.size() > kMaxRequestHead)
            answer(socket, 400, "text/plain; charset=utf-8", "Bad request");
        else
            socket->setProperty("velmora_head", head);
        return;
    }
    // Keeps the head through its blank line: with the blank line found at 296, the first 300 bytes
    // are kept. Bytes after it are dropped.
    head.truncate(end + 4);
    socket->setProperty("velmora_head", head);
    socket->setProperty("velmora_done", true);

    // "GET /auth-callback?code=... HTTP/1.1"
    const QByteArray requestLine = head.left(head.indexOf("\r\n"));
    // The request line must be method, target and version; anything other than three
    // space-separated parts, or a target without a leading slash, is a bad request.
    const QList<QByteArray> parts = requestLine.split(' ');
    if (parts.size() != 3 || !parts[1].startsWith('/')) {
        answer(socket, 400, "text/plain; charset=utf-8", "Bad request");
        return;
    }
    QUrl url = redirectUrl();
    const QByteArray target = parts[1];
    const qsizetype q = target.indexOf('?');
    // The path is percent-decoded before the compare, so /auth%2Dcallback matches /auth-callback.
    // The query is kept as sent, parsed in strict mode.
    url.setPath(QUrl::fromPercentEncoding(target.left(q < 0 ? target.size() : q)), QUrl::DecodedMode);
    url.setQuery(q < 0 ? QString() : QString::fromLatin1(target.mid(q + 1)), QUrl::StrictMode);
    if (url.path() != m_callbackPath) {
        answer(socket, 404, "text/plain; charset=utf-8", "Not found");
        return;
    }
    if (m_outcome != Outcome::pending) {
        answerOutcome(socket);
        return;
    }
    m_waiting.append(socket);
    // Only the first callback request sets callbackUrl() and emits the signal. Repeats, such as a
    // reload, are only held until the answer.
    if (!m_callback) {
        m_callback = url;
        emit callbackReceived(url);
    }
}

void LoopbackListener::answer(QTcpSocket *socket, int status, const QByteArray &contentType, const QByteArray &body)
{
    m_open.removeAll(socket);
    m_waiting.removeAll(socket);
    if (socket->state() != QAbstractSocket::ConnectedState) {
        socket->deleteLater();
        return;
    }
    QByteArray response = statusLine(status);
    response += "Content-Type: " + contentType + "\r\n";
    response += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    response += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
    response += body;
    // Answered sockets live on their own until the peer has the bytes, so
    // closing the listener does not cut a page short.
    socket->setParent(nullptr);
    socket->write(response);
    socket->flush();
    socket->disconnectFromHost();
    if (socket->state() == QAbstractSocket::UnconnectedState)
        socket->deleteLater();
}

void LoopbackListener::answerOutcome(QTcpSocket *socket)
{
    answer(socket, 200, "text/html; charset=utf-8", m_outcome == Outcome::success ? successPage() : failurePage(m_reason));
}

void LoopbackListener::finish(Outcome outcome, const QString &reason)
{
    // Ignores a pending outcome and any call after the first, so the page shown never changes once
    // set.
    if (m_outcome != Outcome::pending || outcome == Outcome::pending)
        return;
    m_outcome = outcome;
    m_reason = reason;
    // Iterates a copy because answer() removes each socket from m_waiting; null entries are
    // sockets that are already gone.
    const auto waiting = m_waiting;
    for (const auto &socket : waiting) {
        if (socket)
            answerOutcome(socket);
    }
}

void LoopbackListener::close()
{
    for (auto &server : m_servers)
        server->close();
    m_servers.clear();
    // Copies the list before clearing it, then aborts each socket, which drops unsent data and
    // closes at once, unlike the graceful close in answer().
    const auto open = m_open;
    m_open.clear();
    m_waiting.clear();
    for (const auto &socket : open) {
        if (socket) {
            socket->abort();
            socket->deleteLater();
        }
    }
}

QByteArray LoopbackListener::successPage()
{
    return pageShell(QStringLiteral("#22c55e"), QStringLiteral("M14 27 l8 8 l16 -18"), QStringLiteral("Signed in successfully"),
                     QStringLiteral("You can close this tab and return to Velmora"));
}

QByteArray LoopbackListener::failurePage(const QString &reason)
{
    QString line = QStringLiteral("You can close this tab and return to Velmora");
    // The reason is escaped, because pageShell inserts the line as HTML, and it goes above the
    // closing sentence.
    if (!reason.isEmpty())
        line = htmlEscaped(reason) + QStringLiteral("<br>") + line;
    return pageShell(QStringLiteral("#ef4444"), QStringLiteral("M16 16 l20 20 M36 16 l-20 20"), QStringLiteral("Sign-in failed"), line);
}

} // namespace velmora::signin
