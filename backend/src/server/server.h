#pragma once

// The local backend: one process, one port, the hosted platform's URL
// layout (/auth/v1, /rest/v1, /storage/v1, /functions/v1). Runs on threads
// of its own; start() returns once the port is bound.

#include "core/jwt.h"
#include "rest/rest_engine.h"
#include "core/clock.h"
#include "core/http_types.h"
#include "server/outbox.h"
#include "server/rate_limiter.h"
#include "server/test_control.h"

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::server {

class AuthService;
class BodyBudget;
class ReadConnections;
class RealtimeService;
class Server;
class StorageService;

struct ServerOptions {
    std::string dataDir;                    // created when missing
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;                 // 0: any free port
    int threads = 0;                        // threads serving connections; 0: one per core
    int accessTokenLifetime = 3600;         // seconds
    int refreshTokenReuseInterval = 10;     // seconds a rotated refresh token still answers
    int flowStateLifetime = 300;            // seconds a PKCE code lives
    int mfaChallengeLifetime = 300;         // seconds
    int signedUploadUrlLifetime = 7200;     // seconds
    // Transfers: multipart part size and parts in flight that multipart-init
    // answers, and how many days a transfer's files stay available. All
    // parts go into one file, whose writes take turns: a second body in
    // flight only slows the first, and with parts this large the pause
    // between one part and the next (its answer, the signing call) is small.
    std::int64_t multipartPartSize = 64LL << 20;   // bytes
    int multipartMaxConcurrency = 1;
    int transferHistoryDays = 7;
    // A multipart upload not completed this many seconds after it was
    // opened is removed with its parts and their bytes (at start and by a
    // sweep every 10 minutes); 0 keeps it until it completes.
    std::int64_t abandonedUploadLifetime = 24 * 3600;
    // What one account's objects may take in each bucket users write into
    // themselves (bug-report screenshots, support attachments): bytes and
    // objects; 0 = no limit. An upload past it answers 413.
    std::uint64_t storageAccountQuotaBytes = 100ULL << 20;
    std::uint64_t storageAccountQuotaObjects = 1000;
    int mailLinkLifetime = 86400;           // seconds a confirmation / reset link lives
    // Sign-up answers a session although the address is still unconfirmed,
    // and password sign-in works before confirmation. Off: sign-up answers
    // the bare user and password sign-in fails with "Email not confirmed".
    bool allowUnverifiedEmailSignIns = true;
    // Sign-up also mails a confirmation link (as the hosted platform does).
    // Off: the address is confirmed only by the code the project's own
    // function mails (velmora-backend runs this way unless asked otherwise).
    bool signupConfirmationLinkMail = true;
    // ID-token sign-in for the provider "apple": the issuer's Ed25519 public
    // key (32 bytes, base64) that signs EdDSA identity tokens; empty = off.
    std::string appleIssuerPublicKey;
    std::string appleIssuer = "https://appleid.apple.com";
    std::vector<std::string> appleClientIds;   // accepted "aud" values; empty = any
    // Providers the built-in stand-in identity provider answers for on
    // /authorize (a sign-in page asking for the account's password); for
    // development and tests only. Empty: browser sign-in is off.
    std::vector<std::string> devIdentityProviders;
    // Connections: a request's header must arrive within headerTimeoutMs
    // (which also bounds an idle kept-alive connection); a body or an answer
    // may pause at most bodyIdleTimeoutMs; beyond maxConnections open ones,
    // new connections get 503 and are closed, and they are shared by client
    // address (IPv6 by its /64) as the bodies in memory are: one holds at
    // most maxConnectionsPerClient of them, less as more addresses hold
    // some, and half are kept for addresses that hold none (beyond its share
    // 429). A request body must also keep an average pace: by any moment it
    // may have taken bodyIdleTimeoutMs plus a second for every
    // bodyMinBytesPerSecond bytes received so far (0: no minimum pace).
    int headerTimeoutMs = 30'000;
    int bodyIdleTimeoutMs = 60'000;
    int maxConnections = 512;
    int maxConnectionsPerClient = 128;
    int bodyMinBytesPerSecond = 4096;
    // Bodies read into memory (everything but storage uploads): at most
    // maxBufferedBodies bytes of them at once over all connections, shared
    // by client address (IPv6 by its /64): one holds at most
    // maxBufferedBodiesPerClient, less as more addresses hold bodies, and
    // half is kept for addresses that hold at most 64 KiB; counted as the
    // bytes arrive (a body that grows past what is left is
    // refused with 503 and Retry-After), and at most maxUnkeyedBody bytes
    // for a request that carries no valid key (neither an `apikey` nor a
    // bearer token that verifies; larger answers 413).
    std::size_t maxBufferedBodies = 256 << 20;
    std::size_t maxBufferedBodiesPerClient = 64 << 20;
    std::size_t maxUnkeyedBody = 64 << 10;
    // A user's token is honoured only while its session exists. The check
    // is made once per session for sessionRecheckMs (server clock): a session
    // this server ends (sign-out, a replayed refresh token, a deleted
    // account) stops its tokens at once; one removed from the database by
    // anything else, within this time.
    int sessionRecheckMs = 2'000;
    // Realtime websockets have rules of their own and do not count against
    // maxConnections: at most realtimeMaxSockets open in all, shared by
    // client address as the connections are, one holding at most
    // realtimeMaxSocketsPerClient (beyond them the upgrade answers 429), and channels of one account on at most
    // realtimeMaxSocketsPerAccount sockets, channels joined with the public
    // key alone (no account) on at most realtimeMaxAnonSockets sockets in
    // all, shared by client address as the connections are (a join beyond
    // either is refused). A join asking for more than
    // realtimeMaxBindingsPerChannel postgres_changes bindings, or taking its
    // socket past realtimeMaxBindingsPerSocket, is refused. A
    // socket that receives nothing (no frame, no heartbeat) for
    // realtimeIdleTimeoutMs is closed; one whose unsent frames pass
    // realtimeMaxQueueBytes is closed and its queue freed.
    // What realtime sockets make the server hold (see realtime/held_bytes.h:
    // channel state and unsent frames, counted at what they cost in memory):
    // a socket's channels at most realtimeMaxChannelBytesPerSocket, its unsent
    // frames at most realtimeMaxQueueBytes; over all sockets at most
    // realtimeMaxHeldBytes of channels and as many of unsent frames, each
    // shared by client address (one holds at most
    // realtimeMaxHeldBytesPerClient of each, less as more addresses hold
    // some; half is kept for addresses holding at most 2 MiB), and unsent
    // frames also by account (at most realtimeMaxHeldBytesPerAccount,
    // likewise). A join past its bound or share is refused (a `system`
    // error, then phx_close); a socket whose unsent frames pass theirs is
    // closed and its queue freed.
    // Open files: start() raises the process's soft limit on open files to
    // its hard limit, then lowers maxConnections and realtimeMaxSockets (and
    // the per-address caps with them) so that they fit in what the limit
    // leaves beside the handles already open and a reserve for the database
    // and files: an HTTP connection is counted as two handles (its socket
    // and a file it reads or writes), and realtime sockets get at most what
    // HTTP leaves. openFileLimit, when not 0, is taken as the limit instead
    // when it is the lower.
    std::uint64_t openFileLimit = 0;
    int realtimeMaxSockets = 10'000;
    int realtimeMaxSocketsPerClient = 200;
    int realtimeMaxSocketsPerAccount = 100;
    int realtimeMaxAnonSockets = 200;
    int realtimeMaxBindingsPerChannel = 100;
    int realtimeMaxBindingsPerSocket = 1'000;
    // Bindings that no filter value narrows (no filter, or neq, lt, lte, gt,
    // gte: each of the account's changes walks them all) held by one account
    // over all its sockets (the public key alone: by one client address); a
    // join past it is refused.
    int realtimeMaxUnnarrowedBindingsPerAccount = 1'000;
    int realtimeIdleTimeoutMs = 60'000;
    std::size_t realtimeMaxQueueBytes = 16 << 20;
    std::size_t realtimeMaxChannelBytesPerSocket = 2 << 20;
    std::size_t realtimeMaxHeldBytes = 256 << 20;
    std::size_t realtimeMaxHeldBytesPerClient = 64 << 20;
    std::size_t realtimeMaxHeldBytesPerAccount = 64 << 20;
    // Changes waiting to be delivered, in bytes, shared by holder (an
    // account, the service key, the public key alone by client address) as
    // the bodies in memory are by address: one holds at most
    // realtimeMaxPendingChangeBytesPerAccount, less as more hold some.
    // Past its share a holder's waiting changes are dropped and its channels
    // on the table end with a `system` error "Too many messages per second".
    std::size_t realtimeMaxPendingChangeBytes = 64 << 20;
    std::size_t realtimeMaxPendingChangeBytesPerAccount = 8 << 20;
    // A holder whose sockets hold more than half its share of unsent frames
    // waits for them to be written; one paused through two checks this far
    // apart without a byte written is not waited for.
    int realtimePauseCheckMs = 250;
    // A changed row (its new and old record) larger than this goes out cut,
    // as the platform sends it: the values of more than 64 bytes left out and
    // `errors` ["Error 413: Payload Too Large"].
    std::size_t realtimeMaxRecordBytes = 1 << 20;
    // What one transaction's changes may hold in the capture log until they
    // are read: past either bound the rest of its changes are not held, and
    // the channels with a binding on their tables end with the `system`
    // error "Too many messages per second" (their clients read again).
    std::size_t realtimeMaxCaptureBytesPerTransaction = 8 << 20;
    std::size_t realtimeMaxCaptureRowsPerTransaction = 10'000;
    // Sign-in, sign-up, mail sends and code checks per address and per
    // client address (429 beyond them).
    RateLimits rateLimits;
    std::size_t maxAuthBody = 1 << 20;         // bytes; larger bodies answer 413
    std::size_t maxJsonBody = 16 << 20;        // REST and functions
    // Nesting and values of any JSON read from outside: fixed, core/json_reader.h.
    std::string siteUrl;                       // where mail links land by default; empty = own URL
    bool testControl = false;                  // enables the /__test surface and faults
    bool fastPasswordHashing = false;          // argon2id at its minimum cost (tests only)
    // Requests that hash or check a password run on this many workers of
    // their own (0: half the cores, 1 to 4), never on the connections' threads.
    int passwordThreads = 0;
    // Of those, at most this many wait for a worker or are being handled,
    // shared by client address as the bodies in memory are (one address
    // holds at most a quarter, less as more addresses wait; half is kept for
    // addresses with nothing waiting); beyond its share a request is refused
    // at once (503 server_busy, Retry-After). They are taken up by address
    // in rounds, so a newcomer waits behind at most one of each address.
    int maxPasswordWork = 256;
    bool quiet = false;                        // no mail echo or access log on stderr
    bool accessLog = false;                    // one line per request on stderr
};

// An edge function: the verified caller and the request, answer status + JSON.
struct FunctionRequest {
    Caller caller;
    std::string method;
    nlohmann::json body;             // parsed JSON body, null when empty or not JSON
    std::string rawBody;
    std::map<std::string, std::string> headers;   // lower-case names
    std::string remoteAddress;                     // the client's IP address
};

struct FunctionResponse {
    int status = 200;
    nlohmann::json body = nlohmann::json::object();
    std::vector<std::pair<std::string, std::string>> headers;
};

using FunctionHandler = std::function<FunctionResponse(Server &, const FunctionRequest &)>;

// A page a browser opens from a mail link: an exact path outside the API
// prefixes, reached without an API key or token; the handler checks
// whatever secret the link carries.
using PageHandler = std::function<HttpResponse(Server &, const HttpRequest &)>;

struct FunctionTraits {
    // The function hashes or checks a password: it runs on the password
    // workers, off the connections' threads.
    bool checksPassword = false;
};

class Server {
public:
    explicit Server(ServerOptions options);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    void start();
    void stop();

    std::uint16_t port() const;
    std::string url() const;                 // http://host:port
    std::string anonKey() const;
    std::string serviceRoleKey() const;
    const ServerOptions &options() const;

    Clock &clock();
    std::int64_t now() const;                // server clock, seconds

    Outbox &outbox();
    void sendMail(const std::string &to, const std::string &subject, const std::string &body);
    TestControl &testControl();
    RateLimiter &rateLimiter();
    // Counts one attempt of `kind` about `address` by a function's caller:
    // nullopt when it may go on, else the 429 refusal in the functions'
    // error shape.
    std::optional<FunctionResponse> limitRate(RateKind kind, const std::string &address, const FunctionRequest &request);

    // The database and the lock every user of it takes.
    SQLite::Database &database();
    std::unique_lock<WriterLock> lockDatabase();
    // The same lock, ahead of every writer waiting for it: for the reader
    // of the change log, which every change waits in.
    std::unique_lock<WriterLock> lockDatabaseFirst();
    // Read connections beside the writer (committed data, no lock).
    ReadConnections &readConnections();

    RestEngine &rest();
    StorageService &storage();
    AuthService &auth();
    RealtimeService &realtime();

    void registerFunction(const std::string &name, FunctionHandler handler, FunctionTraits traits = {});
    void registerPage(const std::string &path, PageHandler handler);

    // Tokens signed with the server's secret.
    std::string signJwt(const nlohmann::json &claims) const;
    JwtResult verifyJwt(const std::string &token) const;   // signature and expiry on the server clock
    // The caller a bearer token or API key stands for; nullopt when it does
    // not verify (bad signature, expired, malformed). `expired` tells which.
    // A user's token also needs its session to still exist, unless
    // `checkSession` is false (for callers that check it themselves).
    std::optional<Caller> callerFromToken(const std::string &token, bool *expired = nullptr, bool checkSession = true) const;

    // Bytes of request bodies held in memory now, over all connections and
    // for one client address (as the caps count them; see ServerOptions).
    std::size_t bodiesInMemory() const;
    std::size_t bodiesInMemoryFrom(const std::string &clientAddress) const;
    // What those counts are kept in; realtime messages being received are
    // held in it too.
    BodyBudget &bodyBudget();
    // Requests that check a password waiting for a worker or on one now,
    // over all and for one client address (as maxPasswordWork counts them).
    std::size_t passwordRequests() const;
    std::size_t passwordRequestsFrom(const std::string &clientAddress) const;

    // Where the data lives.
    std::filesystem::path dataDir() const;

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

// Each feature of the backend (tables, RPCs, functions, buckets) lives in a
// file of backend/src/features/ that defines
//     void install_<file stem>(velmora::server::Server &server)
// which the build calls once at server construction.
void installFeatures(Server &server);

} // namespace velmora::server
