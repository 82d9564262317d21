#pragma once

// Turns a failed sign-in into the one line the sign-in screen shows, and
// records the failure's details in the diagnostic log.

#include <QString>
#include <exception>

namespace velmora::app {

// The label the log gives the backend client's authentication errors.
inline constexpr const char *kAuthErrorLabel = "AuthException";

// The text shown for a failed sign-in: the translated texts for wrong
// credentials, an unconfirmed address, rate limiting and network trouble
// (the last two only for the backend client's authentication errors), the
// service's own message when it is a plain sentence, else the generic
// "unable to sign in" text. Writes "LOGIN ERROR DETAILS: ..." (and
// "NETWORK ERROR DETECTED ..." / "ERROR STRING: ...") to the log.
QString getUserFriendlyError(const std::exception &error);

// The line a failed registration shows: the translated "address already
// registered" when the failure says so, else "Registration failed: <reason>".
// In English the reason is the failure's text (less a leading
// "Exception: "); in every other language it is never English: the known
// failures (the address taken, too many attempts, no connection) in that
// language, the rest "Please try again.". The full text goes to the log.
QString registrationFailureText(const std::exception &error);

// The full text form of an error as the log and the generic mapping read it:
// for an authentication error "<type>(message: <message>, statusCode: <code>)",
// for the client's own errors "Exception: <message>", otherwise what().
QString errorFullText(const std::exception &error);

// The name of the error's concrete type ("AuthApiError", "velmora::Error", ...).
QString errorTypeName(const std::exception &error);

} // namespace velmora::app
