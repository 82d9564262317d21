#pragma once

// The REST engine: the query grammar of /rest/v1 (tables and RPCs) over
// SQLite, with a row rule on every table. The HTTP server hands it one
// request at a time, already authenticated; it never sees a socket.

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::backend {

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
};

struct RestResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;   // e.g. Content-Range
    std::string body;                    // JSON text or empty
};

// An RPC: named parameters in, JSON answer out (null for void). Throwing
// RestFailure answers the platform's error body with its status and code.
using RpcFunction = std::function<nlohmann::json(SQLite::Database &, const Caller &, const nlohmann::json &params)>;

struct RestFailure : std::exception {
    RestFailure(int status, std::string code, std::string message, std::string details = {}, std::string hint = {})
        : status(status), code(std::move(code)), message(std::move(message)), details(std::move(details)), hint(std::move(hint)) {}
    const char *what() const noexcept override { return message.c_str(); }
    int status;
    std::string code;
    std::string message;
    std::string details;
    std::string hint;
};

class RestEngine {
public:
    explicit RestEngine(SQLite::Database &db);
    ~RestEngine();

    RestResponse handle(const RestRequest &request);

    // Registered at start by each feature of the backend.
    void registerRpc(const std::string &name, RpcFunction fn);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace velmora::backend
