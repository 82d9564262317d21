#pragma once

// The page a password-reset link opens when it lands on this server itself
// (no site of the project's own to finish the reset): a form for the new
// password, sent back to this server, which sets it through the same
// password update an app makes (PUT /auth/v1/user with the recovery session),
// with all its checks. Likewise the page of a sign-up confirmation link.

#include "server/http_types.h"

#include <string>

namespace velmora::server {

class AuthService;
class Server;

// The form path (POST, open: a browser sends no API key).
inline constexpr const char *kRecoveryPagePath = "/auth/v1/recover-password";

// True when a mail link sent to `redirect` would land on this server's own
// root, where nothing else answers: a recovery link opens the reset form
// instead, a sign-up confirmation link a page saying what happened.
bool landsOnOwnRoot(const Server &server, const std::string &redirect);

// The form, carrying the recovery session's access token in a hidden field;
// `message` (an error of an earlier try) above it when not empty.
HttpResponse recoveryPasswordPage(const std::string &accessToken, const std::string &message);

// The form's answer: sets the password and shows the outcome.
HttpResponse submitRecoveryPassword(AuthService &auth, const HttpRequest &req);

// What a sign-up confirmation link landing on this server's own root shows:
// the address `email` confirmed, or (empty `email`) the link expired or
// already used; either way the way back to the app.
HttpResponse signupLinkPage(const std::string &email);

} // namespace velmora::server
