/*
 * Collects a bug report's title, description and screenshots and sends them through
 * SupabaseService. show() opens the frame modally over an anchor, then watches that window's
 * resizes to refit the width. The screenshot strip is rebuilt from m_images, the paths of
 * re-encoded copies in a temporary directory, after each change, each look switch and each change
 * of the submitting state. submitReport validates both fields and locks the dialog through
 * setSubmitting before awaiting the service. On failure it unlocks with a failure snack; on
 * success it closes the dialog and reports on the anchor's page.
 */
#include "app/ui/screens/support/bug_report_dialog.h"

#include "app/services/screenshot_images.h"
#include "app/services/supabase_service.h"
#include "app/ui/screens/support/support_ui.h"
#include "app/ui/widgets/material_icon.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/ui/limited_text_edit.h"
#include "platform/ui/look.h"
#include "platform/ui/breakpoints.h"
#include "platform/ui/busy_button.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"

#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace velmora::app {

using l10n::t;
using l10n::tn;

namespace {

// Lengths in characters: passed to each field block and checked again in submitReport on the
// trimmed text.
constexpr int kTitleMax = 100;
constexpr int kDescriptionMax = 2000;

} // namespace

BugReportDialog::BugReportDialog(QWidget *parent) : dialogs::DialogFrame(parent)
{
    setObjectName(QStringLiteral("bugReportDialog"));
    // A starting width only; show() refits it to the window through fitWidth.
    setFixedWidth(kWideWidth);
    setHeader([] { return materialIcon(QStringLiteral("bug_report"), dialogs::toneColor(dialogs::DialogTone::Normal)); }, t("bug_report.title"));
    m_close = closeButton(t("support_tickets.close"));
    m_close->setObjectName(QStringLiteral("bugReportClose"));

    m_title = new QLineEdit(this);
    m_title->setObjectName(QStringLiteral("bugTitle"));
    m_title->setPlaceholderText(t("bug_report.hint_title"));
    m_titleError = support_ui::errorLine(QStringLiteral("bugTitleError"));
    body()->addWidget(support_ui::fieldBlock(t("bug_report.label_title"), m_title, kTitleMax, m_titleError));

    m_description = new ui::LimitedTextEdit(kDescriptionMax, this);
    m_description->setObjectName(QStringLiteral("bugDescription"));
    m_description->setPlaceholderText(t("bug_report.hint_description"));
    // Four text lines plus 16 pixels of padding.
    m_description->setFixedHeight(m_description->fontMetrics().lineSpacing() * 4 + 16);
    m_descriptionError = support_ui::errorLine(QStringLiteral("bugDescriptionError"));
    body()->addWidget(support_ui::fieldBlock(t("bug_report.label_description"), m_description, kDescriptionMax, m_descriptionError));

    auto *shots = new QWidget(this);
    auto *shotsCol = new QVBoxLayout(shots);
    shotsCol->setContentsMargins(0, 0, 0, 0);
    shotsCol->setSpacing(6);
    auto *shotsHead = new QHBoxLayout;
    shotsHead->addWidget(support_ui::fieldTitle(t("bug_report.label_screenshots")), 1);
    m_counter = new QLabel;
    m_counter->setObjectName(QStringLiteral("screenshotCounter"));
    ui::Style::setTextRole(m_counter, ui::TextRole::BodySmall);
    shotsHead->addWidget(m_counter);
    shotsCol->addLayout(shotsHead);
    auto *strip = new QScrollArea(shots);
    strip->setFrameShape(QFrame::NoFrame);
    strip->setWidgetResizable(true);
    // A fixed height with vertical scrolling off, so the strip only scrolls sideways.
    strip->setFixedHeight(84);
    strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // On the card itself, not on a panel of its own.
    strip->viewport()->setAutoFillBackground(false);
    auto *thumbs = new QWidget(strip);
    thumbs->setObjectName(QStringLiteral("screenshotStrip"));
    m_thumbs = new QHBoxLayout(thumbs);
    m_thumbs->setContentsMargins(0, 0, 0, 0);
    strip->setWidget(thumbs);
    thumbs->setAutoFillBackground(false);   // setWidget turned it on
    shotsCol->addWidget(strip);
    body()->addWidget(shots);

    // As wide as the dialog, 48 high.
    m_submit = new ui::BusyButton(t("bug_report.submit"), this);
    m_submit->setObjectName(QStringLiteral("bugSubmit"));
    m_submit->setFixedHeight(48);
    m_submit->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    addButton(m_submit, ui::ButtonVariant::Filled);
    // The item at index 0 gets no stretch and the submit button gets factor 1, so the button, not
    // that item, takes the row's spare width.
    buttonRow()->setStretch(0, 0);
    buttonRow()->setStretchFactor(m_submit, 1);
    // The dialog is passed as a parameter rather than captured, so it lives in the coroutine frame
    // and does not dangle once the click lambda returns; the Task is not kept.
    connect(m_submit, &QPushButton::clicked, this, [this] {
        [](BugReportDialog *self) -> QCoro::Task<void> {
            auto submitting = self->submitReport();
            co_await submitting;
        }(this);
    });
    // Built and switched alike: the strip of pictures is drawn from the
    // pictures held, in the theme's colours.
    ui::followLook(this, [this] { rebuildImages(); });
}

