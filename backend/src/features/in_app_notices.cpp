// In-app notices (`in_app_notifications`, `in_app_notification_reads`): the
// caller's feed (RPC `nud`: the notices to the caller's account and to
// everyone, newest first, with the caller's read marks and unread count) and
// the caller's read mark (RPC `mark_notification_read`). The tables are not
// reachable over REST: the operator posts notices from the command line.

#include "features/in_app_notices.h"

#include "core/address_text.h"

#include "rest/rest_engine.h"
#include "db/sql_values.h"

#include <SQLiteCpp/Statement.h>

#include <stdexcept>

namespace velmora::server {

using json = nlohmann::json;

namespace {

const std::string &callerId(const Caller &caller, const char *function)
{
    if (!caller.userId)
        throw RestFailure(401, "42501", std::string("permission denied for function ") + function);
    return *caller.userId;
}

// A notice with no user_id is addressed to every account. Statements using this must bind :uid.
constexpr const char *kVisible = "(n.user_id IS NULL OR n.user_id = :uid)";

json feed(SQLite::Database &db, const Caller &caller)
{
    // Checks the caller first: an anonymous call is refused with 401 before any query runs.
    const std::string &uid = callerId(caller, "nud");
    SQLite::Statement q(db, std::string("SELECT n.id, n.title, n.message, n.icon, n.color, n.created_at, "
                                        "EXISTS (SELECT 1 FROM in_app_notification_reads r WHERE r.notification_id = n.id AND r.user_id = :uid) "
                                        "FROM in_app_notifications n WHERE ") +
                                kVisible + " ORDER BY n.created_at DESC, n.rowid DESC");
    // The single named :uid parameter serves both the read-mark subquery and the visibility
    // filter.
    q.bind(":uid", uid);
    json list = json::array();
    int unread = 0;
    // Each row's read flag comes from the EXISTS column, and unread is counted as the rows go by:
    // three visible notices with one marked give unread_count 2.
    while (q.executeStep()) {
        const bool read = q.getColumn(6).getInt() != 0;
        unread += read ? 0 : 1;
        list.push_back({{"id", q.getColumn(0).getString()},
                        {"title", q.getColumn(1).getString()},
                        {"message", q.getColumn(2).getString()},
                        {"icon", q.getColumn(3).getString()},
                        {"color", q.getColumn(4).getString()},
                        {"is_read", read},
                        {"created_at", jsonFromColumn(q.getColumn(5), ColumnType::Timestamp)}});
    }
    return {{"notifications", std::move(list)}, {"unread_count", unread}};
}

json markRead(SQLite::Database &db, const Caller &caller, const json &params)
{
    const std::string &uid = callerId(caller, "mark_notification_read");
    const auto it = params.find("p_notification_id");
    // A missing or non-string id is refused with 400 before any lookup.
    if (it == params.end() || !it->is_string())
        throw RestFailure(400, "22P02", "p_notification_id must be a text");
    const std::string id = it->get<std::string>();
    // Only a notice the caller can see may be marked; anything else is "not found".
    SQLite::Statement visible(db, std::string("SELECT 1 FROM in_app_notifications n WHERE n.id = :id AND ") + kVisible);
    visible.bind(":id", id);
    visible.bind(":uid", uid);
    if (!visible.executeStep())
        return {{"success", false}, {"error", "Notification not found"}};
    // OR IGNORE turns a conflict with an existing mark into a no-op, so marking the same notice
    // twice still answers success.
    SQLite::Statement mark(db, "INSERT OR IGNORE INTO in_app_notification_reads (notification_id, user_id) VALUES (?, ?)");
    mark.bind(1, id);
    mark.bind(2, uid);
    mark.exec();
    return {{"success", true}};
}

} // namespace

std::string postInAppNotice(Server &server, const std::optional<std::string> &email, const InAppNotice &notice)
{
    // The title is checked before the lock is taken, so a bad notice never touches the database.
    if (notice.title.empty())
        throw std::invalid_argument("a notice needs a title");
    auto lock = server.lockDatabase();
    auto &db = server.database();
    std::optional<std::string> userId;
    if (email) {
        // The address is normalized the way sign-in reads it before looking up the account.
        userId = accountWithAddress(db, normalizedAddress(*email));
        if (!userId)
            throw std::invalid_argument("no account with the e-mail address " + *email);
    }
    const std::string id = randomUuid();
    SQLite::Statement insert(db, "INSERT INTO in_app_notifications (id, user_id, title, message, icon, color, created_at) "
                                 "VALUES (?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, id);
    if (userId)
        insert.bind(2, *userId);
    else
        insert.bind(2);
    insert.bind(3, notice.title);
    insert.bind(4, notice.message);
    // An explicitly empty icon or color falls back to the same defaults InAppNotice starts with.
    insert.bind(5, notice.icon.empty() ? std::string("notifications") : notice.icon);
    insert.bind(6, notice.color.empty() ? std::string("#3B82F6") : notice.color);
    // The time comes from the server clock in milliseconds and is formatted as the column's
    // timestamp text, so it orders correctly against the other created_at values.
    insert.bind(7, formatColumnTimestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(server.clock().nowMillis()))));
    insert.exec();
    return id;
}

void install_in_app_notices(Server &server)
{
    RestEngine &rest = server.rest();
    // The feed takes no parameters and is registered read-only. The read mark names
    // p_notification_id as its one parameter.
    rest.registerRpc("nud", [](SQLite::Database &db, const Caller &caller, const json &) { return feed(db, caller); },
                     std::vector<std::string>{}, RpcAccess::ReadOnly);
    rest.registerRpc("mark_notification_read",
                     [](SQLite::Database &db, const Caller &caller, const json &params) { return markRead(db, caller, params); },
                     {{"p_notification_id"}});
}

} // namespace velmora::server
