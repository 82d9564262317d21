#pragma once

// The REST engine: the query grammar of /rest/v1 (tables and RPCs) over
// SQLite, with a row rule on every table. The HTTP server hands it one
// request at a time, already authenticated; it never sees a socket.

#include "core/rest_failure.h"
#include "core/writer_lock.h"

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::server {

class ReadConnections;
class StatementCache;

// Who is calling, as read from a verified JWT (or the anonymous key).
struct Caller {
    std::string role;                    // "anon", "authenticated" or "service_role"
    std::optional<std::string> userId;   // claim "sub" for authenticated callers
    std::string email;                   // claim "email", may be empty
    std::string aal;                     // "aal1" / "aal2", may be empty
    nlohmann::json claims = nlohmann::json::object();
};

struct RestRequest {
    std::string method;                  // GET, HEAD, POST, PATCH, PUT, DELETE
    std::string path;                    // after "/rest/v1/": "devices" or "rpc/dud"
    std::string rawQuery;                // after '?', still percent-encoded
    std::map<std::string, std::string> headers;   // names lower-cased
    std::string body;                    // JSON text, may be empty
    Caller caller;
    std::string remoteAddress;           // the client's IP address
};

struct RestResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;   // e.g. Content-Range
    std::string body;                    // JSON text or empty
};

// An RPC: named parameters in, JSON answer out (null for void). Throwing
// RestFailure answers the platform's error body with its status and code.
using RpcFunction = std::function<nlohmann::json(SQLite::Database &, const Caller &, const nlohmann::json &params)>;

// The answer of an RPC that returns nothing: 204 No Content (a plain JSON
// null answers 200 "null", as a function returning a null scalar does).
inline nlohmann::json rpcVoid() { return nlohmann::json(nlohmann::json::value_t::discarded); }

// Whether an RPC writes. Read-only ones run on a read connection beside the
// writer (where any write fails); the others, and every read they make, on
// the writer.
enum class RpcAccess { Writes, ReadOnly };

// Who may do what with which rows of a table. Each entry is an SQL condition
// over the table's own columns (unqualified), evaluated per row with the
// parameters :uid (the caller's user id, NULL when signed out), :role,
// :email and :aal. An unset entry refuses the operation outright (42501).
//   select: the rows a caller sees (reads, and the rows representations show)
//   insert: every new row must meet it, or the request fails with 42501
//   update: the rows a caller may change; the changed row must still meet it
//   remove: the rows a caller may delete
// Callers with role anon are refused every row unless `allowAnon` is set;
// service_role bypasses every rule.
struct RowRule {
    std::optional<std::string> select;
    std::optional<std::string> insert;
    std::optional<std::string> update;
    std::optional<std::string> remove;
    bool allowAnon = false;
    // Columns a read must name with a top-level eq filter: a table of
    // lookups by one exact value (e.g. an e-mail address) that never lists
    // its rows. Other reads are refused (42501).
    std::vector<std::string> lookupKeys;
};

// A table reachable under /rest/v1/<name>. Its columns, their types (from the
// declared SQL type names), primary key, unique constraints and generated
// defaults (gen_random_uuid(), now()) are read from the SQL schema.
struct TableSpec {
    std::string name;
    RowRule rule;
    // Columns that name the calling user (`user_id`, `sender_id`, ...): on
    // insert they are set to the caller's user id whatever the body says, and
    // no update ever changes them (except by service_role).
    std::vector<std::string> ownerColumns;
    // Columns whose value the server sets on a user's insert, whatever the
    // body says (a new ticket is always "open"); service_role writes them
    // freely.
    std::map<std::string, nlohmann::json> insertValues;
    // Called before each read of the table by a caller other than
    // service_role (once the read's filters passed the lookup check); throws
    // RestFailure to refuse the read (an attempt limit).
    std::function<void(const RestRequest &)> beforeRead;
    // For a table with lookup keys: the value a read's top-level eq filter
    // on a lookup key is matched with, made from the value the read names
    // (an address in the one form every look-up by address takes), on the
    // connection that reads. Unset: the value as named.
    std::function<std::string(SQLite::Database &, const std::string &key, const std::string &value)> lookupValue;
};

class RestEngine {
public:
    // Everything on `db`, one request at a time.
    explicit RestEngine(SQLite::Database &db);
    // Writes (and RPCs that may write) on `writer` under `writerLock`, which
    // every other user of the writer takes too; table reads and read-only
    // RPCs on `readers`, in parallel and without that lock.
    RestEngine(SQLite::Database &writer, WriterLock &writerLock, ReadConnections &readers);
    ~RestEngine();

    // Adds the SQL functions the engine's statements and the schema's
    // triggers call (velmora_like, auth_uid) to a connection; every read
    // connection needs them.
    static void prepareConnection(SQLite::Database &db);

    // A read connection in a read transaction the caller began (and ends),
    // for a table read to use instead of a connection of its own: what the
    // caller checked on it first (the caller's session) and the rows then
    // come from one state, at the cost of one read transaction, not two.
    struct OpenRead {
        SQLite::Database &db;
        StatementCache &statements;
    };
    // Whether a request is a table read (GET or HEAD of a table), the kind
    // that can use an OpenRead.
    static bool readsTable(const std::string &method, const std::string &path);

    RestResponse handle(const RestRequest &request, const OpenRead *openRead = nullptr);

    // Registered at start by each feature of the backend. `parameters`, when
    // given, are the function's argument names: a call naming any other
    // argument finds no function (404 PGRST202), as the platform matches a
    // function by its name and its argument names. Without it any arguments
    // are passed through (a function taking the whole body).
    void registerRpc(const std::string &name, RpcFunction fn,
                     std::optional<std::vector<std::string>> parameters = std::nullopt, RpcAccess access = RpcAccess::Writes);

    // Makes a table of the schema reachable. Throws std::invalid_argument when
    // the table, an owner column or a rule does not fit the schema.
    void registerTable(const TableSpec &spec);

    // The clock behind now() defaults written through the engine.
    void setClock(std::function<std::chrono::system_clock::time_point()> clock);

    // Request bodies above this size are refused with 413 (default 8 MiB).
    void setMaxBodyBytes(std::size_t bytes);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace velmora::server
