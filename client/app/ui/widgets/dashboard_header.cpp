#include "app/ui/widgets/dashboard_header.h"

#include "app/services/supabase_service.h"
#include "app/shell/desktop_links.h"
#include "app/ui/widgets/material_icon.h"
#include "app/ui/widgets/rebuild.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/ui/breakpoints.h"
#include "platform/ui/elided_label.h"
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

using l10n::t;
using ui::ColorRole;
using ui::Style;
using ui::darkTheme;
using ui::themeColor;
using ui::withAlpha;

namespace {

const QColor kBadgeRed(0xF4, 0x43, 0x36);

// The drop-down panel: a barrier of black at 20 % over the window, the card
// anchored to the window's top-right corner.
class NoticePanel : public QWidget {
public:
    NoticePanel(QWidget *window, bool mobile) : QWidget(window), m_mobile(mobile)
    {
        setObjectName(QStringLiteral("notificationsPanel"));
        setGeometry(window->rect());
        window->installEventFilter(this);
        card = new QWidget(this);
        card->setObjectName(QStringLiteral("notificationsCard"));
        card->setAttribute(Qt::WA_StyledBackground);
        Style::setComponent(card, ui::Component::Card);
        place();
    }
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
        p.fillRect(rect(), QColor(0, 0, 0, 51));
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        if (!card->geometry().contains(event->position().toPoint()))
            QTimer::singleShot(0, this, [this] { deleteLater(); });
    }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == parent() && event->type() == QEvent::Resize) {
            setGeometry(parentWidget()->rect());
            place();
        }
        return false;
    }

private:
    bool m_mobile;
};

QToolButton *toolButton(const QString &icon, const QString &tooltip, QWidget *parent)
{
    auto *b = new QToolButton(parent);
    b->setIcon(materialIcon(icon, themeColor(ColorRole::OnSurface)));
    b->setIconSize(QSize(24, 24));
    b->setToolTip(tooltip);
    b->setAutoRaise(true);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

} // namespace

// ---------------------------------------------------------------- bell

NotificationBell::NotificationBell(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("notificationBell"));
    setCursor(Qt::PointingHandCursor);
    setFixedSize(44, 44);
}

QString NotificationBell::badgeText(int count)
{
    if (count <= 0)
        return {};
    return count >= 100 ? QStringLiteral("99+") : QString::number(count);
}

void NotificationBell::setCount(int count)
{
    m_count = count;
    setAccessibleDescription(badgeText(count));
    update();
}

void NotificationBell::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintMaterialIcon(p, QRectF(10, 10, 24, 24), QStringLiteral("notifications_none"), themeColor(ColorRole::OnSurface));
    const QString badge = badgeText(m_count);
    if (badge.isEmpty())
        return;
    QFont f = font();
    f.setPixelSize(10);
    f.setBold(true);
    const int w = qMax(18, QFontMetrics(f).horizontalAdvance(badge) + 8);
    const QRectF box(width() - w - 1, 2, w, 18);
    p.setPen(Qt::NoPen);
    p.setBrush(kBadgeRed);
    p.drawRoundedRect(box, 9, 9);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(box, Qt::AlignCenter, badge);
}

void NotificationBell::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}

// ---------------------------------------------------------------- header

