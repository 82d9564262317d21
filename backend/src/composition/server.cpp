#include <utility>   // Boost 1.74's asio/awaitable.hpp needs it first

#include "composition/server_impl.h"
#include "core/json_reader.h"
#include "server/open_files.h"
#include "auth/recovery_page.h"

#include "auth/auth_service.h"
#include "core/crypto.h"
#include "core/jwt.h"
#include "db/database.h"
#include "db/out_of_space.h"
#include "db/read_connections.h"
#include "db/schema.h"
#include "realtime/realtime_service.h"
#include "storage/storage_service.h"

#include <SQLiteCpp/Statement.h>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

namespace velmora::server {

namespace {

constexpr std::int64_t kApiKeyLifetime = 10LL * 365 * 24 * 3600;

std::string readFile(const std::filesystem::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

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

void restrictToOwner(const std::filesystem::path &dir)
{
    namespace fs = std::filesystem;
    fs::permissions(dir, fs::perms::owner_all);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto &entry = *it;
        if (entry.is_symlink(ec))
            continue;
        if (entry.is_directory(ec))
            fs::permissions(entry.path(), fs::perms::owner_all, ec);
        else if (entry.path().filename() != "anon_key")
            fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write, ec);
    }
}

bool startsWith(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

std::string bearerToken(const HttpRequest &req)
{
    const auto auth = req.header("authorization");
    if (auth.size() > 7 && (auth.compare(0, 7, "Bearer ") == 0 || auth.compare(0, 7, "bearer ") == 0))
        return auth.substr(7);
    return {};
}

} // namespace

// ---------------------------------------------------------------- routing

static bool isOpenAuthPath(const std::string &path)
{
    return path == "/auth/v1/verify" || path == "/auth/v1/callback" || path == "/auth/v1/authorize" || path == "/auth/v1/.well-known/jwks.json"
        || path == kRecoveryPagePath;
}

Server::Impl::Plan Server::Impl::plan(HttpRequest &req)
{
    Plan p;
    p.bodyLimit = startsWith(req.path, "/auth/v1/") ? opt.maxAuthBody : opt.maxJsonBody;

    if (opt.testControl && !startsWith(req.path, "/__test/")) {
        if (auto fault = control.take(req.method, req.path)) {
            p.delayMillis = fault->delayMillis;
            p.drop = fault->dropConnection;
            p.cutBodyAfter = fault->cutBodyAfter;
            p.stallBody = fault->stallBody;
            if (fault->status > 0) {
                auto j = readJson(fault->body);
                p.answer = j.ok() ? HttpResponse::json(fault->status, j.value) : HttpResponse::text(fault->status, fault->body);
            }
            if (p.answer || p.drop)
                return p;
        }
    }

    const bool gated = startsWith(req.path, "/auth/v1/") || startsWith(req.path, "/rest/v1/") || req.path == "/rest/v1" || startsWith(req.path, "/realtime/v1/");
    if (gated && !isOpenAuthPath(req.path)) {
        std::string key = req.header("apikey");
        if (key.empty())
            key = req.queryValue("apikey");
        if (key.empty()) {
            p.answer = HttpResponse::json(401, {{"message", "No API key found in request"}, {"hint", "No `apikey` request header or url param was found."}});
            return p;
        }
        auto caller = self.callerFromToken(key);
        if (!caller || (caller->role != "anon" && caller->role != "service_role")) {
            p.answer = HttpResponse::json(401, {{"message", "Invalid API key"}, {"hint", "Double check your Supabase `anon` or `service_role` API key."}});
            return p;
        }
    }

    if (startsWith(req.path, "/functions/v1/")) {
        // What the function's caller check would answer, before any body is read.
        if (auto refusal = refuseFunctionCall(req)) {
            p.answer = std::move(refusal);
            return p;
        }
    }

    p.checksPassword = checksPassword(req);
    if (startsWith(req.path, "/storage/v1/") && storage->streamsBody(req)) {
        p.streamBody = true;
        if (auto refusal = storage->precheckUpload(req))
            p.answer = std::move(refusal);
    } else if (p.bodyLimit > opt.maxUnkeyedBody && !carriesValidKey(req)) {
        // Only a form's worth of memory for whoever shows no key at all.
        p.bodyLimit = opt.maxUnkeyedBody;
    }
    return p;
}

bool Server::Impl::carriesValidKey(const HttpRequest &req)
{
    for (const auto &key : {req.header("apikey"), req.queryValue("apikey"), bearerToken(req)})
        if (!key.empty() && self.verifyJwt(key).ok())
            return true;
    return false;
}

std::optional<HttpResponse> Server::Impl::refuseFunctionCall(const HttpRequest &req, FunctionHandler *handler, std::optional<Caller> *caller)
{
    {
        std::lock_guard lock(functionsMutex);
        const auto it = functions.find(req.path.substr(std::string_view("/functions/v1/").size()));
        if (it == functions.end())
            return HttpResponse::json(404, {{"code", "NOT_FOUND"}, {"message", "Requested function was not found"}});
        if (handler)
            *handler = it->second.handler;
    }
    const std::string token = bearerToken(req);
    if (token.empty())
        return HttpResponse::json(401, {{"msg", "Error: Missing authorization header"}});
    auto verified = self.callerFromToken(token);
    if (!verified)
        return HttpResponse::json(401, {{"msg", "Invalid JWT"}});
    if (caller)
        *caller = std::move(verified);
    return std::nullopt;
}

bool Server::Impl::checksPassword(const HttpRequest &req)
{
    const auto &m = req.method;
    if (m == "POST" && (req.path == "/auth/v1/signup" || req.path == "/auth/v1/callback" || req.path == kRecoveryPagePath))
        return true;
    if (m == "POST" && req.path == "/auth/v1/token")
        return req.queryValue("grant_type") == "password";
    if (m == "PUT" && req.path == "/auth/v1/user")
        return true;
    if (startsWith(req.path, "/functions/v1/")) {
        std::lock_guard lock(functionsMutex);
        const auto it = functions.find(req.path.substr(std::string_view("/functions/v1/").size()));
        return it != functions.end() && it->second.traits.checksPassword;
    }
    return false;
}

asio::awaitable<HttpResponse> Server::Impl::handleOnPasswordWorker(HttpRequest &req, const std::string &client)
{
    // Each request waits in its address's line and posts one turn to the
    // workers; a turn takes whichever request is next by address, so the
    // workers serve the addresses in rounds, not in order of arrival.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<> &, void(std::exception_ptr, HttpResponse)>(
        [this, &req, &client](auto handler) {
            auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
            passwordTurns.push(client, [this, &req, &client, waiting] {
                std::exception_ptr error;
                HttpResponse res;
                try {
                    res = handlePasswordWork(req, client);
                } catch (...) {
                    error = std::current_exception();
                }
                asio::post(asio::get_associated_executor(*waiting),
                           [waiting, error, res = std::move(res)]() mutable { (*waiting)(error, std::move(res)); });
            });
            asio::post(*passwordWorkers, [this] {
                if (auto turn = passwordTurns.pop())
                    (*turn)();
            });
        },
        asio::use_awaitable);
}

