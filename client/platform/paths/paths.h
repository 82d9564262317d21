#pragma once

// The platform folders the client uses.

#include <QString>

namespace velmora::paths {

// The application-support folder (QStandardPaths::AppDataLocation, e.g.
// ~/.local/share/<organisation>/<application>), created when missing.
// Empty when it cannot be created.
QString applicationSupportDir();

// The system's temporary folder.
QString temporaryDir();

// The user's downloads folder (QStandardPaths::DownloadLocation; the home
// folder when the platform names none). Not created here.
QString downloadsDir();

} // namespace velmora::paths
