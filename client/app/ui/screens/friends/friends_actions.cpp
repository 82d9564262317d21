// The friends page's request sections, the add-friend dialog and the actions
// behind the friend card's menu: each goes through the friends service,
// reloads the whole page and reports its outcome in a snack bar.

#include "app/ui/screens/friends/friends_screen.h"

#include "app/services/friends_service.h"
#include "app/ui/widgets/action_dialog.h"
#include "app/ui/widgets/line_icons.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/core/clock.h"
#include "platform/ui/elided_label.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include <coroutine>
#include <exception>
#include <optional>

namespace velmora::app {

using l10n::t;

namespace {

const QColor kOrange = QColor::fromRgba(0xFFFF9800);
const QColor kBlue = QColor::fromRgba(0xFF2196F3);
const QColor kGreen = QColor::fromRgba(0xFF4CAF50);
const QColor kRed = QColor::fromRgba(0xFFF44336);

// A pause on the page's clock, awaited in a coroutine.
struct ClockPause {
    Clock &clock;
    int ms;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) { clock.callAfter(ms, nullptr, [handle] { handle.resume(); }); }
    void await_resume() const noexcept {}
};

// A card of a request section: the letter square, the lines, the trailing widgets.
class RequestCard final : public QWidget {
public:
    RequestCard(QColor border, qreal width, QWidget *parent) : QWidget(parent), m_border(border), m_width(width) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool light = ui::Style::instance().color(ui::ColorRole::Surface).lightness() > 128;
        painter.setPen(QPen(m_border, m_width));
        painter.setBrush(light ? QColor(Qt::white) : ui::Style::instance().color(ui::ColorRole::SurfaceContainerHighest));
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 14, 14);
    }

private:
    QColor m_border;
    qreal m_width;
};

QWidget *countBadge(int count, const QColor &color, QWidget *parent)
{
    auto *badge = new ui::PlainLabel(QString::number(count), ui::TextRole::LabelSmall, parent);
    badge->setObjectName(QStringLiteral("count_badge"));
    badge->setStyleSheet(QStringLiteral("QLabel { color: white; background: %1; border-radius: 9px; padding: 1px 8px; }").arg(color.name()));
    return badge;
}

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
                             .arg(c.name())
                             .arg(size * 2 / 5)
                             .arg(a.name(QColor::HexArgb), b.name(QColor::HexArgb)));
    return label;
}

QString failureText(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

} // namespace

// ============================================================ sections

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
    QColor border = kOrange;
    border.setAlphaF(0.6);
    auto *card = new RequestCard(border, 1.5, this);
    card->setObjectName(QStringLiteral("received_card"));
    card->setProperty("request_id", entry.id);
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(12, 8, 8, 8);
    row->addWidget(letterSquare(entry.avatar, entry.color, m_narrow ? 40 : 48, card));
    auto *lines = new QVBoxLayout;
    auto *name = new ui::ElidedLabel(entry.name, ui::TextRole::TitleSmall, card);
    name->setObjectName(QStringLiteral("request_name"));
    lines->addWidget(name);
    auto *email = new ui::ElidedLabel(entry.email, ui::TextRole::BodySmall, card);
    email->setObjectName(QStringLiteral("request_email"));
    lines->addWidget(email);
    auto *when = new ui::PlainLabel(t("friends.sent_time", {m_state->formatTimeAgo(entry.created_at)}), ui::TextRole::LabelSmall, card);
    when->setObjectName(QStringLiteral("request_time"));
    lines->addWidget(when);
    row->addLayout(lines, 1);
    auto *accept = new QToolButton(card);
    accept->setObjectName(QStringLiteral("accept_request"));
    accept->setIcon(lineIcon(LineIcon::Check, kGreen));
    accept->setToolTip(t("client_custom.friends.accept"));
    accept->setAutoRaise(true);
    connect(accept, &QToolButton::clicked, m_state, [state = m_state, entry] {
        auto task = state->acceptFriendRequest(entry);
        Q_UNUSED(task);
    });
    row->addWidget(accept);
    auto *decline = new QToolButton(card);
    decline->setObjectName(QStringLiteral("decline_request"));
    decline->setIcon(lineIcon(LineIcon::Close, kRed));
    decline->setToolTip(t("client_custom.friends.decline"));
    decline->setAutoRaise(true);
    connect(decline, &QToolButton::clicked, m_state, [state = m_state, entry] {
        auto task = state->declineFriendRequest(entry);
        Q_UNUSED(task);
    });
    row->addWidget(decline);
    return card;
}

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
    row->setContentsMargins(12, 8, 12, 8);
    row->addWidget(letterSquare(entry.avatar, entry.color, m_narrow ? 40 : 48, card));
    auto *lines = new QVBoxLayout;
    // The recipient's address, never the name.
    auto *email = new ui::ElidedLabel(entry.email, ui::TextRole::TitleSmall, card);
    email->setObjectName(QStringLiteral("request_email"));
    lines->addWidget(email);
    auto *when = new ui::PlainLabel(t("friends.sent_time", {m_state->formatTimeAgo(entry.sent_at)}), ui::TextRole::LabelSmall, card);
    when->setObjectName(QStringLiteral("request_time"));
    when->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(kBlue.name()));
    lines->addWidget(when);
    row->addLayout(lines, 1);
    auto *pending = new QLabel(card);
    pending->setObjectName(QStringLiteral("pending_badge"));
    pending->setText(t("friends.pending"));
    pending->setTextFormat(Qt::PlainText);
    pending->setStyleSheet(QStringLiteral("QLabel { color: %1; border: 1px solid %1; border-radius: 10px; padding: 2px 8px; }").arg(kBlue.name()));
    row->addWidget(pending);
    return card;
}

