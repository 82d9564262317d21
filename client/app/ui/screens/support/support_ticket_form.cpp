// The support page's new-ticket form: it lies over the page; files are
// attached by the button or dropped on the attachment area and uploaded at
// once; submitting waits for every upload.

#include "app/ui/screens/support/support_tickets_list_screen.h"

#include "app/services/support_ticket_service.h"
#include "app/ui/screens/support/support_ui.h"
#include "app/ui/widgets/material_icon.h"
#include "platform/dialogs/dialog_frame.h"
#include "platform/l10n/localization.h"
#include "platform/ui/limited_text_edit.h"
#include "platform/ui/busy_button.h"
#include "platform/ui/elided_label.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/look.h"
#include "platform/ui/style.h"

#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace velmora::app {

using l10n::t;
using l10n::tn;

namespace {

// The longest subject and description accepted, in characters: the field blocks show them as
// limits, and submitTicket rejects trimmed text longer than these.
constexpr int kSubjectMax = 100;
constexpr int kDescriptionMax = 2000;

// Translation keys for the category box, taken by position: buildForm pairs entry i with the i-th
// key of SupportTicketService::categoryKeys, so both lists keep the same order and this one has at
// least as many entries.
const char *const kCategoryLabels[] = {"support_tickets.cat_support", "support_tickets.cat_billing",  "support_tickets.cat_dev_issue",
                                       "support_tickets.cat_bug",     "support_tickets.cat_feature",  "support_tickets.cat_performance",
                                       "support_tickets.cat_compatibility"};

// The attachment area's frame: it takes drags of local files and hands their paths to the callback
// given at construction.
class DropArea : public QFrame {
public:
    DropArea(std::function<void(QStringList)> onDrop, QWidget *parent = nullptr) : QFrame(parent), m_onDrop(std::move(onDrop))
    {
        setAcceptDrops(true);
    }

    // Paths of the URLs that name existing regular files on this machine; remote URLs, directories
    // and paths that no longer exist are skipped, and null or URL-less data gives an empty list.
    static QStringList localFiles(const QMimeData *data)
    {
        QStringList paths;
        if (!data || !data->hasUrls())
            return paths;
        for (const QUrl &url : data->urls())
            if (url.isLocalFile() && QFileInfo(url.toLocalFile()).isFile())
                paths << url.toLocalFile();
        return paths;
    }

protected:
    // The drag is accepted only when it carries at least one usable file, so text, links or
    // folders show a refused cursor.
    void dragEnterEvent(QDragEnterEvent *event) override
    {
        if (!localFiles(event->mimeData()).isEmpty())
            event->acceptProposedAction();
    }
    // The check is repeated on drop; with no usable file the event is left unaccepted and the
    // callback is not run.
    void dropEvent(QDropEvent *event) override
    {
        const QStringList paths = localFiles(event->mimeData());
        if (paths.isEmpty())
            return;
        event->acceptProposedAction();
        m_onDrop(paths);
    }

private:
    std::function<void(QStringList)> m_onDrop;
};

// An attachment's name as a link: underlined in the theme's primary colour,
// cut with an ellipsis where it does not fit; a click runs `onClick`.
class LinkName : public ui::ElidedLabel {
public:
    LinkName(const QString &text, std::function<void()> onClick, QWidget *parent) : ui::ElidedLabel(text, parent), m_onClick(std::move(onClick))
    {
        QFont underlined = font();
        underlined.setUnderline(true);
        setFont(underlined);
        ui::Style::setColorRole(this, ui::ColorRole::Primary);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    // Acts on release rather than press, and only if the pointer is still inside the label, so
    // pressing and then dragging off cancels the click.
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            m_onClick();
    }

private:
    std::function<void()> m_onClick;
};

// The darkened cover under the form's panel; presses on it do nothing.

class Scrim : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // Black at alpha 128 of 255 over the whole page, under the panel.
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), QColor(0, 0, 0, 128));
    }
    // Accepting the press keeps it from reaching the list beneath, so the form is left only by its
    // close button or by a successful submit.
    void mousePressEvent(QMouseEvent *event) override { event->accept(); }
};

} // namespace

