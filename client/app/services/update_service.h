#pragma once

// The self-update: once per run, after the dashboard's first frame, the
// process-wide UpdateService reads the manifest latest.json from the public
// bucket LinuxUpdates; when it names a newer version it asks the shell to
// open the update dialog, which cannot be dismissed. The dialog's button
// calls downloadAndInstall(): the package (a tar archive of the installed
// program tree) is downloaded, its Ed25519 signature verified against the
// publisher's key built into the program, installed beside the running tree
// by rename and started (UpdateInstaller).
//
// The next start reports how the installation ended: the new program finds
// the version it was installed as and says so; an older program that finds
// the record says the update did not complete and that it was kept.

#include "platform/core/clock.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QTemporaryDir;

namespace velmora::app {

// What latest.json announces.
struct UpdateManifest {
    QString version;
    QUrl packageUrl;
    std::optional<QString> changelog;
    // The package's size in bytes and its Ed25519ph signature (raw bytes),
    // when the manifest carries them.
    std::optional<qint64> size;
    QByteArray signature;
};

class UpdateService : public QObject {
    Q_OBJECT
public:
    static UpdateService &instance();

    static constexpr qint64 kCheckIntervalMs = 600 * 1000;
    static constexpr int kManifestTimeoutMs = 10000;
    static constexpr const char *kBucket = "LinuxUpdates";
    // "/storage/v1/object/public/LinuxUpdates/latest.json"
    static QString manifestPath();
    // The package address when the manifest names none.
    static QString defaultPackagePath();

    // Whether `remote` is a newer version than `local`: the dot-separated
    // decimal parts before a suffix ("-beta", "+5"), padded to four, compared
    // in order, so "1.3.0-beta" is newer than "1.2.9" and "1.2.0" is not
    // newer than "1.3.0-dev". With the same numbers only a release is newer
    // than a pre-release ("1.3.0" than "1.3.0-beta"). A version whose numbers
    // do not read ("v2", "2..0", "1.3-") is never newer.
    static bool isNewer(const QString &remote, const QString &local);

    // The manifest in `body`, or none when the check must end: not a JSON
    // object, no version, or a known key holding something of the wrong type.
    // Addresses are resolved against `backendUrl`.
    static std::optional<UpdateManifest> parseManifest(const QByteArray &body, const QString &backendUrl);

    // The check (see the class comment): `context` is the view the dialog and
    // the report of an earlier installation are shown over (through the
    // shell); nothing is shown unless it is on screen. Completes with
    // nothing, never throws.
    QCoro::Task<void> checkForUpdates(QObject *context);

    // What an installation attempt reports while it runs.
    struct InstallProgress {
        // The share of the package downloaded, 0 to 1 (when its size is known).
        std::function<void(double fraction)> downloaded;
        // The package is verified; the installation begins.
        std::function<void()> applying;
    };
    // Downloads the package of `manifest` into a private temporary folder
    // (kPackageFileName in it), checks its size and signature, stages it,
    // records the installation and swaps it in, then starts the new program
    // and ends this one. Throws UpdateError (or another velmora::Error) on
    // failure; a failed attempt leaves no download behind unless the error
    // tells the user where the package is. When `context` goes away meanwhile
    // the attempt ends quietly.
    QCoro::Task<void> downloadAndInstall(UpdateManifest manifest, InstallProgress progress, QObject *context);
    // Where the latest attempt downloaded the package (empty before the first).
    QString packagePath() const { return m_packagePath; }

    // The file name of the package in the temporary folder.
    static constexpr const char *kPackageFileName = "Velmora_update.tar";
    // A download that moves no byte for this long fails (default 30 s).
    static int downloadInactivityTimeoutMs();
    static void setDownloadInactivityTimeoutMs(int ms);

    // Reads the remembered installed version once; false when the
    // preferences could not be read (the next check tries again).
    bool ensurePrefsLoaded();
    // Forgets the remembered installed version (preference removed).
    void clearInstalledVersionMarker();
    // Remembers `version` as installed, before the new program starts.
    void persistLastInstalledVersion(const QString &version);

    // The record of an installation under way, written before the swap:
    // the version being installed. The next start reads it once.
    void recordPendingInstall(const QString &version);
    void clearPendingInstall();

    struct InstallOutcome {
        bool succeeded = false;
        QString version;   // the version that was being installed
        QString text;      // what the user is told
    };
    // The outcome of the installation recorded by an earlier run, judged by
    // the running program's version; none when there was none. Reading it
    // removes the record; a failure also forgets the installed version, so
    // the update is offered again.
    std::optional<InstallOutcome> takeInstallOutcome();

    std::optional<QString> lastInstalledVersion() const { return m_lastInstalledVersion; }
    std::optional<QByteArray> lastEtag() const { return m_lastEtag; }
    bool prefsLoaded() const { return m_prefsLoaded; }
    // The update dialog the shell opened (the UI's UpdateDialogWidget), while
    // it is open.
    QPointer<QObject> currentDialog() const { return m_dialog; }

    // The running program's version: the application version, "1.0.0" when
    // blank.
    static QString localVersion();

    // For tests: the clock of the 600 s spacing (nullptr: the system's), the
    // backend address (none: the build setting), and a fresh state (no check
    // yet, no tag, preferences not loaded).
    void setClock(Clock *clock) { m_clock = clock; }
    void setBackendUrl(std::optional<QString> url) { m_backendUrl = std::move(url); }
    void reset();

signals:
    // A check fetched a manifest (a 200 answer) / found nothing new (304).
    void manifestFetched(const QString &version);
    void manifestUnchanged();
    void installOutcomeReported(bool succeeded, const QString &text);

private:
    UpdateService();
    ~UpdateService() override;
    Clock &clock() const { return m_clock ? *m_clock : Clock::system(); }
    QString backendUrl() const;
    void showUpdateDialog(QObject *context, const UpdateManifest &manifest);
    void reportInstallOutcome(QObject *context);
    QCoro::Task<void> downloadVerifyInstall(UpdateManifest manifest, InstallProgress progress, QPointer<QObject> context);

    Clock *m_clock = nullptr;
    std::optional<QString> m_backendUrl;
    std::optional<QByteArray> m_lastEtag;
    qint64 m_lastCheckEpochMs;
    std::optional<QString> m_lastInstalledVersion;
    bool m_prefsLoaded = false;
    bool m_outcomeReported = false;
    QPointer<QObject> m_dialog;
    std::unique_ptr<QTemporaryDir> m_downloadDir;
    QString m_packagePath;
};

} // namespace velmora::app
