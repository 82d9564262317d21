/*
 * Shows the friends page as a two-page stack: a progress indicator while the state loads, and
 * otherwise a scrolling column. The column keeps one search bar for its whole life. Around it,
 * rebuild inserts fresh blocks drawn from FriendsScreenState: quick stats, the request sections
 * when they have entries, then the friends grid or an empty state. Rebuilds follow the state's
 * changed signal, look switches, and resizes that change the width class or column count. The
 * state's animation controller drives the column's fade and its top offset, and card buttons and
 * menus call back into the state. The accessors at the end read the built widgets back by their
 * object names.
 */
#include "app/ui/screens/friends/friends_screen.h"

#include "app/services/friends_service.h"
#include "app/ui/widgets/line_icons.h"
#include "platform/ui/look.h"
#include "platform/ui/form_field.h"
#include "platform/l10n/localization.h"
#include "platform/ui/animation_controller.h"
#include "platform/ui/breakpoints.h"
#include "platform/ui/elided_label.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/style.h"

#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

namespace velmora::app {

using l10n::t;

namespace {

// This is shared by every screen built afterwards. setClock affects only screens constructed after
// it, and a null clock falls back to Clock::system().
Clock *s_clock = nullptr;
const QColor kAmber = QColor::fromRgba(0xFFFFC107);
const QColor kOrange = QColor::fromRgba(0xFFFF9800);
const QColor kBlue = QColor::fromRgba(0xFF2196F3);

// A rounded box filled and outlined in one colour (cards, badges).
class Panel : public QWidget {
public:
    // The radius defaults to 16. `fill` is public and is taken from listCardFill when the panel is
    // constructed.
    Panel(QColor border, qreal borderWidth, QWidget *parent, qreal radius = 16)
        : QWidget(parent), m_border(border), m_width(borderWidth), m_radius(radius)
    {
    }
    QColor fill = ui::listCardFill();

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A zero border width draws no outline at all, only the fill.
        painter.setPen(m_width > 0 ? QPen(m_border, m_width) : Qt::NoPen);
        painter.setBrush(fill);
        // The rectangle is inset by half the pen width, so the stroke lies fully inside. For
        // example, a 2 px pinned border is inset 1 px.
        const qreal h = m_width / 2;
        painter.drawRoundedRect(QRectF(rect()).adjusted(h, h, -h, -h), m_radius, m_radius);
    }

private:
    QColor m_border;
    qreal m_width;
    qreal m_radius;
};

// The letter square at the start of a friend or request card.
class AvatarSquare final : public QWidget {
public:
    AvatarSquare(const QString &letter, QRgb color, int size, QWidget *parent) : QWidget(parent), m_letter(letter), m_color(QColor::fromRgba(color))
    {
        setObjectName(QStringLiteral("avatar"));
        setFixedSize(size, size);
    }
    QString letter() const { return m_letter; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QLinearGradient gradient(0, 0, width(), height());
        QColor a = m_color, b = m_color;
        a.setAlphaF(0.25);
        b.setAlphaF(0.10);
        gradient.setColorAt(0, a);
        gradient.setColorAt(1, b);
        painter.setPen(Qt::NoPen);
        painter.setBrush(gradient);
        painter.drawRoundedRect(QRectF(rect()), 12, 12);
        QFont f = font();
        f.setBold(true);
        // The letter's pixel size is height × 2 / 5: 19 for a 48 px square and 16 for a 40 px one.
        f.setPixelSize(height() * 2 / 5);
        painter.setFont(f);
        painter.setPen(FriendsScreen::letterColor(m_color));
        painter.drawText(rect(), Qt::AlignCenter, m_letter);
    }

private:
    QString m_letter;
    QColor m_color;
};

} // namespace

// ============================================================ view

QColor FriendsScreen::letterColor(const QColor &color)
{
    // The letter sits over the whole gradient, so its colour is tested against the most tinted end
    // (25% over the card fill). Then it also reads on the fainter end.
    QColor strongest = color;
    strongest.setAlphaF(0.25);
    return ui::readableOn(color, ui::blend(strongest, ui::listCardFill()));
}