HttpResponse Server::Impl::handlePasswordWork(HttpRequest &req, const std::string &client)
{
    struct Leave {
        FairShare &work;
        const std::string &client;
        ~Leave() { work.give(client, 1); }
    } leave{passwordWork, client};
    if (opt.testControl)
        control.passPasswordGate();
    // A client that gave up while the request waited hears nothing: no
    // hash is spent on it and nothing is made for it.
    if (req.clientGone && req.clientGone()) {
        auto res = busyWithPasswords(req);
        res.closeConnection = true;
        return res;
    }
    return handle(req);
}

HttpResponse Server::Impl::tooLarge(const HttpRequest &req)
{
    if (startsWith(req.path, "/auth/v1/"))
        return auth->error(req, 413, "request_entity_too_large", "Request body too large");
    return HttpResponse::json(413, {{"code", "request_entity_too_large"}, {"message", "Request body too large"}});
}

HttpResponse Server::Impl::busy(const HttpRequest &req, const std::string &message)
{
    auto res = startsWith(req.path, "/auth/v1/") ? auth->error(req, 503, "server_busy", message)
                                                 : HttpResponse::json(503, {{"code", "server_busy"}, {"message", message}});
    res.setHeader("Retry-After", "1");
    return res;
}

HttpResponse Server::Impl::busyWithBodies(const HttpRequest &req)
{
    return busy(req, "The server is busy receiving other requests, try again");
}

