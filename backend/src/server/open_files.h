#pragma once

// Open file handles: the process's limit, and the connection caps sized to
// fit in it, so that sockets never take the handles the database, uploads
// and new HTTP connections need.

#include "server/server.h"

#include <cstdint>

namespace velmora::server {

// Handles kept beside the connections for the database's read connections
// (opened as threads need them), mail files, sweeps and the like.
constexpr std::uint64_t kReservedHandles = 128;

// Raises the soft limit on open files to the hard limit (where it is lower)
// and answers the soft limit then in force.
std::uint64_t raiseOpenFileLimit();

// How many handles the process has open now.
std::uint64_t openHandles();

// Lowers the HTTP and realtime caps in `o` (never raises them) to what a
// limit of `limit` handles leaves beside `openNow` and the reserve: HTTP
// connections count two handles each (the socket and a file) and take at
// most half of it, realtime sockets what HTTP leaves. Per-address caps are
// kept within their totals. Each cap stays at least 1.
void fitCapsToOpenFiles(ServerOptions &o, std::uint64_t limit, std::uint64_t openNow);

} // namespace velmora::server
