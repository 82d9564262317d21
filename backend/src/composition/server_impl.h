#pragma once

// The server's inside, shared by its routing (server.cpp) and its
// connections (connection.cpp).

#include <utility>   // Boost 1.74's asio/awaitable.hpp needs it first

#include "server/server.h"
#include "core/body_budget.h"
#include "core/fair_share.h"

#include "auth/auth_service.h"
#include "auth/session_checks.h"
#include "auth/verified_tokens.h"
#include "db/read_connections.h"
#include "storage/storage_service.h"

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace velmora::server {

class ConnectionDeadline;
class RealtimeService;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Server::Impl {
    explicit Impl(Server &s, ServerOptions o) : self(s), opt(std::move(o)) {}

    Server &self;
    ServerOptions opt;
    // One loop per connection thread, each run by its thread alone: a
    // connection lives on one loop, so its reads, writes and time-outs stay
    // on one thread (no hand-off between threads per read, and a socket's
    // readiness wakes only its own thread). The first loop also accepts.
    // Created by start(); destroyed by the Server's destructor before the
    // members below, so abandoned sessions end while everything they touch
    // still exists.
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> loopGuards;
    std::size_t nextLoop = 0;   // only the accept loop uses it
    asio::io_context &io() { return *loops.front(); }
    asio::io_context &loopForNextConnection() { return *loops[nextLoop++ % loops.size()]; }
    std::optional<tcp::acceptor> acceptor;
    std::vector<std::thread> threads;
    std::atomic<bool> running{false};
    std::uint16_t port = 0;

    std::string secret;        // fixed for the server's life (the token cache relies on it)
    VerifiedTokens verifiedTokens;
    std::string anonKey;
    std::string serviceKey;
    Clock clock;
    std::unique_ptr<Outbox> outbox;
    TestControl control;
    std::unique_ptr<RateLimiter> rateLimiter;

    SessionChecks sessionChecks{clock, opt.sessionRecheckMs};   // watches the writer: outlives it
    std::unique_ptr<SQLite::Database> db;   // the one writer
    WriterLock dbMutex;
    std::unique_ptr<ReadConnections> readers;   // beside the writer, for reads that need no lock
    std::unique_ptr<RestEngine> rest;
    std::unique_ptr<AuthService> auth;
    std::unique_ptr<StorageService> storage;
    std::unique_ptr<RealtimeService> realtime;   // before the database goes

    std::mutex functionsMutex;
    struct Function {
        FunctionHandler handler;
        FunctionTraits traits;
    };
    std::map<std::string, Function> functions;
    std::map<std::string, PageHandler> pages;   // under functionsMutex too

    // Password hashing and checks (argon2id, tens of milliseconds and 64 MiB
    // each) run here, so the connections' threads never wait for them.
    // Requests waiting for a worker or on one are a pool shared by client
    // address (a quarter of it at most to one); they wait their turn by
    // address, in rounds, each turn taken by the next free worker.
    std::unique_ptr<asio::thread_pool> passwordWorkers;
    FairShare passwordWork{static_cast<std::size_t>(std::max(1, opt.maxPasswordWork)),
                           static_cast<std::size_t>(std::max(1, opt.maxPasswordWork / 4)), 1};
    FairTurns<std::function<void()>> passwordTurns;

    std::mutex socketsMutex;
    std::set<tcp::socket *> sockets;
    // Open HTTP connections, shared by client address; made by start() once
    // the caps are fitted to the open-file limit.
    std::optional<FairShare> connections;

    // A connection's place among `connections`: given back however the
    // connection ends, also when its session never runs.
    struct ClientSlot {
        ClientSlot(Impl &i, std::string c) : impl(&i), client(std::move(c)) {}
        ClientSlot(ClientSlot &&o) noexcept : impl(o.impl), client(std::move(o.client)), held(std::exchange(o.held, false)) {}
        ClientSlot &operator=(ClientSlot &&) = delete;
        ~ClientSlot() { release(); }
        void release();
        Impl *impl;
        std::string client;
        bool held = false;
    };

    // Bytes of request bodies held in memory over all connections.
    BodyBudget bodyBudget{opt.maxBufferedBodies, opt.maxBufferedBodiesPerClient};

    // What happens to a request once its header is read.
    struct Plan {
        std::optional<HttpResponse> answer;   // answered without reading the body
        bool streamBody = false;              // body goes to a file
        std::size_t bodyLimit = 0;
        bool drop = false;
        int delayMillis = 0;
        long long cutBodyAfter = -1;          // file bodies: bytes sent before the cut
        bool stallBody = false;               // after the cut, hold the socket silently
        bool checksPassword = false;          // handled on the password workers
    };

    Plan plan(HttpRequest &req);
    HttpResponse handle(HttpRequest &req);
    bool checksPassword(const HttpRequest &req);
    // Handles a request admitted to the password work of `client` on the
    // next worker whose turn it is, and gives its place back.
    asio::awaitable<HttpResponse> handleOnPasswordWorker(HttpRequest &req, const std::string &client);
    HttpResponse handlePasswordWork(HttpRequest &req, const std::string &client);
    HttpResponse handleRest(HttpRequest &req);
    // Server::callerFromToken, with the session looked up on `reader` when
    // given (else on a read connection of its own).
    std::optional<Caller> callerFromToken(const std::string &token, bool *expired, bool checkSession, ReadConnections::Lease *reader);
    HttpResponse handleFunction(HttpRequest &req);
    // A function call's refusal that needs no body: no such function, no
    // or a bad token. nullopt when the call may go on (then `handler` and
    // `caller`, when given, are set).
    std::optional<HttpResponse> refuseFunctionCall(const HttpRequest &req, FunctionHandler *handler = nullptr, std::optional<Caller> *caller = nullptr);
    // An `apikey` or a bearer token that verifies (any role).
    bool carriesValidKey(const HttpRequest &req);
    PageHandler findPage(const std::string &path);
    HttpResponse handleTestControl(HttpRequest &req);
    HttpResponse tooLarge(const HttpRequest &req);
    static HttpResponse insufficientStorage();

    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> session(tcp::socket socket, ClientSlot slot);

    // Reading a request's body once its header is in.
    enum class BodyOutcome { Read, Refused, Broken };
    using HeaderParser = http::request_parser<http::empty_body>;
    asio::awaitable<BodyOutcome> receiveBody(tcp::socket &socket, beast::flat_buffer &buffer, HeaderParser &hp, const Plan &p, HttpRequest &req,
                                             HttpResponse &res, std::vector<char> &chunk, ConnectionDeadline &deadline, BodyBudget::Share &inMemory);
    HttpResponse busyWithBodies(const HttpRequest &req);
    HttpResponse busyWithPasswords(const HttpRequest &req);
    // 503 server_busy with `message` (in the auth error shape under /auth) and Retry-After.
    HttpResponse busy(const HttpRequest &req, const std::string &message);
};

} // namespace velmora::server
