#pragma once

// Opens an address in the user's web browser and tells whether that worked.
//
// This platform hands the address to the desktop's opener tool (xdg-open).
// The tool's exit status is the answer: it ends at once with a failure when
// no browser is set up, and it may stay running for as long as the browser
// it started when one is. So the tool is given a short grace period: a
// failure or a missing tool within it reads "not opened", a tool still
// running after it (or ending well) reads "opened". Waiting never blocks the
// event loop.
//
// Tests install an opener of their own (install()) that stands in for the
// browser.

#include <QCoro/QCoroTask>
#include <QUrl>

#include <functional>

namespace velmora::signin {

class BrowserOpener {
public:
    using Open = std::function<QCoro::Task<bool>(QUrl)>;

    // Opens url with the installed opener, or the platform's.
    static QCoro::Task<bool> open(QUrl url);
    // Replaces the opener in use (an empty function puts the platform's back).
    static void install(Open opener);

    // The platform's opener: runs `tool` with the address and waits up to
    // graceMs for its exit status.
    static QCoro::Task<bool> openWithTool(QUrl url, QString tool = QStringLiteral("xdg-open"), int graceMs = 3000);

    // What a sign-in reports when the address could not be opened.
    static QString notOpenedMessage() { return QStringLiteral("Could not open browser for authentication"); }
};

} // namespace velmora::signin
