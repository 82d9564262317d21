// Bug reports: the `bug_reports` rows a signed-in user files (always
// "pending", readable by their author) and the public bucket `bug-reports`
// for their screenshots, where a user writes only below "<own id>/" and
// only PNG or JPEG pictures of at most 10 MiB.

#include "server/server.h"
#include "storage/storage_service.h"

namespace velmora::server {

constexpr std::uint64_t kScreenshotSizeLimit = 10 << 20;   // 10 MiB

void install_bug_reports(Server &server)
{
    RowRule rule;
    rule.select = "user_id = :uid";
    rule.insert = "user_id = :uid AND status = 'pending'";
    // No update or delete for users: a report is the support team's once filed.
    server.rest().registerTable({"bug_reports", rule, {"user_id"}});

    server.storage().createBucket("bug-reports", true);
    server.storage().setPolicy("bug-reports", publicReadOwnFolderPolicy(), ListScope::OwnFolder);
    server.storage().setAccountQuota("bug-reports");
    // Screenshots as the bug-report dialog sends them (re-encoded as PNG or
    // JPEG), and nothing a browser could run from the public address.
    server.storage().setLimits("bug-reports", {kScreenshotSizeLimit, {"image/png", "image/jpeg"}});
}

} // namespace velmora::server
