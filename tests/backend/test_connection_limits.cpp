// What a connection may cost the server: a header that never completes, a
// body that stops coming, and more connections than the cap. Small limits
// here, so the server's own deadlines end each case. And an upload's body,
// read as it comes: stored whole, or not at all.

#include "backend_fixture.h"
#include "raw_connection.h"
#include "storage/storage_service.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace velmora::server;
using namespace velmora::server::testing;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

class ConnectionLimits : public ::testing::Test {
protected:
    // Short, so that the time-outs end the tests quickly.
    virtual int timeoutMs() const { return 300; }
    virtual void configure(ServerOptions &o) const { o.maxConnections = 6; }
    void SetUp() override
    {
        backend.start([this](ServerOptions &o) {
            o.headerTimeoutMs = timeoutMs();
            o.bodyIdleTimeoutMs = timeoutMs();
            configure(o);
        });
    }
    std::string request(const std::string &extra = {})
    {
        return "GET /auth/v1/.well-known/jwks.json HTTP/1.1\r\nHost: x\r\napikey: " + backend.anonKey() + "\r\n" + extra + "\r\n";
    }
    BackendFixture backend;
};

TEST_F(ConnectionLimits, AHeaderThatNeverCompletesIsClosed)
{
    RawConnection c(backend);
    c.send("GET /auth/v1/.well-known/jwks.json HTTP/1.1\r\nHost: x\r\n");   // no blank line, ever
    bool closed = false;
    const auto answer = c.readToClose(closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(answer.empty()) << answer;
}

TEST_F(ConnectionLimits, AnIdleKeptAliveConnectionIsClosed)
{
    RawConnection c(backend);
    c.send(request());
    EXPECT_NE(c.readAnswer().find("200 OK"), std::string::npos);
    bool closed = false;
    c.readToClose(closed);   // nothing more is sent
    EXPECT_TRUE(closed);
}

TEST_F(ConnectionLimits, ABodyThatStopsComingIsClosed)
{
    RawConnection c(backend);
    c.send("POST /auth/v1/recover HTTP/1.1\r\nHost: x\r\napikey: " + backend.anonKey()
           + "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"email\":");   // 9 of 100 bytes
    bool closed = false;
    const auto answer = c.readToClose(closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(answer.empty()) << answer;
    EXPECT_TRUE(backend.outbox().empty());
}

// The held connections must outlast the test's look at the cap: under
// the short idle time-out a loaded machine could let one end first.
class ConnectionCap : public ConnectionLimits {
protected:
    int timeoutMs() const override { return 20'000; }
};

TEST_F(ConnectionCap, ConnectionsBeyondTheCapAreRefusedClearly)
{
    // Six addresses with one connection each fill the cap of six.
    std::vector<std::unique_ptr<RawConnection>> open;
    for (int i = 0; i < 6; ++i) {
        open.push_back(std::make_unique<RawConnection>(backend, "127.0.0." + std::to_string(i + 1)));
        open.back()->send(request());
        ASSERT_NE(open.back()->readAnswer().find("200 OK"), std::string::npos) << i;   // served and counted
    }
    RawConnection extra(backend, "127.0.0.7");
    bool closed = false;
    const auto refusal = extra.readToClose(closed);
    EXPECT_TRUE(closed);
    EXPECT_NE(refusal.find("HTTP/1.1 503"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("Too many open connections"), std::string::npos) << refusal;

    // Once the held connections end, new ones are served again.
    open.clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (status != 200 && std::chrono::steady_clock::now() < deadline)
        status = backend.http().get("/auth/v1/.well-known/jwks.json", backend.headers()).status;
    EXPECT_EQ(status, 200);
}

// A long body sent in pieces must not meet the body time-out on a busy
// machine before its last piece (a loaded machine has paused the sender
// for over 2 s); only the body that stops should.
class UploadInPieces : public ConnectionLimits {
protected:
    int timeoutMs() const override { return 20'000; }
};

TEST_F(UploadInPieces, IsStoredWholeAndOneThatStopsLeavesNothing)
{
    backend.server().storage().createBucket("pieces", false);
    const std::string token = backend.signUp(backend.uniqueEmail())["access_token"];
    auto header = [&](const std::string &name, std::size_t length) {
        return "POST /storage/v1/object/pieces/" + name + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token
               + "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    std::string body(20 * 1024 * 1024 + 5, '\0');   // past the point where a long body lets others run
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>((i * 131 + i / 7) & 0xff);

    // In pieces of very different sizes, the first inside the header's packet.
    {
        RawConnection c(backend);
        std::size_t at = 1000;
        c.send(header("whole.bin", body.size()) + body.substr(0, at));
        for (const std::size_t piece : {std::size_t(1), std::size_t(70000), std::size_t(3 << 20), std::size_t(17), std::size_t(9 << 20)}) {
            c.send(body.substr(at, piece));
            at += piece;
        }
        c.send(body.substr(at));
        EXPECT_NE(c.readAnswer().find("200 OK"), std::string::npos);
    }
    const auto stored = backend.http().get("/storage/v1/object/authenticated/pieces/whole.bin", backend.headers(token));
    EXPECT_EQ(stored.status, 200);
    EXPECT_TRUE(stored.body == body) << "stored " << stored.body.size() << " of " << body.size() << " bytes, or other bytes";

    // A body that stops halfway: the connection is closed and no object, not
    // even its partial file, is left.
    {
        RawConnection c(backend);
        c.send(header("half.bin", body.size()) + body.substr(0, body.size() / 2));
        bool closed = false;
        c.readToClose(closed);
        EXPECT_TRUE(closed);
    }
    EXPECT_NE(backend.http().get("/storage/v1/object/authenticated/pieces/half.bin", backend.headers(token)).status, 200);
    const auto temp = backend.dataDir() / "storage" / "tmp";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::is_empty(temp) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));   // removed right after the close
    EXPECT_TRUE(std::filesystem::is_empty(temp)) << "a partial upload file was left";
}

// Clients that hold their connections with bodies that hardly come: each
// address holds only its share of the connections, and a body must keep a
// minimum pace even when no single pause is long.
class SlowBodies : public ConnectionLimits {
protected:
    int timeoutMs() const override { return 20'000; }   // the idle time-out never ends a case here
    void configure(ServerOptions &o) const override
    {
        o.maxConnections = 8;
        o.maxConnectionsPerClient = 2;
        o.bodyMinBytesPerSecond = 0;
    }
    std::string slowPost() const
    {
        return "POST /auth/v1/recover HTTP/1.1\r\nHost: x\r\napikey: " + backend.anonKey()
               + "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{";
    }
};

TEST_F(SlowBodies, ASlowBodyClientCannotKeepAnotherFromBeingAnswered)
{
    // One client address opens more slow bodies than its share; only its
    // share stays open.
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(std::make_unique<RawConnection>(backend, "127.0.0.2"));
        slow.back()->send(slowPost());
    }
    // Another client is answered while they are held.
    for (int i = 0; i < 2; ++i) {
        RawConnection other(backend, "127.0.0.1");
        other.send(request());
        EXPECT_NE(other.readAnswer().find("200 OK"), std::string::npos) << i;
    }
    for (int i = 2; i < 4; ++i) {
        bool closed = false;
        const auto refusal = slow[static_cast<std::size_t>(i)]->readToClose(closed);
        EXPECT_TRUE(closed) << i;
        EXPECT_NE(refusal.find("HTTP/1.1 429"), std::string::npos) << i << ": " << refusal;
        EXPECT_NE(refusal.find("Too many open connections from this client address"), std::string::npos) << refusal;
    }
    EXPECT_FALSE(slow[0]->closedByServer());
    EXPECT_FALSE(slow[1]->closedByServer());
    // Once one of them ends, its address may open another.
    slow[0]->close();
    int status = 0;
    ASSERT_TRUE(eventually([&] {
        RawConnection again(backend, "127.0.0.2");
        again.send(request("Connection: close\r\n"));
        bool closed = false;
        status = again.readToClose(closed).find("200 OK") != std::string::npos ? 200 : 0;
        return status == 200;
    }));
}

class TrickledBodies : public ConnectionLimits {
protected:
    int timeoutMs() const override { return 1000; }
    void configure(ServerOptions &o) const override { o.bodyMinBytesPerSecond = 50; }
};

TEST_F(TrickledBodies, EndAtTheMinimumPaceThoughNoPauseMeetsTheIdleTimeOut)
{
    // 10 bytes a second, each pause a tenth of the idle time-out; the pace
    // allows 1 s plus a second per 50 bytes, so the body ends after about
    // 1.25 s, in memory as on its way to a file.
    backend.server().storage().createBucket("trickle", false);
    const std::string token = backend.signUp(backend.uniqueEmail())["access_token"];
    const std::string headers[] = {
        "POST /auth/v1/recover HTTP/1.1\r\nHost: x\r\napikey: " + backend.anonKey()
            + "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n",
        "POST /storage/v1/object/trickle/slow.bin HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token
            + "\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000\r\n\r\n",
    };
    for (const auto &header : headers) {
        RawConnection c(backend);
        c.send(header);
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        int sent = 0;
        while (!c.closedByServer() && std::chrono::steady_clock::now() < giveUp) {
            try {
                c.send(" ");
            } catch (const std::exception &) {
                break;   // closed between the look and the send
            }
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(c.closedByServer()) << header.substr(0, 30) << ": still open after " << sent << " bytes";
        EXPECT_LT(sent, 1000);
    }
    EXPECT_NE(backend.http().get("/storage/v1/object/authenticated/trickle/slow.bin", backend.headers(token)).status, 200);
}

// Bodies read into memory: bounded over all connections, and a request
// without a key gets no more than a form's worth.
class BodiesInMemory : public ConnectionLimits {
protected:
    int timeoutMs() const override { return 20'000; }
    void configure(ServerOptions &o) const override { o.maxBufferedBodies = 2 << 20; }   // 1 MiB beside the reserve
    void SetUp() override
    {
        ConnectionLimits::SetUp();
        backend.server().registerFunction("size", [](Server &, const FunctionRequest &r) {
            return FunctionResponse{200, {{"bytes", r.rawBody.size()}}, {}};
        });
    }
    std::string post(const std::string &path, const std::string &headers, std::size_t length) const
    {
        return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + headers + "Content-Type: application/json\r\nContent-Length: " + std::to_string(length)
               + "\r\n\r\n";
    }
    std::string keyed() const { return "apikey: " + backend.anonKey() + "\r\nAuthorization: Bearer " + backend.anonKey() + "\r\n"; }
};

TEST_F(BodiesInMemory, WithoutAValidKeyAreAnsweredBeforeTheyAreRead)
{
    // Only the header is sent: each answer comes without waiting for the MiB.
    const struct {
        std::string path;
        std::string headers;
        std::string answer;
    } cases[] = {
        {"/functions/v1/no-such-function", "", "HTTP/1.1 404"},
        {"/functions/v1/size", "", "Missing authorization header"},
        {"/functions/v1/size", "Authorization: Bearer not.a.token\r\n", "Invalid JWT"},
        {"/auth/v1/verify", "", "HTTP/1.1 413"},
        {"/auth/v1/recover-password", "", "HTTP/1.1 413"},
        {"/auth/v1/recover-password", "apikey: not.a.key\r\n", "HTTP/1.1 413"},
    };
    for (const auto &c : cases) {
        RawConnection conn(backend);
        conn.send(post(c.path, c.headers, 1 << 20));
        bool closed = false;
        const auto answer = conn.readToClose(closed);
        EXPECT_NE(answer.find(c.answer), std::string::npos) << c.path << " " << c.headers << ": " << answer;
    }
    // With a key, the same body is read and handled.
    RawConnection conn(backend);
    conn.send(post("/functions/v1/size", keyed(), 600'000) + std::string(600'000, ' '));
    EXPECT_NE(conn.readAnswer().find("{\"bytes\":600000}"), std::string::npos);
}

TEST_F(BodiesInMemory, BeyondTheirSumAreRefusedUntilOthersEnd)
{
    RawConnection holder(backend);
    holder.send(post("/functions/v1/size", keyed(), 700'000) + std::string(600'000, ' '));
    // What came made its buffer grow to the whole announced length.
    ASSERT_TRUE(eventually([&] { return backend.server().bodiesInMemory() >= 700'000; })) << backend.server().bodiesInMemory();

    // Announced beyond what is left: read while it fits, refused once its
    // bytes pass what is left, with a time to retry.
    RawConnection announced(backend);
    announced.send(post("/functions/v1/size", keyed(), 400'000) + std::string(400'000, ' '));
    bool closed = false;
    const auto refusal = announced.readToClose(closed);
    EXPECT_NE(refusal.find("HTTP/1.1 503"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("Retry-After: 1"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("server_busy"), std::string::npos) << refusal;

    // A chunked body, refused once it grows past what is left.
    RawConnection chunked(backend);
    const std::string piece(200'000, ' ');
    chunked.send("POST /functions/v1/size HTTP/1.1\r\nHost: x\r\n" + keyed() + "Transfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 3 && !chunked.closedByServer(); ++i) {
        try {
            chunked.send("30d40\r\n" + piece + "\r\n");   // 0x30d40 = 200,000
        } catch (const std::exception &) {
            break;
        }
    }
    EXPECT_NE(chunked.readToClose(closed).find("HTTP/1.1 503"), std::string::npos);

    // The first body ends and gives its share back.
    holder.send(std::string(400'000, ' '));
    EXPECT_NE(holder.readAnswer().find("{\"bytes\":700000}"), std::string::npos);
    RawConnection after(backend);
    after.send(post("/functions/v1/size", keyed(), 900'000) + std::string(900'000, ' '));
    EXPECT_NE(after.readAnswer().find("{\"bytes\":900000}"), std::string::npos);
}

// One client address gets only its share of the bodies' budget, and a
// length only announced holds nothing: a client announcing large bodies
// and sending a byte cannot keep others' requests out.
class BodiesPerAddress : public BodiesInMemory {
protected:
    void configure(ServerOptions &o) const override
    {
        o.maxBufferedBodies = 4 << 20;
        o.maxBufferedBodiesPerClient = 400'000;
    }
    std::string sized(const std::string &from, std::size_t bytes)
    {
        RawConnection c(backend, from);
        c.send(post("/functions/v1/size", keyed(), bytes) + std::string(bytes, ' '));
        return c.readAnswer();
    }
};

TEST_F(BodiesPerAddress, AnnouncedLengthsHoldNothingAndOneAddressHoldsOnlyItsShare)
{
    // Sixteen bodies, each within the address's share but together far
    // beyond the whole budget, one byte sent each: none is refused, and they
    // hold only a small first block each.
    std::vector<std::unique_ptr<RawConnection>> announcing;
    for (int i = 0; i < 16; ++i) {
        announcing.push_back(std::make_unique<RawConnection>(backend, "127.0.0.1"));
        announcing.back()->send(post("/functions/v1/size", keyed(), 390'000) + "{");
    }
    ASSERT_TRUE(eventually([&] { return backend.server().bodiesInMemoryFrom("127.0.0.1") >= 16 * (16 << 10); }))
        << backend.server().bodiesInMemoryFrom("127.0.0.1");
    EXPECT_LE(backend.server().bodiesInMemory(), 16u * (16 << 10));
    for (auto &c : announcing)
        EXPECT_FALSE(c->closedByServer());

    // Another address is served meanwhile.
    EXPECT_NE(sized("127.0.0.2", 380'000).find("{\"bytes\":380000}"), std::string::npos);

    // The announcing address sending real bytes gets only its share: refused
    // with a time to retry though the whole budget has room ...
    const auto refusal = sized("127.0.0.1", 300'000);
    EXPECT_NE(refusal.find("HTTP/1.1 503"), std::string::npos) << refusal.substr(0, 300);
    EXPECT_NE(refusal.find("Retry-After: 1"), std::string::npos) << refusal.substr(0, 300);
    EXPECT_NE(refusal.find("server_busy"), std::string::npos) << refusal.substr(0, 300);
    // ... and another address is still served beside it.
    EXPECT_NE(sized("127.0.0.2", 380'000).find("{\"bytes\":380000}"), std::string::npos);

    // Once the announcing connections go, their address is served again.
    announcing.clear();
    ASSERT_TRUE(eventually([&] { return backend.server().bodiesInMemoryFrom("127.0.0.1") == 0; }));
    EXPECT_NE(sized("127.0.0.1", 300'000).find("{\"bytes\":300000}"), std::string::npos);
}

// Connections shared by many client addresses: two that hold their quarter
// fill the shared half, and every other address still gets one connection
// from the reserve, so sixteen addresses holding all they may leave room
// for a newcomer.
class SharedConnections : public SlowBodies {
protected:
    int timeoutMs() const override { return 120'000; }   // held for the whole test
    void configure(ServerOptions &o) const override
    {
        o.maxConnections = 32;
        o.maxConnectionsPerClient = 8;
        o.bodyMinBytesPerSecond = 0;
    }
};

TEST_F(SharedConnections, SixteenAddressesHoldingAllTheyMayLeaveRoomForANewcomer)
{
    // Each held connection's body holds its first block: the count of held
    // connections, read from the server.
    constexpr std::size_t kBlock = 16 << 10;
    std::vector<std::string> addresses;
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int a = 0; a < 16; ++a) {
        addresses.push_back("127.0.0." + std::to_string(10 + a));
        for (int i = 0; i < 8; ++i) {
            slow.push_back(std::make_unique<RawConnection>(backend, addresses.back()));
            slow.back()->send(slowPost());
        }
    }
    ASSERT_TRUE(eventually([&] { return backend.server().bodiesInMemory() == 30 * kBlock; })) << backend.server().bodiesInMemory() / kBlock;
    for (std::size_t a = 0; a < addresses.size(); ++a)
        EXPECT_EQ(backend.server().bodiesInMemoryFrom(addresses[a]), (a < 2 ? 8 : 1) * kBlock) << addresses[a];

    // A newcomer is answered, and then holds one place of the two left.
    RawConnection newcomer(backend, "127.0.0.99");
    newcomer.send(request());
    EXPECT_NE(newcomer.readAnswer().find("200 OK"), std::string::npos);

    // An address that held its quarter has a share of one now: a place it
    // gives back is not its own to take again.
    slow[0]->close();
    ASSERT_TRUE(eventually([&] { return backend.server().bodiesInMemoryFrom(addresses[0]) == 7 * kBlock; }));
    RawConnection again(backend, addresses[0]);
    bool closed = false;
    const auto refusal = again.readToClose(closed);
    EXPECT_NE(refusal.find("HTTP/1.1 429"), std::string::npos) << refusal;
}

// Bodies in memory shared by many client addresses.
class SharedBodies : public BodiesInMemory {
protected:
    static constexpr std::size_t kShareMost = 4 << 20;
    int timeoutMs() const override { return 120'000; }   // held for the whole test
    void configure(ServerOptions &o) const override
    {
        o.maxBufferedBodies = 16 << 20;
        o.maxBufferedBodiesPerClient = kShareMost;
        o.bodyMinBytesPerSecond = 0;
    }
    // A body sent whole but for its last byte: held until the connection goes.
    std::unique_ptr<RawConnection> holding(const std::string &from, std::size_t bytes)
    {
        auto c = std::make_unique<RawConnection>(backend, from);
        c->send(post("/functions/v1/size", keyed(), bytes) + std::string(bytes - 1, ' '));
        return c;
    }
    std::string sized(const std::string &from, std::size_t bytes)
    {
        RawConnection c(backend, from);
        c.send(post("/functions/v1/size", keyed(), bytes) + std::string(bytes, ' '));
        return c.readAnswer();
    }
};

TEST_F(SharedBodies, SixteenAddressesHoldingAllTheyMayLeaveRoomForANewcomer)
{
    // Each address sends a body of its whole share in turn: the first two
    // fill the shared half of the budget, and the bodies of the others are
    // refused once they grow past a newcomer's allowance.
    std::vector<std::string> addresses;
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int a = 0; a < 16; ++a) {
        addresses.push_back("127.0.0." + std::to_string(40 + a));
        held.push_back(holding(addresses.back(), kShareMost));
        if (a < 2) {
            ASSERT_TRUE(eventually([&] { return backend.server().bodiesInMemoryFrom(addresses.back()) == kShareMost; })) << addresses.back();
        } else {
            const auto refusal = held.back()->readAnswer();
            ASSERT_NE(refusal.find("HTTP/1.1 503"), std::string::npos) << addresses.back() << ": " << refusal.substr(0, 200);
        }
    }
    // The others then hold what a newcomer may, each from the reserve.
    for (std::size_t a = 2; a < addresses.size(); ++a) {
        held.push_back(holding(addresses[a], 60'000));
        ASSERT_TRUE(eventually([&] { return backend.server().bodiesInMemoryFrom(addresses[a]) == 60'000; })) << addresses[a];
    }
    // A newcomer's sign-in and a body of its own are served beside them all.
    const auto email = backend.uniqueEmail();
    EXPECT_EQ(backend.http().from("127.0.0.99").postJson("/auth/v1/signup", {{"email", email}, {"password", "correct-horse-1"}}, backend.headers()).status, 200);
    EXPECT_NE(sized("127.0.0.98", 50'000).find("{\"bytes\":50000}"), std::string::npos);
}

TEST_F(SharedBodies, AnAddressShareShrinksAsMoreAddressesHoldBodies)
{
    // Alone, an address holding three quarters of its share may add more.
    const std::string first = "127.0.0.60";
    const auto big = holding(first, 3'000'000);
    ASSERT_TRUE(eventually([&] { return backend.server().bodiesInMemoryFrom(first) == 3'000'000; }));
    EXPECT_NE(sized(first, 100'000).find("{\"bytes\":100000}"), std::string::npos);

    // Fifteen more addresses hold a little each: the shared half divided by
    // sixteen is far less than it holds, so it may add nothing, while they
    // still may.
    std::vector<std::unique_ptr<RawConnection>> others;
    for (int a = 0; a < 15; ++a) {
        const auto address = "127.0.0." + std::to_string(61 + a);
        others.push_back(holding(address, 200'000));
        ASSERT_TRUE(eventually([&] { return backend.server().bodiesInMemoryFrom(address) == 200'000; })) << address;
    }
    const auto refusal = sized(first, 100'000);
    EXPECT_NE(refusal.find("HTTP/1.1 503"), std::string::npos) << refusal.substr(0, 200);
    EXPECT_NE(refusal.find("server_busy"), std::string::npos) << refusal.substr(0, 200);
    EXPECT_NE(sized("127.0.0.61", 100'000).find("{\"bytes\":100000}"), std::string::npos);

    // Once they go, its share grows back.
    others.clear();
    ASSERT_TRUE(eventually([&] { return backend.server().bodiesInMemory() == 3'000'000; })) << backend.server().bodiesInMemory();
    EXPECT_NE(sized(first, 100'000).find("{\"bytes\":100000}"), std::string::npos);
}

} // namespace
