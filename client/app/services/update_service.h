#pragma once

// The self-update: once per run, after the dashboard's first frame, the
// process-wide UpdateService reads the manifest latest.json from the public
// bucket LinuxUpdates; when it names a newer version it opens the update
// dialog, which cannot be dismissed (UpdateDialogWidget). The dialog
// downloads the package (a tar archive of the installed program tree),
// verifies its Ed25519 signature against the publisher's key built into the
// program, installs it beside the running tree by rename and starts it
// (UpdateInstaller).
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
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace velmora::app {

class UpdateDialogWidget;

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

    // Whether `remote` is a newer version than `local`: dot-separated decimal
    // parts, padded to four, compared in order. A part that is not a number
    // (as in "1.3.0-beta") makes the remote version not newer.
    static bool isNewer(const QString &remote, const QString &local);

    // The manifest in `body`, or none when the check must end: not a JSON
    // object, no version, or a known key holding something of the wrong type.
    // Addresses are resolved against `backendUrl`.
    static std::optional<UpdateManifest> parseManifest(const QByteArray &body, const QString &backendUrl);

    // The check (see the class comment). Completes with nothing, never throws.
    QCoro::Task<void> checkForUpdates(QPointer<QWidget> context);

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
    QPointer<UpdateDialogWidget> currentDialog() const { return m_dialog; }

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
    Clock &clock() const { return m_clock ? *m_clock : Clock::system(); }
    QString backendUrl() const;
    void showUpdateDialog(QWidget *context, const UpdateManifest &manifest);
    void reportInstallOutcome(QWidget *context);

    Clock *m_clock = nullptr;
    std::optional<QString> m_backendUrl;
    std::optional<QByteArray> m_lastEtag;
    qint64 m_lastCheckEpochMs;
    std::optional<QString> m_lastInstalledVersion;
    bool m_prefsLoaded = false;
    bool m_outcomeReported = false;
    QPointer<UpdateDialogWidget> m_dialog;
};

} // namespace velmora::app
