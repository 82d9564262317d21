/*
 * Stateless checks on what /auth/v1 requests carry: every refusal leaves through fail() or
 * failOAuth() as a thrown AuthFailure, which AuthService::handle() turns into an error answer.
 * originOf() reduces an address to its lower-cased scheme and host, and isLoopbackUrl() matches
 * only that reduced form. validateChallenge() lower-cases the PKCE method in place, so a caller
 * reads the normalised method back from its own variable.
 */
#include "auth/request_checks.h"

#include "core/address_text.h"

#include <algorithm>
#include <regex>

namespace velmora::server::authn {

[[noreturn]] void fail(int status, std::string code, std::string message, json extra)
{
    throw AuthFailure{status, std::move(code), std::move(message), std::move(extra)};
}

[[noreturn]] void failOAuth(std::string error, std::string description)
{
    // OAuth-style failures always answer 400 and carry the oauth flag, so the error is written as
    // error and error_description.
    throw AuthFailure{400, std::move(error), std::move(description), json::object(), true};
}

bool validEmail(const std::string &email)
{
    static const std::regex re(R"(^[^\s@"<>()\[\]\\,;:]+@[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)+$)");
    // The length test runs first, so the regex never sees more than 255 characters; the domain
    // must have at least two dot-separated labels.
    return email.size() <= 255 && isPlainAddressText(email) && std::regex_match(email, re);
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool modernErrors(const HttpRequest &req)
{
    static const std::regex date(R"(^\d{4}-\d{2}-\d{2}$)");
    const auto v = req.header("x-supabase-api-version");
    // A fixed-width YYYY-MM-DD string compares correctly as text, so "2024-03-05" passes and
    // "2023-12-31" does not.
    return v.size() == 10 && std::regex_match(v, date) && v >= "2024-01-01";
}

bool isLoopbackUrl(const std::string &url)
{
    // Only the origin is matched, so a long address never reaches the
    // pattern matcher.
    static const std::regex re(R"(^https?://(localhost|127\.0\.0\.1|\[::1\])(:\d{1,5})?$)");
    const auto origin = originOf(url);
    return origin.size() <= 32 && std::regex_match(origin, re);
}

std::string originOf(const std::string &url)
{
    if (url.size() > kMaxUrlLength)
        return {};
    const auto scheme = lower(url.substr(0, 8));
    const std::size_t hostAt = scheme.rfind("https://", 0) == 0 ? 8 : scheme.rfind("http://", 0) == 0 ? 7 : std::string::npos;
    if (hostAt == std::string::npos)
        return {};
    const auto end = url.find_first_of("/?#", hostAt);
    if (end == hostAt)
        return {};
    return lower(url.substr(0, end));
}

void validateChallenge(const std::string &challenge, std::string &method)
{
    if (challenge.empty() && method.empty())
        return;
    if (challenge.empty() || method.empty())
        fail(400, "validation_failed", "PKCE flow requires code_challenge_method and code_challenge");
    method = lower(method);
    if (method != "s256" && method != "plain")
        fail(400, "validation_failed", "code challenge method not supported");
    static const std::regex re(R"(^[A-Za-z0-9._~-]{43,128}$)");
    // The size test comes before the regex, so an overlong challenge is refused without being
    // matched.
    if (challenge.size() > 128 || !std::regex_match(challenge, re))
        fail(400, "validation_failed", "code challenge has to be between 43 and 128 characters of A-Z a-z 0-9 - . _ ~");
}

} // namespace velmora::server::authn
