// Changing the account's address: the change is recorded first (RPC `vud`
// with "initiate_email_change", or `create_pending_email_change` after the
// authenticator check), a six-digit code goes to the new address
// (`send-email-change-confirmation`) and the code completes the change
// (`finalize-email-change`). `vud` also answers the pending change's id.
// The mail of an account with an authenticator carries, in place of the
// code, a link to a page of this server where the change is confirmed in a
// browser (the app ends that road with "open it and confirm").
// An account with a verified authenticator records a change only from an
// aal2 session.

#include "account/account_support.h"
#include "core/address_text.h"
#include "auth/auth_service.h"
#include "core/crypto.h"
#include "server/server.h"
#include "transfers/transfer_support.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <variant>

namespace velmora::server {

using json = nlohmann::json;
using transfers::failure;
using transfers::stringField;

namespace {

constexpr std::int64_t kChangeLifetimeMs = 24LL * 3600 * 1000;
constexpr const char *kConfirmPagePath = "/email-change/confirm";

struct PendingChange {
    std::string id;
    std::string newEmail;
    std::optional<std::string> codeHash;
    std::int64_t codeExpiresAt = 0;
    int attempts = 0;
    std::int64_t createdAt = 0;
    std::int64_t expiresAt = 0;
};

// The account's live pending change: `changeId` picks one (it must be the
// account's), otherwise the newest.
std::optional<PendingChange> pendingChange(SQLite::Database &db, const std::string &userId, std::int64_t nowMs,
                                           const std::optional<std::string> &changeId = std::nullopt)
{
    SQLite::Statement q(db,
                        "SELECT id, new_email, code_hash, code_expires_at, attempts, created_at, expires_at FROM pending_email_changes "
                        "WHERE user_id = ? AND status = 'pending' AND expires_at >= ? AND (? IS NULL OR id = ?) "
                        "ORDER BY created_at DESC LIMIT 1");
    q.bind(1, userId);
    q.bind(2, nowMs);
    if (changeId) {
        q.bind(3, *changeId);
        q.bind(4, *changeId);
    }
    if (!q.executeStep())
        return std::nullopt;
    PendingChange c;
    c.id = q.getColumn(0).getString();
    c.newEmail = q.getColumn(1).getString();
    if (!q.getColumn(2).isNull())
        c.codeHash = q.getColumn(2).getString();
    c.codeExpiresAt = q.getColumn(3).isNull() ? 0 : q.getColumn(3).getInt64();
    c.attempts = q.getColumn(4).getInt();
    c.createdAt = q.getColumn(5).getInt64();
    c.expiresAt = q.getColumn(6).getInt64();
    return c;
}

// Another account has the address, or one that prints alike (or, for a
// change recorded before such addresses were refused, it mixes scripts).
bool addressTakenByOther(SQLite::Database &db, const std::string &email, const std::string &userId)
{
    return checkNewAddress(db, email, userId) != NewAddress::Free;
}

// The address a caller asked for, in its stored form.
std::string requestedAddress(const std::string &requested)
{
    return normalizedAddress(account::trimmed(requested));
}

// Records a change of the account's address to `newEmail` (superseding an
// earlier pending one) and answers its id.
std::string recordChange(SQLite::Database &db, std::int64_t nowMs, const std::string &userId, const std::string &currentEmail,
                         const std::string &requested)
{
    const auto newEmail = requestedAddress(requested);
    if (!account::looksLikeEmail(newEmail))
        throw RestFailure(400, "22023", "invalid e-mail address");
    if (account::sameAddress(newEmail, currentEmail))
        throw RestFailure(400, "22023", "the new e-mail address is the account's current address");
    switch (checkNewAddress(db, newEmail, userId)) {
    case NewAddress::Refused:
        throw RestFailure(400, "22023", "invalid e-mail address");
    case NewAddress::Taken:
        throw RestFailure(409, "23505", "e-mail address already in use");
    case NewAddress::Free:
        break;
    }
    SQLite::Statement old(db, "UPDATE pending_email_changes SET status = 'superseded' WHERE user_id = ? AND status = 'pending'");
    old.bind(1, userId);
    old.exec();
    const auto id = newUuid();
    SQLite::Statement ins(db,
                          "INSERT INTO pending_email_changes (id, user_id, old_email, new_email, created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?)");
    ins.bind(1, id);
    ins.bind(2, userId);
    ins.bind(3, currentEmail);
    ins.bind(4, newEmail);
    ins.bind(5, nowMs);
    ins.bind(6, nowMs + kChangeLifetimeMs);
    ins.exec();
    return id;
}

std::string currentEmailOf(SQLite::Database &db, const std::string &userId)
{
    auto email = account::accountEmail(db, userId);
    if (!email)
        throw RestFailure(404, "P0002", "no account for this user");
    return *email;
}

std::string requiredText(const json &params, const char *name)
{
    const auto it = params.find(name);
    if (it == params.end() || !it->is_string())
        throw RestFailure(400, "22023", std::string(name) + " is required");
    return it->get<std::string>();
}

json createPendingEmailChange(Server &server, SQLite::Database &db, const Caller &caller, const json &params)
{
    account::checkArguments(params, "create_pending_email_change", {"p_user_id", "p_old_email", "p_new_email"});
    const auto userId = account::ownUserId(caller, params, "create_pending_email_change");
    if (caller.aal != "aal2" && account::verifiedTotpFactor(db, userId))
        throw RestFailure(403, "42501", "insufficient_aal: an aal2 session is required to change the e-mail address of an account with two-factor authentication");
    const auto current = currentEmailOf(db, userId);
    if (!account::sameAddress(requiredText(params, "p_old_email"), current))
        throw RestFailure(400, "22023", "p_old_email is not the account's e-mail address");
    return recordChange(db, server.clock().nowMillis(), userId, current, requiredText(params, "p_new_email"));
}

json changeJson(const PendingChange &c)
{
    return {{"id", c.id},
            {"new_email", c.newEmail},
            {"created_at", formatTimestamp(c.createdAt)},
            {"expires_at", formatTimestamp(c.expiresAt)},
            {"code_sent", c.codeHash.has_value()}};
}

json vud(Server &server, SQLite::Database &db, const Caller &caller, const json &params)
{
    account::checkArguments(params, "vud", {"p_action"}, {"p_email", "p_user_id"});
    const auto userId = account::ownUserId(caller, params, "vud");
    const auto action = requiredText(params, "p_action");
    const auto now = server.clock().nowMillis();
    if (action == "initiate_email_change") {
        const auto email = requiredText(params, "p_email");
        // With an authenticator the change goes through the code check and
        // create_pending_email_change instead.
        if (account::verifiedTotpFactor(db, userId))
            return {{"verification_status", {{"totp_enabled", true}}}};
        const auto id = recordChange(db, now, userId, currentEmailOf(db, userId), email);
        return {{"verification_status", {{"totp_enabled", false}}},
                {"action_result", {{"change_id", id}, {"new_email", requestedAddress(email)}}}};
    }
    if (action == "send_email_confirmation") {
        const auto change = pendingChange(db, userId, now);
        if (!change)
            return {{"action_result", json::object()}};
        return {{"action_result", {{"change_id", change->id}, {"new_email", change->newEmail}}}};
    }
    if (action == "get_status") {
        json status = {{"email", currentEmailOf(db, userId)}, {"totp_enabled", account::verifiedTotpFactor(db, userId).has_value()}};
        if (const auto change = pendingChange(db, userId, now))
            status["pending_changes"] = changeJson(*change);
        return status;
    }
    throw RestFailure(400, "22023", "unknown action: " + action);
}

// The caller's pending change named by `change_id`, or the refusal.
std::variant<PendingChange, FunctionResponse> requestedChange(Server &server, const FunctionRequest &request)
{
    if (auto refusal = transfers::checkRequest(request))
        return *refusal;
    const auto changeId = stringField(request.body, "change_id");
    if (!changeId || changeId->empty())
        return failure(400, "change_id is required");
    auto change = pendingChange(server.database(), *request.caller.userId, server.clock().nowMillis(), *changeId);
    if (!change)
        return failure(404, "No pending email change found");
    return *change;
}

std::string codeKey(const PendingChange &c, std::int64_t codeExpiresAt)
{
    return c.id + '/' + std::to_string(codeExpiresAt);
}

std::string linkHash(const std::string &token)
{
    return hexEncode(sha256("email-change-link/" + token));
}

// Makes the change: the account's address, its profile row and its e-mail
// identity; nullopt when done, else the refusal (the address was taken
// meanwhile). The caller holds the database lock.
std::optional<std::string> completeChange(Server &server, const std::string &userId, const PendingChange &change)
{
    auto &db = server.database();
    if (addressTakenByOther(db, change.newEmail, userId))
        return std::string("This e-mail address is already in use");
    SQLite::Transaction tx(db);
    server.auth().setEmail(userId, change.newEmail);
    SQLite::Statement profile(db, "UPDATE users SET email = ?, updated_at = ? WHERE id = ?");
    profile.bind(1, change.newEmail);
    profile.bind(2, transfers::timestampNow(server));
    profile.bind(3, userId);
    profile.exec();
    SQLite::Statement identity(db, "UPDATE auth_identities SET identity_data = json_set(identity_data, '$.email', ?) WHERE user_id = ? AND provider = 'email'");
    identity.bind(1, change.newEmail);
    identity.bind(2, userId);
    identity.exec();
    SQLite::Statement done(db, "UPDATE pending_email_changes SET status = 'completed', completed_at = ?, code_hash = NULL, link_hash = NULL WHERE id = ?");
    done.bind(1, server.clock().nowMillis());
    done.bind(2, change.id);
    done.exec();
    tx.commit();
    return std::nullopt;
}

// The confirmation mail says what the app asks at that point: an account
// with an authenticator ends its change in the app with "open it and
// confirm", so its mail carries the link alone; otherwise the app waits
// for the code on its confirmation page, so the mail carries the code alone
// (a change confirmed through a link would leave that page waiting).
std::string mailText(bool withAuthenticator, const std::string &code, const std::string &link)
{
    const std::string ignore = "\n\nIf you did not ask for this change, you can ignore this message.\n";
    if (withAuthenticator)
        return "To use this address for your Velmora account, open this link and confirm the change there:\n" + link
            + "\n\nThe link expires " + std::to_string(kChangeLifetimeMs / 3600000) + " hours after you asked for the change." + ignore;
    return "Your code to confirm this address for your Velmora account is " + code + ".\n\nEnter it in the app to finish the change. "
           "The code expires in " + std::to_string(account::kCodeLifetimeSeconds / 60) + " minutes." + ignore;
}

FunctionResponse sendEmailChangeConfirmation(Server &server, const FunctionRequest &request)
{
    std::string code;
    std::string to;
    const std::string linkToken = randomToken();
    {
        auto lock = server.lockDatabase();
        auto found = requestedChange(server, request);
        if (auto *refusal = std::get_if<FunctionResponse>(&found))
            return *refusal;
        const auto &change = std::get<PendingChange>(found);
        if (auto refusal = server.limitRate(RateKind::MailSend, "email_change_code:" + account::lowerAscii(change.newEmail), request))
            return *refusal;
        code = account::newCode();
        to = change.newEmail;
        const auto expires = server.clock().nowMillis() + account::kCodeLifetimeSeconds * 1000;
        // The new code and link replace the earlier ones only once their
        // mail is written (a full disk leaves the earlier ones working).
        SQLite::Transaction tx(server.database());
        SQLite::Statement q(server.database(),
                            "UPDATE pending_email_changes SET code_hash = ?, code_expires_at = ?, attempts = 0, link_hash = ? WHERE id = ?");
        q.bind(1, account::codeHash(codeKey(change, expires), code));
        q.bind(2, expires);
        q.bind(3, linkHash(linkToken));
        q.bind(4, change.id);
        q.exec();
        const std::string link = server.url() + kConfirmPagePath + "?" + formEncode({{"token", linkToken}});
        server.sendMail(to, "Confirm your new Velmora e-mail address",
                        mailText(account::verifiedTotpFactor(server.database(), *request.caller.userId).has_value(), code, link));
        tx.commit();
    }
    return transfers::success({{"success", true}, {"message", "Confirmation code sent"}});
}

FunctionResponse finalizeEmailChange(Server &server, const FunctionRequest &request)
{
    auto lock = server.lockDatabase();
    auto found = requestedChange(server, request);
    if (auto *refusal = std::get_if<FunctionResponse>(&found))
        return *refusal;
    const auto change = std::get<PendingChange>(found);
    const auto otp = stringField(request.body, "otp");
    if (!otp)
        return failure(400, "otp is required");
    if (auto refusal = server.limitRate(RateKind::Verify, "account:" + *request.caller.userId, request))
        return *refusal;
    if (!change.codeHash)
        return failure(400, "No verification code found. Please request a new code.");
    auto &db = server.database();
    const auto now = server.clock().nowMillis();
    const auto outcome = account::checkCode({codeKey(change, change.codeExpiresAt), *change.codeHash, change.attempts, change.codeExpiresAt}, *otp, now);
    if (outcome == account::CodeCheck::Wrong) {
        SQLite::Statement q(db, "UPDATE pending_email_changes SET attempts = attempts + 1 WHERE id = ?");
        q.bind(1, change.id);
        q.exec();
        return account::codeRefusal(outcome);
    }
    if (outcome != account::CodeCheck::Accepted) {
        SQLite::Statement q(db, "UPDATE pending_email_changes SET code_hash = NULL, code_expires_at = NULL WHERE id = ?");
        q.bind(1, change.id);
        q.exec();
        return account::codeRefusal(outcome);
    }
    if (const auto refusal = completeChange(server, *request.caller.userId, change))
        return failure(409, *refusal);
    return transfers::success({{"success", true}, {"message", "Email changed successfully"}, {"email", change.newEmail}});
}

// The live change a confirmation link stands for, with its account.
std::optional<std::pair<std::string, PendingChange>> changeOfLink(Server &server, const std::string &token)
{
    // A token is 43 url-safe characters; anything else names no change.
    if (token.empty() || token.size() > 128)
        return std::nullopt;
    SQLite::Statement q(server.database(), "SELECT user_id, id FROM pending_email_changes WHERE link_hash = ? AND status = 'pending' AND expires_at >= ?");
    q.bind(1, linkHash(token));
    q.bind(2, server.clock().nowMillis());
    if (!q.executeStep())
        return std::nullopt;
    const std::string userId = q.getColumn(0).getString();
    auto change = pendingChange(server.database(), userId, server.clock().nowMillis(), q.getColumn(1).getString());
    if (!change)
        return std::nullopt;
    return std::make_pair(userId, std::move(*change));
}

HttpResponse confirmPage(Server &server, const HttpRequest &req)
{
    constexpr const char *title = "Confirm your new e-mail address";
    const bool submit = req.method == "POST";
    if (!submit && req.method != "GET")
        return htmlPage(405, title, "<p>Open the link from the mail.</p>");
    const auto form = parseQueryString(submit ? std::string_view(req.body) : std::string_view(req.rawQuery));
    const auto field = form.find("token");
    const std::string token = field == form.end() ? std::string() : field->second;

    auto lock = server.lockDatabase();
    const auto found = changeOfLink(server, token);
    if (!found)
        return htmlPage(400, title, "<p role=\"alert\">This confirmation link is invalid or has expired. Start the change again in the app.</p>");
    const auto &[userId, change] = *found;
    // Opening the link changes nothing (mail scanners open links too): the
    // change is made by the button, which posts the token back.
    if (!submit)
        return htmlPage(200, title,
                        "<p>Use <strong>" + htmlEscape(change.newEmail) + "</strong> as the e-mail address of your Velmora account?</p>"
                            "<form method=\"post\" action=\"" + kConfirmPagePath + "\"><input type=\"hidden\" name=\"token\" value=\""
                            + htmlEscape(token) + "\"><button type=\"submit\">Confirm</button></form>");
    if (const auto refusal = completeChange(server, userId, change))
        return htmlPage(409, title, "<p role=\"alert\">" + htmlEscape(*refusal) + ".</p>");
    return htmlPage(200, "E-mail address changed",
                    "<p>Your Velmora account now uses <strong>" + htmlEscape(change.newEmail) + "</strong>. Sign in with it from now on.</p>");
}

} // namespace

void install_email_change(Server &server)
{
    RestEngine &rest = server.rest();
    rest.registerRpc("create_pending_email_change",
                     [&server](SQLite::Database &db, const Caller &caller, const json &params) { return createPendingEmailChange(server, db, caller, params); },
                     {{"p_user_id", "p_old_email", "p_new_email"}});
    rest.registerRpc("vud", [&server](SQLite::Database &db, const Caller &caller, const json &params) { return vud(server, db, caller, params); },
                     {{"p_action", "p_email", "p_user_id"}});
    server.registerFunction("send-email-change-confirmation", sendEmailChangeConfirmation);
    server.registerFunction("finalize-email-change", finalizeEmailChange);
    server.registerPage(kConfirmPagePath, confirmPage);
}

} // namespace velmora::server
