/*
 * Implements the friend operations of the signed-in user against the `friends` table and reads the
 * friends page summary. Each operation first resolves the session (the injected one or the shared
 * instance) and the user id through me(), then builds one or two backend queries; betweenUsers
 * narrows a query to the relation between two users. sendFriendRequest wraps sendUnworded and
 * rewords its failure through failureText. The summary parsers turn the RPC answer into
 * FriendsSummary, with FriendEntry and FriendRequestEntry sharing the text, colour and avatar
 * helpers.
 */
#include "app/services/friends_service.h"

#include "app/services/backend_time.h"
#include "app/services/supabase_service.h"
#include "platform/backend/supabase_client.h"
#include "platform/core/bidi_text.h"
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
    // For the id "u1" the filter is "requester_id.eq.u1,addressee_id.eq.u1": one or_ filter per
    // user, matching that id on either column.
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
    // For epochMs 0 this gives "1970-01-01T00:00:00.000Z"; milliseconds are always written.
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
    // The object is created on the first call and never deleted, so references handed out stay
    // valid.
    static FriendsService *service = new FriendsService();
    return *service;
}

void FriendsService::configure(FriendsServiceOptions options)
{
    m_options = std::move(options);
}

SupabaseService &FriendsService::session() const
{
    // The session is resolved anew on every call, so configure() takes effect for the next
    // operation.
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
    // Checks run in this order and the first match wins. For example, "Friend request already sent
    // or pending" matches "already sent" and becomes "Friend request already sent to " plus the
    // address. Unmatched text is kept after a generic prefix.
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
        // Any std::exception from the lookup, the relation check or the insert, including the
        // signed-out failure from me(), is caught here and reworded only after the catch block
        // ends.
        failure = QString::fromUtf8(e.what());
    }
    if (failure)
        throw velmora::Error(failureText(*failure, email));
}

QCoro::Task<void> FriendsService::sendUnworded(QString email)
{
    const QString self = me();
    auto &client = session().client();
    // Only the first matching account is used, even if several rows share the address.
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
    // The new row always starts as pending with the signed-in user as requester.
    const QJsonObject row = pendingRequest(self, other);
    co_await client.from(kFriends).insert(row).execute();
}

QCoro::Task<void> FriendsService::acceptFriendRequest(QString requestId)
{
    const QString self = me();
    // The timestamp comes from the injected clock when one is set, so tests can fix the
    // accepted_at value.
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
    // Declining deletes the row rather than marking it, so the same users can send a new request
    // later.
    co_await session().client().from(kFriends).delete_().eq(QStringLiteral("id"), requestId).eq(QStringLiteral("addressee_id"), self).execute();
}

QCoro::Task<void> FriendsService::removeFriend(QString friendId)
{
    const QString self = me();
    // The delete runs with no status filter, so pending requests between the two users are removed
    // as well as an accepted friendship.
    co_await betweenUsers(session().client().from(kFriends).delete_(), self, friendId).execute();
}

QCoro::Task<void> FriendsService::toggleFriendPinning(QString friendId)
{
    const QString self = me();
    auto &client = session().client();
    const auto found = co_await betweenUsers(client.from(kFriends).select(QStringLiteral("id, is_pinned, requester_id, addressee_id, status")), self, friendId)
                           .limit(1)
                           .execute();
    // With no relation the call ends quietly instead of failing.
    if (found.rows().isEmpty())
        co_return;
    const QJsonObject row = found.rows().first().toObject();
    const bool pinned = row.value(QStringLiteral("is_pinned")).toBool(false);
    // The value written is the negation of the one just read. A missing or null is_pinned reads as
    // false and so becomes true.
    const QJsonObject values = pinFlag(!pinned);
    co_await client.from(kFriends)
        .update(values)
        .eq(QStringLiteral("id"), row.value(QStringLiteral("id")).toString())
        .execute();
}

QCoro::Task<std::optional<FriendsSummary>> FriendsService::fetchFriendsSummary()
{
    // Unlike the other operations, this call does not go through me(), so it does not fail early
    // when signed out.
    const auto answer = co_await session().client().rpc(QStringLiteral("fud")).execute();
    co_return FriendsSummary::fromJson(answer.data);
}

// ---- the records of the summary

