#pragma once

// Authenticator-app codes (TOTP: SHA-1, 6 digits, 30 s) through liboath, and
// the QR code of an enrolment URI as SVG through libqrencode.

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::server {

std::string newTotpSecretBase32();                                   // 20 random bytes, base32
// The time step (seconds since the epoch / 30) that `code` is the code of,
// when that is the step of `now`, the one before or the one after; nullopt
// for any other code.
std::optional<std::int64_t> totpStep(const std::string &secretBase32, const std::string &code, std::int64_t now);
std::optional<std::string> totpCode(const std::string &secretBase32, std::int64_t at);
std::string qrCodeSvg(const std::string &text);

} // namespace velmora::server
