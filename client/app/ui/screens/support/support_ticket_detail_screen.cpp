/*
 * Shows one support ticket: a header with status and priority badges, then, by status, either a
 * panel saying chat is closed, or the message list with a read-only notice or a reply box under
 * it. Replies arrive from a one-time load and from a live stream, and both go through setReplies,
 * which sorts them, puts the ticket's opening message first and rebuilds the bubbles. A count of
 * unread staff replies drives a banner whose button marks the ticket as viewed. Files picked with
 * pickFiles upload into m_pendingAttachments and go out with the next sendReply; m_uploads and
 * m_isSending keep the send button busy meanwhile. Each coroutine keeps a QPointer to the screen
 * and stops after any await that finds it gone.
 */
#include "app/ui/screens/support/support_ticket_detail_screen.h"

#include "app/services/support_ticket_reply_service.h"
#include "app/services/support_ticket_service.h"
#include "app/ui/screens/support/support_ui.h"
#include "app/ui/screens/support/zoomable_picture.h"
#include "platform/core/bidi_text.h"
#include "platform/ui/look.h"
#include "platform/ui/limited_text_edit.h"
#include "platform/ui/plain_label.h"
#include "app/ui/widgets/material_icon.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/ui/busy_button.h"
#include "platform/ui/elided_label.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QGridLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace velmora::app {

using l10n::t;
using l10n::tn;

namespace {

// The longest reply in characters: the input refuses more and its counter counts up to it.
constexpr int kMessageMax = 2000;

// A badge of the header: the chip of the list's cards, its text bolder.
QWidget *badge(const QString &icon, const QString &text, const QColor &color, const QString &name)
{
    return support_ui::chip(icon, text, color, name, ui::ColorRole::PageBackground, true, 8);
}

// Sorts oldest first, by created_at. The sort is stable, so rows with equal times, or with no time
// at all, keep the order they came in.
void sortByTime(QList<TicketReplyRecord> &rows)
{
    std::stable_sort(rows.begin(), rows.end(), [](const TicketReplyRecord &a, const TicketReplyRecord &b) {
        const auto &ta = a.created_at;
        const auto &tb = b.created_at;
        if (!ta || !tb)
            return ta.has_value() && !tb.has_value();
        return *ta < *tb;
    });
}

// A thumbnail that opens the preview when pressed.
class ImageTile : public QLabel {
public:
    // Keeps the action to run on a press. The tile itself only shows a picture.
    ImageTile(std::function<void()> onPress, QWidget *parent = nullptr) : QLabel(parent), m_onPress(std::move(onPress)) {}

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // Only a left-button release runs the action; other buttons do nothing.
        if (event->button() == Qt::LeftButton)
            m_onPress();
    }

private:
    std::function<void()> m_onPress;
};

// A message's text: it wraps at the width it really gets. A label placed
// with an alignment is as wide as its size hint but is given the height
// for the column's whole width; answering the height for the narrower of
// the two keeps every line of the text (the last word included).
class MessageText : public QLabel {
public:
    // Plain text, so any markup in a message shows as typed. The 10-pixel margins are part of the
    // width worked out in fittedWidth.
    explicit MessageText(const QString &text) : QLabel(text)
    {
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        setContentsMargins(10, 10, 10, 10);
    }

    // The hint is the fitted width and the height the text needs at that width, so a short message
    // makes a narrow bubble.
    QSize sizeHint() const override
    {
        const int width = fittedWidth();
        return {width, QLabel::heightForWidth(width)};
    }

    // Asked for a width wider than the text needs, it gives the height for the fitted width. Asked
    // for a narrower one, it gives the height at that narrower width.
    int heightForWidth(int width) const override { return QLabel::heightForWidth(std::min(width, fittedWidth())); }

private:
    // As wide as the longest line needs, at most the width allowed.
    int fittedWidth() const
    {
        // Example: a widest line of 100 px with 10 px margins gives 100 + 10 + 10 + 2 = 122,
        // unless maximumWidth is smaller. Lines are measured whole, before any wrapping.
        const QFontMetrics metrics(font());
        int natural = 0;
        for (const QString &line : text().split(QLatin1Char('\n')))
            natural = std::max(natural, metrics.horizontalAdvance(line));
        const QMargins margins = contentsMargins();
        return std::min(natural + margins.left() + margins.right() + 2, maximumWidth());
    }
};

