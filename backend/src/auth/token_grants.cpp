/*
 * Handles the endpoints that create accounts or hand out sessions: email signup, and the password,
 * refresh-token, PKCE-code and Apple ID-token grants. Each one validates its body first. It then
 * opens an AuthTxn and a SQLite transaction, reads and writes rows, and commits only after the
 * answer is built, so a fail() thrown earlier rolls every write back. Password hashing and
 * verification run before the AuthTxn is opened or after it is released. idTokenGrant relies on
 * userForIdentity to find or create the user behind an external identity, and every successful
 * grant answers with t.newSession or t.sessionJson.
 */
#include "auth/auth_handlers.h"

#include "core/crypto.h"
#include "core/jwt.h"

#include <SQLiteCpp/Transaction.h>

namespace velmora::server::authn {

HttpResponse signup(Server &server, const HttpRequest &req, const json &body)
{
    // The address is normalized before any check, so validation, the rate key and the duplicate
    // lookup all see the same form.
    const auto email = normalizedAddress(str(body, "email"));
    const auto password = str(body, "password");
    // When both fields are empty, the error is about the password and comes before the email
    // format check. When only the password is empty, the email is checked first.
    if (email.empty() && password.empty())
        fail(400, "validation_failed", "Signup requires a valid password");
    if (!validEmail(email))
        fail(400, "validation_failed", "Unable to validate email address: invalid format");
    if (password.empty())
        fail(400, "validation_failed", "Signup requires a valid password");
    checkPassword(password);
    auto [challenge, method] = challengeOf(body);
    // User metadata comes only from an object-valued "data". Anything else, or nothing, gives an
    // empty object, which is stored and also copied into the identity data.
    json meta = body.contains("data") && body["data"].is_object() ? body["data"] : json::object();
    if (misleadingAddress(email))
        fail(400, "validation_failed", "Unable to validate email address: invalid format");
    // Rate limiting is keyed by the normalized address and runs after validation, so malformed
    // requests never reach the limiter.
    limitRate(server, req, RateKind::SignUp, email);

    const auto hash = hashPassword(password, server.options().fastPasswordHashing);   // outside the lock
    // Hashing can take a long time. If the client has left by then, the request stops here, before
    // the transaction is taken.
    failIfClientGone(req);
    AuthTxn t(server, req);
    SQLite::Transaction tx(t.db);
    // An address that prints like another account's is that account's.
    if (checkNewAddress(t.db, email, {}) != NewAddress::Free)
        fail(422, "user_already_exists", "User already registered");
    // The account starts unconfirmed (false), with app metadata that names email as its only
    // provider.
    const auto id = t.insertUser(email, hash, false, {{"provider", "email"}, {"providers", json::array({"email"})}}, meta);
    json identityData = meta;
    identityData["sub"] = id;
    identityData["email"] = email;
    identityData["email_verified"] = false;
    identityData["phone_verified"] = false;
    // The email identity uses the new user id as its provider id. Its data is the user metadata
    // overlaid with sub, email and two false verification flags.
    t.insertIdentity(id, "email", id, identityData);
    if (server.options().signupConfirmationLinkMail) {
        const auto user = *t.userBy("id", id);
        const MailFlow flow{"signup", t.mailRedirect(req.queryValue("redirect_to")), challenge, method};
        if (mayMailAccount(t, user, flow))   // a new account: always, and counted
            t.sendConfirmation(user, flow.redirectTo, challenge, method);
    }
    // The answer is built before commit. It is a full session when unverified sign-ins are
    // allowed; otherwise it is only the user object, and no session exists yet.
    json answer = server.options().allowUnverifiedEmailSignIns ? t.newSession(id, "password") : *t.userJson(id);
    tx.commit();
    return HttpResponse::json(200, answer);
}

HttpResponse passwordGrant(Server &server, const HttpRequest &req, const json &body)
{
    const auto email = normalizedAddress(str(body, "email"));
    const auto password = str(body, "password");
    // An empty email is reported before an empty password, and both use the same error code.
    if (email.empty() || password.empty())
        fail(400, "validation_failed", email.empty() ? "missing email or phone" : "missing password");
    // limitPasswordGuess runs before the lookup, and settlePasswordGuess runs after the check with
    // its outcome, so the limiter sees both the attempt and its result.
    limitPasswordGuess(server, req, email);
    std::optional<AuthTxn::UserRow> user;
    {
        // The AuthTxn is scoped to this block so it is released before the slow hash check.
        AuthTxn t(server, req);
        user = t.userByAddress(email);
    }
    // The hash check runs without the lock.
    const bool right = user && verifyPassword(user->passwordHash, password);
    settlePasswordGuess(server, req, email, right);
    if (!right)
        fail(400, "invalid_credentials", "Invalid login credentials");
    failIfClientGone(req);
    if (server.options().testControl)
        server.testControl().passPoint("sign-in:checked");
    AuthTxn t(server, req);
    // The confirmation rule is checked on the row that was read before the hash check.
    if (!user->confirmedAt && !server.options().allowUnverifiedEmailSignIns)
        fail(400, "email_not_confirmed", "Email not confirmed");
    SQLite::Transaction tx(t.db);
    // The password may have changed while it was checked (a new password
    // ends the sessions it finds, not one made after it): a session is made
    // only with the password that is still the account's.
    const auto current = t.userBy("id", user->id);
    if (!current || current->passwordHash != user->passwordHash)
        fail(400, "invalid_credentials", "Invalid login credentials");
    auto session = t.newSession(user->id, "password");
    tx.commit();
    return HttpResponse::json(200, session);
}

HttpResponse refreshGrant(Server &server, const HttpRequest &req, const json &body)
{
    const auto token = str(body, "refresh_token");
    if (token.empty())
        fail(400, "validation_failed", "Refresh token is not valid");
    AuthTxn t(server, req);
    SQLite::Transaction tx(t.db);
    // Refresh tokens are stored only as SHA-256 hex hashes, so the presented token is hashed
    // before the lookup.
    const auto hash = hexEncode(sha256(token));
    SQLite::Statement q(t.db, "SELECT session_id, user_id, revoked, updated_at FROM auth_refresh_tokens WHERE token_hash = ?");
    q.bind(1, hash);
    if (!q.executeStep())
        fail(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
    const auto sessionId = q.getColumn(0).getString();
    const auto userId = q.getColumn(1).getString();
    const bool revoked = q.getColumn(2).getInt() != 0;
    // For a revoked token, updated_at is the millisecond time it was rotated, which the reuse
    // window below measures from.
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
        // Example: a refreshTokenReuseInterval of 10 gives a 10000 ms window, so a token rotated
        // at 1000 ms and presented again at 9000 ms is within it.
        const bool withinInterval = t.nowMs() - rotatedAt <= static_cast<std::int64_t>(server.options().refreshTokenReuseInterval) * 1000;
        a.reset();
        // A replay is forgiven only while the session still has an active token.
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
            // The replaced active token becomes the parent of the new one, so if that token is
            // presented later it matches the parent case above.
            auto session = t.sessionJson(sessionId, t.mintRefreshToken(sessionId, userId, activeHash));
            tx.commit();
            return HttpResponse::json(200, session);
        }
        SQLite::Statement del(t.db, "DELETE FROM auth_sessions WHERE id = ?");
        del.bind(1, sessionId);
        del.exec();
        // The commit runs before fail() throws, so the session deletion is kept even though the
        // request fails.
        tx.commit();
        fail(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
    }

    // A token that was never revoked but whose session row is gone is refused here.
    SQLite::Statement s(t.db, "SELECT 1 FROM auth_sessions WHERE id = ?");
    s.bind(1, sessionId);
    if (!s.executeStep())
        fail(400, "session_not_found", "Invalid Refresh Token: Session Not Found");
    s.reset();
    // Normal rotation revokes the presented token, stamps the time the reuse window relies on, and
    // mints a child with the presented token as its parent.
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

HttpResponse pkceGrant(Server &server, const HttpRequest &req, const json &body)
{
    const auto code = str(body, "auth_code");
    const auto verifier = str(body, "code_verifier");
    if (code.empty() || verifier.empty())
        fail(400, "validation_failed", "invalid request: both auth code and code verifier should be non-empty");
    AuthTxn t(server, req);
    SQLite::Transaction tx(t.db);
    // The auth code is the flow state's row id. Only rows tied to a user and holding a non-empty
    // challenge can be exchanged.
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
    // flowStateLifetime is in seconds and created_at is in milliseconds, so a lifetime of 300
    // allows 300000 ms.
    if (t.nowMs() - createdAt > static_cast<std::int64_t>(server.options().flowStateLifetime) * 1000)
        fail(422, "flow_state_expired", "invalid flow state, flow state has expired");
    // With method "plain" the stored challenge is compared with the verifier itself. With any
    // other method it is compared with base64url(SHA-256(verifier)).
    const auto expected = method == "plain" ? verifier : base64UrlEncode(sha256(verifier));
    if (!constantTimeEquals(expected, challenge))
        fail(400, "bad_code_verifier", "code challenge does not match previously saved code verifier");
    // Deleting the flow state inside the transaction means each code can be exchanged only once.
    SQLite::Statement del(t.db, "DELETE FROM auth_flow_states WHERE id = ?");
    del.bind(1, code);
    del.exec();
    // The session records the authentication method that was saved with the flow.
    auto session = t.newSession(userId, authMethod);
    tx.commit();
    return HttpResponse::json(200, session);
}

// Returns the user behind an external identity. A known provider/subject pair returns its user at
// once. Otherwise the identity is attached to the account with the same email, or to a new account
// without a password. A verified provider email confirms that account if it was not confirmed yet.
std::string userForIdentity(AuthTxn &t, const std::string &provider, const std::string &subject, const std::string &email, bool emailVerified)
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
        // A new account is refused when checkNewAddress reports a conflict, even though no account
        // has this exact email.
        if (checkNewAddress(t.db, email, {}) != NewAddress::Free)
            fail(422, "email_exists", "A user with this email address has already been registered");
        userId = t.insertUser(email, "", emailVerified, {{"provider", provider}, {"providers", json::array({provider})}}, json::object());
    }
    if (emailVerified) {
        // COALESCE keeps an earlier confirmation time if one exists.
        SQLite::Statement c(t.db, "UPDATE auth_users SET email_confirmed_at = COALESCE(email_confirmed_at, ?) WHERE id = ?");
        c.bind(1, t.nowMs());
        c.bind(2, userId);
        c.exec();
    }
    // Every path that reaches here inserts the identity row, and only after the user exists.
    t.insertIdentity(userId, provider, subject, data);
    return userId;
}

