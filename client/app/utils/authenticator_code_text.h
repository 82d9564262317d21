#pragma once

// How a failed check of an authenticator app's code reads on screen: the
// same words wherever such a code is asked for (the two-factor sign-in
// screen, the settings' authenticator steps of a password or address change).

#include <QString>

namespace velmora::app {

// The localisation key of a code that was not accepted, and its text.
inline constexpr const char *kInvalidAuthenticatorCodeKey = "client_custom.two_factor.invalid_code";
QString invalidAuthenticatorCodeText();

// Whether `failure` (a failure's text, "Exception: " before it or not) is the
// server refusing the code itself: the factor verification answered 422
// (a wrong code, an expired or spent challenge), which
// `SupabaseService::verifyTotpCode` reports as "Failed to verify TOTP: 422 "
// followed by the server's answer. Other failures (the password proof, the
// connection, the server's own trouble) are not about the code.
bool isRefusedAuthenticatorCode(const QString &failure);

} // namespace velmora::app
