#pragma once

#include <QString>
#include <optional>

namespace velmora::app {

// Keeps a copy of the tray icon asset as app_tray.png directly in the
// application-support folder. The copy is written once and never rewritten:
// an existing file is used unchanged, whatever it holds.
class TrayIconLoader {
public:
    // The asset the tray icon comes from.
    static QString assetPath() { return QStringLiteral(":/assets/all-icons/iOS/Icon-32.png"); }

    // The full path of the copy, or none when there is no application-support
    // folder or the copy cannot be written. Never throws.
    static std::optional<QString> ensureTrayIconOnDisk();
};

} // namespace velmora::app
