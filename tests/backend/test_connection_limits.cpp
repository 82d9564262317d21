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
    void SetUp() override
    {
        backend.start([this](ServerOptions &o) {
            o.headerTimeoutMs = timeoutMs();
            o.bodyIdleTimeoutMs = timeoutMs();
            o.maxConnections = 3;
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

TEST_F(ConnectionLimits, ConnectionsBeyondTheCapAreRefusedClearly)
{
    std::vector<std::unique_ptr<RawConnection>> open;
    for (int i = 0; i < 3; ++i) {
        open.push_back(std::make_unique<RawConnection>(backend));
        open.back()->send(request());
        ASSERT_NE(open.back()->readAnswer().find("200 OK"), std::string::npos) << i;   // served and counted
    }
    RawConnection extra(backend);
    bool closed = false;
    const auto refusal = extra.readToClose(closed);
    EXPECT_TRUE(closed);
    EXPECT_NE(refusal.find("HTTP/1.1 503"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("Too many open connections"), std::string::npos) << refusal;

    // Once the held connections end (here by the idle time-out), new ones are served again.
    for (auto &c : open) {
        bool ended = false;
        c->readToClose(ended);
        EXPECT_TRUE(ended);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (status != 200 && std::chrono::steady_clock::now() < deadline)
        status = backend.http().get("/auth/v1/.well-known/jwks.json", backend.headers()).status;
    EXPECT_EQ(status, 200);
}

// A long body sent in pieces must not meet the body time-out on a busy
// machine before its last piece; only the body that stops should.
class UploadInPieces : public ConnectionLimits {
protected:
    int timeoutMs() const override { return 2000; }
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

} // namespace
