#include "app/services/file_service.h"

#include "app/services/transfer_service.h"
#include "app/shell/app_shell.h"
#include "platform/core/bidi_text.h"
#include "platform/core/error.h"
#include "platform/http/http_client.h"
#include "platform/prefs/preferences.h"

#include <QCoro/QCoroDBusPendingCall>
#include <QCoro/QCoroProcess>
#include <QCoro/QCoroSignal>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <vector>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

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
    if (m_savePanel)
        co_return m_savePanel(suggestedName, initialDirectory);
    auto picking = AppShell::pickSaveFile(std::move(suggestedName), std::move(initialDirectory));
    std::optional<QString> chosen = co_await picking;
    co_return chosen;
}

QCoro::Task<bool> FileService::revealInFileManager(QString path)
{
    if (m_reveal)
        co_return m_reveal(path);
    // The file manager's own interface shows the file selected; the path
    // travels as one URI, never through a shell.
    QDBusMessage message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                          QStringLiteral("/org/freedesktop/FileManager1"),
                                                          QStringLiteral("org.freedesktop.FileManager1"),
                                                          QStringLiteral("ShowItems"));
    message << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    QDBusPendingCall call = QDBusConnection::sessionBus().asyncCall(message, kFileManagerWaitMs);
    // A file manager that does not answer (one the bus tries to start that
    // never comes up) is given kFileManagerWaitMs of our own clock, not the
    // bus's much longer activation time; then the folder opener is tried.
    if (!call.isFinished()) {
        QDBusPendingCallWatcher watcher(call);
        co_await qCoro(&watcher, &QDBusPendingCallWatcher::finished, std::chrono::milliseconds(kFileManagerWaitMs));
    }
    if (call.isFinished() && !call.isError())
        co_return true;
    // Without the opener there is nothing to wait for: a program that cannot
    // start never reports its end, and the user would hear nothing.
    const QString opener = QStandardPaths::findExecutable(m_opener);
    if (opener.isEmpty())
        co_return false;
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(opener, {QFileInfo(path).absolutePath()});
    if (process.state() == QProcess::NotRunning)
        co_return false;
    co_await qCoro(process).waitForFinished(30000);
    co_return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 && process.error() == QProcess::UnknownError;
}

// ---------------------------------------------------------------- the files of one transfer

namespace {

// The row of a transfer that stores files: throws "Transaction ID not found",
// "Transfer not found", or missingKeys when it stores no key.
QCoro::Task<TransferRecord> storedTransfer(QString transferId, QString missingKeys)
{
    if (transferId.isEmpty())
        throw velmora::Error(QStringLiteral("Transaction ID not found"));
    auto reading = TransferService::instance().getTransferById(transferId);
    const std::optional<TransferRecord> record = co_await reading;
    if (!record)
        throw velmora::Error(QStringLiteral("Transfer not found"));
    if (record->r2_key.isEmpty())
        throw velmora::Error(missingKeys);
    co_return *record;
}

} // namespace

QCoro::Task<QString> FileService::transferFileAddress(QString transferId, QString name, int position, QString missingKeys)
{
    auto reading = storedTransfer(transferId, missingKeys);
    const TransferRecord record = co_await reading;
    const std::optional<QString> key = TransferService::storageKeyFor(record, name, position);
    if (!key)
        throw velmora::Error(QStringLiteral("Could not find matching download key for ") + name);
    auto asking = TransferService::instance().getDownloadUrl(*key);
    co_return co_await asking;
}

QCoro::Task<FileService::Placement> FileService::placeReceivedFile(QString saveName)
{
    const std::optional<QString> folder = getSaveDirectory();
    if (!folder) {
        auto asking = showSaveFileDialog(saveName);
        const std::optional<QString> chosen = co_await asking;
        if (!chosen)
            co_return Placement{std::nullopt, true};
        co_return Placement{SaveTarget{QString(), saveName, chosen}, false};
    }
    bool usable = true;
    try {
        probeFolder(*folder);
    } catch (const std::exception &) {
        usable = false;
    }
    if (usable)
        co_return Placement{SaveTarget{*folder, saveName, std::nullopt}, false};
    auto asking = showSaveFileDialog(saveName, folder);
    const std::optional<QString> chosen = co_await asking;
    if (!chosen)
        throw velmora::Error(QStringLiteral("User cancelled save dialog"));
    co_return Placement{SaveTarget{QString(), saveName, chosen}, false};
}

