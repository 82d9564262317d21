/*
 * Holds the helpers the /auth/v1 handlers share: per-request rate limits, password-guess budgets
 * keyed by an address's confusable skeleton, mail windows per account and flow, one-time mail
 * tokens stored only as SHA-256 hashes, and readers for request bodies, stored JSON and PKCE
 * pairs. Limits that are exceeded and input that is refused are reported through fail(), which
 * does not return to the caller here.
 */
#include "auth/auth_txn.h"

#include "core/address_text.h"

#include <regex>
#include <vector>

namespace velmora::server::authn {

void limitRate(Server &server, const HttpRequest &req, RateKind kind, const std::string &address)
{
    // The attempt is keyed by both the address and the client's remote address.
    const auto verdict = server.rateLimiter().attempt(kind, address, req.remoteAddress);
    if (!verdict.allowed)
        fail(429, rateLimitCode(kind), rateLimitMessage(kind, verdict));
}

namespace {

// A flow's part of a rate key: hashed, as a redirect may be long.
std::string flowDigest(const std::string &redirectTo, const std::string &challenge, const std::string &method)
{
    // Newlines keep the fields apart. Redirect "x" with an empty challenge hashes "x\n\n", while
    // an empty redirect with challenge "x" hashes "\nx\n".
    return hexEncode(sha256(redirectTo + '\n' + challenge + '\n' + method));
}

std::string guessedAccount(const std::string &address)
{
    // Every spelling that prints alike shares one key. Text that is not well-formed UTF-8 has an
    // empty skeleton, so it keys on itself.
    auto skeleton = addressSkeleton(address);
    return skeleton.empty() ? address : skeleton;
}

} // namespace

std::string mailRequestKey(const std::string &kind, const std::string &address, const std::string &redirectTo, const std::string &challenge,
                           const std::string &method)
{
    return kind + ':' + address + ':' + flowDigest(redirectTo, challenge, method);
}

bool mayMailAccount(AuthTxn &t, const AuthTxn::UserRow &account, const MailFlow &flow, const MailFlow *alsoSent)
{
    auto flowWindow = [&](const MailFlow &f) { return f.kind + ":flow:" + account.id + ':' + flowDigest(f.redirectTo, f.challenge, f.method); };
    std::vector<std::string> checked{flowWindow(flow)};
    std::vector<std::string> counted;
    // A stranger is checked against both the flow window and the account window. The owner is
    // checked against its flow window only, and its mail is counted into the account window.
    auto accountWindow = flow.kind + ":account:" + account.id;
    // Strangers share the account's window; the owner is held back by its
    // own flow's alone, and its mails count in the strangers' window.
    (t.ownerAsks(account) ? counted : checked).push_back(std::move(accountWindow));
    // The second link's flow is counted but never checked, so only the mail's own flow can hold it
    // back.
    if (alsoSent)
        counted.push_back(flowWindow(*alsoSent));
    return t.server.rateLimiter().attemptAddresses(RateKind::MailSend, checked, counted).allowed;
}

std::string AuthTxn::createMailToken(const std::string &userId, const MailFlow &flow, bool replacesSameFlow)
{
    // The lifetime is configured in seconds: 3600 gives 3,600,000 ms.
    const auto lifetimeMs = static_cast<std::int64_t>(server.options().mailLinkLifetime) * 1000;
    std::vector<std::string> voided;
    {
        // The SELECT is scoped so it is finished and destroyed before the DELETEs below run on the
        // same table.
        SQLite::Statement q(db, "SELECT token_hash, redirect_to, code_challenge, code_challenge_method, created_at FROM auth_one_time_tokens "
                                "WHERE user_id = ? AND token_type = ?");
        q.bind(1, userId);
        q.bind(2, flow.kind);
        while (q.executeStep()) {
            const MailFlow earlier{flow.kind, q.getColumn(1).getString(), q.getColumn(2).getString(), q.getColumn(3).getString()};
            // A token is voided when it has expired, or when it is the same flow and replacement
            // was asked. Live tokens of other flows are kept.
            if (nowMs() - q.getColumn(4).getInt64() > lifetimeMs || (replacesSameFlow && earlier == flow))
                voided.push_back(q.getColumn(0).getString());
        }
    }
    // One prepared statement is reset and rebound for each hash.
    SQLite::Statement del(db, "DELETE FROM auth_one_time_tokens WHERE token_hash = ?");
    for (const auto &hash : voided) {
        del.bind(1, hash);
        del.exec();
        del.reset();
    }
    // 28 random bytes give a 56-character hex token. Only its SHA-256 hex is stored, so the table
    // holds no usable link.
    const auto token = hexEncode(randomBytes(28));
    SQLite::Statement q(db, "INSERT INTO auth_one_time_tokens (token_hash, user_id, token_type, redirect_to, code_challenge, code_challenge_method, created_at) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, hexEncode(sha256(token)));
    q.bind(2, userId);
    q.bind(3, flow.kind);
    q.bind(4, flow.redirectTo);
    q.bind(5, flow.challenge);
    q.bind(6, flow.method);
    // This created_at is what later calls compare against the lifetime.
    q.bind(7, nowMs());
    q.exec();
    return token;
}

void AuthTxn::voidMailTokens(const std::string &userId, const std::string &kind)
{
    // Removes tokens of every flow and age for this kind.
    SQLite::Statement del(db, "DELETE FROM auth_one_time_tokens WHERE user_id = ? AND token_type = ?");
    del.bind(1, userId);
    del.bind(2, kind);
    del.exec();
}

bool AuthTxn::ownerAsks(const UserRow &account)
{
    // The known-client check keys on the skeleton, the same key limitPasswordGuess uses. A token
    // only counts when it verifies and names this account.
    if (server.rateLimiter().knowsClient(guessedAccount(account.email), req.remoteAddress))
        return true;
    const auto token = bearer();
    if (token.empty())
        return false;
    const auto caller = server.callerFromToken(token);
    return caller && caller->userId == account.id;
}

void limitPasswordGuess(Server &server, const HttpRequest &req, const std::string &address)
{
    // Counted before the hash is checked, so each guess spends budget.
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
    // clientGone may be unset; it is only asked when present.
    if (req.clientGone && req.clientGone())
        fail(503, "server_busy", "The client closed the connection before the answer");
}

std::string str(const json &body, const char *key)
{
    auto it = body.find(key);
    // A missing or non-string value reads as "": {"email": 5} gives "".
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json parseBody(const HttpRequest &req)
{
    // A POST with no body is treated as an object with no fields.
    if (req.body.empty())
        return json::object();
    auto read = readJson(req.body);
    // A body over the reader's bounds gets its own message, naming the fault.
    if (read.overBound())
        fail(400, "bad_json", "Could not parse request body as JSON: " + jsonFaultMessage(read.fault));
    if (!read.ok())
        fail(400, "bad_json", "Could not parse request body as JSON: invalid character");
    // Arrays and scalars are refused even when they parse.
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
    // Keeps SQL NULL apart from 0.
    if (q.getColumn(col).isNull())
        return std::nullopt;
    return q.getColumn(col).getInt64();
}

void checkPassword(const std::string &password)
{
    // Counts bytes, not characters: three two-byte "é" make 6 and pass.
    if (password.size() < kMinPasswordLength)
        fail(422, "weak_password", "Password should be at least 6 characters.", {{"weak_password", {{"reasons", json::array({"length"})}}}});
}

std::pair<std::string, std::string> challengeOf(const json &body)
{
    // Missing fields reach validateChallenge as empty strings.
    std::string challenge = str(body, "code_challenge");
    std::string method = str(body, "code_challenge_method");
    validateChallenge(challenge, method);
    return {challenge, method};
}

} // namespace velmora::server::authn
