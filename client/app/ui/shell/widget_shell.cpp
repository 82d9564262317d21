/*
 * Carries out the shell's requests with widgets. It runs as a single instance that registers
 * itself as AppShell's surface when the library loads. Navigation tries the given navigator first,
 * then the nearest navigator above the context widget. The file pickers open non-blocking dialogs
 * and await their finished signal, with a QPointer guarding against the dialog being destroyed
 * meanwhile. Snack bars and the update dialog are routed through the context widget. Window
 * raising ignores failures from the window manager.
 */
#include "app/ui/shell/widget_shell.h"

#include "app/ui/widgets/update_dialog_widget.h"

#include "platform/core/error.h"
#include "platform/ui/navigator.h"
#include "platform/ui/snack_bars.h"
#include "platform/window/window_manager.h"

#include <QCoro/QCoroSignal>
#include <QFileDialog>
#include <QPointer>
#include <QWidget>

namespace velmora::app {

namespace {

// Installed when the UI library is loaded, so that every program and test
// that links it shows what services ask for.
[[maybe_unused]] const bool g_installed = [] {
    // An already installed surface is left in place and is not replaced.
    if (!AppShell::surface())
        AppShell::install(&WidgetShell::instance());
    return true;
}();

} // namespace

WidgetShell &WidgetShell::instance()
{
    // The instance is allocated once and never deleted, so the returned reference stays valid
    // until the process ends.
    static WidgetShell *shell = new WidgetShell;
    return *shell;
}

bool WidgetShell::pushNamed(const QString &route, const QVariantMap &arguments, QObject *navigator, QObject *context)
{
    // If the given navigator exists but refuses the route, the call falls back to searching from
    // the context widget.
    if (auto *nav = qobject_cast<ui::Navigator *>(navigator); nav && nav->pushNamed(route, arguments))
        return true;
    auto *view = qobject_cast<QWidget *>(context);
    if (!view)
        return false;
    // The navigator that holds the view, if it is still mounted in one.
    for (QWidget *w = view->parentWidget(); w; w = w->parentWidget()) {
        // The nearest navigator ancestor decides. Its answer is returned even when false, and
        // ancestors further up are not tried.
        if (auto *nav = qobject_cast<ui::Navigator *>(w))
            return nav->pushNamed(route, arguments);
    }
    return false;
}

QCoro::Task<std::optional<QStringList>> WidgetShell::pickFiles(QStringList nameFilters)
{
    QPointer<QFileDialog> dialog;
    try {
        dialog = new QFileDialog(nullptr);
        // The dialog must outlive its closing so that selectedFiles() can still be read after
        // finished. It is released with deleteLater below.
        dialog->setAttribute(Qt::WA_DeleteOnClose, false);
        dialog->setFileMode(QFileDialog::ExistingFiles);
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        if (!nameFilters.isEmpty())
            dialog->setNameFilters(nameFilters);
        // open() returns at once, so the event loop keeps running while the coroutine waits.
        dialog->open();
    } catch (const std::exception &e) {
        // A partly set-up dialog is destroyed, and the failure is rethrown as a velmora::Error
        // with a "Failed to pick files: " prefix.
        delete dialog;
        throw velmora::Error(QStringLiteral("Failed to pick files: ") + QString::fromUtf8(e.what()));
    }
    const int result = co_await qCoro(dialog.data(), &QDialog::finished);
    // If the dialog was deleted while the coroutine waited, the result is treated as a cancel.
    if (!dialog)
        co_return std::nullopt;
    const QStringList paths = dialog->selectedFiles();
    dialog->deleteLater();
    // A rejected dialog yields nullopt even when files were selected.
    if (result != QDialog::Accepted)
        co_return std::nullopt;
    co_return paths;
}

QCoro::Task<std::optional<QString>> WidgetShell::pickSaveFile(QString suggestedName, std::optional<QString> initialDirectory)
{
    QPointer<QFileDialog> dialog = new QFileDialog(nullptr);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilters({QStringLiteral("All Files (*)")});
    // A missing or empty directory keeps the dialog's default location.
    if (initialDirectory && !initialDirectory->isEmpty())
        dialog->setDirectory(*initialDirectory);
    dialog->selectFile(suggestedName);
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QDialog::finished);
    if (!dialog)
        co_return std::nullopt;
    const QStringList chosen = dialog->selectedFiles();
    dialog->deleteLater();
    // An empty first path counts as a cancel, just like a rejected dialog.
    if (result != QDialog::Accepted || chosen.isEmpty() || chosen.first().isEmpty())
        co_return std::nullopt;
    co_return chosen.first();
}

QCoro::Task<void> WidgetShell::bringToFront()
{
    // Show and focus are guarded separately, so a failed show still attempts focus.
    try {
        QCoro::Task<void> showing = window::WindowManager::instance().show();
        co_await std::move(showing);
    } catch (...) {
    }
    try {
        QCoro::Task<void> focusing = window::WindowManager::instance().focus();
        co_await std::move(focusing);
    } catch (...) {
    }
}

bool WidgetShell::isShown(QObject *context)
{
    auto *view = qobject_cast<QWidget *>(context);
    // A null context or a non-widget context counts as not shown.
    return view && view->isVisible();
}

bool WidgetShell::showSnackBar(QObject *context, const ShellSnackBar &bar)
{
    auto *view = qobject_cast<QWidget *>(context);
    auto *bars = view ? ui::SnackBars::of(view) : nullptr;
    // False when the context is not a widget or has no snack-bar host, so the caller can tell
    // nothing was displayed.
    if (!bars)
        return false;
    ui::SnackBar shown{bar.text};
    switch (bar.kind) {
    case ShellSnackKind::Plain:
        shown.kind = ui::SnackKind::Plain;
        break;
    case ShellSnackKind::Success:
        shown.kind = ui::SnackKind::Success;
        break;
    case ShellSnackKind::Failure:
        shown.kind = ui::SnackKind::Failure;
        break;
    }
    shown.durationMs = bar.durationMs;
    bars->show(shown);
    return true;
}

QObject *WidgetShell::showUpdateDialog(QObject *context, const UpdateManifest &manifest)
{
    // A non-widget context becomes a null parent passed to UpdateDialogWidget::open.
    return UpdateDialogWidget::open(qobject_cast<QWidget *>(context), manifest);
}

} // namespace velmora::app
