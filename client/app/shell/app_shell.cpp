#include "app/shell/app_shell.h"

#include "platform/core/error.h"
#include "platform/ui/navigator.h"
#include "platform/window/window_manager.h"

#include <QCoro/QCoroSignal>
#include <QFileDialog>
#include <QPointer>
#include <QWidget>

namespace velmora::app {

bool AppShell::pushNamed(const QString &route, const QVariantMap &arguments, QObject *navigator, QObject *context)
{
    if (auto *nav = qobject_cast<ui::Navigator *>(navigator); nav && nav->pushNamed(route, arguments))
        return true;
    auto *view = qobject_cast<QWidget *>(context);
    if (!view)
        return false;
    // The navigator that holds the view, if it is still mounted in one.
    for (QWidget *w = view->parentWidget(); w; w = w->parentWidget()) {
        if (auto *nav = qobject_cast<ui::Navigator *>(w))
            return nav->pushNamed(route, arguments);
    }
    return false;
}

QCoro::Task<std::optional<QStringList>> AppShell::pickFiles(QStringList nameFilters)
{
    QPointer<QFileDialog> dialog;
    try {
        dialog = new QFileDialog(nullptr);
        dialog->setAttribute(Qt::WA_DeleteOnClose, false);
        dialog->setFileMode(QFileDialog::ExistingFiles);
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        if (!nameFilters.isEmpty())
            dialog->setNameFilters(nameFilters);
        dialog->open();
    } catch (const std::exception &e) {
        delete dialog;
        throw velmora::Error(QStringLiteral("Failed to pick files: ") + QString::fromUtf8(e.what()));
    }
    const int result = co_await qCoro(dialog.data(), &QDialog::finished);
    if (!dialog)
        co_return std::nullopt;
    const QStringList paths = dialog->selectedFiles();
    dialog->deleteLater();
    if (result != QDialog::Accepted)
        co_return std::nullopt;
    co_return paths;
}

QCoro::Task<std::optional<QString>> AppShell::pickSaveFile(QString suggestedName, std::optional<QString> initialDirectory)
{
    QPointer<QFileDialog> dialog = new QFileDialog(nullptr);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilters({QStringLiteral("All Files (*)")});
    if (initialDirectory && !initialDirectory->isEmpty())
        dialog->setDirectory(*initialDirectory);
    dialog->selectFile(suggestedName);
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QDialog::finished);
    if (!dialog)
        co_return std::nullopt;
    const QStringList chosen = dialog->selectedFiles();
    dialog->deleteLater();
    if (result != QDialog::Accepted || chosen.isEmpty() || chosen.first().isEmpty())
        co_return std::nullopt;
    co_return chosen.first();
}

QCoro::Task<void> AppShell::bringToFront()
{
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

} // namespace velmora::app
