#pragma once

// A session bus for tests, served by a thread of its own so that it answers
// (or keeps silent) whatever the test's thread is waiting for:
//
//   Silent       takes every connection and never sends a byte (a frozen bus);
//   ClosesAtOnce takes every connection and closes it;
//   AnswersFirst answers the first connection as a bus does (OK to the
//                authentication, the reply to Hello) and keeps silent on
//                every later one (a bus that freezes right after).

#include <QByteArray>
#include <QFile>
#include <QString>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

class FakeSessionBus {
public:
    enum class Mode { Silent, ClosesAtOnce, AnswersFirst };

    FakeSessionBus(const QString &path, Mode mode) : m_path(path), m_mode(mode)
    {
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        if (m_listener < 0 || size_t(name.size()) >= sizeof address.sun_path || ::pipe2(m_stop, O_CLOEXEC) != 0)
            return;
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        ::unlink(name.constData());
        m_listening = ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
                      && ::listen(m_listener, 64) == 0;
        if (m_listening)
            m_thread = std::thread([this] { serve(); });
    }
    ~FakeSessionBus()
    {
        if (m_thread.joinable()) {
            [[maybe_unused]] const ssize_t n = ::write(m_stop[1], "x", 1);
            m_thread.join();
        }
        for (const auto &[client, state] : m_clients)
            ::close(client);
        if (m_listener >= 0)
            ::close(m_listener);
        for (const int fd : m_stop)
            if (fd >= 0)
                ::close(fd);
        ::unlink(QFile::encodeName(m_path).constData());
    }
    FakeSessionBus(const FakeSessionBus &) = delete;
    FakeSessionBus &operator=(const FakeSessionBus &) = delete;

    bool listening() const { return m_listening; }
    QString address() const { return QStringLiteral("unix:path=") + m_path; }
    // Connections taken so far, and how many of them their client closed.
    int taken() const { return m_taken; }
    int givenUp() const { return m_givenUp; }
    // How many connections got the reply to their Hello.
    int answered() const { return m_answered; }

private:
    struct Client {
        bool answering = false;
        bool authenticated = false;
        QByteArray in;
    };

    void serve()
    {
        for (;;) {
            std::vector<pollfd> fds{{m_stop[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
            for (const auto &[client, state] : m_clients)
                fds.push_back({client, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0)
                continue;
            if (fds[0].revents)
                return;
            if (fds[1].revents) {
                for (int client; (client = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                    ++m_taken;
                    if (m_mode == Mode::ClosesAtOnce) {
                        ::close(client);
                        continue;
                    }
                    m_clients[client].answering = m_mode == Mode::AnswersFirst && m_taken == 1;
                }
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                Client &client = m_clients[fds[i].fd];
                char buffer[512];
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    ++m_givenUp;
                    ::close(fds[i].fd);
                    m_clients.erase(fds[i].fd);
                    continue;
                }
                if (n > 0 && client.answering)
                    answer(fds[i].fd, client, QByteArray(buffer, n));
            }
        }
    }

    void answer(int fd, Client &client, const QByteArray &bytes)
    {
        client.in += bytes;
        if (!client.authenticated) {
            if (client.in.contains("AUTH EXTERNAL") && client.in.contains("\r\n")) {
                send(fd, "OK 0123456789abcdef0123456789abcdef\r\n");
                client.in.clear();
                client.authenticated = true;
            }
            return;
        }
        // "BEGIN\r\n" and then Hello: its fixed header is 16 bytes.
        const qsizetype begin = client.in.indexOf("BEGIN\r\n");
        if (begin < 0 || client.in.size() - begin - 7 < 16)
            return;
        client.answering = false;
        ++m_answered;
        send(fd, helloReply());
    }

    static void send(int fd, const QByteArray &bytes)
    {
        [[maybe_unused]] const ssize_t n = ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
    }

    // The bus's reply to Hello, serial 1: the unique name ":1.1".
    static QByteArray helloReply()
    {
        static const char bytes[] =
            "l\2\1\1"                       // little-endian, method return, no reply expected, version 1
            "\11\0\0\0"                     // body: 9 bytes
            "\1\0\0\0"                      // serial 1
            "\55\0\0\0"                     // header fields: 45 bytes
            "\6\1s\0\4\0\0\0:1.1\0\0\0\0"   // destination ":1.1" (16 bytes with padding)
            "\5\1u\0\1\0\0\0"               // reply serial 1
            "\10\1g\0\1s\0\0"               // signature "s"
            "\7\1s\0\4\0\0\0:1.1"           // sender, last field (13 bytes)
            "\0\0\0\0"                      // terminating zero, padding to 8
            "\4\0\0\0:1.1\0";               // body: the string ":1.1"
        return QByteArray(bytes, sizeof bytes - 1);
    }

    QString m_path;
    Mode m_mode;
    int m_listener = -1;
    int m_stop[2] = {-1, -1};
    bool m_listening = false;
    std::thread m_thread;
    std::map<int, Client> m_clients;
    std::atomic<int> m_taken{0};
    std::atomic<int> m_givenUp{0};
    std::atomic<int> m_answered{0};
};
