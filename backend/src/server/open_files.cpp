/*
 * Reads and raises the process's open-file limit, counts the handles now open, and shrinks the
 * connection caps to fit what is left.
 */
#include "server/open_files.h"

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>

namespace velmora::server {

std::uint64_t raiseOpenFileLimit()
{
    rlimit limit{};
    // If the limit cannot be read, 1024 is assumed.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // A refused raise keeps the old soft limit as the answer.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t openHandles()
{
    std::error_code ec;
    std::uint64_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;   // counts the listing's own handle too: errs on the safe side
}

void fitCapsToOpenFiles(ServerOptions &o, std::uint64_t limit, std::uint64_t openNow)
{
    const std::uint64_t used = openNow + kReservedHandles;
    const std::uint64_t left = limit > used ? limit - used : 0;
    const auto fit = [](int cap, std::uint64_t room) {
        // Clamps the room to between 1 and the cap, so a cap is never raised and never drops below
        // 1.
        return static_cast<int>(std::clamp<std::uint64_t>(room, 1, static_cast<std::uint64_t>(std::max(1, cap))));
    };
    // Example: limit 4096 with 20 open leaves 4096 - 148 = 3948, so HTTP may take 987; a cap of
    // 500 stays 500 and realtime gets 3948 - 1000 = 2948.
    o.maxConnections = fit(o.maxConnections, left / 2 / 2);
    o.realtimeMaxSockets = fit(o.realtimeMaxSockets, left - std::min<std::uint64_t>(left, 2 * static_cast<std::uint64_t>(o.maxConnections)));
    o.maxConnectionsPerClient = std::min(o.maxConnectionsPerClient, o.maxConnections);
    o.realtimeMaxSocketsPerClient = std::min(o.realtimeMaxSocketsPerClient, o.realtimeMaxSockets);
    o.realtimeMaxSocketsPerAccount = std::min(o.realtimeMaxSocketsPerAccount, o.realtimeMaxSockets);
    o.realtimeMaxAnonSockets = std::min(o.realtimeMaxAnonSockets, o.realtimeMaxSockets);
}

} // namespace velmora::server
