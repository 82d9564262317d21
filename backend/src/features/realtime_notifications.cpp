// The notification rows of the receiving devices: published on the realtime
// endpoint (each account sees the rows of its own devices only), and the two
// RPCs of the polling road, `get_unseen_notifications` and
// `mark_notifications_seen`, both limited to the caller's own devices.
// The rows themselves are written by the `notifications` function.

#include "realtime/realtime_service.h"
#include "db/sql_values.h"
#include "server/server.h"

#include <SQLiteCpp/Statement.h>

namespace velmora::server {

using json = nlohmann::json;

namespace {

const std::string &signedInUser(const Caller &caller, const char *function)
{
    if (caller.role != "authenticated" || !caller.userId)
        throw RestFailure(401, "42501", std::string("permission denied for function ") + function);
    return *caller.userId;
}

json unseenNotifications(SQLite::Database &db, const Caller &caller, const json &params)
{
    const auto &uid = signedInUser(caller, "get_unseen_notifications");
    const auto it = params.find("p_device_id");
    if (it == params.end() || !it->is_string())
        throw RestFailure(400, "22P02", "p_device_id must be a device row id");
    const auto device = normaliseUuid(it->get<std::string>());
    if (!device)
        throw RestFailure(400, "22P02", "invalid input syntax for type uuid: \"" + it->get<std::string>() + "\"");
    // Rows of a device of another account are never answered: the owner of
    // the row must be the caller, and so must the owner of the device.
    SQLite::Statement q(db, "SELECT n.id, n.title, n.body, n.data, n.device_id, n.transfer_id, n.created_at FROM realtime_notifications n "
                            "JOIN devices d ON d.id = n.device_id AND d.user_id = :uid "
                            "WHERE n.device_id = :device AND n.user_id = :uid AND NOT n.seen ORDER BY n.created_at, n.rowid");
    q.bind(":uid", uid);
    q.bind(":device", *device);
    json rows = json::array();
    while (q.executeStep()) {
        json row = json::object();
        row["id"] = q.getColumn(0).getString();
        row["title"] = jsonFromColumn(q.getColumn(1), ColumnType::Text);
        row["body"] = jsonFromColumn(q.getColumn(2), ColumnType::Text);
        row["data"] = jsonFromColumn(q.getColumn(3), ColumnType::Json);
        row["device_id"] = q.getColumn(4).getString();
        row["transfer_id"] = jsonFromColumn(q.getColumn(5), ColumnType::Uuid);
        row["created_at"] = jsonFromColumn(q.getColumn(6), ColumnType::Timestamp);
        rows.push_back(std::move(row));
    }
    return rows;
}

json markNotificationsSeen(SQLite::Database &db, const Caller &caller, const json &params)
{
    const auto &uid = signedInUser(caller, "mark_notifications_seen");
    const auto it = params.find("p_notification_ids");
    if (it == params.end() || !it->is_array())
        throw RestFailure(400, "22P02", "p_notification_ids must be a list of notification ids");
    SQLite::Statement up(db, "UPDATE realtime_notifications SET seen = 1 WHERE id = :id AND user_id = :uid AND NOT seen "
                             "AND device_id IN (SELECT id FROM devices WHERE user_id = :uid)");
    for (const auto &value : *it) {
        const auto id = value.is_string() ? normaliseUuid(value.get<std::string>()) : std::nullopt;
        if (!id)
            throw RestFailure(400, "22P02", "invalid input syntax for type uuid: " + value.dump());
    }
    for (const auto &value : *it) {
        up.reset();
        up.bind(":id", *normaliseUuid(value.get<std::string>()));
        up.bind(":uid", uid);
        up.exec();
    }
    return rpcVoid();
}

} // namespace

void install_realtime_notifications(Server &server)
{
    server.realtime().publishTable({"realtime_notifications", "user_id = :uid", false, "SELECT user_id FROM realtime_notifications"});
    RestEngine &rest = server.rest();
    rest.registerRpc("get_unseen_notifications", unseenNotifications, {{"p_device_id"}});
    rest.registerRpc("mark_notifications_seen", markNotificationsSeen, {{"p_notification_ids"}});
}

} // namespace velmora::server