HttpResponse idTokenGrant(Server &server, const HttpRequest &req, const json &body)
{
    const auto &opt = server.options();
    const auto provider = str(body, "provider");
    const auto idToken = str(body, "id_token");
    const auto nonce = str(body, "nonce");
    // Only the "apple" provider is accepted, and every client-facing failure goes through
    // failOAuth.
    if (provider != "apple")
        failOAuth("invalid request", "Custom OIDC provider \"" + provider + "\" not allowed");
    if (idToken.empty())
        failOAuth("invalid request", "id_token required");
    if (opt.appleIssuerPublicKey.empty())
        failOAuth("invalid request", "Provider (issuer \"" + opt.appleIssuer + "\") is not enabled");
    // A configured key that is not base64 is treated as a server error and thrown, not reported as
    // a client failure.
    const auto key = base64Decode(opt.appleIssuerPublicKey);
    if (!key)
        throw std::runtime_error("the configured Apple issuer key is not base64");
    // verifyJwtEdDsa checks the token against the configured key at server time. Issuer, audience
    // and nonce are checked here afterwards.
    const auto r = verifyJwtEdDsa(idToken, *key, server.now());
    if (!r.ok())
        failOAuth("invalid request", "Bad ID token");
    if (r.claims.value("iss", json()) != opt.appleIssuer)
        failOAuth("invalid request", "Bad ID token");
    // With no configured client ids, any audience passes. Otherwise aud may be a string or an
    // array; non-string entries are ignored, and one match is enough.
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
    // The request carries the raw nonce and the token holds its SHA-256 hex. A nonce on only one
    // side is refused.
    if (tokenHasNonce != !nonce.empty())
        failOAuth("invalid nonce", "Passed nonce and nonce in id_token should either both exist or not.");
    if (tokenHasNonce && !constantTimeEquals(claimNonce.get<std::string>(), hexEncode(sha256(nonce))))
        failOAuth("invalid nonce", "Nonces mismatch");
    const auto subject = r.claims.value("sub", json());
    // A missing or non-string email claim becomes an empty string.
    const auto email = normalizedAddress(r.claims.value("email", json()).is_string() ? r.claims["email"].get<std::string>() : std::string());
    if (!subject.is_string() || subject.get<std::string>().empty())
        failOAuth("invalid request", "Bad ID token");
    const auto verified = r.claims.value("email_verified", json());
    // Both a JSON true and the string "true" count as verified.
    const bool emailVerified = verified == true || verified == "true";

    AuthTxn t(server, req);
    SQLite::Transaction tx(t.db);
    SQLite::Statement known(t.db, "SELECT 1 FROM auth_identities WHERE provider = 'apple' AND provider_id = ?");
    known.bind(1, subject.get<std::string>());
    // An email is required only for a subject that is not yet known, because only then can a user
    // be linked or created by address.
    if (!known.executeStep() && !validEmail(email))
        failOAuth("invalid request", "Error getting user email from external provider");
    known.reset();
    const auto userId = userForIdentity(t, "apple", subject.get<std::string>(), email, emailVerified);
    auto session = t.newSession(userId, "oauth");
    tx.commit();
    return HttpResponse::json(200, session);
}

} // namespace velmora::server::authn
