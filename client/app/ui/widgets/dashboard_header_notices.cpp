// The header's in-app notices: the feed read through the process-wide cache,
// the read marks and the drop-down panel that lists them.

#include "app/ui/widgets/dashboard_header.h"

#include "app/services/supabase_service.h"
#include "app/shell/desktop_links.h"
#include "app/ui/widgets/material_icon.h"
#include "app/ui/widgets/rebuild.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/ui/breakpoints.h"
#include "platform/ui/elided_label.h"
#include "platform/ui/look.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/style.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace velmora::app {

using ui::ColorRole;
using ui::Style;
using ui::themeColor;
using ui::withAlpha;

namespace {

// The drop-down panel: a barrier of black at 20 % over the window, the card
// anchored to the window's top-right corner.
class NoticePanel : public QWidget {
public:
    // The panel is a child of the whole window, not of the header, and covers it. It watches both
    // the window and its card: a window resize refits the barrier, and a layout request from the
    // card re-places the card.
    NoticePanel(QWidget *window, bool mobile) : QWidget(window), m_mobile(mobile)
    {
        setObjectName(QStringLiteral("notificationsPanel"));
        setGeometry(window->rect());
        window->installEventFilter(this);
        card = new QWidget(this);
        card->setObjectName(QStringLiteral("notificationsCard"));
        card->setAttribute(Qt::WA_StyledBackground);
        Style::setComponent(card, ui::Component::Card);
        // Entries drawn anew while the panel is open show a turn later: the
        // card takes their height then.
        card->installEventFilter(this);
        place();
    }
    // On a desktop at 1000 x 600 with a card hint of 700, the card gets x 660, y 85, width 320 and
    // height 480, because the hint is clamped to 120..480. If the window were 500 tall, the height
    // would be limited to 500 - 85 - 12 = 403. On a narrow window 400 wide, the card gets x 12, y
    // 70 and width 376, which is never below 200.
    void place()
    {
        const int w = m_mobile ? width() - 24 : 320;
        const int x = m_mobile ? 12 : width() - 20 - 320;
        const int y = m_mobile ? 70 : 85;
        const int h = qMin(480, qMax(120, card->sizeHint().height()));
        card->setGeometry(x, y, qMax(200, w), qMin(h, qMax(120, height() - y - 12)));
    }
    QWidget *card = nullptr;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        // Alpha 51 of 255 is the 20 % black barrier.
        p.fillRect(rect(), QColor(0, 0, 0, 51));
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        // A press outside the card closes the panel, and deletion waits for a later turn of the
        // event loop. A press inside the card that reaches the panel does nothing. m_panel is a
        // QPointer and goes null once the panel is deleted.
        if (!card->geometry().contains(event->position().toPoint()))
            QTimer::singleShot(0, this, [this] { deleteLater(); });
    }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == parent() && event->type() == QEvent::Resize) {
            setGeometry(parentWidget()->rect());
            place();
        }
        if (watched == card && event->type() == QEvent::LayoutRequest)
            place();
        // Returns false so the window and the card still handle every event they receive.
        return false;
    }

private:
    bool m_mobile;
};

} // namespace

// ---------------------------------------------------------------- feed

void DashboardHeader::startFeed()
{
    // Serves every header from the process-wide cache. A list already loaded applies at once.
    // Otherwise at most one header claims the load by setting loadScheduled, and its showEvent
    // starts the load later.
    auto &feed = InAppNotificationService::instance();
    auto &cache = feed.cache;
    const auto userId = InAppNotificationService::signedInUserId();
    // A cache filled for another signed-in user is cleared before anything in it is used.
    if (cache.loaded && cache.cachedUserId != userId)
        feed.clearCache();
    if (cache.loaded && cache.cachedList) {
        applyFeed(*cache.cachedList, cache.cachedUnreadCount);
        return;
    }
    // Nothing is claimed if another header is reading or has scheduled the read, or if the cache
    // counts as loaded without a list.
    if (cache.loaded || cache.loadInFlight || cache.loadScheduled)
        return;
    cache.loadScheduled = true;
    m_loadPending = true;
}