void FriendsScreen::setClock(Clock *clock)
{
    s_clock = clock;
}

FriendsScreen::FriendsScreen(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("friends_screen"));
    ui::Style::setSurfaceRole(this, ui::ColorRole::PageBackground);
    // The page order matters: index 0 is the progress page and index 1 the scroll area.
    // showsProgress and rebuild switch by these indexes.
    auto *stack = new QStackedLayout(this);

    auto *progressPage = new QWidget(this);
    auto *progressLayout = new QVBoxLayout(progressPage);
    m_progress = new ui::ProgressIndicator(32, 3.0, progressPage);
    m_progress->setObjectName(QStringLiteral("friends_progress"));
    progressLayout->addWidget(m_progress, 0, Qt::AlignCenter);
    stack->addWidget(progressPage);

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    m_page = scroll;
    // The column is created without a parent. QScrollArea::setWidget takes ownership of it.
    m_column = new QWidget;
    m_column->setObjectName(QStringLiteral("friends_column"));
    scroll->setWidget(m_column);
    m_fade = new QGraphicsOpacityEffect(m_column);
    // Opacity starts at 0, so the column stays invisible until the animation controller reports a
    // value.
    m_fade->setOpacity(0.0);
    m_column->setGraphicsEffect(m_fade);
    // The layout's order is: rebuilt blocks before the search bar, the search bar, the friends
    // section after it, then a trailing stretch.
    m_blocks = new QVBoxLayout(m_column);
    stack->addWidget(scroll);

    // The search bar stays through rebuilds, so typing keeps its caret.
    m_searchBar = new QWidget(m_column);
    auto *searchRow = new QHBoxLayout(m_searchBar);
    searchRow->setContentsMargins(0, 0, 0, 0);
    m_search = new QLineEdit(m_searchBar);
    m_search->setObjectName(QStringLiteral("friend_search"));
    QAction *searchIcon = ui::addFieldIcon(m_search, QIcon(), QLineEdit::LeadingPosition);
    searchRow->addWidget(m_search, 1);
    m_reload = new QToolButton(m_searchBar);
    m_reload->setObjectName(QStringLiteral("reload_friends"));
    m_reload->setAutoRaise(true);
    searchRow->addWidget(m_reload);
    m_blocks->addWidget(m_searchBar);
    m_blocks->addStretch(1);

    // The state is created once the layouts exist, with the clock from setClock or the system
    // clock.
    m_state = new FriendsScreenState(this, s_clock ? *s_clock : Clock::system());
    connect(m_state, &FriendsScreenState::changed, this, &FriendsScreen::rebuild);
    connect(&m_state->animationController(), &ui::AnimationController::valueChanged, this, &FriendsScreen::applyAnimation);
    connect(m_search, &QLineEdit::textChanged, m_state, &FriendsScreenState::setSearchText);
    // The reload task's handle is dropped. The state signals changed when the data arrives.
    connect(m_reload, &QToolButton::clicked, m_state, [this] {
        auto task = m_state->loadFriendsData();
        Q_UNUSED(task);
    });
    // Built and switched alike: the search bar's colours and texts, then
    // the blocks drawn from the page's state.
    ui::followLook(this, [this, searchIcon] {
        m_search->setPlaceholderText(t("friends.search_friends"));
        searchIcon->setIcon(lineIcon(LineIcon::Search, ui::Style::instance().color(ui::ColorRole::OnSurfaceVariant)));
        m_reload->setIcon(lineIcon(LineIcon::Refresh, ui::Style::instance().color(ui::ColorRole::OnSurface)));
        m_reload->setToolTip(t("friends.reload_friends"));
        rebuild();
    });
}

bool FriendsScreen::showsProgress() const
{
    return static_cast<QStackedLayout *>(layout())->currentIndex() == 0;
}

void FriendsScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Both narrow and grid-column changes are checked. The column count here subtracts 48 (two 24
    // px margins) and uses 16 px spacing. m_gridColumns itself is updated only by
    // buildFriendsSection during the rebuild.
    const bool narrow = ui::Breakpoints::isNarrow(window()->width());
    const int columns = FriendsScreenState::gridColumns(m_column->width() - 48, FriendsScreenState::maxTileWidth(window()->width()), 16);
    if (narrow != m_narrow || columns != m_gridColumns) {
        m_narrow = narrow;
        rebuild();
    }
    // This runs on every resize, because the fade's extra top offset scales with the screen's
    // height.
    applyAnimation();
}

void FriendsScreen::rebuild()
{
    static_cast<QStackedLayout *>(layout())->setCurrentIndex(m_state->isLoading() ? 0 : 1);
    // Out of the column at once: a block only hidden until its deletion
    // still counts among the column's places, and the new blocks went in
    // after the search bar.
    for (auto *w : m_built) {
        m_blocks->removeWidget(w);
        w->hide();
        w->deleteLater();
    }
    m_built.clear();
    m_friendCards.clear();
    // These pointers are cleared because their widgets were just scheduled for deletion. m_stats
    // and m_friendsSection are always reassigned below.
    m_receivedSection = m_sentSection = m_emptyState = m_addFriend = nullptr;
    // applyAnimation later overrides the top margin with an animated offset.
    const int margin = m_narrow ? 12 : 24;
    m_blocks->setContentsMargins(margin, margin, margin, margin);
    m_blocks->setSpacing(m_narrow ? 16 : 24);

    // `at` is the next insert position, and blocks placed before the search bar push it down. With
    // both request sections, the order is stats 0, received 1, sent 2, search bar 3, friends 4.
    // With neither, it is stats 0, search bar 1, friends 2.
    int at = 0;
    auto place = [&](QWidget *w) {
        m_blocks->insertWidget(at++, w);
        m_built << w;
    };
    m_stats = buildQuickStats();
    place(m_stats);
    if (!m_state->receivedRequests().isEmpty())
        place(m_receivedSection = buildPendingRequestsSection());
    if (!m_state->sentRequests().isEmpty())
        place(m_sentSection = buildSentRequestsSection());
    ++at;   // the search bar
    m_friendsSection = buildFriendsSection();
    place(m_friendsSection);
    applyAnimation();
}

void FriendsScreen::applyAnimation()
{
    // Once the value reaches 1, the effect is disabled and the column draws without it. The extra
    // top margin is 10% of the height times (1 − value): for example, 800 px at value 0.5 adds 40
    // px.
    const double value = m_state->animationController().value();
    m_fade->setOpacity(value);
    m_fade->setEnabled(value < 1.0);
    const int margin = m_narrow ? 12 : 24;
    m_blocks->setContentsMargins(margin, margin + int(0.1 * height() * (1.0 - value)), margin, margin);
    // Card i starts (i + 1) x 50 below its place.
    const int slide = int(m_state->slideAnimation());
    if (auto *grid = m_friendsSection ? m_friendsSection->findChild<QWidget *>(QStringLiteral("friends_grid")) : nullptr) {
        auto *layout = static_cast<QGridLayout *>(grid->layout());
        layout->setContentsMargins(0, slide, 0, 0);
        layout->setVerticalSpacing((m_narrow ? 12 : 16) + slide);
    }
}

