/*
 * Runs the HTTP server. The constructor loads or creates the signing secret in the data folder,
 * signs the anon and service-role keys, and builds the outbox, database, REST, auth and storage
 * services; start() binds the listener and runs one io_context on worker threads. Each accepted
 * connection becomes a coroutine session: it reads a header, asks plan() for test faults, the
 * API-key gate and upload prechecks, reads the body into memory or a temp file, routes the request
 * through handle(), and writes the answer from a string or a file. The database is shared under
 * dbMutex and function handlers under functionsMutex. Live sockets are tracked in a set so that
 * stop() can cancel them before it stops the io_context and joins the threads.
 */
#include <utility>   // Boost 1.74's asio/awaitable.hpp needs it first

#include "server/server.h"
#include "auth/recovery_page.h"

#include "auth/auth_service.h"
#include "auth/crypto.h"
#include "auth/jwt.h"
#include "db/database.h"
#include "db/schema.h"
#include "storage/storage_service.h"

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

namespace velmora::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// 1 << 20 is 1,048,576 bytes. Each session resizes its one buffer to this size for streamed
// uploads, file answers and draining.
constexpr std::size_t kChunk = 1 << 20;   // socket and file reads for bodies
// 64 << 20 is 67,108,864 bytes. drain() gives up after reading this much, even if the peer keeps
// sending.
constexpr std::size_t kMaxDrain = 64 << 20;   // bytes read and dropped after refusing a body
// 10 * 365 * 24 * 3600 = 315,360,000 seconds, ten 365-day years after construction, when the anon
// and service-role keys expire.
constexpr std::int64_t kApiKeyLifetime = 10LL * 365 * 24 * 3600;

// Reads the whole file as raw bytes. It is used for the stored signing secret.
std::string readFile(const std::filesystem::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes to p + ".tmp" and then renames it over p, so p holds either its old content or the
// complete new text. fchmod is needed because open() applies its mode only when it creates the
// file, and even then masked by the umask.
void writeFileWithMode(const std::filesystem::path &p, const std::string &text, mode_t mode)
{
    const auto tmp = p.string() + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        throw std::runtime_error("cannot write " + tmp);
    ::fchmod(fd, mode);
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok)
        throw std::runtime_error("cannot write " + tmp);
    std::filesystem::rename(tmp, p);
}

// substr clamps to s's length, so a string shorter than the prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

// Accepts only the exact prefixes "Bearer " or "bearer ", with at least one character after them.
// "Bearer abc" gives "abc", while a bare "Bearer " gives empty, which makes callers fall back or
// refuse.
std::string bearerToken(const HttpRequest &req)
{
    const auto auth = req.header("authorization");
    if (auth.size() > 7 && (auth.compare(0, 7, "Bearer ") == 0 || auth.compare(0, 7, "bearer ") == 0))
        return auth.substr(7);
    return {};
}

} // namespace

struct Server::Impl {
    explicit Impl(Server &s, ServerOptions o) : self(s), opt(std::move(o)) {}

    Server &self;
    ServerOptions opt;
    // Created by start(); destroyed by the Server's destructor before the
    // members below, so abandoned sessions end while everything they touch
    // still exists.
    std::unique_ptr<asio::io_context> ioHolder;
    // Valid only after start() has created ioHolder.
    asio::io_context &io() { return *ioHolder; }
    std::optional<tcp::acceptor> acceptor;
    std::vector<std::thread> threads;
    std::atomic<bool> running{false};
    std::uint16_t port = 0;

    // The HS256 key used by signJwt() and verifyJwt(), read from or written to the jwt_secret
    // file.
    std::string secret;
    std::string anonKey;
    std::string serviceKey;
    Clock clock;
    std::unique_ptr<Outbox> outbox;
    TestControl control;

    std::unique_ptr<SQLite::Database> db;
    // Recursive, so a thread that already holds it, for example through lockDatabase(), can lock
    // it again without deadlocking.
    std::recursive_mutex dbMutex;
    std::unique_ptr<RestEngine> rest;
    std::unique_ptr<AuthService> auth;
    std::unique_ptr<StorageService> storage;

    std::mutex functionsMutex;
    // Handlers by exact name. handleFunction() copies one out under functionsMutex and calls it
    // unlocked.
    std::map<std::string, FunctionHandler> functions;

    std::mutex socketsMutex;
    // Addresses of the sockets owned by live sessions. Each session adds its own on entry and
    // removes it on exit; stop() walks the set to cancel them.
    std::set<tcp::socket *> sockets;

