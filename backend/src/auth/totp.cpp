/*
 * Wraps liboath for TOTP secrets and codes, and libqrencode for QR images. Secrets are passed
 * around as unpadded base32 and decoded into raw bytes on each call, and liboath is initialised
 * once per process before first use. totpStep checks a submitted code and returns the matching
 * time-step counter, totpCode produces the code for a given time, and qrCodeSvg renders any text
 * as an SVG QR code.
 */
#include "auth/totp.h"

#include "core/crypto.h"

#include <liboath/oath.h>
#include <qrencode.h>

#include <cstdlib>
#include <mutex>

namespace velmora::server {

namespace {

constexpr unsigned kStep = 30;
constexpr unsigned kDigits = 6;

void ensureOath()
{
    static std::once_flag once;
    // call_once makes initialisation happen exactly once, even when the first calls are
    // concurrent.
    std::call_once(once, [] { oath_init(); });
}

std::optional<std::string> decodeSecret(const std::string &base32)
{
    ensureOath();
    char *raw = nullptr;
    size_t len = 0;
    if (oath_base32_decode(base32.data(), base32.size(), &raw, &len) != OATH_OK)
        return std::nullopt;
    std::string out(raw, len);
    // The buffer liboath returned is released with free once its bytes are copied into the string.
    std::free(raw);
    return out;
}

} // namespace

std::string newTotpSecretBase32()
{
    ensureOath();
    // 20 bytes are 160 bits, which encode to exactly 32 base32 characters.
    const auto raw = randomBytes(20);
    char *out = nullptr;
    size_t len = 0;
    if (oath_base32_encode(raw.data(), raw.size(), &out, &len) != OATH_OK)
        throw std::runtime_error("cannot encode a TOTP secret");
    std::string s(out, len);
    std::free(out);
    // Any trailing '=' padding is stripped, so the secret is always returned unpadded.
    while (!s.empty() && s.back() == '=')
        s.pop_back();
    return s;
}

std::optional<std::int64_t> totpStep(const std::string &secretBase32, const std::string &code, std::int64_t now)
{
    // Only exactly six ASCII digits are tried; anything else is rejected before the secret is
    // decoded.
    if (code.size() != kDigits || code.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const auto secret = decodeSecret(secretBase32);
    if (!secret)
        return std::nullopt;
    int position = 0;
    std::uint64_t counter = 0;
    // Start offset 0 with window 1 accepts the step of now or an adjacent one. The matched counter
    // is returned, not the offset.
    if (oath_totp_validate3(secret->data(), secret->size(), static_cast<time_t>(now), kStep, 0, 1, &position, &counter, code.c_str()) < 0)
        return std::nullopt;
    return static_cast<std::int64_t>(counter);
}

std::optional<std::string> totpCode(const std::string &secretBase32, std::int64_t at)
{
    const auto secret = decodeSecret(secretBase32);
    if (!secret)
        return std::nullopt;
    // Room for six digits plus the terminating NUL.
    char out[kDigits + 1] = {};
    if (oath_totp_generate(secret->data(), secret->size(), static_cast<time_t>(at), kStep, 0, kDigits, out) != OATH_OK)
        return std::nullopt;
    return std::string(out);
}

std::string qrCodeSvg(const std::string &text)
{
    QRcode *qr = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
    // If encoding fails, the result is an empty string.
    if (!qr)
        return {};
    // Adds a four-module quiet zone on each side: a code 21 modules wide gets a 29 by 29 viewBox.
    const int margin = 4;
    const int size = qr->width + 2 * margin;
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(size) + ' ' + std::to_string(size)
        + "\" shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/><path fill=\"#000000\" d=\"";
    for (int y = 0; y < qr->width; ++y)
        for (int x = 0; x < qr->width; ++x)
            if (qr->data[y * qr->width + x] & 1)
                svg += 'M' + std::to_string(x + margin) + ',' + std::to_string(y + margin) + "h1v1h-1z";
    svg += "\"/></svg>";
    QRcode_free(qr);
    return svg;
}

} // namespace velmora::server
