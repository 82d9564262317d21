/*
 * Decides from its type whether an exception means a lack of space: OutOfSpace itself, an SQLite
 * error, or a std::system_error from the generic or system category.
 */
#include "db/out_of_space.h"

#include <sqlite3.h>

#include <cerrno>
#include <system_error>

namespace velmora::server {

namespace {

bool noSpace(int error)
{
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

} // namespace

bool isOutOfSpace(const std::exception &e, sqlite3 *db, int lastErrno)
{
    if (dynamic_cast<const OutOfSpace *>(&e))
        return true;
    if (const auto *sql = dynamic_cast<const SQLite::Exception *>(&e)) {
        // The low byte of an extended SQLite result code is its primary code, so
        // SQLITE_IOERR_WRITE, for example, masks to SQLITE_IOERR.
        if ((sql->getErrorCode() & 0xff) == SQLITE_FULL)
            return true;
        return (sql->getErrorCode() & 0xff) == SQLITE_IOERR && (noSpace(lastErrno) || (db && noSpace(sqlite3_system_errno(db))));
    }
    if (const auto *system = dynamic_cast<const std::system_error *>(&e))
        return system->code().category() == std::generic_category() || system->code().category() == std::system_category()
                   ? noSpace(system->code().value())
                   : false;
    return false;
}

} // namespace velmora::server