// ============================================================ actions

void FriendsScreenState::showSnack(const QString &text, bool red)
{
    if (!m_view)
        return;
    if (auto *bars = ui::SnackBars::of(m_view)) {
        ui::SnackBar bar{text, ui::SnackKind::Plain};
        if (red)
            bar.background = kRed;
        bars->show(bar);
    }
}

void FriendsScreenState::showAddFriendDialog()
{
    if (!m_view)
        return;
    auto *content = new ActionDialog(t("friends.add_friend"), t("friends.enter_email"),
                                     {{QStringLiteral("cancel"), t("devices.cancel")},
                                      {QStringLiteral("send"), t("friends.send_invitation"), ActionStyle::Filled}});
    content->setObjectName(QStringLiteral("add_friend_dialog"));
    auto *field = new QLineEdit(content);
    field->setObjectName(QStringLiteral("friend_email_field"));
    field->setPlaceholderText(t("friends.email_address"));
    field->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    field->addAction(lineIcon(LineIcon::Email, ui::Style::instance().color(ui::ColorRole::OnSurfaceVariant)), QLineEdit::LeadingPosition);
    content->body()->addWidget(field);
    auto *dialog = dialogs::ModalDialog::open(m_view, content);
    field->setFocus();
    connect(content, &ActionDialog::actionPressed, this, [this, dialog, field](const QString &value) {
        if (value == QLatin1String("cancel")) {
            dialog->close();
            return;
        }
        const QString email = field->text().trimmed();
        if (email.isEmpty())
            return;
        dialog->close();
        auto task = sendFriendRequest(email);
        Q_UNUSED(task);
    });
}

QCoro::Task<void> FriendsScreenState::sendFriendRequest(QString email)
{
    QPointer<FriendsScreenState> self(this);
    std::optional<QString> failure;
    try {
        auto send = FriendsService::instance().sendFriendRequest(email);
        co_await send;
        // The page may have gone while the request ran: its clock with it.
        if (!self)
            co_return;
        co_await ClockPause{m_clock, 100};
        if (!self)
            co_return;
        showSnack(t("client_custom.friends.friend_request_sent", {email}));
        auto reload = loadFriendsData();
        co_await reload;
    } catch (const std::exception &e) {
        failure = failureText(e);
    }
    if (!self || !failure)
        co_return;
    if (failure->contains(QStringLiteral("No user found")))
        showSnack(t("client_custom.friends.no_user_found", {email}), true);
    else if (failure->contains(QStringLiteral("already exists")))
        showSnack(t("client_custom.friends.already_sent", {email}), true);
    else
        showSnack(t("client_custom.friends.error_generic", {*failure}), true);
}