// Loads an image attachment into `label` scaled into `box`; "Failed to
// load" (or `failure`) when it cannot be had. While it loads, a progress ring
// ("imageLoading") stands in the box, showing the fraction loaded once the
// size is known. `onLoaded` hears the picture.
void loadImageInto(QLabel *label, const QString &url, QSize box, const QString &failure,
                   std::function<void(const QPixmap &)> onLoaded = {})
{
    // The ring is a child of the label, centred by a layout set on the label. Later that layout
    // either holds the failure column or is deleted once the picture arrives.
    auto *ring = new ui::ProgressIndicator(32, 3.0, label);
    ring->setObjectName(QStringLiteral("imageLoading"));
    auto *centre = new QVBoxLayout(label);
    centre->setContentsMargins(0, 0, 0, 0);
    centre->addWidget(ring, 0, Qt::AlignCenter);
    // The lambda takes everything as parameters, not captures, so the coroutine frame keeps its
    // own copies after the temporary lambda is gone. The label and ring are QPointers because
    // either may be destroyed while the bytes load.
    [](QPointer<QLabel> label, QPointer<ui::ProgressIndicator> ring, QString url, QSize box, QString failure,
       std::function<void(const QPixmap &)> onLoaded) -> QCoro::Task<void> {
        QByteArray bytes;
        try {
            // Progress is shown only while the ring exists and the total is known; 512 of 2048
            // bytes sets 0.25.
            auto loading = SupportTicketService::instance().loadAttachmentImage(url, [ring](qint64 done, qint64 total) {
                if (ring && total > 0)
                    ring->setValue(double(done) / double(total));
            });
            // Any exception leaves bytes empty, which leads to the failure display below.
            bytes = co_await loading;
        } catch (const std::exception &) {
        }
        // If the label is gone, its child ring went with it and there is nothing left to update.
        if (!label)
            co_return;
        // Deleting a null ring does nothing, so this holds even if the ring went first.
        delete ring.data();
        QPixmap picture;
        // Both an empty download and bytes that do not decode as a picture show the failure.
        if (bytes.isEmpty() || !picture.loadFromData(bytes)) {
            // A broken-image symbol over the failure's text.
            label->setObjectName(label->objectName() + QStringLiteral("_failed"));
            auto *symbol = new MaterialIcon(QStringLiteral("broken_image"), 28, label);
            symbol->setColor(ui::Style::instance().color(ui::ColorRole::OnSurfaceVariant));
            auto *text = support_ui::plainLabel(failure);
            text->setObjectName(QStringLiteral("imageFailure"));
            text->setAlignment(Qt::AlignCenter);
            // Reuses the centring layout installed above, now holding nothing. The stretches on
            // both sides centre the symbol and text vertically in the box.
            auto *column = static_cast<QVBoxLayout *>(label->layout());
            column->addStretch(1);
            column->addWidget(symbol, 0, Qt::AlignHCenter);
            column->addWidget(text, 0, Qt::AlignHCenter);
            column->addStretch(1);
            co_return;
        }
        // The centring layout is removed before showing the picture, so it no longer takes part in
        // the label's layout.
        delete label->layout();
        // With a callback, the caller gets the full decoded picture and the label is left as it
        // is, apart from its removed layout.
        if (onLoaded) {
            onLoaded(picture);
            co_return;
        }
        // Scales to cover the box while keeping the aspect ratio, then crops from the top-left
        // corner. Example: 400x200 into 120x90 scales by 0.45 to 180x90, and the rightmost 60 px
        // are cut.
        label->setPixmap(picture.scaled(box, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation).copy(QRect(QPoint(0, 0), box)));
    }(QPointer<QLabel>(label), QPointer<ui::ProgressIndicator>(ring), url, box, failure, std::move(onLoaded));
}

} // namespace

