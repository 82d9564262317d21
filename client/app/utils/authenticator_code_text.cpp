/*
 * Classifies the text of a failed authenticator-code check. Both functions first drop an optional
 * "Exception: " prefix and then look for the "Failed to verify TOTP: 422 " prefix.
 * authenticatorCheckOf goes further: it parses the rest as JSON and maps its machine code onto
 * WrongCode, ChallengeGone or Other.
 */
#include "app/utils/authenticator_code_text.h"

#include "platform/l10n/localization.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace velmora::app {

QString invalidAuthenticatorCodeText() { return l10n::t(kInvalidAuthenticatorCodeKey); }

bool isRefusedAuthenticatorCode(const QString &failure)
{
    QStringView text(failure);
    const QLatin1String exception("Exception: ");
    if (text.startsWith(exception))
        text = text.mid(exception.size());
    return text.startsWith(QLatin1String("Failed to verify TOTP: 422 "));
}

AuthenticatorCheck authenticatorCheckOf(const QString &failure)
{
    QStringView text(failure);
    const QLatin1String exception("Exception: ");
    if (text.startsWith(exception))
        text = text.mid(exception.size());
    const QLatin1String refused("Failed to verify TOTP: 422 ");
    if (!text.startsWith(refused))
        return AuthenticatorCheck::Other;
    // Text after the prefix that is not a JSON object gives an empty object, so the machine code
    // reads as empty and the result is Other.
    const QJsonObject body = QJsonDocument::fromJson(text.mid(refused.size()).toUtf8()).object();
    QJsonValue code = body.value(QLatin1String("error_code"));
    // Falls back to "code" only when "error_code" is absent or not a string; e.g.
    // {"code":"mfa_verification_failed"} still gives WrongCode.
    if (!code.isString())
        code = body.value(QLatin1String("code"));
    const QString name = code.toString();
    if (name == QLatin1String("mfa_verification_failed"))
        return AuthenticatorCheck::WrongCode;
    if (name == QLatin1String("mfa_challenge_expired") || name == QLatin1String("mfa_factor_not_found")
        || name == QLatin1String("mfa_ip_address_mismatch"))
        return AuthenticatorCheck::ChallengeGone;
    return AuthenticatorCheck::Other;
}

} // namespace velmora::app