QWidget *FriendsScreen::buildQuickStats()
{
    auto *box = new QWidget(m_column);
    box->setObjectName(QStringLiteral("quick_stats"));
    auto *grid = new QGridLayout(box);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(m_narrow ? 8 : 16);
    const auto &friends = m_state->friends();
    // The count is over the state's full friends list, not the filtered one.
    const int pinned = int(std::count_if(friends.begin(), friends.end(), [](const FriendEntry &f) { return f.isPinned; }));
    struct Stat {
        QString label;
        int value;
        LineIcon icon;
        QColor color;
        QString caption;
    };
    // The first caption would be a figure of this week's new friends, which
    // the summary does not carry: it stays empty rather than invent one.
    const Stat stats[] = {
        {t("friends.total_friends"), int(friends.size()), LineIcon::People, ui::Style::instance().color(ui::ColorRole::Primary), QString()},
        {t("friends.close_friends"), pinned, LineIcon::Star, kAmber, t("friends.pinned")},
        {t("friends.pending"), int(m_state->receivedRequests().size()), LineIcon::PersonAdd, kOrange, t("friends.requests")},
        {t("friends.sent"), int(m_state->sentRequests().size()), LineIcon::Send, kBlue, t("friends.requests")},
    };
    // There are four cards. The narrow layout places them in a 2 × 2 grid, so card 3 lands at row
    // 1, column 1. The wide layout puts them in one row.
    for (int i = 0; i < 4; ++i) {
        const Stat &s = stats[i];
        QColor border = s.color;
        border.setAlphaF(0.3);
        auto *card = new Panel(border, 1, box);
        card->setObjectName(QStringLiteral("stat_%1").arg(i));
        auto *col = new QVBoxLayout(card);
        col->setContentsMargins(16, 12, 16, 12);
        // The card's colour, made readable on the card (amber on white was 1.6:1).
        const QColor ink = ui::readableOn(s.color, ui::listCardFill());
        auto *icon = new QLabel(card);
        icon->setPixmap(lineIcon(s.icon, ui::readableOn(s.color, ui::listCardFill(), ui::kControlContrast), 22).pixmap(22, 22));
        col->addWidget(icon);
        auto *value = new ui::PlainLabel(QString::number(s.value), ui::TextRole::HeadlineSmall, card);
        value->setObjectName(QStringLiteral("stat_value"));
        value->setStyleSheet(QStringLiteral("QLabel { color: %1; font-weight: bold; }").arg(ink.name()));
        col->addWidget(value);
        col->addWidget(new ui::PlainLabel(s.label, ui::TextRole::BodyMedium, card));
        auto *caption = new ui::PlainLabel(s.caption, ui::TextRole::LabelSmall, card);
        caption->setObjectName(QStringLiteral("stat_caption"));
        caption->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(ink.name()));
        // An empty caption hides its label, which is always the case for the first card.
        caption->setVisible(!s.caption.isEmpty());
        col->addWidget(caption);
        if (m_narrow)
            grid->addWidget(card, i / 2, i % 2);
        else
            grid->addWidget(card, 0, i);
    }
    return box;
}

QWidget *FriendsScreen::buildFriendsSection()
{
    auto *section = new QWidget(m_column);
    section->setObjectName(QStringLiteral("friends_section"));
    auto *col = new QVBoxLayout(section);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);
    auto *header = new QHBoxLayout;
    header->addWidget(new ui::PlainLabel(t("friends.your_friends"), ui::TextRole::TitleLarge, section), 1);
    auto *add = new QPushButton(lineIcon(LineIcon::PersonAdd, ui::Style::instance().color(ui::ColorRole::OnPrimary)), t("friends.add_friend"), section);
    add->setObjectName(QStringLiteral("add_friend"));
    ui::Style::setButtonVariant(add, ui::ButtonVariant::Filled);
    connect(add, &QPushButton::clicked, m_state, &FriendsScreenState::showAddFriendDialog);
    m_addFriend = add;
    header->addWidget(add);
    col->addLayout(header);

    const auto visible = m_state->visibleFriends();
    if (visible.isEmpty()) {
        col->addWidget(buildEmptyState());
        return section;
    }
    auto *gridBox = new QWidget(section);
    gridBox->setObjectName(QStringLiteral("friends_grid"));
    auto *grid = new QGridLayout(gridBox);
    const int spacing = m_narrow ? 12 : 16;
    grid->setSpacing(spacing);
    // The column width minus both side margins, floored at 1. For example, a 1000 px wide column
    // gives 952.
    const int available = std::max(1, m_column->width() - 2 * (m_narrow ? 12 : 24));
    m_gridColumns = FriendsScreenState::gridColumns(available, FriendsScreenState::maxTileWidth(window()->width()), spacing);
    const double ratio = m_narrow ? 3.2 : 2.8;
    // For example, 952 px with 3 columns and 16 px spacing gives (952 − 32) / 3 = 306 px per tile.
    // The wide ratio of 2.8 then makes it 109 px tall.
    const int tileWidth = (available - (m_gridColumns - 1) * spacing) / m_gridColumns;
    for (int i = 0; i < visible.size(); ++i) {
        auto *card = buildModernFriendCard(visible.at(i));
        // The tile height never drops below 64 px, however narrow the tiles get.
        card->setFixedHeight(std::max(64, int(tileWidth / ratio)));
        // Cards fill the grid row by row, in the visible list's order.
        grid->addWidget(card, i / m_gridColumns, i % m_gridColumns);
        m_friendCards << card;
    }
    col->addWidget(gridBox);
    return section;
}

