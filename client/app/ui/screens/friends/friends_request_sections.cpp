/*
 * Builds the friends page's two request blocks for FriendsScreen. Each block is a header (title
 * plus a count badge) followed by one card per entry of the state's received or sent list, in list
 * order. Received cards carry round accept and decline buttons that start the state's request
 * coroutines. Sent cards show the address and a pending badge. Every text or glyph colour is
 * passed through ui::readableOn against the card fill or a tint blended onto it, so the fixed hues
 * stay legible in both light and dark looks.
 */
#include "app/ui/screens/friends/friends_screen.h"

#include "app/ui/widgets/line_icons.h"
#include "platform/l10n/localization.h"
#include "platform/ui/elided_label.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

// The friends page's two request sections: the requests received (accept,
// decline) and the requests sent.

namespace velmora::app {

using l10n::t;

namespace {

// Orange marks received requests, blue marks sent ones, and green the accept button.
const QColor kOrange = QColor::fromRgba(0xFFFF9800);
const QColor kBlue = QColor::fromRgba(0xFF2196F3);
const QColor kGreen = QColor::fromRgba(0xFF4CAF50);

// A card of a request section: the letter square, the lines, the trailing widgets.
class RequestCard final : public QWidget {
public:
    // The caller picks the border colour and pen width. The fill is read from listCardFill at each
    // paint, so it follows the current look.
    RequestCard(QColor border, qreal width, QWidget *parent) : QWidget(parent), m_border(border), m_width(width) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(m_border, m_width));
        painter.setBrush(ui::listCardFill());
        // The rectangle is inset by 1 px on each side, so a pen up to 2 px wide stays inside the
        // widget. For example, the 1.5 px received border spills 0.75 px outward from its path,
        // which is still within bounds.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 14, 14);
    }

private:
    QColor m_border;
    qreal m_width;
};

// Note the placeholder order: %1 is the background (the given colour) and %2 is the text, which is
// textOn of that colour.
QWidget *countBadge(int count, const QColor &color, QWidget *parent)
{
    auto *badge = new ui::PlainLabel(QString::number(count), ui::TextRole::LabelSmall, parent);
    badge->setObjectName(QStringLiteral("count_badge"));
    badge->setStyleSheet(QStringLiteral("QLabel { color: %2; background: %1; border-radius: 9px; padding: 1px 8px; font-weight: 600; }")
                             .arg(color.name(), ui::textOn(color).name()));
    return badge;
}

// The letter's pixel size is size × 2 / 5 in integer math: 48 gives 19 and 40 gives 16. The
// gradient runs from 25% to 10% alpha of the colour. The HexArgb names keep that alpha in the
// stylesheet.
QWidget *letterSquare(const QString &letter, QRgb color, int size, QWidget *parent)
{
    auto *label = new QLabel(letter, parent);
    label->setObjectName(QStringLiteral("avatar"));
    label->setFixedSize(size, size);
    label->setAlignment(Qt::AlignCenter);
    const QColor c = QColor::fromRgba(color);
    QColor a = c, b = c;
    a.setAlphaF(0.25);
    b.setAlphaF(0.10);
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; font-weight: bold; font-size: %2px; border-radius: 12px; "
                                        "background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 %3, stop:1 %4); }")
                             .arg(FriendsScreen::letterColor(c).name())
                             .arg(size * 2 / 5)
                             .arg(a.name(QColor::HexArgb), b.name(QColor::HexArgb)));
    return label;
}

