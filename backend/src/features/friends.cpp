// Friend relations (`friends`), the look-up of an account by its exact
// address (`user_lookup`) and the friends summary of the caller (RPC `fud`).
//
// A caller sees and changes only the relations it is part of; a new relation
// is always a pending request sent by the caller; only the addressee accepts
// (a trigger of the schema holds that for updates, whoever sends them).
// `user_lookup` answers a read only when it names one address, and only so
// many per account and per client address (429 beyond them): it tells
// whether an address has an account. The address is read as sign-in reads
// it (normalized, then the account it names), so the row found is the
// account that address signs in to.

#include "server/server.h"

#include "auth/address_text.h"
#include "rest/sql_values.h"

#include <SQLiteCpp/Statement.h>

namespace velmora::server {

using json = nlohmann::json;

namespace {

constexpr const char *kEitherSide = "requester_id = :uid OR addressee_id = :uid";
constexpr const char *kNewRequest = "requester_id = :uid AND addressee_id <> :uid AND status = 'pending' AND accepted_at IS NULL";

json textOrNull(SQLite::Statement &q, int column)
{
    return q.isColumnNull(column) ? json() : json(q.getColumn(column).getString());
}

json timestampOrNull(SQLite::Statement &q, int column)
{
    return jsonFromColumn(q.getColumn(column), ColumnType::Timestamp);
}

// The other user's profile columns, joined as p (users) and a (auth_users).
constexpr const char *kProfile = "a.email, p.first_name, p.last_name, p.is_online";

// The requests of one direction: `mine` is the column holding the caller,
// `other` the one holding the other user; keys prefixed with `prefix`.
json requests(SQLite::Database &db, const std::string &uid, const std::string &mine, const std::string &other, const std::string &prefix)
{
    SQLite::Statement q(db, "SELECT f.id, f." + other + ", " + kProfile + ", f.created_at FROM friends f "
                            "JOIN auth_users a ON a.id = f." + other + " LEFT JOIN users p ON p.id = a.id "
                            "WHERE f." + mine + " = ? AND f.status = 'pending' ORDER BY f.created_at DESC, f.rowid DESC");
    q.bind(1, uid);
    json out = json::array();
    while (q.executeStep()) {
        out.push_back({
            {"id", q.getColumn(0).getString()},
            {prefix + "_id", q.getColumn(1).getString()},
            {prefix + "_email", textOrNull(q, 2)},
            {prefix + "_first_name", textOrNull(q, 3)},
            {prefix + "_last_name", textOrNull(q, 4)},
            {prefix + "_avatar_url", nullptr},
            {prefix + "_color", nullptr},
            {"created_at", timestampOrNull(q, 6)},
        });
    }
    return out;
}

json friendsSummary(SQLite::Database &db, const Caller &caller)
{
    if (!caller.userId)
        throw RestFailure(401, "42501", "permission denied for function fud");
    const std::string &uid = *caller.userId;
    SQLite::Statement q(db, std::string("SELECT a.id, ") + kProfile + " FROM friends f "
                            "JOIN auth_users a ON a.id = CASE WHEN f.requester_id = ? THEN f.addressee_id ELSE f.requester_id END "
                            "LEFT JOIN users p ON p.id = a.id "
                            "WHERE (f.requester_id = ? OR f.addressee_id = ?) AND f.status = 'accepted' "
                            "ORDER BY f.accepted_at DESC, f.rowid DESC");
    q.bind(1, uid);
    q.bind(2, uid);
    q.bind(3, uid);
    json friends = json::array();
    while (q.executeStep()) {
        friends.push_back({
            {"id", q.getColumn(0).getString()},
            {"email", textOrNull(q, 1)},
            {"first_name", textOrNull(q, 2)},
            {"last_name", textOrNull(q, 3)},
            {"avatar_url", nullptr},
            {"color", nullptr},
            {"is_online", q.isColumnNull(4) ? json() : json(q.getColumn(4).getInt() != 0)},
            {"last_seen", nullptr},
        });
    }
    return {
        {"friends", std::move(friends)},
        {"pending_requests", requests(db, uid, "addressee_id", "requester_id", "sender")},
        {"sent_requests", requests(db, uid, "requester_id", "addressee_id", "recipient")},
    };
}

} // namespace

void install_friends(Server &server)
{
    RestEngine &rest = server.rest();

    RowRule relations;
    relations.select = kEitherSide;
    relations.insert = kNewRequest;
    relations.update = kEitherSide;
    relations.remove = kEitherSide;
    rest.registerTable({"friends", relations, {"requester_id"}});

    TableSpec lookup{"user_lookup", {}, {}};
    lookup.rule.select = ":uid IS NOT NULL";
    lookup.rule.lookupKeys = {"email"};
    lookup.beforeRead = [&server](const RestRequest &request) {
        const std::string account = request.caller.userId ? "account:" + *request.caller.userId : std::string();
        const auto verdict = server.rateLimiter().attempt(RateKind::Lookup, account, request.remoteAddress);
        if (!verdict.allowed)
            throw RestFailure(429, rateLimitCode(RateKind::Lookup), rateLimitMessage(RateKind::Lookup, verdict));
    };
    lookup.lookupValue = [](SQLite::Database &db, const std::string &, const std::string &value) {
        const auto address = normalizedAddress(value);
        const auto id = accountWithAddress(db, address);
        if (!id)
            return address;   // no account has it: the read finds none
        SQLite::Statement q(db, "SELECT email FROM auth_users WHERE id = ?");
        q.bind(1, *id);
        return q.executeStep() ? q.getColumn(0).getString() : address;
    };
    rest.registerTable(lookup);

    rest.registerRpc("fud", [](SQLite::Database &db, const Caller &caller, const json &) { return friendsSummary(db, caller); },
                     std::vector<std::string>{}, RpcAccess::ReadOnly);
}

} // namespace velmora::server
