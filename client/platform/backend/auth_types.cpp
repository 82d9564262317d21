// Value types of the authentication client: errors, user, session, tokens,
// PKCE values.

#include "platform/backend/auth.h"

#include "platform/core/json_read.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QRandomGenerator>

namespace velmora::backend {

// ---------------------------------------------------------------- errors

AuthError::AuthError(QString message, std::optional<int> status, QString code)
    : velmora::Error(std::move(message))
    , m_status(status)
    , m_code(std::move(code))
{
}

// Renders the stored HTTP status as text, for example 503 as "503". Returns nullopt when the error
// was built without a status.
std::optional<QString> AuthError::statusCode() const
{
    if (!m_status)
        return std::nullopt;
    return QString::number(*m_status);
}

AuthApiError::AuthApiError(QString message, int status, QString code)
    : AuthError(std::move(message), status, std::move(code))
{
}

AuthRetryableFetchError::AuthRetryableFetchError(QString message, std::optional<int> status)
    : AuthError(std::move(message), status)
{
}

// Always carries this fixed message and status 400, so statusCode() gives "400".
AuthSessionMissingError::AuthSessionMissingError()
    : AuthError(QStringLiteral("Auth session missing!"), 400)
{
}

static bool isRetryableStatus(int status)
{
    // Both ranges are inclusive: 503 and 525 are retryable, 505 and 519 are not.
    return (status >= 500 && status <= 504) || (status >= 520 && status <= 530);
}

// Any retryable status becomes AuthRetryableFetchError, whatever the body. Every other status
// becomes AuthApiError, with its message taken from the JSON body or the raw text and its code
// from the body or, failing that, the header.
std::unique_ptr<AuthError> authErrorFromResponse(int status, const QByteArray &body, bool versionEchoed,
                                                 const QByteArray &errorCodeHeader)
{
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    // The body counts as JSON only when it parses cleanly and its top level is an object; an array
    // or a scalar is handled as plain text.
    const bool isObject = parseError.error == QJsonParseError::NoError && doc.isObject();

    if (isRetryableStatus(status)) {
        QString message = QStringLiteral("Service unavailable (HTTP %1)").arg(status);
        if (isObject) {
            const QJsonObject o = doc.object();
            // The first key holding a string wins, in this order. Unlike the path below, an empty
            // string is accepted here and replaces the default message.
            for (const char *key : {"msg", "message", "error_description", "error"}) {
                if (auto s = json::optString(o, QString::fromLatin1(key))) {
                    message = *s;
                    break;
                }
            }
        }
        return std::make_unique<AuthRetryableFetchError>(message, status);
    }

    // For a non-object body the trimmed text becomes the message and the header supplies the code;
    // an empty 404 body yields "Unexpected answer from the authentication service (HTTP 404)".
    if (!isObject) {
        const QString text = QString::fromUtf8(body).trimmed();
        return std::make_unique<AuthApiError>(
            text.isEmpty() ? QStringLiteral("Unexpected answer from the authentication service (HTTP %1)").arg(status)
                           : text,
            status, QString::fromLatin1(errorCodeHeader));
    }

    const QJsonObject o = doc.object();
    QString message;
    for (const char *key : {"msg", "message", "error_description", "error"}) {
        if (auto s = json::optString(o, QString::fromLatin1(key)); s && !s->isEmpty()) {
            message = *s;
            break;
        }
    }
    // When no key gives a non-empty string, the whole object becomes the message in compact form,
    // so {"foo":1} is shown as {"foo":1}.
    if (message.isEmpty())
        message = QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));

    QString code;
    // "code" from the body is used only when versionEchoed is set and the value is a string;
    // otherwise "error_code" is used. The header is the last resort when both are absent or empty.
    if (versionEchoed && o.value(QLatin1String("code")).isString())
        code = o.value(QLatin1String("code")).toString();
    else if (auto ec = json::optString(o, u"error_code"))
        code = *ec;
    if (code.isEmpty())
        code = QString::fromLatin1(errorCodeHeader);
    return std::make_unique<AuthApiError>(message, status, code);
}

// ---------------------------------------------------------------- user

static std::optional<QDateTime> readTime(const QJsonObject &o, QStringView key)
{
    // A missing or empty value gives nullopt. ISO with milliseconds is tried first, then plain
    // ISO, and text that fits neither gives nullopt rather than an invalid QDateTime.
    auto s = json::optString(o, key);
    if (!s || s->isEmpty())
        return std::nullopt;
    QDateTime t = QDateTime::fromString(*s, Qt::ISODateWithMs);
    if (!t.isValid())
        t = QDateTime::fromString(*s, Qt::ISODate);
    if (!t.isValid())
        return std::nullopt;
    return t;
}

// Each accessor reads the stored json object on every call and caches nothing, so replacing json
// changes every result.
QString User::id() const { return json::readString(json, u"id"); }
QString User::email() const { return json::readString(json, u"email"); }
QString User::phone() const { return json::readString(json, u"phone"); }
QString User::aud() const { return json::readString(json, u"aud"); }
QString User::role() const { return json::readString(json, u"role"); }
QJsonObject User::userMetadata() const { return json::readObject(json, u"user_metadata"); }
QJsonObject User::appMetadata() const { return json::readObject(json, u"app_metadata"); }
QJsonArray User::identities() const { return json::readArray(json, u"identities"); }
QJsonArray User::factors() const { return json::readArray(json, u"factors"); }
std::optional<QDateTime> User::emailConfirmedAt() const { return readTime(json, u"email_confirmed_at"); }
std::optional<QDateTime> User::confirmedAt() const { return readTime(json, u"confirmed_at"); }
std::optional<QDateTime> User::createdAt() const { return readTime(json, u"created_at"); }
std::optional<QDateTime> User::lastSignInAt() const { return readTime(json, u"last_sign_in_at"); }
QString User::newEmail() const { return json::readString(json, u"new_email"); }
bool User::isAnonymous() const { return json::readBool(json, u"is_anonymous"); }

