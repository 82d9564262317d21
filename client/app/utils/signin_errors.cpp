/*
 * Maps exceptions raised during sign-in and registration to the text a screen shows, and logs
 * their details. Each function tells error kinds apart with dynamic_cast: backend::AuthError
 * carries a message, status and code; velmora::Error carries a message; anything else has only
 * what(). errorFullText and errorTypeName build the text that signInFailureText logs and falls
 * back to matching. getUserFriendlyError is that result resolved to the current language. The
 * remaining helpers only classify an error (authentication, REST or HTTP socket failure) or throw
 * one as an AuthError.
 */
#include "app/utils/signin_errors.h"

#include "platform/backend/auth.h"
#include "platform/backend/postgrest.h"
#include "platform/http/http_client.h"
#include "platform/core/error.h"
#include "platform/l10n/localization.h"
#include "platform/signin/apple_id_credential.h"
#include "platform/signin/browser_opener.h"
#include "app/utils/explanation_log.h"

#include <cxxabi.h>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace velmora::app {

namespace {

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

QString statusText(const backend::AuthError &error)
{
    // An error without an HTTP status reads as "null" in the log and in the full text.
    return error.statusCode().value_or(QStringLiteral("null"));
}

} // namespace

QString errorTypeName(const std::exception &error)
{
    if (const auto *auth = dynamic_cast<const backend::AuthError *>(&error))
        return auth->typeName();
    // Other types get their demangled RTTI name, or the raw mangled name when demangling fails;
    // the demangled buffer is malloc'd, hence std::free as the deleter.
    const char *mangled = typeid(error).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                      std::free);
    return QString::fromUtf8(status == 0 && demangled ? demangled.get() : mangled);
}

QString errorFullText(const std::exception &error)
{
    // E.g. an AuthApiError with message "Invalid login credentials" and status 400 reads
    // AuthApiError(message: Invalid login credentials, statusCode: 400).
    if (const auto *auth = dynamic_cast<const backend::AuthError *>(&error))
        return auth->typeName() + QStringLiteral("(message: ") + auth->message() + QStringLiteral(", statusCode: ")
            + statusText(*auth) + QLatin1Char(')');
    if (const auto *own = dynamic_cast<const velmora::Error *>(&error))
        return QStringLiteral("Exception: ") + own->message();
    return QString::fromUtf8(error.what());
}

SignInFailureText signInFailureText(const std::exception &error)
{
    const auto *auth = dynamic_cast<const backend::AuthError *>(&error);

    // Authentication errors log their fields one by one under kAuthErrorLabel; other errors log
    // their full text and type name.
    if (auth) {
        writeLogToFileAsync(QStringLiteral("LOGIN ERROR DETAILS: ") + QLatin1String(kAuthErrorLabel)
                            + QStringLiteral(": message=") + quoted(auth->message()) + QStringLiteral(", statusCode=")
                            + statusText(*auth) + QStringLiteral(", type=") + auth->typeName());
    } else {
        writeLogToFileAsync(QStringLiteral("LOGIN ERROR DETAILS: Error: ") + errorFullText(error)
                            + QStringLiteral(", type=") + errorTypeName(error));
    }

    if (auth) {
        const QString &message = auth->message();
        const QString lowered = message.toLower();
        if (lowered.contains(QLatin1String("network")) || lowered.contains(QLatin1String("connection")))
            writeLogToFileAsync(QStringLiteral("NETWORK ERROR DETECTED - Original message: ") + quoted(message)
                                + QStringLiteral(", StatusCode: ") + statusText(*auth));

        // The checks run in order and the first match wins, so a message mentioning both a rate
        // limit and a connection is reported as too many attempts.
        if (lowered.contains(QLatin1String("invalid login credentials"))
            || lowered.contains(QLatin1String("invalid_credentials")))
            return {"client_custom.login.invalid_credentials"};
        if (lowered.contains(QLatin1String("email not confirmed"))
            || lowered.contains(QLatin1String("email_not_confirmed")))
            return {"client_custom.login.email_not_confirmed"};
        if (lowered.contains(QLatin1String("too many requests")) || lowered.contains(QLatin1String("rate limit")))
            return {"client_custom.login.too_many_attempts"};
        if (lowered.contains(QLatin1String("network")) || lowered.contains(QLatin1String("connection")))
            return {"client_custom.login.network_error"};
        // A nonempty message without "AuthApiError" in it is shown as it came, with no key, so
        // text() returns it untranslated; any other message falls through to the generic path
        // below.
        if (!message.isEmpty() && !message.contains(QLatin1String("AuthApiError")))
            return {nullptr, message};
    }

    // Reached by every other error and by authentication errors that no rule above matched; here
    // the full text is matched case-sensitively, unlike the lowered message above.
    const QString text = errorFullText(error);
    writeLogToFileAsync(QStringLiteral("ERROR STRING: ") + text);
    if (const auto *own = dynamic_cast<const velmora::Error *>(&error)) {
        // The ways in this system does not have, worded for the user.
        if (own->message() == signin::BrowserOpener::notOpenedMessage())
            return {"client_custom.login.browser_unavailable"};
        if (own->message() == signin::UnavailableAppleIdCredentialProvider::unavailableMessage())
            return {"client_custom.login.apple_unavailable"};
    }
    if (text.contains(QLatin1String("Invalid login credentials")) || text.contains(QLatin1String("invalid_credentials")))
        return {"client_custom.login.invalid_credentials"};
    if (text.contains(QLatin1String("Email not confirmed")) || text.contains(QLatin1String("email_not_confirmed")))
        return {"client_custom.login.email_not_confirmed"};
    // Anything unmatched, including an empty authentication message, gets the generic text.
    return {"client_custom.login.unable_to_signin"};
}

