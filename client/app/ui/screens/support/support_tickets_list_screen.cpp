/*
 * Shows the user's support tickets as cards under a row of status tabs, and opens one ticket's
 * conversation in place of the list. loadTickets fetches the tickets and then each ticket's count
 * of unread staff replies, keeping the result only if no newer load has started. rebuildTickets
 * redraws the cards from m_tickets, filtered by m_selectedFilter and sorted newest first. The tabs
 * sit in one centred row when the strip is wide enough and otherwise scroll sideways, sliding the
 * chosen tab to the middle. openTicket hides the list and adds a detail screen to the same layout;
 * closeTicket removes it and shows the list again, under the new-ticket form that lies over both.
 */
#include "app/ui/screens/support/support_tickets_list_screen.h"

#include "app/services/support_ticket_service.h"
#include "app/ui/screens/support/support_ticket_detail_screen.h"
#include "app/ui/screens/support/support_ui.h"
#include "app/ui/widgets/material_icon.h"
#include "platform/l10n/localization.h"
#include "platform/ui/look.h"
#include "platform/ui/breakpoints.h"
#include "platform/ui/busy_button.h"
#include "platform/ui/elided_label.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace velmora::app {

using l10n::t;

namespace {

// One status tab: the filter value compared with a ticket's status, the translation key of its
// label, its icon name, and the colour its text, tint and edge are drawn from when it is selected.
struct Tab {
    const char *value;
    const char *labelKey;
    const char *icon;
    QRgb color;
};

// The tabs in their order on screen; "all" is the one value that matches every status.
const Tab kTabs[] = {
    {"all", "support_tickets.all_tickets", "mail_outline", 0xFF6366F1},
    {"open", "support_tickets.open", "radio_button_unchecked", 0xFF10B981},
    {"in_progress", "support_tickets.in_progress", "hourglass_empty", 0xFFF59E0B},
    {"resolved", "support_tickets.resolved", "check_circle_outline", 0xFF8B5CF6},
    {"closed", "support_tickets.closed", "highlight_off", 0xFFEF4444},
};

// A card that opens its ticket when pressed anywhere but its menu.
class TicketCard : public QFrame {
public:
    // onOpen runs when a left-button release lands inside the card; the menu button takes its own
    // clicks, so they do not reach the card.
    TicketCard(std::function<void()> onOpen, QWidget *parent = nullptr) : QFrame(parent), m_onOpen(std::move(onOpen)) {}

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            m_onOpen();
    }

private:
    std::function<void()> m_onOpen;
};

// The attachment area: files dropped on it are attached like picked ones.
} // namespace

// The filter values in tab order, read from kTabs.
QStringList SupportTicketsListScreen::filterValues()
{
    QStringList values;
    for (const Tab &tab : kTabs)
        values << QLatin1String(tab.value);
    return values;
}

