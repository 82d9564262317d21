/*
 * Builds the update dialog's content and moves it through its phases: offered, downloading,
 * applying and failed. UpdateDialogWidgetState owns every label and button and four pieces of
 * state: progress, downloading, applying and error text. refresh() derives every text and
 * visibility from that state. downloadAndInstall() changes the state around the update service's
 * coroutine, whose callbacks feed setProgress() and the switch to applying. The blocked reason and
 * whether a signing key exists are read once, in the constructor. UpdateDialogWidget only wraps
 * the state in a margin-free layout so open() can hand it to ModalDialog.
 */
#include "app/ui/widgets/update_dialog_widget.h"

#include "app/services/update_installer.h"
#include "app/ui/widgets/material_icon.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/ui/error_banner.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/style.h"
#include "platform/ui/look.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora::app {

namespace {

// The round badge at the top: the icon on the primary container colour.
class UpdateBadge : public QWidget {
public:
    // The look callback recolours the icon and schedules a repaint, so the circle drawn in
    // paintEvent also picks up the new PrimaryContainer colour.
    explicit UpdateBadge(MaterialIcon *icon, QWidget *parent) : QWidget(parent)
    {
        setFixedSize(80, 80);
        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(icon, 0, Qt::AlignCenter);
        ui::followLook(this, [this, icon] {
            icon->setColor(ui::Style::instance().color(ui::ColorRole::OnPrimaryContainer));
            update();
        });
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(ui::Style::instance().color(ui::ColorRole::PrimaryContainer));
        // Inset by one pixel on each side so the antialiased edge of the circle stays inside the
        // widget.
        p.drawEllipse(rect().adjusted(1, 1, -1, -1));
    }
};

} // namespace

