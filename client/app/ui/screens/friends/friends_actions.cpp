// The actions of the friends page's state: the requests (send, accept,
// decline), the add-friend dialog and the actions behind the friend card's
// menu. Each goes through the friends service, reloads the whole page and
// reports its outcome in a snack bar.

#include "app/ui/screens/friends/friends_screen_state.h"

#include "app/services/friends_service.h"
#include "app/ui/widgets/action_dialog.h"
#include "app/ui/widgets/line_icons.h"
#include "platform/ui/look.h"
#include "platform/ui/form_field.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/core/bidi_text.h"
#include "platform/core/clock.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"

#include <QLineEdit>
#include <QVBoxLayout>

#include <coroutine>
#include <exception>
#include <optional>

namespace velmora::app {

using l10n::t;

namespace {

// A pause on the page's clock, awaited in a coroutine.
struct ClockPause {
    // The awaiter holds the clock by reference, so the clock must still exist when the pause ends;
    // sendFriendRequest checks `self` before building one on m_clock.
    Clock &clock;
    int ms;
    bool await_ready() const noexcept { return false; }
    // `await_ready` is always false, so even a 0 ms pause suspends. The coroutine then resumes
    // from inside the clock's callback after `ms` milliseconds.
    void await_suspend(std::coroutine_handle<> handle) { clock.callAfter(ms, nullptr, [handle] { handle.resume(); }); }
    void await_resume() const noexcept {}
};

// The exception's message is read as UTF-8. sendFriendRequest picks its snack by searching
// substrings of this text, and the other actions show it as it is.
QString failureText(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

} // namespace

// Does nothing when there is no view or when SnackBars::of finds no bar host. A red snack keeps
// the plain kind and only swaps the background for the theme's Error colour.
void FriendsScreenState::showSnack(const QString &text, bool red)
{
    if (!m_view)
        return;
    if (auto *bars = ui::SnackBars::of(m_view)) {
        ui::SnackBar bar{text, ui::SnackKind::Plain};
        if (red)
            bar.background = ui::themeColor(ui::ColorRole::Error);
        bars->show(bar);
    }
}

void FriendsScreenState::showAddFriendDialog()
{
    if (!m_view)
        return;
    // Each button is a key and a label. The key ("cancel" or "send") is what actionPressed
    // delivers to the handler below.
    auto *content = new ActionDialog(t("friends.add_friend"), t("friends.enter_email"),
                                     {{QStringLiteral("cancel"), t("devices.cancel")},
                                      {QStringLiteral("send"), t("friends.send_invitation"), ActionStyle::Filled}});
    content->setObjectName(QStringLiteral("add_friend_dialog"));
    auto *field = new QLineEdit(content);
    field->setObjectName(QStringLiteral("friend_email_field"));
    field->setPlaceholderText(t("friends.email_address"));
    field->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    // The icon is added empty. followLook fills it with the email glyph in the look's
    // OnSurfaceVariant colour.
    QAction *mailIcon = ui::addFieldIcon(field, QIcon(), QLineEdit::LeadingPosition);
    ui::followLook(field, [mailIcon] { mailIcon->setIcon(lineIcon(LineIcon::Email, ui::Style::instance().color(ui::ColorRole::OnSurfaceVariant))); });
    content->body()->addWidget(field);
    // Focus is set after the dialog opens, so typing starts in the address field.
    auto *dialog = dialogs::ModalDialog::open(m_view, content);
    field->setFocus();
    // "cancel" closes the dialog. Any other key reads the trimmed address. An empty or all-space
    // address leaves the dialog open and sends nothing. Otherwise the dialog closes and the
    // request task runs on its own, with its handle dropped.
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

// Steps in order: send, a 100 ms pause, the success snack, then a full reload. `self` is a
// QPointer, so every await is followed by a check that the state still exists. An exception from
// the send, the pause or the reload lands in `failure`. If the reload fails, the error snack
// follows the success snack.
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
    // Nothing more happens on success or when the page is gone, because the success snack was
    // already shown inside the try.
    if (!self || !failure)
        co_return;
    // The message is chosen by substring. For example, an error text "No user found for x" gives
    // the no_user_found snack with the address. A text containing "already exists" gives
    // already_sent. Anything else gives error_generic, carrying the raw text.
    if (failure->contains(QStringLiteral("No user found")))
        showSnack(t("client_custom.friends.no_user_found", {email}), true);
    else if (failure->contains(QStringLiteral("already exists")))
        showSnack(t("client_custom.friends.already_sent", {email}), true);
    else
        showSnack(t("client_custom.friends.error_generic", {*failure}), true);
}

// Accept, then reload, then the snack. The name is wrapped by bidi::isolated so a right-to-left
// name doesn't reorder the text around it. The entry is a copy, so it outlives the card that the
// reload deletes.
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
    // The reload is awaited outside the try block, so only a failure of the accept call reaches
    // the error snack.
    auto reload = loadFriendsData();
    co_await reload;
    if (self)
        showSnack(t("client_custom.friends.added_friends", {bidi::isolated(entry.name)}));
}

// Mirrors acceptFriendRequest step for step, with the decline call and its own snack texts.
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
        showSnack(t("client_custom.friends.declined", {bidi::isolated(entry.name)}));
}

// The action strings are the data set on the card menu's actions. Any other string is ignored.
void FriendsScreenState::handleFriendAction(const QString &action, const FriendEntry &entry)
{
    if (action == QLatin1String("pin")) {
        auto task = toggleFriendPinning(entry);
        Q_UNUSED(task);
    } else if (action == QLatin1String("remove")) {
        showRemoveFriendDialog(entry);
    }
}

// Toggles, reloads, then reports. The entry is a copy taken before the toggle. For example, an
// entry with isPinned true yields the "unpinned" snack.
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
        showSnack(entry.isPinned ? t("client_custom.friends.unpinned", {bidi::isolated(entry.name)}) : t("client_custom.friends.pinned_close", {bidi::isolated(entry.name)}));
}

// Any button closes the dialog, and only the "remove" key starts the removal. The entry is
// captured by value, so it survives the rebuild that deletes the card.
void FriendsScreenState::showRemoveFriendDialog(const FriendEntry &entry)
{
    if (!m_view)
        return;
    auto *content = new ActionDialog(t("friends.remove_friend"), t("friends.remove_confirm", {bidi::isolated(entry.name)}),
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

// Same pattern as accept: the service call is guarded by try, then a reload, then the snack, with
// `self` checked after each await.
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
        showSnack(t("client_custom.friends.removed_friends", {bidi::isolated(entry.name)}));
}

} // namespace velmora::app