SupportTicketsListScreen::SupportTicketsListScreen(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("supportTicketsListScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    buildList();
    layout->addWidget(m_listView);
    buildForm();
    // The first load starts with the screen. The coroutine takes the screen as a parameter so that
    // the pointer lives in its frame, and the dropped task runs on its own.
    [](SupportTicketsListScreen *self) -> QCoro::Task<void> {
        auto loading = self->loadTickets();
        co_await loading;
    }(this);
}

SupportTicketsListScreen::~SupportTicketsListScreen() = default;

SupportTicketDetailScreen *SupportTicketsListScreen::detail() const
{
    // Null while no ticket is open.
    return m_detail.data();
}

void SupportTicketsListScreen::buildList()
{
    m_listView = new QWidget(this);
    m_listView->setObjectName(QStringLiteral("ticketListView"));
    // The list stops growing at 1400 pixels wide.
    m_listView->setMaximumWidth(1400);
    auto *column = new QVBoxLayout(m_listView);
    column->setContentsMargins(0, 0, 0, 0);

    auto *header = new QHBoxLayout;
    header->addWidget(new MaterialIcon(QStringLiteral("support_agent"), 32, m_listView));
    auto *titles = new QVBoxLayout;
    auto *title = support_ui::plainLabel(QString());
    title->setObjectName(QStringLiteral("supportTitle"));
    ui::Style::setTextRole(title, ui::TextRole::HeadlineSmall);
    titles->addWidget(title);
    auto *subtitle = support_ui::plainLabel(QString());
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    m_reloadButton = new QToolButton(m_listView);
    m_reloadButton->setObjectName(QStringLiteral("reloadTickets"));
    m_reloadButton->setToolTip(QStringLiteral("Reload tickets"));
    m_reloadButton->setFixedSize(40, 40);
    m_reloadButton->setIconSize(QSize(24, 24));
    // While a load runs a small ring stands where the symbol was.
    m_reloadRing = new ui::ProgressIndicator(20, 2.0, m_reloadButton);
    m_reloadRing->setObjectName(QStringLiteral("reloadRing"));
    m_reloadRing->move((m_reloadButton->width() - m_reloadRing->sizeHint().width()) / 2,
                       (m_reloadButton->height() - m_reloadRing->sizeHint().height()) / 2);
    m_reloadRing->resize(m_reloadRing->sizeHint());
    m_reloadRing->hide();
    connect(m_reloadButton, &QToolButton::clicked, this, [this] {
        [](SupportTicketsListScreen *self) -> QCoro::Task<void> {
            auto loading = self->loadTickets();
            co_await loading;
        }(this);
    });
    header->addWidget(m_reloadButton);
    column->addLayout(header);

    auto *newTicket = new QPushButton(m_listView);
    newTicket->setObjectName(QStringLiteral("newTicketButton"));
    ui::Style::setButtonVariant(newTicket, ui::ButtonVariant::Filled);
    connect(newTicket, &QPushButton::clicked, this, [this] { setShowNewTicketForm(true); });
    auto *buttonRow = new QHBoxLayout;
    buttonRow->addWidget(newTicket);
    buttonRow->addStretch(1);
    column->addLayout(buttonRow);

    m_tabs = new QWidget(m_listView);
    m_tabs->setObjectName(QStringLiteral("statusTabs"));
    auto *tabRow = new QHBoxLayout(m_tabs);
    tabRow->setContentsMargins(0, 8, 0, 8);
    tabRow->addStretch(1);
    for (const Tab &tab : kTabs) {
        auto *button = new QToolButton(m_tabs);
        button->setObjectName(QStringLiteral("tab_") + QLatin1String(tab.value));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setCheckable(true);
        button->setProperty("tabColor", QColor(tab.color));
        button->setProperty("tabIcon", QLatin1String(tab.icon));
        const QString value = QLatin1String(tab.value);
        // Each tab's value is copied into its slot, so a click knows its filter without reading
        // the button.
        connect(button, &QToolButton::clicked, this, [this, value] {
            setFilter(value);
            // On the narrow layout the strip brings the chosen tab to the
            // middle once the new tab styles are laid out.
            if (!m_tabsInRow && ui::Breakpoints::isNarrow(window()->width()))
                QTimer::singleShot(0, this, [this, value] { scrollFilterToCenter(value); });
        });
        tabRow->addWidget(button);
    }
    tabRow->addStretch(1);
    m_tabStrip = new QScrollArea(m_listView);
    m_tabStrip->setObjectName(QStringLiteral("statusTabStrip"));
    m_tabStrip->setWidget(m_tabs);
    m_tabStrip->setFrameShape(QFrame::NoFrame);
    m_tabStrip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_tabStrip->setFixedHeight(56);
    // The tabs and the cards stand on the page's own card, with no band or
    // panel of a scroll area's colour under them.
    m_tabStrip->viewport()->setAutoFillBackground(false);
    m_tabs->setAutoFillBackground(false);
    // Resizes of the strip reach eventFilter, which switches the tabs between the centred row and
    // the scrolling strip.
    m_tabStrip->installEventFilter(this);
    column->addWidget(m_tabStrip);

    auto *scroll = m_ticketScroll = new QScrollArea(m_listView);
    scroll->setObjectName(QStringLiteral("ticketScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->viewport()->setAutoFillBackground(false);
    auto *content = new QWidget(scroll);
    m_ticketsLayout = new QVBoxLayout(content);
    m_ticketsLayout->setContentsMargins(0, 0, 0, 0);
    m_ticketsLayout->setSpacing(12);
    scroll->setWidget(content);
    content->setAutoFillBackground(false);   // setWidget turned it on
    column->addWidget(scroll, 1);
    // Built and switched alike: colours and texts, then the tabs and the
    // cards drawn from the list's state.
    ui::followLook(m_listView, [this, title, subtitle, newTicket] {
        title->setText(t("support_tickets.title"));
        subtitle->setText(t("support_tickets.subtitle"));
        newTicket->setIcon(materialIcon(QStringLiteral("add"), ui::themeColor(ui::ColorRole::OnPrimary)));
        newTicket->setText(t("support_tickets.new_ticket"));
        for (const Tab &tab : kTabs)
            if (auto *button = m_tabs->findChild<QToolButton *>(QStringLiteral("tab_") + QLatin1String(tab.value)))
                button->setText(t(tab.labelKey));
        rebuildTabs();
        rebuildTickets();
    });
}

void SupportTicketsListScreen::rebuildTabs()
{
    // Every tab is restyled on each call; the chosen one is found by its object name tab_<value>.
    for (auto *button : m_tabs->findChildren<QToolButton *>()) {
        const bool selected = button->objectName() == QStringLiteral("tab_") + m_selectedFilter;
        const QColor tabColor = button->property("tabColor").value<QColor>();
        // The tab's colour as text on its tint over the page: raised where
        // it reads below 4.5:1 (the indigo on the dark page did).
        const QColor color = ui::readableOn(
            tabColor, ui::blend(QColor(tabColor.red(), tabColor.green(), tabColor.blue(), 26), ui::Style::instance().color(ui::ColorRole::PageBackground)));
        // Only the selected tab uses the raised, readable colour; the others take the plain
        // variant text colour.
        const QColor shown = selected ? color : ui::Style::instance().color(ui::ColorRole::OnSurfaceVariant);
        button->setChecked(selected);
        button->setIcon(materialIcon(button->property("tabIcon").toString(), shown));
        // The selected tint is the tab colour at alpha 26 of 255 and its edge the same colour at
        // alpha 77, with a 2-pixel bottom edge in the text colour.
        button->setStyleSheet(selected ? QStringLiteral("QToolButton { color: %1; font-weight: 600; background: %2; border: 1px solid %3; border-radius: 8px; "
                                                        "border-bottom: 2px solid %1; padding: 6px 12px; }")
                                             .arg(color.name(), ui::Style::cssColor(QColor(tabColor.red(), tabColor.green(), tabColor.blue(), 26)),
                                                  ui::Style::cssColor(QColor(tabColor.red(), tabColor.green(), tabColor.blue(), 77)))
                                       : QStringLiteral("QToolButton { color: %1; border: none; padding: 6px 12px; }").arg(shown.name()));
    }
    layoutTabs();
}

void SupportTicketsListScreen::layoutTabs()
{
    if (!m_tabStrip)
        return;
    // The tabs share one row only when the strip is wider than kTabRowMinWidth; otherwise they
    // keep their natural widths and scroll.
    m_tabsInRow = m_tabStrip->width() > kTabRowMinWidth;
    // The row's leading stretch centres it; the strip starts at its left.
    auto *row = static_cast<QHBoxLayout *>(m_tabs->layout());
    if (auto *lead = row->itemAt(0)->spacerItem())
        lead->changeSize(0, 0, m_tabsInRow ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Minimum);
    row->invalidate();
    // In the row the scroll area sizes the tabs to the strip and hides the horizontal scrollbar.
    if (m_tabsInRow) {
        m_tabStrip->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_tabStrip->setWidgetResizable(true);
        return;
    }
    m_tabStrip->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_tabStrip->setWidgetResizable(false);
    for (auto *button : m_tabs->findChildren<QToolButton *>())
        button->ensurePolished();   // their new styles decide their widths
    // Activating the layout now, rather than on the next event, lets sizeHint report the restyled
    // width; the tabs are then sized to that width and the viewport's height so that they scroll.
    row->activate();
    m_tabs->resize(m_tabs->sizeHint().width(), m_tabStrip->viewport()->height());
}

// Slides the strip so the chosen tab's centre lines up with the window's centre.
void SupportTicketsListScreen::scrollFilterToCenter(const QString &value)
{
    if (m_tabsInRow || !m_tabStrip || !m_tabStrip->isVisible())
        return;
    auto *tab = m_tabs->findChild<QToolButton *>(QStringLiteral("tab_") + value);
    if (!tab || !tab->isVisible())
        return;
    QScrollBar *bar = m_tabStrip->horizontalScrollBar();
    const int left = tab->mapTo(window(), QPoint(0, 0)).x();
    // The tab's centre minus the window's centre is added to the current scroll and clamped to the
    // bar. At scroll 100, a tab 80 wide at x 500 in a window 400 wide gives 100 + 500 + 40 − 200 =
    // 440, capped at the bar's maximum.
    const int target = std::clamp(bar->value() + (left + tab->width() / 2 - window()->width() / 2), 0, bar->maximum());
    auto *slide = new QPropertyAnimation(bar, "value", bar);
    slide->setDuration(300);
    slide->setEasingCurve(QEasingCurve::InOutCubic);
    slide->setEndValue(target);
    // The animation is owned by the bar and deletes itself when it stops.
    slide->start(QAbstractAnimation::DeleteWhenStopped);
}

QList<SupportTicketRecord> SupportTicketsListScreen::filteredTickets() const
{
    QList<SupportTicketRecord> shown;
    // With "all" every ticket is kept; any other filter keeps only an exact status match.
    for (const SupportTicketRecord &ticket : m_tickets)
        if (m_selectedFilter == QLatin1String("all") || ticket.status == m_selectedFilter)
            shown.append(ticket);
    return newestFirst(shown);
}

QList<SupportTicketRecord> SupportTicketsListScreen::newestFirst(QList<SupportTicketRecord> tickets)
{
    // A ticket whose date cannot be read goes last.
    std::stable_sort(tickets.begin(), tickets.end(), [](const SupportTicketRecord &a, const SupportTicketRecord &b) {
        const auto &ta = a.created_at;
        const auto &tb = b.created_at;
        // A dated ticket sorts before an undated one. Two undated tickets compare equal, and
        // stable_sort keeps their order, as it does for equal dates.
        if (!ta || !tb)
            return ta.has_value() && !tb.has_value();
        return *ta > *tb;
    });
    return tickets;
}

void SupportTicketsListScreen::rebuildTickets()
{
    // Clearing first means each call shows exactly one state: loading, empty, or the cards.
    support_ui::clearLayout(m_ticketsLayout);
    // While loading, the reload button is disabled and its icon gives way to the ring.
    m_reloadButton->setEnabled(!m_isLoading);
    m_reloadButton->setIcon(m_isLoading ? QIcon() : materialIcon(QStringLiteral("refresh"), ui::themeColor(ui::ColorRole::Primary)));
    m_reloadRing->setVisible(m_isLoading);
    if (m_isLoading) {
        auto *loading = new ui::ProgressIndicator(32, 3.0);
        loading->setObjectName(QStringLiteral("ticketsLoading"));
        m_ticketsLayout->addWidget(loading, 0, Qt::AlignHCenter);
        m_ticketsLayout->addStretch(1);
        return;
    }
    const QList<SupportTicketRecord> shown = filteredTickets();
    if (shown.isEmpty()) {
        auto *empty = new QWidget;
        empty->setObjectName(QStringLiteral("ticketsEmpty"));
        auto *col = new QVBoxLayout(empty);
        auto *icon = new MaterialIcon(QStringLiteral("support_agent"), 64, empty);
        col->addWidget(icon, 0, Qt::AlignHCenter);
        auto *heading = support_ui::plainLabel(t("support_tickets.no_tickets"));
        heading->setObjectName(QStringLiteral("emptyHeading"));
        ui::Style::setTextRole(heading, ui::TextRole::TitleMedium);
        col->addWidget(heading, 0, Qt::AlignHCenter);
        auto *hint = support_ui::plainLabel(t("support_tickets.create_first"));
        hint->setAlignment(Qt::AlignCenter);
        col->addWidget(hint, 0, Qt::AlignHCenter);
        m_ticketsLayout->addWidget(empty);
        m_ticketsLayout->addStretch(1);
        return;
    }
    // Cards are made as they scroll into view.
    support_ui::fillLazily(m_ticketScroll, m_ticketsLayout, int(shown.size()), [this, shown](int i) { return ticketCard(shown[i]); });
}

QWidget *SupportTicketsListScreen::ticketCard(const SupportTicketRecord &ticket)
{
    const QString &id = ticket.id;
    const QString &category = ticket.category;
    const QColor categoryColor = SupportTicketService::getCategoryColor(category);
    // The card holds only the id, so a click looks the ticket up in m_tickets as they are at that
    // moment.
    auto *card = new TicketCard([this, id] { openTicket(id); });
    card->setObjectName(QStringLiteral("ticketCard_") + id);
    ui::Style::setComponent(card, ui::Component::Card);
    // Its edge sets it apart from the page's card it stands on.
    card->setStyleSheet(QStringLiteral("QFrame#%1 { border: 1px solid %2; }").arg(card->objectName(), ui::themeColor(ui::ColorRole::OutlineVariant).name()));
    auto *col = new QVBoxLayout(card);
    auto *bar = new QFrame(card);
    bar->setFixedHeight(4);
    // A 4-pixel band along the top in the category's colour.
    bar->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(categoryColor.name()));
    col->addWidget(bar);

    auto *top = new QHBoxLayout;
    top->addWidget(support_ui::symbolTile(SupportTicketService::getCategoryIcon(category), categoryColor, QStringLiteral("category"), ui::ColorRole::Surface, 40, 22),
                   0, Qt::AlignTop);
    auto *idCol = new QVBoxLayout;
    auto *idRow = new QHBoxLayout;
    auto *idLabel = support_ui::plainLabel(t("support_tickets.ticket_id", {support_ui::shortTicketId(id)}));
    idLabel->setObjectName(QStringLiteral("ticketId"));
    idRow->addWidget(idLabel);
    // The dot appears only when the last load counted unread staff replies for this ticket; at 8
    // by 8 pixels with a 4-pixel radius it is a circle.
    if (ticket.unread_count > 0) {
        auto *dot = new QLabel(card);
        dot->setObjectName(QStringLiteral("unreadDot"));
        dot->setFixedSize(8, 8);
        dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px;").arg(ui::themeColor(ui::ColorRole::Error).name()));
        idRow->addWidget(dot);
    }
    idRow->addStretch(1);
    idCol->addLayout(idRow);
    // The age is measured when the card is built, so it changes only when the cards are rebuilt.
    auto *age = support_ui::plainLabel(support_ui::timeAgo(ticket.created_at, support_ui::now()));
    age->setObjectName(QStringLiteral("ticketAge"));
    idCol->addWidget(age);
    top->addLayout(idCol, 1);
    // Only what works: viewing the ticket. Tickets are edited and closed by the staff.
    auto *menuButton = new QToolButton(card);
    menuButton->setObjectName(QStringLiteral("ticketMenu"));
    menuButton->setIcon(materialIcon(QStringLiteral("more_vert"), ui::Style::instance().color(ui::ColorRole::OnSurfaceVariant)));
    menuButton->setPopupMode(QToolButton::InstantPopup);
    auto *menu = new QMenu(menuButton);
    QAction *view = menu->addAction(materialIcon(QStringLiteral("visibility"), ui::Style::instance().color(ui::ColorRole::OnSurface)),
                                    t("support_tickets.view_details"));
    view->setData(QStringLiteral("view"));
    connect(view, &QAction::triggered, this, [this, id] { openTicket(id); });
    menuButton->setMenu(menu);
    top->addWidget(menuButton);
    col->addLayout(top);

    // One line: a long subject is cut with an ellipsis rather than widening
    // the card past the list.
    auto *subject = new ui::ElidedLabel(ticket.subject, card);
    subject->setObjectName(QStringLiteral("ticketSubject"));
    subject->setStyleSheet(QStringLiteral("font-weight: 700;"));
    col->addWidget(subject);
    // At most three lines, however the text is broken; a longer one ends
    // with an ellipsis.
    auto *desc = new support_ui::ClampedText(ticket.description, 3, card);
    desc->setObjectName(QStringLiteral("ticketDescription"));
    col->addWidget(desc);

    auto *chips = new QHBoxLayout;
    const auto status = support_ui::cardStatus(ticket.status);
    chips->addWidget(support_ui::chip(QStringLiteral("circle"), status.label, status.color, QStringLiteral("statusChip"), ui::ColorRole::Surface, false, 8));
    chips->addWidget(support_ui::chip(SupportTicketService::getCategoryIcon(category), SupportTicketService::getCategoryDisplayName(category),
                                      categoryColor, QStringLiteral("categoryChip"), ui::ColorRole::Surface));
    const QStringList &files = ticket.attached_files;
    // The attachment chip shows the number of attached files and is left out when there are none.
    if (!files.isEmpty())
        chips->addWidget(support_ui::chip(QStringLiteral("attach_file"), QString::number(files.size()), ui::themeColor(ui::ColorRole::Primary),
                                          QStringLiteral("attachmentChip"), ui::ColorRole::Surface));
    chips->addStretch(1);
    col->addLayout(chips);
    return card;
}

QCoro::Task<void> SupportTicketsListScreen::loadTickets()
{
    QPointer<SupportTicketsListScreen> self(this);
    // Each call takes a number from m_loads. After the awaits, only the newest call stores its
    // tickets and ends the loading state, so an older load that finishes late changes nothing.
    const quint64 load = ++m_loads;
    m_isLoading = true;
    rebuildTickets();
    QString failure;
    QList<SupportTicketRecord> loaded;
    try {
        auto listing = SupportTicketService::instance().getUserTickets();
        loaded = co_await listing;
        // The unread counts are fetched one ticket at a time; a failure in any of them fails the
        // whole load and keeps the earlier list.
        for (SupportTicketRecord &ticket : loaded) {
            auto counting = SupportTicketService::instance().getUnreadAdminRepliesCount(ticket.id);
            const int unread = co_await counting;
            // Checked inside the loop as well, since each count is another await during which the
            // screen may be destroyed.
            if (!self)
                co_return;
            ticket.unread_count = unread;
        }
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self)
        co_return;
    // A failed load leaves m_tickets as it was; the failure snack below shows for any failed call,
    // newest or not.
    if (failure.isEmpty() && load == m_loads)
        m_tickets = loaded;
    // An older call ending while a newer one runs leaves the loading state on for the newer one.
    if (load == m_loads)
        m_isLoading = false;
    rebuildTickets();
    if (!failure.isEmpty())
        support_ui::snack(this, t("support_tickets.error_loading", {failure}), int(ui::SnackKind::Failure));
}

void SupportTicketsListScreen::setFilter(const QString &value)
{
    // Any string is taken as given. A value without a tab leaves every tab unselected and, unless
    // it is "all", shows the tickets of that exact status.
    m_selectedFilter = value;
    rebuildTabs();
    rebuildTickets();
}

void SupportTicketsListScreen::openTicket(const QString &id)
{
    // Only a ticket in the loaded list opens; an unknown id does nothing.
    for (const SupportTicketRecord &ticket : m_tickets) {
        if (ticket.id != id)
            continue;
        // A detail screen that is already open is removed later rather than at once.
        if (m_detail)
            m_detail->deleteLater();
        m_detail = new SupportTicketDetailScreen(ticket, [this] { closeTicket(); }, this);
        layout()->addWidget(m_detail);
        m_listView->hide();
        m_detail->show();
        // The form's cover stays above the newly added detail screen.
        if (m_overlay)
            m_overlay->raise();
        return;
    }
}

void SupportTicketsListScreen::closeTicket()
{
    // deleteLater rather than delete: this runs from the detail screen's back callback, and that
    // screen must not be destroyed while the call is still on its stack.
    if (m_detail) {
        m_detail->hide();
        m_detail->deleteLater();
        m_detail = nullptr;
    }
    m_listView->show();
}

bool SupportTicketsListScreen::eventFilter(QObject *watched, QEvent *event)
{
    // Resizes of the tab strip rearrange the tabs between the row and the scrolling strip.
    if (watched == m_tabStrip && event->type() == QEvent::Resize)
        layoutTabs();
    // While the form shows, its layout requests resize the panel to the form's new height; the
    // event is then passed on in every case.
    if (event->type() == QEvent::LayoutRequest && m_showNewTicketForm && watched->objectName() == QLatin1String("newTicketForm"))
        resizeEvent(nullptr);
    return QWidget::eventFilter(watched, event);
}

} // namespace velmora::app
