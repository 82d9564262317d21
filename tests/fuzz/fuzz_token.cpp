// Tokens from outside: access tokens, API keys and signed storage
// addresses are compact JWS (HS256; EdDSA for an identity issuer's). The
// first byte picks how the rest is read:
//   0: a token as sent, checked with both algorithms and through the cache
//      of verified tokens;
//   1, 2: "<header JSON>\n<claims JSON>" signed with the right key (HS256,
//      EdDSA), so the claims are read past the signature;
//   3: base64 and base64url text, decoded and encoded again.

#include "fuzz_support.h"

#include "core/crypto.h"
#include "core/jwt.h"
#include "auth/verified_tokens.h"

#include <sodium.h>

using namespace velmora::server;
using nlohmann::json;

namespace {

constexpr std::int64_t kNow = 1'800'000'000;
const std::string kSecret = "fuzzing-secret-fuzzing-secret-32";

struct Keys {
    std::string publicKey = std::string(crypto_sign_PUBLICKEYBYTES, '\0');
    std::string secretKey = std::string(crypto_sign_SECRETKEYBYTES, '\0');
    Keys()
    {
        initCrypto();
        const std::string seed(crypto_sign_SEEDBYTES, '\7');
        crypto_sign_seed_keypair(reinterpret_cast<unsigned char *>(publicKey.data()), reinterpret_cast<unsigned char *>(secretKey.data()),
                                 reinterpret_cast<const unsigned char *>(seed.data()));
    }
};

const Keys &keys()
{
    static const Keys k;
    return k;
}

VerifiedTokens &cache()
{
    static VerifiedTokens c(64);
    return c;
}

JwtResult hs256(const std::string &token, std::int64_t now)
{
    return verifyJwtHs256(token, kSecret, now);
}

// What a valid result must be, and the cache must answer alike.
void checkResult(const std::string &token, const JwtResult &r)
{
    if (r.status == JwtStatus::Malformed || r.status == JwtStatus::WrongAlgorithm)
        return;   // nothing read
    FUZZ_CHECK(r.header.is_object() && r.claims.is_object());
    if (r.ok()) {
        const auto exp = r.claims.find("exp");
        FUZZ_CHECK(exp != r.claims.end() && exp->is_number() && exp->get<double>() > static_cast<double>(kNow));
    }
    // A signed storage address is read by its kind and object.
    (void)(r.claims.value("typ", json()) == "storage_upload");
    (void)(r.claims.value("url", json()) == "bucket/key");
    velmora::fuzz::useJson(r.claims);
    jwtStatusText(r.status);
}

void verifyToken(const std::string &token)
{
    const auto a = hs256(token, kNow);
    checkResult(token, a);
    const auto b = verifyJwtEdDsa(token, keys().publicKey, kNow);
    checkResult(token, b);
    const auto first = cache().verify(token, kNow, hs256);
    const auto again = cache().verify(token, kNow, hs256);
    FUZZ_CHECK(first.status == a.status && again.status == a.status);
    FUZZ_CHECK(again.claims == a.claims);
}

std::string signedToken(std::string_view header, std::string_view claims, bool edDsa)
{
    const auto input = base64UrlEncode(header) + '.' + base64UrlEncode(claims);
    std::string signature;
    if (edDsa) {
        signature.assign(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr, reinterpret_cast<const unsigned char *>(input.data()),
                             input.size(), reinterpret_cast<const unsigned char *>(keys().secretKey.data()));
    } else {
        signature = hmacSha256(kSecret, input);
    }
    return input + '.' + base64UrlEncode(signature);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    keys();
    const std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        verifyToken(std::string(rest));
        break;
    case 1:
    case 2: {
        const auto [header, claims] = velmora::fuzz::splitAt(rest, '\n');
        const bool edDsa = data[0] % 4 == 2;
        const auto token = signedToken(header, claims, edDsa);
        const auto r = edDsa ? verifyJwtEdDsa(token, keys().publicKey, kNow) : hs256(token, kNow);
        checkResult(token, r);
        // A token whose header and claims are JSON objects and whose header
        // names its algorithm passes the signature check.
        if (r.status != JwtStatus::Malformed && r.status != JwtStatus::WrongAlgorithm)
            FUZZ_CHECK(r.status != JwtStatus::BadSignature);
        verifyToken(token);
        break;
    }
    default: {
        if (const auto raw = base64UrlDecode(rest)) {
            FUZZ_CHECK(base64UrlDecode(base64UrlEncode(*raw)) == raw);
        }
        base64Decode(rest);
        break;
    }
    }
    return 0;
}