void DashboardHeader::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Only the header that claimed the load queues it, and it does so once: m_loadQueued stays set
    // afterwards.
    if (!m_loadPending || m_loadQueued)
        return;
    m_loadQueued = true;
    // After the first frame.
    QTimer::singleShot(0, this, [this] {
        // Both the claim and the schedule are released before the checks. If the header is hidden
        // by then, or a read has started, no load starts, and the next header's startFeed may
        // schedule one.
        m_loadPending = false;
        auto &cache = InAppNotificationService::instance().cache;
        cache.loadScheduled = false;
        if (isVisible() && !cache.loadInFlight && !cache.loaded) {
            // The task runs without being awaited; readFeed resets loadInFlight itself when it
            // ends.
            auto load = loadNotifications();
            Q_UNUSED(load);
        }
    });
}

void DashboardHeader::applyFeed(const QList<InAppNotificationRecord> &list, int count)
{
    // The header keeps its own copy of the list and the count. notificationsChanged tells
    // listeners to read them again.
    m_notificationList = list;
    m_unreadCount = count;
    m_bell->setCount(count);
    emit notificationsChanged();
}

QCoro::Task<void> DashboardHeader::loadNotifications()
{
    auto &feed = InAppNotificationService::instance();
    // Used only for the first load, so it does nothing while a read runs or once the cache is
    // loaded.
    if (feed.cache.loadInFlight || feed.cache.loaded)
        co_return;
    auto reading = readFeed();
    co_await reading;
}

QCoro::Task<void> DashboardHeader::reloadNotifications()
{
    // A read already under way brings the feed as fresh.
    if (InAppNotificationService::instance().cache.loadInFlight)
        co_return;
    auto reading = readFeed();
    co_await reading;
}

QCoro::Task<void> DashboardHeader::readFeed()
{
    auto &feed = InAppNotificationService::instance();
    QPointer<DashboardHeader> self(this);
    // The flag is set before the request, so loadNotifications, reloadNotifications and startFeed
    // do not start a second read meanwhile. The user id is taken before the request, so the answer
    // can be matched against whoever is signed in when it arrives.
    feed.cache.loadInFlight = true;
    const auto userId = InAppNotificationService::signedInUserId();
    try {
        auto fetch = feed.fetchNotifications();
        InAppNotificationsSummary summary = co_await fetch;
        // Another user signed in meanwhile: the answer is not theirs.
        if (self && InAppNotificationService::signedInUserId() == userId) {
            // Local read marks belong to the cached user, so they are dropped when the answer is
            // for a different user than the cached one.
            if (feed.cache.cachedUserId != userId)
                feed.cache.readHere.clear();
            // The ids that markAsRead recorded in readHere are passed in with the fresh summary
            // before it is stored.
            InAppNotificationService::keepLocalReadMarks(summary, feed.cache.readHere);
            feed.cache.cachedList = summary.notifications;
            feed.cache.cachedUnreadCount = summary.unreadCount;
            feed.cache.cachedUserId = userId;
            // The cache holds list, count and user together, and loaded is set once all three are
            // stored.
            feed.cache.loaded = true;
            self->applyFeed(summary.notifications, summary.unreadCount);
            // An open panel shows what was just read.
            if (self->m_panel)
                self->rebuildPanel();
        }
    } catch (...) {
        // The feed stays as it was (not loaded: the next header loads again).
    }
    // Reset on success, on failure, when the header is gone and when the user changed. In those
    // last cases loaded stays as it was.
    feed.cache.loadInFlight = false;
}

// Marks the entry locally first, so the bell, the list and the cache change at once. The server
// request follows and is sent even when no local change was made; a failed request leaves the
// local mark in place.
QCoro::Task<void> DashboardHeader::markAsRead(QString id)
{
    QPointer<DashboardHeader> self(this);
    try {
        auto &cache = InAppNotificationService::instance().cache;
        int position = -1;
        // Linear search by id. An unknown id leaves position at -1 and changes nothing here.
        for (int i = 0; i < m_notificationList.size(); ++i)
            if (m_notificationList[i].id == id) {
                position = i;
                break;
            }
        // An entry that is already read is not counted down a second time.
        if (position >= 0 && !m_notificationList[position].is_read) {
            InAppNotificationRecord updated = m_notificationList[position];
            updated.is_read = true;
            m_notificationList[position] = updated;
            // The count never goes below zero.
            if (m_unreadCount > 0)
                --m_unreadCount;
            // The id is remembered in readHere so that the next read of the feed can keep this
            // mark.
            cache.readHere.insert(id);
            // The cached list is updated at the same position, and the bounds check covers a
            // cached list shorter than the header's.
            if (cache.cachedList && position < cache.cachedList->size()) {
                (*cache.cachedList)[position] = updated;
                cache.cachedUnreadCount = m_unreadCount;
            }
            m_bell->setCount(m_unreadCount);
            emit notificationsChanged();
        }
        auto request = InAppNotificationService::instance().markNotificationRead(id);
        co_await request;
    } catch (...) {
        // The local mark stays.
    }
}

