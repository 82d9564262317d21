#pragma once

// The update dialog: modal, no close control, no dismissal by Escape or a
// press beside it; it stays until the program ends, unless this program
// cannot install the update (no signing key built in, run from a build
// tree) or an attempt failed: then it says why and "Continue without
// updating" closes it (without a key it offers no download either). Its
// button asks the update service to download, verify and install the package
// and shows the progress it reports; a failure shows its text and the button
// reads "Retry". Every text is fixed English.

#include "app/services/update_service.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace velmora::ui {
class ErrorBanner;
class PlainLabel;
class ProgressIndicator;
}

namespace velmora::app {

class MaterialIcon;

class UpdateDialogWidgetState : public QWidget {
    Q_OBJECT
public:
    explicit UpdateDialogWidgetState(UpdateManifest manifest, QWidget *parent = nullptr);
    ~UpdateDialogWidgetState() override;

    // The button's action: UpdateService::downloadAndInstall; a failure is
    // shown. A press while a download or an installation runs does nothing.
    QCoro::Task<void> downloadAndInstall();

    double downloadProgress() const { return m_downloadProgress; }
    bool isDownloading() const { return m_isDownloading; }
    bool isApplying() const { return m_isApplying; }
    std::optional<QString> errorText() const { return m_errorText; }
    const UpdateManifest &manifest() const { return m_manifest; }
    // Where the package was downloaded to (empty before the first download).
    QString packagePath() const;

    ui::PlainLabel *heading() const { return m_heading; }
    ui::PlainLabel *percentLabel() const { return m_percent; }
    QProgressBar *progressBar() const { return m_bar; }
    ui::PlainLabel *preparingLabel() const { return m_preparing; }
    ui::PlainLabel *readyLabel() const { return m_ready; }
    ui::PlainLabel *requiredLabel() const { return m_required; }
    // Why the update cannot be installed here, and where it is (hidden when
    // it can be).
    ui::PlainLabel *blockedNote() const { return m_blockedNote; }
    QWidget *changelogBox() const { return m_changelogBox; }
    ui::ErrorBanner *errorBox() const { return m_error; }
    QPushButton *button() const { return m_button; }
    // Closes the dialog; shown when installing cannot succeed here or an
    // attempt failed.
    QPushButton *continueButton() const { return m_continue; }
    // Why this program cannot install the update (no signing key, run from
    // a build tree); none when it can.
    const std::optional<QString> &cannotInstallReason() const { return m_blockedReason; }
    MaterialIcon *badgeIcon() const { return m_badgeIcon; }

signals:
    void stateChanged();

private:
    void refresh();
    void setProgress(double fraction);

    UpdateManifest m_manifest;
    double m_downloadProgress = 0.0;
    bool m_isDownloading = false;
    bool m_isApplying = false;
    std::optional<QString> m_errorText;

    QWidget *m_badge = nullptr;
    MaterialIcon *m_badgeIcon = nullptr;
    ui::PlainLabel *m_heading = nullptr;
    ui::PlainLabel *m_percent = nullptr;
    QProgressBar *m_bar = nullptr;
    QWidget *m_preparingRow = nullptr;
    ui::PlainLabel *m_preparing = nullptr;
    ui::ProgressIndicator *m_spinner = nullptr;
    ui::PlainLabel *m_ready = nullptr;
    ui::PlainLabel *m_required = nullptr;
    ui::PlainLabel *m_blockedNote = nullptr;
    QWidget *m_changelogBox = nullptr;
    ui::ErrorBanner *m_error = nullptr;
    QPushButton *m_button = nullptr;
    QPushButton *m_continue = nullptr;
    std::optional<QString> m_blockedReason;
    bool m_canDownload = false;   // a signing key to verify a download with, when opened
};

class UpdateDialogWidget : public QWidget {
    Q_OBJECT
public:
    explicit UpdateDialogWidget(UpdateManifest manifest, QWidget *parent = nullptr);
    UpdateDialogWidgetState *state() const { return m_state; }

    // Opens the dialog over the window of `anchor` (not dismissible).
    static UpdateDialogWidget *open(QWidget *anchor, const UpdateManifest &manifest);

private:
    UpdateDialogWidgetState *m_state = nullptr;
};

} // namespace velmora::app
