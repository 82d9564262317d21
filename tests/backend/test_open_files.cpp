// Open file handles: the connection caps fit in what the process may open,
// so realtime sockets filling their share never keep HTTP connections out.
// The backend runs as a child process under a low limit on open files.

#include "backend_fixture.h"
#include "server/open_files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace velmora::server;
using namespace velmora::server::testing;

namespace {

TEST(OpenFiles, CapsAreSizedToWhatTheLimitLeaves)
{
    const ServerOptions defaults;
    const struct {
        std::uint64_t limit;
        std::uint64_t open;
        int http;
        int realtime;
    } cases[] = {
        // Plenty: the caps as configured.
        {1'048'576, 60, defaults.maxConnections, defaults.realtimeMaxSockets},
        // The usual 1,024: 836 left, HTTP two handles a connection in half of it.
        {1'024, 60, 209, 418},
        // The same limit with more open already.
        {1'024, 400, 124, 248},
        // Nothing left: one of each, never none.
        {150, 60, 1, 1},
    };
    for (const auto &c : cases) {
        ServerOptions o;
        fitCapsToOpenFiles(o, c.limit, c.open);
        EXPECT_EQ(o.maxConnections, c.http) << c.limit << " / " << c.open;
        EXPECT_EQ(o.realtimeMaxSockets, c.realtime) << c.limit << " / " << c.open;
        // Within the limit whatever the sockets do: two handles per HTTP connection, one per realtime socket.
        if (c.limit > c.open + kReservedHandles)
            EXPECT_LE(c.open + kReservedHandles + 2 * static_cast<std::uint64_t>(o.maxConnections) + o.realtimeMaxSockets, c.limit) << c.limit;
        EXPECT_LE(o.maxConnectionsPerClient, o.maxConnections);
        EXPECT_LE(o.realtimeMaxSocketsPerClient, o.realtimeMaxSockets);
        EXPECT_LE(o.realtimeMaxAnonSockets, o.realtimeMaxSockets);
        EXPECT_LE(o.realtimeMaxSocketsPerAccount, o.realtimeMaxSockets);
    }
    // Caps set lower than the room stay as they are.
    ServerOptions small;
    small.maxConnections = 3;
    small.realtimeMaxSockets = 5;
    fitCapsToOpenFiles(small, 1'024, 60);
    EXPECT_EQ(small.maxConnections, 3);
    EXPECT_EQ(small.realtimeMaxSockets, 5);
}

// A connection from 127.0.0.`from` whose reads give up after 20 s.
class Socket {
public:
    explicit Socket(std::uint16_t port, int from = 1)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<std::uint32_t>(from));
        ::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    // Sends `request` and reads the answer's header; empty when none came.
    std::string ask(const std::string &request)
    {
        if (!connected_ || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return {};
        std::string answer;
        char buf[4096];
        while (answer.find("\r\n\r\n") == std::string::npos) {
            const auto n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            answer.append(buf, static_cast<std::size_t>(n));
        }
        return answer;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

TEST(OpenFiles, HttpIsStillAcceptedOnceTheRealtimeShareIsFull)
{
    constexpr rlim_t kLimit = 256;
    BackendProcess backend(VELMORA_BACKEND_EXE, "open-files", [] {
        const rlimit limit{kLimit, kLimit};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    });
    ASSERT_TRUE(backend.started()) << "the backend did not start";

    // Realtime sockets from six addresses in turn (each address within its
    // caps as they stand without sizing) until the server refuses one.
    const std::string upgrade = "GET /realtime/v1/websocket?apikey=" + backend.anonKey()
                                + "&vsn=1.0.0 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    std::vector<std::unique_ptr<Socket>> held;
    std::string last;
    while (held.size() < kLimit) {
        auto socket = std::make_unique<Socket>(backend.port(), 1 + static_cast<int>(held.size() % 6));
        last = socket->ask(upgrade);
        if (last.rfind("HTTP/1.1 101", 0) != 0)
            break;
        held.push_back(std::move(socket));
    }
    EXPECT_EQ(last.rfind("HTTP/1.1 429", 0), 0u) << "after " << held.size() << " sockets: " << last;
    EXPECT_GE(held.size(), 1u);

    // With every realtime socket held, HTTP requests are still accepted and answered.
    for (int i = 0; i < 3; ++i) {
        Socket http(backend.port());
        const auto answer = http.ask("GET /auth/v1/.well-known/jwks.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "with " << held.size() << " realtime sockets: " << answer;
    }
}

// The soft limit a process is started with is often far below its hard
// limit (1,024 beside 500,000, say): the server raises it to the hard one
// and sizes its caps to that, not to the soft limit it found.
TEST(OpenFiles, TheSoftLimitIsRaisedToTheHardOneAndTheCapsFollowIt)
{
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    constexpr rlim_t kSoft = 256;
    constexpr int kConnections = 64;
    // Room for the HTTP connections below only once the limit is raised.
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 4 * kSoft)
        GTEST_SKIP() << "the hard limit on open files here (" << own.rlim_max << ") is too low to tell a raised one";
    const rlim_t hard = own.rlim_max;
    BackendProcess backend(VELMORA_BACKEND_EXE, "raised-limit", [hard] {
        const rlimit limit{kSoft, hard};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    });
    ASSERT_TRUE(backend.started()) << "the backend did not start";

    rlimit running{};
    ASSERT_EQ(::prlimit(backend.pid(), RLIMIT_NOFILE, nullptr, &running), 0);
    EXPECT_EQ(running.rlim_cur, hard);
    EXPECT_EQ(running.rlim_max, hard);

    // Under the soft limit it started with, HTTP would get a couple of dozen
    // connections (what 256 handles leave, two a connection); raised, the
    // configured cap. Eight addresses hold eight connections each, each
    // answered and kept open.
    std::vector<std::unique_ptr<Socket>> held;
    for (int i = 0; i < kConnections; ++i) {
        held.push_back(std::make_unique<Socket>(backend.port(), 1 + i % 8));
        const auto answer = held.back()->ask("GET /auth/v1/.well-known/jwks.json HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "connection " << i + 1 << ": " << answer;
    }
}

// Should accept still find no handle free, the server waits and tries
// again (saying so once) instead of spinning, and takes the waiting
// connection once handles are back.
TEST(OpenFiles, AcceptWithoutAFreeHandleWaitsAndResumes)
{
    BackendProcess backend(VELMORA_BACKEND_EXE, "no-handles");
    ASSERT_TRUE(backend.started()) << "the backend did not start";
    rlimit before{};
    ASSERT_EQ(::prlimit(backend.pid(), RLIMIT_NOFILE, nullptr, &before), 0);

    // No handle left for the next connection: none above standard input,
    // output and error (the lowest free one is taken, so holes do not count).
    const rlimit none{3, before.rlim_max};
    ASSERT_EQ(::prlimit(backend.pid(), RLIMIT_NOFILE, &none, nullptr), 0);
    Socket waiting(backend.port());
    const auto log = backend.dir() / "backend.log";
    const auto logged = [&] {
        std::ifstream in(log);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        std::size_t n = 0;
        for (auto at = text.find("cannot accept connections"); at != std::string::npos; at = text.find("cannot accept connections", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return logged() >= 1; })) << "no word of the failing accept";

    // Handles back: the connection that waited is taken and answered.
    ASSERT_EQ(::prlimit(backend.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
    const auto answer = waiting.ask("GET /auth/v1/.well-known/jwks.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_EQ(logged(), 1u);   // said once, not at every try
}

} // namespace
