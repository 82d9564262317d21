// The authenticator state of the caller's account (RPCs `user_totp_enabled`,
// `user_totp_factor_id`, and `sud_totp_management` for the settings page)
// and the deletion of the account (`delete-account`: the confirmation word,
// the password and, when the account has an authenticator, its current code;
// password guesses and wrong codes are limited as sign-in and the factor's
// verification limit them).

#include "account/account_support.h"
#include "auth/auth_service.h"
#include "core/crypto.h"
#include "auth/factor_codes.h"
#include "server/server.h"
#include "storage/storage_service.h"
#include "transfers/transfer_support.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

namespace velmora::server {

using json = nlohmann::json;
using transfers::failure;
using transfers::stringField;

namespace {

// Columns that name the account a row belongs to in the feature tables.
// Tables that reference auth_users with ON DELETE CASCADE go with the account
// anyway; these catch the ones that only hold the id.
constexpr const char *kOwnerColumns[] = {"user_id", "sender_id", "owner_id"};

bool isFeatureTable(const std::string &name)
{
    return name.rfind("auth_", 0) != 0 && name.rfind("storage_", 0) != 0 && name.rfind("sqlite_", 0) != 0 && name != "schema_versions";
}

// Removes every row of the feature tables that names the account, the rows
// of its stored objects and the account itself (which takes the auth rows
// and the tables that reference it along) in one transaction, then the
// objects' files. A process killed after the commit leaves files that no row
// names, which the storage removes when it next starts; nothing of the
// account stays readable in between. Nothing is removed, and false comes
// back, when the account's password is no longer `checkedHash` (the one the
// caller's password was checked against outside the lock).
bool deleteAccountData(Server &server, const std::string &userId, const std::string &checkedHash)
{
    std::vector<std::string> objectIds;
    {
        auto lock = server.lockDatabase();
        auto &db = server.database();
        std::vector<std::pair<std::string, std::string>> owned;   // table, column
        {
            SQLite::Statement tables(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
            while (tables.executeStep()) {
                const auto table = tables.getColumn(0).getString();
                if (!isFeatureTable(table))
                    continue;
                SQLite::Statement columns(db, "SELECT name FROM pragma_table_info(?)");
                columns.bind(1, table);
                while (columns.executeStep()) {
                    const auto column = columns.getColumn(0).getString();
                    if (std::find(std::begin(kOwnerColumns), std::end(kOwnerColumns), column) != std::end(kOwnerColumns))
                        owned.emplace_back(table, column);
                }
            }
        }
        SQLite::Transaction tx(db);
        {
            SQLite::Statement current(db, "SELECT encrypted_password FROM auth_users WHERE id = ?");
            current.bind(1, userId);
            if (!current.executeStep() || current.getColumn(0).getString() != checkedHash)
                return false;
        }
        db.exec("PRAGMA defer_foreign_keys = ON");
        // Objects of every bucket: those the account uploaded, and those kept
        // in its own folders ("<id>/..." of the public buckets,
        // "uploads/<id>/..." of the transfers) whoever stored them.
        {
            SQLite::Statement q(db,
                                "DELETE FROM storage_objects WHERE owner = :id "
                                "OR substr(name, 1, length(:folder)) = :folder OR substr(name, 1, length(:uploads)) = :uploads RETURNING id");
            q.bind(":id", userId);
            q.bind(":folder", userId + "/");
            q.bind(":uploads", transfers::uploadPrefix(userId));
            while (q.executeStep())
                objectIds.push_back(q.getColumn(0).getString());
        }
        for (const auto &[table, column] : owned) {
            SQLite::Statement d(db, "DELETE FROM \"" + table + "\" WHERE \"" + column + "\" = ?");
            d.bind(1, userId);
            d.exec();
        }
        server.auth().deleteUser(userId);
        tx.commit();
    }
    if (server.options().testControl && server.testControl().cutHere("delete-account:after-commit"))
        throw std::runtime_error("cut short after the account's removal was committed");
    std::error_code ec;
    for (const auto &id : objectIds)
        std::filesystem::remove(server.storage().objectFile(id), ec);
    return true;
}

FunctionResponse deleteAccount(Server &server, const FunctionRequest &request)
{
    if (auto refusal = transfers::checkRequest(request))
        return *refusal;
    const auto confirmation = stringField(request.body, "confirmation");
    std::string word = confirmation ? account::trimmed(*confirmation) : std::string();
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (word != "DELETE")
        return failure(400, "Type DELETE to confirm the deletion");
    const auto password = stringField(request.body, "password");
    if (!password || password->empty())
        return failure(400, "Password is required");

    const auto &userId = *request.caller.userId;
    std::string hash;
    std::optional<std::pair<std::string, std::string>> factor;   // id, secret
    {
        auto lock = server.lockDatabase();
        auto &db = server.database();
        SQLite::Statement q(db, "SELECT encrypted_password FROM auth_users WHERE id = ?");
        q.bind(1, userId);
        if (!q.executeStep())
            return failure(401, "Unauthorized");
        hash = q.getColumn(0).getString();
        if (const auto id = account::verifiedTotpFactor(db, userId)) {
            SQLite::Statement s(db, "SELECT secret FROM auth_mfa_factors WHERE id = ?");
            s.bind(1, *id);
            s.executeStep();
            factor.emplace(*id, s.getColumn(0).getString());
        }
    }
    // Each password check spends the session's own budget of password
    // checks (strangers' guesses at sign-in spend another), before any hash.
    const auto session = request.caller.claims.value("session_id", std::string());
    if (auto refusal = server.limitRate(RateKind::SessionPassword, "session:" + session, request))
        return *refusal;
    // argon2id runs outside the database lock.
    if (hash.empty() || !verifyPassword(hash, *password))
        return failure(401, "Invalid password");
    if (factor) {
        const auto code = stringField(request.body, "totp_code");
        const auto typed = code ? account::trimmed(*code) : std::string();
        if (typed.empty())
            return failure(400, "Authenticator code is required");
        // The factor's own check: wrong codes count with those of its
        // verification, and a code works once.
        FactorCodeCheck check;
        {
            auto lock = server.lockDatabase();
            check = checkFactorCode(server.database(), factor->first, factor->second, typed, server.clock().nowMillis());
        }
        if (check == FactorCodeCheck::TooManyWrong)
            return failure(429, "Too many verification attempts for this factor. Please try again later.");
        if (check == FactorCodeCheck::Wrong)
            return failure(401, "Invalid authenticator code");
    }
    if (server.options().testControl)
        server.testControl().passPoint("delete-account:checked");
    // A new password set meanwhile (which ended every other session) stops
    // a deletion that proved only the old one.
    if (!deleteAccountData(server, userId, hash))
        return failure(401, "Invalid password");
    return transfers::success({{"success", true}, {"message", "Account deleted"}});
}

} // namespace

void install_account_ops(Server &server)
{
    RestEngine &rest = server.rest();
    rest.registerRpc("user_totp_enabled", [](SQLite::Database &db, const Caller &caller, const json &params) -> json {
        account::checkArguments(params, "user_totp_enabled", {"p_user_id"});
        return account::verifiedTotpFactor(db, account::ownUserId(caller, params, "user_totp_enabled")).has_value();
    }, {{"p_user_id"}}, RpcAccess::ReadOnly);
    rest.registerRpc("user_totp_factor_id", [](SQLite::Database &db, const Caller &caller, const json &params) -> json {
        account::checkArguments(params, "user_totp_factor_id", {"p_user_id"});
        const auto factor = account::verifiedTotpFactor(db, account::ownUserId(caller, params, "user_totp_factor_id"));
        return factor ? json(*factor) : json(nullptr);
    }, {{"p_user_id"}}, RpcAccess::ReadOnly);
    // The settings page's question about the authenticator; "status" is the
    // only action (turning it on and off goes through the factor endpoints,
    // which ask for the assurance level).
    rest.registerRpc("sud_totp_management", [](SQLite::Database &db, const Caller &caller, const json &params) -> json {
        account::checkArguments(params, "sud_totp_management", {"p_action"}, {"p_user_id"});
        const std::string userId = account::ownUserId(caller, params, "sud_totp_management");
        const auto action = params.find("p_action");
        if (!action->is_string() || action->get<std::string>() != "status")
            throw RestFailure(400, "22023", "Unknown action for sud_totp_management");
        return {{"totp_action", {{"enabled", account::verifiedTotpFactor(db, userId).has_value()}}}};
    });
    server.registerFunction("delete-account", deleteAccount, {.checksPassword = true});
}

} // namespace velmora::server
