#include "auth/auth_service.h"
#include "auth/recovery_page.h"

#include "auth/crypto.h"
#include "auth/jwt.h"
#include "auth/totp.h"
#include "server/server.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <regex>

namespace velmora::server {

using json = nlohmann::json;

namespace {

// Thrown inside the handlers, turned into an error answer by handle().
struct AuthFailure {
    int status;
    std::string code;
    std::string message;
    json extra = json::object();
    bool oauth = false;   // {"error":..., "error_description":...}
};

[[noreturn]] void fail(int status, std::string code, std::string message, json extra = json::object())
{
    throw AuthFailure{status, std::move(code), std::move(message), std::move(extra)};
}

[[noreturn]] void failOAuth(std::string error, std::string description)
{
    throw AuthFailure{400, std::move(error), std::move(description), json::object(), true};
}

constexpr std::size_t kMinPasswordLength = 6;
constexpr int kMaxFactors = 10;
constexpr std::int64_t kUnverifiedFactorLifetimeMs = 300'000;

bool validEmail(const std::string &email)
{
    static const std::regex re(R"(^[^\s@"<>()\[\]\\,;:]+@[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)+$)");
    return email.size() <= 255 && std::regex_match(email, re);
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string str(const json &body, const char *key)
{
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json parseBody(const HttpRequest &req)
{
    if (req.body.empty())
        return json::object();
    auto j = json::parse(req.body, nullptr, false);
    if (j.is_discarded())
        fail(400, "bad_json", "Could not parse request body as JSON: invalid character");
    if (!j.is_object())
        fail(400, "bad_json", "Could not parse request body as JSON: expected an object");
    return j;
}

std::optional<std::int64_t> optInt(SQLite::Statement &q, int col)
{
    if (q.getColumn(col).isNull())
        return std::nullopt;
    return q.getColumn(col).getInt64();
}

bool modernErrors(const HttpRequest &req)
{
    static const std::regex date(R"(^\d{4}-\d{2}-\d{2}$)");
    const auto v = req.header("x-supabase-api-version");
    return std::regex_match(v, date) && v >= "2024-01-01";
}

// Loopback addresses by IP or as localhost, any port, http(s).
bool isLoopbackUrl(const std::string &url)
{
    static const std::regex re(R"(^https?://(localhost|127\.0\.0\.1|\[::1\])(:\d{1,5})?([/?#].*)?$)", std::regex::icase);
    return std::regex_match(url, re);
}

std::string originOf(const std::string &url)
{
    static const std::regex re(R"(^(https?://[^/?#]+))", std::regex::icase);
    std::smatch m;
    return std::regex_search(url, m, re) ? lower(m[1].str()) : std::string();
}

void validateChallenge(const std::string &challenge, std::string &method)
{
    if (challenge.empty() && method.empty())
        return;
    if (challenge.empty() || method.empty())
        fail(400, "validation_failed", "PKCE flow requires code_challenge_method and code_challenge");
    method = lower(method);
    if (method != "s256" && method != "plain")
        fail(400, "validation_failed", "code challenge method not supported");
    static const std::regex re(R"(^[A-Za-z0-9._~-]{43,128}$)");
    if (!std::regex_match(challenge, re))
        fail(400, "validation_failed", "code challenge has to be between 43 and 128 characters of A-Z a-z 0-9 - . _ ~");
}

} // namespace

// One request's view of the database, with the lock held.
class AuthTxn {
public:
    AuthTxn(Server &s, const HttpRequest &req) : server(s), req(req), lock(s.lockDatabase()), db(s.database()) {}

    Server &server;
    const HttpRequest &req;
    std::unique_lock<std::recursive_mutex> lock;
    SQLite::Database &db;

    std::int64_t nowMs() const { return server.clock().nowMillis(); }
    std::int64_t nowS() const { return server.clock().nowSeconds(); }

    struct UserRow {
        std::string id, email, passwordHash;
        std::optional<std::int64_t> confirmedAt;
        std::optional<std::string> newEmail;
    };

    std::optional<UserRow> userBy(const char *column, const std::string &value)
    {
        SQLite::Statement q(db, std::string("SELECT id, email, encrypted_password, email_confirmed_at, new_email FROM auth_users WHERE ") + column + " = ?");
        q.bind(1, value);
        if (!q.executeStep())
            return std::nullopt;
        UserRow u{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(), optInt(q, 3), std::nullopt};
        if (!q.getColumn(4).isNull())
            u.newEmail = q.getColumn(4).getString();
        return u;
    }

    json identitiesJson(const std::string &userId)
    {
        json list = json::array();
        SQLite::Statement q(db, "SELECT id, provider_id, identity_data, provider, last_sign_in_at, created_at, updated_at FROM auth_identities WHERE user_id = ? ORDER BY created_at");
        q.bind(1, userId);
        while (q.executeStep()) {
            auto data = json::parse(q.getColumn(2).getString(), nullptr, false);
            json identity{{"identity_id", q.getColumn(0).getString()},
                          {"id", q.getColumn(1).getString()},
                          {"user_id", userId},
                          {"identity_data", data},
                          {"provider", q.getColumn(3).getString()},
                          {"created_at", formatTimestamp(q.getColumn(5).getInt64())},
                          {"updated_at", formatTimestamp(q.getColumn(6).getInt64())},
                          {"email", data.is_object() ? data.value("email", std::string()) : std::string()}};
            if (auto t = optInt(q, 4))
                identity["last_sign_in_at"] = formatTimestamp(*t);
            list.push_back(identity);
        }
        return list;
    }

    json factorsJson(const std::string &userId)
    {
        json list = json::array();
        SQLite::Statement q(db, "SELECT id, created_at, updated_at, status, friendly_name, factor_type, last_challenged_at FROM auth_mfa_factors WHERE user_id = ? ORDER BY created_at");
        q.bind(1, userId);
        while (q.executeStep()) {
            json f{{"id", q.getColumn(0).getString()},
                   {"created_at", formatTimestamp(q.getColumn(1).getInt64())},
                   {"updated_at", formatTimestamp(q.getColumn(2).getInt64())},
                   {"status", q.getColumn(3).getString()},
                   {"factor_type", q.getColumn(5).getString()},
                   {"phone", ""},
                   {"last_challenged_at", nullptr}};
            if (!q.getColumn(4).getString().empty())
                f["friendly_name"] = q.getColumn(4).getString();
            if (auto t = optInt(q, 6))
                f["last_challenged_at"] = formatTimestamp(*t);
            list.push_back(f);
        }
        return list;
    }

    std::optional<json> userJson(const std::string &userId)
    {
        SQLite::Statement q(db, "SELECT id, email, email_confirmed_at, confirmation_sent_at, recovery_sent_at, new_email, email_change_sent_at, "
                                "last_sign_in_at, raw_app_meta_data, raw_user_meta_data, created_at, updated_at FROM auth_users WHERE id = ?");
        q.bind(1, userId);
        if (!q.executeStep())
            return std::nullopt;
        json u{{"id", q.getColumn(0).getString()},
               {"aud", "authenticated"},
               {"role", "authenticated"},
               {"email", q.getColumn(1).getString()},
               {"phone", ""},
               {"app_metadata", json::parse(q.getColumn(8).getString(), nullptr, false)},
               {"user_metadata", json::parse(q.getColumn(9).getString(), nullptr, false)},
               {"created_at", formatTimestamp(q.getColumn(10).getInt64())},
               {"updated_at", formatTimestamp(q.getColumn(11).getInt64())},
               {"is_anonymous", false}};
        if (auto t = optInt(q, 2)) {
            u["email_confirmed_at"] = formatTimestamp(*t);
            u["confirmed_at"] = formatTimestamp(*t);
        }
        if (auto t = optInt(q, 3))
            u["confirmation_sent_at"] = formatTimestamp(*t);
        if (auto t = optInt(q, 4))
            u["recovery_sent_at"] = formatTimestamp(*t);
        if (!q.getColumn(5).isNull())
            u["new_email"] = q.getColumn(5).getString();
        if (auto t = optInt(q, 6))
            u["email_change_sent_at"] = formatTimestamp(*t);
        if (auto t = optInt(q, 7))
            u["last_sign_in_at"] = formatTimestamp(*t);
        u["identities"] = identitiesJson(userId);
        auto factors = factorsJson(userId);
        if (!factors.empty())
            u["factors"] = factors;
        return u;
    }

