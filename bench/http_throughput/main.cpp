// Throughput of the HTTP layer over loopback: one PUT of a file and one GET
// into a file, each of --size MiB (default 1024), against a minimal streaming
// receiver on a thread of its own (plain sockets, 1 MiB reads and writes, no
// body ever held). Prints MB/s per direction and the process's peak RSS.
//
//   bench_http_throughput [--size MiB] [--dir folder] [--quick]
//
// --quick: 8 MiB each way (a check that both still run; the figures mean
// nothing). An answer other than 200, or a short download, makes the exit
// status 1.

#include "platform/http/http_client.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Size of the one buffer each connection reuses for every read and write; 1 MiB.
constexpr size_t kBuffer = 1024 * 1024;

// Loops because send may take only part of the bytes. MSG_NOSIGNAL makes a write to a closed peer
// fail with an error instead of raising SIGPIPE, which would end the process. A result of zero or
// less gives false.
bool sendAll(int fd, const char *data, size_t len)
{
    while (len > 0) {
        const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Serves one request at a time: "PUT <any>" reads and drops the body and
// answers 200; "GET /bytes/<n>" streams n bytes.
void serveConnection(int fd)
{
    std::vector<char> buffer(kBuffer);
    std::string head;
    for (;;) {
        size_t end;
        // Reads until the blank line that ends the head; bytes of the same read past it belong to
        // the body.
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                return;
            head.append(buffer.data(), static_cast<size_t>(n));
        }
        // Body bytes that came with the head count against Content-Length: a 1 MiB read holding a
        // 96-byte head with its terminator leaves 1048480 body bytes in hand, so `remaining` is
        // Content-Length minus 1048480.
        std::string leftover = head.substr(end + 4);
        head.resize(end);
        long long contentLength = 0;
        // The header name is matched case-sensitively and 15 is the length of "Content-Length:";
        // atoll skips the space after it. Without the header no body is read.
        if (auto p = head.find("Content-Length:"); p != std::string::npos)
            contentLength = std::atoll(head.c_str() + p + 15);
        long long remaining = contentLength - static_cast<long long>(leftover.size());
        while (remaining > 0) {
            // Reads at most what is left of the body, so no bytes past it are taken; the body is
            // counted and never stored.
            const ssize_t n = ::recv(fd, buffer.data(), std::min<size_t>(buffer.size(), static_cast<size_t>(remaining)), 0);
            if (n <= 0)
                return;
            remaining -= n;
        }
        if (head.rfind("GET /bytes/", 0) == 0) {
            // 11 is the length of "GET /bytes/"; atoll stops at the space before the protocol
            // version.
            const long long size = std::atoll(head.c_str() + 11);
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
            if (!sendAll(fd, reply.data(), reply.size()))
                return;
            // Filled once, then the same buffer is sent again for each 1 MiB of the reply.
            std::memset(buffer.data(), 'v', buffer.size());
            for (long long left = size; left > 0;) {
                const size_t n = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(buffer.size())));
                if (!sendAll(fd, buffer.data(), n))
                    return;
                left -= static_cast<long long>(n);
            }
        } else {
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            if (!sendAll(fd, reply.data(), reply.size()))
                return;
        }
        // Clears the head for the next request on the same kept-alive connection.
        head.clear();
    }
}

