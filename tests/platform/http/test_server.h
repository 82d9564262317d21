#pragma once

// A small raw HTTP/1.1 server for the HTTP layer's tests (QTcpServer on
// 127.0.0.1, keep-alive, Content-Length bodies). Routes:
//   /echo                       200, body = request body, X-Method / X-Target headers
//   /status/<n>                 status n, body "error body <n>", headers X-Multi, X-Other, X-Multi
//   /redirect/<n>               302 to /redirect/<n-1> (with X-Hop); /redirect/0 answers 200 "landed"
//   /redirect-code/<c>?to=<u>   status c with Location: u
//   /file/<name>                200 with the file registered under name, streamed
//   /big-error?size=<n>         500 with n bytes of pattern()
//   /upload                     request body streamed to a file, size and SHA-256 recorded; 201
//   /upload-stall               stops reading the socket after the headers (the sender stalls)
//   /stall                      never answers
//   /stall-body?size=<n>&send=<m>  200 announcing n bytes, sends m of them, then stalls
//   /cut?size=<n>&send=<m>      200 announcing n bytes, sends m of them, then closes the connection
//   /reset                      resets the connection (RST) without an answer
//   /trickle?pieces=<k>&gap=<ms>   200 with k bytes, one every ms milliseconds
//   /gate/<n>                   held until n requests wait at the gate, then all answer 200 "open"
//                               (503 after 20 s, so a missing concurrency fails instead of hanging)
//   /no-content                 204

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>

#include <memory>
#include <vector>

class QTcpSocket;

namespace velmora::http::testing {

struct ReceivedRequest {
    int connectionId = 0;
    QByteArray method;
    QByteArray target;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;         // empty for /upload (streamed to disk)
    qint64 bodySize = 0;
    QByteArray bodySha256;   // hex

    QByteArray header(const QByteArray &name) const;
    int headerCount(const QByteArray &name) const;
};

class TestServer : public QObject {
    Q_OBJECT
public:
    TestServer();
    ~TestServer() override;

    quint16 port() const;
    QString url(const QString &pathAndQuery) const;
    void addFile(const QString &name, const QString &path);

    // Requests whose headers arrived (bodies complete except for stalled uploads).
    const QList<ReceivedRequest> &requests() const { return m_requests; }
    int connectionCount() const { return m_connections; }

    // Deterministic content used for served bodies.
    static QByteArray pattern(qint64 offset, qint64 length);

private:
    struct Connection;
    void onNewConnection();
    void onReadable(Connection *c);
    void dispatch(Connection *c);
    void pump(Connection *c);
    void respond(Connection *c, int status, const QList<QPair<QByteArray, QByteArray>> &headers,
                 const QByteArray &body);
    void openGateIfFull(int needed);

    QTcpServer m_server;
    QTemporaryDir m_uploads;
    QHash<QString, QString> m_files;
    QList<ReceivedRequest> m_requests;
    QList<Connection *> m_gate;
    std::vector<std::unique_ptr<Connection>> m_connectionList;
    int m_connections = 0;
};

} // namespace velmora::http::testing
