/*
 * Routes each /auth/v1 request by path and method to one handler function, and turns any
 * AuthFailure a handler throws into an error body, either OAuth-style or in the shape the request
 * asked for. The helpers for features each open an AuthTxn on an empty request, so each one holds
 * the database lock from its start until it returns. createUser writes the user row and its email
 * identity in one transaction.
 */
#include "auth/auth_service.h"
#include "auth/recovery_page.h"

#include "core/address_text.h"
#include "auth/auth_handlers.h"
#include "core/crypto.h"
#include "server/server.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <regex>

namespace velmora::server {

using namespace authn;

AuthService::AuthService(Server &server) : server_(server) {}

// There are two body shapes. The modern one is {code, message}. The older one is {code: status,
// error_code, msg}, plus a fresh error_id for any status of 500 or more. Keys of `extra` are
// copied in last, so they overwrite same-named keys of either shape.
HttpResponse AuthService::error(const HttpRequest &req, int status, const std::string &code, const std::string &message, const json &extra) const
{
    json body;
    if (modernErrors(req)) {
        body = {{"code", code}, {"message", message}};
    } else {
        body = {{"code", status}, {"error_code", code}, {"msg", message}};
        if (status >= 500)
            body["error_id"] = newUuid();
    }
    for (auto it = extra.begin(); it != extra.end(); ++it)
        body[it.key()] = it.value();
    auto res = HttpResponse::json(status, body);
    if (!code.empty())
        res.setHeader("x-sb-error-code", code);
    return res;
}

// ---------------------------------------------------------------- dispatch

HttpResponse AuthService::handle(HttpRequest &req)
{
    // Routes below are matched relative to /auth/v1: "/auth/v1/token" gives "/token". The recovery
    // page alone is compared against the full req.path.
    const std::string path = req.path.substr(std::string_view("/auth/v1").size());
    const auto &m = req.method;
    HttpResponse res;
    try {
        if (path == "/.well-known/jwks.json" && m == "GET")
            res = HttpResponse::json(200, {{"keys", json::array()}});   // HS256 only: no public keys to publish
        else if (path == "/authorize" && m == "GET")
            res = authorize(server_, req);
        else if (path == "/callback" && m == "POST")
            res = callback(server_, req);
        else if (path == "/verify" && m == "GET")
            res = verifyLink(server_, req);
        else if (req.path == kRecoveryPagePath && m == "POST")
            res = submitRecoveryPassword(server_, req);
        else if (path == "/user" && m == "GET")
            res = getUser(server_, req);
        else if (path == "/logout" && m == "POST")
            res = logout(server_, req);
        else {
            // The body is parsed only here, so GET routes and the POST routes matched above never
            // have it read as JSON. A malformed POST body fails with 400 bad_json before any route
            // below is matched, even when the path is unknown.
            const json body = (m == "POST" || m == "PUT") ? parseBody(req) : json::object();
            // Compiled once. It matches "/factors/<id>", "/factors/<id>/challenge" and
            // "/factors/<id>/verify"; group 2 is empty for the bare id.
            static const std::regex factorPath(R"(^/factors/([^/]+)(/challenge|/verify)?$)");
            std::smatch fm;
            if (path == "/signup" && m == "POST")
                res = signup(server_, req, body);
            else if (path == "/token" && m == "POST") {
                // The grant type comes from the query string, not the body. A missing or unknown
                // grant answers 400.
                const auto grant = req.queryValue("grant_type");
                if (grant == "password")
                    res = passwordGrant(server_, req, body);
                else if (grant == "refresh_token")
                    res = refreshGrant(server_, req, body);
                else if (grant == "pkce")
                    res = pkceGrant(server_, req, body);
                else if (grant == "id_token")
                    res = idTokenGrant(server_, req, body);
                else
                    fail(400, "validation_failed", "unsupported_grant_type");
            } else if (path == "/user" && m == "PUT")
                res = updateUser(server_, req, body);
            else if (path == "/recover" && m == "POST")
                res = recover(server_, req, body);
            else if (path == "/resend" && m == "POST")
                res = resend(server_, req, body);
            else if (path == "/factors" && m == "POST")
                res = enrollFactor(server_, req, body);
            else if (path.size() <= 96 && std::regex_match(path, fm, factorPath)) {
                const auto id = fm[1].str();
                const auto action = fm[2].str();
                // For example, DELETE /factors/abc has an empty action and unenrolls; GET
                // /factors/abc/verify answers 405.
                if (action == "/challenge" && m == "POST")
                    res = challengeFactor(server_, req, id);
                else if (action == "/verify" && m == "POST")
                    res = verifyFactor(server_, req, id, body);
                else if (action.empty() && m == "DELETE")
                    res = unenrollFactor(server_, req, id);
                else
                    fail(405, "method_not_allowed", "Method not allowed");
            } else
                fail(404, "not_found", "Not found");
        }
    } catch (const AuthFailure &f) {
        // OAuth failures answer {error, error_description} and skip the shape choice and the
        // x-sb-error-code header of error().
        if (f.oauth)
            res = HttpResponse::json(f.status, {{"error", f.code}, {"error_description", f.message}});
        else
            res = error(req, f.status, f.code, f.message, f.extra);
    }
    // Set on every answer to a modern request, errors included.
    if (modernErrors(req))
        res.setHeader("X-Supabase-Api-Version", "2024-01-01");
    return res;
}

// ---------------------------------------------------------------- for features

std::optional<json> AuthService::user(const std::string &userId)
{
    // No request stands behind a feature call, so an empty HttpRequest fills the AuthTxn.
    HttpRequest none;
    AuthTxn t(server_, none);
    return t.userJson(userId);
}

std::optional<std::string> AuthService::userIdByEmail(const std::string &email)
{
    HttpRequest none;
    AuthTxn t(server_, none);
    // The lookup goes through the stored form, so any spelling of an address, or one that prints
    // alike, finds the account accountWithAddress picks.
    auto u = t.userByAddress(normalizedAddress(email));
    return u ? std::optional<std::string>(u->id) : std::nullopt;
}

json AuthService::userMetadata(const std::string &userId)
{
    auto u = user(userId);
    // Answers the metadata of the User object as userJson builds it.
    return u ? (*u)["user_metadata"] : json::object();
}

std::string AuthService::createUser(const std::string &email, const std::string &password, bool confirmed, const json &userMetadata)
{
    // The password is hashed before the AuthTxn takes the database lock, so the lock is not held
    // during the hash.
    const auto hash = hashPassword(password, server_.options().fastPasswordHashing);
    HttpRequest none;
    AuthTxn t(server_, none);
    // The user and its identity commit together. If an exception comes before commit(), the
    // SQLiteCpp Transaction rolls both back.
    SQLite::Transaction tx(t.db);
    const auto mail = normalizedAddress(email);
    const auto id = t.insertUser(mail, hash, confirmed, {{"provider", "email"}, {"providers", json::array({"email"})}}, userMetadata);
    // For the email provider, the identity's provider id is the user id itself.
    t.insertIdentity(id, "email", id, {{"sub", id}, {"email", mail}, {"email_verified", confirmed}, {"phone_verified", false}});
    tx.commit();
    return id;
}

bool AuthService::deleteUser(const std::string &userId)
{
    HttpRequest none;
    AuthTxn t(server_, none);
    SQLite::Statement q(t.db, "DELETE FROM auth_users WHERE id = ?");
    q.bind(1, userId);
    // True only when a row with that id existed and was removed.
    return q.exec() > 0;
}

bool AuthService::setEmail(const std::string &userId, const std::string &email)
{
    HttpRequest none;
    AuthTxn t(server_, none);
    // Takes effect at once: any pending new_email is dropped and the address counts as confirmed
    // now.
    SQLite::Statement q(t.db, "UPDATE auth_users SET email = ?, new_email = NULL, email_confirmed_at = ?, updated_at = ? WHERE id = ?");
    q.bind(1, normalizedAddress(email));
    q.bind(2, t.nowMs());
    q.bind(3, t.nowMs());
    q.bind(4, userId);
    return q.exec() > 0;
}

} // namespace velmora::server