BugReportDialog::~BugReportDialog() = default;

BugReportDialog *BugReportDialog::show(QWidget *anchor)
{
    auto *content = new BugReportDialog;
    // Kept so submitReport can still show its result on the anchor's window after the dialog has
    // closed.
    content->m_anchor = anchor;
    if (!dialogs::ModalDialog::open(anchor, content, {.barrierDismissible = true}))
        return nullptr;
    // Its width follows the window's.
    content->m_window = content->window();
    content->m_window->installEventFilter(content);
    content->fitWidth();
    return content;
}

void BugReportDialog::fitWidth()
{
    // Before show() has set a window there is nothing to fit.
    if (!m_window)
        return;
    const int room = dialogs::ModalDialog::contentRoom(m_window).width();
    // Narrow windows give the dialog all the room; wider ones cap it at kWideWidth or the room,
    // whichever is smaller.
    setFixedWidth(ui::Breakpoints::isNarrow(m_window->width()) ? room : std::min(kWideWidth, room));
}

bool BugReportDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::Resize)
        fitWidth();
    // Never consumes the event; it only observes.
    return QWidget::eventFilter(watched, event);
}

void BugReportDialog::rebuildImages()
{
    // Each call starts from an empty strip, so tiles, indices and counter always match m_images.
    support_ui::clearLayout(m_thumbs);
    m_counter->setText(QStringLiteral("%1/%2").arg(m_images.size()).arg(kMaxImages));
    for (int i = 0; i < m_images.size(); ++i) {
        auto *thumb = new QLabel;
        thumb->setObjectName(QStringLiteral("screenshot_%1").arg(i));
        thumb->setFixedSize(72, 72);
        // Decoded straight to 72 x 72, so only a small image is read from each file.
        QImageReader reader(m_images[i]);
        reader.setScaledSize(QSize(72, 72));
        const QImage image = reader.read();
        if (!image.isNull()) {
            // Rounded corners.
            QPixmap rounded(thumb->size() * thumb->devicePixelRatioF());
            rounded.setDevicePixelRatio(thumb->devicePixelRatioF());
            rounded.fill(Qt::transparent);
            QPainter painter(&rounded);
            painter.setRenderHint(QPainter::Antialiasing);
            QPainterPath clip;
            clip.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(thumb->size())), 8, 8);
            painter.setClipPath(clip);
            painter.drawImage(QRectF(QPointF(0, 0), QSizeF(thumb->size())), image);
            painter.end();
            thumb->setPixmap(rounded);
        } else {
            auto *broken = new MaterialIcon(QStringLiteral("broken_image"), 28, thumb);
            broken->setColor(ui::themeColor(ui::ColorRole::OnSurfaceVariant));
            // (72 - 28) / 2 = 22 centres the 28-pixel icon.
            broken->move((72 - 28) / 2, (72 - 28) / 2);
        }
        auto *remove = new QToolButton(thumb);
        remove->setObjectName(QStringLiteral("removeScreenshot"));
        // 20 pixels square at x 50, ending at 70, 2 inside the tile's right edge.
        remove->setGeometry(50, 2, 20, 20);
        remove->setIcon(materialIcon(QStringLiteral("close"), Qt::white));
        remove->setStyleSheet(QStringLiteral("background: rgba(0, 0, 0, 160); border-radius: 10px;"));
        remove->setEnabled(!m_isSubmitting);
        // Index i is correct for this build only; each rebuild makes new buttons, and removeImage
        // checks the range.
        connect(remove, &QToolButton::clicked, this, [this, i] { removeImage(i); });
        m_thumbs->addWidget(thumb);
    }
    // The add tile appears only while fewer than kMaxImages pictures are held.
    if (m_images.size() < kMaxImages) {
        auto *add = new QToolButton;
        add->setObjectName(QStringLiteral("addScreenshot"));
        add->setFixedSize(60, 60);
        add->setIconSize(QSize(28, 28));
        add->setIcon(materialIcon(QStringLiteral("add"), ui::themeColor(ui::ColorRole::Primary)));
        // A tile with a dashed edge, so that it reads as a place to add to.
        add->setStyleSheet(QStringLiteral("QToolButton#addScreenshot { border: 2px dashed %1; border-radius: 8px; }").arg(ui::themeColor(ui::ColorRole::Outline).name()));
        add->setEnabled(!m_isSubmitting);
        connect(add, &QToolButton::clicked, this, [this] {
            [](BugReportDialog *self) -> QCoro::Task<void> {
                auto picking = self->pickImages();
                co_await picking;
            }(this);
        });
        m_thumbs->addWidget(add);
    }
    // Keeps the tiles packed to the left.
    m_thumbs->addStretch(1);
}

