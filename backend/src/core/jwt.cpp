/*
 * Splits, checks and builds compact JWS tokens made of three base64url parts. Both verifiers
 * follow one path: split() decodes the header and claims as JSON objects through the bounded
 * reader, the header's alg is checked, then the signature over the first two parts, and finish()
 * sets the status from the signature and the exp claim. The signers dump the claims behind a fixed
 * header and append the base64url signature of that header.claims text.
 */
#include "core/jwt.h"

#include "core/crypto.h"
#include "core/json_reader.h"

#include <sodium.h>

#include <optional>

namespace velmora::server {

namespace {

// signingInput is a view into the caller's token text, so a Parts must not outlive the token it
// was split from.
struct Parts {
    std::string_view signingInput;
    nlohmann::json header;
    nlohmann::json claims;
    std::string signature;
};

// Gives nullopt for a part that is not base64url, is not JSON, is over the reader's bounds (the
// value is then null), or is not an object.
std::optional<nlohmann::json> decodeObject(std::string_view part)
{
    auto raw = base64UrlDecode(part);
    if (!raw)
        return std::nullopt;
    auto read = readJson(*raw);
    if (!read.value.is_object())
        return std::nullopt;
    return std::move(read.value);
}

std::optional<Parts> split(std::string_view token)
{
    if (token.empty() || token.size() > kMaxJwtLength)
        return std::nullopt;
    const auto a = token.find('.');
    if (a == std::string_view::npos)
        return std::nullopt;
    const auto b = token.find('.', a + 1);
    // Requires exactly two dots, so "a.b.c.d" is refused here rather than read as a signature that
    // contains a dot.
    if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos)
        return std::nullopt;
    auto header = decodeObject(token.substr(0, a));
    auto claims = decodeObject(token.substr(a + 1, b - a - 1));
    auto sig = base64UrlDecode(token.substr(b + 1));
    if (!header || !claims || !sig)
        return std::nullopt;
    // The signed text runs up to the second dot: header and claims in their encoded form as
    // received.
    return Parts{token.substr(0, b), std::move(*header), std::move(*claims), std::move(*sig)};
}

// Header and claims are handed back even when the signature fails, so callers must check status
// before trusting them.
JwtResult finish(Parts &p, bool signatureOk, std::int64_t now)
{
    JwtResult r;
    r.header = std::move(p.header);
    r.claims = std::move(p.claims);
    if (!signatureOk) {
        r.status = JwtStatus::BadSignature;
        return r;
    }
    const auto exp = r.claims.find("exp");
    // An exp equal to now already counts as expired: with now at 1000, exp 1000 fails and 1000.5
    // passes. A string exp counts as missing.
    if (exp == r.claims.end() || !exp->is_number() || exp->get<double>() <= static_cast<double>(now)) {
        r.status = JwtStatus::Expired;
        return r;
    }
    r.status = JwtStatus::Valid;
    return r;
}

std::string encodeHeader(const nlohmann::json &header)
{
    return base64UrlEncode(header.dump());
}

} // namespace

std::string signJwtHs256(const nlohmann::json &claims, std::string_view secret)
{
    const auto input = encodeHeader({{"alg", "HS256"}, {"typ", "JWT"}}) + '.' + base64UrlEncode(claims.dump());
    return input + '.' + base64UrlEncode(hmacSha256(secret, input));
}

JwtResult verifyJwtHs256(std::string_view token, std::string_view secret, std::int64_t now)
{
    auto parts = split(token);
    if (!parts)
        return {};
    // The alg is checked before any signature work. A header without alg compares null against the
    // name and is refused, and on this path header and claims stay empty.
    if (parts->header.value("alg", nlohmann::json()) != "HS256") {
        JwtResult r;
        r.status = JwtStatus::WrongAlgorithm;
        return r;
    }
    const bool ok = constantTimeEquals(hmacSha256(secret, parts->signingInput), parts->signature);
    return finish(*parts, ok, now);
}

std::string signJwtEdDsa(const nlohmann::json &claims, std::string_view secretKey, std::string_view kid)
{
    nlohmann::json header{{"alg", "EdDSA"}, {"typ", "JWT"}};
    if (!kid.empty())
        header["kid"] = kid;
    const auto input = encodeHeader(header) + '.' + base64UrlEncode(claims.dump());
    std::string sig(crypto_sign_BYTES, '\0');
    // A key of the wrong size yields an empty string instead of a token.
    if (secretKey.size() != crypto_sign_SECRETKEYBYTES)
        return {};
    crypto_sign_detached(reinterpret_cast<unsigned char *>(sig.data()), nullptr, reinterpret_cast<const unsigned char *>(input.data()), input.size(),
                         reinterpret_cast<const unsigned char *>(secretKey.data()));
    return input + '.' + base64UrlEncode(sig);
}

JwtResult verifyJwtEdDsa(std::string_view token, std::string_view publicKey, std::int64_t now)
{
    auto parts = split(token);
    if (!parts)
        return {};
    if (parts->header.value("alg", nlohmann::json()) != "EdDSA") {
        JwtResult r;
        r.status = JwtStatus::WrongAlgorithm;
        return r;
    }
    // Key and signature lengths are checked first, so libsodium only gets buffers of the sizes it
    // reads. A return of 0 from the verify call means a match.
    const bool ok = publicKey.size() == crypto_sign_PUBLICKEYBYTES && parts->signature.size() == crypto_sign_BYTES
        && crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(parts->signature.data()),
                                       reinterpret_cast<const unsigned char *>(parts->signingInput.data()), parts->signingInput.size(),
                                       reinterpret_cast<const unsigned char *>(publicKey.data()))
            == 0;
    return finish(*parts, ok, now);
}

std::string jwtStatusText(JwtStatus status)
{
    switch (status) {
    case JwtStatus::Valid: return "token is valid";
    case JwtStatus::Malformed: return "token is malformed";
    case JwtStatus::WrongAlgorithm: return "signing method is invalid";
    case JwtStatus::BadSignature: return "signature is invalid";
    case JwtStatus::Expired: return "token has invalid claims: token is expired";
    }
    return "token is invalid";
}

} // namespace velmora::server
