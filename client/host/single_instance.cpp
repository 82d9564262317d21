/*
 * Decides whether this launch becomes the running instance or hands a re-open request to the one
 * already running. claim takes a non-blocking exclusive flock on the lock file; the holder clears
 * any leftover socket file and listens on a QLocalServer, emitting reopenRequested for each peer
 * that sends exactly the re-open line. A launch that finds the lock held connects to that socket,
 * retrying until its timeout, writes the line and reports HandedOver. The lock lasts as long as
 * m_lockFd stays open, which is until destruction.
 */
#include "single_instance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace velmora::host {

namespace {
// Longest message a peer may send; anything longer is not ours.
constexpr qint64 kMaxMessage = 64;

// Turns the deadline into a wait for Qt's waitFor calls, clamped to 1..60000 ms: an expired
// deadline (0 left) still gives 1 ms, and no single wait exceeds a minute.
int remainingMs(const QDeadlineTimer &deadline)
{
    return static_cast<int>(qBound(qint64(1), deadline.remainingTime(), qint64(60000)));
}
} // namespace

SingleInstance::SingleInstance(QString folder, QObject *parent)
    : QObject(parent)
    , m_folder(folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) : std::move(folder))
{
    // Empty folder argument falls back to the runtime location, and that to the temp folder when
    // the platform has none.
    if (m_folder.isEmpty())
        m_folder = QDir::tempPath();
}

SingleInstance::~SingleInstance()
{
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

QString SingleInstance::socketPath() const
{
    return m_folder + QStringLiteral("/velmora.sock");
}

QString SingleInstance::lockPath() const
{
    return m_folder + QStringLiteral("/velmora.lock");
}

SingleInstance::Role SingleInstance::claim(int timeoutMs)
{
    // Created first so opening the lock file cannot fail on a runtime folder that does not exist
    // yet.
    QDir().mkpath(m_folder);
    const QByteArray path = QFile::encodeName(lockPath());
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return Role::Failed;
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting; on success the
    // descriptor is kept open, since closing it would release the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        m_lockFd = fd;
        return listen() ? Role::Primary : Role::Failed;
    }
    // errno is read before close, which could change it; any failure other than "held elsewhere"
    // (for example a folder without flock support) gives Failed.
    const bool heldElsewhere = errno == EWOULDBLOCK;
    ::close(fd);
    if (!heldElsewhere)
        return Role::Failed;
    return sendReopen(timeoutMs) ? Role::HandedOver : Role::Failed;
}

bool SingleInstance::listen()
{
    // We hold the lock, so a socket file left here belongs to a dead process.
    QLocalServer::removeServer(socketPath());
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(socketPath()))
        return false;
    connect(m_server.get(), &QLocalServer::newConnection, this, [this] {
        // Drains every pending connection, since one newConnection signal can stand for several.
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                // Waits for a whole line; more than 64 bytes without a newline ends the
                // connection.
                if (!socket->canReadLine()) {
                    if (socket->bytesAvailable() > kMaxMessage)
                        socket->abort();
                    return;
                }
                // readLine with 65 reads at most 64 bytes, and the comparison includes the
                // newline, so "re-open" without it is ignored.
                const QByteArray message = socket->readLine(kMaxMessage + 1);
                socket->disconnectFromServer();
                if (message == reopenMessage())
                    emit reopenRequested();
            });
        }
    });
    return true;
}

bool SingleInstance::sendReopen(int timeoutMs)
{
    // The running instance may still be starting up and not listen yet: try
    // its socket again every 50 ms until the deadline.
    QDeadlineTimer deadline(timeoutMs);
    while (true) {
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(remainingMs(deadline))) {
            socket.write(reopenMessage());
            // Success means the bytes left for the socket, not that the running instance acted on
            // them.
            const bool written = socket.waitForBytesWritten(remainingMs(deadline));
            socket.disconnectFromServer();
            return written;
        }
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
}

} // namespace velmora::host