QCoro::Task<FileService::DownloadAllResult> FileService::downloadAll(QString transferId, QList<TransferFile> files, DownloadAllReport onProgress)
{
    const qsizetype n = files.size();

    // One run's shared state lives on the heap: the workers outlive this
    // frame's awaits only through it.
    struct Run {
        TransferRecord record;
        std::optional<QString> folder;
        std::deque<int> queue;
        DownloadAllResult result;
        // Bytes of each file received and announced so far (-1: not known).
        std::vector<qint64> received;
        std::vector<qint64> totals;
        DownloadAllReport onProgress;

        void report() const
        {
            if (!onProgress)
                return;
            DownloadAllProgress progress;
            progress.done = result.saved + result.failed;
            progress.count = int(received.size());
            qint64 total = 0;
            bool known = true;
            for (std::size_t i = 0; i < received.size(); ++i) {
                progress.received += received[i];
                known = known && totals[i] > 0;
                total += std::max<qint64>(totals[i], 0);
            }
            progress.total = known ? total : -1;
            onProgress(progress);
        }
    };
    auto run = std::make_shared<Run>();
    run->received.assign(std::size_t(n), 0);
    run->totals.assign(std::size_t(n), -1);
    run->onProgress = std::move(onProgress);

    auto reading = storedTransfer(transferId, QStringLiteral("Files not available for download"));
    run->record = co_await reading;
    run->folder = getSaveDirectory();
    if (run->folder && !QDir().mkpath(*run->folder))
        throw velmora::Error(QStringLiteral("Cannot create folder %1").arg(*run->folder));
    run->result.toSaveFolder = run->folder.has_value();
    run->report();

    for (int i = 0; i < n; ++i)
        run->queue.push_back(i);
    // Each worker takes the next file until none is left: at most a few
    // downloads at once, each streamed to disk. Asking for every file in
    // the save panel goes one file at a time.
    const auto worker = [](FileService *self, std::shared_ptr<Run> run, QList<TransferFile> files) -> QCoro::Task<void> {
        while (!run->queue.empty()) {
            const int index = run->queue.front();
            const TransferFile item = files.at(index);
            run->queue.pop_front();
            try {
                const auto key = TransferService::storageKeyFor(run->record, item.name, item.position);
                if (!key)
                    throw velmora::Error(QStringLiteral("no key"));
                auto asking = TransferService::instance().getDownloadUrl(*key);
                const QString url = co_await asking;
                SaveTarget target{run->folder.value_or(QString()), item.name, std::nullopt};
                if (!run->folder) {
                    auto panel = self->showSaveFileDialog(item.name);
                    const std::optional<QString> chosen = co_await panel;
                    if (!chosen)
                        throw velmora::Error(QStringLiteral("cancelled"));
                    target.chosenPath = *chosen;
                }
                auto downloading = self->download(QUrl(url), target, QStringLiteral("HTTP "), [run, index](qint64 got, qint64 total) {
                    run->received[std::size_t(index)] = got;
                    run->totals[std::size_t(index)] = total;
                    run->report();
                });
                run->result.lastPath = co_await downloading;
                ++run->result.saved;
            } catch (const std::exception &) {
                ++run->result.failed;
            }
            run->report();
        }
    };
    const int workers = run->folder ? std::min<int>(kParallelDownloads, int(n)) : 1;
    std::vector<QCoro::Task<void>> running;
    for (int w = 0; w < workers; ++w)
        running.emplace_back(worker(this, run, files));
    for (auto &task : running)
        co_await task;
    co_return run->result;
}

// ---------------------------------------------------------------- received files

QString FileService::safeFileName(const QString &name)
{
    // Control characters and bidirectional controls go: a name holding an
    // override can show another extension than its own.
    QString clean = bidi::withoutControls(name);
    const qsizetype cut = std::max(clean.lastIndexOf(QLatin1Char('/')), clean.lastIndexOf(QLatin1Char('\\')));
    if (cut >= 0)
        clean = clean.mid(cut + 1);
    if (clean.trimmed().isEmpty() || clean == QLatin1String(".") || clean == QLatin1String(".."))
        return {};
    return clean;
}

