#pragma once

// Small cryptographic and encoding helpers shared by the backend services,
// all on top of libsodium.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::server {

// Must run once before any other helper here (Server does it).
void initCrypto();

std::string base64UrlEncode(std::string_view bytes);                  // no padding
std::optional<std::string> base64UrlDecode(std::string_view text);     // padding optional; nullopt if malformed
std::optional<std::string> base64Decode(std::string_view text);        // standard alphabet, padded

std::string randomBytes(std::size_t count);
std::string randomToken(std::size_t bytes = 32);      // url-safe text
std::string newUuid();                                // random (version 4) UUID, lower case
bool isUuid(std::string_view text);

std::string sha256(std::string_view data);            // raw 32 bytes
std::string hexEncode(std::string_view bytes);        // lower case
std::string hmacSha256(std::string_view key, std::string_view data);   // raw 32 bytes
bool constantTimeEquals(std::string_view a, std::string_view b);

// argon2id, libsodium's interactive limits (or its minimum limits when
// `fast`, which only the test fixture asks for).
std::string hashPassword(const std::string &password, bool fast);
bool verifyPassword(const std::string &hash, const std::string &password);

} // namespace velmora::server
