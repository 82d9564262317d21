// What a connection may cost the server: a header that never completes, a
// body that stops coming, and more connections than the cap. Small limits
// here, so the server's own deadlines end each case.

#include "backend_fixture.h"
#include "raw_connection.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace velmora::server;
using namespace velmora::server::testing;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

class ConnectionLimits : public ::testing::Test {
protected:
    void SetUp() override
    {
        backend.start([](ServerOptions &o) {
            o.headerTimeoutMs = 300;
            o.bodyIdleTimeoutMs = 300;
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

} // namespace
