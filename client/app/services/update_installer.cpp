/*
 * Installs a signed update package over the installed program tree. The package is checked against
 * the build's publisher key with libsodium's streaming signature check. It is then listed and
 * unpacked with tar into a staging folder beside the installed prefix, and its bin/velmora must
 * answer `--version`. swapInto moves the installed tree to "<prefix>.previous" and the staged one
 * into place, rollBack puts the previous tree back, and launch and quitApplication hand over to
 * the new program. Function-local statics hold process-wide overrides for the key, the prefix, the
 * launcher and the quitter.
 */
#include "app/services/update_installer.h"

#include "app/build_settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorotimer.h>

#include <sodium.h>

#include <chrono>

namespace velmora::app {

namespace {

// Set only through setPublisherKeyOverride; when set, publisherKey answers it instead of the
// built-in key.
std::optional<QByteArray> &keyOverride()
{
    static std::optional<QByteArray> key;
    return key;
}

// Set through setInstalledPrefixOverride; when set, installedPrefix answers it without looking for
// the marker file.
std::optional<QString> &prefixOverride()
{
    static std::optional<QString> prefix;
    return prefix;
}

// Empty by default, and launch then starts the program with QProcess::startDetached; the quitter
// hook likewise falls back to QCoreApplication::exit.
std::function<bool(const QString &, const QStringList &)> &launcherHook()
{
    static std::function<bool(const QString &, const QStringList &)> hook;
    return hook;
}

std::function<void()> &quitterHook()
{
    static std::function<void()> hook;
    return hook;
}

// 1 << 20 = 1,048,576 bytes are hashed per step of verifyPackage.
constexpr qint64 kVerifyChunk = 1 << 20;

QString previousOf(const QString &prefix) { return prefix + QStringLiteral(".previous"); }

// Runs a program (never through a shell) and answers its standard output;
// throws UpdateError when it cannot start, takes longer than timeoutMs or
// exits with a status other than 0.
QCoro::Task<QByteArray> run(QString program, QStringList arguments, int timeoutMs, QString what)
{
    QProcess process;
    // Separate channels keep stderr out of the answered stdout, so the failure text can be read on
    // its own.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    auto coro = qCoro(process);
    const bool started = co_await coro.start(program, arguments);
    if (!started)
        throw UpdateError(QStringLiteral("%1: %2 could not be started").arg(what, program));
    const bool finished = co_await coro.waitForFinished(timeoutMs);
    if (!finished) {
        // A timed-out process is killed and given up to one second to end before the error is
        // thrown, because the QProcess is destroyed when the coroutine leaves.
        process.kill();
        process.waitForFinished(1000);
        throw UpdateError(QStringLiteral("%1: %2 did not finish").arg(what, program));
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        // At most 500 characters of trimmed stderr go into the message; empty stderr adds no
        // parentheses.
        const QString err = QString::fromLocal8Bit(process.readAllStandardError()).trimmed().left(500);
        throw UpdateError(QStringLiteral("%1: %2 failed%3").arg(what, QFileInfo(program).fileName(),
                                                                  err.isEmpty() ? QString() : QStringLiteral(" (") + err + QLatin1Char(')')));
    }
    co_return process.readAllStandardOutput();
}

} // namespace

std::optional<QByteArray> UpdateInstaller::publisherKey()
{
    if (keyOverride())
        return keyOverride();
    // Only what the build holds: a key from the environment could make any
    // package pass.
    const QByteArray text = BuildSettings::builtInValue("VELMORA_UPDATE_PUBLIC_KEY").trimmed().toLatin1();
    if (text.isEmpty())
        return std::nullopt;
    // Decoding stops on any non-base64 character, and anything other than
    // crypto_sign_PUBLICKEYBYTES bytes counts as no key.
    const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != crypto_sign_PUBLICKEYBYTES)
        return std::nullopt;
    return decoded.decoded;
}

void UpdateInstaller::setPublisherKeyOverride(std::optional<QByteArray> key) { keyOverride() = std::move(key); }