UpdateDialogWidgetState::UpdateDialogWidgetState(UpdateManifest manifest, QWidget *parent)
    : QWidget(parent), m_manifest(std::move(manifest))
{
    setMinimumWidth(360);
    setMaximumWidth(480);
    auto *column = new QVBoxLayout(this);
    // The dialog card gives the padding.
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    m_badgeIcon = new MaterialIcon(QStringLiteral("system_update"), 40);
    m_badge = new UpdateBadge(m_badgeIcon, this);
    column->addWidget(m_badge, 0, Qt::AlignHCenter);

    m_heading = new ui::PlainLabel(QString(), ui::TextRole::HeadlineSmall, this);
    m_heading->setObjectName(QStringLiteral("update_heading"));
    m_heading->setAlignment(Qt::AlignCenter);
    column->addWidget(m_heading);

    m_percent = new ui::PlainLabel(QString(), ui::TextRole::TitleMedium, this);
    m_percent->setObjectName(QStringLiteral("update_percent"));
    m_percent->setAlignment(Qt::AlignCenter);
    column->addWidget(m_percent);
    m_bar = new QProgressBar(this);
    // A range of 0 to 1000 maps a fraction to tenths of a percent: 0.4567 gives value 456, and the
    // label reads 45.7% complete.
    m_bar->setRange(0, 1000);
    m_bar->setTextVisible(false);
    m_bar->setFixedHeight(8);
    column->addWidget(m_bar);

    m_preparingRow = new QWidget(this);
    auto *preparing = new QHBoxLayout(m_preparingRow);
    preparing->setContentsMargins(0, 0, 0, 0);
    preparing->addStretch(1);
    m_spinner = new ui::ProgressIndicator(20, 2.0, m_preparingRow);
    preparing->addWidget(m_spinner);
    m_preparing = new ui::PlainLabel(QStringLiteral("Preparing update..."), ui::TextRole::BodyLarge, m_preparingRow);
    preparing->addWidget(m_preparing);
    preparing->addStretch(1);
    column->addWidget(m_preparingRow);

    // refresh() replaces this text, and says "is available" instead when installing is blocked.
    m_ready = new ui::PlainLabel(QStringLiteral("Velmora v") + m_manifest.version + QStringLiteral(" is ready to install"),
                                 ui::TextRole::BodyLarge, this);
    m_ready->setObjectName(QStringLiteral("update_ready"));
    m_ready->setAlignment(Qt::AlignCenter);
    m_ready->setWordWrap(true);
    column->addWidget(m_ready);
    m_required = new ui::PlainLabel(QStringLiteral("This update is required to continue using Velmora"), ui::TextRole::BodyMedium, this);
    m_required->setAlignment(Qt::AlignCenter);
    m_required->setWordWrap(true);
    ui::Style::setColorRole(m_required, ui::ColorRole::OnSurfaceVariant);
    column->addWidget(m_required);
    // When this program cannot install the update, that is all it says
    // (neutral text, not an error): why, and where the new version is.
    m_blockedNote = new ui::PlainLabel(QString(), ui::TextRole::BodyMedium, this);
    m_blockedNote->setObjectName(QStringLiteral("update_blocked"));
    m_blockedNote->setAlignment(Qt::AlignCenter);
    m_blockedNote->setWordWrap(true);
    m_blockedNote->setTextInteractionFlags(Qt::TextSelectableByMouse);
    ui::Style::setColorRole(m_blockedNote, ui::ColorRole::OnSurfaceVariant);
    column->addWidget(m_blockedNote);

    m_changelogBox = new QWidget(this);
    m_changelogBox->setObjectName(QStringLiteral("update_changelog"));
    m_changelogBox->setAttribute(Qt::WA_StyledBackground, true);
    auto *box = new QVBoxLayout(m_changelogBox);
    box->setContentsMargins(16, 12, 16, 12);
    box->setSpacing(6);
    box->addWidget(new ui::PlainLabel(QStringLiteral("What's New:"), ui::TextRole::TitleSmall, m_changelogBox));
    // An absent changelog becomes an empty label. refresh() then hides the whole box, and it also
    // hides the box while downloading.
    auto *changelog = new ui::PlainLabel(m_manifest.changelog.value_or(QString()), ui::TextRole::BodyMedium, m_changelogBox);
    changelog->setWordWrap(true);
    changelog->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->addWidget(changelog);
    column->addWidget(m_changelogBox);

    m_error = new ui::ErrorBanner(this, ui::ErrorBannerOptions{true, false});
    m_error->setObjectName(QStringLiteral("update_error"));
    m_error->textLabel()->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(m_error);

    // The button alone takes the full width; after a failure "Continue
    // without updating" stands beside "Retry".
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    m_button = new QPushButton(this);
    m_button->setObjectName(QStringLiteral("update_button"));
    m_button->setCursor(Qt::PointingHandCursor);
    m_button->setMinimumHeight(44);
    m_button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    ui::Style::setButtonVariant(m_button, ui::ButtonVariant::Filled);
    // The returned task is dropped. downloadAndInstall returns at once while a download or
    // installation runs, so repeated clicks start nothing new.
    connect(m_button, &QPushButton::clicked, this, [this] {
        auto run = downloadAndInstall();
        Q_UNUSED(run);
    });

    // When installing cannot succeed here (or an attempt failed), the user
    // is told why and goes on with this version.
    // Both are decided here, once: redrawing the dialog (a change of theme
    // or language) shows what it opened with.
    m_blockedReason = UpdateInstaller::whyCannotInstall();
    // Without a key nothing downloaded could be verified: no download then.
    m_canDownload = UpdateInstaller::publisherKey().has_value();
    // Example: when installing is blocked, there is no key and the package URL is valid, the note
    // is the reason, a newline, then "The new version is at" and the URL. With a key, the note is
    // the reason alone.
    if (m_blockedReason) {
        QString note = *m_blockedReason;
        // Without a key nothing can be downloaded here: say where it is.
        if (!m_canDownload && m_manifest.packageUrl.isValid())
            note += QStringLiteral("\nThe new version is at ") + m_manifest.packageUrl.toDisplayString();
        m_blockedNote->setText(note);
    }
    m_continue = new QPushButton(QStringLiteral("Continue without updating"), this);
    m_continue->setObjectName(QStringLiteral("update_continue"));
    ui::Style::setButtonVariant(m_continue, ui::ButtonVariant::Text);
    buttons->addWidget(m_continue);
    // Continue is added first and the main button gets stretch 1. When both show, Continue sits on
    // the left at its natural width and the main button fills the rest.
    buttons->addWidget(m_button, 1);
    column->addLayout(buttons);
    connect(m_continue, &QPushButton::clicked, this, [this] {
        // ModalDialog::of looks up the dialog hosting this widget; when there is none, the click
        // does nothing.
        if (auto *dialog = dialogs::ModalDialog::of(this))
            dialog->close();
    });
    // No other line in the constructor sets the heading, the button text or the visibilities, so
    // they come from this callback. Each change of look reapplies them from the current state.
    ui::followLook(this, [this] { refresh(); });
}

UpdateDialogWidgetState::~UpdateDialogWidgetState() = default;