// ru_maxrss is the process's peak in KiB on Linux, so dividing by 1024 gives MiB.
long peakRssMb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// Returns 0 only when the upload answers 200 and the download answers 200 with a file of exactly
// `size` bytes; anything else returns 1.
QCoro::Task<int> transfers(quint16 port, qint64 size, QString folder)
{
    using namespace velmora::http;
    const QString source = folder + QStringLiteral("/upload.bin");
    {
        QFile f(source);
        if (!f.open(QIODevice::WriteOnly))
            co_return 1;
        QByteArray chunk(4 * 1024 * 1024, 'u');
        // The last chunk is cut to what is left: 8 MiB gives two full 4 MiB writes.
        for (qint64 left = size; left > 0; left -= chunk.size())
            f.write(chunk.constData(), std::min<qint64>(left, chunk.size()));
    }
    std::printf("file of %lld MiB ready, peak RSS %ld MB\n", static_cast<long long>(size >> 20), peakRssMb());

    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    try {
        Request up;
        up.method = "PUT";
        up.url = QUrl(base + QStringLiteral("/upload"));
        up.bodyFile = source;
        QElapsedTimer clock;
        clock.start();
        const Response r = co_await HttpClient::instance().send(up);
        // The rate divides by 1e6, so it is in decimal megabytes, while `size` counts bytes of
        // whole MiB.
        const double secs = clock.nsecsElapsed() / 1e9;
        std::printf("upload   %d  %8.1f MB/s  (%.2f s)  peak RSS %ld MB\n", r.status, size / 1e6 / secs, secs,
                    peakRssMb());
        QFile::remove(source);
        if (r.status != 200)
            co_return 1;

        Request down;
        down.url = QUrl(base + QStringLiteral("/bytes/%1").arg(size));
        down.responseFile = folder + QStringLiteral("/download.bin");
        clock.restart();
        const Response d = co_await HttpClient::instance().send(down);
        const double dsecs = clock.nsecsElapsed() / 1e9;
        // The size comes from the file on disk, so a short download is caught even when the status
        // is 200.
        const qint64 received = QFileInfo(down.responseFile).size();
        std::printf("download %d  %8.1f MB/s  (%.2f s)  peak RSS %ld MB  file %lld bytes\n", d.status,
                    size / 1e6 / dsecs, dsecs, peakRssMb(), static_cast<long long>(received));
        QFile::remove(down.responseFile);
        if (d.status != 200 || received != size)
            co_return 1;
    } catch (const HttpError &e) {
        std::printf("failed: %s\n", e.what());
        co_return 1;
    }
    co_return 0;
}

// Ends the event loop with the outcome as exit code.
QCoro::Task<> run(quint16 port, qint64 size, QString folder)
{
    // The event loop only ends here, once both transfers have finished or failed.
    const int rc = co_await transfers(port, size, std::move(folder));
    QCoreApplication::exit(rc);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("size"), QStringLiteral("Body size in MiB."), QStringLiteral("MiB"), QStringLiteral("1024")});
    parser.addOption({QStringLiteral("dir"), QStringLiteral("Folder for the files."), QStringLiteral("folder")});
    parser.addOption({QStringLiteral("quick"), QStringLiteral("8 MiB each way: a check that both still run.")});
    parser.process(app);
    // --quick overrides --size; a --size that is not a number reads as 0 and is rejected below.
    const qint64 size = (parser.isSet(QStringLiteral("quick")) ? 8 : parser.value(QStringLiteral("size")).toLongLong()) * 1024 * 1024;
    if (size <= 0) {
        std::fprintf(stderr, "bench_http_throughput: --size must be at least 1 MiB\n");
        return 2;
    }

    // With --dir, the XXXXXX template makes a fresh subfolder there; without it, the system
    // temporary folder is used. QTemporaryDir removes the folder when main returns.
    QTemporaryDir temp(parser.isSet(QStringLiteral("dir")) ? parser.value(QStringLiteral("dir")) + QStringLiteral("/http-bench-XXXXXX")
                                                           : QString());
    if (!temp.isValid())
        return 1;

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free port; getsockname then reads the chosen one back into
    // addr.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&addr), len) != 0 || ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return 1;
    // The acceptor blocks in accept for the life of the process and gives each connection a
    // detached thread of its own, so uploads and downloads on separate connections are served at
    // once.
    std::thread receiver([listener] {
        for (;;) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0)
                return;
            std::thread(serveConnection, fd).detach();
        }
    });
    receiver.detach();

    // The port is turned back into host byte order for the URL.
    auto task = run(ntohs(addr.sin_port), size, temp.path());
    return app.exec();
}