QString FileService::freeTarget(const QString &folder, const QString &name)
{
    const QDir dir(folder);
    QString candidate = dir.filePath(name);
    // The extension starts at the last "." unless that is the first character.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    for (qint64 n = 1; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++n)
        candidate = dir.filePath(QStringLiteral("%1 (%2)%3").arg(stem).arg(n).arg(extension));
    return candidate;
}

void FileService::probeFolder(const QString &folder)
{
    if (!QDir().mkpath(folder))
        throw velmora::Error(QStringLiteral("Cannot create folder %1").arg(folder));
    QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".velmora-probe-XXXXXX")));
    if (!probe.open())
        throw velmora::Error(probe.errorString());
}

namespace {

// Moves from into place at to without ever replacing a file there.
bool moveNoReplace(const QString &from, const QString &to)
{
    const QByteArray a = QFile::encodeName(from);
    const QByteArray b = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // File systems without that flag: a hard link fails on an existing name.
    if (::link(a.constData(), b.constData()) != 0)
        return false;
    ::unlink(a.constData());
    return true;
}

} // namespace

QCoro::Task<QString> FileService::download(QUrl url, SaveTarget target, QString statusPrefix, DownloadProgress onProgress)
{
    const QString folder = target.chosenPath ? QFileInfo(*target.chosenPath).absolutePath() : target.folder;
    QString name;
    if (!target.chosenPath) {
        name = safeFileName(target.name);
        if (name.isEmpty())
            throw velmora::Error(QStringLiteral("Invalid file name: %1").arg(target.name));
    }

    // The body streams into a temporary file of its own in the target's
    // folder (so the final move stays on one file system). An empty file
    // holds the unique name; the body goes to a name beside it that does not
    // exist yet. Had the body been renamed over the holder, ext4 would take
    // it for a replaced file and write the whole download out to disk there
    // and then (its replace-via-rename rule), which costs a third of the rate.
    QString holder;
    {
        QTemporaryFile file(QDir(folder).filePath(QStringLiteral(".velmora-XXXXXX.download")));
        file.setAutoRemove(false);
        if (!file.open())
            throw velmora::Error(file.errorString());
        holder = file.fileName();
    }
    const QString temp = holder + QStringLiteral(".body");
    const auto release = [&holder] { QFile::remove(holder); };
    const auto discard = [&temp, &release] {
        QFile::remove(temp);
        release();
    };

    http::Request request;
    request.url = url;
    request.responseFile = temp;
    request.inactivityTimeoutMs = m_inactivityMs;
    request.onDownloadProgress = std::move(onProgress);
    http::Response response;
    try {
        auto sending = http::HttpClient::instance().send(std::move(request));
        response = co_await sending;
    } catch (...) {
        discard();
        throw;
    }
    if (response.status != 200) {
        discard();
        throw velmora::Error(statusPrefix + QString::number(response.status));
    }
    const qint64 got = QFileInfo(temp).size();
    bool lengthKnown = false;
    const qint64 expected = response.header("Content-Length").trimmed().toLongLong(&lengthKnown);
    if (lengthKnown && expected != got) {
        discard();
        throw velmora::Error(QStringLiteral("File size mismatch: expected %1, got %2").arg(expected).arg(got));
    }

    if (target.chosenPath) {
        // The save panel asked before replacing.
        QFile::remove(*target.chosenPath);
        if (!QFile::rename(temp, *target.chosenPath)) {
            discard();
            throw velmora::Error(QStringLiteral("Cannot write %1").arg(*target.chosenPath));
        }
        release();
        co_return *target.chosenPath;
    }
    const QString root = QFileInfo(folder).absoluteFilePath();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const QString path = freeTarget(folder, name);
        if (QFileInfo(path).absolutePath() != root) {
            discard();
            throw velmora::Error(QStringLiteral("Invalid file name: %1").arg(target.name));
        }
        if (moveNoReplace(temp, path)) {
            release();
            co_return path;
        }
        if (errno != EEXIST) {
            const QString reason = QString::fromLocal8Bit(std::strerror(errno));
            discard();
            throw velmora::Error(reason);
        }
        // Taken meanwhile: the next free name.
    }
    discard();
    throw velmora::Error(QStringLiteral("No free name for %1").arg(name));
}

} // namespace velmora::app
