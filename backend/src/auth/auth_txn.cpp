#include "auth/auth_txn.h"

#include "core/address_text.h"

#include <regex>

namespace velmora::server::authn {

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
