// One client is one address of IPv4, or one /64 of IPv6 (where a single
// host is handed a whole network), and an IPv4 client is the same client
// seen through an IPv4-mapped IPv6 address. The bodies held in memory for
// the addresses of one /64 count as one client's.
//
// Loopback offers a single IPv6 address, so the test runs in a network of
// its own (a new network namespace, in a child process) whose loopback
// carries addresses of two /64s.

#include "backend_fixture.h"
#include "raw_connection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace velmora::server;
using namespace velmora::server::testing;

namespace {

// Two addresses of one /64, and one of another.
const std::string kSameNetA = "2001:db8::1";
const std::string kSameNetB = "2001:db8::2";
const std::string kOtherNet = "2001:db8:0:1::1";

bool writeFile(const char *path, const std::string &text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// The layout of the kernel's in6_ifreq (linux/ipv6.h, which clashes with
// the C library's headers).
struct AddressRequest {
    in6_addr address;
    std::uint32_t prefixLength;
    int interfaceIndex;
};

// Moves this (single-threaded) process into a network of its own with
// loopback up and carrying the test's addresses; false when the system
// does not let it.
bool enterOwnNetwork()
{
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWNET) != 0) {
        // Not privileged: in a user namespace of its own, where it is.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return false;
        writeFile("/proc/self/setgroups", "deny");
        if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n")
            || !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
            return false;
    }
    const int v4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq up{};
    std::strncpy(up.ifr_name, "lo", IFNAMSIZ - 1);
    const bool isUp = v4 >= 0 && ::ioctl(v4, SIOCGIFFLAGS, &up) == 0 && (up.ifr_flags |= IFF_UP, ::ioctl(v4, SIOCSIFFLAGS, &up) == 0);
    if (v4 >= 0)
        ::close(v4);
    if (!isUp)
        return false;
    const int v6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool added = v6 >= 0;
    for (const auto &text : {kSameNetA, kSameNetB, kOtherNet}) {
        AddressRequest r{};
        r.prefixLength = 64;
        r.interfaceIndex = static_cast<int>(::if_nametoindex("lo"));
        added = added && ::inet_pton(AF_INET6, text.c_str(), &r.address) == 1 && ::ioctl(v6, SIOCSIFADDR, &r) == 0;
    }
    if (v6 >= 0)
        ::close(v6);
    return added;
}

// Runs `body` in a child process inside a network of its own; the test
// fails when a check in it failed, and is skipped where no such network
// can be made.
void inOwnNetwork(const std::function<void()> &body)
{
    constexpr int kNoNetwork = 77;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!enterOwnNetwork())
            ::_exit(kNoNetwork);
        body();
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended with status " << status;
    if (WEXITSTATUS(status) == kNoNetwork)
        GTEST_SKIP() << "no network namespace can be made here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a check in the child failed (see above)";
}

class BodiesOfOneClient {
public:
    BodiesOfOneClient()
    {
        backend.start([](ServerOptions &o) {
            o.host = "::";   // IPv6 and IPv4 (mapped) clients on one socket
            o.maxBufferedBodies = 1 << 20;
            o.maxBufferedBodiesPerClient = 400'000;
            // The bodies wait unfinished as long as the test needs.
            o.bodyIdleTimeoutMs = 600'000;
            o.bodyMinBytesPerSecond = 0;
        });
        backend.server().registerFunction("size", [](Server &, const FunctionRequest &r) {
            return FunctionResponse{200, {{"bytes", r.rawBody.size()}}, {}};
        });
    }

    // The header of a keyed POST of `length` bytes to the function.
    std::string post(std::size_t length) const
    {
        return "POST /functions/v1/size HTTP/1.1\r\nHost: x\r\napikey: " + backend.anonKey() + "\r\nAuthorization: Bearer " + backend.anonKey()
               + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    }

    // Bodies of kBody bytes, each but its last byte sent, from `from` in
    // turn, until the server refuses one: how many it holds then. They
    // stay held until clear().
    std::size_t holdUntilRefused(const std::vector<std::string> &from, const std::string &to)
    {
        for (std::size_t i = 0;; ++i) {
            const auto before = backend.server().bodiesInMemory();
            auto conn = std::make_unique<RawConnection>(backend, from[i % from.size()], to);
            conn->send(post(kBody) + std::string(kBody - 1, ' '));
            // Either the bytes are held or the body is refused.
            if (!eventually([&] { return conn->answeredOrClosed() || backend.server().bodiesInMemory() >= before + kBody - 1; })) {
                ADD_FAILURE() << "body " << i << " from " << from[i % from.size()] << " neither held nor refused";
                return i;
            }
            if (conn->answeredOrClosed()) {
                const auto refusal = conn->readAnswer();
                EXPECT_NE(refusal.find("HTTP/1.1 503"), std::string::npos) << refusal.substr(0, 300);
                return i;
            }
            held.push_back(std::move(conn));
        }
    }
    void clear()
    {
        held.clear();
        EXPECT_TRUE(eventually([&] { return backend.server().bodiesInMemory() == 0; })) << backend.server().bodiesInMemory();
    }

    static constexpr std::size_t kBody = 100'000;
    BackendFixture backend;
    std::vector<std::unique_ptr<RawConnection>> held;
};

TEST(ClientAddresses, AddressesOfOneSlash64HoldOneClientsShareOfTheBodies)
{
    inOwnNetwork([] {
        BodiesOfOneClient t;
        // What one address holds alone.
        const auto alone = t.holdUntilRefused({kOtherNet}, kSameNetA);
        t.clear();
        ASSERT_GE(alone, 2u);

        // Two addresses of one /64 taking turns hold no more than that, and
        // the server counts what they hold as one client's.
        const auto together = t.holdUntilRefused({kSameNetA, kSameNetB}, kSameNetA);
        EXPECT_LE(together, alone);
        EXPECT_GE(t.backend.server().bodiesInMemoryFrom(kSameNetB), together * (BodiesOfOneClient::kBody - 1));

        // Meanwhile another /64 is served.
        RawConnection other(t.backend, kOtherNet, kSameNetA);
        other.send(t.post(1000) + std::string(1000, ' '));
        EXPECT_NE(other.readAnswer().find("{\"bytes\":1000}"), std::string::npos);
        t.clear();
    });
}

TEST(ClientAddresses, AnIPv4ClientSeenThroughAMappedAddressIsCountedAsItsIPv4Address)
{
    inOwnNetwork([] {
        BodiesOfOneClient t;
        // Over IPv4 to a socket of both families: the server sees ::ffff:127.0.0.2.
        const auto held = t.holdUntilRefused({"127.0.0.2"}, "127.0.0.1");
        ASSERT_GE(held, 1u);
        EXPECT_GE(t.backend.server().bodiesInMemoryFrom("127.0.0.2"), held * (BodiesOfOneClient::kBody - 1));
        t.clear();
    });
}

} // namespace