DashboardHeader::DashboardHeader(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("dashboardHeader"));
    setAttribute(Qt::WA_StyledBackground);
    Style::setSurfaceRole(this, ColorRole::Surface);
    m_mobile = ui::BreakpointScope::isNarrow(this);
    loadUserData();

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 0, 24, 1);
    row->setSpacing(12);
    m_menu = toolButton(QStringLiteral("menu"), QStringLiteral("Open menu"), this);
    m_menu->setObjectName(QStringLiteral("headerMenuButton"));
    connect(m_menu, &QToolButton::clicked, this, &DashboardHeader::menuRequested);
    row->addWidget(m_menu);
    row->addStretch(1);

    m_guide = new QToolButton(this);
    m_guide->setObjectName(QStringLiteral("howToUseButton"));
    m_guide->setToolTip(QStringLiteral("How to use Velmora"));
    m_guide->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_guide->setAutoRaise(true);
    m_guide->setCursor(Qt::PointingHandCursor);
    connect(m_guide, &QToolButton::clicked, this, &DashboardHeader::showHowToUseDialog);
    row->addWidget(m_guide);

    m_bell = new NotificationBell(this);
    connect(m_bell, &NotificationBell::clicked, this, &DashboardHeader::showNotificationsDialog);
    row->addWidget(m_bell);

    m_avatar = new QLabel(this);
    m_avatar->setObjectName(QStringLiteral("userAvatar"));
    m_avatar->setTextFormat(Qt::PlainText);
    m_avatar->setAlignment(Qt::AlignCenter);
    m_avatar->setFixedSize(36, 36);
    row->addWidget(m_avatar);
    m_name = new ui::ElidedLabel(QString(), ui::TextRole::LabelLarge, this);
    m_name->setObjectName(QStringLiteral("userName"));
    m_name->setMaximumWidth(220);
    row->addWidget(m_name);

    connect(&Style::instance(), &Style::themeChanged, this, &DashboardHeader::rebuild);
    connect(&l10n::Localization::instance(), &l10n::Localization::retranslated, this, &DashboardHeader::rebuild);
    // A saved profile (the completion dialog writes the names into the
    // user's metadata) shows at once, not after the next start.
    try {
        m_userSubscription = SupabaseService::instance().listenSessionState(this, [this](const SessionState &state) {
            if (!state.hasSession() || state.event != SessionEvent::userUpdated)
                return;
            loadUserData();
            rebuild();
        });
    } catch (...) {
        // No session service: the names stay as read above.
    }
    rebuild();
    startFeed();
}

void DashboardHeader::setMobile(bool mobile)
{
    m_mobile = mobile;
    rebuild();
}

void DashboardHeader::rebuild()
{
    setFixedHeight(m_mobile ? 64 : 80);
    m_menu->setVisible(m_mobile);
    m_menu->setIcon(materialIcon(QStringLiteral("menu"), themeColor(ColorRole::OnSurface)));
    m_guide->setIcon(materialIcon(QStringLiteral("help_outline"), themeColor(ColorRole::OnSurface)));
    m_guide->setText(t("how_to_use.btn"));
    m_guide->setToolButtonStyle(m_mobile ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
    m_bell->setCount(m_unreadCount);
    m_avatar->setText(m_userInitials);
    m_avatar->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 18px; font-weight: 600; }")
                                .arg(Style::cssColor(themeColor(ColorRole::Primary)), Style::cssColor(themeColor(ColorRole::OnPrimary))));
    m_name->setText(m_userName);
    m_name->setVisible(!m_mobile);
    update();
}

void DashboardHeader::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    QPainter p(this);
    p.fillRect(QRect(0, height() - 1, width(), 1), themeColor(ColorRole::OutlineVariant));
}

void DashboardHeader::loadUserData()
{
    try {
        const auto user = SupabaseService::instance().signedInUser();
        if (!user)
            return;
        const QString first = user->first_name;
        const QString last = user->last_name;
        QString name;
        if (!first.isEmpty())
            name = first;
        if (!last.isEmpty())
            name += (name.isEmpty() ? QString() : QStringLiteral(" ")) + last;
        name = name.trimmed();
        if (name.isEmpty()) {
            const QString email = user->email;
            const int at = email.indexOf(QLatin1Char('@'));
            name = at >= 0 ? email.left(at) : email;
        }
        m_userName = name;
        m_userInitials = generateInitials(name);
    } catch (...) {
    }
}

QString DashboardHeader::generateInitials(const QString &name)
{
    if (name.isEmpty())
        return QStringLiteral("U");
    const QStringList words = name.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.size() < 2)
        return name.left(1).toUpper();
    return (words[0].left(1) + words[1].left(1)).toUpper();
}

// ---------------------------------------------------------------- feed

void DashboardHeader::startFeed()
{
    auto &feed = InAppNotificationService::instance();
    auto &cache = feed.cache;
    const auto userId = InAppNotificationService::signedInUserId();
    if (cache.loaded && cache.cachedUserId != userId)
        feed.clearCache();
    if (cache.loaded && cache.cachedList) {
        applyFeed(QVariantList(*cache.cachedList), cache.cachedUnreadCount);
        return;
    }
    if (cache.loaded || cache.loadInFlight || cache.loadScheduled)
        return;
    cache.loadScheduled = true;
    m_loadPending = true;
}

