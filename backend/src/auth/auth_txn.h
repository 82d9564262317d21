#pragma once

// What the /auth/v1 handlers share: the error they throw, request and
// address checks, and the transaction every handler works in.

#include "auth/request_checks.h"
#include "core/address_text.h"
#include "core/crypto.h"
#include "core/http_types.h"
#include "core/json_reader.h"
#include "server/server.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace velmora::server::authn {

using json = nlohmann::json;

// Counts one attempt of `kind` about `address` (lower case; empty: none)
// from the request's client; fails with 429 beyond the limits.
void limitRate(Server &server, const HttpRequest &req, RateKind kind, const std::string &address);
// The key a mail request is limited under per address as typed (429 when
// asked again within the rule, whether or not the address has an account):
// its kind, the address and the flow as asked (hashed: a redirect may be
// long), so a request of another flow, a stranger's, never refuses it.
std::string mailRequestKey(const std::string &kind, const std::string &address, const std::string &redirectTo, const std::string &challenge,
                           const std::string &method);
// What a mail link does for whoever opens it: its kind ("recovery",
// "signup", "email_change"), where it leads and the PKCE challenge its code
// is exchanged with. Mails of one flow replace one another; mails of other
// flows never touch each other's links.
struct MailFlow {
    std::string kind, redirectTo, challenge, method;
    bool operator==(const MailFlow &) const = default;
};
// A password sign-in to the account a (normalized) address names, counted
// before its hash (every spelling of the address under one budget; see
// RateLimiter::attemptPassword), and its outcome once checked.
void limitPasswordGuess(Server &server, const HttpRequest &req, const std::string &address);
void settlePasswordGuess(Server &server, const HttpRequest &req, const std::string &address, bool right);
// After a hash, before anything is written: a client that has closed its
// connection meanwhile would never hear the answer, so nothing is made.
void failIfClientGone(const HttpRequest &req);

constexpr std::size_t kMinPasswordLength = 6;
constexpr int kMaxFactors = 10;
constexpr std::int64_t kUnverifiedFactorLifetimeMs = 300'000;
constexpr int kMaxChallengeFailures = 5;               // wrong codes before a challenge dies
constexpr int kMaxOpenChallenges = 10;                 // kept per factor; a new one replaces the oldest

std::string str(const json &body, const char *key);
json parseBody(const HttpRequest &req);
// JSON this server stored, read back through the bounded reader (what was
// stored was bounded when it came): null, or for storedObject an empty
// object, when it does not read as such.
json storedJson(const std::string &text);
json storedObject(const std::string &text);
std::optional<std::int64_t> optInt(SQLite::Statement &q, int col);
void checkPassword(const std::string &password);
// Reads the PKCE pair of a request body, validated.
std::pair<std::string, std::string> challengeOf(const json &body);

// One request's view of the database, with the lock held.
class AuthTxn {
public:
    AuthTxn(Server &s, const HttpRequest &req) : server(s), req(req), lock(s.lockDatabase()), db(s.database()) {}

    Server &server;
    const HttpRequest &req;
    std::unique_lock<WriterLock> lock;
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

    // The account a typed (normalized) address names (accountWithAddress).
    std::optional<UserRow> userByAddress(const std::string &address)
    {
        const auto id = accountWithAddress(db, address);
        return id ? userBy("id", *id) : std::nullopt;
    }

    json identitiesJson(const std::string &userId)
    {
        json list = json::array();
        SQLite::Statement q(db, "SELECT id, provider_id, identity_data, provider, last_sign_in_at, created_at, updated_at FROM auth_identities WHERE user_id = ? ORDER BY created_at");
        q.bind(1, userId);
        while (q.executeStep()) {
            auto data = storedJson(q.getColumn(2).getString());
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
               {"app_metadata", storedObject(q.getColumn(8).getString())},
               {"user_metadata", storedObject(q.getColumn(9).getString())},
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
            auto meta = storedObject(a.getColumn(0).getString());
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
        auto amr = storedJson(q.getColumn(2).getString());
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

    // One-time token of a mail link of `flow`; answers the token itself.
    // It voids the account's earlier tokens past their lifetime and, when
    // `replacesSameFlow`, its earlier token of the same flow; never a token
    // of another flow: whoever asked for that one keeps a working link.
    std::string createMailToken(const std::string &userId, const MailFlow &flow, bool replacesSameFlow = true);
    // Voids every token of `kind` of the account (a new change of address
    // makes the links of the earlier one void).
    void voidMailTokens(const std::string &userId, const std::string &kind);
    // The flow whose link works for whoever holds the mailbox: no challenge,
    // to the site (this server's own page when there is no site).
    MailFlow mailboxFlow(const std::string &kind) const { return {kind, siteUrl(), {}, {}}; }
    // Whether the request shows a sign of the account's owner: it comes
    // from a client address the account signed in from with its password
    // (RateLimiter::knowsClient), or carries a session of the account.
    bool ownerAsks(const UserRow &account);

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
        const auto token = createMailToken(user.id, {"signup", redirectTo, challenge, method});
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
        const auto token = createMailToken(userId, {"email_change", redirectTo, challenge, method});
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

    // The request's bearer token (empty: none).
    std::string bearer() const
    {
        const auto header = req.header("authorization");
        return header.size() > 7 && lower(header.substr(0, 7)) == "bearer " ? header.substr(7) : std::string();
    }

    Auth authenticate()
    {
        const auto token = bearer();
        if (token.empty())
            fail(401, "no_authorization", "This endpoint requires a valid Bearer token");
        bool expired = false;
        auto caller = server.callerFromToken(token, &expired, false);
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

// Whether a mail of `flow` may go to `account` now; counted when it may.
// Held back, silently (the request answers as if it had mailed, so the
// answer tells nothing of the account; nothing is mailed), while a mail of
// the same flow went to the account within the mail rule per address: its
// link is in the mailbox and no other request voids it. A request without a
// sign of the account's owner (a client address the account signed in from
// with its password, or a session of the account) is held back too while
// any mail of its kind went to the account within that rule, so strangers
// asking from anywhere cause at most one a rule; each such mail carries a
// link that works for whoever holds the mailbox (see recover). A mail that
// also carries a link of `alsoSent` counts for that flow too.
bool mayMailAccount(AuthTxn &t, const AuthTxn::UserRow &account, const MailFlow &flow, const MailFlow *alsoSent = nullptr);

} // namespace velmora::server::authn