namespace {

// A friend's names and address as shown: without control and direction
// characters.
QString textOrEmpty(const QJsonValue &value)
{
    // Any non-string value, including null or a number, becomes "".
    return value.isString() ? bidi::withoutControls(value.toString()) : QString();
}

std::optional<QString> optText(const QJsonValue &value)
{
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

QRgb colorOr(const QJsonValue &value)
{
    // JSON numbers arrive as doubles. The double goes through qint64 before quint32, so 4278238420
    // keeps the bits 0xFF00BCD4 and -1 becomes 0xFFFFFFFF.
    return value.isDouble() ? QRgb(quint32(qint64(value.toDouble()))) : kDefaultFriendColor;
}

} // namespace

QString FriendEntry::joinedName(const QJsonValue &first, const QJsonValue &last)
{
    // With only a first name "Ann", "Ann " trims to "Ann"; with neither name, " " trims to "".
    return (textOrEmpty(first) + QLatin1Char(' ') + textOrEmpty(last)).trimmed();
}

QString FriendEntry::avatarLetter(const QString &name, const QString &email)
{
    // For the name "ann" the letter is "A". Without a name, the address's first letter is used.
    if (!name.isEmpty())
        return name.left(1).toUpper();
    if (!email.isEmpty())
        return email.left(1).toUpper();
    return QStringLiteral("?");
}

FriendEntry FriendEntry::fromJson(const QJsonObject &record)
{
    FriendEntry e;
    e.id = record.value(QStringLiteral("id")).toString();
    // isPinned is left false here; it is filled later from fetchPinFlags.
    e.friend_id = e.id;
    e.email = textOrEmpty(record.value(QStringLiteral("email")));
    e.first_name = textOrEmpty(record.value(QStringLiteral("first_name")));
    e.last_name = textOrEmpty(record.value(QStringLiteral("last_name")));
    e.name = joinedName(record.value(QStringLiteral("first_name")), record.value(QStringLiteral("last_name")));
    e.avatar_url = optText(record.value(QStringLiteral("avatar_url")));
    e.avatar = avatarLetter(e.name, e.email);
    e.color = colorOr(record.value(QStringLiteral("color")));
    e.is_online = record.value(QStringLiteral("is_online")).toBool(false);
    e.last_seen = backendTime(record.value(QStringLiteral("last_seen")));
    return e;
}

FriendRequestEntry FriendRequestEntry::fromJson(const QJsonObject &record, bool received)
{
    // A received request reads keys such as "sender_first_name", a sent one reads
    // "recipient_first_name". Only id and created_at are read without the prefix.
    const QString prefix = received ? QStringLiteral("sender_") : QStringLiteral("recipient_");
    auto field = [&](const char *key) { return record.value(prefix + QLatin1String(key)); };
    FriendRequestEntry e;
    e.id = record.value(QStringLiteral("id")).toString();
    (received ? e.sender_id : e.recipient_id) = field("id").toString();
    e.first_name = textOrEmpty(field("first_name"));
    e.last_name = textOrEmpty(field("last_name"));
    e.name = FriendEntry::joinedName(field("first_name"), field("last_name"));
    e.email = textOrEmpty(field("email"));
    e.avatar_url = optText(field("avatar_url"));
    e.avatar = FriendEntry::avatarLetter(e.name, e.email);
    e.color = colorOr(field("color"));
    e.created_at = backendTime(record.value(QStringLiteral("created_at")));
    if (!received)
        e.sent_at = e.created_at;
    return e;
}

std::optional<FriendsSummary> FriendsSummary::fromJson(const QJsonValue &answer)
{
    if (!answer.isObject())
        return std::nullopt;
    const QJsonObject summary = answer.toObject();
    bool readable = true;
    auto list = [&](const char *key) {
        const QJsonValue v = summary.value(QLatin1String(key));
        // A wrong type only sets the flag here. toArray() still yields an empty list, so the loops
        // below run and the result is dropped at the end. For example, {"friends": 3} gives none,
        // while {} gives an empty summary.
        if (!v.isArray() && !v.isNull() && !v.isUndefined())
            readable = false;
        return v.toArray();
    };
    FriendsSummary read;
    for (const auto &v : list("friends")) {
        // A non-object friend ends the parse at once. Request elements that are not objects are
        // read as empty objects instead.
        if (!v.isObject())
            return std::nullopt;
        read.friends << FriendEntry::fromJson(v.toObject());
    }
    for (const auto &v : list("pending_requests"))
        read.pending_requests << FriendRequestEntry::fromJson(v.toObject(), true);
    for (const auto &v : list("sent_requests"))
        read.sent_requests << FriendRequestEntry::fromJson(v.toObject(), false);
    if (!readable)
        return std::nullopt;
    return read;
}

QCoro::Task<QHash<QString, bool>> FriendsService::fetchPinFlags()
{
    QHash<QString, bool> flags;
    const auto user = session().currentUser();
    // Signed out gives an empty map instead of the failure the other operations raise.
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
        // The key is whichever side is not the signed-in user. If two rows name the same other
        // user, the later row's flag wins.
        const QString other = requester == self ? row.value(QStringLiteral("addressee_id")).toString() : requester;
        flags.insert(other, row.value(QStringLiteral("is_pinned")).toBool(false));
    }
    co_return flags;
}

} // namespace velmora::app
