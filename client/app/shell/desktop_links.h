#pragma once

// Web addresses opened in the system browser, and the kind of operating
// system the wording of download offers follows. Both are injectable: the
// program opens through QDesktopServices and reports the system it was built
// for; tests put their own in place.

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace velmora::app {

enum class OsKind { MacOS, IOS, Windows, Linux, Android, Other };

// The operating system the application runs on (an injected one first).
OsKind hostOsKind();
void setHostOsKind(std::optional<OsKind> kind);
// macOS, Windows and Linux.
bool isDesktopOs(OsKind kind);
// macOS and iOS.
bool isAppleOs(OsKind kind);

// Opens an address; throws velmora::Error when it cannot be opened.
using UrlOpener = std::function<void(const QUrl &)>;
void setUrlOpener(UrlOpener opener);   // unset: QDesktopServices
void openUrl(const QUrl &url);

// The product web site's "/download" page.
QUrl downloadPageUrl();

} // namespace velmora::app
