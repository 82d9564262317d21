#include "app/services/file_service.h"

#include "app/shell/app_shell.h"

#include "platform/prefs/preferences.h"

#include <QCoro/QCoroDBusPendingCall>
#include <QCoro/QCoroProcess>
#include <QCoro/QCoroSignal>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

namespace velmora::app {

namespace {

std::optional<QString> platformDownloads()
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (dir.isEmpty())
        return std::nullopt;   // the platform cannot tell
    return dir;
}

} // namespace

FileService &FileService::instance()
{
    static FileService *service = new FileService;
    return *service;
}

std::optional<QString> FileService::getSaveDirectory() const
{
    if (Preferences::instance().askWhereToSaveFiles())
        return std::nullopt;
    const std::optional<QString> downloads = m_downloads ? m_downloads() : platformDownloads();
    QString base;
    if (downloads) {
        if (downloads->isEmpty())
            return std::nullopt;   // the platform answered that there is none
        base = *downloads;
    } else {
        const QString home = qEnvironmentVariable("HOME");
        if (!home.isEmpty())
            base = QDir(home).filePath(QStringLiteral("Downloads"));
    }
    if (base.isEmpty())
        return std::nullopt;
    return QDir(base).filePath(QStringLiteral("velmora"));
}

QCoro::Task<std::optional<QString>> FileService::showSaveFileDialog(QString suggestedName, std::optional<QString> initialDirectory)
{
    auto picking = AppShell::pickSaveFile(std::move(suggestedName), std::move(initialDirectory));
    std::optional<QString> chosen = co_await picking;
    co_return chosen;
}

QCoro::Task<void> FileService::revealInFileManager(QString path)
{
    // The file manager's own interface shows the file selected; the path
    // travels as one URI, never through a shell.
    QDBusMessage message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                          QStringLiteral("/org/freedesktop/FileManager1"),
                                                          QStringLiteral("org.freedesktop.FileManager1"),
                                                          QStringLiteral("ShowItems"));
    message << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    QDBusPendingCall call = QDBusConnection::sessionBus().asyncCall(message, 5000);
    co_await call;
    if (!call.isError())
        co_return;
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(QStringLiteral("xdg-open"), {QFileInfo(path).absolutePath()});
    co_await qCoro(process).waitForFinished(30000);
}

} // namespace velmora::app
