/*
 * Checks a TOTP code against one factor row, counting wrong codes within a time window and
 * refusing a code whose step is not later than the factor's last used step.
 */
#include "auth/factor_codes.h"

#include "auth/totp.h"

#include <SQLiteCpp/Statement.h>

namespace velmora::server {

FactorCodeCheck checkFactorCode(SQLite::Database &db, const std::string &factorId, const std::string &secretBase32, const std::string &code,
                                std::int64_t nowMs)
{
    SQLite::Statement q(db, "SELECT recent_failures, failures_since, last_used_step FROM auth_mfa_factors WHERE id = ?");
    q.bind(1, factorId);
    // An unknown factor id is answered as wrong without anything being counted.
    if (!q.executeStep())
        return FactorCodeCheck::Wrong;
    const auto failuresSince = q.getColumn(1).getInt64();
    // Failures older than the window count as zero. With a 900,000 ms window, failures first
    // recorded 16 minutes ago no longer block, and the next failure starts a new window at nowMs.
    const bool windowOpen = nowMs - failuresSince < kFactorFailureWindowMs;
    const int recentFailures = windowOpen ? q.getColumn(0).getInt() : 0;
    const auto lastUsedStep = q.getColumn(2).getInt64();
    q.reset();
    if (recentFailures >= kMaxFactorFailures)
        return FactorCodeCheck::TooManyWrong;

    const auto step = totpStep(secretBase32, code, nowMs / 1000);
    if (step && *step > lastUsedStep) {
        SQLite::Statement used(db, "UPDATE auth_mfa_factors SET last_used_step = ? WHERE id = ?");
        used.bind(1, *step);
        used.bind(2, factorId);
        used.exec();
        return FactorCodeCheck::Accepted;
    }
    SQLite::Statement failed(db, "UPDATE auth_mfa_factors SET recent_failures = ?, failures_since = ? WHERE id = ?");
    failed.bind(1, recentFailures + 1);
    failed.bind(2, windowOpen ? failuresSince : nowMs);
    failed.bind(3, factorId);
    failed.exec();
    return FactorCodeCheck::Wrong;
}

} // namespace velmora::server
