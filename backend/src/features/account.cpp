// The account's own profile row (`users`) and its summary (RPC `sud`): the
// profile columns and whether the account has a verified authenticator.

#include "server/server.h"

#include <SQLiteCpp/Statement.h>

namespace velmora::server {

using json = nlohmann::json;

namespace {

json textOrNull(SQLite::Statement &q, int column)
{
    return q.isColumnNull(column) ? json() : json(q.getColumn(column).getString());
}

json accountSummary(SQLite::Database &db, const Caller &caller)
{
    if (!caller.userId)
        throw RestFailure(401, "42501", "permission denied for function sud");
    SQLite::Statement q(db,
                        "SELECT a.email, p.first_name, p.last_name, p.country, p.hear_about, "
                        "EXISTS (SELECT 1 FROM auth_mfa_factors f WHERE f.user_id = a.id AND f.factor_type = 'totp' AND f.status = 'verified') "
                        "FROM auth_users a LEFT JOIN users p ON p.id = a.id WHERE a.id = ?");
    q.bind(1, *caller.userId);
    if (!q.executeStep())
        throw RestFailure(404, "P0002", "no account for this user");
    return {
        {"user_data",
         {{"first_name", textOrNull(q, 1)},
          {"last_name", textOrNull(q, 2)},
          {"email", textOrNull(q, 0)},
          {"country", textOrNull(q, 3)},
          {"hear_about", textOrNull(q, 4)}}},
        {"security_data", {{"totp_enabled", q.getColumn(5).getInt() != 0}}},
    };
}

} // namespace

void install_account(Server &server)
{
    RestEngine &rest = server.rest();
    RowRule rule;
    rule.select = "id = :uid";
    rule.insert = "id = :uid";
    rule.update = "id = :uid";
    // No delete: the row goes with the account.
    rest.registerTable({"users", rule, {"id"}});
    rest.registerRpc("sud", [](SQLite::Database &db, const Caller &caller, const json &) { return accountSummary(db, caller); },
                     std::vector<std::string>{});
}

} // namespace velmora::server