// A 40 px round icon button on a faint tint of its colour, the glyph in
// that colour made readable on the tint.
QToolButton *roundIconButton(LineIcon icon, const QColor &color, const QString &tooltip, QWidget *parent)
{
    const QColor card = ui::listCardFill();
    QColor tint = color;
    tint.setAlphaF(0.14);
    QColor hover = color;
    hover.setAlphaF(0.26);
    // The glyph is checked against the hover fill, the stronger 26% tint blended onto the card,
    // and held to the control contrast.
    const QColor glyph = ui::readableOn(color, ui::blend(hover, card), ui::kControlContrast);
    auto *button = new QToolButton(parent);
    button->setFixedSize(40, 40);
    button->setIconSize(QSize(22, 22));
    button->setIcon(lineIcon(icon, glyph, 22));
    button->setToolTip(tooltip);
    button->setCursor(Qt::PointingHandCursor);
    // The hover and pressed states share %2. Pressed adds a 1 px border in the glyph colour.
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 20px; padding: 0; background: %1; }"
                                         "QToolButton:hover { background: %2; }"
                                         "QToolButton:pressed { background: %2; border: 1px solid %3; }")
                              .arg(ui::Style::cssColor(tint), ui::Style::cssColor(hover), glyph.name()));
    return button;
}

} // namespace

// The title takes the stretch, pushing the count badge to the right edge.
QWidget *FriendsScreen::buildPendingRequestsSection()
{
    auto *section = new QWidget(this);
    section->setObjectName(QStringLiteral("received_requests"));
    auto *col = new QVBoxLayout(section);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);
    auto *header = new QHBoxLayout;
    header->addWidget(new ui::PlainLabel(t("friends.pending_requests"), ui::TextRole::TitleMedium, section), 1);
    header->addWidget(countBadge(int(m_state->receivedRequests().size()), kOrange, section));
    col->addLayout(header);
    for (const auto &entry : m_state->receivedRequests())
        col->addWidget(buildPendingRequestCard(entry));
    return section;
}

QWidget *FriendsScreen::buildPendingRequestCard(const FriendRequestEntry &entry)
{
    // A received card gets a 60% orange border at 1.5 px. Sent cards use a fainter 40% blue at 1
    // px.
    QColor border = kOrange;
    border.setAlphaF(0.6);
    auto *card = new RequestCard(border, 1.5, this);
    card->setObjectName(QStringLiteral("received_card"));
    // The card carries the request id as a dynamic property.
    card->setProperty("request_id", entry.id);
    auto *row = new QHBoxLayout(card);
    row->setSpacing(12);
    row->setContentsMargins(12, 8, 8, 8);
    // The avatar is 40 px in the narrow layout and 48 px otherwise.
    row->addWidget(letterSquare(entry.avatar, entry.color, m_narrow ? 40 : 48, card));
    auto *lines = new QVBoxLayout;
    auto *name = new ui::ElidedLabel(entry.name, ui::TextRole::TitleSmall, card);
    name->setObjectName(QStringLiteral("request_name"));
    ui::Style::setTextWeight(name, QFont::Bold);
    lines->addWidget(name);
    auto *email = new ui::ElidedLabel(entry.email, ui::TextRole::BodySmall, card);
    email->setObjectName(QStringLiteral("request_email"));
    lines->addWidget(email);
    auto *when = new ui::PlainLabel(t("friends.sent_time", {m_state->formatTimeAgo(entry.created_at)}), ui::TextRole::LabelSmall, card);
    when->setObjectName(QStringLiteral("request_time"));
    lines->addWidget(when);
    row->addLayout(lines, 1);
    auto *accept = roundIconButton(LineIcon::Check, kGreen, t("client_custom.friends.accept"), card);
    accept->setObjectName(QStringLiteral("accept_request"));
    // m_state is the connection context, so the connection ends when the state is destroyed. The
    // entry is captured by value, and each click starts a new accept task.
    connect(accept, &QToolButton::clicked, m_state, [state = m_state, entry] {
        auto task = state->acceptFriendRequest(entry);
        Q_UNUSED(task);
    });
    row->addWidget(accept);
    auto *decline = roundIconButton(LineIcon::Close, ui::themeColor(ui::ColorRole::Error), t("client_custom.friends.decline"), card);
    decline->setObjectName(QStringLiteral("decline_request"));
    connect(decline, &QToolButton::clicked, m_state, [state = m_state, entry] {
        auto task = state->declineFriendRequest(entry);
        Q_UNUSED(task);
    });
    row->addWidget(decline);
    return card;
}