QString SignInFailureText::text() const
{
    // A null key means the service's message is shown unchanged; otherwise the key is looked up in
    // the current language on each call.
    return key ? l10n::t(key) : message;
}

QString getUserFriendlyError(const std::exception &error)
{
    return signInFailureText(error).text();
}

QString registrationFailureText(const std::exception &error)
{
    QString text = errorFullText(error);
    // 11 is the length of "Exception: ", so the client's own errors give their bare message as the
    // reason.
    if (text.startsWith(QLatin1String("Exception: ")))
        text = text.mid(11);
    const QString already = l10n::t("client_custom.register.email_already_registered");
    // Compares against the translated sentence, so it matches only a failure whose text already
    // carries that sentence in the current language, and then returns it without the "failed"
    // wrapper.
    if (text.contains(already))
        return already;
    // Wraps a reason in the translated "Registration failed" template.
    auto failed = [](const QString &reason) { return l10n::t("client_custom.register.failed_register", {reason}); };
    const auto *auth = dynamic_cast<const backend::AuthError *>(&error);
    if (!auth)
        return failed(text);
    // The platform names its refusals by code: those get words of the
    // current language; any other refusal shows the server's own sentence.
    const QString &code = auth->code();
    const QString lowered = auth->message().toLower();
    if (code == QLatin1String("user_already_exists") || code == QLatin1String("email_exists")
        || lowered.contains(QLatin1String("already registered")))
        return failed(already);
    if (code == QLatin1String("weak_password"))
        return failed(l10n::t("client_custom.register.reason_weak_password"));
    if (code == QLatin1String("email_address_invalid")
        || (code == QLatin1String("validation_failed") && lowered.contains(QLatin1String("email address"))))
        return failed(l10n::t("client_custom.register.reason_invalid_email"));
    if (code == QLatin1String("signup_disabled"))
        return failed(l10n::t("client_custom.register.reason_signups_disabled"));
    if (code == QLatin1String("over_email_send_rate_limit"))
        return failed(l10n::t("client_custom.register.reason_email_rate_limit"));
    // Checked after the named rate-limit code, so over_email_send_rate_limit keeps its own text,
    // while any other over_ code or a 429 gets the general rate-limit text.
    if (auth->status() == 429 || code.startsWith(QLatin1String("over_")))
        return failed(l10n::t("client_custom.register.reason_rate_limit"));
    // A retryable fetch failure with no status means no answer came, so it gets the network text.
    if (dynamic_cast<const backend::AuthRetryableFetchError *>(&error) && !auth->status())
        return failed(l10n::t("client_custom.login.network_error"));
    if (!auth->message().isEmpty())
        return failed(auth->message());
    return failed(l10n::t("client_custom.register.try_again"));
}

std::optional<AuthFailure> authFailure(const std::exception &error)
{
    const auto *auth = dynamic_cast<const backend::AuthError *>(&error);
    if (!auth)
        return std::nullopt;
    // Fields in order: message, status as text, type name, whether it is a retryable fetch
    // failure, whether it is an API error answer.
    return AuthFailure{auth->message(), auth->statusCode(), auth->typeName(),
                       dynamic_cast<const backend::AuthRetryableFetchError *>(&error) != nullptr,
                       dynamic_cast<const backend::AuthApiError *>(&error) != nullptr};
}

void throwAuthFailure(const QString &message)
{
    throw backend::AuthError(message);
}

bool isBackendApiError(const std::exception &error)
{
    return dynamic_cast<const backend::PostgrestError *>(&error) || dynamic_cast<const backend::AuthError *>(&error);
}

bool isSocketFailure(const std::exception &error, bool *anyHttp)
{
    const auto *http = dynamic_cast<const http::HttpError *>(&error);
    if (anyHttp)
        *anyHttp = http != nullptr;
    // Only the Connect and Network kinds count; any other HTTP error sets *anyHttp and returns
    // false.
    return http && (http->kind() == http::HttpError::Kind::Connect || http->kind() == http::HttpError::Kind::Network);
}

} // namespace velmora::app
