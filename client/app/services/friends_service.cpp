#include "app/services/friends_service.h"

#include "app/services/supabase_service.h"
#include "platform/backend/supabase_client.h"
#include "platform/core/clock.h"
#include "platform/core/error.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QTimeZone>

#include <exception>
#include <optional>

namespace velmora::app {

namespace {

const QString kFriends = QStringLiteral("friends");

// Rows where `a` is one side and `b` the other, in either direction.
backend::PostgrestBuilder betweenUsers(backend::PostgrestBuilder query, const QString &a, const QString &b)
{
    auto eitherSide = [](const QString &id) { return QStringLiteral("requester_id.eq.%1,addressee_id.eq.%1").arg(id); };
    query.or_(eitherSide(a)).or_(eitherSide(b));
    return query;
}

QJsonObject pendingRequest(const QString &requester, const QString &addressee)
{
    QJsonObject row;
    row.insert(QStringLiteral("requester_id"), requester);
    row.insert(QStringLiteral("addressee_id"), addressee);
    row.insert(QStringLiteral("status"), QStringLiteral("pending"));
    return row;
}

QJsonObject acceptance(qint64 epochMs)
{
    // UTC with its zone, so every reader takes the same instant.
    QJsonObject values;
    values.insert(QStringLiteral("status"), QStringLiteral("accepted"));
    values.insert(QStringLiteral("accepted_at"), QDateTime::fromMSecsSinceEpoch(epochMs, QTimeZone::utc()).toString(Qt::ISODateWithMs));
    return values;
}

QJsonObject pinFlag(bool pinned)
{
    QJsonObject values;
    values.insert(QStringLiteral("is_pinned"), pinned);
    return values;
}

} // namespace

FriendsService &FriendsService::instance()
{
    static FriendsService *service = new FriendsService();
    return *service;
}

void FriendsService::configure(FriendsServiceOptions options)
{
    m_options = std::move(options);
}

SupabaseService &FriendsService::session() const
{
    return m_options.session ? *m_options.session : SupabaseService::instance();
}

QString FriendsService::me() const
{
    const auto user = session().currentUser();
    if (!user)
        throw velmora::Error(notAuthenticatedMessage());
    return user->id();
}

qint64 FriendsService::epochMs() const
{
    return m_options.clock ? m_options.clock->epochMs() : session().epochMs();
}

QString FriendsService::failureText(const QString &failure, const QString &email)
{
    if (failure.contains(QStringLiteral("User not found")))
        return QStringLiteral("No user found with email: ") + email;
    if (failure.contains(QStringLiteral("already friends")))
        return QStringLiteral("You are already friends with this user");
    if (failure.contains(QStringLiteral("already sent")))
        return QStringLiteral("Friend request already sent to ") + email;
    if (failure.contains(QStringLiteral("yourself")))
        return QStringLiteral("Cannot send friend request to yourself");
    return QStringLiteral("Failed to send friend request: ") + failure;
}

QCoro::Task<void> FriendsService::sendFriendRequest(QString email)
{
    std::optional<QString> failure;
    try {
        auto task = sendUnworded(email);
        co_await task;
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (failure)
        throw velmora::Error(failureText(*failure, email));
}

QCoro::Task<void> FriendsService::sendUnworded(QString email)
{
    const QString self = me();
    auto &client = session().client();
    const auto found = co_await client.from(QStringLiteral("user_lookup")).select(QStringLiteral("id, email")).eq(QStringLiteral("email"), email).limit(1).execute();
    const auto rows = found.rows();
    if (rows.isEmpty())
        throw velmora::Error(QStringLiteral("User not found with email: ") + email);
    const QString other = rows.first().toObject().value(QStringLiteral("id")).toString();
    if (other == self)
        throw velmora::Error(QStringLiteral("Cannot send friend request to yourself"));

    const auto existing =
        co_await betweenUsers(client.from(kFriends).select(QStringLiteral("id, status, requester_id, addressee_id")), self, other).limit(1).execute();
    if (!existing.rows().isEmpty()) {
        const QString status = existing.rows().first().toObject().value(QStringLiteral("status")).toString();
        if (status == QLatin1String("accepted"))
            throw velmora::Error(QStringLiteral("You are already friends with this user"));
        if (status == QLatin1String("pending"))
            throw velmora::Error(QStringLiteral("Friend request already sent or pending"));
    }
    const QJsonObject row = pendingRequest(self, other);
    co_await client.from(kFriends).insert(row).execute();
}

QCoro::Task<void> FriendsService::acceptFriendRequest(QString requestId)
{
    const QString self = me();
    const QJsonObject values = acceptance(epochMs());
    co_await session()
        .client()
        .from(kFriends)
        .update(values)
        .eq(QStringLiteral("id"), requestId)
        .eq(QStringLiteral("addressee_id"), self)
        .execute();
}

QCoro::Task<void> FriendsService::declineFriendRequest(QString requestId)
{
    const QString self = me();
    co_await session().client().from(kFriends).delete_().eq(QStringLiteral("id"), requestId).eq(QStringLiteral("addressee_id"), self).execute();
}

QCoro::Task<void> FriendsService::removeFriend(QString friendId)
{
    const QString self = me();
    co_await betweenUsers(session().client().from(kFriends).delete_(), self, friendId).execute();
}

QCoro::Task<void> FriendsService::toggleFriendPinning(QString friendId)
{
    const QString self = me();
    auto &client = session().client();
    const auto found = co_await betweenUsers(client.from(kFriends).select(QStringLiteral("id, is_pinned, requester_id, addressee_id, status")), self, friendId)
                           .limit(1)
                           .execute();
    if (found.rows().isEmpty())
        co_return;
    const QJsonObject row = found.rows().first().toObject();
    const bool pinned = row.value(QStringLiteral("is_pinned")).toBool(false);
    const QJsonObject values = pinFlag(!pinned);
    co_await client.from(kFriends)
        .update(values)
        .eq(QStringLiteral("id"), row.value(QStringLiteral("id")).toString())
        .execute();
}

QCoro::Task<QJsonValue> FriendsService::fetchFriendsSummary()
{
    const auto answer = co_await session().client().rpc(QStringLiteral("fud")).execute();
    co_return answer.data;
}

QCoro::Task<QHash<QString, bool>> FriendsService::fetchPinFlags()
{
    QHash<QString, bool> flags;
    const auto user = session().currentUser();
    if (!user)
        co_return flags;
    const QString self = user->id();
    const auto answer = co_await session()
                            .client()
                            .from(kFriends)
                            .select(QStringLiteral("requester_id, addressee_id, is_pinned"))
                            .eq(QStringLiteral("status"), QStringLiteral("accepted"))
                            .or_(QStringLiteral("requester_id.eq.%1,addressee_id.eq.%1").arg(self))
                            .execute();
    for (const auto &value : answer.rows()) {
        const QJsonObject row = value.toObject();
        const QString requester = row.value(QStringLiteral("requester_id")).toString();
        const QString other = requester == self ? row.value(QStringLiteral("addressee_id")).toString() : requester;
        flags.insert(other, row.value(QStringLiteral("is_pinned")).toBool(false));
    }
    co_return flags;
}

} // namespace velmora::app