    // What happens to a request once its header is read.
    struct Plan {
        std::optional<HttpResponse> answer;   // answered without reading the body
        bool streamBody = false;              // body goes to a file
        // Largest body, in bytes, read into memory for this request.
        std::size_t bodyLimit = 0;
        // Close the connection without writing any answer.
        bool drop = false;
        // Pause before reading the body or answering.
        int delayMillis = 0;
        long long cutBodyAfter = -1;          // file bodies: bytes sent before the cut
        bool stallBody = false;               // after the cut, hold the socket silently
    };

    Plan plan(HttpRequest &req);
    HttpResponse handle(HttpRequest &req);
    HttpResponse handleRest(HttpRequest &req);
    HttpResponse handleFunction(HttpRequest &req);
    HttpResponse handleTestControl(HttpRequest &req);
    HttpResponse tooLarge(const HttpRequest &req);

    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> session(tcp::socket socket);
};

// ---------------------------------------------------------------- routing

static bool isOpenAuthPath(const std::string &path)
{
    // Auth paths that plan() lets through without an API key.
    return path == "/auth/v1/verify" || path == "/auth/v1/callback" || path == "/auth/v1/authorize" || path == "/auth/v1/.well-known/jwks.json"
        || path == kRecoveryPagePath;
}

// Decides in a fixed order. The body limit comes first, then any test fault (which can delay,
// drop, answer or cut), then the API-key gate, then whether storage streams the body to a file. A
// fault with a status answers even a request that would fail the key check.
Server::Impl::Plan Server::Impl::plan(HttpRequest &req)
{
    Plan p;
    // Every path under /auth/v1/ gets maxAuthBody; every other path gets maxJsonBody.
    p.bodyLimit = startsWith(req.path, "/auth/v1/") ? opt.maxAuthBody : opt.maxJsonBody;

    // Paths under /__test/ never receive faults, so a test can always reach the fault controls to
    // clear them.
    if (opt.testControl && !startsWith(req.path, "/__test/")) {
        if (auto fault = control.take(req.method, req.path)) {
            p.delayMillis = fault->delayMillis;
            p.drop = fault->dropConnection;
            p.cutBodyAfter = fault->cutBodyAfter;
            p.stallBody = fault->stallBody;
            if (fault->status > 0) {
                // A canned body that parses as JSON is sent as JSON; anything else goes as text.
                // For example, {"x":1} goes as JSON and "oops" goes as text.
                auto j = nlohmann::json::parse(fault->body, nullptr, false);
                p.answer = j.is_discarded() ? HttpResponse::text(fault->status, fault->body) : HttpResponse::json(fault->status, j);
            }
            // Faults that only delay or cut fall through, so the request is still gated and
            // handled normally after the delay.
            if (p.answer || p.drop)
                return p;
        }
    }

    // The bare "/rest/v1" is matched on its own because the prefix test needs the trailing slash.
    const bool gated = startsWith(req.path, "/auth/v1/") || startsWith(req.path, "/rest/v1/") || req.path == "/rest/v1" || startsWith(req.path, "/realtime/v1/");
    if (gated && !isOpenAuthPath(req.path)) {
        // The apikey header wins; the apikey query parameter is used only when the header is
        // absent or empty.
        std::string key = req.header("apikey");
        if (key.empty())
            key = req.queryValue("apikey");
        if (key.empty()) {
            p.answer = HttpResponse::json(401, {{"message", "No API key found in request"}, {"hint", "No `apikey` request header or url param was found."}});
            return p;
        }
        // The key must verify against this server's secret and carry role anon or service_role. A
        // signed-in user's token with role authenticated is refused here as an API key.
        auto caller = self.callerFromToken(key);
        if (!caller || (caller->role != "anon" && caller->role != "service_role")) {
            p.answer = HttpResponse::json(401, {{"message", "Invalid API key"}, {"hint", "Double check your Supabase `anon` or `service_role` API key."}});
            return p;
        }
    }

    // Only storage requests that the storage service marks as streamed go to a file. A refusal
    // from precheckUpload is answered before the body is read, and the session then closes the
    // connection.
    if (startsWith(req.path, "/storage/v1/") && storage->streamsBody(req)) {
        p.streamBody = true;
        if (auto refusal = storage->precheckUpload(req))
            p.answer = std::move(refusal);
    }
    return p;
}

// Auth paths get the auth service's error shape; every other path gets a plain code-and-message
// JSON body.
HttpResponse Server::Impl::tooLarge(const HttpRequest &req)
{
    if (startsWith(req.path, "/auth/v1/"))
        return auth->error(req, 413, "request_entity_too_large", "Request body too large");
    return HttpResponse::json(413, {{"code", "request_entity_too_large"}, {"message", "Request body too large"}});
}