QWidget *FriendsScreen::buildModernFriendCard(const FriendEntry &entry)
{
    const bool pinned = entry.isPinned;
    // A pinned card gets a solid amber border (2 px, or 1.5 px narrow). Other cards use the
    // friend's colour at 30% alpha, 1 px wide (0.5 px narrow).
    QColor border = pinned ? kAmber : QColor::fromRgba(entry.color);
    if (!pinned)
        border.setAlphaF(0.3);
    auto *card = new Panel(border, pinned ? (m_narrow ? 1.5 : 2) : (m_narrow ? 0.5 : 1), m_column);
    card->setObjectName(QStringLiteral("friend_card"));
    card->setProperty("friend_id", entry.friend_id);
    card->setProperty("pinned", pinned);
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(12, 8, 8, 8);
    row->setSpacing(12);
    row->addWidget(new AvatarSquare(entry.avatar, entry.color, m_narrow ? 40 : 48, card));
    auto *text = new QVBoxLayout;
    text->setSpacing(2);
    text->addStretch(1);   // name and address stay together, centred in a tall tile
    auto *name = new ui::ElidedLabel(entry.name, ui::TextRole::TitleSmall, card);
    name->setObjectName(QStringLiteral("friend_name"));
    ui::Style::setTextWeight(name, QFont::Bold);
    text->addWidget(name);
    auto *email = new ui::ElidedLabel(entry.email, ui::TextRole::BodySmall, card);
    email->setObjectName(QStringLiteral("friend_email"));
    text->addWidget(email);
    text->addStretch(1);
    row->addLayout(text, 1);
    if (pinned) {
        auto *badge = new ui::PlainLabel(t("friends.close_friends"), ui::TextRole::LabelSmall, card);
        badge->setObjectName(QStringLiteral("close_friend_badge"));
        badge->setStyleSheet(QStringLiteral("QLabel { color: white; border-radius: 8px; padding: 1px 8px; "
                                            "background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #FFC107, stop:1 #FF9800); }"));
        row->addWidget(badge, 0, Qt::AlignTop);
    }
    auto *menuButton = new QToolButton(card);
    menuButton->setObjectName(QStringLiteral("friend_menu"));
    menuButton->setIcon(lineIcon(LineIcon::MoreVert, ui::Style::instance().color(ui::ColorRole::OnSurfaceVariant)));
    menuButton->setAutoRaise(true);
    menuButton->setPopupMode(QToolButton::InstantPopup);
    // Hides Qt's drop-down arrow, leaving only the dots icon.
    menuButton->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));   // the dots say it
    auto *menu = new QMenu(menuButton);
    // The pin item's icon and text follow the pin state at build time. Its data string, like
    // "remove" below, is what handleFriendAction matches.
    auto *pin = menu->addAction(pinned ? lineIcon(LineIcon::Star, kAmber) : lineIcon(LineIcon::StarOutline, ui::Style::instance().color(ui::ColorRole::OnSurface)),
                                t(pinned ? "friends.unpin_friend" : "friends.pin_close_friend"));
    pin->setData(QStringLiteral("pin"));
    auto *remove = menu->addAction(lineIcon(LineIcon::PersonRemove, ui::themeColor(ui::ColorRole::Error)), t("friends.remove_friend"));
    remove->setData(QStringLiteral("remove"));
    // The entry is copied into the lambda, so the action carries the data the card was built from.
    connect(menu, &QMenu::triggered, m_state, [state = m_state, entry](QAction *action) { state->handleFriendAction(action->data().toString(), entry); });
    menuButton->setMenu(menu);
    row->addWidget(menuButton, 0, Qt::AlignTop);
    return card;
}

