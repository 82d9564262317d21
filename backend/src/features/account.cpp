// The account's own profile row (`users`) and its summary (RPC `sud`): the
// profile columns and whether the account has a verified authenticator. The
// settings page saves the editable part (RPC `sud_update`: first and last
// name, country) and gets the summary back.

#include "server/server.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>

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

// Names are shown in a 50-character field; a country is one name of a list.
constexpr std::size_t kMaxNameLength = 50;
constexpr std::size_t kMaxCountryLength = 100;

std::size_t codePoints(const std::string &text)
{
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string profileText(const json &params, const char *name, std::size_t maxLength)
{
    const auto it = params.find(name);
    if (it == params.end() || !it->is_string())
        throw RestFailure(400, "22023", std::string(name) + " must be a text");
    const std::string text = it->get<std::string>();
    if (codePoints(text) > maxLength)
        throw RestFailure(400, "22001", std::string(name) + " is longer than " + std::to_string(maxLength) + " characters");
    return text;
}

json updateProfile(SQLite::Database &db, const Caller &caller, const json &params)
{
    if (!caller.userId)
        throw RestFailure(401, "42501", "permission denied for function sud_update");
    const std::string first = profileText(params, "p_first_name", kMaxNameLength);
    const std::string last = profileText(params, "p_last_name", kMaxNameLength);
    const std::string country = profileText(params, "p_country", kMaxCountryLength);
    SQLite::Statement up(db,
                         "INSERT INTO users (id, first_name, last_name, country) VALUES (?, ?, ?, ?) "
                         "ON CONFLICT(id) DO UPDATE SET first_name = excluded.first_name, last_name = excluded.last_name, "
                         "country = excluded.country, updated_at = now()");
    up.bind(1, *caller.userId);
    up.bind(2, first);
    up.bind(3, last);
    up.bind(4, country);
    up.exec();
    return accountSummary(db, caller);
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
                     std::vector<std::string>{}, RpcAccess::ReadOnly);
    // Only the caller's own row: the function takes no user id at all.
    rest.registerRpc("sud_update", updateProfile, std::vector<std::string>{"p_first_name", "p_last_name", "p_country"});
}

} // namespace velmora::server
