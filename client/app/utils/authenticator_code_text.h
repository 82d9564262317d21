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

// What the server said of a code checked against a challenge, read from the
// machine code in the body of a "Failed to verify TOTP: " failure (the
// factor calls use the unversioned error shape, `error_code`).
enum class AuthenticatorCheck {
    WrongCode,        // 422 mfa_verification_failed: the code was checked and refused
    ChallengeGone,    // 422 mfa_challenge_expired, mfa_factor_not_found (the challenge is unknown:
                      // spent by wrong codes or replaced by newer ones), mfa_ip_address_mismatch
                      // (used, or made from another address): a fresh challenge may take the code
    Other,            // anything else (the network, the server's trouble, too many attempts):
                      // the code was not judged, and may be sent again
};
AuthenticatorCheck authenticatorCheckOf(const QString &failure);

} // namespace velmora::app
