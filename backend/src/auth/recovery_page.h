#pragma once

// The page a password-reset link opens when it lands on this server itself
// (no site of the project's own to finish the reset): a form for the new
// password (and the authenticator code, when the account has an app), sent
// back to this server, which checks the code and sets the password through
// the same factor and password endpoints an app calls, with all their
// checks. Likewise the page of a sign-up confirmation link.

#include "core/http_types.h"

#include <string>

namespace velmora::server {

class Server;

// The form path (POST, open: a browser sends no API key).
inline constexpr const char *kRecoveryPagePath = "/auth/v1/recover-password";

// True when a mail link sent to `redirect` would land on this server's own
// root, where nothing else answers: a recovery link opens the reset form
// instead, a sign-up confirmation link a page saying what happened.
bool landsOnOwnRoot(const Server &server, const std::string &redirect);

// The form, carrying the recovery session's access token in a hidden field.
// When the account has an authenticator app (and the session has not risen
// to the second level), the form also asks for the app's code.
HttpResponse recoveryPasswordPage(Server &server, const std::string &accessToken);

// The form's answer: checks the authenticator code when one is asked (a
// challenge verified, as an app does, raising the session), sets the
// password and shows the outcome; a refusal shows the form again with the
// reason, the session and the old password kept. A refusal of the code
// (missing, wrong, not checkable) gives back the new password as typed in
// both fields and the chosen app, and puts the focus on the code field.
HttpResponse submitRecoveryPassword(Server &server, const HttpRequest &req);

// What a sign-up confirmation link landing on this server's own root shows:
// the address `email` confirmed, or (empty `email`) the link expired or
// already used; either way the way back to the app.
HttpResponse signupLinkPage(const std::string &email);

} // namespace velmora::server
