#include "app_folders.h"

#include "host_output.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace velmora::host {

int moveNestedFolderUp(const QString &folder, const QString &nested)
{
    const QString from = QDir(folder).filePath(nested);
    const QFileInfo info(from);
    if (folder.isEmpty() || !info.isDir() || info.isSymLink())
        return 0;
    QDir source(from);
    int moved = 0;
    const auto entries = source.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        const QString target = QDir(folder).filePath(entry.fileName());
        // Never over a newer file of the same name.
        if (QFileInfo::exists(target) || QFileInfo(target).isSymLink())
            continue;
        // A rename within one file system keeps permissions (the secret
        // store and the diagnostic log stay owner-only).
        if (QDir().rename(entry.absoluteFilePath(), target))
            ++moved;
    }
    QDir().rmdir(from);   // only when empty
    return moved;
}

void moveNestedAppFoldersUp()
{
    const QString name = QCoreApplication::applicationName();
    for (const auto location : {QStandardPaths::AppDataLocation, QStandardPaths::AppConfigLocation}) {
        const QString folder = QStandardPaths::writableLocation(location);
        if (QFileInfo(QDir(folder).filePath(name)).isDir()) {
            const int moved = moveNestedFolderUp(folder, name);
            printToStdout(QStringLiteral("[AppDelegate] Moved %1 entries of %2/%3 up one level").arg(moved).arg(folder, name));
        }
    }
}

} // namespace velmora::host