void DashboardHeader::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_loadPending)
        return;
    m_loadPending = false;
    // After the first frame.
    QTimer::singleShot(0, this, [this] {
        auto &cache = InAppNotificationService::instance().cache;
        cache.loadScheduled = false;
        if (isVisible() && !cache.loadInFlight && !cache.loaded) {
            auto load = loadNotifications();
            Q_UNUSED(load);
        }
    });
}

void DashboardHeader::applyFeed(const QVariantList &list, int count)
{
    m_notificationList = list;
    m_unreadCount = count;
    m_bell->setCount(count);
    emit notificationsChanged();
}

QCoro::Task<void> DashboardHeader::loadNotifications()
{
    auto &feed = InAppNotificationService::instance();
    if (feed.cache.loadInFlight || feed.cache.loaded)
        co_return;
    QPointer<DashboardHeader> self(this);
    feed.cache.loadInFlight = true;
    const auto userId = InAppNotificationService::signedInUserId();
    try {
        auto fetch = feed.fetchNotifications();
        const InAppNotificationsSummary summary = co_await fetch;
        if (self) {
            feed.cache.cachedList = summary.notifications;
            feed.cache.cachedUnreadCount = summary.unreadCount;
            feed.cache.cachedUserId = userId;
            feed.cache.loaded = true;
            self->applyFeed(summary.notifications, summary.unreadCount);
        }
    } catch (...) {
        // The feed stays not loaded; the next header loads again.
    }
    feed.cache.loadInFlight = false;
}