// Here the title takes no stretch. The stretch after the badge keeps the badge beside the title
// instead of at the far right.
QWidget *FriendsScreen::buildSentRequestsSection()
{
    auto *section = new QWidget(this);
    section->setObjectName(QStringLiteral("sent_requests"));
    auto *col = new QVBoxLayout(section);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);
    auto *header = new QHBoxLayout;
    header->addWidget(new ui::PlainLabel(t("friends.sent_requests"), ui::TextRole::TitleMedium, section));
    header->addWidget(countBadge(int(m_state->sentRequests().size()), kBlue, section));
    header->addStretch(1);
    col->addLayout(header);
    for (const auto &entry : m_state->sentRequests())
        col->addWidget(buildSentRequestCard(entry));
    return section;
}

QWidget *FriendsScreen::buildSentRequestCard(const FriendRequestEntry &entry)
{
    QColor border = kBlue;
    border.setAlphaF(0.4);
    auto *card = new RequestCard(border, 1, this);
    card->setObjectName(QStringLiteral("sent_card"));
    auto *row = new QHBoxLayout(card);
    row->setSpacing(12);
    // The right margin is 12 px, where received cards use 8, since no round button sits at this
    // card's end.
    row->setContentsMargins(12, 8, 12, 8);
    row->addWidget(letterSquare(entry.avatar, entry.color, m_narrow ? 40 : 48, card));
    auto *lines = new QVBoxLayout;
    // The recipient's address, never the name.
    auto *email = new ui::ElidedLabel(entry.email, ui::TextRole::TitleSmall, card);
    email->setObjectName(QStringLiteral("request_email"));
    ui::Style::setTextWeight(email, QFont::Bold);
    lines->addWidget(email);
    // Sent requests are dated by sent_at, received ones by created_at.
    auto *when = new ui::PlainLabel(t("friends.sent_time", {m_state->formatTimeAgo(entry.sent_at)}), ui::TextRole::LabelSmall, card);
    when->setObjectName(QStringLiteral("request_time"));
    const QColor cardFill = ui::listCardFill();
    // Only the time line is tinted: blue, made readable on the plain card fill.
    when->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(ui::readableOn(kBlue, cardFill).name()));
    lines->addWidget(when);
    row->addLayout(lines, 1);
    // A small badge: the clock and "pending", in blue made readable on the card.
    QColor tint = kBlue;
    tint.setAlphaF(0.12);
    // This one readable blue serves both the clock glyph and the "pending" text, checked against
    // the 12% tint blended on the card.
    const QColor blue = ui::readableOn(kBlue, ui::blend(tint, cardFill));
    auto *pending = new QWidget(card);
    pending->setObjectName(QStringLiteral("pending_badge"));
    // A plain QWidget paints a stylesheet background only with this attribute set.
    pending->setAttribute(Qt::WA_StyledBackground);
    pending->setStyleSheet(QStringLiteral("#pending_badge { background: %1; border-radius: 9px; }").arg(ui::Style::cssColor(tint)));
    auto *badgeRow = new QHBoxLayout(pending);
    badgeRow->setContentsMargins(8, 3, 10, 3);
    badgeRow->setSpacing(4);
    auto *clock = new QLabel(pending);
    clock->setPixmap(lineIcon(LineIcon::Clock, blue, 14).pixmap(14, 14));
    badgeRow->addWidget(clock);
    auto *pendingText = new ui::PlainLabel(t("friends.pending"), ui::TextRole::LabelSmall, pending);
    pendingText->setObjectName(QStringLiteral("pending_text"));
    pendingText->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(blue.name()));
    badgeRow->addWidget(pendingText);
    row->addWidget(pending, 0, Qt::AlignVCenter);
    return card;
}

} // namespace velmora::app