HttpResponse Server::Impl::busyWithPasswords(const HttpRequest &req)
{
    return busy(req, "The server is busy checking other passwords, try again");
}

// A write the disk had no room for, wherever it happened: the answer an
// upload gets in that case (507, the storage error body), so every client
// reads it alike (auth and REST clients its code and message, functions'
// callers its error).
HttpResponse Server::Impl::insufficientStorage()
{
    return HttpResponse::json(507, {{"statusCode", "507"},
                                    {"code", "InsufficientStorage"},
                                    {"error", "Insufficient Storage"},
                                    {"message", "The change could not be stored: no space left on the server"}});
}

HttpResponse Server::Impl::handle(HttpRequest &req)
{
    // The changes a request writes count against its client address, or
    // its account once that is known (handleRest, handleFunction).
    ChangeWriterScope writer(changeWriter(nullptr, req.remoteAddress));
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
        if (auto page = findPage(req.path))
            return page(self, req);
    } catch (const std::exception &e) {
        const int lastErrno = errno;   // before anything else can change it
        std::clog << "[error] " << req.method << ' ' << req.path << ": " << e.what() << std::endl;
        if (isOutOfSpace(e, db->getHandle(), lastErrno))
            return insufficientStorage();
        return HttpResponse::json(500, {{"code", "unexpected_failure"}, {"message", "Unexpected failure"}});
    }
    return HttpResponse::json(404, {{"message", "no Route matched with those values"}});
}

HttpResponse Server::Impl::handleRest(HttpRequest &req)
{
    std::string token = bearerToken(req);
    if (token.empty())
        token = req.header("apikey").empty() ? req.queryValue("apikey") : req.header("apikey");
    // A table read checks the session and reads its rows in one read
    // transaction on one connection (ended when `reading` goes).
    const std::string path = req.path.size() > 9 ? req.path.substr(9) : std::string();   // after "/rest/v1/"
    std::optional<ReadConnections::Lease> reading;
    if (RestEngine::readsTable(req.method, path)) {
        reading.emplace(readers->acquire());
        reading->statements().prepare("BEGIN")->exec();
    }
    bool expired = false;
    auto caller = callerFromToken(token, &expired, true, reading ? &*reading : nullptr);
    if (!caller) {
        const std::string message = expired ? "JWT expired" : "JWSError JWSInvalidSignature";
        auto res = HttpResponse::json(401, {{"code", expired ? "PGRST303" : "PGRST301"}, {"details", nullptr}, {"hint", nullptr}, {"message", message}});
        res.setHeader("WWW-Authenticate", "Bearer error=\"invalid_token\", error_description=\"" + message + "\"");
        return res;
    }
    ChangeWriterScope writer(changeWriter(&*caller, req.remoteAddress));
    RestRequest r;
    r.method = req.method;
    r.path = path;
    r.rawQuery = req.rawQuery;
    r.headers = std::move(req.headers);   // not read again once the request is handed on
    r.body = std::move(req.body);
    r.caller = std::move(*caller);
    r.remoteAddress = req.remoteAddress;
    RestResponse out;
    try {
        std::optional<RestEngine::OpenRead> openRead;
        if (reading)
            openRead.emplace(RestEngine::OpenRead{reading->database(), reading->statements()});
        out = rest->handle(r, openRead ? &*openRead : nullptr);   // takes the writer's lock itself when it writes
        if (reading)
            reading->statements().prepare("COMMIT")->exec();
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
    if (!hasType && !res.body.empty())
        res.setHeader("Content-Type", "application/json; charset=utf-8");
    return res;
}

HttpResponse Server::Impl::handleFunction(HttpRequest &req)
{
    const std::string name = req.path.substr(std::string_view("/functions/v1/").size());
    FunctionHandler handler;
    std::optional<Caller> caller;
    if (auto refusal = refuseFunctionCall(req, &handler, &caller))
        return std::move(*refusal);   // checked again: the session may have ended while the body came

    ChangeWriterScope writer(changeWriter(&*caller, req.remoteAddress));
    FunctionRequest fr;
    fr.caller = std::move(*caller);
    fr.method = req.method;
    fr.headers = std::move(req.headers);   // not read again once the request is handed on
    fr.remoteAddress = req.remoteAddress;
    if (!req.body.empty()) {
        // A body that is no JSON reaches the function as null beside its
        // text; one past the bounds is refused.
        auto j = readJson(req.body);
        if (j.overBound())
            return HttpResponse::json(400, {{"code", "invalid_json"}, {"message", jsonFaultMessage(j.fault)}});
        fr.body = std::move(j.value);
    }
    fr.rawBody = std::move(req.body);
    FunctionResponse out;
    try {
        out = handler(self, fr);
    } catch (const std::exception &e) {
        const int lastErrno = errno;   // before anything else can change it
        std::clog << "[error] function " << name << ": " << e.what() << std::endl;
        if (isOutOfSpace(e, db->getHandle(), lastErrno))
            return insufficientStorage();
        return HttpResponse::json(500, {{"code", "WORKER_ERROR"}, {"message", "Function failed due to an internal error"}});
    }
    auto res = HttpResponse::json(out.status, out.body);
    for (auto &h : out.headers)
        res.setHeader(h.first, h.second);
    return res;
}

HttpResponse Server::Impl::handleTestControl(HttpRequest &req)
{
    auto read = readJson(req.body.empty() ? std::string_view("{}") : std::string_view(req.body));
    auto &body = read.value;
    if (!body.is_object())
        return HttpResponse::json(400, {{"message", "body must be a JSON object"}});
    if (req.path == "/__test/fault" && req.method == "POST") {
        EndpointFault f;
        f.status = body.value("status", 0);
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
    if (req.path == "/__test/realtime/drop" && req.method == "POST")
        return HttpResponse::json(200, {{"dropped", realtime->dropAll()}});
    if (req.path == "/__test/clock" && req.method == "POST") {
        clock.advance(std::chrono::milliseconds(static_cast<std::int64_t>(body.value("advance_seconds", 0.0) * 1000)));
        return HttpResponse::json(200, {{"now", clock.nowSeconds()}});
    }
    return HttpResponse::json(404, {{"message", "no such test control"}});
}
// ---------------------------------------------------------------- Server

namespace {

// Every statement with a RETURNING clause (each REST write) opens and closes
// a small in-memory table whose page cache is one ~100 KiB block. With the
// allocator's starting thresholds each free of that block handed the top of
// the thread's heap back to the kernel (madvise), and every such return
// stops all of the process's threads for a TLB flush: one account's stream
// of writes then slowed every other request. The heap now keeps up to 8 MiB
// free at its top. Setting that fixes the other threshold as well (blocks
// from which size on are mapped apart): 4 MiB, so that the bodies' and
// frames' buffers of a MiB or two are taken from the heap again and again
// instead of being mapped fresh (and page-faulted in) each time, as the
// allocator would have settled on by itself. Memory a closed socket held is
// still handed back (the realtime service trims after dropping a queue).
void tuneAllocator()
{
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 4 << 20);
        mallopt(M_TRIM_THRESHOLD, 8 << 20);
    });
}

} // namespace

