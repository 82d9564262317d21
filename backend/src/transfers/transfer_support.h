#pragma once

// Shared pieces of the transfer functions (features/transfers.cpp and
// features/transfer_uploads.cpp): request checks, error answers, object keys
// and the account's devices.

#include "server/server.h"

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::server::transfers {

// Objects of transfers live in this bucket; the key a transfer stores is
// "<bucket>/<key>", i.e. it begins "velmora/uploads/<user id>/".
inline constexpr const char *kBucket = "velmora";
// Parts of multipart uploads until they are joined: "<upload id>/<part>".
inline constexpr const char *kPartsBucket = "multipart-parts";

// The function's error answer: {"error": message}.
FunctionResponse failure(int status, const std::string &message);
FunctionResponse success(nlohmann::json body);

// Refusals every transfer function makes first: not a POST, no signed-in
// user, a body that is not a JSON object. nullopt when the request may go on.
std::optional<FunctionResponse> checkRequest(const FunctionRequest &request);

// Typed reads of body fields. Each answers nullopt when the field is absent,
// null or of another type; `present` tells a wrong type from an absent one.
std::optional<std::string> stringField(const nlohmann::json &body, const char *name, bool *present = nullptr);
std::optional<std::int64_t> integerField(const nlohmann::json &body, const char *name, bool *present = nullptr);

// "uploads/<uid>/" — the folder of the caller's uploads.
std::string uploadPrefix(const std::string &userId);
// A key the store accepts that lies inside the caller's upload folder.
bool ownsKey(const std::string &userId, const std::string &key);
// A stored transfer key ("velmora/uploads/..", "/uploads/..") as the key
// inside the bucket: everything before the first "uploads/" dropped, then
// leading slashes.
std::string objectKeyOf(const std::string &storedKey);
// Keys of a transfer's `r2_key` list (comma-separated), trimmed, empty ones dropped.
std::vector<std::string> splitKeys(const std::string &joined);

// Absolute addresses of the backend's own storage for a signed path that
// StorageService made (relative to /storage/v1); the key is percent-encoded
// segment by segment.
std::string signedStorageUrl(Server &server, const std::string &signedPath, const std::string &bucket, const std::string &key);

// The server clock as the timestamp text the schema stores.
std::string timestampNow(Server &server);
std::string timestampAfter(Server &server, std::int64_t seconds);

// A device of the caller's account by its `devices` row id; nullopt when
// there is no such row or it is another user's.
struct OwnedDevice {
    std::string id;
    std::string name;
};
std::optional<OwnedDevice> ownedDevice(SQLite::Database &db, const std::string &userId, const std::string &deviceRowId);
// Whether `hardwareId` is the `device_id` of one of the caller's devices.
bool ownsHardwareId(SQLite::Database &db, const std::string &userId, const std::string &hardwareId);

} // namespace velmora::server::transfers