QCoro::Task<void> BugReportDialog::pickImages()
{
    QPointer<BugReportDialog> self(this);
    auto picking = support_ui::pickFilesOrSay(this, "client_custom.bug_report.error_picking_images", int(ui::SnackKind::Plain),
                                              screenshot_images::pickerNameFilters());
    const std::optional<QStringList> picked = co_await picking;
    // A cancelled picker (no list) or an empty selection ends quietly; the dialog may also have
    // gone while the picker was open.
    if (!self || !picked || picked->isEmpty())
        co_return;
    // Already full when the pick returns: nothing is added and the limit message is shown.
    if (m_images.size() >= kMaxImages) {
        support_ui::snack(this, t("bug_report.error_limit"), int(ui::SnackKind::Plain));
        co_return;
    }
    // Created on first use and owned by the dialog, so the copies stay on disk as long as the
    // dialog exists.
    if (!m_copies)
        m_copies = std::make_unique<QTemporaryDir>();
    // The pictures in the order chosen until seven are held; a file that is
    // no picture is left out and named.
    QStringList refused;
    for (const QString &path : *picked) {
        if (m_images.size() >= kMaxImages)
            break;
        // An unusable directory ends the loop, reporting its error once.
        if (!m_copies->isValid()) {
            refused << m_copies->errorString();
            break;
        }
        try {
            // reencode answers the copy's path; a failing file is recorded and the rest are still
            // tried, so picking three with one bad file adds two and names one.
            m_images << screenshot_images::reencode(path, m_copies->path());
        } catch (const std::exception &e) {
            refused << QString::fromUtf8(e.what());
        }
    }
    // Runs even when nothing was added, refreshing the counter and tiles.
    rebuildImages();
    if (!refused.isEmpty())
        support_ui::snack(this, t("client_custom.bug_report.error_picking_images", {refused.join(QStringLiteral("; "))}), int(ui::SnackKind::Plain));
}

void BugReportDialog::removeImage(int index)
{
    // No removal while sending, and out-of-range indices are ignored.
    if (m_isSubmitting || index < 0 || index >= m_images.size())
        return;
    m_images.removeAt(index);
    rebuildImages();
}

void BugReportDialog::setSubmitting(bool submitting)
{
    // Set first so the rebuild at the end enables or disables the tiles to match.
    m_isSubmitting = submitting;
    // A press outside or Escape would lose the outcome of the report.
    if (auto *dialog = dialogs::ModalDialog::of(this))
        dialog->setBarrierDismissible(!submitting);
    m_close->setEnabled(!submitting);
    m_title->setEnabled(!submitting);
    m_description->setEnabled(!submitting);
    // A small ring in place of the text while the report is sent.
    m_submit->setBusy(submitting);
    rebuildImages();
}

QCoro::Task<void> BugReportDialog::submitReport()
{
    // A second press while a report is being sent is ignored.
    if (m_isSubmitting)
        co_return;
    const QString title = m_title->text().trimmed();
    const QString description = m_description->toPlainText().trimmed();
    // Checked on the trimmed text: blank gives the required message, 101 characters gives the
    // length message.
    m_titleError->setText(title.isEmpty() ? t("bug_report.error_required") : title.size() > kTitleMax ? t("bug_report.error_max_100") : QString());
    m_descriptionError->setText(description.isEmpty()                    ? t("bug_report.error_required")
                                : description.size() > kDescriptionMax ? t("bug_report.error_max_2000")
                                                                         : QString());
    // Both messages are set before returning, so both fields show their errors together.
    if (!m_titleError->text().isEmpty() || !m_descriptionError->text().isEmpty())
        co_return;
    QPointer<BugReportDialog> self(this);
    // Chosen before the await: the anchor if one was given, else this dialog's window.
    QPointer<QWidget> host(m_anchor ? m_anchor.data() : window());
    setSubmitting(true);
    QString failure;
    int notAttached = 0;
    try {
        auto submitting = SupabaseService::instance().submitBugReport(description, m_images, title);
        // A count above zero selects the plural partial-success text.
        notAttached = co_await submitting;
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    // The dialog may have been deleted during the await.
    if (!self)
        co_return;
    if (!failure.isEmpty()) {
        // Unlocked so the user can retry with the fields and pictures kept.
        setSubmitting(false);
        support_ui::snack(this, t("client_custom.bug_report.failed_to_submit", {failure}), int(ui::SnackKind::Failure));
        co_return;
    }
    // Closed first; the message shows over the page below.
    if (auto *dialog = dialogs::ModalDialog::of(this))
        dialog->close();
    // Shown on the host after the dialog is closed; nothing is shown if the host has gone.
    const QString text = notAttached > 0 ? tn("bug_report.success_partial", notAttached) : t("bug_report.success");
    if (host)
        support_ui::snack(host, text, int(ui::SnackKind::Success));
}

} // namespace velmora::app