// m_status is a lowercased copy of the status, used for every status comparison below.
SupportTicketDetailScreen::SupportTicketDetailScreen(SupportTicketRecord ticket, std::function<void()> onBack, QWidget *parent)
    : QWidget(parent), m_ticket(std::move(ticket)), m_status(m_ticket.status.toLower()), m_onBack(std::move(onBack))
{
    setObjectName(QStringLiteral("supportTicketDetail"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    const QString id = m_ticket.id;

    // Header.
    auto *header = new QHBoxLayout;
    auto *back = new QToolButton(this);
    back->setObjectName(QStringLiteral("backButton"));
    ui::followLook(back, [back] { back->setIcon(materialIcon(QStringLiteral("arrow_back"), ui::Style::instance().color(ui::ColorRole::OnSurface))); });
    connect(back, &QToolButton::clicked, this, [this] {
        if (m_onBack)
            m_onBack();
    });
    header->addWidget(back);
    // One status look feeds the header tile, the status badge and the not-available panel.
    const auto status = support_ui::conversationStatus(m_ticket.status);
    // The status symbol in its colour on a tile tinted with it.
    QWidget *tile = support_ui::symbolTile(status.icon, status.color, QStringLiteral("status"), ui::ColorRole::PageBackground, 44, 26);
    header->addWidget(tile, 0, Qt::AlignTop);
    auto *titles = new QVBoxLayout;
    // At most two lines; a longer subject ends with an ellipsis.
    auto *title = new support_ui::ClampedText(QStringLiteral("Ticket #") + support_ui::shortTicketId(id) + QStringLiteral(" - ") + bidi::isolated(m_ticket.subject), 2, this);
    title->setObjectName(QStringLiteral("ticketTitle"));
    ui::Style::setTextRole(title, ui::TextRole::TitleMedium);
    titles->addWidget(title);
    auto *badges = new QHBoxLayout;
    badges->addWidget(badge({}, status.label, status.color, QStringLiteral("statusBadge")));
    const auto priority = support_ui::priorityLook(m_ticket.priority);
    badges->addWidget(badge({}, priority.label, priority.color, QStringLiteral("priorityBadge")));
    // Only "in_progress" tickets get the green Chat Active badge.
    if (m_status == QLatin1String("in_progress"))
        badges->addWidget(badge(QStringLiteral("circle"), QStringLiteral("Chat Active"), QColor(0xFF4CAF50), QStringLiteral("chatActiveBadge")));
    badges->addStretch(1);
    titles->addLayout(badges);
    header->addLayout(titles, 1);
    column->addLayout(header);

    // Three cases: "in_progress" gets the list and a reply box; "resolved" or "closed" get the
    // list read-only; any other status gets only the panel below.
    const bool chat = m_status == QLatin1String("in_progress");
    const bool readOnly = m_status == QLatin1String("resolved") || m_status == QLatin1String("closed");
    if (!chat && !readOnly) {
        auto *panel = new QWidget(this);
        panel->setObjectName(QStringLiteral("chatNotAvailable"));
        auto *col = new QVBoxLayout(panel);
        col->addStretch(1);
        col->addWidget(new MaterialIcon(QStringLiteral("schedule"), 48, panel), 0, Qt::AlignHCenter);
        auto *heading = support_ui::plainLabel(QStringLiteral("Chat Not Available"));
        ui::Style::setTextRole(heading, ui::TextRole::TitleMedium);
        col->addWidget(heading, 0, Qt::AlignHCenter);
        auto *text = support_ui::plainLabel(QStringLiteral("Chat is only available when your ticket is marked as \"In Progress\" by our support team."));
        text->setWordWrap(true);
        text->setAlignment(Qt::AlignCenter);
        col->addWidget(text);
        col->addWidget(badge({}, QStringLiteral("Current Status: ") + status.label, status.color, QStringLiteral("currentStatus")), 0, Qt::AlignHCenter);
        col->addStretch(1);
        column->addWidget(panel, 1);
        // Returning here leaves m_banner, m_scroll, m_messages, m_pendingLayout, m_input and
        // m_send unset. No replies load and no stream starts, and the rebuild methods check these
        // pointers before use.
        return;
    }

    m_banner = new QWidget(this);
    m_banner->setObjectName(QStringLiteral("unreadBanner"));
    column->addWidget(m_banner);
    // Hidden until rebuildBanner finds unread staff replies.
    m_banner->hide();

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("messageList"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget(m_scroll);
    m_messages = new QVBoxLayout(content);
    m_messages->setSpacing(12);
    m_scroll->setWidget(content);
    // The messages stand on the page itself, not on a panel of their own.
    m_scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    column->addWidget(m_scroll, 1);
    // The list keeps to its end while it grows, until the user scrolls.
    QScrollBar *bar = m_scroll->verticalScrollBar();
    // As content grows (new bubbles, loaded pictures) the view jumps to the new bottom, but only
    // while following is on.
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (m_followNewest)
            bar->setValue(maximum);
    });
    // Any scroll-bar action by the user stops following, until the next rebuildMessages turns it
    // back on.
    connect(bar, &QScrollBar::actionTriggered, this, [this] { m_followNewest = false; });

    // A closed ticket shows a lock notice in place of the input, so m_input, m_send and
    // m_pendingLayout stay null.
    if (readOnly) {
        auto *notice = new QWidget(this);
        notice->setObjectName(QStringLiteral("readOnlyNotice"));
        auto *row = new QHBoxLayout(notice);
        row->addWidget(new MaterialIcon(QStringLiteral("lock"), 20, notice));
        auto *text = support_ui::plainLabel(QStringLiteral("This ticket is ") + status.label + QStringLiteral(". You can view the conversation but cannot send new messages."));
        text->setObjectName(QStringLiteral("readOnlyText"));
        text->setWordWrap(true);
        row->addWidget(text, 1);
        column->addWidget(notice);
    } else {
        auto *input = new QWidget(this);
        input->setObjectName(QStringLiteral("replyInput"));
        auto *col = new QVBoxLayout(input);
        auto *bar = new QHBoxLayout;
        auto *add = new QPushButton(QStringLiteral("Add Files"), input);
        ui::followLook(add, [add] { add->setIcon(materialIcon(QStringLiteral("attach_file"), ui::Style::instance().color(ui::ColorRole::Primary))); });
        add->setObjectName(QStringLiteral("addFilesButton"));
        ui::Style::setButtonVariant(add, ui::ButtonVariant::Text);
        // Starts pickFiles without waiting for it; the coroutine wrapper gets the screen as a
        // parameter so it stays in the frame.
        connect(add, &QPushButton::clicked, this, [this] {
            [](SupportTicketDetailScreen *self) -> QCoro::Task<void> {
                auto picking = self->pickFiles();
                co_await picking;
            }(this);
        });
        bar->addWidget(add);
        // Whole MiB by integer division: a limit of 10 * 1024 * 1024 bytes shows 10, and anything
        // under 1 MiB would show 0.
        auto *limit = support_ui::plainLabel(t("support_tickets.size_limit", {QString::number(SupportTicketService::kMaxAttachmentBytes / (1024 * 1024))}));
        bar->addWidget(limit);
        bar->addStretch(1);
        col->addLayout(bar);
        auto *pending = new QWidget(input);
        pending->setObjectName(QStringLiteral("pendingAttachments"));
        // Set only in the reply-box case; rebuildPending and the look callback check it.
        m_pendingLayout = new QVBoxLayout(pending);
        m_pendingLayout->setContentsMargins(0, 0, 0, 0);
        col->addWidget(pending);
        // The field and the send button side by side, the field's counter
        // under the field.
        auto *row = new QGridLayout;
        // Column 0 stretches so the field takes the free width, and the send button stays its own
        // size in column 1.
        row->setVerticalSpacing(2);
        row->setColumnStretch(0, 1);
        // At most kMessageMax characters: input stops at the limit and what
        // is there stays as it is.
        m_input = new ui::LimitedTextEdit(kMessageMax, input);
        m_input->setObjectName(QStringLiteral("messageInput"));
        m_input->setPlaceholderText(QStringLiteral("Type your message..."));
        // Three lines of text plus 16 px; with a 20 px line spacing the field is 76 px tall.
        m_input->setFixedHeight(m_input->fontMetrics().lineSpacing() * 3 + 16);
        row->addWidget(m_input, 0, 0);
        QLabel *counter = support_ui::lengthCounter(m_input, kMessageMax, input);
        counter->setObjectName(QStringLiteral("messageCounter"));
        row->addWidget(counter, 1, 0);
        m_send = new ui::BusyButton(QStringLiteral("Send"), input);
        m_send->setObjectName(QStringLiteral("sendButton"));
        m_send->setBusyText(QStringLiteral("Sending..."));
        ui::Style::setButtonVariant(m_send, ui::ButtonVariant::Filled);
        // Starts sendReply without waiting; sendReply itself ignores presses while sending or
        // uploading.
        connect(m_send, &QPushButton::clicked, this, [this] {
            [](SupportTicketDetailScreen *self) -> QCoro::Task<void> {
                auto sending = self->sendReply();
                co_await sending;
            }(this);
        });
        row->addWidget(m_send, 0, 1, Qt::AlignVCenter);
        col->addLayout(row);
        column->addWidget(input);
    }

    // Built and switched alike: the messages, the files waiting to go and
    // the send button drawn from the page's state.
    ui::followLook(this, [this] {
        // Each rebuild method checks its own pointer, so this holds in the read-only case too.
        rebuildBanner();
        rebuildMessages();
        if (m_pendingLayout)
            rebuildPending();
        if (m_send) {
            // Fixed texts, set again: the relabelling would take "Send" for
            // a translation.
            m_send->setIdleText(QStringLiteral("Send"));
            m_send->setBusyText(QStringLiteral("Sending..."));
            refreshSendButton();
        }
    });
    // Stream updates and the one-time load both go through setReplies. The load and the unread
    // check then run at the same time and each finishes on its own.
    m_stream = SupportTicketReplyService::instance().streamTicketReplies(id, this);
    connect(m_stream, &SupportReplyStream::repliesChanged, this, [this](const QList<TicketReplyRecord> &rows) { setReplies(rows); });
    [](SupportTicketDetailScreen *self) -> QCoro::Task<void> {
        auto loading = self->loadReplies();
        co_await loading;
    }(this);
    [](SupportTicketDetailScreen *self) -> QCoro::Task<void> {
        auto counting = self->checkUnreadCount();
        co_await counting;
    }(this);
}

SupportTicketDetailScreen::~SupportTicketDetailScreen() = default;

// Takes the list by value, so sorting never changes the caller's copy. The opening message is
// added after sorting, so it comes first whatever the times.
void SupportTicketDetailScreen::setReplies(QList<TicketReplyRecord> rows)
{
    sortByTime(rows);
    rows.prepend(TicketReplyRecord::openingMessage(m_ticket));
    m_replies = rows;
    rebuildMessages();
    // Each new set of replies also fetches the unread count again, so the banner keeps up with the
    // stream.
    [](QPointer<SupportTicketDetailScreen> self) -> QCoro::Task<void> {
        // A staff reply that arrives lights the banner as well.
        if (!self)
            co_return;
        auto counting = self->checkUnreadCount();
        co_await counting;
    }(this);
}

// While loading, the list shows a spinner. On failure the spinner goes and whatever m_replies held
// before comes back, with a failure snack; on success the rows go through setReplies.
QCoro::Task<void> SupportTicketDetailScreen::loadReplies()
{
    QPointer<SupportTicketDetailScreen> self(this);
    m_isLoading = true;
    rebuildMessages();
    QString failure;
    QList<TicketReplyRecord> rows;
    try {
        auto loading = SupportTicketReplyService::instance().getTicketReplies(m_ticket.id);
        rows = co_await loading;
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    // The screen may have been closed during the load; it then must not be touched.
    if (!self)
        co_return;
    m_isLoading = false;
    if (!failure.isEmpty()) {
        rebuildMessages();
        support_ui::snack(this, t("support_tickets.error_loading_replies", {failure}), int(ui::SnackKind::Failure));
        co_return;
    }
    setReplies(rows);
}

// Refreshes the banner from the service's count of staff replies not yet viewed on this ticket.
QCoro::Task<void> SupportTicketDetailScreen::checkUnreadCount()
{
    QPointer<SupportTicketDetailScreen> self(this);
    auto counting = SupportTicketService::instance().getUnreadAdminRepliesCount(m_ticket.id);
    const int count = co_await counting;
    if (!self)
        co_return;
    m_unreadCount = count;
    rebuildBanner();
}

// A second press while marking does nothing. The flag also makes the banner's rebuilt button show
// as busy.
QCoro::Task<void> SupportTicketDetailScreen::markTicketAsRead()
{
    if (m_isMarkingRead)
        co_return;
    QPointer<SupportTicketDetailScreen> self(this);
    m_isMarkingRead = true;
    rebuildBanner();
    auto marking = SupportTicketService::instance().markTicketAsViewed(m_ticket.id);
    const bool marked = co_await marking;
    if (!self)
        co_return;
    // The count is fetched again rather than set to zero, so the banner shows what the service now
    // holds. The busy state lasts until that fetch ends.
    auto counting = checkUnreadCount();
    co_await counting;
    if (!self)
        co_return;
    m_isMarkingRead = false;
    rebuildBanner();
    if (marked)
        support_ui::snack(this, t("support_tickets.marked_as_read"), int(ui::SnackKind::Success), 2000);
    else
        support_ui::snack(this, t("support_tickets.error_marking_read", {QStringLiteral("the mark was not stored")}), int(ui::SnackKind::Failure));
}

// Rebuilt from scratch each time, so the button's busy state always comes from m_isMarkingRead.
// With no unread replies the banner is only hidden.
void SupportTicketDetailScreen::rebuildBanner()
{
    if (!m_banner)
        return;
    // Deleting a layout leaves its widgets alive, hence the loop over the direct child widgets.
    delete m_banner->layout();
    for (auto *child : m_banner->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        delete child;
    m_banner->setVisible(m_unreadCount > 0);
    if (m_unreadCount <= 0)
        return;
    m_banner->setStyleSheet(QStringLiteral("QWidget#unreadBanner { background: rgba(33, 150, 243, 30); border-radius: 12px; }"));
    auto *row = new QHBoxLayout(m_banner);
    row->addWidget(new MaterialIcon(QStringLiteral("notifications"), 24, m_banner));
    auto *texts = new QVBoxLayout;
    // The plural form is picked by the count.
    auto *line = support_ui::plainLabel(tn("support_tickets.unread_messages", m_unreadCount));
    line->setObjectName(QStringLiteral("unreadText"));
    texts->addWidget(line);
    texts->addWidget(support_ui::plainLabel(QStringLiteral("Tap \"Mark as Read\" when you've reviewed the messages")));
    row->addLayout(texts, 1);
    auto *button = new ui::BusyButton(QStringLiteral("Mark as Read"), m_banner);
    button->setObjectName(QStringLiteral("markReadButton"));
    button->setBusyText(QStringLiteral("Marking..."));
    ui::Style::setButtonVariant(button, ui::ButtonVariant::Filled);
    button->setBusy(m_isMarkingRead);
    if (!m_isMarkingRead)
        button->setIcon(materialIcon(QStringLiteral("done_all"), ui::themeColor(ui::ColorRole::OnPrimary)));
    connect(button, &QPushButton::clicked, this, [this] {
        [](SupportTicketDetailScreen *self) -> QCoro::Task<void> {
            auto marking = self->markTicketAsRead();
            co_await marking;
        }(this);
    });
    row->addWidget(button);
}

// Used only for the user's own messages: the opening message says "You", and later replies show
// the current user's name.
QString SupportTicketDetailScreen::ownName(const TicketReplyRecord &message) const
{
    if (message.is_original_ticket)
        return QStringLiteral("You");
    return SupportTicketService::instance().currentUserName();
}

// Three states: a spinner while loading, a "no messages" text when the list is empty, otherwise
// one bubble per shown message. The layout is emptied first each time.
void SupportTicketDetailScreen::rebuildMessages()
{
    if (!m_messages)
        return;
    support_ui::clearLayout(m_messages);
    if (m_isLoading) {
        auto *loading = new ui::ProgressIndicator(32, 3.0);
        loading->setObjectName(QStringLiteral("repliesLoading"));
        m_messages->addWidget(loading, 0, Qt::AlignCenter);
        return;
    }
    if (m_replies.isEmpty()) {
        auto *empty = support_ui::plainLabel(QStringLiteral("No messages yet\nStart the conversation below"));
        empty->setObjectName(QStringLiteral("noMessages"));
        empty->setAlignment(Qt::AlignCenter);
        m_messages->addWidget(empty);
        return;
    }
    // Messages that bubble declines, from anyone who is neither staff nor this user, leave no gap.
    for (const TicketReplyRecord &message : m_replies)
        if (QWidget *w = bubble(message))
            m_messages->addWidget(w);
    m_messages->addStretch(1);
    // The newest message shows, also once the new bubbles are laid out and
    // their pictures arrive.
    m_followNewest = true;
    if (m_scroll)
        m_scroll->verticalScrollBar()->setValue(m_scroll->verticalScrollBar()->maximum());
}

// A message is staff when marked admin. It is the user's own when it is the opening message or its
// user_id is the current user's; any other message is skipped. Staff bubbles sit on the right and
// own bubbles on the left.
QWidget *SupportTicketDetailScreen::bubble(const TicketReplyRecord &message)
{
    const bool staff = message.is_admin;
    const bool own = !staff && (message.is_original_ticket || message.user_id == SupportTicketService::instance().currentUserId());
    if (!staff && !own)
        return nullptr;   // someone else who is not staff: not shown
    const QString name = staff ? message.user_name.value_or(QStringLiteral("Velmora Support")) : ownName(message);
    auto *box = new QWidget;
    box->setObjectName((staff ? QStringLiteral("staffMessage_") : QStringLiteral("ownMessage_")) + message.id);
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    // Staff always get the same two letters; the user gets the initials of their own name.
    auto *avatar = support_ui::plainLabel(staff ? QStringLiteral("VS") : support_ui::initials(name));
    avatar->setObjectName(QStringLiteral("avatar"));
    avatar->setAlignment(Qt::AlignCenter);
    avatar->setFixedSize(36, 36);
    // The initials in black or white, whichever reads on the sender's colour
    // (white read 2.5:1 on the green).
    const QColor avatarColor(staff ? 0xFF3B82F6 : 0xFF10B981);
    // textOn picks the text colour that reads on the avatar's background.
    avatar->setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: 18px; font-weight: 700;").arg(avatarColor.name(), ui::textOn(avatarColor).name()));
    auto *col = new QVBoxLayout;
    auto *head = support_ui::plainLabel(name + QStringLiteral("  ·  ") + support_ui::chatTime(message.created_at, support_ui::now()));
    head->setObjectName(QStringLiteral("messageHead"));
    col->addWidget(head, 0, staff ? Qt::AlignRight : Qt::AlignLeft);
    const QString &text = message.message;
    // A message that is empty or only whitespace gets no text bubble; it may still have
    // attachments.
    if (!text.trimmed().isEmpty()) {
        auto *body = new MessageText(support_ui::cleanMessageText(text));
        body->setObjectName(QStringLiteral("messageText"));
        body->setTextInteractionFlags(Qt::TextSelectableByMouse);
        const QColor primary = ui::Style::instance().color(ui::ColorRole::Primary);
        // Staff text sits on the primary colour at alpha 26 of 255, about 10%; the user's text is
        // on solid primary, in the on-primary colour.
        body->setStyleSheet(staff ? QStringLiteral("QLabel { background: %1; border-radius: 12px; }")
                                        .arg(ui::Style::cssColor(QColor(primary.red(), primary.green(), primary.blue(), 26)))
                                  : QStringLiteral("QLabel { background: %1; color: %2; border-radius: 12px; }")
                                        .arg(primary.name(), ui::Style::instance().color(ui::ColorRole::OnPrimary).name()));
        col->addWidget(body, 0, staff ? Qt::AlignRight : Qt::AlignLeft);
    }
    const QStringList &files = message.attached_files;
    // Files attached to the record itself come first.
    if (!files.isEmpty())
        col->addWidget(attachmentBlock(files));
    // File addresses marked inside a message's text make a second block, but never for the opening
    // message. A reply can so show two blocks.
    if (text.contains(QStringLiteral("[FILE_URLS:")) && !message.is_original_ticket) {
        const QStringList marked = support_ui::parseFileUrlsFromMessage(text);
        if (!marked.isEmpty())
            col->addWidget(attachmentBlock(marked));
    }
    // The avatar sits on the outer side: right for staff, left for the user, with the stretch
    // pushing the column inward.
    if (staff) {
        row->addStretch(1);
        row->addLayout(col);
        row->addWidget(avatar, 0, Qt::AlignTop);
    } else {
        row->addWidget(avatar, 0, Qt::AlignTop);
        row->addLayout(col);
        row->addStretch(1);
    }
    return box;
}

QWidget *SupportTicketDetailScreen::attachmentBlock(const QStringList &urls)
{
    auto *block = new QWidget;
    block->setObjectName(QStringLiteral("attachmentBlock"));
    auto *col = new QVBoxLayout(block);
    col->setContentsMargins(0, 4, 0, 0);
    // The heading is the plural form for the number of files; the tiles follow in the order given.
    auto *heading = support_ui::plainLabel(tn("client_custom.support.n_attachments", urls.size()));
    heading->setObjectName(QStringLiteral("attachmentHeading"));
    col->addWidget(heading);
    auto *row = new QHBoxLayout;
    for (const QString &url : urls)
        row->addWidget(attachmentTile(url));
    row->addStretch(1);
    col->addLayout(row);
    return block;
}

QWidget *SupportTicketDetailScreen::attachmentTile(const QString &url)
{
    // Whether a file counts as a picture goes by the name taken from its address, not by its
    // content.
    const QString name = SupportTicketService::fileNameFromUrl(url);
    if (support_ui::isImageFile(name)) {
        // A press opens the preview of this very address.
        auto *tile = new ImageTile([this, url] { showImagePreview(url); });
        tile->setObjectName(QStringLiteral("imageTile"));
        tile->setProperty("url", url);
        tile->setFixedSize(120, 90);
        tile->setAlignment(Qt::AlignCenter);
        tile->setStyleSheet(QStringLiteral("border-radius: 8px; background: rgba(0, 0, 0, 20);"));
        // Pictures come only from the project's own storage, never from an
        // address a message's author chose.
        loadImageInto(tile, url, QSize(120, 90), QStringLiteral("Failed to load"));
        return tile;
    }
    auto *tile = new QWidget;
    tile->setObjectName(QStringLiteral("fileTile"));
    auto *row = new QHBoxLayout(tile);
    const auto [label, color] = support_ui::fileType(name);
    auto *type = support_ui::plainLabel(label);
    type->setFixedSize(32, 32);
    type->setAlignment(Qt::AlignCenter);
    type->setStyleSheet(QStringLiteral("background: %1; color: white; font-weight: 700; border-radius: 4px; font-size: 9px;").arg(color.name()));
    row->addWidget(type);
    // Names over 20 characters are cut: a 25-character name shows its first 20 and "...". The full
    // name is in the tooltip.
    auto *fileName = support_ui::plainLabel(name.size() > 20 ? name.left(20) + QStringLiteral("...") : name);
    fileName->setObjectName(QStringLiteral("fileName"));
    fileName->setToolTip(ui::plainToolTip(name));
    row->addWidget(fileName);
    auto *download = new QToolButton(tile);
    download->setObjectName(QStringLiteral("downloadButton"));
    download->setIcon(materialIcon(QStringLiteral("download"), ui::Style::instance().color(ui::ColorRole::Primary)));
    connect(download, &QToolButton::clicked, this, [this, url] { downloadFile(url); });
    row->addWidget(download);
    return tile;
}

void SupportTicketDetailScreen::downloadFile(const QString &url)
{
    // File tiles and the preview's download button both open attachments through this.
    support_ui::openAttachment(this, url);
}

void SupportTicketDetailScreen::showImagePreview(const QString &url)
{
    // The preview is built as loose content and handed to a modal dialog that a press outside
    // closes.
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("imagePreview"));
    auto *col = new QVBoxLayout(content);
    auto *bar = new QHBoxLayout;
    auto *download = new QToolButton(content);
    download->setObjectName(QStringLiteral("previewDownload"));
    download->setIcon(materialIcon(QStringLiteral("download"), ui::Style::instance().color(ui::ColorRole::Primary)));
    connect(download, &QToolButton::clicked, this, [this, url] { downloadFile(url); });
    bar->addWidget(download);
    bar->addStretch(1);
    auto *close = new QToolButton(content);
    close->setObjectName(QStringLiteral("previewClose"));
    close->setIcon(materialIcon(QStringLiteral("close"), ui::Style::instance().color(ui::ColorRole::OnSurface)));
    connect(close, &QToolButton::clicked, content, [content] {
        if (auto *dialog = dialogs::ModalDialog::of(content))
            dialog->close();
    });
    bar->addWidget(close);
    col->addLayout(bar);
    // A 300 x 300 box holds the ring while loading and the failure; the
    // loaded picture takes its place, fitted and zoomable.
    auto *box = new QLabel(content);
    box->setObjectName(QStringLiteral("previewBox"));
    box->setFixedSize(300, 300);
    col->addWidget(box, 1, Qt::AlignCenter);
    // The dialog may be closed, and its content destroyed, before the picture arrives; the
    // callback then does nothing.
    QPointer<QVBoxLayout> column = col;
    loadImageInto(box, url, box->size(), QStringLiteral("Image not available"), [box, column](const QPixmap &picture) {
        if (!column)
            return;
        auto *zoomable = new ZoomablePicture(picture);
        // The zoomable picture takes the box's place, and clearing the alignment lets it fill the
        // column, not just its size hint.
        column->replaceWidget(box, zoomable);
        column->setAlignment(zoomable, {});
        // Deferred, because this runs inside the loading coroutine, which still holds the box
        // until it returns.
        box->deleteLater();
    });
    dialogs::ModalDialog::open(this, content, {.barrierDismissible = true});
}

// One row per waiting file, rebuilt in full on each change. With nothing waiting the area is
// empty, heading included.
void SupportTicketDetailScreen::rebuildPending()
{
    if (!m_pendingLayout)
        return;
    support_ui::clearLayout(m_pendingLayout);
    if (m_pendingAttachments.isEmpty())
        return;
    m_pendingLayout->addWidget(support_ui::plainLabel(QStringLiteral("Attached Files:")));
    for (const QString &url : m_pendingAttachments) {
        auto *row = new QWidget;
        row->setObjectName(QStringLiteral("pendingAttachment"));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->addWidget(new MaterialIcon(QStringLiteral("attach_file"), 16, row));
        auto *name = new ui::ElidedLabel(SupportTicketService::fileNameFromUrl(url), row);   // cut with an ellipsis when long
        name->setObjectName(QStringLiteral("pendingName"));
        line->addWidget(name, 1);
        auto *remove = new QToolButton(row);
        remove->setObjectName(QStringLiteral("removePending"));
        remove->setIcon(materialIcon(QStringLiteral("close"), ui::Style::instance().color(ui::ColorRole::Error)));
        connect(remove, &QToolButton::clicked, this, [this, url] {
            // removeOne drops only the first matching address, so a file attached twice needs two
            // presses.
            m_pendingAttachments.removeOne(url);
            rebuildPending();
        });
        line->addWidget(remove);
        m_pendingLayout->addWidget(row);
    }
}

// Called whenever m_isSending or m_uploads changes, so the button shows the current state.
void SupportTicketDetailScreen::refreshSendButton()
{
    if (!m_send)
        return;
    // A reply waits for the files still uploading, so none is left behind.
    const bool busy = m_isSending || m_uploads > 0;
    m_send->setBusy(busy);
    // The ring stands in for the icon while busy.
    m_send->setIcon(busy ? QIcon() : materialIcon(QStringLiteral("send"), ui::themeColor(ui::ColorRole::OnPrimary)));
}

QCoro::Task<void> SupportTicketDetailScreen::sendReply()
{
    // Does nothing without a reply box, during a send, or while any upload runs.
    if (!m_input || m_isSending || m_uploads > 0)
        co_return;
    const QString text = m_input->toPlainText().trimmed();
    // Text is trimmed before both the check and the send; only spaces with no files sends nothing.
    if (text.isEmpty() && m_pendingAttachments.isEmpty())
        co_return;
    QPointer<SupportTicketDetailScreen> self(this);
    m_isSending = true;
    refreshSendButton();
    const QString id = m_ticket.id;
    // Files added while the send is in flight are not part of this reply. They are still cleared
    // below on success.
    const QStringList files = m_pendingAttachments;
    QString failure;
    try {
        // With no files the service gets no list at all, not an empty one.
        auto adding = SupportTicketReplyService::instance().addReply(files.isEmpty() ? std::nullopt : std::optional<QStringList>(files), text, id);
        co_await adding;
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self)
        co_return;
    if (failure.isEmpty()) {
        // Only on success are the input and the waiting files cleared; on failure both stay for
        // another try.
        m_input->clear();
        m_pendingAttachments.clear();
        rebuildPending();
        // The reply's own sending marks the ticket viewed; whether that mark is stored is not
        // checked.
        auto marking = SupportTicketService::instance().markTicketAsViewed(id);
        co_await marking;
        if (!self)
            co_return;
        auto loading = loadReplies();
        co_await loading;
        if (!self)
            co_return;
        support_ui::snack(this, t("support_tickets.reply_sent"), int(ui::SnackKind::Success));
    } else {
        support_ui::snack(this, t("support_tickets.error_sending_reply", {failure}), int(ui::SnackKind::Failure));
    }
    // Reached on both success and failure, but not when the screen closed during an await.
    m_isSending = false;
    refreshSendButton();
}

QCoro::Task<void> SupportTicketDetailScreen::pickFiles()
{
    QPointer<SupportTicketDetailScreen> self(this);
    auto picking = support_ui::pickFilesOrSay(this, "support_tickets.error_selecting_files", int(ui::SnackKind::Failure));
    const std::optional<QStringList> paths = co_await picking;
    // A cancelled pick, an empty pick or a closed screen uploads nothing.
    if (!self || !paths || paths->isEmpty())
        co_return;
    ++m_uploads;
    refreshSendButton();
    // Added to what is already pending, never in place of it.
    auto uploading = support_ui::uploadFiles(*paths, true, this, [this](const QString &url) {
        m_pendingAttachments.append(url);
        rebuildPending();
    });
    const int uploaded = co_await uploading;
    if (!self)
        co_return;
    --m_uploads;
    refreshSendButton();
    // Picking 3 files with 2 uploaded gives the success snack in its plural form for 2; only zero
    // uploaded gives the failure snack.
    if (uploaded == 0)
        support_ui::snack(this, t("support_tickets.files_upload_failed"), int(ui::SnackKind::Failure));
    else
        support_ui::snack(this, tn("support_tickets.files_attached", uploaded), int(ui::SnackKind::Success));
}

} // namespace velmora::app
