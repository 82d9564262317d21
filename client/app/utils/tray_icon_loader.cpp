#include "app/utils/tray_icon_loader.h"

#include "platform/paths/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace velmora::app {

std::optional<QString> TrayIconLoader::ensureTrayIconOnDisk()
{
    try {
        const QString folder = paths::applicationSupportDir();
        if (folder.isEmpty())
            return std::nullopt;
        const QString target = folder + QStringLiteral("/app_tray.png");
        if (QFileInfo::exists(target))
            return target;

        QFile asset(assetPath());
        if (!asset.open(QIODevice::ReadOnly))
            return std::nullopt;
        const QByteArray bytes = asset.readAll();
        if (!QDir().mkpath(QFileInfo(target).absolutePath()))
            return std::nullopt;
        // Written under a temporary name and renamed once complete and
        // flushed: since an existing copy is never rewritten, a half-written
        // one must never appear under the final name.
        QSaveFile file(target);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
            return std::nullopt;
        return target;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace velmora::app