    std::string insertUser(const std::string &email, const std::string &passwordHash, bool confirmed, const json &appMeta, const json &userMeta)
    {
        const auto id = newUuid();
        const auto now = nowMs();
        SQLite::Statement q(db, "INSERT INTO auth_users (id, email, encrypted_password, email_confirmed_at, raw_app_meta_data, raw_user_meta_data, created_at, updated_at) "
                                "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        q.bind(1, id);
        q.bind(2, email);
        q.bind(3, passwordHash);
        if (confirmed)
            q.bind(4, now);
        else
            q.bind(4);
        q.bind(5, appMeta.dump());
        q.bind(6, userMeta.dump());
        q.bind(7, now);
        q.bind(8, now);
        q.exec();
        return id;
    }

    void insertIdentity(const std::string &userId, const std::string &provider, const std::string &providerId, const json &data)
    {
        SQLite::Statement q(db, "INSERT INTO auth_identities (id, user_id, provider, provider_id, identity_data, last_sign_in_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        const auto now = nowMs();
        q.bind(1, newUuid());
        q.bind(2, userId);
        q.bind(3, provider);
        q.bind(4, providerId);
        q.bind(5, data.dump());
        q.bind(6, now);
        q.bind(7, now);
        q.bind(8, now);
        q.exec();
        // The user's providers, as app_metadata lists them.
        SQLite::Statement a(db, "SELECT raw_app_meta_data FROM auth_users WHERE id = ?");
        a.bind(1, userId);
        if (a.executeStep()) {
            auto meta = json::parse(a.getColumn(0).getString(), nullptr, false);
            if (!meta.is_object())
                meta = json::object();
            auto providers = meta.value("providers", json::array());
            if (std::find(providers.begin(), providers.end(), provider) == providers.end())
                providers.push_back(provider);
            meta["providers"] = providers;
            if (!meta.contains("provider"))
                meta["provider"] = provider;
            SQLite::Statement u(db, "UPDATE auth_users SET raw_app_meta_data = ? WHERE id = ?");
            u.bind(1, meta.dump());
            u.bind(2, userId);
            u.exec();
        }
    }

    void touchSignIn(const std::string &userId)
    {
        SQLite::Statement q(db, "UPDATE auth_users SET last_sign_in_at = ? WHERE id = ?");
        q.bind(1, nowMs());
        q.bind(2, userId);
        q.exec();
    }

    std::string mintRefreshToken(const std::string &sessionId, const std::string &userId, const std::string &parentHash)
    {
        const auto token = randomToken(24);
        SQLite::Statement q(db, "INSERT INTO auth_refresh_tokens (token_hash, session_id, user_id, parent_hash, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)");
        q.bind(1, hexEncode(sha256(token)));
        q.bind(2, sessionId);
        q.bind(3, userId);
        if (parentHash.empty())
            q.bind(4);
        else
            q.bind(4, parentHash);
        q.bind(5, nowMs());
        q.bind(6, nowMs());
        q.exec();
        return token;
    }

    std::string createSession(const std::string &userId, const std::string &method)
    {
        const auto id = newUuid();
        const json amr = json::array({{{"method", method}, {"timestamp", nowS()}}});
        SQLite::Statement q(db, "INSERT INTO auth_sessions (id, user_id, aal, amr, created_at, updated_at) VALUES (?, ?, 'aal1', ?, ?, ?)");
        q.bind(1, id);
        q.bind(2, userId);
        q.bind(3, amr.dump());
        q.bind(4, nowMs());
        q.bind(5, nowMs());
        q.exec();
        touchSignIn(userId);
        return id;
    }

    // The session answer for an existing session, with the given refresh token.
    json sessionJson(const std::string &sessionId, const std::string &refreshToken)
    {
        SQLite::Statement q(db, "SELECT user_id, aal, amr FROM auth_sessions WHERE id = ?");
        q.bind(1, sessionId);
        if (!q.executeStep())
            fail(403, "session_not_found", "Session from session_id claim in JWT does not exist");
        const auto userId = q.getColumn(0).getString();
        const auto aal = q.getColumn(1).getString();
        auto amr = json::parse(q.getColumn(2).getString(), nullptr, false);
        auto user = userJson(userId);
        if (!user)
            fail(403, "user_not_found", "User from sub claim in JWT does not exist");
        const auto iat = nowS();
        const auto exp = iat + server.options().accessTokenLifetime;
        json claims{{"iss", server.url() + "/auth/v1"},
                    {"sub", userId},
                    {"aud", "authenticated"},
                    {"exp", exp},
                    {"iat", iat},
                    {"email", (*user)["email"]},
                    {"phone", ""},
                    {"app_metadata", (*user)["app_metadata"]},
                    {"user_metadata", (*user)["user_metadata"]},
                    {"role", "authenticated"},
                    {"aal", aal},
                    {"amr", amr},
                    {"session_id", sessionId},
                    {"is_anonymous", false}};
        return json{{"access_token", server.signJwt(claims)},
                    {"token_type", "bearer"},
                    {"expires_in", exp - iat},
                    {"expires_at", exp},
                    {"refresh_token", refreshToken},
                    {"user", *user}};
    }

    json newSession(const std::string &userId, const std::string &method)
    {
        const auto sessionId = createSession(userId, method);
        return sessionJson(sessionId, mintRefreshToken(sessionId, userId, {}));
    }

    // One-time token of a mail link; answers the token itself.
    std::string createMailToken(const std::string &userId, const std::string &type, const std::string &redirectTo, const std::string &challenge,
                                const std::string &method)
    {
        SQLite::Statement del(db, "DELETE FROM auth_one_time_tokens WHERE user_id = ? AND token_type = ?");
        del.bind(1, userId);
        del.bind(2, type);
        del.exec();
        const auto token = hexEncode(randomBytes(28));
        SQLite::Statement q(db, "INSERT INTO auth_one_time_tokens (token_hash, user_id, token_type, redirect_to, code_challenge, code_challenge_method, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
        q.bind(1, hexEncode(sha256(token)));
        q.bind(2, userId);
        q.bind(3, type);
        q.bind(4, redirectTo);
        q.bind(5, challenge);
        q.bind(6, method);
        q.bind(7, nowMs());
        q.exec();
        return token;
    }

    std::string mailLink(const std::string &token, const std::string &type, const std::string &redirectTo)
    {
        return server.url() + "/auth/v1/verify?" + formEncode({{"token", token}, {"type", type}, {"redirect_to", redirectTo}});
    }

    std::string siteUrl() const
    {
        return server.options().siteUrl.empty() ? server.url() : server.options().siteUrl;
    }

    // redirect_to of mail flows: loopback or the site's own origin, else the site URL.
    std::string mailRedirect(const std::string &requested) const
    {
        if (!requested.empty() && (isLoopbackUrl(requested) || originOf(requested) == originOf(siteUrl())))
            return requested;
        return siteUrl();
    }

    void sendConfirmation(const UserRow &user, const std::string &redirectTo, const std::string &challenge, const std::string &method)
    {
        const auto token = createMailToken(user.id, "signup", redirectTo, challenge, method);
        SQLite::Statement q(db, "UPDATE auth_users SET confirmation_sent_at = ? WHERE id = ?");
        q.bind(1, nowMs());
        q.bind(2, user.id);
        q.exec();
        server.sendMail(user.email, "Confirm Your Signup",
                        "Follow this link to confirm your user:\n" + mailLink(token, "signup", redirectTo));
    }

    void sendEmailChange(const std::string &userId, const std::string &newEmail, const std::string &redirectTo, const std::string &challenge,
                         const std::string &method)
    {
        const auto token = createMailToken(userId, "email_change", redirectTo, challenge, method);
        SQLite::Statement q(db, "UPDATE auth_users SET email_change_sent_at = ? WHERE id = ?");
        q.bind(1, nowMs());
        q.bind(2, userId);
        q.exec();
        server.sendMail(newEmail, "Confirm Change of Email",
                        "Follow this link to confirm the update of your email to " + newEmail + ":\n" + mailLink(token, "email_change", redirectTo));
    }

    // The caller of a user endpoint: a verified access token whose session
    // and user still exist.
    struct Auth {
        std::string userId;
        std::string sessionId;
        std::string aal;
        json claims;
    };

    Auth authenticate()
    {
        const auto header = req.header("authorization");
        std::string token;
        if (header.size() > 7 && lower(header.substr(0, 7)) == "bearer ")
            token = header.substr(7);
        if (token.empty())
            fail(401, "no_authorization", "This endpoint requires a valid Bearer token");
        bool expired = false;
        auto caller = server.callerFromToken(token, &expired);
        if (!caller) {
            fail(403, "bad_jwt", std::string("invalid JWT: unable to parse or verify signature, ") +
                                     (expired ? "token has invalid claims: token is expired" : "token is malformed or its signature is invalid"));
        }
        if (!caller->userId)
            fail(403, "bad_jwt", "invalid claim: missing sub claim");
        if (caller->claims.value("aud", json()) != "authenticated")
            fail(400, "validation_failed", "Invalid audience in JWT");
        const auto sessionId = caller->claims.value("session_id", std::string());
        SQLite::Statement q(db, "SELECT user_id, aal FROM auth_sessions WHERE id = ?");
        q.bind(1, sessionId);
        if (!q.executeStep() || q.getColumn(0).getString() != *caller->userId)
            fail(403, "session_not_found", "Session from session_id claim in JWT does not exist");
        const auto aal = q.getColumn(1).getString();
        if (!userBy("id", *caller->userId))
            fail(403, "user_not_found", "User from sub claim in JWT does not exist");
        return Auth{*caller->userId, sessionId, aal, caller->claims};
    }

    bool hasVerifiedFactor(const std::string &userId)
    {
        SQLite::Statement q(db, "SELECT 1 FROM auth_mfa_factors WHERE user_id = ? AND status = 'verified'");
        q.bind(1, userId);
        return q.executeStep();
    }
};

AuthService::AuthService(Server &server) : server_(server) {}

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

namespace {

void checkPassword(const std::string &password)
{
    if (password.size() < kMinPasswordLength)
        fail(422, "weak_password", "Password should be at least 6 characters.", {{"weak_password", {{"reasons", json::array({"length"})}}}});
}

// Reads the PKCE pair of a request body, validated.
std::pair<std::string, std::string> challengeOf(const json &body)
{
    std::string challenge = str(body, "code_challenge");
    std::string method = str(body, "code_challenge_method");
    validateChallenge(challenge, method);
    return {challenge, method};
}

} // namespace

// ---------------------------------------------------------------- handlers

static HttpResponse signup(Server &server, const HttpRequest &req, const json &body)
{
    const auto email = lower(str(body, "email"));
    const auto password = str(body, "password");
    if (email.empty() && password.empty())
        fail(400, "validation_failed", "Signup requires a valid password");
    if (!validEmail(email))
        fail(400, "validation_failed", "Unable to validate email address: invalid format");
    if (password.empty())
        fail(400, "validation_failed", "Signup requires a valid password");
    checkPassword(password);
    auto [challenge, method] = challengeOf(body);
    json meta = body.contains("data") && body["data"].is_object() ? body["data"] : json::object();

    const auto hash = hashPassword(password, server.options().fastPasswordHashing);   // outside the lock
    AuthTxn t(server, req);
    SQLite::Transaction tx(t.db);
    if (t.userBy("email", email))
        fail(422, "user_already_exists", "User already registered");
    const auto id = t.insertUser(email, hash, false, {{"provider", "email"}, {"providers", json::array({"email"})}}, meta);
    json identityData = meta;
    identityData["sub"] = id;
    identityData["email"] = email;
    identityData["email_verified"] = false;
    identityData["phone_verified"] = false;
    t.insertIdentity(id, "email", id, identityData);
    if (server.options().signupConfirmationLinkMail)
        t.sendConfirmation(*t.userBy("id", id), t.mailRedirect(req.queryValue("redirect_to")), challenge, method);
    json answer = server.options().allowUnverifiedEmailSignIns ? t.newSession(id, "password") : *t.userJson(id);
    tx.commit();
    return HttpResponse::json(200, answer);
}

static HttpResponse passwordGrant(Server &server, const HttpRequest &req, const json &body)
{
    const auto email = lower(str(body, "email"));
    const auto password = str(body, "password");
    if (email.empty() || password.empty())
        fail(400, "validation_failed", email.empty() ? "missing email or phone" : "missing password");
    std::optional<AuthTxn::UserRow> user;
    {
        AuthTxn t(server, req);
        user = t.userBy("email", email);
    }
    // The hash check runs without the lock.
    if (!user || !verifyPassword(user->passwordHash, password))
        fail(400, "invalid_credentials", "Invalid login credentials");
    AuthTxn t(server, req);
    if (!user->confirmedAt && !server.options().allowUnverifiedEmailSignIns)
        fail(400, "email_not_confirmed", "Email not confirmed");
    SQLite::Transaction tx(t.db);
    auto session = t.newSession(user->id, "password");
    tx.commit();
    return HttpResponse::json(200, session);
}

static HttpResponse refreshGrant(Server &server, const HttpRequest &req, const json &body)
{
    const auto token = str(body, "refresh_token");
    if (token.empty())
        fail(400, "validation_failed", "Refresh token is not valid");
    AuthTxn t(server, req);
    SQLite::Transaction tx(t.db);
    const auto hash = hexEncode(sha256(token));
    SQLite::Statement q(t.db, "SELECT session_id, user_id, revoked, updated_at FROM auth_refresh_tokens WHERE token_hash = ?");
    q.bind(1, hash);
    if (!q.executeStep())
        fail(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
    const auto sessionId = q.getColumn(0).getString();
    const auto userId = q.getColumn(1).getString();
    const bool revoked = q.getColumn(2).getInt() != 0;
    const auto rotatedAt = q.getColumn(3).getInt64();
    q.reset();

    if (revoked) {
        // The active token of the session, if this one is its parent or was
        // rotated only moments ago, is handed back; any other replay means
        // the token leaked: the whole session goes.
        SQLite::Statement a(t.db, "SELECT token_hash, parent_hash FROM auth_refresh_tokens WHERE session_id = ? AND revoked = 0 ORDER BY id DESC LIMIT 1");
        a.bind(1, sessionId);
        const bool hasActive = a.executeStep();
        const bool isParent = hasActive && !a.getColumn(1).isNull() && a.getColumn(1).getString() == hash;
        const bool withinInterval = t.nowMs() - rotatedAt <= static_cast<std::int64_t>(server.options().refreshTokenReuseInterval) * 1000;
        a.reset();
        if (hasActive && (isParent || withinInterval)) {
            // The active token itself is only known by its hash: rotate it
            // into a fresh child so the caller gets a usable token.
            SQLite::Statement act(t.db, "SELECT token_hash FROM auth_refresh_tokens WHERE session_id = ? AND revoked = 0 ORDER BY id DESC LIMIT 1");
            act.bind(1, sessionId);
            act.executeStep();
            const auto activeHash = act.getColumn(0).getString();
            act.reset();
            SQLite::Statement rv(t.db, "UPDATE auth_refresh_tokens SET revoked = 1, updated_at = ? WHERE token_hash = ?");
            rv.bind(1, t.nowMs());
            rv.bind(2, activeHash);
            rv.exec();
            auto session = t.sessionJson(sessionId, t.mintRefreshToken(sessionId, userId, activeHash));
            tx.commit();
            return HttpResponse::json(200, session);
        }
        SQLite::Statement del(t.db, "DELETE FROM auth_sessions WHERE id = ?");
        del.bind(1, sessionId);
        del.exec();
        tx.commit();
        fail(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
    }

    SQLite::Statement s(t.db, "SELECT 1 FROM auth_sessions WHERE id = ?");
    s.bind(1, sessionId);
    if (!s.executeStep())
        fail(400, "session_not_found", "Invalid Refresh Token: Session Not Found");
    s.reset();
    SQLite::Statement rv(t.db, "UPDATE auth_refresh_tokens SET revoked = 1, updated_at = ? WHERE token_hash = ?");
    rv.bind(1, t.nowMs());
    rv.bind(2, hash);
    rv.exec();
    SQLite::Statement up(t.db, "UPDATE auth_sessions SET updated_at = ? WHERE id = ?");
    up.bind(1, t.nowMs());
    up.bind(2, sessionId);
    up.exec();
    auto session = t.sessionJson(sessionId, t.mintRefreshToken(sessionId, userId, hash));
    tx.commit();
    return HttpResponse::json(200, session);
}

static HttpResponse pkceGrant(Server &server, const HttpRequest &req, const json &body)
{
    const auto code = str(body, "auth_code");
    const auto verifier = str(body, "code_verifier");
    if (code.empty() || verifier.empty())
        fail(400, "validation_failed", "invalid request: both auth code and code verifier should be non-empty");
    AuthTxn t(server, req);
    SQLite::Transaction tx(t.db);
    SQLite::Statement q(t.db, "SELECT user_id, code_challenge, code_challenge_method, authentication_method, created_at FROM auth_flow_states WHERE id = ? AND user_id IS NOT NULL AND code_challenge <> ''");
    q.bind(1, code);
    if (!q.executeStep())
        fail(404, "flow_state_not_found", "invalid flow state, no valid flow state found");
    const auto userId = q.getColumn(0).getString();
    const auto challenge = q.getColumn(1).getString();
    const auto method = q.getColumn(2).getString();
    const auto authMethod = q.getColumn(3).getString();
    const auto createdAt = q.getColumn(4).getInt64();
    q.reset();
    if (t.nowMs() - createdAt > static_cast<std::int64_t>(server.options().flowStateLifetime) * 1000)
        fail(422, "flow_state_expired", "invalid flow state, flow state has expired");
    const auto expected = method == "plain" ? verifier : base64UrlEncode(sha256(verifier));
    if (!constantTimeEquals(expected, challenge))
        fail(400, "bad_code_verifier", "code challenge does not match previously saved code verifier");
    SQLite::Statement del(t.db, "DELETE FROM auth_flow_states WHERE id = ?");
    del.bind(1, code);
    del.exec();
    auto session = t.newSession(userId, authMethod);
    tx.commit();
    return HttpResponse::json(200, session);
}

// Finds the user of an external identity, linking it to an account with
// the same address or creating one.
static std::string userForIdentity(AuthTxn &t, const std::string &provider, const std::string &subject, const std::string &email, bool emailVerified)
{
    SQLite::Statement q(t.db, "SELECT user_id FROM auth_identities WHERE provider = ? AND provider_id = ?");
    q.bind(1, provider);
    q.bind(2, subject);
    if (q.executeStep())
        return q.getColumn(0).getString();
    json data{{"sub", subject}, {"email", email}, {"email_verified", emailVerified}, {"phone_verified", false}, {"iss", provider}};
    std::string userId;
    if (auto existing = t.userBy("email", email)) {
        userId = existing->id;
    } else {
        userId = t.insertUser(email, "", emailVerified, {{"provider", provider}, {"providers", json::array({provider})}}, json::object());
    }
    if (emailVerified) {
        SQLite::Statement c(t.db, "UPDATE auth_users SET email_confirmed_at = COALESCE(email_confirmed_at, ?) WHERE id = ?");
        c.bind(1, t.nowMs());
        c.bind(2, userId);
        c.exec();
    }
    t.insertIdentity(userId, provider, subject, data);
    return userId;
}

static HttpResponse idTokenGrant(Server &server, const HttpRequest &req, const json &body)
{
    const auto &opt = server.options();
    const auto provider = str(body, "provider");
    const auto idToken = str(body, "id_token");
    const auto nonce = str(body, "nonce");
    if (provider != "apple")
        failOAuth("invalid request", "Custom OIDC provider \"" + provider + "\" not allowed");
    if (idToken.empty())
        failOAuth("invalid request", "id_token required");
    if (opt.appleIssuerPublicKey.empty())
        failOAuth("invalid request", "Provider (issuer \"" + opt.appleIssuer + "\") is not enabled");
    const auto key = base64Decode(opt.appleIssuerPublicKey);
    if (!key)
        throw std::runtime_error("the configured Apple issuer key is not base64");
    const auto r = verifyJwtEdDsa(idToken, *key, server.now());
    if (!r.ok())
        failOAuth("invalid request", "Bad ID token");
    if (r.claims.value("iss", json()) != opt.appleIssuer)
        failOAuth("invalid request", "Bad ID token");
    if (!opt.appleClientIds.empty()) {
        std::vector<std::string> auds;
        const auto &aud = r.claims.value("aud", json());
        if (aud.is_string())
            auds.push_back(aud.get<std::string>());
        else if (aud.is_array())
            for (const auto &a : aud)
                if (a.is_string())
                    auds.push_back(a.get<std::string>());
        const bool accepted = std::any_of(auds.begin(), auds.end(), [&](const std::string &a) {
            return std::find(opt.appleClientIds.begin(), opt.appleClientIds.end(), a) != opt.appleClientIds.end();
        });
        if (!accepted)
            failOAuth("invalid request", "Unacceptable audience in id_token: " + aud.dump());
    }
    const auto claimNonce = r.claims.value("nonce", json());
    const bool tokenHasNonce = claimNonce.is_string() && !claimNonce.get<std::string>().empty();
    if (tokenHasNonce != !nonce.empty())
        failOAuth("invalid nonce", "Passed nonce and nonce in id_token should either both exist or not.");
    if (tokenHasNonce && !constantTimeEquals(claimNonce.get<std::string>(), hexEncode(sha256(nonce))))
        failOAuth("invalid nonce", "Nonces mismatch");
    const auto subject = r.claims.value("sub", json());
    const auto email = lower(r.claims.value("email", json()).is_string() ? r.claims["email"].get<std::string>() : std::string());
    if (!subject.is_string() || subject.get<std::string>().empty())
        failOAuth("invalid request", "Bad ID token");
    const auto verified = r.claims.value("email_verified", json());
    const bool emailVerified = verified == true || verified == "true";

    AuthTxn t(server, req);
    SQLite::Transaction tx(t.db);
    SQLite::Statement known(t.db, "SELECT 1 FROM auth_identities WHERE provider = 'apple' AND provider_id = ?");
    known.bind(1, subject.get<std::string>());
    if (!known.executeStep() && !validEmail(email))
        failOAuth("invalid request", "Error getting user email from external provider");
    known.reset();
    const auto userId = userForIdentity(t, "apple", subject.get<std::string>(), email, emailVerified);
    auto session = t.newSession(userId, "oauth");
    tx.commit();
    return HttpResponse::json(200, session);
}

static HttpResponse getUser(Server &server, const HttpRequest &req)
{
    AuthTxn t(server, req);
    const auto a = t.authenticate();
    return HttpResponse::json(200, *t.userJson(a.userId));
}

static HttpResponse updateUser(Server &server, const HttpRequest &req, const json &body)
{
    if (body.contains("app_metadata"))
        fail(403, "not_admin", "User not allowed to update app_metadata");
    const auto password = str(body, "password");
    std::string newHash;
    if (body.contains("password")) {
        checkPassword(password);
        newHash = hashPassword(password, server.options().fastPasswordHashing);
    }
    auto [challenge, method] = challengeOf(body);

    AuthTxn t(server, req);
    const auto a = t.authenticate();
    SQLite::Transaction tx(t.db);
    auto user = *t.userBy("id", a.userId);
    const auto email = body.contains("email") ? lower(str(body, "email")) : std::string();
    const bool changesEmail = !email.empty() && email != lower(user.email);
    if ((changesEmail || !newHash.empty()) && a.aal != "aal2" && t.hasVerifiedFactor(a.userId))
        fail(401, "insufficient_aal", "AAL2 session is required to update email or password when MFA is enabled.");

    if (body.contains("data")) {
        if (!body["data"].is_object())
            fail(400, "validation_failed", "data must be an object");
        SQLite::Statement q(t.db, "SELECT raw_user_meta_data FROM auth_users WHERE id = ?");
        q.bind(1, a.userId);
        q.executeStep();
        auto meta = json::parse(q.getColumn(0).getString(), nullptr, false);
        q.reset();
        if (!meta.is_object())
            meta = json::object();
        for (auto it = body["data"].begin(); it != body["data"].end(); ++it) {
            if (it.value().is_null())
                meta.erase(it.key());
            else
                meta[it.key()] = it.value();
        }
        SQLite::Statement u(t.db, "UPDATE auth_users SET raw_user_meta_data = ?, updated_at = ? WHERE id = ?");
        u.bind(1, meta.dump());
        u.bind(2, t.nowMs());
        u.bind(3, a.userId);
        u.exec();
    }
    if (!newHash.empty()) {
        if (verifyPassword(user.passwordHash, password))
            fail(422, "same_password", "New password should be different from the old password.");
        SQLite::Statement u(t.db, "UPDATE auth_users SET encrypted_password = ?, updated_at = ? WHERE id = ?");
        u.bind(1, newHash);
        u.bind(2, t.nowMs());
        u.bind(3, a.userId);
        u.exec();
    }
    if (changesEmail) {
        if (!validEmail(email))
            fail(400, "validation_failed", "Unable to validate email address: invalid format");
        if (t.userBy("email", email))
            fail(422, "email_exists", "A user with this email address has already been registered");
        SQLite::Statement u(t.db, "UPDATE auth_users SET new_email = ?, updated_at = ? WHERE id = ?");
        u.bind(1, email);
        u.bind(2, t.nowMs());
        u.bind(3, a.userId);
        u.exec();
        t.sendEmailChange(a.userId, email, t.mailRedirect(req.queryValue("redirect_to")), challenge, method);
    }
    auto answer = *t.userJson(a.userId);
    tx.commit();
    return HttpResponse::json(200, answer);
}

static HttpResponse logout(Server &server, const HttpRequest &req)
{
    const auto scope = req.queryValue("scope");
    if (!scope.empty() && scope != "global" && scope != "local" && scope != "others")
        fail(400, "validation_failed", "Unsupported logout scope \"" + scope + "\"");
    AuthTxn t(server, req);
    const auto a = t.authenticate();
    if (scope == "local" || scope == "others") {
        SQLite::Statement q(t.db, scope == "local" ? "DELETE FROM auth_sessions WHERE user_id = ? AND id = ?" : "DELETE FROM auth_sessions WHERE user_id = ? AND id <> ?");
        q.bind(1, a.userId);
        q.bind(2, a.sessionId);
        q.exec();
    } else {
        SQLite::Statement q(t.db, "DELETE FROM auth_sessions WHERE user_id = ?");
        q.bind(1, a.userId);
        q.exec();
    }
    return HttpResponse::empty(204);
}

static HttpResponse recover(Server &server, const HttpRequest &req, const json &body)
{
    const auto email = lower(str(body, "email"));
    if (!validEmail(email))
        fail(400, "validation_failed", "Unable to validate email address: invalid format");
    auto [challenge, method] = challengeOf(body);
    AuthTxn t(server, req);
    if (auto user = t.userBy("email", email)) {
        const auto redirect = t.mailRedirect(req.queryValue("redirect_to"));
        const auto token = t.createMailToken(user->id, "recovery", redirect, challenge, method);
        SQLite::Statement q(t.db, "UPDATE auth_users SET recovery_sent_at = ? WHERE id = ?");
        q.bind(1, t.nowMs());
        q.bind(2, user->id);
        q.exec();
        server.sendMail(user->email, "Reset Your Password", "Follow this link to reset the password for your user:\n" + t.mailLink(token, "recovery", redirect));
    }
    return HttpResponse::json(200, json::object());
}

static HttpResponse resend(Server &server, const HttpRequest &req, const json &body)
{
    const auto type = str(body, "type");
    if (type != "signup" && type != "email_change" && type != "sms" && type != "phone_change")
        fail(400, "validation_failed", "Missing one of these types: signup, email_change, sms, phone_change");
    if (type == "sms" || type == "phone_change")
        fail(400, "validation_failed", "Unsupported phone provider");
    const auto email = lower(str(body, "email"));
    if (!validEmail(email))
        fail(400, "validation_failed", "Unable to validate email address: invalid format");
    auto [challenge, method] = challengeOf(body);
    AuthTxn t(server, req);
    const auto redirect = t.mailRedirect(req.queryValue("redirect_to"));
    if (type == "signup") {
        auto user = t.userBy("email", email);
        if (user && !user->confirmedAt)
            t.sendConfirmation(*user, redirect, challenge, method);
    } else {
        SQLite::Statement q(t.db, "SELECT id FROM auth_users WHERE new_email = ? COLLATE NOCASE");
        q.bind(1, email);
        if (q.executeStep())
            t.sendEmailChange(q.getColumn(0).getString(), email, redirect, challenge, method);
    }
    return HttpResponse::json(200, json::object());
}

static std::string errorRedirect(const std::string &to, const std::string &error, const std::string &code, const std::string &description)
{
    const auto params = formEncode({{"error", error}, {"error_code", code}, {"error_description", description}});
    return appendToQuery(to, params) + "#" + params + "&sb=";
}

// Implicit grant: tokens in the fragment, keys in alphabetical order.
static std::string implicitRedirect(const std::string &to, const json &session, const std::string &type)
{
    std::vector<std::pair<std::string, std::string>> p{{"access_token", session["access_token"].get<std::string>()},
                                                       {"expires_at", std::to_string(session["expires_at"].get<std::int64_t>())},
                                                       {"expires_in", std::to_string(session["expires_in"].get<std::int64_t>())},
                                                       {"refresh_token", session["refresh_token"].get<std::string>()},
                                                       {"sb", ""},
                                                       {"token_type", "bearer"}};
    if (!type.empty())
        p.emplace_back("type", type);
    const auto hash = to.find('#');
    return (hash == std::string::npos ? to : to.substr(0, hash)) + "#" + formEncode(p);
}

static std::string createFlowState(AuthTxn &t, const std::string &userId, const std::string &provider, const std::string &challenge,
                                   const std::string &method, const std::string &redirectTo, const std::string &authMethod)
{
    const auto id = newUuid();
    SQLite::Statement q(t.db, "INSERT INTO auth_flow_states (id, user_id, provider, code_challenge, code_challenge_method, redirect_to, authentication_method, created_at) "
                              "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, id);
    if (userId.empty())
        q.bind(2);
    else
        q.bind(2, userId);
    q.bind(3, provider);
    q.bind(4, challenge);
    q.bind(5, method);
    q.bind(6, redirectTo);
    q.bind(7, authMethod);
    q.bind(8, t.nowMs());
    q.exec();
    return id;
}

static HttpResponse verifyLink(Server &server, const HttpRequest &req)
{
    const auto token = req.queryValue("token");
    const auto type = req.queryValue("type");
    AuthTxn t(server, req);
    std::string redirect = t.mailRedirect(req.queryValue("redirect_to"));
    SQLite::Transaction tx(t.db);
    SQLite::Statement q(t.db, "SELECT user_id, redirect_to, code_challenge, code_challenge_method, created_at FROM auth_one_time_tokens WHERE token_hash = ? AND token_type = ?");
    q.bind(1, hexEncode(sha256(token)));
    q.bind(2, type);
    if (token.empty() || !q.executeStep())
        return HttpResponse::redirect(303, errorRedirect(redirect, "access_denied", "otp_expired", "Email link is invalid or has expired"));
    const auto userId = q.getColumn(0).getString();
    if (!q.getColumn(1).getString().empty())
        redirect = q.getColumn(1).getString();
    const auto challenge = q.getColumn(2).getString();
    const auto method = q.getColumn(3).getString();
    const auto createdAt = q.getColumn(4).getInt64();
    q.reset();
    SQLite::Statement del(t.db, "DELETE FROM auth_one_time_tokens WHERE token_hash = ?");
    del.bind(1, hexEncode(sha256(token)));
    del.exec();
    if (t.nowMs() - createdAt > static_cast<std::int64_t>(server.options().mailLinkLifetime) * 1000) {
        tx.commit();
        return HttpResponse::redirect(303, errorRedirect(redirect, "access_denied", "otp_expired", "Email link is invalid or has expired"));
    }
    if (type == "signup") {
        SQLite::Statement u(t.db, "UPDATE auth_users SET email_confirmed_at = COALESCE(email_confirmed_at, ?), updated_at = ? WHERE id = ?");
        u.bind(1, t.nowMs());
        u.bind(2, t.nowMs());
        u.bind(3, userId);
        u.exec();
        SQLite::Statement i(t.db, "UPDATE auth_identities SET identity_data = json_set(identity_data, '$.email_verified', json('true')) WHERE user_id = ? AND provider = 'email'");
        i.bind(1, userId);
        i.exec();
    } else if (type == "email_change") {
        SQLite::Statement n(t.db, "SELECT new_email FROM auth_users WHERE id = ? AND new_email IS NOT NULL");
        n.bind(1, userId);
        if (!n.executeStep()) {
            tx.commit();
            return HttpResponse::redirect(303, errorRedirect(redirect, "access_denied", "otp_expired", "Email link is invalid or has expired"));
        }
        const auto newEmail = n.getColumn(0).getString();
        n.reset();
        if (t.userBy("email", newEmail)) {
            tx.commit();
            return HttpResponse::redirect(303, errorRedirect(redirect, "access_denied", "email_exists", "A user with this email address has already been registered"));
        }
        SQLite::Statement u(t.db, "UPDATE auth_users SET email = new_email, new_email = NULL, email_change_sent_at = NULL, email_confirmed_at = ?, updated_at = ? WHERE id = ?");
        u.bind(1, t.nowMs());
        u.bind(2, t.nowMs());
        u.bind(3, userId);
        u.exec();
        SQLite::Statement i(t.db, "UPDATE auth_identities SET identity_data = json_set(identity_data, '$.email', ?) WHERE user_id = ? AND provider = 'email'");
        i.bind(1, newEmail);
        i.bind(2, userId);
        i.exec();
    }
    const std::string authMethod = type == "recovery" ? "recovery" : type == "email_change" ? "email_change" : "otp";
    if (type == "recovery" && landsOnRecoveryPage(server, redirect)) {
        // Nothing of the project's own answers there: this server's page
        // lets the reset be finished in the browser.
        const json session = t.newSession(userId, authMethod);
        tx.commit();
        return recoveryPasswordPage(session["access_token"].get<std::string>(), std::string());
    }
    std::string location;
    if (!challenge.empty()) {
        const auto code = createFlowState(t, userId, "email", challenge, method, redirect, authMethod);
        location = appendToQuery(redirect, formEncode({{"code", code}}));
    } else {
        location = implicitRedirect(redirect, t.newSession(userId, authMethod), type);
    }
    tx.commit();
    return HttpResponse::redirect(303, location);
}

static HttpResponse page(int status, const std::string &title, const std::string &content)
{
    return HttpResponse::text(status,
                              "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + htmlEscape(title)
                                  + "</title><style>body{font-family:sans-serif;max-width:28em;margin:4em auto}input{width:100%;padding:.5em;margin:.5em 0}"
                                    "button{padding:.5em 1.5em;margin-right:1em}</style></head><body><h1>"
                                  + htmlEscape(title) + "</h1>" + content + "</body></html>",
                              "text/html; charset=utf-8");
}

static HttpResponse signInPage(const std::string &flowId, const std::string &provider, const std::string &message)
{
    std::string body = "<p>Local identity provider for <b>" + htmlEscape(provider) + "</b>. Name the account to sign in with.</p>";
    if (!message.empty())
        body += "<p role=\"alert\" style=\"color:#b00\">" + htmlEscape(message) + "</p>";
    body += "<form method=\"post\" action=\"/auth/v1/callback\"><input type=\"hidden\" name=\"state\" value=\"" + htmlEscape(flowId)
        + "\"><label>E-mail address<input type=\"email\" name=\"email\" autofocus required></label>"
          "<button type=\"submit\" name=\"action\" value=\"allow\">Sign in</button>"
          "<button type=\"submit\" name=\"action\" value=\"deny\" formnovalidate>Cancel</button></form>";
    return page(200, "Sign in with " + provider, body);
}

static HttpResponse authorize(Server &server, const HttpRequest &req)
{
    const auto provider = lower(req.queryValue("provider"));
    static const std::regex providerName(R"(^[a-z0-9_-]{1,32}$)");
    if (!std::regex_match(provider, providerName))
        fail(400, "validation_failed", "Unsupported provider: Provider " + provider + " could not be found");
    const auto redirectTo = req.queryValue("redirect_to");
    AuthTxn t(server, req);
    if (!isLoopbackUrl(redirectTo) && originOf(redirectTo) != originOf(t.siteUrl()))
        fail(400, "validation_failed", "Unacceptable redirect_to: only loopback addresses (localhost, 127.0.0.1, [::1]) are allowed");
    std::string challenge = req.queryValue("code_challenge");
    std::string method = req.queryValue("code_challenge_method");
    validateChallenge(challenge, method);
    const auto flowId = createFlowState(t, "", provider, challenge, method, redirectTo, "oauth");
    return signInPage(flowId, provider, {});
}

static HttpResponse callback(Server &server, const HttpRequest &req)
{
    const auto form = parseQueryString(req.body);
    auto value = [&](const char *k) {
        auto it = form.find(k);
        return it == form.end() ? std::string() : it->second;
    };
    const auto state = value("state");
    AuthTxn t(server, req);
    SQLite::Transaction tx(t.db);
    SQLite::Statement q(t.db, "SELECT provider, code_challenge, redirect_to, created_at FROM auth_flow_states WHERE id = ? AND user_id IS NULL");
    q.bind(1, state);
    if (state.empty() || !q.executeStep())
        return page(400, "Sign-in failed", "<p>This sign-in is no longer valid. Start it again from the application.</p>");
    const auto provider = q.getColumn(0).getString();
    const auto challenge = q.getColumn(1).getString();
    const auto redirect = q.getColumn(2).getString();
    const auto createdAt = q.getColumn(3).getInt64();
    q.reset();
    auto dropFlow = [&] {
        SQLite::Statement d(t.db, "DELETE FROM auth_flow_states WHERE id = ?");
        d.bind(1, state);
        d.exec();
    };
    if (t.nowMs() - createdAt > static_cast<std::int64_t>(server.options().flowStateLifetime) * 1000) {
        dropFlow();
        tx.commit();
        return HttpResponse::redirect(302, errorRedirect(redirect, "invalid_request", "flow_state_expired", "Sign-in took too long, start it again"));
    }
    if (value("action") == "deny") {
        dropFlow();
        tx.commit();
        return HttpResponse::redirect(302, errorRedirect(redirect, "access_denied", "access_denied", "The user cancelled the sign-in"));
    }
    const auto email = lower(value("email"));
    if (!validEmail(email))
        return signInPage(state, provider, "Enter a valid e-mail address.");
    const auto userId = userForIdentity(t, provider, email, email, true);
    std::string location;
    if (!challenge.empty()) {
        SQLite::Statement u(t.db, "UPDATE auth_flow_states SET user_id = ?, created_at = ? WHERE id = ?");
        u.bind(1, userId);
        u.bind(2, t.nowMs());
        u.bind(3, state);
        u.exec();
        location = appendToQuery(redirect, formEncode({{"code", state}}));
    } else {
        dropFlow();
        location = implicitRedirect(redirect, t.newSession(userId, "oauth"), {});
    }
    tx.commit();
    return HttpResponse::redirect(302, location);
}

// ---------------------------------------------------------------- factors

static HttpResponse enrollFactor(Server &server, const HttpRequest &req, const json &body)
{
    AuthTxn t(server, req);
    const auto a = t.authenticate();
    const auto type = str(body, "factor_type");
    if (type != "totp")
        fail(400, "validation_failed", "factor_type needs to be totp");
    const auto name = str(body, "friendly_name");
    std::string issuer = str(body, "issuer");
    if (issuer.empty()) {
        static const std::regex host(R"(^https?://\[?([^/:\]]+))");
        std::smatch m;
        const auto site = t.siteUrl();
        issuer = std::regex_search(site, m, host) ? m[1].str() : "velmora";
    }
    SQLite::Transaction tx(t.db);
    SQLite::Statement purge(t.db, "DELETE FROM auth_mfa_factors WHERE user_id = ? AND status = 'unverified' AND created_at < ?");
    purge.bind(1, a.userId);
    purge.bind(2, t.nowMs() - kUnverifiedFactorLifetimeMs);
    purge.exec();
    if (a.aal != "aal2" && t.hasVerifiedFactor(a.userId))
        fail(403, "insufficient_aal", "AAL2 required to enroll a new factor");
    if (!name.empty()) {
        SQLite::Statement dup(t.db, "SELECT 1 FROM auth_mfa_factors WHERE user_id = ? AND friendly_name = ?");
        dup.bind(1, a.userId);
        dup.bind(2, name);
        if (dup.executeStep())
            fail(422, "mfa_factor_name_conflict", "A factor with the friendly name \"" + name + "\" for this user already exists");
    }
    SQLite::Statement count(t.db, "SELECT COUNT(*) FROM auth_mfa_factors WHERE user_id = ?");
    count.bind(1, a.userId);
    count.executeStep();
    if (count.getColumn(0).getInt() >= kMaxFactors)
        fail(422, "too_many_enrolled_mfa_factors", "Maximum number of verified factors reached, unenroll to continue");
    count.reset();
    const auto user = *t.userBy("id", a.userId);
    const auto secret = newTotpSecretBase32();
    const auto id = newUuid();
    SQLite::Statement ins(t.db, "INSERT INTO auth_mfa_factors (id, user_id, friendly_name, factor_type, status, secret, created_at, updated_at) VALUES (?, ?, ?, 'totp', 'unverified', ?, ?, ?)");
    ins.bind(1, id);
    ins.bind(2, a.userId);
    ins.bind(3, name);
    ins.bind(4, secret);
    ins.bind(5, t.nowMs());
    ins.bind(6, t.nowMs());
    ins.exec();
    tx.commit();
    const auto uri = "otpauth://totp/" + percentEncode(issuer) + ':' + percentEncode(user.email) + "?algorithm=SHA1&digits=6&issuer=" + percentEncode(issuer)
        + "&period=30&secret=" + secret;
    return HttpResponse::json(200, {{"id", id}, {"type", "totp"}, {"friendly_name", name}, {"totp", {{"qr_code", qrCodeSvg(uri)}, {"secret", secret}, {"uri", uri}}}});
}

struct FactorRow {
    std::string id, status, secret;
};

static FactorRow factorOf(AuthTxn &t, const std::string &factorId, const std::string &userId)
{
    if (!isUuid(factorId))
        fail(404, "validation_failed", "factor_id must be an UUID");
    SQLite::Statement q(t.db, "SELECT status, secret FROM auth_mfa_factors WHERE id = ? AND user_id = ?");
    q.bind(1, factorId);
    q.bind(2, userId);
    if (!q.executeStep())
        fail(404, "mfa_factor_not_found", "Factor not found");
    return FactorRow{factorId, q.getColumn(0).getString(), q.getColumn(1).getString()};
}

static HttpResponse challengeFactor(Server &server, const HttpRequest &req, const std::string &factorId)
{
    AuthTxn t(server, req);
    const auto a = t.authenticate();
    const auto factor = factorOf(t, factorId, a.userId);
    const auto id = newUuid();
    const auto now = t.nowMs();
    SQLite::Statement q(t.db, "INSERT INTO auth_mfa_challenges (id, factor_id, ip_address, created_at) VALUES (?, ?, ?, ?)");
    q.bind(1, id);
    q.bind(2, factor.id);
    q.bind(3, req.remoteAddress);
    q.bind(4, now);
    q.exec();
    SQLite::Statement u(t.db, "UPDATE auth_mfa_factors SET last_challenged_at = ? WHERE id = ?");
    u.bind(1, now);
    u.bind(2, factor.id);
    u.exec();
    return HttpResponse::json(200, {{"id", id}, {"type", "totp"}, {"expires_at", now / 1000 + server.options().mfaChallengeLifetime}});
}

static HttpResponse verifyFactor(Server &server, const HttpRequest &req, const std::string &factorId, const json &body)
{
    const auto challengeId = str(body, "challenge_id");
    const auto code = str(body, "code");
    AuthTxn t(server, req);
    const auto a = t.authenticate();
    if (code.empty())
        fail(400, "validation_failed", "Code needs to be non-empty");
    const auto factor = factorOf(t, factorId, a.userId);
    SQLite::Transaction tx(t.db);
    SQLite::Statement c(t.db, "SELECT ip_address, verified_at, created_at FROM auth_mfa_challenges WHERE id = ? AND factor_id = ?");
    c.bind(1, challengeId);
    c.bind(2, factor.id);
    if (!c.executeStep())
        fail(422, "mfa_factor_not_found", "MFA factor with the provided challenge ID not found");
    const auto ip = c.getColumn(0).getString();
    const bool used = !c.getColumn(1).isNull();
    const auto createdAt = c.getColumn(2).getInt64();
    c.reset();
    if (used || ip != req.remoteAddress)
        fail(422, "mfa_ip_address_mismatch", "Challenge and verify IP addresses mismatch.");
    if (t.nowMs() - createdAt > static_cast<std::int64_t>(server.options().mfaChallengeLifetime) * 1000) {
        SQLite::Statement d(t.db, "DELETE FROM auth_mfa_challenges WHERE id = ?");
        d.bind(1, challengeId);
        d.exec();
        tx.commit();
        fail(422, "mfa_challenge_expired", "MFA challenge " + challengeId + " has expired, verify against another challenge or create a new challenge.");
    }
    if (!verifyTotp(factor.secret, code, t.nowS()))
        fail(422, "mfa_verification_failed", "Invalid TOTP code entered");

    const auto now = t.nowMs();
    SQLite::Statement v(t.db, "UPDATE auth_mfa_challenges SET verified_at = ? WHERE id = ?");
    v.bind(1, now);
    v.bind(2, challengeId);
    v.exec();
    SQLite::Statement f(t.db, "UPDATE auth_mfa_factors SET status = 'verified', updated_at = ? WHERE id = ?");
    f.bind(1, now);
    f.bind(2, factor.id);
    f.exec();
    SQLite::Statement others(t.db, "DELETE FROM auth_mfa_factors WHERE user_id = ? AND status = 'unverified' AND factor_type = 'totp' AND id <> ?");
    others.bind(1, a.userId);
    others.bind(2, factor.id);
    others.exec();

    // The session rises to aal2; its old refresh tokens die with the step
    // (they could otherwise mint aal2 sessions), and the user's other
    // sessions below aal2 end.
    SQLite::Statement s(t.db, "SELECT amr FROM auth_sessions WHERE id = ?");
    s.bind(1, a.sessionId);
    s.executeStep();
    auto amr = json::parse(s.getColumn(0).getString(), nullptr, false);
    s.reset();
    if (!amr.is_array())
        amr = json::array();
    amr.insert(amr.begin(), json{{"method", "totp"}, {"timestamp", t.nowS()}});
    SQLite::Statement up(t.db, "UPDATE auth_sessions SET aal = 'aal2', amr = ?, factor_id = ?, updated_at = ? WHERE id = ?");
    up.bind(1, amr.dump());
    up.bind(2, factor.id);
    up.bind(3, now);
    up.bind(4, a.sessionId);
    up.exec();
    SQLite::Statement dropTokens(t.db, "DELETE FROM auth_refresh_tokens WHERE session_id = ?");
    dropTokens.bind(1, a.sessionId);
    dropTokens.exec();
    SQLite::Statement dropSessions(t.db, "DELETE FROM auth_sessions WHERE user_id = ? AND id <> ? AND aal <> 'aal2'");
    dropSessions.bind(1, a.userId);
    dropSessions.bind(2, a.sessionId);
    dropSessions.exec();
    auto session = t.sessionJson(a.sessionId, t.mintRefreshToken(a.sessionId, a.userId, {}));
    tx.commit();
    return HttpResponse::json(200, session);
}

static HttpResponse unenrollFactor(Server &server, const HttpRequest &req, const std::string &factorId)
{
    AuthTxn t(server, req);
    const auto a = t.authenticate();
    const auto factor = factorOf(t, factorId, a.userId);
    if (factor.status == "verified" && a.aal != "aal2")
        fail(422, "insufficient_aal", "AAL2 required to unenroll verified factor");
    SQLite::Transaction tx(t.db);
    SQLite::Statement d(t.db, "DELETE FROM auth_mfa_factors WHERE id = ?");
    d.bind(1, factor.id);
    d.exec();
    // Sessions that rose with this factor fall back to aal1.
    SQLite::Statement s(t.db, "SELECT id, amr FROM auth_sessions WHERE factor_id = ?");
    s.bind(1, factor.id);
    std::vector<std::pair<std::string, json>> sessions;
    while (s.executeStep())
        sessions.emplace_back(s.getColumn(0).getString(), json::parse(s.getColumn(1).getString(), nullptr, false));
    s.reset();
    for (auto &[id, amr] : sessions) {
        json kept = json::array();
        if (amr.is_array())
            for (const auto &m : amr)
                if (m.value("method", std::string()) != "totp")
                    kept.push_back(m);
        SQLite::Statement u(t.db, "UPDATE auth_sessions SET aal = 'aal1', factor_id = NULL, amr = ? WHERE id = ?");
        u.bind(1, kept.dump());
        u.bind(2, id);
        u.exec();
    }
    tx.commit();
    return HttpResponse::json(200, {{"id", factor.id}});
}

// ---------------------------------------------------------------- dispatch

HttpResponse AuthService::handle(HttpRequest &req)
{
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
            res = submitRecoveryPassword(*this, req);
        else if (path == "/user" && m == "GET")
            res = getUser(server_, req);
        else if (path == "/logout" && m == "POST")
            res = logout(server_, req);
        else {
            const json body = (m == "POST" || m == "PUT") ? parseBody(req) : json::object();
            static const std::regex factorPath(R"(^/factors/([^/]+)(/challenge|/verify)?$)");
            std::smatch fm;
            if (path == "/signup" && m == "POST")
                res = signup(server_, req, body);
            else if (path == "/token" && m == "POST") {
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
            else if (std::regex_match(path, fm, factorPath)) {
                const auto id = fm[1].str();
                const auto action = fm[2].str();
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
        if (f.oauth)
            res = HttpResponse::json(f.status, {{"error", f.code}, {"error_description", f.message}});
        else
            res = error(req, f.status, f.code, f.message, f.extra);
    }
    if (modernErrors(req))
        res.setHeader("X-Supabase-Api-Version", "2024-01-01");
    return res;
}

// ---------------------------------------------------------------- for features

std::optional<json> AuthService::user(const std::string &userId)
{
    HttpRequest none;
    AuthTxn t(server_, none);
    return t.userJson(userId);
}

std::optional<std::string> AuthService::userIdByEmail(const std::string &email)
{
    HttpRequest none;
    AuthTxn t(server_, none);
    auto u = t.userBy("email", lower(email));
    return u ? std::optional<std::string>(u->id) : std::nullopt;
}

json AuthService::userMetadata(const std::string &userId)
{
    auto u = user(userId);
    return u ? (*u)["user_metadata"] : json::object();
}

bool AuthService::updateUserMetadata(const std::string &userId, const json &patch)
{
    HttpRequest none;
    AuthTxn t(server_, none);
    SQLite::Statement q(t.db, "SELECT raw_user_meta_data FROM auth_users WHERE id = ?");
    q.bind(1, userId);
    if (!q.executeStep())
        return false;
    auto meta = json::parse(q.getColumn(0).getString(), nullptr, false);
    q.reset();
    if (!meta.is_object())
        meta = json::object();
    for (auto it = patch.begin(); patch.is_object() && it != patch.end(); ++it) {
        if (it.value().is_null())
            meta.erase(it.key());
        else
            meta[it.key()] = it.value();
    }
    SQLite::Statement u(t.db, "UPDATE auth_users SET raw_user_meta_data = ?, updated_at = ? WHERE id = ?");
    u.bind(1, meta.dump());
    u.bind(2, t.nowMs());
    u.bind(3, userId);
    u.exec();
    return true;
}

std::string AuthService::createUser(const std::string &email, const std::string &password, bool confirmed, const json &userMetadata)
{
    const auto hash = hashPassword(password, server_.options().fastPasswordHashing);
    HttpRequest none;
    AuthTxn t(server_, none);
    SQLite::Transaction tx(t.db);
    const auto mail = lower(email);
    const auto id = t.insertUser(mail, hash, confirmed, {{"provider", "email"}, {"providers", json::array({"email"})}}, userMetadata);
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
    return q.exec() > 0;
}

bool AuthService::setEmail(const std::string &userId, const std::string &email)
{
    HttpRequest none;
    AuthTxn t(server_, none);
    SQLite::Statement q(t.db, "UPDATE auth_users SET email = ?, new_email = NULL, email_confirmed_at = ?, updated_at = ? WHERE id = ?");
    q.bind(1, lower(email));
    q.bind(2, t.nowMs());
    q.bind(3, t.nowMs());
    q.bind(4, userId);
    return q.exec() > 0;
}

} // namespace velmora::server