// Routes by path prefix. An exception thrown by any handler, the auth and storage services
// included, is logged and becomes a 500. Paths under /__test/ are routed only when testControl is
// on; everything else unmatched gets a 404.
HttpResponse Server::Impl::handle(HttpRequest &req)
{
    try {
        if (startsWith(req.path, "/auth/v1/"))
            return auth->handle(req);
        if (startsWith(req.path, "/rest/v1/") || req.path == "/rest/v1")
            return handleRest(req);
        if (startsWith(req.path, "/storage/v1/"))
            return storage->handle(req);
        if (startsWith(req.path, "/functions/v1/"))
            return handleFunction(req);
        if (opt.testControl && startsWith(req.path, "/__test/"))
            return handleTestControl(req);
    } catch (const std::exception &e) {
        std::clog << "[error] " << req.method << ' ' << req.path << ": " << e.what() << std::endl;
        return HttpResponse::json(500, {{"code", "unexpected_failure"}, {"message", "Unexpected failure"}});
    }
    return HttpResponse::json(404, {{"message", "no Route matched with those values"}});
}

HttpResponse Server::Impl::handleRest(HttpRequest &req)
{
    // Token order is the Bearer header, then the apikey header, then the apikey query parameter. A
    // request that sends only its API key therefore runs as anon or service_role.
    std::string token = bearerToken(req);
    if (token.empty())
        token = req.header("apikey").empty() ? req.queryValue("apikey") : req.header("apikey");
    bool expired = false;
    auto caller = self.callerFromToken(token, &expired);
    if (!caller) {
        // Only an expired token gives PGRST303. Every other failure gives PGRST301, including a
        // token with no string role or an authenticated token without sub.
        const std::string message = expired ? "JWT expired" : "JWSError JWSInvalidSignature";
        auto res = HttpResponse::json(401, {{"code", expired ? "PGRST303" : "PGRST301"}, {"details", nullptr}, {"hint", nullptr}, {"message", message}});
        res.setHeader("WWW-Authenticate", "Bearer error=\"invalid_token\", error_description=\"" + message + "\"");
        return res;
    }
    RestRequest r;
    r.method = req.method;
    r.path = req.path.size() > 9 ? req.path.substr(9) : std::string();
    r.rawQuery = req.rawQuery;
    r.headers = req.headers;
    r.body = req.body;
    r.caller = std::move(*caller);
    RestResponse out;
    try {
        // The whole REST call holds dbMutex, so REST requests run one at a time and wait for any
        // holder of lockDatabase().
        auto lock = std::unique_lock(dbMutex);
        out = rest->handle(r);
    } catch (const RestFailure &f) {
        return HttpResponse::json(f.status, {{"code", f.code},
                                             {"message", f.message},
                                             {"details", f.details.empty() ? nlohmann::json() : nlohmann::json(f.details)},
                                             {"hint", f.hint.empty() ? nlohmann::json() : nlohmann::json(f.hint)}});
    }
    HttpResponse res;
    res.status = out.status;
    res.body = std::move(out.body);
    bool hasType = false;
    for (auto &[k, v] : out.headers) {
        hasType = hasType || beast::iequals(k, "content-type");
        res.headers.emplace_back(k, v);
    }
    // A default JSON content type is added only when the engine set none and there is a body to
    // describe.
    if (!hasType && !res.body.empty())
        res.setHeader("Content-Type", "application/json; charset=utf-8");
    return res;
}

HttpResponse Server::Impl::handleFunction(HttpRequest &req)
{
    // Everything after the prefix is the name, further slashes included: "/functions/v1/a/b" looks
    // up "a/b".
    const std::string name = req.path.substr(std::string_view("/functions/v1/").size());
    FunctionHandler handler;
    {
        // Copying the handler under the lock and calling it after the lock is released means a
        // slow handler never blocks registerFunction() or other lookups.
        std::lock_guard lock(functionsMutex);
        auto it = functions.find(name);
        if (it != functions.end())
            handler = it->second;
    }
    if (!handler)
        return HttpResponse::text(404, "Function not found");
    // Functions accept only a Bearer token, not the apikey header, but a token of any role is
    // accepted.
    const std::string token = bearerToken(req);
    if (token.empty())
        return HttpResponse::json(401, {{"msg", "Error: Missing authorization header"}});
    auto caller = self.callerFromToken(token);
    if (!caller)
        return HttpResponse::json(401, {{"msg", "Invalid JWT"}});

    FunctionRequest fr;
    fr.caller = std::move(*caller);
    fr.method = req.method;
    fr.rawBody = req.body;
    fr.headers = req.headers;
    if (!req.body.empty()) {
        // A body that is not valid JSON leaves fr.body null; the handler still sees the raw bytes
        // in rawBody.
        auto j = nlohmann::json::parse(req.body, nullptr, false);
        fr.body = j.is_discarded() ? nlohmann::json() : std::move(j);
    }
    FunctionResponse out;
    try {
        out = handler(self, fr);
    } catch (const std::exception &e) {
        std::clog << "[error] function " << name << ": " << e.what() << std::endl;
        return HttpResponse::json(500, {{"code", "WORKER_ERROR"}, {"message", "Function failed due to an internal error"}});
    }
    // The handler's headers are set after the JSON content type, so a handler can override it.
    auto res = HttpResponse::json(out.status, out.body);
    for (auto &h : out.headers)
        res.setHeader(h.first, h.second);
    return res;
}

