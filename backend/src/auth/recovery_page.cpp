#include "auth/recovery_page.h"

#include "auth/auth_service.h"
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

HttpResponse recoveryPasswordPage(const std::string &accessToken, const std::string &message)
{
    std::string body = "<p>Choose a new password for your account.</p>";
    if (!message.empty())
        body += "<p role=\"alert\" style=\"color:#b00\">" + htmlEscape(message) + "</p>";
    body += std::string("<form method=\"post\" action=\"") + kRecoveryPagePath + "\">"
            "<input type=\"hidden\" name=\"access_token\" value=\"" + htmlEscape(accessToken) + "\">"
            "<label>New password<input type=\"password\" name=\"password\" autocomplete=\"new-password\" autofocus required></label>"
            "<label>Repeat the new password<input type=\"password\" name=\"confirmation\" autocomplete=\"new-password\" required></label>"
            "<button type=\"submit\">Set password</button></form>";
    return htmlPage(200, "Reset your password", body);
}

HttpResponse submitRecoveryPassword(AuthService &auth, const HttpRequest &req)
{
    const auto form = parseQueryString(req.body);
    auto field = [&form](const char *name) {
        const auto it = form.find(name);
        return it == form.end() ? std::string() : it->second;
    };
    const std::string token = field("access_token");
    const std::string password = field("password");
    if (token.empty())
        return htmlPage(400, "Reset your password", "<p role=\"alert\">This reset link is invalid or has expired. Ask for a new one.</p>");
    if (password != field("confirmation"))
        return recoveryPasswordPage(token, "The two passwords differ.");

    // The same update an app makes with the recovery session.
    HttpRequest update;
    update.method = "PUT";
    update.path = "/auth/v1/user";
    update.rawPath = update.path;
    update.target = update.path;
    update.headers["authorization"] = "Bearer " + token;
    update.headers["content-type"] = "application/json";
    update.body = nlohmann::json{{"password", password}}.dump();
    update.remoteAddress = req.remoteAddress;
    const HttpResponse answer = auth.handle(update);
    if (answer.status == 200)
        return htmlPage(200, "Password changed", "<p>Your new password is set. Sign in with it in the app.</p>");

    const auto error = nlohmann::json::parse(answer.body, nullptr, false);
    std::string message = "The password could not be set.";
    for (const char *key : {"msg", "message", "error_description"}) {
        if (error.is_object() && error.contains(key) && error[key].is_string()) {
            message = error[key].get<std::string>();
            break;
        }
    }
    // A session that does not work (expired, forged, not a user's) cannot
    // try again: a new link is needed. An account with an authenticator app
    // must finish in the app, where the second factor can be given.
    if (answer.status == 401 || answer.status == 403) {
        if (answer.header("x-sb-error-code") == "insufficient_aal")
            return htmlPage(answer.status, "Reset your password", "<p role=\"alert\">" + htmlEscape(message) + "</p>");
        return htmlPage(answer.status, "Reset your password",
                        "<p role=\"alert\">This reset link is invalid or has expired. Ask for a new one.</p>");
    }
    return recoveryPasswordPage(token, message);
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
