/*
 * Opens an address either through a replaceable opener held in one function-local static, or by
 * running a desktop tool as a child process and reading its start, exit code and exit status
 * within a grace period. open() prefers whatever install() last stored and falls back to
 * openWithTool(). Every wait is a co_await, so the caller's event loop keeps running.
 */
#include "platform/signin/browser_opener.h"

#include <QCoro/QCoroProcess>
#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>

#include <chrono>

namespace velmora::signin {

Q_LOGGING_CATEGORY(lcBrowser, "velmora.signin.browser")

namespace {

BrowserOpener::Open &installed()
{
    // A function-local static, so the opener exists on first use. It stays empty until install()
    // stores one, and while empty open() runs the tool.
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
    // findExecutable searches PATH; an empty result means the tool is absent, and nothing is
    // started.
    const QString program = QStandardPaths::findExecutable(tool);
    if (program.isEmpty()) {
        qCWarning(lcBrowser) << "no" << tool << "on this system; the browser cannot be opened";
        co_return false;
    }
    auto *process = new QProcess;
    process->setProgram(program);
    process->setArguments({url.toString(QUrl::FullyEncoded)});
    // All three streams go to the null device, so the tool neither reads the terminal nor writes
    // into the client's output.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start();
    const bool started = co_await qCoro(process).waitForStarted(std::chrono::milliseconds(graceMs));
    if (!started) {
        qCWarning(lcBrowser) << tool << "could not be started";
        process->deleteLater();
        co_return false;
    }
    const bool ended = co_await qCoro(process).waitForFinished(std::chrono::milliseconds(graceMs));
    if (!ended) {
        // Still running: the tool waits for the browser it started. It is
        // never killed; the process object goes when the tool ends.
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
        // Covers a tool that stopped before the connect was made, whose finished signal will not
        // come again; without this the object would never be deleted.
        if (process->state() == QProcess::NotRunning)
            process->deleteLater();
        co_return true;
    }
    const int exitCode = process->exitCode();
    const QProcess::ExitStatus exitStatus = process->exitStatus();
    process->deleteLater();
    // A crash or any non-zero exit code counts as not opened.
    if (exitStatus != QProcess::NormalExit || exitCode != 0) {
        qCWarning(lcBrowser) << tool << "could not open the address; exit code" << exitCode;
        co_return false;
    }
    co_return true;
}

} // namespace velmora::signin