Server::Server(ServerOptions options) : d(std::make_unique<Impl>(*this, std::move(options)))
{
    initCrypto();
    tuneAllocator();
    if (d->opt.dataDir.empty())
        throw std::invalid_argument("ServerOptions::dataDir is required");
    const std::filesystem::path dir(d->opt.dataDir);
    // The folder holds the signing secret, password and token hashes, users'
    // objects and mail: owner-only whatever the umask, and an existing
    // folder is tightened at start (the public anon_key file stays readable).
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);

    const auto secretFile = dir / "jwt_secret";
    if (std::filesystem::exists(secretFile)) {
        d->secret = readFile(secretFile);
        while (!d->secret.empty() && (d->secret.back() == '\n' || d->secret.back() == '\r'))
            d->secret.pop_back();
    }
    if (d->secret.size() < 32) {
        d->secret = hexEncode(randomBytes(32));
        writeFileWithMode(secretFile, d->secret + "\n", 0600);
    }
    const auto iat = d->clock.nowSeconds();
    d->anonKey = signJwt({{"iss", "supabase"}, {"ref", "local"}, {"role", "anon"}, {"iat", iat}, {"exp", iat + kApiKeyLifetime}});
    d->serviceKey = signJwt({{"iss", "supabase"}, {"ref", "local"}, {"role", "service_role"}, {"iat", iat}, {"exp", iat + kApiKeyLifetime}});

    d->rateLimiter = std::make_unique<RateLimiter>(d->opt.rateLimits, d->clock);
    d->outbox = std::make_unique<Outbox>(dir / "outbox", !d->opt.quiet);
    d->db = openDatabase(dir / "velmora.db");
    std::filesystem::permissions(dir / "velmora.db", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    applySchema(*d->db);
    d->readers = std::make_unique<ReadConnections>(dir / "velmora.db", [](SQLite::Database &db) { RestEngine::prepareConnection(db); });
    d->rest = std::make_unique<RestEngine>(*d->db, d->dbMutex, *d->readers);
    d->auth = std::make_unique<AuthService>(*this);
    d->storage = std::make_unique<StorageService>(*this);
    d->realtime = std::make_unique<RealtimeService>(*this);
    installFeatures(*this);
    // After the realtime service has set the writer's temp_store, which
    // drops whatever temporary the connection holds.
    d->sessionChecks.watch(*d->db);
    d->sessionChecks.onEnded([realtime = d->realtime.get()](std::vector<std::string> sessions, std::vector<std::string> users) {
        realtime->sessionsEnded(std::move(sessions), std::move(users));
    });
    // Nothing else here changes what is already in the folder: operator
    // commands build a Server beside a running one on the same folder and
    // must touch only what they change. What belongs to the serving server
    // alone happens in start().
}