QCoro::Task<void> FriendsScreenState::acceptFriendRequest(FriendRequestEntry entry)
{
    QPointer<FriendsScreenState> self(this);
    std::optional<QString> failure;
    try {
        auto accept = FriendsService::instance().acceptFriendRequest(entry.id);
        co_await accept;
    } catch (const std::exception &e) {
        failure = failureText(e);
    }
    if (!self)
        co_return;
    if (failure) {
        showSnack(t("client_custom.friends.error_accepting", {*failure}));
        co_return;
    }
    auto reload = loadFriendsData();
    co_await reload;
    if (self)
        showSnack(t("client_custom.friends.added_friends", {entry.name}));
}

QCoro::Task<void> FriendsScreenState::declineFriendRequest(FriendRequestEntry entry)
{
    QPointer<FriendsScreenState> self(this);
    std::optional<QString> failure;
    try {
        auto decline = FriendsService::instance().declineFriendRequest(entry.id);
        co_await decline;
    } catch (const std::exception &e) {
        failure = failureText(e);
    }
    if (!self)
        co_return;
    if (failure) {
        showSnack(t("client_custom.friends.error_declining", {*failure}));
        co_return;
    }
    auto reload = loadFriendsData();
    co_await reload;
    if (self)
        showSnack(t("client_custom.friends.declined", {entry.name}));
}

void FriendsScreenState::handleFriendAction(const QString &action, const FriendEntry &entry)
{
    if (action == QLatin1String("pin")) {
        auto task = toggleFriendPinning(entry);
        Q_UNUSED(task);
    } else if (action == QLatin1String("remove")) {
        showRemoveFriendDialog(entry);
    }
}

QCoro::Task<void> FriendsScreenState::toggleFriendPinning(FriendEntry entry)
{
    QPointer<FriendsScreenState> self(this);
    std::optional<QString> failure;
    try {
        auto toggle = FriendsService::instance().toggleFriendPinning(entry.friend_id);
        co_await toggle;
    } catch (const std::exception &e) {
        failure = failureText(e);
    }
    if (!self)
        co_return;
    if (failure) {
        showSnack(t("client_custom.friends.error_updating", {*failure}));
        co_return;
    }
    auto reload = loadFriendsData();
    co_await reload;
    // Worded by the state before the toggle (the reload made new entries).
    if (self)
        showSnack(entry.isPinned ? t("client_custom.friends.unpinned", {entry.name}) : t("client_custom.friends.pinned_close", {entry.name}));
}

void FriendsScreenState::showRemoveFriendDialog(const FriendEntry &entry)
{
    if (!m_view)
        return;
    auto *content = new ActionDialog(t("friends.remove_friend"), t("friends.remove_confirm", {entry.name}),
                                     {{QStringLiteral("cancel"), t("devices.cancel")},
                                      {QStringLiteral("remove"), t("devices.remove"), ActionStyle::Danger}});
    content->setObjectName(QStringLiteral("remove_friend_dialog"));
    auto *dialog = dialogs::ModalDialog::open(m_view, content);
    connect(content, &ActionDialog::actionPressed, this, [this, dialog, entry](const QString &value) {
        dialog->close();
        if (value == QLatin1String("remove")) {
            auto task = removeFriend(entry);
            Q_UNUSED(task);
        }
    });
}

QCoro::Task<void> FriendsScreenState::removeFriend(FriendEntry entry)
{
    QPointer<FriendsScreenState> self(this);
    std::optional<QString> failure;
    try {
        auto remove = FriendsService::instance().removeFriend(entry.friend_id);
        co_await remove;
    } catch (const std::exception &e) {
        failure = failureText(e);
    }
    if (!self)
        co_return;
    if (failure) {
        showSnack(t("client_custom.friends.error_removing", {*failure}));
        co_return;
    }
    auto reload = loadFriendsData();
    co_await reload;
    if (self)
        showSnack(t("client_custom.friends.removed_friends", {entry.name}));
}

} // namespace velmora::app