HttpResponse Server::Impl::handleTestControl(HttpRequest &req)
{
    // An empty body counts as {}, so GET and DELETE controls work without one.
    auto body = nlohmann::json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return HttpResponse::json(400, {{"message", "body must be a JSON object"}});
    if (req.path == "/__test/fault" && req.method == "POST") {
        EndpointFault f;
        // Status 0 means no canned answer, because plan() answers only when status > 0. times -1
        // and cut_body_after -1 are the defaults when those fields are omitted.
        f.status = body.value("status", 0);
        // A string body is used as it is, and any other JSON is dumped to text, which plan()
        // parses back into JSON when it answers.
        f.body = body.contains("body") ? (body["body"].is_string() ? body["body"].get<std::string>() : body["body"].dump()) : std::string();
        f.delayMillis = body.value("delay_ms", 0);
        f.dropConnection = body.value("drop", false);
        f.times = body.value("times", -1);
        f.cutBodyAfter = body.value("cut_body_after", -1LL);
        f.stallBody = body.value("stall_body", false);
        const auto endpoint = body.value("endpoint", std::string());
        if (endpoint.empty())
            return HttpResponse::json(400, {{"message", "endpoint is required"}});
        control.setFault(endpoint, f);
        return HttpResponse::json(200, nlohmann::json::object());
    }
    // DELETE without an endpoint clears every fault; with one, it clears only that endpoint.
    if (req.path == "/__test/fault" && req.method == "DELETE") {
        const auto endpoint = req.queryValue("endpoint");
        if (endpoint.empty())
            control.clearAll();
        else
            control.clearFault(endpoint);
        return HttpResponse::json(200, nlohmann::json::object());
    }
    if (req.path == "/__test/outbox" && req.method == "GET") {
        auto list = nlohmann::json::array();
        for (const auto &m : outbox->messages())
            list.push_back({{"to", m.to}, {"subject", m.subject}, {"body", m.body}});
        return HttpResponse::json(200, list);
    }
    if (req.path == "/__test/clock" && req.method == "POST") {
        // Fractional seconds become milliseconds, truncated: 1.5 advances 1500 ms and 0.0004
        // advances nothing. The reply holds the clock's new time.
        clock.advance(std::chrono::milliseconds(static_cast<std::int64_t>(body.value("advance_seconds", 0.0) * 1000)));
        return HttpResponse::json(200, {{"now", clock.nowSeconds()}});
    }
    return HttpResponse::json(404, {{"message", "no such test control"}});
}

// ---------------------------------------------------------------- connections

asio::awaitable<void> Server::Impl::acceptLoop()
{
    // Each socket gets its own strand, so one session's steps never run at the same time on two
    // worker threads. An accept error ends the loop only when stopping or aborted; any other error
    // just skips to the next accept.
    while (running) {
        boost::system::error_code ec;
        tcp::socket socket(asio::make_strand(io()));
        co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (!running || ec == asio::error::operation_aborted)
                co_return;
            continue;
        }
        // The session coroutine takes ownership of the socket and runs detached on the socket's
        // strand.
        asio::co_spawn(socket.get_executor(), session(std::move(socket)), asio::detached);
    }
}

