#include "session_bus.h"

#include "platform/backend/keychain_fallback.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QFile>
#include <QList>
#include <QPointer>
#include <QTimer>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace velmora::host {

namespace {

constexpr char kAddressVariable[] = "DBUS_SESSION_BUS_ADDRESS";

// ------------------------------------------------------------- the probe

// A value of a D-Bus address with its %XX escapes undone.
QByteArray unescapedValue(const QByteArray &value)
{
    return QByteArray::fromPercentEncoding(value);
}

// One entry of an address list, "transport:key=value,key=value".
struct AddressEntry {
    QByteArray transport;
    QList<QPair<QByteArray, QByteArray>> values;

    QByteArray value(const char *key) const
    {
        for (const auto &[k, v] : values)
            if (k == key)
                return v;
        return {};
    }
};

QList<AddressEntry> parseAddress(const QByteArray &address)
{
    QList<AddressEntry> entries;
    for (const QByteArray &text : address.split(';')) {
        const qsizetype colon = text.indexOf(':');
        if (colon <= 0)
            continue;
        AddressEntry entry{text.left(colon), {}};
        for (const QByteArray &pair : text.mid(colon + 1).split(',')) {
            const qsizetype equals = pair.indexOf('=');
            if (equals > 0)
                entry.values.append({pair.left(equals), unescapedValue(pair.mid(equals + 1))});
        }
        entries.append(entry);
    }
    return entries;
}

class Socket {
public:
    Socket() : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
    ~Socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Waits until `fd` can be read or written, up to the deadline.
bool waitFor(int fd, short events, const QDeadlineTimer &deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, int(qMin<qint64>(deadline.remainingTime(), 1000 * 60)));
        if (n > 0)
            return true;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

enum class Step { Done, Closed, TimedOut };

Step sendAll(int fd, const QByteArray &bytes, const QDeadlineTimer &deadline)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLOUT, deadline))
                return Step::TimedOut;
            continue;
        }
        return Step::Closed;
    }
    return Step::Done;
}

// Reads into `in` until it holds `wanted` bytes or `until` ("\r\n").
Step receive(int fd, QByteArray &in, const QDeadlineTimer &deadline, qsizetype wanted, const char *until = nullptr)
{
    while ((until && !in.contains(until)) || (!until && in.size() < wanted)) {
        char buffer[256];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            in.append(buffer, n);
            continue;
        }
        if (n == 0)
            return Step::Closed;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return Step::Closed;
        if (!waitFor(fd, POLLIN, deadline))
            return Step::TimedOut;
    }
    return Step::Done;
}

void appendUint32(QByteArray &message, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        message.append(char((value >> (8 * i)) & 0xff));
}

void padTo(QByteArray &message, int alignment)
{
    while (message.size() % alignment)
        message.append('\0');
}

// One header field of a string-like type ('o' or 's').
void appendField(QByteArray &message, char code, char type, const char *value)
{
    padTo(message, 8);
    message.append(code);
    message.append('\1');
    message.append(type);
    message.append('\0');
    appendUint32(message, quint32(std::strlen(value)));
    message.append(value);
    message.append('\0');
}

// org.freedesktop.DBus.Hello, little-endian, serial 1, no body.
QByteArray helloMessage()
{
    QByteArray message("l\1\0\1", 4);
    appendUint32(message, 0); // body length
    appendUint32(message, 1); // serial
    appendUint32(message, 0); // header fields' length, set below
    appendField(message, 1, 'o', "/org/freedesktop/DBus");
    appendField(message, 2, 's', "org.freedesktop.DBus");
    appendField(message, 3, 's', "Hello");
    appendField(message, 6, 's', "org.freedesktop.DBus");
    const quint32 fieldsLength = quint32(message.size() - 16);
    for (int i = 0; i < 4; ++i)
        message[12 + i] = char((fieldsLength >> (8 * i)) & 0xff);
    padTo(message, 8);
    return message;
}

