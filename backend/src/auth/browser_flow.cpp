/*
 * Serves the browser-facing sign-in steps: mailed one-time links (sign-up, recovery, email change
 * and others), and a local development identity provider reached through authorize and then
 * callback. Both paths end the same way. When a PKCE challenge is on record, the app is handed the
 * id of an auth_flow_states row as `code`. When there is none, a new session goes into the URL
 * fragment through implicitRedirect. authorize creates a flow row with no user, which callback
 * alone accepts and then either binds to the user or deletes. Failures go back to the redirect
 * target as error parameters built by errorRedirect.
 */
#include "auth/auth_handlers.h"
#include "auth/recovery_page.h"

#include "core/crypto.h"

#include <SQLiteCpp/Transaction.h>

#include <regex>

namespace velmora::server::authn {

// Puts the same error parameters into both the query of `to` (through appendToQuery) and a new
// fragment that ends with an empty `sb` key, so a client reading either part of the URL finds the
// error.
static std::string errorRedirect(const std::string &to, const std::string &error, const std::string &code, const std::string &description)
{
    const auto params = formEncode({{"error", error}, {"error_code", code}, {"error_description", description}});
    return appendToQuery(to, params) + "#" + params + "&sb=";
}

// Implicit grant: tokens in the fragment, keys in alphabetical order.
static std::string implicitRedirect(const std::string &to, const json &session, const std::string &type)
{
    // Any fragment already on `to` is cut off below and replaced. `type` is added only when given,
    // and since it sorts after token_type the keys stay alphabetical. expires_at and expires_in
    // are read from the session JSON as integers.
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

// An empty userId is stored as NULL, which marks a flow from authorize still waiting for callback;
// callback looks up only rows with user_id IS NULL. The returned id serves first as the form's
// state and later as the `code` given to the app. created_at is in milliseconds and is compared
// against the lifetimes below.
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

// Consumes a mailed one-time token. The token itself is never stored: it is looked up by its
// SHA-256 hex digest together with its type, so a token issued for one type does not match a
// request for another.
HttpResponse verifyLink(Server &server, const HttpRequest &req)
{
    const auto token = req.queryValue("token");
    const auto type = req.queryValue("type");
    // Rate limiting runs before the transaction is opened.
    limitRate(server, req, RateKind::Verify, {});
    AuthTxn t(server, req);
    // mailRedirect gives the fallback target; a non-empty redirect_to stored with the token
    // replaces it below.
    std::string redirect = t.mailRedirect(req.queryValue("redirect_to"));
    SQLite::Transaction tx(t.db);
    SQLite::Statement q(t.db, "SELECT user_id, redirect_to, code_challenge, code_challenge_method, created_at FROM auth_one_time_tokens WHERE token_hash = ? AND token_type = ?");
    q.bind(1, hexEncode(sha256(token)));
    q.bind(2, type);
    // A sign-up link landing on this server's own root (no site of the
    // project's own) gets a page saying what happened, not a redirect to a
    // root where nothing answers.
    auto expired = [&] {
        if (type == "signup" && landsOnOwnRoot(server, redirect))
            return signupLinkPage({});
        return HttpResponse::redirect(303, errorRedirect(redirect, "access_denied", "otp_expired", "Email link is invalid or has expired"));
    };
    // An empty token or no matching row returns without a commit, so the transaction rolls back
    // and nothing is written.
    if (token.empty() || !q.executeStep())
        return expired();
    const auto userId = q.getColumn(0).getString();
    if (!q.getColumn(1).getString().empty())
        redirect = q.getColumn(1).getString();
    const auto challenge = q.getColumn(2).getString();
    const auto method = q.getColumn(3).getString();
    const auto createdAt = q.getColumn(4).getInt64();
    q.reset();
    // The token is deleted before its age is checked, so even an expired link is used up; the
    // commit on the expired path keeps that deletion.
    SQLite::Statement del(t.db, "DELETE FROM auth_one_time_tokens WHERE token_hash = ?");
    del.bind(1, hexEncode(sha256(token)));
    del.exec();
    // mailLinkLifetime is in seconds and the clock in milliseconds: a lifetime of 3600 allows
    // 3,600,000 ms between creation and use.
    if (t.nowMs() - createdAt > static_cast<std::int64_t>(server.options().mailLinkLifetime) * 1000) {
        tx.commit();
        return expired();
    }
    if (type == "signup") {
        // COALESCE keeps the first confirmation time when the address was already confirmed, while
        // updated_at always moves.
        SQLite::Statement u(t.db, "UPDATE auth_users SET email_confirmed_at = COALESCE(email_confirmed_at, ?), updated_at = ? WHERE id = ?");
        u.bind(1, t.nowMs());
        u.bind(2, t.nowMs());
        u.bind(3, userId);
        u.exec();
        SQLite::Statement i(t.db, "UPDATE auth_identities SET identity_data = json_set(identity_data, '$.email_verified', json('true')) WHERE user_id = ? AND provider = 'email'");
        i.bind(1, userId);
        i.exec();
        if (landsOnOwnRoot(server, redirect)) {
            // No app is listening there: no session is made, the page sends
            // the person back to the app.
            const auto user = t.userBy("id", userId);
            tx.commit();
            return signupLinkPage(user ? user->email : std::string());
        }
    } else if (type == "email_change") {
        // The change must still be pending. If new_email was cleared in the meantime, the link
        // answers as expired, with its token already consumed by the committed delete.
        SQLite::Statement n(t.db, "SELECT new_email FROM auth_users WHERE id = ? AND new_email IS NOT NULL");
        n.bind(1, userId);
        if (!n.executeStep()) {
            tx.commit();
            return HttpResponse::redirect(303, errorRedirect(redirect, "access_denied", "otp_expired", "Email link is invalid or has expired"));
        }
        const auto newEmail = n.getColumn(0).getString();
        n.reset();
        if (checkNewAddress(t.db, newEmail, userId) != NewAddress::Free) {   // taken, or a look-alike, meanwhile
            // The commit keeps the consumed token even though the change is refused.
            tx.commit();
            return HttpResponse::redirect(303, errorRedirect(redirect, "access_denied", "email_exists", "A user with this email address has already been registered"));
        }
        // The pending address becomes the account's address and the pending fields are cleared.
        // The email identity's data gets the same address so the two agree.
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
    // Every type other than recovery and email_change, signup included, records the session's
    // method as otp.
    const std::string authMethod = type == "recovery" ? "recovery" : type == "email_change" ? "email_change" : "otp";
    if (type == "recovery" && landsOnOwnRoot(server, redirect)) {
        // Nothing of the project's own answers there: this server's page
        // lets the reset be finished in the browser.
        const json session = t.newSession(userId, authMethod);
        tx.commit();
        // Only the access token of the new session is passed to the page.
        return recoveryPasswordPage(server, session["access_token"].get<std::string>());
    }
    std::string location;
    // With a PKCE challenge stored alongside the token, no tokens go into the URL. Instead, a flow
    // state bound to the user is created, carrying the challenge and method for the later
    // exchange, and its id is returned as `code`. Without a challenge, the session travels in the
    // fragment along with the link type.
    if (!challenge.empty()) {
        const auto code = createFlowState(t, userId, "email", challenge, method, redirect, authMethod);
        location = appendToQuery(redirect, formEncode({{"code", code}}));
    } else {
        location = implicitRedirect(redirect, t.newSession(userId, authMethod), type);
    }
    tx.commit();
    return HttpResponse::redirect(303, location);
}

// Wraps content in a minimal HTML page. The title is escaped here, but content is inserted as
// given, so callers escape anything they put into it.
static HttpResponse page(int status, const std::string &title, const std::string &content)
{
    return HttpResponse::text(status,
                              "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + htmlEscape(title)
                                  + "</title><style>body{font-family:sans-serif;max-width:28em;margin:4em auto}input{width:100%;padding:.5em;margin:.5em 0}"
                                    "button{padding:.5em 1.5em;margin-right:1em}</style></head><body><h1>"
                                  + htmlEscape(title) + "</h1>" + content + "</body></html>",
                              "text/html; charset=utf-8");
}

// The flow id rides in a hidden state field so the POST to /auth/v1/callback finds the flow again.
// The deny button carries formnovalidate so Cancel submits even with the required email field
// empty.
static HttpResponse signInPage(const std::string &flowId, const std::string &provider, const std::string &message)
{
    std::string body = "<p>Local identity provider for <b>" + htmlEscape(provider)
        + "</b>, for development only. Name the account to sign in with and prove it is yours with its password"
          " (a new address gets an account with the password given here).</p>";
    if (!message.empty())
        body += "<p role=\"alert\" style=\"color:#b00\">" + htmlEscape(message) + "</p>";
    body += "<form method=\"post\" action=\"/auth/v1/callback\"><input type=\"hidden\" name=\"state\" value=\"" + htmlEscape(flowId)
        + "\"><label>E-mail address<input type=\"email\" name=\"email\" autofocus required></label>"
          "<label>Password<input type=\"password\" name=\"password\" autocomplete=\"current-password\"></label>"
          "<button type=\"submit\" name=\"action\" value=\"allow\">Sign in</button>"
          "<button type=\"submit\" name=\"action\" value=\"deny\" formnovalidate>Cancel</button></form>";
    return page(200, "Sign in with " + provider, body);
}

static bool isDevelopmentProvider(Server &server, const std::string &provider)
{
    // Exact, case-sensitive match against the configured list. authorize lowercases the name
    // first, so only lowercase entries can ever match.
    const auto &names = server.options().devIdentityProviders;
    return std::find(names.begin(), names.end(), provider) != names.end();
}

HttpResponse authorize(Server &server, const HttpRequest &req)
{
    // The name is lowercased, then must be 1 to 32 characters of lowercase letters, digits,
    // underscore or hyphen and must also be a configured development provider. An empty name fails
    // the pattern.
    const auto provider = lower(req.queryValue("provider"));
    static const std::regex providerName(R"(^[a-z0-9_-]{1,32}$)");
    if (provider.size() > 32 || !std::regex_match(provider, providerName) || !isDevelopmentProvider(server, provider))
        fail(400, "validation_failed", "Unsupported provider: Provider " + provider + " could not be found");
    const auto redirectTo = req.queryValue("redirect_to");
    AuthTxn t(server, req);
    // A redirect target is accepted when it is a loopback URL or has the same origin as the site
    // URL.
    if (!isLoopbackUrl(redirectTo) && originOf(redirectTo) != originOf(t.siteUrl()))
        fail(400, "validation_failed", "Unacceptable redirect_to: only loopback addresses (localhost, 127.0.0.1, [::1]) are allowed");
    std::string challenge = req.queryValue("code_challenge");
    std::string method = req.queryValue("code_challenge_method");
    validateChallenge(challenge, method);
    // The flow is stored with no user and method oauth; its id becomes the form's hidden state.
    const auto flowId = createFlowState(t, "", provider, challenge, method, redirectTo, "oauth");
    return signInPage(flowId, provider, {});
}

HttpResponse callback(Server &server, const HttpRequest &req)
{
    // Handles the form posted by signInPage. A field missing from the body reads as an empty
    // string.
    const auto form = parseQueryString(req.body);
    auto value = [&](const char *k) {
        auto it = form.find(k);
        return it == form.end() ? std::string() : it->second;
    };
    const auto state = value("state");
    const auto email = normalizedAddress(value("email"));
    const auto password = value("password");
    // The password check and hash run before the database is locked.
    std::optional<AuthTxn::UserRow> known;
    // The guess limiter runs only for a well-formed address with a password. settlePasswordGuess
    // reports the outcome only when an account exists, counting it a success when the stored hash
    // is non-empty and matches.
    if (validEmail(email) && !password.empty()) {
        limitPasswordGuess(server, req, email);
        AuthTxn peek(server, req);
        known = peek.userByAddress(email);
    }
    const bool proven = known && !known->passwordHash.empty() && verifyPassword(known->passwordHash, password);
    if (known)
        settlePasswordGuess(server, req, email, proven);
    // A hash is made only for an address with no account and a password of at least
    // kMinPasswordLength. Otherwise it stays empty, and no password is set below.
    const std::string newHash = !known && password.size() >= kMinPasswordLength ? hashPassword(password, server.options().fastPasswordHashing) : std::string();

    AuthTxn t(server, req);
    SQLite::Transaction tx(t.db);
    // Only flows still without a user are accepted. A flow already bound by a PKCE sign-in, or one
    // created by a mail link, therefore cannot be taken here.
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
    // flowStateLifetime is in seconds. An expired or cancelled flow is deleted and committed
    // before the error redirect.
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
    // Form errors re-render the page for the same flow without writing anything. The flow keeps
    // its original created_at, so its lifetime keeps running.
    if (!validEmail(email))
        return signInPage(state, provider, "Enter a valid e-mail address.");
    // The stand-in provider vouches for nobody: an address that has an
    // account signs in with that account's password (and is neither
    // confirmed nor linked without it); only a new address is taken on
    // the provider's word, as a new confirmed account with the password
    // given here, if any.
    std::string userId;
    // The account is looked up again inside the transaction. It must be the same account, with the
    // same password hash, that was verified earlier, so a password change or a different account
    // appearing in between is refused.
    if (auto existing = t.userByAddress(email)) {
        if (!proven || existing->id != known->id || existing->passwordHash != known->passwordHash)
            return signInPage(state, provider, "Wrong e-mail address or password.");
        userId = userForIdentity(t, provider, existing->email, existing->email, false);
    } else {
        // An empty password is allowed and yields an account without one; a short non-empty
        // password is refused.
        if (!password.empty() && password.size() < kMinPasswordLength)
            return signInPage(state, provider, "Password should be at least 6 characters.");
        switch (checkNewAddress(t.db, email, {})) {
        case NewAddress::Refused:
            return signInPage(state, provider, "Enter a valid e-mail address.");
        case NewAddress::Taken:   // prints like an account's address: that account's password is asked
            return signInPage(state, provider, "Wrong e-mail address or password.");
        case NewAddress::Free:
            break;
        }
        userId = userForIdentity(t, provider, email, email, true);
        if (!newHash.empty()) {
            SQLite::Statement u(t.db, "UPDATE auth_users SET encrypted_password = ? WHERE id = ?");
            u.bind(1, newHash);
            u.bind(2, userId);
            u.exec();
        }
    }
    std::string location;
    if (!challenge.empty()) {
        // With a PKCE challenge, the flow is bound to the user and its clock restarts, and the
        // same id that served as state now goes to the app as code. Because user_id is no longer
        // NULL, callback cannot take this flow again. Without a challenge, the flow row is deleted
        // and the session goes in the fragment.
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

} // namespace velmora::server::authn