// Builds the HttpRequest the same way as requestFromHeader in request_header.cpp: the path and
// query are split at the first '?', and header names are lowered with repeats comma-joined.
static HttpRequest requestFromHeader(const http::request_parser<http::empty_body>::value_type &h, const std::string &remote)
{
    HttpRequest req;
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    const auto q = req.target.find('?');
    req.rawPath = req.target.substr(0, q);
    req.rawQuery = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    req.path = percentDecode(req.rawPath);
    req.query = parseQueryString(req.rawQuery);
    for (const auto &f : h) {
        std::string name(f.name_string());
        for (auto &c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto [it, inserted] = req.headers.emplace(name, std::string(f.value()));
        if (!inserted)
            it->second += ", " + std::string(f.value());
    }
    req.remoteAddress = remote;
    return req;
}

// Before closing on a request whose rest was not read: stop sending and
// read what the peer still sends (up to a bound), so it reads the answer
// instead of a connection reset.
static asio::awaitable<void> drain(tcp::socket &socket, std::vector<char> &chunk)
{
    boost::system::error_code ec;
    // Sending FIN first lets the peer read the full answer. The loop then discards input until
    // EOF, an error, or about kMaxDrain bytes, rounded up to whole reads.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    chunk.resize(kChunk);
    std::size_t drained = 0;
    while (drained < kMaxDrain) {
        const auto n = co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            break;
        drained += n;
    }
}

// Unregister removes the socket from the set on every exit path, including exceptions, so stop()
// never posts a cancel for a socket whose session has ended.
asio::awaitable<void> Server::Impl::session(tcp::socket socket)
{
    {
        std::lock_guard lock(socketsMutex);
        sockets.insert(&socket);
    }
    struct Unregister {
        Impl *impl;
        tcp::socket *s;
        ~Unregister()
        {
            std::lock_guard lock(impl->socketsMutex);
            impl->sockets.erase(s);
        }
    } unregister{this, &socket};

    boost::system::error_code ec;
    std::error_code fsError;
    const auto remote = socket.remote_endpoint(ec).address().to_string();
    // The buffer lives across requests on the connection, because bytes read past a header (the
    // start of a body or a pipelined next request) stay in it.
    beast::flat_buffer buffer;
    std::vector<char> chunk;

    for (;;) {
        // A fresh parser per request with a 64 KiB header limit. The body limit is lifted here
        // because the real limit is applied later, by sp.body_limit for in-memory bodies or not at
        // all for streamed uploads.
        http::request_parser<http::empty_body> hp;
        hp.header_limit(64 * 1024);
        hp.body_limit(std::numeric_limits<std::uint64_t>::max());
        co_await http::async_read_header(socket, buffer, hp, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // A malformed or oversized header gets a 400 with close, followed by a drain. Ordinary
            // closes, resets and cancellation end the session silently.
            if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::operation_aborted && ec != asio::error::connection_reset) {
                http::response<http::string_body> bad{http::status::bad_request, 11};
                bad.set(http::field::content_type, "application/json");
                bad.body() = R"({"message":"Bad request"})";
                bad.keep_alive(false);
                bad.prepare_payload();
                co_await http::async_write(socket, bad, asio::redirect_error(asio::use_awaitable, ec));
                if (!ec)
                    co_await drain(socket, chunk);
            }
            break;
        }
        HttpRequest req = requestFromHeader(hp.get(), remote);
        const bool keepAlive = hp.get().keep_alive();
        const bool expectsContinue = beast::iequals(hp.get()[http::field::expect], "100-continue");
        // A body exists when the request is chunked or declares a Content-Length above zero.
        const bool hasBody = hp.chunked() || hp.content_length().value_or(0) > 0;

        Plan p = plan(req);
        // A fault's delay runs before any 100 Continue or body read, so the client waits with its
        // body unsent.
        if (p.delayMillis > 0) {
            asio::steady_timer timer(socket.get_executor(), std::chrono::milliseconds(p.delayMillis));
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (p.drop)
            break;

        HttpResponse res;
        if (p.answer) {
            res = std::move(*p.answer);
            // The body is left unread, so the connection must close; otherwise its bytes would be
            // parsed as the next request.
            if (hasBody)
                res.closeConnection = true;
        } else {
            // 100 Continue goes out only when the body will actually be read, so a refused request
            // never asks the client to send it.
            if (expectsContinue && hasBody) {
                static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
                co_await asio::async_write(socket, asio::buffer(cont), asio::redirect_error(asio::use_awaitable, ec));
                if (ec)
                    break;
            }
            bool bodyOk = true;
            if (p.streamBody && hasBody) {
                // The temp file is created with mode 0600 and receives the raw body bytes.
                req.bodyFile = storage->newTempFile();
                const int fd = ::open(req.bodyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (fd < 0)
                    throw std::runtime_error("cannot create " + req.bodyFile.string());
                chunk.resize(kChunk);
                // Loops over short writes; a write returning 0 or -1 ends it with false.
                auto writeAll = [&](const char *data, std::size_t n) {
                    while (n > 0) {
                        const auto w = ::write(fd, data, n);
                        if (w <= 0)
                            return false;
                        data += w;
                        n -= static_cast<std::size_t>(w);
                    }
                    return true;
                };
                if (!hp.chunked()) {
                    // Bytes already buffered after the header belong to the body first, taking
                    // only up to the declared length. For example, with 300 buffered bytes and
                    // Content-Length 100, 100 are written and 200 stay for the next request.
                    std::uint64_t remaining = *hp.content_length();
                    const auto first = std::min<std::uint64_t>(buffer.size(), remaining);
                    bodyOk = writeAll(static_cast<const char *>(buffer.data().data()), first);
                    buffer.consume(first);
                    remaining -= first;
                    req.bodySize = first;
                    while (bodyOk && remaining > 0) {
                        // Each read asks for no more than the remaining length, so bytes of a
                        // following request are never written into the file.
                        const auto n = co_await socket.async_read_some(asio::buffer(chunk.data(), std::min<std::uint64_t>(chunk.size(), remaining)),
                                                                       asio::redirect_error(asio::use_awaitable, ec));
                        if (ec) {
                            bodyOk = false;
                            break;
                        }
                        bodyOk = writeAll(chunk.data(), n);
                        remaining -= n;
                        req.bodySize += n;
                    }
                } else {
                    // The header parser moves into a buffer_body parser that decodes chunks into
                    // chunk. need_buffer only means chunk is full, and the bytes written are
                    // chunk.size() minus the space left.
                    http::request_parser<http::buffer_body> bp(std::move(hp));
                    while (bodyOk && !bp.is_done()) {
                        bp.get().body().data = chunk.data();
                        bp.get().body().size = chunk.size();
                        co_await http::async_read(socket, buffer, bp, asio::redirect_error(asio::use_awaitable, ec));
                        if (ec == http::error::need_buffer)
                            ec = {};
                        if (ec) {
                            bodyOk = false;
                            break;
                        }
                        const auto n = chunk.size() - bp.get().body().size;
                        bodyOk = writeAll(chunk.data(), n);
                        req.bodySize += n;
                    }
                }
                ::close(fd);
                if (!bodyOk) {
                    std::filesystem::remove(req.bodyFile, fsError);
                    break;   // the peer went away or the disk failed mid-body
                }
            } else if (hasBody) {
                // A declared length over the limit is refused before any body byte is read.
                // Chunked bodies, or bodies longer than declared, are caught by body_limit during
                // the read.
                if (hp.content_length() && *hp.content_length() > p.bodyLimit) {
                    res = tooLarge(req);
                    res.closeConnection = true;
                    bodyOk = false;
                } else {
                    http::request_parser<http::string_body> sp(std::move(hp));
                    sp.body_limit(p.bodyLimit);
                    co_await http::async_read(socket, buffer, sp, asio::redirect_error(asio::use_awaitable, ec));
                    if (ec == http::error::body_limit) {
                        res = tooLarge(req);
                        res.closeConnection = true;
                        bodyOk = false;
                    } else if (ec) {
                        // Any other read error ends the session without an answer.
                        break;
                    } else {
                        req.body = std::move(sp.get().body());
                    }
                }
            }
            if (bodyOk)
                res = handle(req);
            // The temp file is removed once handle() returns, so a handler must be done with
            // bodyFile before it returns.
            if (!req.bodyFile.empty())
                std::filesystem::remove(req.bodyFile, fsError);
        }

        if (!opt.quiet)
            std::clog << "[http] " << req.method << ' ' << req.path << ' ' << res.status << std::endl;

        // The connection stays open only if the client asked for it and the answer does not demand
        // a close.
        const bool keep = keepAlive && !res.closeConnection;
        const bool headOnly = req.method == "HEAD";
        if (res.file.empty()) {
            http::response<http::string_body> out{static_cast<http::status>(res.status), 11};
            for (const auto &[k, v] : res.headers)
                out.insert(k, v);
            // HEAD sends the status and headers with an empty body.
            out.body() = headOnly ? std::string() : std::move(res.body);
            out.keep_alive(keep);
            out.prepare_payload();
            co_await http::async_write(socket, out, asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                break;
        } else {
            // The file is opened before the header is written. If opening fails, the header still
            // goes out with keep-alive off, and the session then closes.
            const int fd = ::open(res.file.c_str(), O_RDONLY | O_CLOEXEC);
            http::response<http::empty_body> out{static_cast<http::status>(res.status), 11};
            for (const auto &[k, v] : res.headers)
                out.insert(k, v);
            out.keep_alive(keep && fd >= 0);
            out.content_length(res.fileSize);
            http::response_serializer<http::empty_body> sr(out);
            co_await http::async_write_header(socket, sr, asio::redirect_error(asio::use_awaitable, ec));
            if (ec || fd < 0) {
                if (fd >= 0)
                    ::close(fd);
                break;
            }
            // A cut fault limits the bytes sent. With fileSize 1000, cut_body_after 400 sends 400
            // bytes and closes; a value of 2000 is not below 1000, so there is no cut.
            std::uint64_t remaining = headOnly ? 0 : res.fileSize;
            const bool cut = p.cutBodyAfter >= 0 && static_cast<std::uint64_t>(p.cutBodyAfter) < remaining;
            if (cut)
                remaining = static_cast<std::uint64_t>(p.cutBodyAfter);
            chunk.resize(kChunk);
            while (remaining > 0) {
                const auto n = ::read(fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), remaining));
                if (n <= 0)
                    break;
                co_await asio::async_write(socket, asio::buffer(chunk.data(), static_cast<std::size_t>(n)), asio::redirect_error(asio::use_awaitable, ec));
                if (ec)
                    break;
                remaining -= static_cast<std::uint64_t>(n);
            }
            ::close(fd);
            // A stalled cut keeps the socket open and discards input until the peer closes or
            // stop() cancels the socket.
            if (cut && !ec && p.stallBody) {
                // Silent until the peer closes (or the server stops).
                co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
                while (!ec)
                    co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
            }
            if (cut || ec || remaining > 0)
                break;   // a short file cannot keep its promised length: close
        }
        if (!keep) {
            // A drain happens only when the body was refused unread; any other close goes straight
            // to shutdown.
            if (res.closeConnection && hasBody)
                co_await drain(socket, chunk);   // the body was refused unread
            break;
        }
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

// ---------------------------------------------------------------- Server

Server::Server(ServerOptions options) : d(std::make_unique<Impl>(*this, std::move(options)))
{
    // Crypto is set up before the random bytes for a new secret are drawn.
    initCrypto();
    if (d->opt.dataDir.empty())
        throw std::invalid_argument("ServerOptions::dataDir is required");
    const std::filesystem::path dir(d->opt.dataDir);
    if (!std::filesystem::exists(dir)) {
        // The folder holds the signing secret, password hashes and objects.
        std::filesystem::create_directories(dir);
        // owner_all (0700) is applied only to a folder created here; an existing folder keeps its
        // permissions.
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    }

    const auto secretFile = dir / "jwt_secret";
    if (std::filesystem::exists(secretFile)) {
        d->secret = readFile(secretFile);
        // A trailing newline or CR is stripped, so the file's final newline is not part of the
        // key.
        while (!d->secret.empty() && (d->secret.back() == '\n' || d->secret.back() == '\r'))
            d->secret.pop_back();
    }
    // A missing secret, or one shorter than 32 characters, is replaced by 64 hex characters from
    // 32 random bytes and saved with mode 0600. Tokens signed with the old secret then no longer
    // verify.
    if (d->secret.size() < 32) {
        d->secret = hexEncode(randomBytes(32));
        writeFileWithMode(secretFile, d->secret + "\n", 0600);
    }
    // The keys are re-signed on each construction with iat set to now. With an unchanged secret,
    // keys from an earlier run stay valid until they expire.
    const auto iat = d->clock.nowSeconds();
    d->anonKey = signJwt({{"iss", "supabase"}, {"ref", "local"}, {"role", "anon"}, {"iat", iat}, {"exp", iat + kApiKeyLifetime}});
    d->serviceKey = signJwt({{"iss", "supabase"}, {"ref", "local"}, {"role", "service_role"}, {"iat", iat}, {"exp", iat + kApiKeyLifetime}});

    d->outbox = std::make_unique<Outbox>(dir / "outbox", !d->opt.quiet);
    d->db = openDatabase(dir / "velmora.db");
    applySchema(*d->db);
    d->rest = std::make_unique<RestEngine>(*d->db);
    // Auth and storage receive the Server itself. installFeatures runs last, once every service
    // above exists.
    d->auth = std::make_unique<AuthService>(*this);
    d->storage = std::make_unique<StorageService>(*this);
    installFeatures(*this);
}

Server::~Server()
{
    // The acceptor is reset before ioHolder, because it is bound to that io_context.
    stop();
    d->acceptor.reset();
    d->ioHolder.reset();
}

void Server::start()
{
    // Calling start() while already running does nothing.
    if (d->running)
        return;
    const auto address = asio::ip::make_address(d->opt.host);
    // A stopped server gets a new acceptor and a new io_context, so start() after stop() begins
    // afresh.
    d->acceptor.reset();
    d->ioHolder = std::make_unique<asio::io_context>();
    d->acceptor.emplace(d->io());
    tcp::endpoint ep(address, d->opt.port);
    d->acceptor->open(ep.protocol());
    // reuse_address lets a restarted server bind the same port while old connections linger in
    // TIME_WAIT.
    d->acceptor->set_option(asio::socket_base::reuse_address(true));
    d->acceptor->bind(ep);
    d->acceptor->listen(asio::socket_base::max_listen_connections);
    // With port 0 the system picks a free port, and port() reports the one actually bound.
    d->port = d->acceptor->local_endpoint().port();
    d->running = true;

    // The anon key is rewritten with mode 0644 on every start.
    writeFileWithMode(dataDir() / "anon_key", d->anonKey + "\n", 0644);

    asio::co_spawn(d->io(), d->acceptLoop(), asio::detached);
    // At least one worker thread runs, even when threads is 0 or negative.
    const int n = std::max(1, d->opt.threads);
    for (int i = 0; i < n; ++i)
        d->threads.emplace_back([this] { d->io().run(); });
}

void Server::stop()
{
    // exchange() makes only the first concurrent call proceed.
    if (!d->running.exchange(false))
        return;
    // The acceptor is closed and the sockets are cancelled on the io threads rather than from the
    // caller's thread. Each socket's cancel is posted to its own strand.
    asio::post(d->io(), [this] {
        boost::system::error_code ec;
        d->acceptor->close(ec);
        std::lock_guard lock(d->socketsMutex);
        for (auto *s : d->sockets)
            asio::post(s->get_executor(), [this, s] {
                // Runs on the session's strand: the socket is still there
                // exactly when it is still registered.
                std::lock_guard inner(d->socketsMutex);
                if (d->sockets.count(s)) {
                    boost::system::error_code ignored;
                    s->cancel(ignored);
                }
            });
    });
    // Sessions end once their sockets are cancelled; give them a moment,
    // then stop whatever is left.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        {
            std::lock_guard lock(d->socketsMutex);
            if (d->sockets.empty())
                break;
        }
        if (std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Sessions still suspended after the deadline stay unfinished until ioHolder is destroyed.
    d->io().stop();
    for (auto &t : d->threads)
        t.join();
    d->threads.clear();
}

std::uint16_t Server::port() const { return d->port; }

std::string Server::url() const
{
    const auto host = d->opt.host.find(':') != std::string::npos ? '[' + d->opt.host + ']' : d->opt.host;
    return "http://" + host + ':' + std::to_string(d->port);
}

std::string Server::anonKey() const { return d->anonKey; }
std::string Server::serviceRoleKey() const { return d->serviceKey; }
const ServerOptions &Server::options() const { return d->opt; }
Clock &Server::clock() { return d->clock; }
std::int64_t Server::now() const { return d->clock.nowSeconds(); }
Outbox &Server::outbox() { return *d->outbox; }
void Server::sendMail(const std::string &to, const std::string &subject, const std::string &body) { d->outbox->sendMail(to, subject, body); }
TestControl &Server::testControl() { return d->control; }
SQLite::Database &Server::database() { return *d->db; }
// The returned lock holds dbMutex until the caller releases or destroys it, and REST calls wait on
// the same mutex.
std::unique_lock<std::recursive_mutex> Server::lockDatabase() { return std::unique_lock(d->dbMutex); }
RestEngine &Server::rest() { return *d->rest; }
StorageService &Server::storage() { return *d->storage; }
AuthService &Server::auth() { return *d->auth; }
std::filesystem::path Server::dataDir() const { return d->opt.dataDir; }

void Server::registerFunction(const std::string &name, FunctionHandler handler)
{
    std::lock_guard lock(d->functionsMutex);
    // Registering a name that already exists replaces its handler.
    d->functions[name] = std::move(handler);
}

std::string Server::signJwt(const nlohmann::json &claims) const
{
    return signJwtHs256(claims, d->secret);
}

JwtResult Server::verifyJwt(const std::string &token) const
{
    return verifyJwtHs256(token, d->secret, d->clock.nowSeconds());
}

// *expired becomes true only when verification reports Expired; every other failure leaves it
// false. A verified token also needs a string role, and role authenticated needs a string sub.
// Email and aal are optional, and all claims are kept.
std::optional<Caller> Server::callerFromToken(const std::string &token, bool *expired) const
{
    if (expired)
        *expired = false;
    const auto r = verifyJwt(token);
    if (!r.ok()) {
        if (expired)
            *expired = r.status == JwtStatus::Expired;
        return std::nullopt;
    }
    const auto role = r.claims.find("role");
    if (role == r.claims.end() || !role->is_string())
        return std::nullopt;
    Caller c;
    c.role = role->get<std::string>();
    if (auto sub = r.claims.find("sub"); sub != r.claims.end() && sub->is_string())
        c.userId = sub->get<std::string>();
    // Other roles, such as anon, may come with no userId.
    if (c.role == "authenticated" && !c.userId)
        return std::nullopt;
    if (auto e = r.claims.find("email"); e != r.claims.end() && e->is_string())
        c.email = e->get<std::string>();
    if (auto a = r.claims.find("aal"); a != r.claims.end() && a->is_string())
        c.aal = a->get<std::string>();
    c.claims = r.claims;
    return c;
}

} // namespace velmora::server
