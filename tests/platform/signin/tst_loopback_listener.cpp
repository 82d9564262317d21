// The loopback listener over real sockets: both loopback addresses on one
// port, the callback held until the sign-in's outcome is known, 404 for other
// paths, one-shot callback, and a port that is free again after close().

#include "platform/signin/loopback_listener.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QDeadlineTimer>
#include <QTest>
#include <QUrlQuery>

using velmora::signin::LoopbackListener;

namespace {

// Binding ::1 on port 0 succeeds only where the host has IPv6 loopback. Otherwise the IPv6 checks
// and data rows are skipped.
bool hasIpv6Loopback()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHostIPv6, 0);
}

// One raw HTTP exchange; the answer is read until the server closes.
class RawRequest {
public:
    RawRequest(const QHostAddress &address, quint16 port, const QByteArray &request)
    {
        m_socket.connectToHost(address, port);
        // The request is written only if the connection comes up within kWaitMs; connected() tells
        // the caller which happened.
        m_connected = m_socket.waitForConnected(velmora::test_support::kWaitMs);
        if (m_connected) {
            m_socket.write(request);
            m_socket.flush();
        }
    }
    bool connected() const { return m_connected; }
    // Runs the event loop until the answer is complete (server closed).
    QByteArray answer()
    {
        // Keeps running events and collecting bytes until the server closes the connection or
        // kWaitMs passes.
        QTest::qWaitFor([this] {
            m_received += m_socket.readAll();
            return m_socket.state() == QAbstractSocket::UnconnectedState;
        }, velmora::test_support::kWaitMs);
        // Collects what arrived together with the close.
        m_received += m_socket.readAll();
        return m_received;
    }
    // Reads what arrived so far without waiting.
    QByteArray soFar()
    {
        // One pass of events pulls in anything already sent, so an empty result means the server
        // has written nothing yet.
        QCoreApplication::processEvents();
        m_received += m_socket.readAll();
        return m_received;
    }
    bool closed() const { return m_socket.state() == QAbstractSocket::UnconnectedState; }

private:
    QTcpSocket m_socket;
    bool m_connected = false;
    QByteArray m_received;
};

QByteArray get(const QByteArray &target)
{
    // A minimal HTTP/1.1 GET; the empty line at the end completes the head.
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nUser-Agent: test\r\n\r\n";
}

} // namespace

class TestLoopbackListener : public QObject {
    Q_OBJECT

private slots:
    void bindsBothLoopbackAddressesOnOnePort()
    {
        LoopbackListener listener;
        listener.listen();
        QVERIFY(listener.isListening());
        QVERIFY(listener.port() != 0);
        QCOMPARE(listener.redirectUrl(), QUrl(QStringLiteral("http://localhost:%1/auth-callback").arg(listener.port())));
        const auto addresses = listener.boundAddresses();
        QVERIFY(addresses.contains(QHostAddress(QHostAddress::LocalHost)));
        if (hasIpv6Loopback())
            QVERIFY(addresses.contains(QHostAddress(QHostAddress::LocalHostIPv6)));
        // Every bound address must be loopback, never the any-address.
        for (const auto &address : addresses)
            QVERIFY(!address.isEqual(QHostAddress::Any) && address.isLoopback());

        // Two listeners get two ports.
        LoopbackListener other;
        other.listen();
        // Ports come from the system, so two listeners cannot share one.
        QVERIFY(other.port() != listener.port());
    }

    void otherPathsAnswer404AndKeepWaiting()
    {
        LoopbackListener listener;
        listener.listen();
        QSignalSpy callbacks(&listener, &LoopbackListener::callbackReceived);
        // A longer path and a differently cased path both count as other paths. Only the exact
        // "/auth-callback" path is the callback.
        for (const QByteArray &target : {QByteArray("/favicon.ico"), QByteArray("/auth-callback/x?code=1"), QByteArray("/Auth-Callback?code=1")}) {
            RawRequest request(QHostAddress::LocalHost, listener.port(), get(target));
            const QByteArray answer = request.answer();
            QVERIFY2(answer.startsWith("HTTP/1.1 404"), answer.constData());
            QVERIFY(answer.endsWith("\r\n\r\nNot found"));
        }
        QCOMPARE(callbacks.count(), 0);
        QVERIFY(!listener.callbackUrl());
    }

    void callbackWaitsForTheOutcome_data()
    {
        QTest::addColumn<bool>("ipv6");
        QTest::newRow("127.0.0.1") << false;
        if (hasIpv6Loopback())
            QTest::newRow("::1") << true;
    }