Server::~Server()
{
    stop();
    d->sessionChecks.onEnded({});   // the realtime service goes first
    d->acceptor.reset();
    d->loopGuards.clear();
    d->loops.clear();
}

void Server::start()
{
    if (d->running)
        return;
    const auto address = asio::ip::make_address(d->opt.host);
    d->acceptor.reset();
    d->loopGuards.clear();
    d->loops.clear();
    const int n = d->opt.threads > 0 ? d->opt.threads : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    for (int i = 0; i < n; ++i) {
        d->loops.push_back(std::make_unique<asio::io_context>(1));
        d->loopGuards.push_back(asio::make_work_guard(*d->loops.back()));
    }
    d->acceptor.emplace(d->io());
    tcp::endpoint ep(address, d->opt.port);
    d->acceptor->open(ep.protocol());
    d->acceptor->set_option(asio::socket_base::reuse_address(true));
    d->acceptor->bind(ep);
    d->acceptor->listen(asio::socket_base::max_listen_connections);
    d->port = d->acceptor->local_endpoint().port();
    d->running = true;

    // The serving server owns the folder: it is tightened, and the storage
    // removes what an earlier run left unfinished (see startServing).
    restrictToOwner(dataDir());
    d->storage->startServing();

    writeFileWithMode(dataDir() / "anon_key", d->anonKey + "\n", 0644);

    int workers = d->opt.passwordThreads;
    if (workers <= 0)
        workers = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 4);
    d->passwordWorkers = std::make_unique<asio::thread_pool>(workers);

    // Every cap fits in the handles the process may open, with room left
    // for HTTP, the database and files whatever the realtime sockets take.
    const auto openFiles = raiseOpenFileLimit();
    fitCapsToOpenFiles(d->opt, d->opt.openFileLimit > 0 ? std::min(d->opt.openFileLimit, openFiles) : openFiles, openHandles());
    d->connections.emplace(static_cast<std::size_t>(std::max(1, d->opt.maxConnections)),
                           static_cast<std::size_t>(std::max(1, d->opt.maxConnectionsPerClient)), 1);

    asio::co_spawn(d->io(), d->acceptLoop(), asio::detached);
    for (auto &loop : d->loops)
        d->threads.emplace_back([&loop = *loop] { loop.run(); });
}

