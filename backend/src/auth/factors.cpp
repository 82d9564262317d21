/*
 * Manages a user's TOTP factors through a fixed order of calls. enrollFactor creates an unverified
 * factor and returns its secret and otpauth URI. challengeFactor opens a short-lived challenge
 * tied to the caller's IP address. verifyFactor checks a code against that challenge, marks the
 * factor verified and raises the calling session to aal2, while unenrollFactor deletes a factor
 * and lowers the sessions that rose with it. Each handler authenticates the caller first and
 * reaches factors only through the caller's user id.
 */
#include "auth/auth_handlers.h"

#include "core/crypto.h"
#include "auth/factor_codes.h"
#include "auth/totp.h"

#include <SQLiteCpp/Transaction.h>

#include <regex>

namespace velmora::server::authn {

HttpResponse enrollFactor(Server &server, const HttpRequest &req, const json &body)
{
    AuthTxn t(server, req);
    const auto a = t.authenticate();
    const auto type = str(body, "factor_type");
    if (type != "totp")
        fail(400, "validation_failed", "factor_type needs to be totp");
    const auto name = str(body, "friendly_name");
    std::string issuer = str(body, "issuer");
    if (issuer.empty()) {
        static const std::regex host(R"(^https?://\[?([^/:\]]+))");
        std::smatch m;
        const auto site = t.siteUrl();
        issuer = std::regex_search(site, m, host) ? m[1].str() : "velmora";
    }
    SQLite::Transaction tx(t.db);
    // Unverified factors older than kUnverifiedFactorLifetimeMs are removed before the name and
    // count checks, so abandoned enrollments do not block new ones.
    SQLite::Statement purge(t.db, "DELETE FROM auth_mfa_factors WHERE user_id = ? AND status = 'unverified' AND created_at < ?");
    purge.bind(1, a.userId);
    purge.bind(2, t.nowMs() - kUnverifiedFactorLifetimeMs);
    purge.exec();
    // Once a user has a verified factor, adding another needs a session already at aal2.
    if (a.aal != "aal2" && t.hasVerifiedFactor(a.userId))
        fail(403, "insufficient_aal", "AAL2 required to enroll a new factor");
    // Names are checked only when given; factors without a name never conflict.
    if (!name.empty()) {
        SQLite::Statement dup(t.db, "SELECT 1 FROM auth_mfa_factors WHERE user_id = ? AND friendly_name = ?");
        dup.bind(1, a.userId);
        dup.bind(2, name);
        if (dup.executeStep())
            fail(422, "mfa_factor_name_conflict", "A factor with the friendly name \"" + name + "\" for this user already exists");
    }
    // The count covers all of the user's factors that remain after the purge, verified or not.
    SQLite::Statement count(t.db, "SELECT COUNT(*) FROM auth_mfa_factors WHERE user_id = ?");
    count.bind(1, a.userId);
    count.executeStep();
    if (count.getColumn(0).getInt() >= kMaxFactors)
        fail(422, "too_many_enrolled_mfa_factors", "Maximum number of verified factors reached, unenroll to continue");
    count.reset();
    const auto user = *t.userBy("id", a.userId);
    const auto secret = newTotpSecretBase32();
    const auto id = newUuid();
    SQLite::Statement ins(t.db, "INSERT INTO auth_mfa_factors (id, user_id, friendly_name, factor_type, status, secret, created_at, updated_at) VALUES (?, ?, ?, 'totp', 'unverified', ?, ?, ?)");
    ins.bind(1, id);
    ins.bind(2, a.userId);
    ins.bind(3, name);
    ins.bind(4, secret);
    ins.bind(5, t.nowMs());
    ins.bind(6, t.nowMs());
    ins.exec();
    tx.commit();
    // The issuer and email are percent-encoded in the label and the issuer parameter. The SHA1, 6
    // digits and 30 s period stated here match the 30 s steps the code check expects.
    const auto uri = "otpauth://totp/" + percentEncode(issuer) + ':' + percentEncode(user.email) + "?algorithm=SHA1&digits=6&issuer=" + percentEncode(issuer)
        + "&period=30&secret=" + secret;
    return HttpResponse::json(200, {{"id", id}, {"type", "totp"}, {"friendly_name", name}, {"totp", {{"qr_code", qrCodeSvg(uri)}, {"secret", secret}, {"uri", uri}}}});
}

struct FactorRow {
    std::string id, status, secret;
};

// Looks a factor up by id and owner. A malformed id and a factor belonging to another user both
// end in 404, the latter answered the same as a missing factor.
static FactorRow factorOf(AuthTxn &t, const std::string &factorId, const std::string &userId)
{
    if (!isUuid(factorId))
        fail(404, "validation_failed", "factor_id must be an UUID");
    SQLite::Statement q(t.db, "SELECT status, secret FROM auth_mfa_factors WHERE id = ? AND user_id = ?");
    q.bind(1, factorId);
    q.bind(2, userId);
    if (!q.executeStep())
        fail(404, "mfa_factor_not_found", "Factor not found");
    return FactorRow{factorId, q.getColumn(0).getString(), q.getColumn(1).getString()};
}

HttpResponse challengeFactor(Server &server, const HttpRequest &req, const std::string &factorId)
{
    AuthTxn t(server, req);
    const auto a = t.authenticate();
    const auto factor = factorOf(t, factorId, a.userId);
    const auto id = newUuid();
    const auto now = t.nowMs();
    SQLite::Transaction tx(t.db);
    // Challenges past their lifetime are gone, and of the rest only the
    // newest few stay beside the new one: asking again and again keeps no
    // more rows than that.
    SQLite::Statement purge(t.db,
                            "DELETE FROM auth_mfa_challenges WHERE factor_id = ?1 AND (created_at < ?2 OR rowid NOT IN "
                            "(SELECT rowid FROM auth_mfa_challenges WHERE factor_id = ?1 ORDER BY created_at DESC, rowid DESC LIMIT ?3))");
    purge.bind(1, factor.id);
    purge.bind(2, now - static_cast<std::int64_t>(server.options().mfaChallengeLifetime) * 1000);
    // Keeping kMaxOpenChallenges − 1 rows leaves room for the insert below, so at most
    // kMaxOpenChallenges remain per factor. The numbered ?1 is bound once and used in both places.
    purge.bind(3, kMaxOpenChallenges - 1);
    purge.exec();
    SQLite::Statement q(t.db, "INSERT INTO auth_mfa_challenges (id, factor_id, ip_address, created_at) VALUES (?, ?, ?, ?)");
    q.bind(1, id);
    q.bind(2, factor.id);
    // The requester's address is stored; verifyFactor refuses a code arriving from any other
    // address.
    q.bind(3, req.remoteAddress);
    q.bind(4, now);
    q.exec();
    SQLite::Statement u(t.db, "UPDATE auth_mfa_factors SET last_challenged_at = ? WHERE id = ?");
    u.bind(1, now);
    u.bind(2, factor.id);
    u.exec();
    tx.commit();
    // expires_at is in seconds: the time in ms divided by 1000, plus mfaChallengeLifetime. For
    // example, 10,500 ms and a 300 s lifetime give 310.
    return HttpResponse::json(200, {{"id", id}, {"type", "totp"}, {"expires_at", now / 1000 + server.options().mfaChallengeLifetime}});
}

HttpResponse verifyFactor(Server &server, const HttpRequest &req, const std::string &factorId, const json &body)
{
    const auto challengeId = str(body, "challenge_id");
    const auto code = str(body, "code");
    AuthTxn t(server, req);
    const auto a = t.authenticate();
    if (code.empty())
        fail(400, "validation_failed", "Code needs to be non-empty");
    const auto factor = factorOf(t, factorId, a.userId);
    SQLite::Transaction tx(t.db);
    SQLite::Statement c(t.db, "SELECT ip_address, verified_at, created_at FROM auth_mfa_challenges WHERE id = ? AND factor_id = ?");
    c.bind(1, challengeId);
    c.bind(2, factor.id);
    if (!c.executeStep())
        fail(422, "mfa_factor_not_found", "MFA factor with the provided challenge ID not found");
    const auto ip = c.getColumn(0).getString();
    const bool used = !c.getColumn(1).isNull();
    const auto createdAt = c.getColumn(2).getInt64();
    c.reset();
    // An already verified challenge and a different IP address get the same answer.
    if (used || ip != req.remoteAddress)
        fail(422, "mfa_ip_address_mismatch", "Challenge and verify IP addresses mismatch.");
    // The expired challenge is deleted, and the deletion is committed before fail so it is not
    // rolled back.
    if (t.nowMs() - createdAt > static_cast<std::int64_t>(server.options().mfaChallengeLifetime) * 1000) {
        SQLite::Statement d(t.db, "DELETE FROM auth_mfa_challenges WHERE id = ?");
        d.bind(1, challengeId);
        d.exec();
        tx.commit();
        fail(422, "mfa_challenge_expired", "MFA challenge " + challengeId + " has expired, verify against another challenge or create a new challenge.");
    }
    const auto check = checkFactorCode(t.db, factor.id, factor.secret, code, t.nowMs());
    // TooManyWrong leaves without a commit; checkFactorCode wrote nothing in that case.
    if (check == FactorCodeCheck::TooManyWrong)
        fail(429, "over_request_rate_limit", "Too many verification attempts for this factor. Please try again later.");
    if (check == FactorCodeCheck::Wrong) {
        // Counted before answering: a challenge dies after a few wrong codes
        // (the factor counted it too).
        SQLite::Statement cf(t.db, "UPDATE auth_mfa_challenges SET failed_attempts = failed_attempts + 1 WHERE id = ? RETURNING failed_attempts");
        cf.bind(1, challengeId);
        cf.executeStep();
        // RETURNING gives the count after the increment. At kMaxChallengeFailures the challenge is
        // deleted, so a new one must be requested.
        const bool challengeSpent = cf.getColumn(0).getInt() >= kMaxChallengeFailures;
        cf.reset();
        if (challengeSpent) {
            SQLite::Statement d(t.db, "DELETE FROM auth_mfa_challenges WHERE id = ?");
            d.bind(1, challengeId);
            d.exec();
        }
        // Committing before fail keeps both the factor's and the challenge's failure counts.
        tx.commit();
        fail(422, "mfa_verification_failed", "Invalid TOTP code entered");
    }

    const auto now = t.nowMs();
    // Setting verified_at makes the challenge single-use, since the check above refuses a verified
    // one.
    SQLite::Statement v(t.db, "UPDATE auth_mfa_challenges SET verified_at = ? WHERE id = ?");
    v.bind(1, now);
    v.bind(2, challengeId);
    v.exec();
    SQLite::Statement f(t.db, "UPDATE auth_mfa_factors SET status = 'verified', updated_at = ? WHERE id = ?");
    f.bind(1, now);
    f.bind(2, factor.id);
    f.exec();
    // The user's other unverified TOTP enrollments are dropped once this one is verified.
    SQLite::Statement others(t.db, "DELETE FROM auth_mfa_factors WHERE user_id = ? AND status = 'unverified' AND factor_type = 'totp' AND id <> ?");
    others.bind(1, a.userId);
    others.bind(2, factor.id);
    others.exec();

    // The session rises to aal2; its old refresh tokens die with the step
    // (they could otherwise mint aal2 sessions), and the user's other
    // sessions below aal2 end.
    SQLite::Statement s(t.db, "SELECT amr FROM auth_sessions WHERE id = ?");
    s.bind(1, a.sessionId);
    s.executeStep();
    auto amr = storedJson(s.getColumn(0).getString());
    s.reset();
    if (!amr.is_array())
        amr = json::array();
    // The totp entry goes first in amr, with its time in seconds. A stored amr that is not an
    // array is replaced by an empty one before this.
    amr.insert(amr.begin(), json{{"method", "totp"}, {"timestamp", t.nowS()}});
    SQLite::Statement up(t.db, "UPDATE auth_sessions SET aal = 'aal2', amr = ?, factor_id = ?, updated_at = ? WHERE id = ?");
    up.bind(1, amr.dump());
    up.bind(2, factor.id);
    up.bind(3, now);
    up.bind(4, a.sessionId);
    up.exec();
    SQLite::Statement dropTokens(t.db, "DELETE FROM auth_refresh_tokens WHERE session_id = ?");
    dropTokens.bind(1, a.sessionId);
    dropTokens.exec();
    SQLite::Statement dropSessions(t.db, "DELETE FROM auth_sessions WHERE user_id = ? AND id <> ? AND aal <> 'aal2'");
    dropSessions.bind(1, a.userId);
    dropSessions.bind(2, a.sessionId);
    dropSessions.exec();
    // A fresh refresh token is minted after the old ones were deleted, and the returned session
    // carries it.
    auto session = t.sessionJson(a.sessionId, t.mintRefreshToken(a.sessionId, a.userId, {}));
    tx.commit();
    return HttpResponse::json(200, session);
}

HttpResponse unenrollFactor(Server &server, const HttpRequest &req, const std::string &factorId)
{
    AuthTxn t(server, req);
    const auto a = t.authenticate();
    const auto factor = factorOf(t, factorId, a.userId);
    // An unverified factor may be removed at aal1; a verified one needs aal2.
    if (factor.status == "verified" && a.aal != "aal2")
        fail(422, "insufficient_aal", "AAL2 required to unenroll verified factor");
    SQLite::Transaction tx(t.db);
    SQLite::Statement d(t.db, "DELETE FROM auth_mfa_factors WHERE id = ?");
    d.bind(1, factor.id);
    d.exec();
    // Sessions that rose with this factor fall back to aal1.
    SQLite::Statement s(t.db, "SELECT id, amr FROM auth_sessions WHERE factor_id = ?");
    s.bind(1, factor.id);
    std::vector<std::pair<std::string, json>> sessions;
    // All matching rows are collected and the statement reset before the same table is updated.
    while (s.executeStep())
        sessions.emplace_back(s.getColumn(0).getString(), storedJson(s.getColumn(1).getString()));
    s.reset();
    for (auto &[id, amr] : sessions) {
        // Only amr entries whose method is not totp are kept; a non-array amr becomes an empty
        // array.
        json kept = json::array();
        if (amr.is_array())
            for (const auto &m : amr)
                if (m.value("method", std::string()) != "totp")
                    kept.push_back(m);
        SQLite::Statement u(t.db, "UPDATE auth_sessions SET aal = 'aal1', factor_id = NULL, amr = ? WHERE id = ?");
        u.bind(1, kept.dump());
        u.bind(2, id);
        u.exec();
    }
    tx.commit();
    return HttpResponse::json(200, {{"id", factor.id}});
}

} // namespace velmora::server::authn