void UpdateDialogWidgetState::refresh()
{
    // Applying is tested first, so its heading and badge win. The applying callback also clears
    // downloading, so the preparing row shows only in that phase.
    const bool downloading = m_isDownloading;
    const bool applying = m_isApplying;
    m_badgeIcon->setName(applying ? QStringLiteral("autorenew") : QStringLiteral("system_update"));
    m_heading->setText(applying ? QStringLiteral("Applying...") : downloading ? QStringLiteral("Downloading...") : QStringLiteral("Update Available!"));
    m_percent->setVisible(downloading);
    m_bar->setVisible(downloading);
    m_percent->setText(QString::number(m_downloadProgress * 100.0, 'f', 1) + QStringLiteral("% complete"));
    m_bar->setValue(int(m_downloadProgress * 1000.0));
    m_preparingRow->setVisible(applying && !downloading);
    m_ready->setVisible(!downloading && !applying);
    m_ready->setText(QStringLiteral("Velmora v") + m_manifest.version
                     + (m_blockedReason ? QStringLiteral(" is available") : QStringLiteral(" is ready to install")));
    const bool failed = m_errorText.has_value();
    // Once the dialog can be left (nothing installable here, or an attempt
    // failed) the update is no longer required, so it does not say so.
    const bool canLeave = failed || m_blockedReason;
    // Example: after a failure with nothing blocked, failed is true, so Continue shows and the
    // "required" line hides. During a download or installation both stay hidden.
    m_continue->setVisible(canLeave && !downloading && !applying);
    m_required->setVisible(!canLeave && !downloading && !applying);
    m_blockedNote->setVisible(!downloading && !applying && m_blockedReason);
    m_changelogBox->setVisible(!downloading && m_manifest.changelog && !m_manifest.changelog->isEmpty());
    // The stylesheet is rebuilt on each refresh so the box background follows the theme colour
    // current at that moment.
    m_changelogBox->setStyleSheet(QStringLiteral("#update_changelog { border-radius: 12px; background: %1; }")
                                      .arg(ui::Style::cssColor(ui::Style::instance().color(ui::ColorRole::SurfaceContainerHighest))));
    // The banner gets the optional error text as it stands. downloadAndInstall resets that text at
    // each start and sets it on failure.
    m_error->setMessage(m_errorText);
    // The main button depends only on whether a signing key was found at construction. Without
    // one, neither Update Now nor Retry is offered.
    m_button->setVisible(m_canDownload);
    m_button->setText(failed ? QStringLiteral("Retry") : QStringLiteral("Update Now"));
    // "Retry" in the error colour, "Update Now" in the primary one.
    ui::Style::setButtonVariant(m_button, failed ? ui::ButtonVariant::Danger : ui::ButtonVariant::Filled);
    m_button->setIcon(materialIcon(failed ? QStringLiteral("refresh") : QStringLiteral("download"),
                                   ui::Style::instance().color(failed ? ui::ColorRole::OnError : ui::ColorRole::OnPrimary)));
    emit stateChanged();
}

// Clamps the reported fraction into the range 0 to 1; for example, 1.02 shows 100.0% and bar value
// 1000. Only the percent label and the bar are updated here, not the rest of the dialog.
void UpdateDialogWidgetState::setProgress(double fraction)
{
    m_downloadProgress = std::clamp(fraction, 0.0, 1.0);
    m_percent->setText(QString::number(m_downloadProgress * 100.0, 'f', 1) + QStringLiteral("% complete"));
    m_bar->setValue(int(m_downloadProgress * 1000.0));
    emit stateChanged();
}

QString UpdateDialogWidgetState::packagePath() const
{
    // Asks the update service's singleton; this widget keeps no path of its own.
    return UpdateService::instance().packagePath();
}

QCoro::Task<void> UpdateDialogWidgetState::downloadAndInstall()
{
    if (m_isDownloading || m_isApplying)
        co_return;
    // self is checked after the await, so no member is touched if the widget was deleted while the
    // call was suspended.
    QPointer<UpdateDialogWidgetState> self(this);
    m_isDownloading = true;
    // The old error and progress are cleared and the view is redrawn before awaiting, so Retry
    // starts again from 0.0% complete.
    m_errorText.reset();
    m_downloadProgress = 0.0;
    refresh();
    UpdateService::InstallProgress progress;
    // The service reports download fractions through this callback. The applying callback ends the
    // downloading phase and switches the heading and badge.
    progress.downloaded = [this](double fraction) { setProgress(fraction); };
    progress.applying = [this] {
        m_isApplying = true;
        m_isDownloading = false;
        refresh();
    };
    // The project's Error and any standard exception both become text; other exception types are
    // not caught here.
    std::optional<QString> failure;
    try {
        co_await UpdateService::instance().downloadAndInstall(m_manifest, std::move(progress), this);
    } catch (const velmora::Error &e) {
        failure = e.message();
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    // On success the flags are left as they are, so the dialog keeps its last phase on screen.
    if (!self || !failure)
        co_return;
    // Example: a failure message "timeout" shows as "Exception: timeout". Both flags drop, and
    // refresh turns the button, when shown, into a Danger-styled Retry with Continue beside it.
    m_errorText = QStringLiteral("Exception: ") + *failure;
    m_isDownloading = false;
    m_isApplying = false;
    refresh();
}

UpdateDialogWidget::UpdateDialogWidget(UpdateManifest manifest, QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_state = new UpdateDialogWidgetState(std::move(manifest), this);
    layout->addWidget(m_state);
}

UpdateDialogWidget *UpdateDialogWidget::open(QWidget *anchor, const UpdateManifest &manifest)
{
    // The state is built together with the widget, so its blocked reason can be read before the
    // dialog opens.
    auto *dialog = new UpdateDialogWidget(manifest);
    dialogs::ModalOptions options;
    // Required, so it stays, unless it cannot be installed here at all.
    options.barrierDismissible = dialog->state()->cannotInstallReason().has_value();
    dialogs::ModalDialog::open(anchor, dialog, options);
    return dialog;
}

} // namespace velmora::app
