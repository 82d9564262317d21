#pragma once

// The one check of an authenticator-app code against a factor of an account,
// shared by every place that asks for one (the factor's verification, the
// account's deletion): the wrong codes a factor may have within a window,
// and codes that work once.

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <string>

namespace velmora::server {

constexpr int kMaxFactorFailures = 20;                 // wrong codes per factor within the window
constexpr std::int64_t kFactorFailureWindowMs = 900'000;

enum class FactorCodeCheck {
    Accepted,
    Wrong,          // counted against the factor
    TooManyWrong,   // refused unchecked: the factor had too many wrong codes lately
};

// Checks `code` for the factor `factorId` (TOTP secret `secretBase32`) at
// `nowMs` on the server clock, on `db` (the caller holds the database lock;
// a transaction of the caller's, if any, keeps what is written here). A code
// is right when it is the code of the current 30 s step, the one before or
// the one after, and of a later step than the last code the factor took: a
// code works once, in whatever session or check it comes. A wrong code is
// counted; an accepted one marks its step used.
FactorCodeCheck checkFactorCode(SQLite::Database &db, const std::string &factorId, const std::string &secretBase32, const std::string &code,
                                std::int64_t nowMs);

} // namespace velmora::server
