/*
 * Answers the client's folders from QStandardPaths; only the application-support folder is ever
 * created.
 */
#include "platform/paths/paths.h"

#include <QDir>
#include <QStandardPaths>

namespace velmora::paths {

QString applicationSupportDir()
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // Empty when Qt names no folder or mkpath fails, so callers must test for the empty string.
    if (dir.isEmpty() || !QDir().mkpath(dir))
        return {};
    return dir;
}

QString temporaryDir()
{
    return QDir::tempPath();
}

QString downloadsDir()
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    return dir.isEmpty() ? QDir::homePath() : dir;
}

} // namespace velmora::paths