QCoro::Task<void> DashboardHeader::markAsRead(QString id)
{
    QPointer<DashboardHeader> self(this);
    try {
        auto &cache = InAppNotificationService::instance().cache;
        int position = -1;
        for (int i = 0; i < m_notificationList.size(); ++i)
            if (m_notificationList[i].toMap().value(QStringLiteral("id")).toString() == id) {
                position = i;
                break;
            }
        if (position >= 0 && m_notificationList[position].toMap().value(QStringLiteral("is_read")).toBool() != true) {
            QVariantMap updated = m_notificationList[position].toMap();
            updated.insert(QStringLiteral("is_read"), true);
            m_notificationList[position] = updated;
            if (m_unreadCount > 0)
                --m_unreadCount;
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

std::optional<QColor> DashboardHeader::entryColor(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return QColor(0xFF3B82F6);
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    QString text = value.toString();
    const int hash = text.indexOf(QLatin1Char('#'));
    if (hash >= 0)
        text.replace(hash, 1, QStringLiteral("0xFF"));
    bool ok = false;
    quint64 n = 0;
    if (text.startsWith(QLatin1String("0x")) || text.startsWith(QLatin1String("0X")))
        n = text.mid(2).toULongLong(&ok, 16);
    else
        n = text.toULongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    const quint32 argb = quint32(n & 0xFFFFFFFFu);
    return QColor::fromRgba(argb);
}

QString DashboardHeader::formatNotificationTime(const QVariant &value, const QDateTime &now)
{
    QDateTime moment;
    if (!value.isValid() || value.isNull())
        return {};
    if (value.typeId() == QMetaType::QDateTime)
        moment = value.toDateTime();
    else if (value.typeId() == QMetaType::QString)
        moment = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    else
        return {};
    if (!moment.isValid())
        return {};
    moment = moment.toLocalTime();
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
    QString out = QStringLiteral("%1 %2").arg(QLatin1String(months[moment.date().month() - 1])).arg(moment.date().day());
    if (moment.date().year() != now.date().year())
        out += QStringLiteral(", %1").arg(moment.date().year());
    return out;
}

DashboardHeader::~DashboardHeader()
{
    closeNotificationsPanel();
}

void DashboardHeader::closeNotificationsPanel()
{
    if (m_panel) {
        m_panel->hide();
        m_panel->deleteLater();
    }
    m_panel = nullptr;
}

void DashboardHeader::showNotificationsDialog()
{
    closeNotificationsPanel();
    auto *panel = new NoticePanel(window(), m_mobile);
    m_panel = panel;
    m_panelContent = nullptr;
    rebuildPanel();
    panel->show();
    panel->raise();
}

void DashboardHeader::rebuildPanel()
{
    auto *panel = static_cast<NoticePanel *>(m_panel.data());
    if (!panel)
        return;
    const QVariantList list = m_notificationList;   // a copy, taken at each drawing
    const int unread = m_unreadCount;
    discardContent(panel->card);
    auto *column = new QVBoxLayout(panel->card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *head = new QWidget(panel->card);
    auto *headRow = new QHBoxLayout(head);
    headRow->setContentsMargins(16, 10, 8, 10);
    headRow->addWidget(new ui::PlainLabel(QStringLiteral("Notifications"), ui::TextRole::TitleMedium, head));
    if (unread >= 1) {
        auto *pill = new QLabel(QString::number(unread), head);
        pill->setObjectName(QStringLiteral("unreadPill"));
        pill->setTextFormat(Qt::PlainText);
        pill->setStyleSheet(QStringLiteral("QLabel { background: #F44336; color: white; border-radius: 9px; padding: 1px 7px; font-size: 11px; font-weight: 600; }"));
        headRow->addWidget(pill);
    }
    headRow->addStretch(1);
    auto *close = toolButton(QStringLiteral("close"), QString(), head);
    close->setObjectName(QStringLiteral("closeNotifications"));
    connect(close, &QToolButton::clicked, this, &DashboardHeader::closeNotificationsPanel);
    headRow->addWidget(close);
    column->addWidget(head);
    auto *line = new QWidget(panel->card);
    line->setFixedHeight(1);
    line->setAttribute(Qt::WA_StyledBackground);
    Style::setSurfaceRole(line, ColorRole::OutlineVariant);
    column->addWidget(line);

    if (list.isEmpty()) {
        auto *empty = new QWidget(panel->card);
        empty->setObjectName(QStringLiteral("noNotifications"));
        auto *l = new QVBoxLayout(empty);
        l->setContentsMargins(16, 32, 16, 32);
        auto *icon = new MaterialIcon(QStringLiteral("notifications_off"), 40, empty);
        icon->setColor(withAlpha(themeColor(ColorRole::OnSurface), 0.4));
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
        auto *entries = new QWidget(scroll);
        auto *l = new QVBoxLayout(entries);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(0);
        const QDateTime now = QDateTime::currentDateTime();
        for (int i = 0; i < list.size(); ++i) {
            const QVariantMap entry = list[i].toMap();
            const bool read = entry.value(QStringLiteral("is_read")).toBool();
            const QColor color = entryColor(entry.value(QStringLiteral("color"))).value_or(themeColor(ColorRole::Primary));
            auto *item = new QPushButton(entries);
            item->setObjectName(QStringLiteral("notification_%1").arg(i));
            item->setFlat(true);
            item->setProperty("isRead", read);
            item->setCursor(read ? Qt::ArrowCursor : Qt::PointingHandCursor);
            item->setStyleSheet(QStringLiteral("QPushButton { text-align: left; border: none; border-radius: 0; padding: 0; }"));
            auto *itemRow = new QHBoxLayout(item);
            itemRow->setContentsMargins(14, 10, 14, 10);
            itemRow->setSpacing(12);
            auto *tile = new QLabel(item);
            tile->setFixedSize(36, 36);
            tile->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 8px; }").arg(Style::cssColor(withAlpha(color, 0.1))));
            auto *glyph = new MaterialIcon(getIconData(entry.value(QStringLiteral("icon")).toString()), 20, tile);
            glyph->setColor(color);
            glyph->move(8, 8);
            itemRow->addWidget(tile, 0, Qt::AlignTop);
            auto *texts = new QVBoxLayout;
            texts->setSpacing(2);
            auto *titleRow = new QHBoxLayout;
            auto *title = new ui::PlainLabel(entry.value(QStringLiteral("title")).toString(), ui::TextRole::TitleSmall, item);
            title->setObjectName(QStringLiteral("notificationTitle"));
            QFont tf = title->font();
            tf.setWeight(read ? QFont::Normal : QFont::DemiBold);
            title->setFont(tf);
            title->setWordWrap(true);
            titleRow->addWidget(title, 1);
            if (!read) {
                auto *dot = new QLabel(item);
                dot->setFixedSize(8, 8);
                dot->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 4px; }").arg(Style::cssColor(color)));
                titleRow->addWidget(dot, 0, Qt::AlignVCenter);
            }
            texts->addLayout(titleRow);
            auto *message = new ui::PlainLabel(entry.value(QStringLiteral("message")).toString(), ui::TextRole::BodySmall, item);
            message->setObjectName(QStringLiteral("notificationMessage"));
            message->setWordWrap(true);
            message->setMaximumHeight(message->fontMetrics().lineSpacing() * 2 + 2);
            Style::setColorRole(message, ColorRole::OnSurfaceVariant);
            texts->addWidget(message);
            auto *when = new ui::PlainLabel(formatNotificationTime(entry.value(QStringLiteral("created_at")), now), ui::TextRole::LabelSmall, item);
            Style::setColorRole(when, ColorRole::OnSurfaceVariant);
            texts->addWidget(when);
            itemRow->addLayout(texts, 1);
            item->setMinimumHeight(itemRow->sizeHint().height());
            const QString id = entry.value(QStringLiteral("id")).toString();
            if (!read) {
                connect(item, &QPushButton::clicked, this, [this, id] {
                    QPointer<QWidget> panelNow = m_panel;
                    auto run = [](QPointer<DashboardHeader> self, QString id, QPointer<QWidget> panel) -> QCoro::Task<void> {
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
        scroll->setMinimumHeight(qMin(400, entries->sizeHint().height()));
        column->addWidget(scroll, 1);
    }
    panel->place();
}

// ---------------------------------------------------------------- usage guide

void DashboardHeader::showHowToUseDialog()
{
    const bool desktop = isDesktopOs(hostOsKind());
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("howToUseDialog"));
    content->setFixedWidth(450);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(24, 20, 16, 24);
    column->setSpacing(16);
    auto *head = new QHBoxLayout;
    auto *title = new ui::PlainLabel(t("how_to_use.title"), ui::TextRole::TitleLarge, content);
    title->setWordWrap(true);
    head->addWidget(title, 1);
    auto *close = toolButton(QStringLiteral("close"), QString(), content);
    close->setObjectName(QStringLiteral("closeHowToUse"));
    head->addWidget(close, 0, Qt::AlignTop);
    column->addLayout(head);

    auto step = [content](int number, const QString &heading, const QString &text, const QColor &accent, QWidget *bottom) {
        auto *box = new QWidget(content);
        auto *row = new QHBoxLayout(box);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(14);
        auto *badge = new QLabel(QString::number(number), box);
        badge->setFixedSize(32, 32);
        badge->setAlignment(Qt::AlignCenter);
        badge->setStyleSheet(QStringLiteral("QLabel { background: %1; color: white; border-radius: 16px; font-weight: 700; }").arg(accent.name()));
        row->addWidget(badge, 0, Qt::AlignTop);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(4);
        auto *h = new ui::PlainLabel(heading, ui::TextRole::TitleSmall, box);
        h->setWordWrap(true);
        texts->addWidget(h);
        auto *d = new ui::PlainLabel(text, ui::TextRole::BodySmall, box);
        d->setWordWrap(true);
        Style::setColorRole(d, ColorRole::OnSurfaceVariant);
        texts->addWidget(d);
        if (bottom) {
            bottom->setParent(box);
            texts->addSpacing(6);
            texts->addWidget(bottom, 0, Qt::AlignLeft);
        }
        row->addLayout(texts, 1);
        return box;
    };
    auto *download = new QPushButton(materialIcon(desktop ? QStringLiteral("phone_iphone") : QStringLiteral("laptop"), themeColor(ColorRole::Primary)),
                                     desktop ? t("how_to_use.download_mobile") : t("how_to_use.download_desktop"));
    download->setObjectName(QStringLiteral("howToUseDownload"));
    Style::setButtonVariant(download, ui::ButtonVariant::Outlined);
    connect(download, &QPushButton::clicked, download, [] {
        try {
            openUrl(downloadPageUrl());
        } catch (...) {
        }
    });
    column->addWidget(step(1, t("how_to_use.step1_title"), t("how_to_use.step1_desc"), QColor(0x21, 0x96, 0xF3), download));
    column->addWidget(step(2, t("how_to_use.step2_title"), t("how_to_use.step2_desc"), QColor(0x9C, 0x27, 0xB0), nullptr));
    column->addWidget(step(3, t("how_to_use.step3_title"), t("how_to_use.step3_desc"), QColor(0x4C, 0xAF, 0x50), nullptr));
    auto *dialog = dialogs::ModalDialog::open(this, content);
    connect(close, &QToolButton::clicked, dialog, [dialog] { dialog->close(); });
}

} // namespace velmora::app
