#pragma once

// Compact JWS tokens: HS256 for everything this server signs, EdDSA
// (Ed25519) for identity tokens of an external issuer.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::server {

enum class JwtStatus {
    Valid,
    Malformed,      // not three base64url parts of JSON objects, or too long
    WrongAlgorithm, // header alg is not the one expected
    BadSignature,
    Expired,        // exp missing, not a number, or not after now
};

struct JwtResult {
    JwtStatus status = JwtStatus::Malformed;
    nlohmann::json header;
    nlohmann::json claims;
    bool ok() const { return status == JwtStatus::Valid; }
};

// Longest token text we even look at.
inline constexpr std::size_t kMaxJwtLength = 16 * 1024;

std::string signJwtHs256(const nlohmann::json &claims, std::string_view secret);
JwtResult verifyJwtHs256(std::string_view token, std::string_view secret, std::int64_t now);

// `secretKey` is libsodium's 64-byte Ed25519 secret key, `publicKey` its 32-byte public key.
std::string signJwtEdDsa(const nlohmann::json &claims, std::string_view secretKey, std::string_view kid = {});
JwtResult verifyJwtEdDsa(std::string_view token, std::string_view publicKey, std::int64_t now);

// Text used in error messages, in the wording of the JWT library the
// platform uses.
std::string jwtStatusText(JwtStatus status);

} // namespace velmora::server