// Maps a notice's type name to a Material glyph name. For example, "success" gives "check_circle",
// and an unknown or empty name gives "notifications".
QString DashboardHeader::getIconData(const QString &name)
{
    static const QHash<QString, QString> glyphs = {
        {"notifications", "notifications"}, {"info", "info"},
        {"warning", "warning"},             {"error", "error"},
        {"success", "check_circle"},        {"update", "system_update"},
        {"announcement", "campaign"},       {"maintenance", "build"},
        {"security", "security"},           {"feature", "star"},
        {"gift", "card_giftcard"},          {"event", "event"},
    };
    return glyphs.value(name, QStringLiteral("notifications"));
}

QString DashboardHeader::formatNotificationTime(const std::optional<QDateTime> &when, const QDateTime &now)
{
    // No time or an invalid one gives an empty string.
    if (!when || !when->isValid())
        return {};
    // The converted local time is the one whose date and year are shown and compared below.
    const QDateTime moment = when->toLocalTime();
    // For example, 90 s gives minutes 1, so "1m ago". 5400 s gives 90 minutes but hours 1, so "1h
    // ago". 10 days gives a date such as "Mar 5". A time in the future gives negative seconds, so
    // minutes is below 1 and the result is "Just now".
    const qint64 seconds = moment.secsTo(now);
    const qint64 minutes = seconds / 60;
    const qint64 hours = seconds / 3600;
    const qint64 days = seconds / 86400;
    if (minutes < 1)
        return QStringLiteral("Just now");
    if (minutes < 60)
        return QStringLiteral("%1m ago").arg(minutes);
    if (hours < 24)
        return QStringLiteral("%1h ago").arg(hours);
    if (days < 7)
        return QStringLiteral("%1d ago").arg(days);
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // month() runs from 1 to 12, so subtracting 1 indexes the twelve names.
    QString out = QStringLiteral("%1 %2").arg(QLatin1String(months[moment.date().month() - 1])).arg(moment.date().day());
    // The year is added only when it differs from the current year.
    if (moment.date().year() != now.date().year())
        out += QStringLiteral(", %1").arg(moment.date().year());
    return out;
}

DashboardHeader::~DashboardHeader()
{
    // The panel lives on the window and would outlast the header, so it is closed here.
    closeNotificationsPanel();
    // A load this header scheduled but never started (it was never shown,
    // or went before its first frame) is no longer scheduled: the next
    // header loads.
    if (m_loadPending)
        InAppNotificationService::instance().cache.loadScheduled = false;
}

// With no panel open, this only clears the pointer.
void DashboardHeader::closeNotificationsPanel()
{
    // The panel is hidden at once, while the deletion itself waits for the event loop.
    if (m_panel) {
        m_panel->hide();
        m_panel->deleteLater();
    }
    m_panel = nullptr;
}

// Replaces any open panel with a new one. The new panel first shows the list the header already
// has, and then a fresh read runs; readFeed redraws the panel if it is still open when the answer
// comes.
void DashboardHeader::showNotificationsDialog()
{
    closeNotificationsPanel();
    // The window is the parent, so the barrier covers the whole window rather than the header.
    auto *panel = new NoticePanel(window(), m_mobile);
    m_panel = panel;
    m_panelContent = nullptr;
    rebuildPanel();
    panel->show();
    panel->raise();
    // Notices posted since the feed was read show once it is read again.
    auto reading = reloadNotifications();
    Q_UNUSED(reading);
}

