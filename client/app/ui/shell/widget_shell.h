#pragma once

// The widget side of the application shell: what AppShell's calls do on
// screen. The UI library installs it when it is loaded; see app/shell/app_shell.h.

#include "app/shell/app_shell.h"

namespace velmora::app {

class WidgetShell : public ShellSurface {
public:
    static WidgetShell &instance();

    bool pushNamed(const QString &route, const QVariantMap &arguments, QObject *navigator, QObject *context) override;
    QCoro::Task<std::optional<QStringList>> pickFiles(QStringList nameFilters) override;
    QCoro::Task<std::optional<QString>> pickSaveFile(QString suggestedName, std::optional<QString> initialDirectory) override;
    QCoro::Task<void> bringToFront() override;
    bool isShown(QObject *context) override;
    bool showSnackBar(QObject *context, const ShellSnackBar &bar) override;
    QObject *showUpdateDialog(QObject *context, const UpdateManifest &manifest) override;
};

} // namespace velmora::app