    void callbackWaitsForTheOutcome()
    {
        QFETCH(bool, ipv6);
        LoopbackListener listener;
        listener.listen();
        QSignalSpy callbacks(&listener, &LoopbackListener::callbackReceived);
        RawRequest first(ipv6 ? QHostAddress(QHostAddress::LocalHostIPv6) : QHostAddress(QHostAddress::LocalHost), listener.port(),
                         get("/auth-callback?code=abc%2Bdef&state=1"));
        // The callback is reported as soon as the request head is read, before any answer is
        // written.
        QTRY_COMPARE(callbacks.count(), 1);
        QCOMPARE(callbacks.first().first().toUrl().path(), QStringLiteral("/auth-callback"));
        // The query keeps its percent-encoding: %2B is not turned into "+".
        QCOMPARE(listener.callbackUrl()->query(QUrl::FullyEncoded), QStringLiteral("code=abc%2Bdef&state=1"));
        // Nothing is told to the browser before the sign-in is decided.
        QVERIFY(first.soFar().isEmpty());

        listener.finish(LoopbackListener::Outcome::success);
        const QByteArray answer = first.answer();
        QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.constData());
        QVERIFY(answer.contains("Content-Type: text/html; charset=utf-8"));
        QVERIFY(answer.contains("Signed in successfully"));
        QVERIFY(answer.contains("You can close this tab and return to Velmora"));

        // A later callback gets the same page and changes nothing.
        RawRequest second(QHostAddress::LocalHost, listener.port(), get("/auth-callback?code=other"));
        QVERIFY(second.answer().contains("Signed in successfully"));
        QCOMPARE(callbacks.count(), 1);
        QCOMPARE(QUrlQuery(*listener.callbackUrl()).queryItemValue(QStringLiteral("code")), QStringLiteral("abc%2Bdef"));
        // Only the first finish() counts.
        listener.finish(LoopbackListener::Outcome::failure, QStringLiteral("late"));
        RawRequest third(QHostAddress::LocalHost, listener.port(), get("/auth-callback"));
        QVERIFY(third.answer().contains("Signed in successfully"));
    }

    void failurePageNamesTheReasonSafely()
    {
        LoopbackListener listener;
        listener.listen();
        RawRequest request(QHostAddress::LocalHost, listener.port(), get("/auth-callback?error=access_denied"));
        QTRY_VERIFY(listener.callbackUrl());
        listener.finish(LoopbackListener::Outcome::failure, QStringLiteral("Authentication failed: <script>alert(1)</script>"));
        const QByteArray answer = request.answer();
        QVERIFY(answer.startsWith("HTTP/1.1 200"));
        QVERIFY(!answer.contains("Signed in successfully"));
        QVERIFY(answer.contains("Sign-in failed"));
        // The failure reason appears HTML-escaped in the page, so the tags show as text.
        QVERIFY(answer.contains("Authentication failed: &lt;script&gt;alert(1)&lt;/script&gt;"));
        QVERIFY(!answer.contains("<script>alert(1)"));
    }

    void requestArrivingInPieces()
    {
        LoopbackListener listener;
        listener.listen();
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, listener.port());
        QVERIFY(socket.waitForConnected(velmora::test_support::kWaitMs));
        const QByteArray request = get("/auth-callback?code=split");
        // The first 10 bytes are "GET /auth-", which is no complete head, so no callback may be
        // reported yet.
        socket.write(request.left(10));
        socket.flush();
        // Gives the listener a chance to read the partial request before the check.
        QTest::qWait(0);
        QCoreApplication::processEvents();
        QVERIFY(!listener.callbackUrl());
        socket.write(request.mid(10));
        socket.flush();
        QTRY_VERIFY(listener.callbackUrl());
        QCOMPARE(QUrlQuery(*listener.callbackUrl()).queryItemValue(QStringLiteral("code")), QStringLiteral("split"));
    }

    void oversizedHeadIsRefused()
    {
        LoopbackListener listener;
        listener.listen();
        // The request never ends its head, and 20000 bytes of target is too large, so the listener
        // answers 400 without waiting for the rest.
        RawRequest request(QHostAddress::LocalHost, listener.port(), "GET /auth-callback?code=" + QByteArray(20000, 'a'));
        QVERIFY(request.answer().startsWith("HTTP/1.1 400"));
        QVERIFY(!listener.callbackUrl());
    }

    void closeDropsWaitingBrowsersAndFreesThePort()
    {
        auto listener = std::make_unique<LoopbackListener>();
        listener->listen();
        const quint16 port = listener->port();
        RawRequest waiting(QHostAddress::LocalHost, port, get("/auth-callback?code=1"));
        QTRY_VERIFY(listener->callbackUrl());
        // Closing while a browser waits drops that connection without writing any answer.
        listener->close();
        QVERIFY(!listener->isListening());
        QTRY_VERIFY(waiting.closed());
        QVERIFY(waiting.soFar().isEmpty());
        QTcpServer again;
        QVERIFY2(again.listen(QHostAddress::LocalHost, port), qPrintable(again.errorString()));
        listener.reset();
    }
};

QTEST_MAIN(TestLoopbackListener)
#include "tst_loopback_listener.moc"
