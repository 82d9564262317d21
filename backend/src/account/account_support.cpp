/*
 * Draws, hashes and checks the six-digit mail codes, turns a refused code into a function
 * response, compares and sanity-checks addresses, and guards RPCs. A caller stores codeHash of a
 * fresh code with its row key, then passes the stored row to checkCode and writes attempts back
 * itself. ownUserId and checkArguments throw RestFailure, so an RPC that calls them first stops
 * before any work.
 */
#include "account/account_support.h"

#include "core/address_text.h"
#include "core/crypto.h"
#include "transfers/transfer_support.h"

#include <SQLiteCpp/Statement.h>
#include <sodium.h>

#include <cstdio>

namespace velmora::server::account {

using json = nlohmann::json;

std::string newCode()
{
    // Eight bytes hold the six digits and the terminating NUL; the draw is 0 to 999999,
    // zero-padded, so 42 becomes "000042".
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06u", static_cast<unsigned>(randombytes_uniform(1000000)));
    return digits;
}

std::string codeHash(const std::string &rowKey, const std::string &code)
{
    // The newline keeps key and code apart: key "a1" with code "23" hashes differently from key
    // "a" with code "123".
    return hexEncode(sha256(rowKey + '\n' + code));
}

CodeCheck checkCode(const StoredCode &stored, const std::string &typed, std::int64_t nowMs)
{
    // Expiry is checked first, so an expired row reports Expired even with attempts used up; at
    // exactly expiresAtMs the code still counts.
    if (nowMs > stored.expiresAtMs)
        return CodeCheck::Expired;
    // Attempts are not counted here; once the stored count reaches kMaxCodeAttempts, even the
    // right code is refused.
    if (stored.attempts >= kMaxCodeAttempts)
        return CodeCheck::TooManyAttempts;
    return constantTimeEquals(stored.hash, codeHash(stored.rowKey, typed)) ? CodeCheck::Accepted : CodeCheck::Wrong;
}

FunctionResponse codeRefusal(CodeCheck outcome)
{
    switch (outcome) {
    case CodeCheck::Expired:
        return transfers::failure(400, "Verification code has expired. Please request a new code.");
    case CodeCheck::TooManyAttempts:
        return transfers::failure(429, "Too many attempts. Please request a new code.");
    case CodeCheck::Wrong:
    case CodeCheck::Accepted:
        break;
    }
    // Wrong and Accepted both end here with the generic 400.
    return transfers::failure(400, "Invalid verification code");
}

std::string lowerAscii(std::string text)
{
    for (auto &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    // Only space, tab, CR and LF are trimmed; text of nothing but these becomes empty.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool sameAddress(const std::string &a, const std::string &b)
{
    return server::sameAddress(trimmed(a), trimmed(b));
}

bool looksLikeEmail(const std::string &email)
{
    // The 254-byte cap counts bytes, not characters.
    if (email.empty() || email.size() > 254 || !isPlainAddressText(email))
        return false;
    const auto at = email.find('@');
    // at == 0 refuses an empty local part; a second "@" anywhere after the first refuses too.
    if (at == 0 || at == std::string::npos || email.find('@', at + 1) != std::string::npos)
        return false;
    const auto domain = email.substr(at + 1);
    const auto dot = domain.find('.');
    return dot != std::string::npos && dot > 0 && domain.back() != '.';
}

std::optional<std::string> accountEmail(SQLite::Database &db, const std::string &userId)
{
    SQLite::Statement q(db, "SELECT email FROM auth_users WHERE id = ?");
    q.bind(1, userId);
    if (!q.executeStep())
        return std::nullopt;
    return q.getColumn(0).getString();
}

std::optional<std::string> verifiedTotpFactor(SQLite::Database &db, const std::string &userId)
{
    // If several authenticators are verified, the most recently updated one wins.
    SQLite::Statement q(db,
                        "SELECT id FROM auth_mfa_factors WHERE user_id = ? AND factor_type = 'totp' AND status = 'verified' "
                        "ORDER BY updated_at DESC, created_at DESC LIMIT 1");
    q.bind(1, userId);
    if (!q.executeStep())
        return std::nullopt;
    return q.getColumn(0).getString();
}

std::string ownUserId(const Caller &caller, const json &params, const std::string &function)
{
    if (caller.role != "authenticated" || !caller.userId)
        throw RestFailure(401, "42501", "permission denied for function " + function);
    const auto it = params.find("p_user_id");
    // An absent or null p_user_id is allowed; otherwise it must be a string equal to the caller's
    // id after ASCII lowering, so an upper-case spelling of one's own id passes.
    if (it != params.end() && !it->is_null() && !(it->is_string() && lowerAscii(it->get<std::string>()) == *caller.userId))
        throw RestFailure(403, "42501", "permission denied for function " + function, "p_user_id must be the caller's own id");
    return *caller.userId;
}

void checkArguments(const json &params, const std::string &function, std::initializer_list<const char *> required,
                    std::initializer_list<const char *> optional)
{
    const auto takes = [&](const std::string &name) {
        for (const auto *list : {&required, &optional})
            for (const char *known : *list)
                if (name == known)
                    return true;
        return false;
    };
    // Params that are not an object fail at once.
    bool found = params.is_object();
    if (found) {
        for (const char *name : required)
            found = found && params.contains(name);
        // Every name given must be one the function takes, required or optional.
        for (const auto &[name, value] : params.items())
            found = found && takes(name);
    }
    if (found)
        return;
    std::string names;
    if (params.is_object())
        for (const auto &[name, value] : params.items())
            names += (names.empty() ? "" : ", ") + name;
    // The message lists the names given, e.g. params {"a":1,"b":2} give "(a, b)".
    throw RestFailure(404, "PGRST202",
                      "Could not find the function public." + function + (names.empty() ? " without parameters" : "(" + names + ")") + " in the schema cache");
}

} // namespace velmora::server::account
