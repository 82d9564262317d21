#include "platform/signin/browser_opener.h"

#include <QCoro/QCoroSignal>
#include <QLoggingCategory>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>

#include <chrono>

namespace velmora::signin {

Q_LOGGING_CATEGORY(lcBrowser, "velmora.signin.browser")

namespace {

BrowserOpener::Open &installed()
{
    static BrowserOpener::Open opener;
    return opener;
}

} // namespace

void BrowserOpener::install(Open opener)
{
    installed() = std::move(opener);
}

QCoro::Task<bool> BrowserOpener::open(QUrl url)
{
    if (const Open &opener = installed()) {
        QCoro::Task<bool> opening = opener(std::move(url));
        const bool opened = co_await opening;
        co_return opened;
    }
    QCoro::Task<bool> opening = openWithTool(std::move(url));
    const bool opened = co_await opening;
    co_return opened;
}

QCoro::Task<bool> BrowserOpener::openWithTool(QUrl url, QString tool, int graceMs)
{
    const QString program = QStandardPaths::findExecutable(tool);
    if (program.isEmpty()) {
        qCWarning(lcBrowser) << "no" << tool << "on this system; the browser cannot be opened";
        co_return false;
    }
    // The process deletes itself when the tool ends, however long the
    // browser keeps it running; it is never killed by us.
    auto *process = new QProcess;
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    QObject::connect(process, &QProcess::errorOccurred, process, [process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            process->deleteLater();
    });
    QPointer<QProcess> guard(process);
    process->setProgram(program);
    process->setArguments({url.toString(QUrl::FullyEncoded)});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start();
    if (!process->waitForStarted(0) && process->state() == QProcess::NotRunning) {
        qCWarning(lcBrowser) << tool << "could not be started";
        co_return false;
    }
    const auto ended = co_await qCoro(process, &QProcess::finished, std::chrono::milliseconds(graceMs));
    if (!ended) {
        // Still running: the tool waits for the browser it started.
        co_return guard && guard->state() != QProcess::NotRunning;
    }
    const auto [exitCode, exitStatus] = *ended;
    if (exitStatus != QProcess::NormalExit || exitCode != 0) {
        qCWarning(lcBrowser) << tool << "could not open the address; exit code" << exitCode;
        co_return false;
    }
    co_return true;
}

} // namespace velmora::signin