QWidget *FriendsScreen::buildEmptyState()
{
    // Searching picks the "not found" texts and leaves out the add button. Otherwise the panel
    // invites adding a first friend.
    auto *box = new Panel(ui::Style::instance().color(ui::ColorRole::OutlineVariant), 1, m_column);
    box->setObjectName(QStringLiteral("friends_empty"));
    auto *col = new QVBoxLayout(box);
    col->setContentsMargins(24, 32, 24, 32);
    col->setSpacing(8);
    auto *icon = new QLabel(box);
    icon->setPixmap(lineIcon(LineIcon::People, ui::Style::instance().color(ui::ColorRole::OnSurfaceVariant), 64).pixmap(64, 64));
    col->addWidget(icon, 0, Qt::AlignHCenter);
    const bool searching = !m_state->searchText().isEmpty();
    auto *title = new ui::PlainLabel(t(searching ? "friends.no_friends_found" : "friends.no_friends_yet"), ui::TextRole::TitleMedium, box);
    title->setObjectName(QStringLiteral("empty_title"));
    title->setAlignment(Qt::AlignCenter);
    col->addWidget(title);
    auto *subtitle = new ui::PlainLabel(t(searching ? "friends.try_different_search" : "friends.add_friends_start"), ui::TextRole::BodyMedium, box);
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setWordWrap(true);
    col->addWidget(subtitle);
    if (!searching) {
        auto *add = new QPushButton(lineIcon(LineIcon::PersonAdd, ui::Style::instance().color(ui::ColorRole::OnPrimary)), t("friends.add_first_friend"), box);
        add->setObjectName(QStringLiteral("add_first_friend"));
        ui::Style::setButtonVariant(add, ui::ButtonVariant::Filled);
        connect(add, &QPushButton::clicked, m_state, &FriendsScreenState::showAddFriendDialog);
        col->addWidget(add, 0, Qt::AlignHCenter);
    }
    m_emptyState = box;
    return box;
}

QString FriendsScreen::statValue(int index) const
{
    // The stat card is found by its stat_<index> object name. With no stats block or no such card,
    // this returns an empty string.
    auto *card = m_stats ? m_stats->findChild<QWidget *>(QStringLiteral("stat_%1").arg(index)) : nullptr;
    return card ? card->findChild<QLabel *>(QStringLiteral("stat_value"))->text() : QString();
}

QString FriendsScreen::statCaption(int index) const
{
    auto *card = m_stats ? m_stats->findChild<QWidget *>(QStringLiteral("stat_%1").arg(index)) : nullptr;
    auto *caption = card ? card->findChild<QLabel *>(QStringLiteral("stat_caption")) : nullptr;
    // A hidden caption reads as an empty string, even though its label holds text.
    return caption && !caption->isHidden() ? caption->text() : QString();
}

QList<QWidget *> FriendsScreen::friendCards() const
{
    return m_friendCards;
}

QList<QWidget *> FriendsScreen::receivedCards() const
{
    // A missing section, when there are no received requests, yields an empty list.
    return m_receivedSection ? m_receivedSection->findChildren<QWidget *>(QStringLiteral("received_card")) : QList<QWidget *>();
}

QList<QWidget *> FriendsScreen::sentCards() const
{
    return m_sentSection ? m_sentSection->findChildren<QWidget *>(QStringLiteral("sent_card")) : QList<QWidget *>();
}

} // namespace velmora::app
