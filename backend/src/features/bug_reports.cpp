// Bug reports: the `bug_reports` rows a signed-in user files (always
// "pending", readable by their author) and the public bucket `bug-reports`
// for their screenshots, where a user writes only below "<own id>/".

#include "server/server.h"
#include "storage/storage_service.h"

namespace velmora::server {

void install_bug_reports(Server &server)
{
    RowRule rule;
    rule.select = "user_id = :uid";
    rule.insert = "user_id = :uid AND status = 'pending'";
    // No update or delete for users: a report is the support team's once filed.
    server.rest().registerTable({"bug_reports", rule, {"user_id"}});

    server.storage().createBucket("bug-reports", true);
    server.storage().setPolicy("bug-reports", publicReadOwnFolderPolicy());
}

} // namespace velmora::server
