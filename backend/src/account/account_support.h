#pragma once

// Shared pieces of the account features (features/email_otp.cpp,
// features/email_change.cpp, features/account_ops.cpp): six-digit mail codes,
// the caller's own account and its authenticator state.

#include "server/server.h"

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace velmora::server::account {

// How long a mailed code lives and how many wrong tries it takes.
inline constexpr std::int64_t kCodeLifetimeSeconds = 600;
inline constexpr int kMaxCodeAttempts = 5;

// A fresh code: six decimal digits, uniformly drawn.
std::string newCode();
// What is stored in place of a code: bound to the row it belongs to, so the
// same code of two rows never hashes alike.
std::string codeHash(const std::string &rowKey, const std::string &code);

// The outcome of checking a typed code against a stored one. The caller
// writes `attempts` back (or drops the row when `spent`).
enum class CodeCheck { Accepted, Wrong, Expired, TooManyAttempts };
struct StoredCode {
    std::string rowKey;
    std::string hash;
    int attempts = 0;
    std::int64_t expiresAtMs = 0;
};
CodeCheck checkCode(const StoredCode &stored, const std::string &typed, std::int64_t nowMs);
// The answer of a refused code, in the functions' {"error"} shape.
FunctionResponse codeRefusal(CodeCheck outcome);

// Address comparison as the accounts table does it: ASCII case folded.
std::string lowerAscii(std::string text);
std::string trimmed(const std::string &text);
// The same address however it is spelled: blanks around it ignored, the
// rest compared as the auth service does (normalized, or printing alike:
// server::sameAddress).
bool sameAddress(const std::string &a, const std::string &b);
// A plausible address: one "@" with text on both sides, a dot in the domain,
// no blanks, control, invisible or direction characters.
bool looksLikeEmail(const std::string &email);

// The account's current address; nullopt when the account is gone.
std::optional<std::string> accountEmail(SQLite::Database &db, const std::string &userId);
// The id of the account's verified authenticator (the newest), if any.
std::optional<std::string> verifiedTotpFactor(SQLite::Database &db, const std::string &userId);

// For RPCs: the signed-in caller's id, refusing signed-out callers and a
// `p_user_id` that names anyone else (RestFailure 401 / 403).
std::string ownUserId(const Caller &caller, const nlohmann::json &params, const std::string &function);

// For RPCs: the platform finds a function by its argument names, so a call
// that lacks a required argument or names one the function does not take
// finds none (404 PGRST202).
void checkArguments(const nlohmann::json &params, const std::string &function, std::initializer_list<const char *> required,
                    std::initializer_list<const char *> optional = {});

} // namespace velmora::server::account