void DashboardHeader::rebuildPanel()
{
    auto *panel = static_cast<NoticePanel *>(m_panel.data());
    // With the panel closed there is nothing to draw.
    if (!panel)
        return;
    const QList<InAppNotificationRecord> list = m_notificationList;   // a copy, taken at each drawing
    const int unread = m_unreadCount;
    // The old content goes before the new content is built on the same card.
    discardContent(panel->card);
    auto *column = new QVBoxLayout(panel->card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *head = new QWidget(panel->card);
    auto *headRow = new QHBoxLayout(head);
    headRow->setContentsMargins(16, 10, 8, 10);
    headRow->addWidget(new ui::PlainLabel(QStringLiteral("Notifications"), ui::TextRole::TitleMedium, head));
    // The count pill appears only when at least one notice is unread.
    if (unread >= 1) {
        auto *pill = new QLabel(QString::number(unread), head);
        pill->setObjectName(QStringLiteral("unreadPill"));
        pill->setTextFormat(Qt::PlainText);
        // The pill's colours are set in the followLook callback and taken from the current theme
        // there.
        ui::followLook(pill, [pill] {
            pill->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 9px; padding: 1px 7px; font-size: 11px; font-weight: 600; }")
                                    .arg(Style::cssColor(themeColor(ColorRole::Error)), Style::cssColor(themeColor(ColorRole::OnError))));
        });
        headRow->addWidget(pill);
    }
    headRow->addStretch(1);
    auto *close = toolButton(QStringLiteral("close"), QString(), head);
    close->setObjectName(QStringLiteral("closeNotifications"));
    ui::followLook(close, [close] { close->setIcon(materialIcon(QStringLiteral("close"), themeColor(ColorRole::OnSurface))); });
    connect(close, &QToolButton::clicked, this, &DashboardHeader::closeNotificationsPanel);
    headRow->addWidget(close);
    column->addWidget(head);
    auto *line = new QWidget(panel->card);
    line->setFixedHeight(1);
    line->setAttribute(Qt::WA_StyledBackground);
    Style::setSurfaceRole(line, ColorRole::OutlineVariant);
    column->addWidget(line);

    // An empty list shows a placeholder instead of a scroll area.
    if (list.isEmpty()) {
        auto *empty = new QWidget(panel->card);
        empty->setObjectName(QStringLiteral("noNotifications"));
        auto *l = new QVBoxLayout(empty);
        l->setContentsMargins(16, 32, 16, 32);
        auto *icon = new MaterialIcon(QStringLiteral("notifications_off"), 40, empty);
        ui::followLook(icon, [icon] { icon->setColor(withAlpha(themeColor(ColorRole::OnSurface), 0.4)); });
        l->addWidget(icon, 0, Qt::AlignHCenter);
        auto *text = new ui::PlainLabel(QStringLiteral("No notifications"), ui::TextRole::BodyMedium, empty);
        Style::setColorRole(text, ColorRole::OnSurfaceVariant);
        text->setAlignment(Qt::AlignHCenter);
        l->addWidget(text);
        column->addWidget(empty);
    } else {
        auto *scroll = new QScrollArea(panel->card);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setObjectName(QStringLiteral("notificationsList"));
        // The list lies on the card: a filled viewport would square the
        // card's rounded bottom corners off.
        scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
        auto *entries = new QWidget(scroll);
        auto *l = new QVBoxLayout(entries);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(0);
        const QDateTime now = QDateTime::currentDateTime();
        for (int i = 0; i < list.size(); ++i) {
            const InAppNotificationRecord &entry = list[i];
            const bool read = entry.is_read;
            auto *item = new QPushButton(entries);
            // Entries are named by their index in the copy, so names change when the list changes.
            item->setObjectName(QStringLiteral("notification_%1").arg(i));
            item->setFlat(true);
            item->setProperty("isRead", read);
            // Read entries get the arrow cursor and, below, no click handler.
            item->setCursor(read ? Qt::ArrowCursor : Qt::PointingHandCursor);
            item->setStyleSheet(QStringLiteral("QPushButton { text-align: left; border: none; border-radius: 0; padding: 0; }"));
            auto *itemRow = new QHBoxLayout(item);
            itemRow->setContentsMargins(14, 10, 14, 10);
            itemRow->setSpacing(12);
            auto *tile = new QLabel(item);
            tile->setFixedSize(36, 36);
            auto *glyph = new MaterialIcon(getIconData(entry.icon), 20, tile);
            glyph->move(8, 8);
            itemRow->addWidget(tile, 0, Qt::AlignTop);
            auto *texts = new QVBoxLayout;
            texts->setSpacing(2);
            auto *titleRow = new QHBoxLayout;
            auto *title = new ui::PlainLabel(entry.title, ui::TextRole::TitleSmall, item);
            title->setObjectName(QStringLiteral("notificationTitle"));
            // Unread titles are demi-bold and get the coloured dot.
            ui::Style::setTextWeight(title, read ? QFont::Normal : QFont::DemiBold);
            title->setWordWrap(true);
            titleRow->addWidget(title, 1);
            QLabel *dot = nullptr;
            if (!read) {
                dot = new QLabel(item);
                dot->setFixedSize(8, 8);
                titleRow->addWidget(dot, 0, Qt::AlignVCenter);
            }
            // The notice's own colour, else the theme's primary one.
            ui::followLook(item, [tile, glyph, dot, own = entry.color] {
                const QColor color = own.value_or(themeColor(ColorRole::Primary));
                // The tile takes the colour at 10 % alpha, while the glyph and the dot take it at
                // full strength.
                tile->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 8px; }").arg(Style::cssColor(withAlpha(color, 0.1))));
                glyph->setColor(color);
                if (dot)
                    dot->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 4px; }").arg(Style::cssColor(color)));
            });
            texts->addLayout(titleRow);
            auto *message = new ui::PlainLabel(entry.message, ui::TextRole::BodySmall, item);
            message->setObjectName(QStringLiteral("notificationMessage"));
            message->setWordWrap(true);
            // The message is cut to two lines plus 2 pixels; a line spacing of 16 gives 34.
            message->setMaximumHeight(message->fontMetrics().lineSpacing() * 2 + 2);
            Style::setColorRole(message, ColorRole::OnSurfaceVariant);
            texts->addWidget(message);
            auto *when = new ui::PlainLabel(formatNotificationTime(entry.created_at, now), ui::TextRole::LabelSmall, item);
            Style::setColorRole(when, ColorRole::OnSurfaceVariant);
            texts->addWidget(when);
            itemRow->addLayout(texts, 1);
            // A button does not size itself by its layout: take the row's
            // height at the card's width (wrapped lines counted there).
            const int cardWidth = panel->card->width();
            // The fallback is used when the row has no height-for-width or the card has no width
            // yet.
            item->setMinimumHeight(itemRow->hasHeightForWidth() && cardWidth > 0 ? itemRow->totalHeightForWidth(cardWidth)
                                                                                 : itemRow->sizeHint().height());
            const QString id = entry.id;
            if (!read) {
                connect(item, &QPushButton::clicked, this, [this, id] {
                    // The panel open at click time is recorded, and after marking, only that same
                    // panel is redrawn. A panel closed or replaced in between is left alone.
                    QPointer<QWidget> panelNow = m_panel;
                    // The coroutine lambda captures nothing and takes its values as parameters,
                    // which live in the coroutine frame. Captures would live in the lambda object,
                    // which is gone once the slot returns.
                    auto run = [](QPointer<DashboardHeader> self, QString id, QPointer<QWidget> panel) -> QCoro::Task<void> {
                        // The header is alive here because the slot runs on it, before the first
                        // suspension.
                        auto mark = self->markAsRead(id);
                        co_await mark;
                        if (self && panel && self->m_panel == panel)
                            self->rebuildPanel();
                    };
                    auto task = run(QPointer<DashboardHeader>(this), id, panelNow);
                    Q_UNUSED(task);
                });
            }
            l->addWidget(item);
            // A separator goes between entries but not after the last one.
            if (i + 1 < list.size()) {
                auto *sep = new QWidget(entries);
                sep->setFixedHeight(1);
                sep->setAttribute(Qt::WA_StyledBackground);
                Style::setSurfaceRole(sep, ColorRole::OutlineVariant);
                l->addWidget(sep);
            }
        }
        l->addStretch(1);
        scroll->setWidget(entries);
        // As tall as the entries up to 400, scrolling past that; never a
        // blank stretch under the last entry.
        const int listWidth = panel->card->width();
        const int entriesHeight = l->hasHeightForWidth() && listWidth > 0 ? l->totalHeightForWidth(listWidth) : entries->sizeHint().height();
        // Entries 250 tall give a minimum and maximum of 250. Entries 900 tall give a minimum of
        // 400 and a maximum of 900, so the list scrolls.
        scroll->setMinimumHeight(qMin(400, entriesHeight));
        scroll->setMaximumHeight(qMax(qMin(400, entriesHeight), entriesHeight));
        column->addWidget(scroll, 1);
    }
    // The card is placed after its content is built, so it takes the new content's height.
    panel->place();
}

} // namespace velmora::app
