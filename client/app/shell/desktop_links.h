#pragma once

// Web addresses opened in the system browser, and the kind of operating
// system the wording of download offers follows. Both are injectable: the
// program opens through the desktop's opener tool (xdg-open) and reports the
// system it was built for; tests put their own in place.

#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <chrono>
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

// What opens an address in tests: throws velmora::Error when it cannot.
using UrlOpener = std::function<void(const QUrl &)>;
void setUrlOpener(UrlOpener opener);   // unset: the desktop's opener tool

// Opens an address and tells when that failed, also when the system found
// no program for it after taking the address: through the injected opener
// when one is set (its throw is the failure), else through the desktop's
// opener tool (xdg-open), whose failure within a short grace time counts.
// Throws velmora::Error "Could not open <address>". Never blocks the event
// loop.
QCoro::Task<void> openUrlChecked(QUrl url);
// How long the opener tool may take to say it failed (3 s); a tool still
// running then has started a program for the address.
void setOpenerGrace(std::chrono::milliseconds grace);

// The product web site's "/download" page.
QUrl downloadPageUrl();

} // namespace velmora::app
