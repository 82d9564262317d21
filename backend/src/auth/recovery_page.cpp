#include "auth/recovery_page.h"

#include "auth/auth_service.h"
#include "auth/auth_txn.h"
#include "server/server.h"

#include <nlohmann/json.hpp>

#include <cctype>

namespace velmora::server {

namespace {

std::string originOf(const std::string &url)
{
    const auto scheme = url.find("://");
    if (scheme == std::string::npos)
        return {};
    const auto end = url.find_first_of("/?#", scheme + 3);
    std::string origin = url.substr(0, end);
    for (auto &c : origin)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return origin;
}

} // namespace

bool landsOnOwnRoot(const Server &server, const std::string &redirect)
{
    const std::string own = server.url();
    if (!server.options().siteUrl.empty() && originOf(server.options().siteUrl) != originOf(own))
        return false;
    if (originOf(redirect) != originOf(own))
        return false;
    // The root only (a query or fragment of it does not matter).
    const std::string rest = redirect.substr(originOf(redirect).size());
    return rest.empty() || rest[0] == '?' || rest[0] == '#' || rest == "/" || rest.rfind("/?", 0) == 0 || rest.rfind("/#", 0) == 0;
}

namespace {

constexpr const char *kResetTitle = "Reset your password";

HttpResponse unusableLink(int status)
{
    return htmlPage(status, kResetTitle, "<p role=\"alert\">This reset link is invalid or has expired. Ask for a new one.</p>");
}

// A request to this server's own auth endpoints as the holder of `token`,
// from the address the browser's request came from (a factor's challenge
// and its verification must come from one address).
HttpResponse askAuth(Server &server, const HttpRequest &from, const std::string &method, const std::string &path, const std::string &token,
                     const nlohmann::json &body)
{
    HttpRequest inner;
    inner.method = method;
    inner.path = path;
    inner.rawPath = path;
    inner.target = path;
    inner.headers["authorization"] = "Bearer " + token;
    inner.headers["content-type"] = "application/json";
    inner.body = body.dump();
    inner.remoteAddress = from.remoteAddress;
    return server.auth().handle(inner);
}

nlohmann::json bodyOf(const HttpResponse &answer)
{
    return authn::storedObject(answer.body);
}

// The message of an error answer of the auth endpoints.
std::string messageOf(const HttpResponse &answer, const std::string &fallback)
{
    const auto error = bodyOf(answer);
    for (const char *key : {"msg", "message", "error_description"})
        if (error.contains(key) && error[key].is_string())
            return error[key].get<std::string>();
    return fallback;
}

struct Factor {
    std::string id;
    std::string name;
};

// The recovery session as the page sees it: whether it still works, and the
// authenticator factors of which a code must be given before the password
// may change (none once the session has risen to the second level).
struct ResetSession {
    bool valid = false;
    std::vector<Factor> factorsToProve;
};

ResetSession resetSessionOf(Server &server, const std::string &token)
{
    ResetSession session;
    if (token.empty())
        return session;
    HttpRequest asHolder;
    asHolder.headers["authorization"] = "Bearer " + token;
    try {
        authn::AuthTxn t(server, asHolder);
        const auto caller = t.authenticate();
        session.valid = true;
        if (caller.aal == "aal2")
            return session;
        SQLite::Statement q(t.db, "SELECT id, friendly_name FROM auth_mfa_factors WHERE user_id = ? AND status = 'verified' AND factor_type = 'totp' "
                                  "ORDER BY created_at");
        q.bind(1, caller.userId);
        while (q.executeStep())
            session.factorsToProve.push_back({q.getColumn(0).getString(), q.getColumn(1).getString()});
    } catch (const authn::AuthFailure &) {
        session = {};
    }
    return session;
}

// What was entered, given back with a refusal that is not about the new
// password (a missing or wrong authenticator code), so that only the code
// has to be entered again: the two password fields and the chosen app.
// Empty: the fields start empty.
struct KeptEntries {
    std::string password;
    std::string confirmation;
    std::string factorId;
    bool kept() const { return !password.empty() || !confirmation.empty(); }
};

HttpResponse resetForm(const std::string &accessToken, const ResetSession &session, const std::string &message,
                       const KeptEntries &typed = {})
{
    const auto &factors = session.factorsToProve;
    // With the password kept, the code is what is left to enter.
    const bool focusCode = typed.kept() && !factors.empty();
    auto passwordField = [](const char *name, const std::string &value, bool focus) {
        return std::string("<input type=\"password\" name=\"") + name + "\" autocomplete=\"new-password\""
               + (value.empty() ? std::string() : " value=\"" + htmlEscape(value) + "\"") + (focus ? " autofocus" : "") + " required>";
    };
    std::string body = "<p>Choose a new password for your account.</p>";
    if (!factors.empty())
        body += "<p>Your account is protected by an authenticator app: give the code it shows to set the new password.</p>";
    if (!message.empty())
        body += "<p role=\"alert\" style=\"color:#b00\"><bdi>" + htmlEscape(message) + "</bdi></p>";
    body += std::string("<form method=\"post\" action=\"") + kRecoveryPagePath + "\">"
            "<input type=\"hidden\" name=\"access_token\" value=\"" + htmlEscape(accessToken) + "\">"
            "<label>New password" + passwordField("password", typed.password, !focusCode) + "</label>"
            "<label>Repeat the new password" + passwordField("confirmation", typed.confirmation, false) + "</label>";
    if (factors.size() > 1) {
        body += "<label>Authenticator app<select name=\"factor_id\">";
        for (std::size_t i = 0; i < factors.size(); ++i)
            body += "<option value=\"" + htmlEscape(factors[i].id) + "\"" + (factors[i].id == typed.factorId ? " selected" : "") + "><bdi>"
                    + htmlEscape(factors[i].name.empty() ? "Authenticator app " + std::to_string(i + 1) : factors[i].name) + "</bdi></option>";
        body += "</select></label>";
    }
    if (!factors.empty())
        body += std::string("<label>Code from your authenticator app<input type=\"text\" name=\"code\" inputmode=\"numeric\" "
                            "autocomplete=\"one-time-code\" maxlength=\"6\"")
                + (focusCode ? " autofocus" : "") + " required></label>";
    body += "<button type=\"submit\">Set password</button></form>";
    return htmlPage(200, kResetTitle, body);
}

} // namespace

HttpResponse recoveryPasswordPage(Server &server, const std::string &accessToken)
{
    const auto session = resetSessionOf(server, accessToken);
    if (!session.valid)
        return unusableLink(400);
    return resetForm(accessToken, session, {});
}

HttpResponse submitRecoveryPassword(Server &server, const HttpRequest &req)
{
    const auto form = parseQueryString(req.body);
    auto field = [&form](const char *name) {
        const auto it = form.find(name);
        return it == form.end() ? std::string() : it->second;
    };
    std::string token = field("access_token");
    const std::string password = field("password");
    auto session = resetSessionOf(server, token);
    // A session that does not work (expired, forged, not a user's) cannot
    // try again: a new link is needed.
    if (!session.valid)
        return unusableLink(token.empty() ? 400 : 403);
    if (password != field("confirmation"))
        return resetForm(token, session, "The two passwords differ.");

    if (!session.factorsToProve.empty()) {
        // With an authenticator on, a password changes only in a session
        // raised by its code: the code is checked (a challenge verified, as
        // an app does), then the password set in the risen session. A
        // password that would be refused is named before the code is used.
        try {
            authn::checkPassword(password);
        } catch (const authn::AuthFailure &refusal) {
            return resetForm(token, session, refusal.message);
        }
        const Factor *factor = &session.factorsToProve.front();
        for (const auto &f : session.factorsToProve)
            if (f.id == field("factor_id"))
                factor = &f;
        // From here on the password passed: a refusal keeps it in the form.
        const KeptEntries typed{password, field("confirmation"), factor->id};
        const std::string code = field("code");
        if (code.empty())
            return resetForm(token, session, "Enter the code from your authenticator app.", typed);
        const auto challenge = askAuth(server, req, "POST", "/auth/v1/factors/" + factor->id + "/challenge", token, nlohmann::json::object());
        const auto challengeId = bodyOf(challenge).value("id", std::string());
        if (challenge.status != 200 || challengeId.empty())
            return resetForm(token, session, messageOf(challenge, "The code could not be checked. Try again."), typed);
        const auto verified = askAuth(server, req, "POST", "/auth/v1/factors/" + factor->id + "/verify", token,
                                      {{"challenge_id", challengeId}, {"code", code}});
        if (verified.status != 200) {
            const bool wrong = verified.header("x-sb-error-code") == "mfa_verification_failed";
            return resetForm(token, session,
                             wrong ? "The code is not right. Enter the code your authenticator app shows now."
                                   : messageOf(verified, "The code could not be checked. Try again."),
                             typed);
        }
        token = bodyOf(verified).value("access_token", std::string());
        session = resetSessionOf(server, token);
        if (!session.valid)
            return unusableLink(403);
    }

    // The same update an app makes with the recovery session.
    const HttpResponse answer = askAuth(server, req, "PUT", "/auth/v1/user", token, {{"password", password}});
    if (answer.status == 200)
        return htmlPage(200, "Password changed", "<p>Your new password is set. Sign in with it in the app.</p>");
    const std::string message = messageOf(answer, "The password could not be set.");
    // An authenticator enrolled since the page was drawn: its code is asked.
    if (answer.header("x-sb-error-code") == "insufficient_aal")
        return resetForm(token, resetSessionOf(server, token), message, {password, field("confirmation"), {}});
    if (answer.status == 401 || answer.status == 403)
        return unusableLink(answer.status);
    return resetForm(token, session, message);
}

HttpResponse signupLinkPage(const std::string &email)
{
    if (email.empty())
        return htmlPage(400, "Link expired or already used",
                        "<p>This confirmation link has expired or was already used.</p>"
                        "<p>Return to the Velmora app: sign in there, or ask it for a new confirmation mail.</p>");
    return htmlPage(200, "E-mail address confirmed",
                    "<p>Your address <b>" + htmlEscape(email) + "</b> is confirmed.</p>"
                    "<p>You can close this page and return to the Velmora app.</p>");
}

} // namespace velmora::server
