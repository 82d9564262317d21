#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <memory>

namespace velmora::host {

// One running instance per user session owns the hot keys, the session and
// the tray. A second launch hands "re-open" to the running one over a local
// socket and ends; the running one treats it as the platform's re-open event.
//
// The first instance holds a lock on a file next to the socket, so two
// launches at the same moment cannot both become the first (the loser waits
// for the winner's socket). The lock is the kernel's (flock): it ends with the
// process however the process ends, so a crashed instance leaves nothing that
// stands in the next launch's way, and taking it writes nothing to disk.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    // `folder` holds the lock file and the socket; by default the user's
    // runtime folder ($XDG_RUNTIME_DIR).
    explicit SingleInstance(QString folder = {}, QObject *parent = nullptr);
    ~SingleInstance() override;

    enum class Role { Primary, HandedOver, Failed };

    // Becomes the running instance (listening for re-open), or hands
    // "re-open" to the running one. `timeoutMs` bounds the wait for the
    // running instance's socket.
    Role claim(int timeoutMs = 5000);

    QString socketPath() const;
    QString lockPath() const;

    static QByteArray reopenMessage() { return QByteArrayLiteral("re-open\n"); }

signals:
    // A second launch asked for the window.
    void reopenRequested();

private:
    bool listen();
    bool sendReopen(int timeoutMs);

    QString m_folder;
    int m_lockFd = -1;
    std::unique_ptr<QLocalServer> m_server;
};

} // namespace velmora::host