void Server::stop()
{
    if (!d->running.exchange(false))
        return;
    d->storage->stopServing();
    d->realtime->dropAll();   // realtime sockets live on the service's own threads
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
    for (auto &loop : d->loops)
        loop->stop();
    for (auto &t : d->threads)
        t.join();
    d->threads.clear();
    // Password work still queued or running finishes against a stopped
    // loop; its sessions end with the loop.
    d->control.holdPasswordWork(false);
    d->passwordWorkers->join();
    d->passwordWorkers.reset();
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
RateLimiter &Server::rateLimiter() { return *d->rateLimiter; }

std::optional<FunctionResponse> Server::limitRate(RateKind kind, const std::string &address, const FunctionRequest &request)
{
    const auto verdict = d->rateLimiter->attempt(kind, address, request.remoteAddress);
    if (verdict.allowed)
        return std::nullopt;
    return FunctionResponse{429, {{"error", rateLimitMessage(kind, verdict)}}, {}};
}
SQLite::Database &Server::database() { return *d->db; }
std::unique_lock<WriterLock> Server::lockDatabase() { return std::unique_lock(d->dbMutex); }
std::unique_lock<WriterLock> Server::lockDatabaseFirst()
{
    d->dbMutex.lockFirst();
    return std::unique_lock(d->dbMutex, std::adopt_lock);
}
ReadConnections &Server::readConnections() { return *d->readers; }
RestEngine &Server::rest() { return *d->rest; }
StorageService &Server::storage() { return *d->storage; }
RealtimeService &Server::realtime() { return *d->realtime; }
AuthService &Server::auth() { return *d->auth; }
std::filesystem::path Server::dataDir() const { return d->opt.dataDir; }
std::size_t Server::bodiesInMemory() const { return d->bodyBudget.used(); }
std::size_t Server::bodiesInMemoryFrom(const std::string &clientAddress) const { return d->bodyBudget.usedBy(clientKey(clientAddress)); }
BodyBudget &Server::bodyBudget() { return d->bodyBudget; }
std::size_t Server::passwordRequests() const { return d->passwordWork.used(); }
std::size_t Server::passwordRequestsFrom(const std::string &clientAddress) const { return d->passwordWork.usedBy(clientKey(clientAddress)); }

void Server::registerFunction(const std::string &name, FunctionHandler handler, FunctionTraits traits)
{
    std::lock_guard lock(d->functionsMutex);
    d->functions[name] = {std::move(handler), traits};
}

void Server::registerPage(const std::string &path, PageHandler handler)
{
    std::lock_guard lock(d->functionsMutex);
    d->pages[path] = std::move(handler);
}

PageHandler Server::Impl::findPage(const std::string &path)
{
    std::lock_guard lock(functionsMutex);
    const auto it = pages.find(path);
    return it == pages.end() ? PageHandler() : it->second;
}

std::string Server::signJwt(const nlohmann::json &claims) const
{
    return signJwtHs256(claims, d->secret);
}

JwtResult Server::verifyJwt(const std::string &token) const
{
    return d->verifiedTokens.verify(token, d->clock.nowSeconds(),
                                    [this](const std::string &t, std::int64_t now) { return verifyJwtHs256(t, d->secret, now); });
}

std::optional<Caller> Server::callerFromToken(const std::string &token, bool *expired, bool checkSession) const
{
    return d->callerFromToken(token, expired, checkSession, nullptr);
}

std::optional<Caller> Server::Impl::callerFromToken(const std::string &token, bool *expired, bool checkSession, ReadConnections::Lease *reader)
{
    if (expired)
        *expired = false;
    auto r = self.verifyJwt(token);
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
    if (c.role == "authenticated" && !c.userId)
        return std::nullopt;
    // A user's token lives only as long as its session (sign-out, a replayed
    // refresh token and account deletion all end the session).
    if (c.role == "authenticated" && checkSession) {
        const auto sid = r.claims.find("session_id");
        if (sid == r.claims.end() || !sid->is_string())
            return std::nullopt;
        const auto &sessionId = sid->get_ref<const std::string &>();
        if (!sessionChecks.known(sessionId, *c.userId)) {
            const auto generation = sessionChecks.generation();   // before the look-up's snapshot
            // On a read connection: sessions are committed before their
            // tokens are handed out, and no request waits here behind the writer.
            std::optional<ReadConnections::Lease> own;
            if (!reader)
                reader = &own.emplace(readers->acquire());
            auto lease = reader->statements().prepare("SELECT 1 FROM auth_sessions s JOIN auth_users u ON u.id = s.user_id WHERE s.id = ? AND s.user_id = ?");
            SQLite::Statement &q = *lease;
            q.bind(1, sessionId);
            q.bind(2, *c.userId);
            if (!q.executeStep())
                return std::nullopt;
            sessionChecks.remember(sessionId, *c.userId, generation);
        }
    }
    if (auto e = r.claims.find("email"); e != r.claims.end() && e->is_string())
        c.email = e->get<std::string>();
    if (auto a = r.claims.find("aal"); a != r.claims.end() && a->is_string())
        c.aal = a->get<std::string>();
    c.claims = std::move(r.claims);
    return c;
}

} // namespace velmora::server
