// Six-digit codes mailed to the caller's own address (`send-otp-email`) and
// their check (`verify-otp`). One live code per account and kind; it expires
// after ten minutes and is spent by five wrong tries. An accepted
// registration code confirms the account's address.

#include "account/account_support.h"
#include "server/server.h"
#include "transfers/transfer_support.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <array>
#include <string_view>

namespace velmora::server {

using json = nlohmann::json;
using transfers::failure;
using transfers::stringField;

namespace {

// One kind of mailed code: `name` is the `type` a request must give and the `otp_type` stored with
// the row, while `subject` and `purpose` fill in the mail sent for it.
struct CodeKind {
    std::string_view name;
    std::string_view subject;
    std::string_view purpose;
};

constexpr std::array<CodeKind, 3> kKinds{{
    {"registration", "Confirm your Velmora account", "confirm your e-mail address"},
    {"twoFactorSetup", "Your Velmora code to turn on two-factor authentication", "turn on two-factor authentication"},
    {"twoFactorDisable", "Your Velmora code to turn off two-factor authentication", "turn off two-factor authentication"},
}};

// Linear search over the three kinds. The pointer it returns points into the static array, so it
// stays valid; an unknown type gives nullptr, which the caller answers with 400.
const CodeKind *kindNamed(const std::string &name)
{
    for (const auto &kind : kKinds)
        if (kind.name == name)
            return &kind;
    return nullptr;
}

// The key a code is hashed with, such as "u1/registration/5000". Because it includes the row's
// creation time, a code only matches the hash of the row it was mailed for.
std::string rowKey(const std::string &userId, const std::string &type, std::int64_t createdAt)
{
    return userId + '/' + type + '/' + std::to_string(createdAt);
}

// The checks both functions make first. On success `kind` and `ownEmail` are
// set; `email` must be the caller's own address.
std::optional<FunctionResponse> checkCaller(Server &server, const FunctionRequest &request, const CodeKind *&kind, std::string &ownEmail)
{
    // Order matters: request checks, then the fields, then the kind, and only then the database.
    // The lock taken below is released when this function returns, so callers lock again for their
    // own work.
    if (auto refusal = transfers::checkRequest(request))
        return refusal;
    const auto email = stringField(request.body, "email");
    const auto type = stringField(request.body, "type");
    if (!email || !type)
        return failure(400, "email and type are required");
    kind = kindNamed(*type);
    if (!kind)
        return failure(400, "Invalid OTP type");
    auto lock = server.lockDatabase();
    const auto own = account::accountEmail(server.database(), *request.caller.userId);
    if (!own)
        return failure(401, "Unauthorized");
    // The address in the body must match the account's stored address, compared by sameAddress.
    // The stored form is the one handed back and mailed to.
    if (!account::sameAddress(*email, *own))
        return failure(403, "Codes are sent only to your own e-mail address");
    ownEmail = *own;
    return std::nullopt;
}

FunctionResponse sendOtpEmail(Server &server, const FunctionRequest &request)
{
    const CodeKind *kind = nullptr;
    std::string to;
    if (auto refusal = checkCaller(server, request, kind, to))
        return *refusal;
    const auto &userId = *request.caller.userId;
    const std::string type(kind->name);
    if (auto refusal = server.limitRate(RateKind::MailSend, type + ':' + account::lowerAscii(to), request))
        return *refusal;
    const auto code = account::newCode();
    {
        auto lock = server.lockDatabase();
        // The code is kept only once its mail is written: a mail that cannot
        // be (a full disk) leaves the earlier code as it was.
        SQLite::Transaction tx(server.database());
        // The clock is in milliseconds, so the lifetime in seconds is scaled by 1000 for
        // expires_at. A lifetime of 600 gives now + 600000.
        const auto now = server.clock().nowMillis();
        // The attempts count is written as 0, so a fresh code always starts with all its tries.
        SQLite::Statement q(server.database(),
                            "INSERT OR REPLACE INTO email_otp_codes (user_id, otp_type, email, code_hash, attempts, expires_at, created_at) "
                            "VALUES (?, ?, ?, ?, 0, ?, ?)");
        q.bind(1, userId);
        q.bind(2, type);
        q.bind(3, to);
        q.bind(4, account::codeHash(rowKey(userId, type, now), code));
        q.bind(5, now + account::kCodeLifetimeSeconds * 1000);
        q.bind(6, now);
        q.exec();
        // If sendMail throws, tx is destroyed without commit and SQLiteCpp rolls the insert back.
        // The mail's minute count uses integer division, so 90 seconds would read as 1.
        server.sendMail(to, std::string(kind->subject),
                        "Your Velmora verification code is " + code + ".\n\nEnter it in the app to " + std::string(kind->purpose)
                            + ". The code expires in " + std::to_string(account::kCodeLifetimeSeconds / 60)
                            + " minutes.\n\nIf you did not ask for it, you can ignore this message.\n");
        tx.commit();
    }
    return transfers::success({{"success", true}, {"message", "Verification code sent"}});
}

FunctionResponse verifyOtp(Server &server, const FunctionRequest &request)
{
    const CodeKind *kind = nullptr;
    std::string ownEmail;
    if (auto refusal = checkCaller(server, request, kind, ownEmail))
        return *refusal;
    const auto otp = stringField(request.body, "otp");
    if (!otp)
        return failure(400, "email, otp and type are required");
    // This runs after the field checks and is keyed only by account, so wrong guesses for every
    // kind count against one limit.
    if (auto refusal = server.limitRate(RateKind::Verify, "account:" + *request.caller.userId, request))
        return *refusal;
    const auto &userId = *request.caller.userId;
    const std::string type(kind->name);

    auto lock = server.lockDatabase();
    auto &db = server.database();
    SQLite::Statement q(db, "SELECT email, code_hash, attempts, expires_at, created_at FROM email_otp_codes WHERE user_id = ? AND otp_type = ?");
    q.bind(1, userId);
    q.bind(2, type);
    // A code mailed to an address the account no longer has counts as none.
    if (!q.executeStep() || !account::sameAddress(q.getColumn(0).getString(), ownEmail))
        return failure(400, "No verification code found. Please request a new code.");
    // The key is rebuilt from the stored created_at, so the hash is checked against the same key
    // it was made with when the code was sent.
    const account::StoredCode stored{rowKey(userId, type, q.getColumn(4).getInt64()), q.getColumn(1).getString(), q.getColumn(2).getInt(),
                                     q.getColumn(3).getInt64()};
    // Ends the read on the table before the updates and deletes below write to it.
    q.reset();

    const auto now = server.clock().nowMillis();
    const auto outcome = account::checkCode(stored, *otp, now);
    // A wrong code only raises the attempt count. The row stays, so later tries can still succeed
    // until checkCode refuses it for another reason.
    if (outcome == account::CodeCheck::Wrong) {
        SQLite::Statement count(db, "UPDATE email_otp_codes SET attempts = attempts + 1 WHERE user_id = ? AND otp_type = ?");
        count.bind(1, userId);
        count.bind(2, type);
        count.exec();
        return account::codeRefusal(outcome);
    }
    // Every outcome past this point removes the row, so an accepted code works once and a refused
    // one (any outcome other than Wrong) is cleared.
    SQLite::Transaction tx(db);
    SQLite::Statement spend(db, "DELETE FROM email_otp_codes WHERE user_id = ? AND otp_type = ?");
    spend.bind(1, userId);
    spend.bind(2, type);
    spend.exec();
    if (outcome != account::CodeCheck::Accepted) {
        tx.commit();
        return account::codeRefusal(outcome);
    }
    // The delete and the confirmation share one transaction: if either update throws, the code is
    // still there to try again.
    if (type == "registration") {
        // COALESCE keeps the first confirmation time when a registration code is accepted again
        // later.
        SQLite::Statement confirm(db, "UPDATE auth_users SET email_confirmed_at = COALESCE(email_confirmed_at, ?), updated_at = ? WHERE id = ?");
        confirm.bind(1, now);
        confirm.bind(2, now);
        confirm.bind(3, userId);
        confirm.exec();
        // json('true') stores a JSON boolean rather than the text "true".
        SQLite::Statement identity(db, "UPDATE auth_identities SET identity_data = json_set(identity_data, '$.email_verified', json('true')) "
                                       "WHERE user_id = ? AND provider = 'email'");
        identity.bind(1, userId);
        identity.exec();
    }
    tx.commit();
    return transfers::success({{"success", true}, {"message", "Email verified successfully"}});
}

} // namespace

void install_email_otp(Server &server)
{
    server.registerFunction("send-otp-email", sendOtpEmail);
    server.registerFunction("verify-otp", verifyOtp);
}

} // namespace velmora::server
