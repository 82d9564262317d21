/*
 * Wraps libsodium for encoding, randomness, hashing and password storage. initCrypto must succeed
 * before the other helpers run. The base64 helpers share decodeWith, and randomToken and newUuid
 * build on randomBytes and hexEncode.
 */
#include "core/crypto.h"

#include <sodium.h>

#include <stdexcept>

namespace velmora::server {

void initCrypto()
{
    // sodium_init returns 1 when already initialised, so only a negative result is a failure and a
    // second call is harmless.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium failed to initialise");
}

std::string base64UrlEncode(std::string_view bytes)
{
    const auto variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    // The encoded length sodium reports includes a terminating NUL, so the string starts one byte
    // long and is cut back to the text's real length below.
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), variant);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

static std::optional<std::string> decodeWith(std::string_view text, int variant)
{
    // Decoded data is always shorter than its text, so a buffer of the text's length always fits.
    std::string out(text.size(), '\0');
    size_t len = 0;
    const char *end = nullptr;
    // With an end pointer given, libsodium stops at the first character outside the alphabet
    // instead of failing, so the next check rejects text that was only partly read, such as
    // trailing garbage or a stray '='.
    if (sodium_base642bin(reinterpret_cast<unsigned char *>(out.data()), out.size(), text.data(), text.size(), nullptr, &len, &end, variant) != 0)
        return std::nullopt;
    if (end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

std::optional<std::string> base64UrlDecode(std::string_view text)
{
    // The no-padding variant would stop at '=', so padding is stripped first; this makes "YQ=="
    // and "YQ" decode alike.
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    return decodeWith(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::optional<std::string> base64Decode(std::string_view text)
{
    return decodeWith(text, sodium_base64_VARIANT_ORIGINAL);
}

std::string randomBytes(std::size_t count)
{
    std::string out(count, '\0');
    randombytes_buf(out.data(), out.size());
    return out;
}

std::string randomToken(std::size_t bytes)
{
    return base64UrlEncode(randomBytes(bytes));
}

std::string newUuid()
{
    auto b = randomBytes(16);
    // Sets the version nibble to 4 and the top two variant bits to 10, then lays the 32 hex digits
    // out as 8-4-4-4-12.
    b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
    const auto hex = hexEncode(b);
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' + hex.substr(20);
}

bool isUuid(std::string_view t)
{
    // Only checks the shape: 36 characters, dashes at 8, 13, 18 and 23, hex digits elsewhere in
    // either case. Any version passes.
    if (t.size() != 36)
        return false;
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

std::string sha256(std::string_view data)
{
    std::string out(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256(reinterpret_cast<unsigned char *>(out.data()), reinterpret_cast<const unsigned char *>(data.data()), data.size());
    return out;
}

std::string hexEncode(std::string_view bytes)
{
    // sodium_bin2hex writes a terminating NUL, which is room for one more byte and is popped off
    // afterwards.
    std::string out(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    out.pop_back();
    return out;
}

std::string hmacSha256(std::string_view key, std::string_view data)
{
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char *>(key.data()), key.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char *>(data.data()), data.size());
    std::string out(crypto_auth_hmacsha256_BYTES, '\0');
    crypto_auth_hmacsha256_final(&st, reinterpret_cast<unsigned char *>(out.data()));
    return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b)
{
    // Differing lengths return at once; only equal-length contents are compared in constant time.
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hashPassword(const std::string &password, bool fast)
{
    char out[crypto_pwhash_STRBYTES];
    const auto ops = fast ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE;
    const auto mem = fast ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE;
    // The result is a NUL-terminated string that carries its own algorithm and limits, so
    // verifyPassword needs no parameters.
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), ops, mem, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("out of memory while hashing a password");
    return out;
}

bool verifyPassword(const std::string &hash, const std::string &password)
{
    // An empty stored hash is refused before libsodium sees it.
    return !hash.empty() && crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

} // namespace velmora::server