// The form is built hidden. The cover is a child of the screen and the panel a child of the cover,
// so showing or hiding the cover shows or hides the whole form; setShowNewTicketForm sizes and
// raises it.
void SupportTicketsListScreen::buildForm()
{
    m_overlay = new Scrim(this);
    m_overlay->setObjectName(QStringLiteral("newTicketOverlay"));
    m_overlay->hide();
    m_panel = new QFrame(m_overlay);
    m_panel->setObjectName(QStringLiteral("newTicketPanel"));
    ui::Style::setComponent(m_panel, ui::Component::Dialog);
    auto *panel = new QVBoxLayout(m_panel);
    panel->setContentsMargins(24, 24, 24, 24);
    // The program's dialog frame: its header on the card, the form below.
    auto *frame = new dialogs::DialogFrame(m_panel);
    frame->setHeader([] { return materialIcon(QStringLiteral("add"), dialogs::toneColor(dialogs::DialogTone::Normal)); }, t("support_tickets.create_new"),
                     t("support_tickets.submit_request"));
    QToolButton *close = frame->closeButton(t("support_tickets.close"));
    close->setObjectName(QStringLiteral("closeNewTicket"));
    // Closing only hides the form; what was typed and attached stays until a successful submit
    // clears it.
    connect(frame, &dialogs::DialogFrame::closeRequested, this, [this] { setShowNewTicketForm(false); });
    panel->addWidget(frame);

    // The form scrolls on the panel itself, not on a panel of its own.
    auto *scroll = new QScrollArea(m_panel);
    scroll->setObjectName(QStringLiteral("newTicketScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->viewport()->setAutoFillBackground(false);
    auto *form = new QWidget(scroll);
    form->setObjectName(QStringLiteral("newTicketForm"));
    // A form that grows or shrinks (attachments, error lines) resizes the panel.
    form->installEventFilter(this);
    auto *col = new QVBoxLayout(form);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(dialogs::kBlockSpacing);

    m_subject = new QLineEdit(form);
    m_subject->setObjectName(QStringLiteral("subjectField"));
    m_subject->setPlaceholderText(t("support_tickets.enter_subject"));
    m_subjectError = support_ui::errorLine(QStringLiteral("subjectError"));
    col->addWidget(support_ui::fieldBlock(t("support_tickets.subject"), m_subject, kSubjectMax, m_subjectError));

    auto *categoryBlock = new QWidget(form);
    auto *categoryCol = new QVBoxLayout(categoryBlock);
    categoryCol->setContentsMargins(0, 0, 0, 0);
    categoryCol->setSpacing(6);
    categoryCol->addWidget(support_ui::fieldTitle(t("support_tickets.category")));
    m_category = new QComboBox(form);
    m_category->setObjectName(QStringLiteral("categoryField"));
    const QStringList keys = SupportTicketService::categoryKeys();
    // Each item carries its key as item data, which the slot below copies into m_selectedCategory
    // for submitTicket to send.
    for (int i = 0; i < keys.size(); ++i)
        m_category->addItem(materialIcon(SupportTicketService::getCategoryIcon(keys[i]), SupportTicketService::getCategoryColor(keys[i])),
                            t(kCategoryLabels[i]), keys[i]);
    // This fires only when the index changes, so submitTicket sets the key itself after resetting
    // the box to its first item.
    connect(m_category, &QComboBox::currentIndexChanged, this, [this] { m_selectedCategory = m_category->currentData().toString(); });
    categoryCol->addWidget(m_category);
    col->addWidget(categoryBlock);

    auto *attachBlock = new QWidget(form);
    auto *attachCol = new QVBoxLayout(attachBlock);
    attachCol->setContentsMargins(0, 0, 0, 0);
    attachCol->setSpacing(6);
    attachCol->addWidget(support_ui::fieldTitle(t("support_tickets.attachments_optional")));
    // The coroutine is a capture-free lambda that takes the screen and the paths as parameters.
    // Parameters are stored in the coroutine's frame, while captures would live in the temporary
    // lambda object, which is gone after the first suspension. The returned task is dropped and
    // the upload runs on its own.
    auto *drop = new DropArea([this](QStringList paths) {
        [](SupportTicketsListScreen *self, QStringList paths) -> QCoro::Task<void> {
            auto adding = self->addFiles(paths);
            co_await adding;
        }(this, paths);
    }, attachBlock);
    drop->setObjectName(QStringLiteral("attachmentDropArea"));
    auto *dropCol = new QVBoxLayout(drop);
    dropCol->addWidget(new MaterialIcon(QStringLiteral("cloud_upload"), 32, drop), 0, Qt::AlignHCenter);
    auto *dropText = support_ui::plainLabel(t("support_tickets.drag_drop"));
    dropText->setAlignment(Qt::AlignCenter);
    dropCol->addWidget(dropText);
    // The limit is shown in whole megabytes, rounded down by integer division: a limit of 10485760
    // bytes shows as 10.
    auto *limit = support_ui::plainLabel(t("support_tickets.size_limit", {QString::number(SupportTicketService::kMaxAttachmentBytes / (1024 * 1024))}));
    limit->setObjectName(QStringLiteral("attachmentLimit"));
    limit->setAlignment(Qt::AlignCenter);
    dropCol->addWidget(limit);
    auto *choose = new QPushButton(t("support_tickets.choose_files"), drop);
    choose->setObjectName(QStringLiteral("chooseFilesButton"));
    ui::Style::setButtonVariant(choose, ui::ButtonVariant::Outlined);
    // Same pattern as the drop callback: the screen is passed as a parameter so that it lives in
    // the coroutine frame.
    connect(choose, &QPushButton::clicked, this, [this] {
        [](SupportTicketsListScreen *self) -> QCoro::Task<void> {
            auto picking = self->pickFiles();
            co_await picking;
        }(this);
    });
    dropCol->addWidget(choose, 0, Qt::AlignHCenter);
    attachCol->addWidget(drop);
    auto *attachments = new QWidget(attachBlock);
    attachments->setObjectName(QStringLiteral("formAttachments"));
    m_attachmentsLayout = new QVBoxLayout(attachments);
    m_attachmentsLayout->setContentsMargins(0, 0, 0, 0);
    attachCol->addWidget(attachments);
    col->addWidget(attachBlock);

    m_description = new ui::LimitedTextEdit(kDescriptionMax, form);
    m_description->setObjectName(QStringLiteral("descriptionField"));
    m_description->setPlaceholderText(t("support_tickets.enter_description"));
    // Four lines of the current font plus 16 pixels; the height stays fixed and longer text
    // scrolls inside the field.
    m_description->setFixedHeight(m_description->fontMetrics().lineSpacing() * 4 + 16);
    m_descriptionError = support_ui::errorLine(QStringLiteral("descriptionError"));
    col->addWidget(support_ui::fieldBlock(t("support_tickets.description"), m_description, kDescriptionMax, m_descriptionError));

    m_submit = new ui::BusyButton(QString(), form);
    m_submit->setObjectName(QStringLiteral("submitTicketButton"));
    ui::Style::setButtonVariant(m_submit, ui::ButtonVariant::Filled);
    connect(m_submit, &QPushButton::clicked, this, [this] {
        [](SupportTicketsListScreen *self) -> QCoro::Task<void> {
            auto submitting = self->submitTicket();
            co_await submitting;
        }(this);
    });
    col->addWidget(m_submit);
    // The stretch keeps the fields at the top when the form is shorter than the scroll area.
    col->addStretch(1);
    scroll->setWidget(form);
    form->setAutoFillBackground(false);   // setWidget turned it on
    frame->body()->addWidget(scroll, 1);
    // Built and switched alike: the colours the form takes from the theme
    // (the dashed edge of the drop area, the buttons' icons, the attached
    // files' remove buttons).
    ui::followLook(form, [this, drop, choose] {
        drop->setStyleSheet(QStringLiteral("QFrame#attachmentDropArea { border: 2px dashed %1; border-radius: 12px; }")
                                .arg(ui::themeColor(ui::ColorRole::Outline).name()));
        choose->setIcon(materialIcon(QStringLiteral("attach_file"), ui::Style::instance().color(ui::ColorRole::Primary)));
        m_submit->setIdleText(t("support_tickets.submit"));
        m_submit->setBusyText(t("support_tickets.submitting"));
        // The send icon and the attachment rows are recreated here so that their icons take the
        // new theme colours.
        refreshFormBusy();
        rebuildAttachments();
    });
}

void SupportTicketsListScreen::setShowNewTicketForm(bool show)
{
    m_showNewTicketForm = show;
    m_overlay->setVisible(show);
    if (show) {
        // The cover is fitted here as well as in resizeEvent because the page may have been
        // resized while it was hidden. raise keeps it above an open ticket's detail screen, and
        // resizeEvent(nullptr) then sizes the panel to the form.
        m_overlay->setGeometry(rect());
        m_overlay->raise();
        resizeEvent(nullptr);
    }
}

void SupportTicketsListScreen::resizeEvent(QResizeEvent *)
{
    // Resize events can arrive before buildForm has created the cover. The event argument is never
    // read, which lets other methods call this with nullptr.
    if (!m_overlay)
        return;
    m_overlay->setGeometry(rect());
    // Up to 768 pixels the panel leaves 8 pixels on each side; wider, it is at most 600 wide with
    // at least 16 pixels on each side. A 1000-pixel page gives 600 and a 500-pixel page gives 484.
    const bool narrow = width() <= 768;
    const int w = narrow ? width() - 16 : std::min(600, width() - 32);
    // As high as the form needs at that width, up to the room the page
    // leaves: a tall window shows no empty panel under Submit.
    const int room = narrow ? height() - 16 : std::min(700, height() - 32);
    int h = room;
    if (auto *scroll = m_panel->findChild<QScrollArea *>(QStringLiteral("newTicketScroll")); scroll && scroll->widget()) {
        // The panel less its scroll area, then the whole form in its place.
        QLayout *panel = m_panel->layout();
        const int whole = panel->hasHeightForWidth() ? panel->totalHeightForWidth(w) : panel->totalSizeHint().height();
        const QMargins margins = panel->contentsMargins();
        QWidget *form = scroll->widget();
        const int formWidth = w - margins.left() - margins.right();
        const int formHeight = form->hasHeightForWidth() ? form->heightForWidth(formWidth) : form->sizeHint().height();
        // The panel's full height with the whole form in place of its scroll area, plus 2 pixels,
        // capped by the room. A panel hint of 500, a scroll hint of 300 and a form of 420 need
        // 622: with 700 of room the panel is 622 high, while with 550 it is 550 and the form
        // scrolls.
        h = std::min(room, whole - scroll->sizeHint().height() + formHeight + 2);
    }
    // The panel is centred on both axes.
    m_panel->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
}

void SupportTicketsListScreen::refreshFormBusy()
{
    // Submitting waits for every upload batch: a ticket never leaves without
    // the files the user is still attaching.
    m_submit->setBusy(isBusy());
    // The ring stands in for the icon while busy.
    m_submit->setIcon(isBusy() ? QIcon() : materialIcon(QStringLiteral("send"), ui::themeColor(ui::ColorRole::OnPrimary)));
}

void SupportTicketsListScreen::rebuildAttachments()
{
    // Every row is recreated from m_attachedFileUrls on each call, so that list is the only state
    // the rows reflect.
    support_ui::clearLayout(m_attachmentsLayout);
    for (const QString &url : m_attachedFileUrls) {
        auto *row = new QWidget;
        row->setObjectName(QStringLiteral("formAttachment"));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->addWidget(new MaterialIcon(QStringLiteral("attach_file"), 18, row));
        // The name underlined, cut with an ellipsis when long; a click opens it.
        auto *name = new LinkName(SupportTicketService::fileNameFromUrl(url), [this, url] { support_ui::openAttachment(this, url); }, row);
        name->setObjectName(QStringLiteral("attachmentName"));
        name->setToolTip(t("support_tickets.click_download"));
        line->addWidget(name, 1);
        auto *remove = new QToolButton(row);
        remove->setObjectName(QStringLiteral("removeAttachment"));
        remove->setIcon(materialIcon(QStringLiteral("close"), ui::Style::instance().color(ui::ColorRole::Error)));
        connect(remove, &QToolButton::clicked, this, [this, url] {
            // removeOne drops only the first equal URL, so a file attached twice needs two clicks.
            m_attachedFileUrls.removeOne(url);
            rebuildAttachments();
        });
        line->addWidget(remove);
        m_attachmentsLayout->addWidget(row);
    }
}

QCoro::Task<void> SupportTicketsListScreen::pickFiles()
{
    // The guard covers the screen being destroyed while the file dialog is open; a cancelled or
    // empty choice ends without uploading.
    QPointer<SupportTicketsListScreen> self(this);
    auto picking = support_ui::pickFilesOrSay(this, "support_tickets.error_upload", int(ui::SnackKind::Failure));
    const std::optional<QStringList> paths = co_await picking;
    if (!self || !paths || paths->isEmpty())
        co_return;
    auto adding = addFiles(*paths);
    co_await adding;
}

// Uploads one batch of files, adding each URL to the form as it arrives, and ends with one snack
// for the whole batch.
QCoro::Task<void> SupportTicketsListScreen::addFiles(QStringList paths)
{
    if (paths.isEmpty())
        co_return;
    QPointer<SupportTicketsListScreen> self(this);
    const quint64 form = m_formGeneration;
    // The batch counter goes up before the first await, so a submit pressed during the upload
    // already finds the form busy; it comes down once the upload returns.
    ++m_activeBatches;
    refreshFormBusy();
    auto uploading = support_ui::uploadFiles(paths, false, this, [this, form](const QString &url) {
        if (form != m_formGeneration)
            return;   // the form was submitted meanwhile: not the next ticket's
        m_attachedFileUrls.append(url);
        rebuildAttachments();
    });
    const int uploaded = co_await uploading;
    // If the screen was destroyed meanwhile, nothing of it may be touched, the counter included.
    if (!self)
        co_return;
    --m_activeBatches;
    refreshFormBusy();
    // For a batch of three files, none uploaded gives the failure line; two gives the partial line
    // with 1 as the failed count; all three gives the success line counted by the uploads.
    if (uploaded == 0)
        support_ui::snack(this, t("support_tickets.files_upload_failed"), int(ui::SnackKind::Failure));
    else if (uploaded < paths.size())
        support_ui::snack(this, tn("support_tickets.files_partly_uploaded", uploaded, {QString::number(paths.size() - uploaded)}),
                          int(ui::SnackKind::Failure));
    else
        support_ui::snack(this, tn("support_tickets.files_uploaded", uploaded), int(ui::SnackKind::Success));
}

QCoro::Task<void> SupportTicketsListScreen::submitTicket()
{
    // A form that is already uploading or submitting ignores the press; otherwise both fields are
    // checked and both errors are shown at once before anything is sent.
    if (isBusy())
        co_return;
    const QString subject = m_subject->text().trimmed();
    const QString description = m_description->toPlainText().trimmed();
    // Text that is empty after trimming, or longer than the limit in characters, gets its own
    // message; an empty string clears an earlier error.
    m_subjectError->setText(subject.isEmpty() ? t("support_tickets.subject_required")
                                               : subject.size() > kSubjectMax ? t("support_tickets.subject_max") : QString());
    m_descriptionError->setText(description.isEmpty() ? t("support_tickets.description_required")
                                                       : description.size() > kDescriptionMax ? t("support_tickets.description_max") : QString());
    if (!m_subjectError->text().isEmpty() || !m_descriptionError->text().isEmpty())
        co_return;
    QPointer<SupportTicketsListScreen> self(this);
    m_isSubmitting = true;
    refreshFormBusy();
    QString failure;
    SupportTicketRecord row;
    // Any std::exception from the service becomes the text of the failure snack, and the form
    // keeps its contents for another try.
    try {
        auto submitting = SupportTicketService::instance().submitTicket(m_attachedFileUrls, m_selectedCategory, description, subject);
        row = co_await submitting;
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self)
        co_return;
    m_isSubmitting = false;
    if (!failure.isEmpty()) {
        refreshFormBusy();
        support_ui::snack(this, t("support_tickets.error_submit", {failure}), int(ui::SnackKind::Failure));
        co_return;
    }
    // Raising the generation first turns away URLs from uploads still in flight for the form just
    // sent.
    ++m_formGeneration;
    m_subject->clear();
    m_description->clear();
    m_attachedFileUrls.clear();
    rebuildAttachments();
    // setCurrentIndex does not signal when the index was already 0, so the key is also set
    // directly.
    m_category->setCurrentIndex(0);
    m_selectedCategory = QStringLiteral("support");
    refreshFormBusy();
    support_ui::snack(this, t("support_tickets.submitted_success", {support_ui::shortTicketId(row.id)}),
                      int(ui::SnackKind::Success), 3000);
    // The list is reloaded after the form is hidden, so the new ticket appears among the cards.
    setShowNewTicketForm(false);
    auto loading = loadTickets();
    co_await loading;
}

} // namespace velmora::app
