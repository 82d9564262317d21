#pragma once

// A local stand-in for the crash-reporting service: accepts HTTP/1.1 POSTs on
// 127.0.0.1, records each request and answers 200 with "{}".

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>

struct CapturedRequest {
    QByteArray method;
    QByteArray path;
    QHash<QByteArray, QByteArray> headers; // names lower-case
    QByteArray body;
};

struct EnvelopeItem {
    QJsonObject header;
    QByteArray payload;
};

struct Envelope {
    QJsonObject header;
    QList<EnvelopeItem> items;
    bool valid = false;

    const EnvelopeItem *item(const QString &type, const QString &filename = {}) const;
    QJsonObject event() const;
};

// Reads an envelope: a header line, then items of a header line, exactly
// `length` bytes of payload and a line feed.
Envelope parseEnvelope(const QByteArray &body);

class CaptureServer : public QObject {
    Q_OBJECT
public:
    CaptureServer();
    quint16 port() const { return m_server.serverPort(); }
    const QList<CapturedRequest> &requests() const { return m_requests; }
    void setStatus(int status) { m_status = status; }

signals:
    void received();

private:
    void onReadable(QTcpSocket *socket);

    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QList<CapturedRequest> m_requests;
    int m_status = 200;
};
