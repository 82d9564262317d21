// The devices of each account (`devices`), the account's device list (RPC
// `dud`) and the change of one device's settings (RPC `dud_update_device`).
// A caller sees and changes only the rows of its own account; `user_id`
// always comes from the token. Registering a device needs the second factor
// (aal2) once the account has a verified authenticator.

#include "server/server.h"

#include "db/sql_values.h"

#include <SQLiteCpp/Statement.h>

#include <array>
#include <utility>

namespace velmora::server {

using json = nlohmann::json;

namespace {

// Row rule for select, update and delete: a row is visible or changeable only when its user_id
// equals the bound :uid.
constexpr const char *kOwnRow = "user_id = :uid";
// Without a verified authenticator one factor is enough; with one, only a
// session that passed it (aal2) may add a device.
constexpr const char *kInsertRule =
    "user_id = :uid AND (:aal = 'aal2' OR NOT EXISTS (SELECT 1 FROM auth_mfa_factors f "
    "WHERE f.user_id = :uid AND f.factor_type = 'totp' AND f.status = 'verified'))";

// Order matters: selectList emits these names in this order and accountDevices reads result column
// i as kColumns[i], so a new column needs its entry here, its type and a raised count.
const std::array<std::pair<const char *, ColumnType>, 18> kColumns = {{
    {"id", ColumnType::Uuid},
    {"user_id", ColumnType::Uuid},
    {"device_id", ColumnType::Text},
    {"name", ColumnType::Text},
    {"short_name", ColumnType::Text},
    {"icon", ColumnType::Text},
    {"color", ColumnType::Text},
    {"platform", ColumnType::Text},
    {"device_fingerprint", ColumnType::Text},
    {"device_model", ColumnType::Text},
    {"device_brand", ColumnType::Text},
    {"device_name", ColumnType::Text},
    {"system_version", ColumnType::Text},
    {"is_online", ColumnType::Boolean},
    {"push_enabled", ColumnType::Boolean},
    {"fcm_token", ColumnType::Text},
    {"created_at", ColumnType::Timestamp},
    {"updated_at", ColumnType::Timestamp},
}};

// Joins the column names with ", ", giving "id, user_id, device_id, ..., updated_at" for the
// SELECT.
std::string selectList()
{
    std::string out;
    for (const auto &[name, type] : kColumns)
        out += (out.empty() ? "" : ", ") + std::string(name);
    return out;
}

// Both RPCs need a signed-in caller: without a user id the call fails with 401, naming the
// function in the message.
const std::string &callerId(const Caller &caller, const char *function)
{
    if (!caller.userId)
        throw RestFailure(401, "42501", std::string("permission denied for function ") + function);
    return *caller.userId;
}

// The account's devices, newest first (rows without a time last).
json accountDevices(SQLite::Database &db, const Caller &caller)
{
    const std::string &uid = callerId(caller, "dud");
    // "created_at IS NULL" is 0 for rows with a time, so they sort first; among equal times the
    // later-inserted row (higher rowid) comes first.
    SQLite::Statement q(db, "SELECT " + selectList() + " FROM devices WHERE user_id = ? ORDER BY created_at IS NULL, created_at DESC, rowid DESC");
    q.bind(1, uid);
    json devices = json::array();
    while (q.executeStep()) {
        json row = json::object();
        for (std::size_t i = 0; i < kColumns.size(); ++i)
            row[kColumns[i].first] = jsonFromColumn(q.getColumn(static_cast<int>(i)), kColumns[i].second);
        devices.push_back(std::move(row));
    }
    // An account without devices answers {"devices": []}, not an error.
    return {{"devices", std::move(devices)}};
}

// A text parameter that may be missing or null (= leave the column alone).
std::optional<std::string> optionalText(const json &params, const char *name)
{
    const auto it = params.find(name);
    // Missing and null both yield nullopt; any other non-string value, such as a number, is
    // refused with 400.
    if (it == params.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw RestFailure(400, "22023", std::string(name) + " must be text or null");
    return it->get<std::string>();
}

void bindOptional(SQLite::Statement &q, const char *name, const std::optional<std::string> &value)
{
    // An unbound value leaves the parameter NULL, so the COALESCE in the UPDATE keeps the column's
    // current value.
    if (value)
        q.bind(name, *value);
    else
        q.bind(name);
}

json updateDevice(Server &server, SQLite::Database &db, const Caller &caller, const json &params)
{
    const std::string &uid = callerId(caller, "dud_update_device");
    if (!params.is_object())
        throw RestFailure(400, "22023", "parameters must be an object");
    const auto rawId = optionalText(params, "p_device_id");
    // Because optionalText maps null to nullopt, a null p_device_id is reported as missing.
    if (!rawId)
        throw RestFailure(400, "22023", "p_device_id is required");
    // The normalised id, not the raw text, is bound to the query and echoed back in device_id.
    const auto id = normaliseUuid(*rawId);
    if (!id)
        throw RestFailure(400, "22P02", "invalid input syntax for type uuid: \"" + *rawId + "\"");

    std::optional<bool> push;
    // p_push_enabled is three-way: absent or null leaves push_enabled alone, true and false store
    // 1 and 0.
    if (const auto it = params.find("p_push_enabled"); it != params.end() && !it->is_null()) {
        if (!it->is_boolean())
            throw RestFailure(400, "22023", "p_push_enabled must be a boolean or null");
        push = it->get<bool>();
    }

    // updated_at is set on every matched row, even when every other parameter is null, and the
    // user_id condition keeps another account's device out of reach.
    SQLite::Statement q(db,
                        "UPDATE devices SET name = COALESCE(:name, name), short_name = COALESCE(:short_name, short_name), "
                        "icon = COALESCE(:icon, icon), color = COALESCE(:color, color), "
                        "push_enabled = COALESCE(:push, push_enabled), updated_at = :now "
                        "WHERE id = :id AND user_id = :uid");
    bindOptional(q, ":name", optionalText(params, "p_name"));
    bindOptional(q, ":short_name", optionalText(params, "p_short_name"));
    bindOptional(q, ":icon", optionalText(params, "p_icon"));
    bindOptional(q, ":color", optionalText(params, "p_color"));
    if (push)
        q.bind(":push", *push ? 1 : 0);
    else
        q.bind(":push");
    // The server clock's milliseconds become a time_point so the stored text matches the other
    // timestamp columns' format.
    q.bind(":now", formatColumnTimestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(server.clock().nowMillis()))));
    q.bind(":id", *id);
    q.bind(":uid", uid);
    // exec answers the count of changed rows; 0 means no device of this account has that id,
    // reported as success false instead of an HTTP error.
    if (q.exec() == 0)
        return {{"success", false}, {"error", "Device not found"}};
    return {{"success", true}, {"device_id", *id}};
}

} // namespace

void install_devices(Server &server)
{
    RestEngine &rest = server.rest();
    RowRule rule;
    rule.select = kOwnRow;
    rule.insert = kInsertRule;
    rule.update = kOwnRow;
    rule.remove = kOwnRow;
    rest.registerTable({"devices", rule, {"user_id"}});
    // dud takes no parameters and is registered read-only, since it only runs a SELECT.
    rest.registerRpc("dud", [](SQLite::Database &db, const Caller &caller, const json &) { return accountDevices(db, caller); },
                     std::vector<std::string>{}, RpcAccess::ReadOnly);
    // The lambda captures the server by reference, so the server must outlive the registered RPC;
    // the list names every parameter updateDevice reads.
    rest.registerRpc("dud_update_device",
                     [&server](SQLite::Database &db, const Caller &caller, const json &params) { return updateDevice(server, db, caller, params); },
                     {{"p_device_id", "p_push_enabled", "p_name", "p_short_name", "p_icon", "p_color"}});
}

} // namespace velmora::server
