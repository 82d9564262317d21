/*
 * Helpers shared by the transfer functions: request gatekeeping and JSON replies, typed reads of
 * request fields, checks and rewrites of object keys under a user's upload folder, signed storage
 * addresses, server-clock timestamps and lookups of a user's devices in SQLite. They hold no state
 * of their own; each caller passes in the Server or database.
 */
#include "transfers/transfer_support.h"

#include "db/sql_values.h"
#include "core/http_types.h"
#include "storage/storage_service.h"

#include <SQLiteCpp/Statement.h>

#include <chrono>

namespace velmora::server::transfers {

using json = nlohmann::json;

FunctionResponse failure(int status, const std::string &message)
{
    // Every failure carries the JSON body {"error": message}, with the third member left default.
    return FunctionResponse{status, json{{"error", message}}, {}};
}

FunctionResponse success(json body)
{
    return FunctionResponse{200, std::move(body), {}};
}

std::optional<FunctionResponse> checkRequest(const FunctionRequest &request)
{
    // Checks run in this order, so a GET from a signed-out caller gets 405, not 401.
    if (request.method != "POST")
        return failure(405, "Method not allowed");
    // Both the role and a user id are required; an authenticated role without an id is refused.
    if (request.caller.role != "authenticated" || !request.caller.userId)
        return failure(401, "Unauthorized");
    if (!request.body.is_object())
        return failure(400, "Request body must be a JSON object");
    return std::nullopt;
}

std::optional<std::string> stringField(const json &body, const char *name, bool *present)
{
    const auto it = body.find(name);
    // A JSON null counts as absent, so present is false for it as for a missing name.
    const bool has = it != body.end() && !it->is_null();
    if (present)
        *present = has;
    if (!has || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::int64_t> integerField(const json &body, const char *name, bool *present)
{
    const auto it = body.find(name);
    const bool has = it != body.end() && !it->is_null();
    if (present)
        *present = has;
    if (!has || !(it->is_number_integer() || it->is_number_unsigned()))
        return std::nullopt;
    // An unsigned value above INT64_MAX, such as 2^63, gives nullopt with present still true,
    // rather than wrapping to a negative.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    return it->get<std::int64_t>();
}

std::string uploadPrefix(const std::string &userId)
{
    return "uploads/" + userId + "/";
}

bool ownsKey(const std::string &userId, const std::string &key)
{
    const auto prefix = uploadPrefix(userId);
    // The key must be longer than the prefix, so the folder "uploads/<uid>/" itself is not owned;
    // the store's own key rules apply on top.
    return key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 && StorageService::isValidKey(key);
}

std::string objectKeyOf(const std::string &storedKey)
{
    std::string key = storedKey;
    const auto at = key.find("uploads/");
    // Only an "uploads/" after position 0 trims the front: "velmora/uploads/u/a" becomes
    // "uploads/u/a", while a key already starting with it is kept.
    if (at != std::string::npos && at > 0)
        key.erase(0, at);
    while (!key.empty() && key.front() == '/')
        key.erase(0, 1);
    return key;
}

std::vector<std::string> splitKeys(const std::string &joined)
{
    std::vector<std::string> keys;
    std::size_t pos = 0;
    // The <= lets the segment after the last comma be read; "a, ,b," yields ["a", "b"] and ""
    // yields none.
    while (pos <= joined.size()) {
        auto comma = joined.find(',', pos);
        if (comma == std::string::npos)
            comma = joined.size();
        auto part = joined.substr(pos, comma - pos);
        const auto first = part.find_first_not_of(" \t\r\n");
        const auto last = part.find_last_not_of(" \t\r\n");
        if (first != std::string::npos)
            keys.push_back(part.substr(first, last - first + 1));
        pos = comma + 1;
    }
    return keys;
}

std::string signedStorageUrl(Server &server, const std::string &signedPath, const std::string &bucket, const std::string &key)
{
    // signedPath: "/object/<kind>/<bucket>/<key>?token=<jwt>"
    const auto query = signedPath.find("?token=");
    // route is the path up to and including the '/' before the bucket's first occurrence:
    // "/object/sign/velmora/x?token=t" gives "/object/sign/".
    const auto route = signedPath.substr(0, signedPath.find('/' + bucket + '/') + 1);
    std::string encoded;
    std::size_t pos = 0;
    while (pos <= key.size()) {
        auto slash = key.find('/', pos);
        if (slash == std::string::npos)
            slash = key.size();
        // A '/' goes before every segment but the first, so the key's slashes survive while each
        // segment is encoded.
        if (!encoded.empty() || pos > 0)
            encoded += '/';
        encoded += percentEncode(key.substr(pos, slash - pos));
        pos = slash + 1;
    }
    // The token query is copied unchanged from signedPath.
    return server.url() + "/storage/v1" + route + bucket + '/' + encoded + signedPath.substr(query);
}

std::string timestampNow(Server &server)
{
    return timestampAfter(server, 0);
}

std::string timestampAfter(Server &server, std::int64_t seconds)
{
    // Milliseconds of the server clock plus the offset, with seconds scaled by 1000 before adding.
    const auto millis = server.clock().nowMillis() + seconds * 1000;
    return formatColumnTimestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(millis)));
}

std::optional<OwnedDevice> ownedDevice(SQLite::Database &db, const std::string &userId, const std::string &deviceRowId)
{
    const auto id = normaliseUuid(deviceRowId);
    // A row id that does not normalise as a UUID matches nothing, so the query is skipped.
    if (!id)
        return std::nullopt;
    SQLite::Statement q(db, "SELECT id, name FROM devices WHERE id = ? AND user_id = ?");
    q.bind(1, *id);
    q.bind(2, userId);
    // No row for this id and user covers both a missing device and another user's; each gives
    // nullopt.
    if (!q.executeStep())
        return std::nullopt;
    return OwnedDevice{q.getColumn(0).getString(), q.getColumn(1).getString()};
}

bool ownsHardwareId(SQLite::Database &db, const std::string &userId, const std::string &hardwareId)
{
    SQLite::Statement q(db, "SELECT 1 FROM devices WHERE device_id = ? AND user_id = ?");
    q.bind(1, hardwareId);
    q.bind(2, userId);
    // True when any row matches.
    return q.executeStep();
}

} // namespace velmora::server::transfers