// ---------------------------------------------------------------- tokens

std::optional<QJsonObject> decodeJwtPayload(const QString &token)
{
    const QStringList parts = token.split(QLatin1Char('.'));
    // The token must have exactly three dot-separated parts. Only the middle payload is decoded;
    // the signature is not examined.
    if (parts.size() != 3)
        return std::nullopt;
    QByteArray payload = parts[1].toLatin1();
    // Accept the standard alphabet as well as the URL-safe one.
    payload.replace('+', '-').replace('/', '_');
    // Padding is restored to a multiple of four: a 22-character payload gets two '=' appended.
    while (payload.size() % 4 != 0)
        payload.append('=');
    auto decoded = QByteArray::fromBase64Encoding(
        payload, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(*decoded, &err);
    // A payload that decodes to JSON other than an object, such as an array, is rejected as well.
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

std::optional<Session> Session::fromJson(const QJsonObject &o, qint64 nowSeconds)
{
    Session s;
    s.accessToken = json::readString(o, u"access_token");
    s.refreshToken = json::readString(o, u"refresh_token");
    // Both tokens must be present and non-empty; otherwise no session is built at all.
    if (s.accessToken.isEmpty() || s.refreshToken.isEmpty())
        return std::nullopt;
    // token_type defaults to "bearer" when absent.
    s.tokenType = json::readString(o, u"token_type", QStringLiteral("bearer"));
    s.expiresIn = json::readInt(o, u"expires_in");
    s.providerToken = json::readString(o, u"provider_token");
    s.providerRefreshToken = json::readString(o, u"provider_refresh_token");
    s.user = User{json::readObject(o, u"user")};
    // Expiry comes from an explicit expires_at first, then the access token's "exp" claim, then
    // nowSeconds plus expires_in. For example, expires_in 3600 with nowSeconds 1000 gives 4600.
    // With none of these the whole session is rejected.
    if (auto at = json::optInt(o, u"expires_at")) {
        s.expiresAt = *at;
    } else if (auto claims = decodeJwtPayload(s.accessToken); claims && json::optInt(*claims, u"exp")) {
        s.expiresAt = *json::optInt(*claims, u"exp");
    } else if (json::optInt(o, u"expires_in")) {
        s.expiresAt = nowSeconds + s.expiresIn;
    } else {
        return std::nullopt;
    }
    return s;
}

// expires_at is always written, so reading the object back through fromJson keeps the stored
// expiry instead of recomputing it from expires_in. Provider tokens are written only when
// non-empty.
QJsonObject Session::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("access_token"), accessToken);
    o.insert(QStringLiteral("token_type"), tokenType);
    o.insert(QStringLiteral("expires_in"), expiresIn);
    o.insert(QStringLiteral("expires_at"), expiresAt);
    o.insert(QStringLiteral("refresh_token"), refreshToken);
    o.insert(QStringLiteral("user"), user.json);
    if (!providerToken.isEmpty())
        o.insert(QStringLiteral("provider_token"), providerToken);
    if (!providerRefreshToken.isEmpty())
        o.insert(QStringLiteral("provider_refresh_token"), providerRefreshToken);
    return o;
}

QString authChangeEventName(AuthChangeEvent event)
{
    switch (event) {
    case AuthChangeEvent::initialSession: return QStringLiteral("INITIAL_SESSION");
    case AuthChangeEvent::signedIn: return QStringLiteral("SIGNED_IN");
    case AuthChangeEvent::signedOut: return QStringLiteral("SIGNED_OUT");
    case AuthChangeEvent::tokenRefreshed: return QStringLiteral("TOKEN_REFRESHED");
    case AuthChangeEvent::userUpdated: return QStringLiteral("USER_UPDATED");
    case AuthChangeEvent::passwordRecovery: return QStringLiteral("PASSWORD_RECOVERY");
    case AuthChangeEvent::mfaChallengeVerified: return QStringLiteral("MFA_CHALLENGE_VERIFIED");
    }
    // Reached only for a value outside the enumerators, which gives an empty name.
    return {};
}

// ---------------------------------------------------------------- PKCE

namespace pkce {

QString generateVerifier()
{
    // 56 random bytes from the system generator are hex-encoded, so the verifier is 112 lower-case
    // characters from 0-9 and a-f.
    QByteArray bytes(56, Qt::Uninitialized);
    auto *gen = QRandomGenerator::system();
    for (auto &b : bytes)
        b = static_cast<char>(gen->bounded(256));
    return QString::fromLatin1(bytes.toHex());
}

QString challengeS256(const QString &verifier)
{
    // The challenge is the base64url form of the SHA-256 of the verifier's Latin-1 bytes, without
    // padding: the 32-byte digest becomes 43 characters.
    const QByteArray digest = QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace pkce

} // namespace velmora::backend
