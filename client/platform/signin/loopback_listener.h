#pragma once

// The one-shot HTTP listener on the loopback interface that receives the
// browser's redirect at the end of a browser sign-in.
//
//   LoopbackListener listener;
//   listener.listen();                         // 127.0.0.1 and ::1, one port
//   QUrl redirect = listener.redirectUrl();    // http://localhost:<port>/auth-callback
//   ... open the browser, wait for callbackReceived / callbackUrl() ...
//   listener.finish(LoopbackListener::Outcome::success);   // the browser gets its page now
//   listener.close();
//
// The redirect names "localhost", which the browser may resolve to either
// loopback address, so both are bound on the same port. A request for the
// callback path is held open until finish() tells how the sign-in ended:
// the browser then shows "Signed in successfully" only when it did, a
// failure page otherwise. Other paths answer 404 "Not found".

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QUrl>

#include <memory>
#include <optional>
#include <vector>

class QTcpSocket;

namespace velmora::signin {

class LoopbackListener : public QObject {
    Q_OBJECT

public:
    enum class Outcome { pending, success, failure };

    explicit LoopbackListener(QString callbackPath = QStringLiteral("/auth-callback"), QObject *parent = nullptr);
    ~LoopbackListener() override;

    // Binds 127.0.0.1 on a port the system chooses, then ::1 on the same
    // port (skipped when the system has no IPv6 loopback). Throws
    // velmora::Error when no port can be bound.
    void listen();
    bool isListening() const;
    quint16 port() const { return m_port; }
    // http://localhost:<port><callback path>
    QUrl redirectUrl() const;
    // The addresses actually bound (for diagnostics and tests).
    QList<QHostAddress> boundAddresses() const;

    // The full address of the first callback request, once one came.
    std::optional<QUrl> callbackUrl() const { return m_callback; }

    // Answers the callback requests held open, and every later one, with the
    // success page or with the failure page naming `reason`. Only the first
    // call counts.
    void finish(Outcome outcome, const QString &reason = {});

    // Stops listening and drops every connection that has not been answered.
    void close();

    static QByteArray successPage();
    static QByteArray failurePage(const QString &reason);

signals:
    // The first callback request arrived (emitted once).
    void callbackReceived(const QUrl &url);

private:
    struct Connection;
    void onNewConnection(QTcpServer *server);
    void onReadyRead(QTcpSocket *socket);
    void answer(QTcpSocket *socket, int status, const QByteArray &contentType, const QByteArray &body);
    void answerOutcome(QTcpSocket *socket);

    QString m_callbackPath;
    std::vector<std::unique_ptr<QTcpServer>> m_servers;
    quint16 m_port = 0;
    std::optional<QUrl> m_callback;
    Outcome m_outcome = Outcome::pending;
    QString m_reason;
    QList<QPointer<QTcpSocket>> m_open;      // connections not yet answered
    QList<QPointer<QTcpSocket>> m_waiting;   // callback requests awaiting finish()
};

} // namespace velmora::signin
