#include "auth/auth_txn.h"

#include "core/address_text.h"

#include <regex>

namespace velmora::server::authn {

[[noreturn]] void fail(int status, std::string code, std::string message, json extra)
{
    throw AuthFailure{status, std::move(code), std::move(message), std::move(extra)};
}

void limitRate(Server &server, const HttpRequest &req, RateKind kind, const std::string &address)
{
    const auto verdict = server.rateLimiter().attempt(kind, address, req.remoteAddress);
    if (!verdict.allowed)
        fail(429, rateLimitCode(kind), rateLimitMessage(kind, verdict));
}

bool mayMailAccount(Server &server, const std::string &kind, const std::string &userId)
{
    return server.rateLimiter().attemptAddress(RateKind::MailSend, kind + ":account:" + userId).allowed;
}

namespace {

std::string guessedAccount(const std::string &address)
{
    auto skeleton = addressSkeleton(address);
    return skeleton.empty() ? address : skeleton;
}

} // namespace

void limitPasswordGuess(Server &server, const HttpRequest &req, const std::string &address)
{
    const auto verdict = server.rateLimiter().attemptPassword(guessedAccount(address), req.remoteAddress);
    if (!verdict.allowed)
        fail(429, rateLimitCode(RateKind::SignIn), rateLimitMessage(RateKind::SignIn, verdict));
}

void settlePasswordGuess(Server &server, const HttpRequest &req, const std::string &address, bool right)
{
    server.rateLimiter().settlePassword(guessedAccount(address), req.remoteAddress, right);
}

void failIfClientGone(const HttpRequest &req)
{
    if (req.clientGone && req.clientGone())
        fail(503, "server_busy", "The client closed the connection before the answer");
}

[[noreturn]] void failOAuth(std::string error, std::string description)
{
    throw AuthFailure{400, std::move(error), std::move(description), json::object(), true};
}

bool validEmail(const std::string &email)
{
    static const std::regex re(R"(^[^\s@"<>()\[\]\\,;:]+@[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)+$)");
    return email.size() <= 255 && isPlainAddressText(email) && std::regex_match(email, re);
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string str(const json &body, const char *key)
{
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json parseBody(const HttpRequest &req)
{
    if (req.body.empty())
        return json::object();
    auto read = readJson(req.body);
    if (read.overBound())
        fail(400, "bad_json", "Could not parse request body as JSON: " + jsonFaultMessage(read.fault));
    if (!read.ok())
        fail(400, "bad_json", "Could not parse request body as JSON: invalid character");
    if (!read.value.is_object())
        fail(400, "bad_json", "Could not parse request body as JSON: expected an object");
    return std::move(read.value);
}

json storedJson(const std::string &text)
{
    return readJson(text).value;
}

json storedObject(const std::string &text)
{
    auto value = storedJson(text);
    return value.is_object() ? value : json::object();
}

std::optional<std::int64_t> optInt(SQLite::Statement &q, int col)
{
    if (q.getColumn(col).isNull())
        return std::nullopt;
    return q.getColumn(col).getInt64();
}

bool modernErrors(const HttpRequest &req)
{
    static const std::regex date(R"(^\d{4}-\d{2}-\d{2}$)");
    const auto v = req.header("x-supabase-api-version");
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
    if (challenge.size() > 128 || !std::regex_match(challenge, re))
        fail(400, "validation_failed", "code challenge has to be between 43 and 128 characters of A-Z a-z 0-9 - . _ ~");
}

void checkPassword(const std::string &password)
{
    if (password.size() < kMinPasswordLength)
        fail(422, "weak_password", "Password should be at least 6 characters.", {{"weak_password", {{"reasons", json::array({"length"})}}}});
}

std::pair<std::string, std::string> challengeOf(const json &body)
{
    std::string challenge = str(body, "code_challenge");
    std::string method = str(body, "code_challenge_method");
    validateChallenge(challenge, method);
    return {challenge, method};
}

} // namespace velmora::server::authn
