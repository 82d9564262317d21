// Support tickets (`support_tickets`) and their conversation with the staff
// (`support_ticket_replies`), the public bucket `support-attachments`, the
// four RPCs the client reads, and the staff's overview RPC.
//
// A user sees only their own tickets and the replies of those tickets (over
// REST, RPC and realtime alike). A new ticket is always "open" with priority
// "medium", and a user's reply is never a staff reply, whatever the body
// says; neither can be changed or deleted by its user. Staff replies and
// status changes come from the operator command (service_role). A closed
// ticket is read-only: its user can no longer add replies to it.

#include "realtime/realtime_service.h"
#include "db/sql_values.h"
#include "server/server.h"
#include "storage/storage_service.h"

#include <SQLiteCpp/Statement.h>

namespace velmora::server {

using json = nlohmann::json;

namespace {

constexpr const char *kOwnTicketReplies = "ticket_id IN (SELECT id FROM support_tickets WHERE user_id = :uid)";
// Checked against the one row being written: a look-up of its ticket, not
// a list of all the caller's tickets built for each write.
constexpr const char *kOwnOpenTicketReplies = "EXISTS (SELECT 1 FROM support_tickets t WHERE t.id = ticket_id AND t.user_id = :uid AND t.status <> 'closed')";

const std::string &signedInUser(const Caller &caller, const char *function)
{
    if (caller.role != "authenticated" || !caller.userId)
        throw RestFailure(401, "42501", std::string("permission denied for function ") + function);
    return *caller.userId;
}

// The ticket named by `p_ticket_id` when it is one of the caller's own;
// nothing for another user's ticket, an unknown id or one that is no uuid.
std::optional<std::string> ownTicket(SQLite::Database &db, const std::string &uid, const json &params)
{
    const auto it = params.find("p_ticket_id");
    if (it == params.end() || !it->is_string())
        return std::nullopt;
    const auto id = normaliseUuid(it->get<std::string>());
    if (!id)
        return std::nullopt;
    SQLite::Statement q(db, "SELECT 1 FROM support_tickets WHERE id = ? AND user_id = ?");
    q.bind(1, *id);
    q.bind(2, uid);
    return q.executeStep() ? id : std::nullopt;
}

// Staff replies of `ticket` that `uid` has not marked read.
constexpr const char *kUnreadStaffReplies =
    "SELECT count(*) FROM support_ticket_replies r WHERE r.ticket_id = :ticket AND r.is_admin "
    "AND NOT EXISTS (SELECT 1 FROM support_reply_reads m WHERE m.reply_id = r.id AND m.user_id = :uid)";

int unreadStaffReplies(SQLite::Database &db, const std::string &ticket, const std::string &uid)
{
    SQLite::Statement q(db, kUnreadStaffReplies);
    q.bind(":ticket", ticket);
    q.bind(":uid", uid);
    q.executeStep();
    return q.getColumn(0).getInt();
}

json userTickets(SQLite::Database &db, const Caller &caller, const json &params)
{
    const auto &uid = signedInUser(caller, "get_user_support_tickets");
    const auto it = params.find("p_user_id");
    if (it == params.end() || !it->is_string() || normaliseUuid(it->get<std::string>()) != normaliseUuid(uid))
        throw RestFailure(403, "42501", "permission denied: tickets of another user");
    SQLite::Statement q(db, "SELECT id, subject, description, priority, category, status, attached_files, created_at, updated_at, resolved_at "
                            "FROM support_tickets WHERE user_id = ? ORDER BY created_at DESC, rowid DESC");
    q.bind(1, uid);
    json rows = json::array();
    while (q.executeStep()) {
        rows.push_back({{"ticket_id", q.getColumn(0).getString()},
                        {"subject", q.getColumn(1).getString()},
                        {"description", q.getColumn(2).getString()},
                        {"priority", q.getColumn(3).getString()},
                        {"category", q.getColumn(4).getString()},
                        {"status", q.getColumn(5).getString()},
                        {"attached_files", jsonFromColumn(q.getColumn(6), ColumnType::Json)},
                        {"created_at", jsonFromColumn(q.getColumn(7), ColumnType::Timestamp)},
                        {"updated_at", jsonFromColumn(q.getColumn(8), ColumnType::Timestamp)},
                        {"resolved_at", jsonFromColumn(q.getColumn(9), ColumnType::Timestamp)}});
    }
    return rows;
}

json unreadCount(SQLite::Database &db, const Caller &caller, const json &params)
{
    const auto &uid = signedInUser(caller, "get_unread_admin_replies_count");
    const auto ticket = ownTicket(db, uid, params);
    return ticket ? unreadStaffReplies(db, *ticket, uid) : 0;
}

json markViewed(SQLite::Database &db, const Caller &caller, const json &params, const std::string &now)
{
    const auto &uid = signedInUser(caller, "mark_ticket_as_viewed");
    const auto ticket = ownTicket(db, uid, params);
    if (!ticket)
        throw RestFailure(404, "P0002", "ticket not found");
    SQLite::Statement mark(db, "INSERT OR IGNORE INTO support_reply_reads (reply_id, user_id, read_at) "
                               "SELECT id, :uid, :now FROM support_ticket_replies WHERE ticket_id = :ticket AND is_admin");
    mark.bind(":uid", uid);
    mark.bind(":now", now);
    mark.bind(":ticket", *ticket);
    mark.exec();
    return rpcVoid();
}

json ticketReplies(SQLite::Database &db, const Caller &caller, const json &params)
{
    const auto &uid = signedInUser(caller, "get_ticket_replies");
    const auto ticket = ownTicket(db, uid, params);
    json rows = json::array();
    if (!ticket)
        return rows;
    SQLite::Statement q(db, "SELECT r.id, r.ticket_id, r.user_id, r.message, r.is_admin, r.created_at, r.updated_at, "
                            "CASE WHEN r.is_admin THEN '' ELSE coalesce(a.email, '') END, "
                            "CASE WHEN r.is_admin THEN r.user_name "
                            "     ELSE nullif(trim(coalesce(p.first_name, '') || ' ' || coalesce(p.last_name, '')), '') END, "
                            "r.attached_files "
                            "FROM support_ticket_replies r LEFT JOIN auth_users a ON a.id = r.user_id LEFT JOIN users p ON p.id = r.user_id "
                            "WHERE r.ticket_id = ? ORDER BY r.created_at, r.rowid");
    q.bind(1, *ticket);
    while (q.executeStep()) {
        rows.push_back({{"id", q.getColumn(0).getString()},
                        {"ticket_id", q.getColumn(1).getString()},
                        {"user_id", jsonFromColumn(q.getColumn(2), ColumnType::Uuid)},
                        {"message", q.getColumn(3).getString()},
                        {"is_admin", q.getColumn(4).getInt() != 0},
                        {"created_at", jsonFromColumn(q.getColumn(5), ColumnType::Timestamp)},
                        {"updated_at", jsonFromColumn(q.getColumn(6), ColumnType::Timestamp)},
                        {"user_email", q.getColumn(7).getString()},
                        {"user_name", jsonFromColumn(q.getColumn(8), ColumnType::Text)},
                        {"attached_files", jsonFromColumn(q.getColumn(9), ColumnType::Json)}});
    }
    return rows;
}

// The staff's overview: every ticket (or those of one status), newest
// first, with its owner's address, its replies and the owner's unread count.
json staffTickets(SQLite::Database &db, const Caller &caller, const json &params)
{
    if (caller.role != "service_role")
        throw RestFailure(caller.userId ? 403 : 401, "42501", "permission denied for function support_staff_tickets");
    std::string sql = "SELECT t.id, t.status, t.priority, t.category, t.subject, a.email, t.created_at, "
                      "(SELECT count(*) FROM support_ticket_replies r WHERE r.ticket_id = t.id), t.user_id "
                      "FROM support_tickets t LEFT JOIN auth_users a ON a.id = t.user_id";
    const auto status = params.find("p_status");
    const bool filtered = status != params.end() && status->is_string();
    if (filtered)
        sql += " WHERE t.status = :status";
    sql += " ORDER BY t.created_at DESC, t.rowid DESC";
    SQLite::Statement q(db, sql);
    if (filtered)
        q.bind(":status", status->get<std::string>());
    json rows = json::array();
    while (q.executeStep()) {
        rows.push_back({{"id", q.getColumn(0).getString()},
                        {"status", q.getColumn(1).getString()},
                        {"priority", q.getColumn(2).getString()},
                        {"category", q.getColumn(3).getString()},
                        {"subject", q.getColumn(4).getString()},
                        {"user_email", q.getColumn(5).getString()},
                        {"created_at", jsonFromColumn(q.getColumn(6), ColumnType::Timestamp)},
                        {"reply_count", q.getColumn(7).getInt()},
                        {"unread_by_user", unreadStaffReplies(db, q.getColumn(0).getString(), q.getColumn(8).getString())}});
    }
    return rows;
}

} // namespace

void install_support(Server &server)
{
    RestEngine &rest = server.rest();

    TableSpec tickets{"support_tickets", {}, {"user_id"}};
    tickets.rule.select = "user_id = :uid";
    tickets.rule.insert = "user_id = :uid";
    tickets.insertValues = {{"status", "open"}, {"priority", "medium"}, {"resolved_at", nullptr}};
    rest.registerTable(tickets);

    TableSpec replies{"support_ticket_replies", {}, {"user_id"}};
    replies.rule.select = kOwnTicketReplies;
    replies.rule.insert = std::string("user_id = :uid AND ") + kOwnOpenTicketReplies;
    replies.insertValues = {{"is_admin", false}, {"user_name", nullptr}};
    rest.registerTable(replies);

    // Only the ticket's owner receives its replies.
    server.realtime().publishTable({"support_ticket_replies", kOwnTicketReplies, false,
                                    "SELECT t.user_id FROM support_tickets t JOIN support_ticket_replies r ON t.id = r.ticket_id"});

    rest.registerRpc("get_user_support_tickets", userTickets, {{"p_user_id"}});
    rest.registerRpc("get_unread_admin_replies_count", unreadCount, {{"p_ticket_id"}});
    rest.registerRpc(
        "mark_ticket_as_viewed",
        [&server](SQLite::Database &db, const Caller &caller, const json &params) {
            const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(server.clock().nowMillis()));
            return markViewed(db, caller, params, formatColumnTimestamp(now));
        },
        {{"p_ticket_id"}});
    rest.registerRpc("get_ticket_replies", ticketReplies, {{"p_ticket_id"}});
    rest.registerRpc("support_staff_tickets", staffTickets);

    server.storage().createBucket("support-attachments", true);
    server.storage().setPolicy("support-attachments", publicReadOwnFolderPolicy(), ListScope::OwnFolder);
    server.storage().setAccountQuota("support-attachments");
}

} // namespace velmora::server