QCoro::Task<void> UpdateInstaller::verifyPackage(QString path, QByteArray signature)
{
    const auto key = publisherKey();
    if (!key)
        throw UpdateError(QStringLiteral("This build of Velmora has no update signing key, so the update cannot be verified"));
    // A detached signature of any length other than crypto_sign_BYTES is refused before the file
    // is opened.
    if (signature.size() != crypto_sign_BYTES)
        throw UpdateError(QStringLiteral("The update carries no valid signature"));
    if (sodium_init() < 0)
        throw UpdateError(QStringLiteral("The signature check could not be started"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw UpdateError(QStringLiteral("Cannot read the downloaded file: ") + path);
    crypto_sign_state state;
    // The multi-part init/update/final_verify calls hash the file chunk by chunk, so the package
    // is never held in memory whole.
    crypto_sign_init(&state);
    QByteArray chunk;
    for (;;) {
        chunk = file.read(kVerifyChunk);
        if (chunk.isEmpty())
            break;
        crypto_sign_update(&state, reinterpret_cast<const unsigned char *>(chunk.constData()), quint64(chunk.size()));
        // Let the dialog draw between chunks.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    }
    // An empty read also ends the loop when reading fails, so the error state is checked here and
    // reported as a read failure rather than as a bad signature.
    if (file.error() != QFileDevice::NoError)
        throw UpdateError(QStringLiteral("Cannot read the downloaded file: ") + path);
    if (crypto_sign_final_verify(&state, reinterpret_cast<const unsigned char *>(signature.constData()),
                                 reinterpret_cast<const unsigned char *>(key->constData()))
        != 0)
        throw UpdateError(QStringLiteral("The update's signature is not valid; the download was deleted"));
}

std::optional<QString> UpdateInstaller::installedPrefix()
{
    if (prefixOverride())
        return prefixOverride();
    // The prefix is the parent of the executable's folder, e.g. /opt/velmora/bin gives
    // /opt/velmora. Only a tree holding the marker file counts as installed, and the canonical
    // path resolves symbolic links.
    const QString prefix = QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/.."));
    if (!QFileInfo(QDir(prefix).filePath(QLatin1String(kInstalledTreeMarker))).isFile())
        return std::nullopt;
    return QFileInfo(prefix).canonicalFilePath();
}

void UpdateInstaller::setInstalledPrefixOverride(std::optional<QString> prefix) { prefixOverride() = std::move(prefix); }

bool UpdateInstaller::isSafeMemberName(const QString &name)
{
    // Refuses empty and absolute names, names holding NUL, and any whole ".." segment. "a/../b"
    // fails, while "a/..b" passes.
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QChar(0)))
        return false;
    for (const QString &segment : name.split(QLatin1Char('/'))) {
        if (segment == QStringLiteral(".."))
            return false;
    }
    return true;
}

QCoro::Task<QStringList> UpdateInstaller::listPackage(QString package)
{
    // Named values, not temporaries, inside co_await (GCC 12).
    const QString tar = QString::fromLatin1("tar");
    const QStringList arguments{QString::fromLatin1("-tf"), package};
    const QString what = QString::fromLatin1("The update package cannot be read");
    const QByteArray out = co_await run(tar, arguments, kVersionCheckTimeoutMs, what);
    QStringList names;
    // tar prints one member per line; blank lines, such as the one after the final newline, are
    // skipped.
    for (const QByteArray &line : out.split('\n')) {
        if (line.isEmpty())
            continue;
        const QString name = QString::fromUtf8(line);
        if (!isSafeMemberName(name))
            throw UpdateError(QStringLiteral("The update package holds a file outside its folder: ") + name);
        names << name;
    }
    if (names.isEmpty())
        throw UpdateError(QStringLiteral("The update package is empty"));
    co_return names;
}

QCoro::Task<QString> UpdateInstaller::stage(QString package, QString prefix)
{
    // The listing runs first, so an unsafe or empty package stops before anything is written.
    co_await listPackage(package);
    const QFileInfo prefixInfo(prefix);
    // Beside the installed tree, so that the swap is a rename on one file system.
    QTemporaryDir staging(prefixInfo.absoluteFilePath() + QStringLiteral(".staging-XXXXXX"));
    if (!staging.isValid())
        throw UpdateError(QStringLiteral("Cannot create a folder beside %1: %2").arg(prefix, staging.errorString()));
    const QString staged = staging.path();
    const QString tar = QString::fromLatin1("tar");
    // --no-same-owner gives the files to the current user, --no-overwrite-dir keeps the attributes
    // of existing directories, and --delay-directory-restore sets directory permissions after
    // their contents are written.
    const QStringList unpack{QString::fromLatin1("-xf"), package, QString::fromLatin1("-C"), staged,
                             QString::fromLatin1("--no-same-owner"), QString::fromLatin1("--no-overwrite-dir"),
                             QString::fromLatin1("--delay-directory-restore")};
    const QString unpackFailure = QString::fromLatin1("The update could not be unpacked");
    // Unpacking gets four times the listing timeout.
    co_await run(tar, unpack, kVersionCheckTimeoutMs * 4, unpackFailure);
    const QString program = QDir(staged).filePath(QString::fromLatin1("bin/velmora"));
    if (!QFileInfo(program).isExecutable())
        throw UpdateError(QString::fromLatin1("The update package holds no program bin/velmora"));
    const QStringList versionArgument{QString::fromLatin1("--version")};
    const QString startFailure = QString::fromLatin1("The updated program does not start");
    // The staged program must start and exit with status 0 within the timeout.
    co_await run(program, versionArgument, kVersionCheckTimeoutMs, startFailure);
    // The folder survives only after every check has passed; from here on, the caller owns it.
    staging.setAutoRemove(false);
    co_return staged;
}

void UpdateInstaller::swapInto(const QString &staged, const QString &prefix)
{
    const QString previous = previousOf(prefix);
    // Only one older copy is kept: it is deleted so that the rename target is free.
    if (QFileInfo::exists(previous) && !QDir(previous).removeRecursively())
        throw UpdateError(QStringLiteral("Cannot remove the older copy at ") + previous);
    if (QFileInfo::exists(prefix) && !QDir().rename(prefix, previous))
        throw UpdateError(QStringLiteral("Cannot move the installed program at %1 aside").arg(prefix));
    if (!QDir().rename(staged, prefix)) {
        // Moves the installed tree back; the error is thrown whatever this rename gives.
        QDir().rename(previous, prefix);
        throw UpdateError(QStringLiteral("Cannot move the update into %1; the installed program was kept").arg(prefix));
    }
}

// Answers false at the first step that fails, and true only when "<prefix>.previous" is back at
// the prefix.
bool UpdateInstaller::rollBack(const QString &prefix)
{
    const QString previous = previousOf(prefix);
    if (!QFileInfo::exists(previous))
        return false;
    const QString failed = prefix + QStringLiteral(".failed");
    // Clears a leftover ".failed" folder so that the current tree can be renamed there.
    QDir(failed).removeRecursively();
    if (QFileInfo::exists(prefix) && !QDir().rename(prefix, failed))
        return false;
    if (!QDir().rename(previous, prefix))
        return false;
    // The current tree is deleted only after the previous one is in place.
    QDir(failed).removeRecursively();
    return true;
}

bool UpdateInstaller::launch(const QString &prefix)
{
    const QString program = QDir(prefix).filePath(QStringLiteral("bin/velmora"));
    // The new program gets this process's id after --wait-for-exit, and its working folder is the
    // prefix.
    const QStringList arguments{QStringLiteral("--wait-for-exit"), QString::number(QCoreApplication::applicationPid())};
    if (launcherHook())
        return launcherHook()(program, arguments);
    return QProcess::startDetached(program, arguments, prefix);
}

void UpdateInstaller::setLauncher(std::function<bool(const QString &, const QStringList &)> launcher)
{
    launcherHook() = std::move(launcher);
}

void UpdateInstaller::setQuitter(std::function<void()> quitter) { quitterHook() = std::move(quitter); }

void UpdateInstaller::quitApplication()
{
    if (quitterHook()) {
        quitterHook()();
        return;
    }
    QCoreApplication::exit(0);
}

std::optional<QString> UpdateInstaller::whyCannotInstall()
{
    // The key is checked first, so a build without a key gives that reason even when it is not
    // installed.
    if (!publisherKey())
        return QStringLiteral("This build of Velmora has no update signing key, so it cannot install updates. "
                              "You can go on using this version.");
    if (!installedPrefix())
        return QStringLiteral("Velmora is not installed (it runs from %1), so it cannot replace itself. "
                              "You can go on using this version.")
            .arg(QDir::toNativeSeparators(QCoreApplication::applicationDirPath()));
    return std::nullopt;
}

} // namespace velmora::app