SessionBusAnswer handshake(int fd, const QDeadlineTimer &deadline)
{
    const QByteArray uid = QByteArray::number(quint64(::getuid()));
    QByteArray greeting("\0", 1);
    greeting += "AUTH EXTERNAL " + uid.toHex() + "\r\n";
    auto failed = [](Step step) {
        return step == Step::TimedOut ? SessionBusAnswer::Silent : SessionBusAnswer::Unreachable;
    };
    if (const Step step = sendAll(fd, greeting, deadline); step != Step::Done)
        return failed(step);
    QByteArray in;
    if (const Step step = receive(fd, in, deadline, 0, "\r\n"); step != Step::Done)
        return failed(step);
    // A bus that turns this mechanism down still speaks: the D-Bus library
    // goes on to the mechanisms it knows.
    if (!in.startsWith("OK "))
        return SessionBusAnswer::Answers;
    if (const Step step = sendAll(fd, QByteArray("BEGIN\r\n") + helloMessage(), deadline); step != Step::Done)
        return failed(step);
    // The fixed part of the first message back (Hello's reply).
    in.clear();
    if (const Step step = receive(fd, in, deadline, 16); step != Step::Done)
        return failed(step);
    return SessionBusAnswer::Answers;
}

} // namespace

SessionBusAnswer probeSessionBus(const QByteArray &address, std::chrono::milliseconds bound)
{
    const QDeadlineTimer deadline(bound);
    for (const AddressEntry &entry : parseAddress(address)) {
        if (entry.transport != "unix")
            return SessionBusAnswer::Answers;
        const QByteArray path = entry.value("path");
        const QByteArray abstract = entry.value("abstract");
        sockaddr_un socketAddress{};
        socketAddress.sun_family = AF_UNIX;
        const QByteArray &name = path.isEmpty() ? abstract : path;
        // Listening-only keys (dir, tmpdir, runtime) name nothing to connect to.
        if (name.isEmpty() || size_t(name.size()) >= sizeof socketAddress.sun_path)
            continue;
        // An abstract name starts with a zero byte and is not terminated.
        const size_t offset = path.isEmpty() ? 1 : 0;
        std::memcpy(socketAddress.sun_path + offset, name.constData(), size_t(name.size()));
        const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + offset + size_t(name.size()) + (path.isEmpty() ? 0 : 1));

        Socket socket;
        if (socket.fd() < 0)
            return SessionBusAnswer::Unreachable;
        int connected;
        // A full backlog: the bus takes no connection yet; ask again until
        // the deadline.
        while ((connected = ::connect(socket.fd(), reinterpret_cast<const sockaddr *>(&socketAddress), length)) != 0
               && (errno == EAGAIN || errno == EINTR)) {
            if (deadline.hasExpired())
                return SessionBusAnswer::Silent;
            ::poll(nullptr, 0, 10);
        }
        // The D-Bus library goes on with the next entry as well.
        if (connected != 0)
            continue;
        // The first entry that takes the connection is the one used.
        return handshake(socket.fd(), deadline);
    }
    return SessionBusAnswer::Unreachable;
}

SessionBusGate::SessionBusGate(std::chrono::milliseconds bound)
{
    QByteArray address = qgetenv(kAddressVariable);
    if (!backend::sessionBusKnown())
        m_answer = SessionBusAnswer::NoneNamed;
    else
        m_answer = probeSessionBus(address.isEmpty() ? "unix:path=" + QFile::encodeName(qEnvironmentVariable("XDG_RUNTIME_DIR"))
                                                           + "/bus"
                                                     : address,
                                   bound);
    if (!withoutBus())
        return;
    m_wasSet = qEnvironmentVariableIsSet(kAddressVariable);
    m_previous = address;
    // An address of a kind no D-Bus library knows: a connection fails at
    // once, without the helper.
    qputenv(kAddressVariable, "disabled:");
}

void SessionBusGate::settle()
{
    if (!withoutBus() || m_settled)
        return;
    m_settled = true;
    QDBusConnection::sessionBus();
    if (m_wasSet)
        qputenv(kAddressVariable, m_previous);
    else
        qunsetenv(kAddressVariable);
    backend::markSessionBusUnusable();
}

// ------------------------------------------------- the accessibility root

namespace {

QAccessible::RootObjectHandler g_previousRootHandler = nullptr;

void setRootOnNextTurn(QObject *root)
{
    // Later calls go to Qt (or whoever handled them before) directly.
    QAccessible::installRootObjectHandler(g_previousRootHandler);
    // A timer, not a posted call: timers run in the order they were started,
    // so this one runs after those the start-up started before the loop.
    auto *timer = new QTimer(QCoreApplication::instance());
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, guarded = QPointer<QObject>(root)] {
        timer->deleteLater();
        QAccessible::setRootObject(guarded.data());
    });
    timer->start(0);
}

} // namespace

void setAccessibilityRootAfterFirstTurn()
{
    g_previousRootHandler = QAccessible::installRootObjectHandler(&setRootOnNextTurn);
}

} // namespace velmora::host
