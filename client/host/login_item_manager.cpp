/*
 * Switches launch at login on and off by writing or removing one file whose path and text depend
 * on the platform: a property list under ~/Library/LaunchAgents on macOS, an autostart desktop
 * entry elsewhere. enable creates the folder, writes the text through QSaveFile and then sets the
 * mode by a system call; disable removes the file; isEnabled only checks that something exists at
 * the path. Every step reports through the printer with a "[LoginItemManager] " prefix. The path
 * is looked up on each call, while the program path is fixed at construction.
 */
#include "login_item_manager.h"

#include "launch_at_login_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>

namespace velmora::host {

namespace {
// Equals the octal mode 0644: read and write for the owner, read only for group and others.
constexpr QFileDevice::Permissions kMode0644 = QFileDevice::ReadOwner | QFileDevice::WriteOwner
    | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ReadGroup | QFileDevice::ReadOther;
}

LoginItemManager &LoginItemManager::shared()
{
    // Function-local static: created exactly once, under the compiler's
    // thread-safe initialisation, by the first call.
    static LoginItemManager *manager = new LoginItemManager;
    // The instance is never deleted, so the reference stays valid until the process ends.
    return *manager;
}

// An empty path means the running program's own file path; an empty printer means standard output.
LoginItemManager::LoginItemManager(QString programPath, LinePrinter print)
    : m_programPath(programPath.isEmpty() ? QCoreApplication::applicationFilePath() : std::move(programPath))
    , m_print(print ? std::move(print) : stdoutPrinter())
{
}

void LoginItemManager::print(const QString &text) const
{
    m_print(QStringLiteral("[LoginItemManager] ") + text);
}

QString LoginItemManager::launchAgentPath() const
{
#ifdef Q_OS_MACOS
    return QDir::homePath() + QStringLiteral("/Library/LaunchAgents/com.velmora.app.plist");
#else
    // $XDG_CONFIG_HOME, or ~/.config when it is unset.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/autostart/com.velmora.app.desktop");
#endif
}

QByteArray LoginItemManager::fileContent() const
{
#ifdef Q_OS_MACOS
    // On macOS the program path is written where open -a expects the bundle path.
    return launchAgentPropertyList(m_programPath);
#else
    return autostartDesktopEntry(m_programPath);
#endif
}

bool LoginItemManager::enable()
{
    print(QStringLiteral("Enabling login item..."));
    print(QStringLiteral("App path: ") + m_programPath);
    const QString path = launchAgentPath();
    print(QStringLiteral("LaunchAgent path: ") + path);

    std::error_code ec;
    // Only the folder above the file is created; create_directories leaves ec clear when it
    // already exists.
    const std::filesystem::path folder = QFileInfo(path).absolutePath().toStdString();
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        print(QStringLiteral("❌ Failed to create LaunchAgents directory: ") + QString::fromStdString(ec.message()));
        return false;
    }
    print(QStringLiteral("LaunchAgents directory created/verified"));

    QSaveFile file(path);
    // Any earlier file is replaced by rename, never rewritten in place.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly)) {
        print(QStringLiteral("❌ Failed to write plist: ") + file.errorString());
        return false;
    }
    // The new file appears with its final mode at once.
    file.setPermissions(kMode0644);
    const QByteArray content = fileContent();
    // A short write or a failed commit leaves any earlier file as it was, and cancelWriting drops
    // the temporary copy.
    if (file.write(content) != content.size() || !file.commit()) {
        print(QStringLiteral("❌ Failed to write plist: ") + file.errorString());
        file.cancelWriting();
        return false;
    }
    print(QStringLiteral("✅ LaunchAgent plist created successfully"));

    // The mode is set again on the final path after the rename, and a failure here makes the whole
    // enable answer false.
    if (::chmod(QFile::encodeName(path).constData(), 0644) != 0) {
        print(QStringLiteral("❌ Failed to write plist: ") + QString::fromLocal8Bit(std::strerror(errno)));
        // An entry the answer calls unwritten must not start the program.
        QFile::remove(path);
        return false;
    }
    print(QStringLiteral("✅ File permissions set"));
    return true;
}

bool LoginItemManager::disable()
{
    print(QStringLiteral("Disabling login item..."));
    const QString path = launchAgentPath();
    print(QStringLiteral("LaunchAgent path: ") + path);
    // A missing file counts as success, so a second disable also answers true.
    if (!QFileInfo::exists(path)) {
        print(QStringLiteral("⚠️ LaunchAgent plist doesn't exist (already disabled)"));
        return true;
    }
    QFile file(path);
    if (!file.remove()) {
        print(QStringLiteral("❌ Failed to remove plist: ") + file.errorString());
        return false;
    }
    print(QStringLiteral("✅ LaunchAgent plist removed"));
    return true;
}

bool LoginItemManager::isEnabled()
{
    const QString path = launchAgentPath();
    // A directory at the path also counts as enabled, since exists does not check the entry's
    // type.
    const bool enabled = QFileInfo::exists(path);
    print(QStringLiteral("Checking if enabled: ") + (enabled ? QStringLiteral("true") : QStringLiteral("false")));
    print(QStringLiteral("LaunchAgent path: ") + path);
    return enabled;
}

} // namespace velmora::host
