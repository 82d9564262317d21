// Bug reports: the `bug_reports` rows a signed-in user files (always
// "pending", readable by their author) and the public bucket `bug-reports`
// for their screenshots, where a user writes only below "<own id>/".

#include "server/server.h"
#include "storage/storage_service.h"

namespace velmora::server {

namespace {

bool keyInOwnFolder(const Caller &caller, const std::string &key)
{
    if (caller.role != "authenticated" || !caller.userId)
        return false;
    const auto prefix = *caller.userId + '/';
    return key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

void install_bug_reports(Server &server)
{
    RowRule rule;
    rule.select = "user_id = :uid";
    rule.insert = "user_id = :uid AND status = 'pending'";
    // No update or delete for users: a report is the support team's once filed.
    server.rest().registerTable({"bug_reports", rule, {"user_id"}});

    server.storage().createBucket("bug-reports", true);
    server.storage().setPolicy("bug-reports", [](const Caller &caller, StorageOp op, const std::string &key, const std::optional<std::string> &owner) {
        if (caller.role == "service_role")
            return true;
        if (op == StorageOp::Read)
            return true;   // a public bucket: the report rows link the screenshots by public address
        return keyInOwnFolder(caller, key) && (!owner || owner == caller.userId);
    });
}

} // namespace velmora::server
