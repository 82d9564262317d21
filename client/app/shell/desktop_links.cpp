/*
 * Holds the injectable host OS kind, URL opener and opener grace time in function-local statics,
 * which tests replace through the setters. hostOsKind prefers an injected kind over the platform
 * macros; openUrlChecked prefers an injected opener over launching xdg-open.
 */
#include "app/shell/desktop_links.h"

#include "app/build_settings.h"
#include "platform/core/error.h"
#include "platform/signin/browser_opener.h"


namespace velmora::app {

namespace {

std::optional<OsKind> &injectedKind()
{
    static std::optional<OsKind> kind;
    return kind;
}

UrlOpener &injectedOpener()
{
    static UrlOpener opener;
    return opener;
}

std::chrono::milliseconds &openerGrace()
{
    static std::chrono::milliseconds grace{3000};
    return grace;
}

} // namespace

OsKind hostOsKind()
{
    // An injected kind wins; passing nullopt to setHostOsKind restores detection. Android is
    // tested before Linux because Qt defines Q_OS_LINUX on Android too.
    if (injectedKind())
        return *injectedKind();
#if defined(Q_OS_MACOS)
    return OsKind::MacOS;
#elif defined(Q_OS_IOS)
    return OsKind::IOS;
#elif defined(Q_OS_WIN)
    return OsKind::Windows;
#elif defined(Q_OS_ANDROID)
    return OsKind::Android;
#elif defined(Q_OS_LINUX)
    return OsKind::Linux;
#else
    return OsKind::Other;
#endif
}

void setHostOsKind(std::optional<OsKind> kind) { injectedKind() = kind; }

bool isDesktopOs(OsKind kind) { return kind == OsKind::MacOS || kind == OsKind::Windows || kind == OsKind::Linux; }

bool isAppleOs(OsKind kind) { return kind == OsKind::MacOS || kind == OsKind::IOS; }

void setUrlOpener(UrlOpener opener) { injectedOpener() = std::move(opener); }

QCoro::Task<void> openUrlChecked(QUrl url)
{
    if (injectedOpener()) {
        // An injected opener runs synchronously and its exception is the failure; nothing else is
        // tried.
        injectedOpener()(url);
        co_return;
    }
    // The desktop services hand the address over and report success
    // whatever the system then does with it; the tool's exit status tells.
    auto opening = signin::BrowserOpener::openWithTool(url, QStringLiteral("xdg-open"), int(openerGrace().count()));
    // A false result from the tool within the grace time (3000 ms unless setOpenerGrace changed
    // it) becomes the error.
    if (!co_await std::move(opening))
        throw Error(QStringLiteral("Could not open ") + url.toString());
}

void setOpenerGrace(std::chrono::milliseconds grace) { openerGrace() = grace; }

QUrl downloadPageUrl() { return QUrl(BuildSettings::siteUrl() + QStringLiteral("/download")); }

} // namespace velmora::app
