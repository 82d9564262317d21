#pragma once

// Turns a failed sign-in into the one line the sign-in screen shows, and
// records the failure's details in the diagnostic log.

#include <QString>
#include <exception>
#include <optional>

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

// The same line as getUserFriendlyError (and the same log entries), kept as
// what it is made of, so a screen can word it again in another language: the
// translation's key, or none when it is the service's own message.
struct SignInFailureText {
    const char *key = nullptr;
    QString message;
    // The line in the current language.
    QString text() const;
};
SignInFailureText signInFailureText(const std::exception &error);

// The line a failed registration shows: the translated "address already
// registered" when the failure says so, else "Registration failed: <reason>".
// The reason, in every language: for the refusals the platform names by code
// (weak password, invalid address, sign-ups disabled, rate limits) and for
// a failed connection, words of the current language; for any other refusal
// of the server its own message; for the client's own failures their text
// less a leading "Exception: ". The full text goes to the log.
QString registrationFailureText(const std::exception &error);

// The full text form of an error as the log and the generic mapping read it:
// for an authentication error "<type>(message: <message>, statusCode: <code>)",
// for the client's own errors "Exception: <message>", otherwise what().
QString errorFullText(const std::exception &error);

// The name of the error's concrete type ("AuthApiError", "velmora::Error", ...).
QString errorTypeName(const std::exception &error);

// An authentication error of the backend client, as screens and the crash
// reports read it: its message, its HTTP status as text (none when no answer
// came), its type name ("AuthApiError", ...), and whether it is a retryable
// transport failure or an error answer of the API.
struct AuthFailure {
    QString message;
    std::optional<QString> statusCode;
    QString typeName;
    bool retryableFetch = false;
    bool apiError = false;
};
// None for every failure that is not an authentication error.
std::optional<AuthFailure> authFailure(const std::exception &error);
// Throws an authentication error with `message` and no status: a sign-in
// answer that cannot be used fails the way the server's refusals do.
[[noreturn]] void throwAuthFailure(const QString &message);

// Whether `error` is an error answer of the backend's REST or
// authentication API (whose message is shown as it came).
bool isBackendApiError(const std::exception &error);
// Whether `error` is a failure of the HTTP layer to connect or a broken
// connection; `anyHttp` is set when it is any failure of the HTTP layer.
bool isSocketFailure(const std::exception &error, bool *anyHttp = nullptr);

} // namespace velmora::app
