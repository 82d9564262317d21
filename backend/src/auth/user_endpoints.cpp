#include "auth/auth_handlers.h"
#include "auth/recovery_page.h"

#include "core/crypto.h"

#include <SQLiteCpp/Transaction.h>

namespace velmora::server::authn {

HttpResponse getUser(Server &server, const HttpRequest &req)
{
    AuthTxn t(server, req);
    const auto a = t.authenticate();
    return HttpResponse::json(200, *t.userJson(a.userId));
}

HttpResponse updateUser(Server &server, const HttpRequest &req, const json &body)
{
    if (body.contains("app_metadata"))
        fail(403, "not_admin", "User not allowed to update app_metadata");
    const bool setsPassword = body.contains("password");
    const auto password = str(body, "password");
    auto [challenge, method] = challengeOf(body);
    const auto email = body.contains("email") ? normalizedAddress(str(body, "email")) : std::string();

    // The caller first: a forged or ended token costs no hash.
    auto mayChange = [&](AuthTxn &t, const AuthTxn::Auth &a, const AuthTxn::UserRow &user) {
        const bool changesEmail = !email.empty() && !sameAddress(email, user.email);
        if ((changesEmail || setsPassword) && a.aal != "aal2" && t.hasVerifiedFactor(a.userId))
            fail(401, "insufficient_aal", "AAL2 session is required to update email or password when MFA is enabled.");
    };
    std::string newHash;
    if (setsPassword) {
        std::optional<AuthTxn::UserRow> user;
        std::string sessionId;
        {
            AuthTxn t(server, req);
            const auto a = t.authenticate();
            user = t.userBy("id", a.userId);
            sessionId = a.sessionId;
            mayChange(t, a, *user);
        }
        checkPassword(password);
        // Each try costs a hash and tells whether a password is the current
        // one: it spends the session's budget of password checks, which is
        // its own, so no stranger's guesses at sign-in keep a signed-in owner
        // (or a recovery link's session) from setting a new password.
        limitRate(server, req, RateKind::SessionPassword, "session:" + sessionId);
        if (verifyPassword(user->passwordHash, password))
            fail(422, "same_password", "New password should be different from the old password.");
        newHash = hashPassword(password, server.options().fastPasswordHashing);
    }

    AuthTxn t(server, req);
    const auto a = t.authenticate();
    SQLite::Transaction tx(t.db);
    auto user = *t.userBy("id", a.userId);
    const bool changesEmail = !email.empty() && !sameAddress(email, user.email);
    mayChange(t, a, user);

    if (body.contains("data")) {
        if (!body["data"].is_object())
            fail(400, "validation_failed", "data must be an object");
        SQLite::Statement q(t.db, "SELECT raw_user_meta_data FROM auth_users WHERE id = ?");
        q.bind(1, a.userId);
        q.executeStep();
        auto meta = storedObject(q.getColumn(0).getString());
        q.reset();
        for (auto it = body["data"].begin(); it != body["data"].end(); ++it) {
            if (it.value().is_null())
                meta.erase(it.key());
            else
                meta[it.key()] = it.value();
        }
        // Kept only if it reads back: merged data may hold more values than
        // any one body.
        const auto text = meta.dump();
        if (const auto back = readJson(text); !back.ok())
            fail(400, "validation_failed", "data: " + jsonFaultMessage(back.fault));
        SQLite::Statement u(t.db, "UPDATE auth_users SET raw_user_meta_data = ?, updated_at = ? WHERE id = ?");
        u.bind(1, text);
        u.bind(2, t.nowMs());
        u.bind(3, a.userId);
        u.exec();
    }
    if (!newHash.empty()) {
        SQLite::Statement u(t.db, "UPDATE auth_users SET encrypted_password = ?, updated_at = ? WHERE id = ?");
        u.bind(1, newHash);
        u.bind(2, t.nowMs());
        u.bind(3, a.userId);
        u.exec();
        // The old password may be known to someone else: every other session
        // of the account ends (their refresh tokens go with them), the one
        // that set the new password stays. A reset through a recovery link
        // is made in the link's session, so that one alone stays.
        SQLite::Statement others(t.db, "DELETE FROM auth_sessions WHERE user_id = ? AND id <> ?");
        others.bind(1, a.userId);
        others.bind(2, a.sessionId);
        others.exec();
    }
    if (changesEmail) {
        if (!validEmail(email))
            fail(400, "validation_failed", "Unable to validate email address: invalid format");
        switch (checkNewAddress(t.db, email, a.userId)) {
        case NewAddress::Refused:
            fail(400, "validation_failed", "Unable to validate email address: invalid format");
        case NewAddress::Taken:
            fail(422, "email_exists", "A user with this email address has already been registered");
        case NewAddress::Free:
            break;
        }
        const auto requested = req.queryValue("redirect_to");
        limitRate(server, req, RateKind::MailSend, mailRequestKey("email_change", email, requested, challenge, method));
        SQLite::Statement u(t.db, "UPDATE auth_users SET new_email = ?, updated_at = ? WHERE id = ?");
        u.bind(1, email);
        u.bind(2, t.nowMs());
        u.bind(3, a.userId);
        u.exec();
        // A new change: the links of an earlier one (to another address,
        // whichever flow) would now confirm this one, so they go.
        t.voidMailTokens(a.userId, "email_change");
        t.sendEmailChange(a.userId, email, t.mailRedirect(requested), challenge, method);
    }
    auto answer = *t.userJson(a.userId);
    tx.commit();
    return HttpResponse::json(200, answer);
}

HttpResponse logout(Server &server, const HttpRequest &req)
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

HttpResponse recover(Server &server, const HttpRequest &req, const json &body)
{
    const auto email = normalizedAddress(str(body, "email"));
    if (!validEmail(email))
        fail(400, "validation_failed", "Unable to validate email address: invalid format");
    auto [challenge, method] = challengeOf(body);
    const auto requested = req.queryValue("redirect_to");
    // Counted whether or not the address has an account: the answer tells
    // nothing. The account found is limited too, whatever spelling named it.
    limitRate(server, req, RateKind::MailSend, mailRequestKey("recovery", email, requested, challenge, method));
    AuthTxn t(server, req);
    const auto user = t.userByAddress(email);
    if (!user)
        return HttpResponse::json(200, json::object());
    const MailFlow asked{"recovery", t.mailRedirect(requested), challenge, method};
    // A link works for whoever holds the mailbox when it opens this
    // server's reset page (whatever its challenge: the page ignores it) or
    // leads to the site without a challenge; any other leads where its
    // requester chose, with a code only the requester's verifier exchanges.
    // The mail of such a flow carries a link that works too (one that no
    // later request voids), so every mail, a stranger's too, holds a way to
    // a new password for the owner.
    const auto mailbox = t.mailboxFlow("recovery");
    const bool mailboxLinkToo = !landsOnOwnRoot(server, asked.redirectTo) && asked != mailbox;
    if (!mayMailAccount(t, *user, asked, mailboxLinkToo ? &mailbox : nullptr))
        return HttpResponse::json(200, json::object());
    SQLite::Transaction tx(t.db);
    auto text = "Follow this link to reset the password for your user:\n" + t.mailLink(t.createMailToken(user->id, asked), "recovery", asked.redirectTo);
    if (mailboxLinkToo) {
        text += "\n\nIf it does not open a page to set a new password, this one does:\n"
            + t.mailLink(t.createMailToken(user->id, mailbox, false), "recovery", mailbox.redirectTo);
    }
    SQLite::Statement q(t.db, "UPDATE auth_users SET recovery_sent_at = ? WHERE id = ?");
    q.bind(1, t.nowMs());
    q.bind(2, user->id);
    q.exec();
    server.sendMail(user->email, "Reset Your Password", text);
    tx.commit();
    return HttpResponse::json(200, json::object());
}

HttpResponse resend(Server &server, const HttpRequest &req, const json &body)
{
    const auto type = str(body, "type");
    if (type != "signup" && type != "email_change" && type != "sms" && type != "phone_change")
        fail(400, "validation_failed", "Missing one of these types: signup, email_change, sms, phone_change");
    if (type == "sms" || type == "phone_change")
        fail(400, "validation_failed", "Unsupported phone provider");
    const auto email = normalizedAddress(str(body, "email"));
    if (!validEmail(email))
        fail(400, "validation_failed", "Unable to validate email address: invalid format");
    auto [challenge, method] = challengeOf(body);
    const auto requested = req.queryValue("redirect_to");
    limitRate(server, req, RateKind::MailSend, mailRequestKey(type, email, requested, challenge, method));
    AuthTxn t(server, req);
    const MailFlow asked{type, t.mailRedirect(requested), challenge, method};
    // Whoever opens a confirmation link, of whichever flow, confirms the
    // address before being sent on: every one of them does for the owner
    // what the mail is for.
    std::optional<AuthTxn::UserRow> user;
    if (type == "signup") {
        user = t.userByAddress(email);
        if (user && user->confirmedAt)
            user.reset();
    } else {
        SQLite::Statement q(t.db, "SELECT id FROM auth_users WHERE new_email = ? COLLATE NOCASE");
        q.bind(1, email);
        if (q.executeStep())
            user = t.userBy("id", q.getColumn(0).getString());
    }
    if (!user || !mayMailAccount(t, *user, asked))
        return HttpResponse::json(200, json::object());
    SQLite::Transaction tx(t.db);
    if (type == "signup")
        t.sendConfirmation(*user, asked.redirectTo, challenge, method);
    else
        t.sendEmailChange(user->id, email, asked.redirectTo, challenge, method);
    tx.commit();
    return HttpResponse::json(200, json::object());
}

} // namespace velmora::server::authn
