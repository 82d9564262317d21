/*
 * Holds the friends page's data and its entrance animation. The constructor starts the first load
 * and the animation. loadFriendsData fills the three lists from the summary and merges the pin
 * flags into the friends. Each change of the data, the loading flag or the search emits changed()
 * so the page can redraw. visibleFriends filters and orders what the grid shows, and the static
 * helpers turn widths into column counts and times into relative texts.
 */
#include "app/ui/screens/friends/friends_screen_state.h"

#include "platform/core/clock.h"
#include "platform/l10n/localization.h"
#include "platform/ui/animation_controller.h"

#include <QWidget>

#include <algorithm>
#include <cmath>
#include <exception>

namespace velmora::app {

using l10n::t;

FriendsScreenState::FriendsScreenState(QWidget *view, Clock &clock) : QObject(view), m_view(view), m_clock(clock)
{
    m_animationController = new ui::AnimationController(800, ui::easeOut(), clock, this);
    // The first load is started here and not awaited; its progress reaches the page only through
    // changed().
    auto first = loadFriendsData();
    Q_UNUSED(first);
    m_animationController->forward();
}

double FriendsScreenState::fadeAnimation() const
{
    return m_animationController->value();
}

double FriendsScreenState::slideAnimation() const
{
    // Slides from 50 down to 0 as the animation runs: at value 0.4 the offset is 50 × 0.6 = 30.
    return 50.0 * (1.0 - m_animationController->value());
}

void FriendsScreenState::setSearchText(const QString &text)
{
    m_searchText = text;
    emit changed();
}

QCoro::Task<void> FriendsScreenState::loadFriendsData()
{
    // The state can be destroyed while an await is pending; self turns null then, and the checks
    // after the awaits stop before any member is touched.
    QPointer<FriendsScreenState> self(this);
    m_isLoading = true;
    emit changed();
    try {
        auto summaryTask = FriendsService::instance().fetchFriendsSummary();
        std::optional<FriendsSummary> summary = co_await summaryTask;
        if (summary) {
            try {
                auto pinTask = FriendsService::instance().fetchPinFlags();
                const auto flags = co_await pinTask;
                // Only friends named in the flags change; the others keep the isPinned the summary
                // gave them.
                for (auto &f : summary->friends)
                    if (flags.contains(f.id))
                        f.isPinned = flags.value(f.id);
            } catch (const std::exception &) {
                // pins stay unset; the page goes on
            }
            if (!self)
                co_return;
            m_friends = summary->friends;
            m_received = summary->pending_requests;
            m_sent = summary->sent_requests;
        }
    } catch (const std::exception &) {
        // the lists keep what they held; nothing is shown
    }
    if (!self)
        co_return;
    m_isLoading = false;
    emit changed();
}

QList<FriendEntry> FriendsScreenState::visibleFriends() const
{
    const QString q = m_searchText.toLower();
    QList<FriendEntry> out;
    for (const auto &f : m_friends)
        if (q.isEmpty() || f.name.toLower().contains(q) || f.email.toLower().contains(q))
            out << f;
    // Pinned friends move ahead of the rest, and each group keeps the summary's order.
    std::stable_sort(out.begin(), out.end(), [](const FriendEntry &a, const FriendEntry &b) { return a.isPinned && !b.isPinned; });
    return out;
}

int FriendsScreenState::maxTileWidth(int windowWidth)
{
    if (windowWidth > 1200)
        return 400;
    if (windowWidth > 800)
        return 500;
    return 0;
}

int FriendsScreenState::gridColumns(int width, int maxTile, int spacing)
{
    if (maxTile <= 0 || width <= 0)
        return 1;
    // Example: width 1000, tile 400 and spacing 16 give 1000 / 416 ≈ 2.4, rounded up to 3 columns.
    return std::max(1, int(std::ceil(double(width) / double(maxTile + spacing))));
}

QString FriendsScreenState::formatTimeAgo(const std::optional<QDateTime> &time) const
{
    return formatTimeAgo(time, m_clock.currentDateTime());
}

QString FriendsScreenState::formatTimeAgo(const std::optional<QDateTime> &time, const QDateTime &now)
{
    if (!time)
        return t("client_custom.friends.unknown");
    // Each unit is truncated and the largest nonzero one wins, so 90 minutes gives hours 1. A time
    // in the future gives a negative difference and falls through to just now.
    const qint64 diffMs = time->msecsTo(now);
    const qint64 days = diffMs / 86400000;
    const qint64 hours = diffMs / 3600000;
    const qint64 minutes = diffMs / 60000;
    if (days > 0)
        return t("client_custom.friends.days_ago", {QString::number(days)});
    if (hours > 0)
        return t("client_custom.friends.hours_ago", {QString::number(hours)});
    if (minutes < 1)
        return t("client_custom.friends.just_now");
    return t("client_custom.friends.minutes_ago", {QString::number(minutes)});
}

} // namespace velmora::app
