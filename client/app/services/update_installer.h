#pragma once

// Verifying and installing a downloaded update package on Linux.
//
// The package is a tar archive of the installed program tree (bin/velmora,
// lib/..., share/velmora/installed-tree), signed by the publisher with
// Ed25519ph; the publisher's public key is the build setting
// VELMORA_UPDATE_PUBLIC_KEY (base64). A package that does not verify is never
// unpacked.
//
// Installing: the archive is listed first (absolute member names and ".."
// refused), unpacked into a staging folder beside the installed tree, the
// staged program must answer `--version`, then the installed tree is renamed
// to "<prefix>.previous" (an older one removed) and the staged tree to
// "<prefix>". A failure before the new program is started leaves or puts the
// old tree back.

#include "platform/core/error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace velmora::app {

// A failure of the updater itself; its message is shown after "Exception: ".
class UpdateError : public velmora::Error {
public:
    using velmora::Error::Error;
};

class UpdateInstaller {
public:
    // The file that marks an installed tree (written by `cmake --install`).
    static constexpr const char *kInstalledTreeMarker = "share/velmora/installed-tree";
    // How long the staged program may take to answer --version.
    static constexpr int kVersionCheckTimeoutMs = 30000;

    // The publisher's public key (32 bytes) of this build, or none when the
    // build has none (then no update can be installed).
    static std::optional<QByteArray> publisherKey();
    // For tests: a key in place of the build's (none: the build's again).
    static void setPublisherKeyOverride(std::optional<QByteArray> key);

    // Verifies the Ed25519ph signature of the file, reading it in chunks and
    // letting the event loop run between them. Throws UpdateError when the
    // build has no key, the signature is missing or wrong, or the file cannot
    // be read.
    static QCoro::Task<void> verifyPackage(QString path, QByteArray signature);

    // The installed tree the running program belongs to: the folder above
    // its bin folder when that holds the marker file; none when it runs from
    // a build tree.
    static std::optional<QString> installedPrefix();
    // For tests: the tree to install into (none: the running program's).
    static void setInstalledPrefixOverride(std::optional<QString> prefix);

    // Why no update can be installed by this program, before anything is
    // downloaded: the build has no publisher key, or the program runs from a
    // build tree. None when an installation can succeed.
    static std::optional<QString> whyCannotInstall();

    // Member names of the archive (tar -tf), refusing absolute names and
    // names with a ".." segment. Throws UpdateError.
    static QCoro::Task<QStringList> listPackage(QString package);
    // Whether one member name may be unpacked.
    static bool isSafeMemberName(const QString &name);

    // Unpacks the package into a new staging folder beside `prefix` and
    // checks that its program starts; answers the staged folder. Throws
    // UpdateError (the staging folder is removed then).
    static QCoro::Task<QString> stage(QString package, QString prefix);

    // "<prefix>" becomes "<prefix>.previous", `staged` becomes "<prefix>".
    // Throws UpdateError with the old tree in place.
    static void swapInto(const QString &staged, const QString &prefix);
    // Undoes swapInto: the new tree is removed and the previous one put back.
    static bool rollBack(const QString &prefix);

    // Starts "<prefix>/bin/velmora" detached, telling it to wait for this
    // process to end first. False when it could not be started.
    static bool launch(const QString &prefix);
    // For tests: what launch() and ending the application do (none: the real
    // ones).
    static void setLauncher(std::function<bool(const QString &program, const QStringList &arguments)> launcher);
    static void setQuitter(std::function<void()> quitter);
    static void quitApplication();
};

} // namespace velmora::app
