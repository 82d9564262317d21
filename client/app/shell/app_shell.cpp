/*
 * Routes every shell call to the one ShellSurface held in a function-local static, swapped by
 * install(). Each call reads the pointer fresh, so a surface installed later takes effect at once;
 * with none installed, calls answer false, nullopt or nullptr, or do nothing.
 */
#include "app/shell/app_shell.h"

namespace velmora::app {

namespace {

ShellSurface *&installed()
{
    static ShellSurface *surface = nullptr;
    return surface;
}

} // namespace

ShellSurface *AppShell::install(ShellSurface *surface)
{
    // std::exchange returns the previous surface so a test can put it back after using its own.
    return std::exchange(installed(), surface);
}

ShellSurface *AppShell::surface()
{
    return installed();
}

bool AppShell::pushNamed(const QString &route, const QVariantMap &arguments, QObject *navigator, QObject *context)
{
    ShellSurface *shell = installed();
    return shell && shell->pushNamed(route, arguments, navigator, context);
}

QCoro::Task<std::optional<QStringList>> AppShell::pickFiles(QStringList nameFilters)
{
    ShellSurface *shell = installed();
    // No surface answers like a cancelled dialog.
    if (!shell)
        co_return std::nullopt;
    co_return co_await shell->pickFiles(std::move(nameFilters));
}

QCoro::Task<std::optional<QString>> AppShell::pickSaveFile(QString suggestedName, std::optional<QString> initialDirectory)
{
    ShellSurface *shell = installed();
    if (!shell)
        co_return std::nullopt;
    co_return co_await shell->pickSaveFile(std::move(suggestedName), std::move(initialDirectory));
}

QCoro::Task<void> AppShell::bringToFront()
{
    if (ShellSurface *shell = installed())
        co_await shell->bringToFront();
}

bool AppShell::isShown(QObject *context)
{
    ShellSurface *shell = installed();
    // A null context answers false without reaching the surface.
    return shell && context && shell->isShown(context);
}

bool AppShell::showSnackBar(QObject *context, const ShellSnackBar &bar)
{
    ShellSurface *shell = installed();
    return shell && shell->showSnackBar(context, bar);
}

QObject *AppShell::showUpdateDialog(QObject *context, const UpdateManifest &manifest)
{
    ShellSurface *shell = installed();
    return shell ? shell->showUpdateDialog(context, manifest) : nullptr;
}

} // namespace velmora::app
