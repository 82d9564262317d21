#include "capture_server.h"

#include <QJsonDocument>

const EnvelopeItem *Envelope::item(const QString &type, const QString &filename) const
{
    for (const EnvelopeItem &i : items) {
        if (i.header.value("type").toString() == type
            && (filename.isEmpty() || i.header.value("filename").toString() == filename))
            return &i;
    }
    return nullptr;
}

QJsonObject Envelope::event() const
{
    const EnvelopeItem *e = item("event");
    return e ? QJsonDocument::fromJson(e->payload).object() : QJsonObject();
}

Envelope parseEnvelope(const QByteArray &body)
{
    Envelope env;
    qsizetype pos = body.indexOf('\n');
    if (pos < 0)
        return env;
    env.header = QJsonDocument::fromJson(body.left(pos)).object();
    ++pos;
    while (pos < body.size()) {
        const qsizetype eol = body.indexOf('\n', pos);
        if (eol < 0)
            return env;
        EnvelopeItem item;
        item.header = QJsonDocument::fromJson(body.mid(pos, eol - pos)).object();
        const qsizetype length = item.header.value("length").toInteger(-1);
        if (length < 0 || eol + 1 + length > body.size())
            return env;
        item.payload = body.mid(eol + 1, length);
        pos = eol + 1 + length;
        if (pos < body.size()) {
            if (body.at(pos) != '\n')
                return env;
            ++pos;
        }
        env.items.append(item);
    }
    env.valid = !env.header.isEmpty() && !env.items.isEmpty();
    return env;
}

CaptureServer::CaptureServer()
{
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *s = m_server.nextPendingConnection()) {
            connect(s, &QTcpSocket::readyRead, this, [this, s] { onReadable(s); });
            connect(s, &QTcpSocket::disconnected, this, [this, s] {
                m_buffers.remove(s);
                s->deleteLater();
            });
        }
    });
}

void CaptureServer::onReadable(QTcpSocket *socket)
{
    QByteArray &buf = m_buffers[socket];
    buf += socket->readAll();
    const qsizetype end = buf.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    CapturedRequest req;
    const QList<QByteArray> lines = buf.left(end).split('\n');
    const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
    req.method = start.value(0);
    req.path = start.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            req.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    const qsizetype length = req.headers.value("content-length", "0").toLongLong();
    if (buf.size() < end + 4 + length)
        return;
    req.body = buf.mid(end + 4, length);
    buf.clear();
    m_requests.append(req);
    const QByteArray answer = "HTTP/1.1 " + QByteArray::number(m_status) + " X\r\nContent-Type: application/json\r\n"
                              "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
    socket->write(answer);
    socket->disconnectFromHost();
    emit received();
}
