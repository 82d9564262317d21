#pragma once

// Writes that fail for lack of space (a full disk, a quota, a file size
// limit), told apart from other failures so that every such write answers
// one clear error (507) instead of an unexpected failure.

#include <SQLiteCpp/Exception.h>

#include <exception>
#include <stdexcept>

struct sqlite3;

namespace velmora::server {

// Thrown where a lower layer turns its own failures into answers of its
// own (the REST engine), so the server answers this one for all.
struct OutOfSpace : std::runtime_error {
    OutOfSpace() : std::runtime_error("no space left to store the change") {}
};

// Whether `e` failed for lack of space: OutOfSpace; SQLite's "database or
// disk is full"; an SQLite I/O error whose system error is ENOSPC, EDQUOT or
// EFBIG (a write past a file size limit, or refused by a quota, comes back
// as an I/O error); a std::system_error (std::filesystem::filesystem_error
// among them) with one of those. SQLite keeps no system error with its
// exception: `lastErrno` is errno as the catching code found it on entry,
// and `db` the connection that failed (its own record of the last system
// error), either may be unknown (0, null).
bool isOutOfSpace(const std::exception &e, sqlite3 *db = nullptr, int lastErrno = 0);

} // namespace velmora::server
