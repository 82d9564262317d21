/*
 * Reads the account's in-app notices from the `nud` RPC and sends read marks with
 * `mark_notification_read`, both through the shared Supabase client. parseSummary turns the raw
 * answer into records through InAppNotificationRecord::fromJson, which reads the accent through
 * colorOf. fetchNotifications wraps one request around that parse and keeps feedRequestsRunning
 * counted for the request's whole life. keepLocalReadMarks lets a caller lay the ids marked read
 * in this run over a fresh summary.
 */
#include "app/services/in_app_notification_service.h"

#include "app/services/backend_time.h"

#include "app/services/supabase_service.h"
#include "platform/backend/supabase_client.h"
#include "platform/core/bidi_text.h"
#include "platform/core/error.h"

#include <QJsonArray>
#include <QJsonObject>

namespace velmora::app {

InAppNotificationService &InAppNotificationService::instance()
{
    // Created on first use and never deleted, so the returned reference stays valid to the end of
    // the process.
    static InAppNotificationService *service = new InAppNotificationService;
    return *service;
}

std::optional<QString> InAppNotificationService::signedInUserId()
{
    const auto user = SupabaseService::instance().currentUser();
    if (!user)
        return std::nullopt;
    return user->id();
}

std::optional<QColor> InAppNotificationRecord::colorOf(const QJsonValue &value)
{
    if (value.isUndefined() || value.isNull())
        return QColor(0xFF3B82F6);
    // A JSON number is refused here, even though decimal digits inside a text are read below.
    if (!value.isString())
        return std::nullopt;
    QString text = value.toString();
    // The first '#' is replaced wherever it stands, which turns "#RRGGBB" into an opaque hex text.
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
    // Only the low 32 bits are kept as ARGB: "#3B82F6" becomes 0xFF3B82F6, and "#80FF0000" becomes
    // 0xFF80FF0000, whose mask leaves 0x80FF0000.
    const quint32 argb = quint32(n & 0xFFFFFFFFu);
    return QColor::fromRgba(argb);
}

InAppNotificationRecord InAppNotificationRecord::fromJson(const QJsonObject &entry)
{
    const auto text = [&entry](const char *key) { return entry.value(QLatin1String(key)).toVariant().toString(); };
    InAppNotificationRecord record;
    record.id = text("id");
    // Shown without control and direction characters.
    record.title = bidi::withoutControls(text("title"), bidi::LineBreaks::Kept);
    record.message = bidi::withoutControls(text("message"), bidi::LineBreaks::Kept);
    record.icon = text("icon");
    record.color = colorOf(entry.value(QLatin1String("color")));
    record.is_read = entry.value(QLatin1String("is_read")).toVariant().toBool();
    record.created_at = backendTime(entry.value(QLatin1String("created_at")));
    return record;
}

InAppNotificationsSummary InAppNotificationService::parseSummary(const QJsonValue &answer)
{
    InAppNotificationsSummary out;
    // A null or missing answer yields no notices and a count of 0 rather than an error.
    if (answer.isNull() || answer.isUndefined())
        return out;
    if (!answer.isObject())
        throw Error(QStringLiteral("Unexpected answer of nud"));
    const QJsonObject map = answer.toObject();
    const QJsonValue list = map.value(QLatin1String("notifications"));
    // A missing or null list or count leaves that part empty or 0; only a present value of the
    // wrong shape throws.
    if (!list.isNull() && !list.isUndefined()) {
        if (!list.isArray())
            throw Error(QStringLiteral("Unexpected notifications list"));
        for (const QJsonValue &entry : list.toArray()) {
            if (!entry.isObject())
                throw Error(QStringLiteral("Unexpected notification entry"));
            out.notifications.append(InAppNotificationRecord::fromJson(entry.toObject()));
        }
    }
    const QJsonValue count = map.value(QLatin1String("unread_count"));
    if (!count.isNull() && !count.isUndefined()) {
        // The default of -1.5 can never pass the integer test, and the test also rejects
        // fractions, so 3 gives 3 while 2.5 throws.
        const double n = count.toDouble(-1.5);
        if (!count.isDouble() || n != double(qint64(n)))
            throw Error(QStringLiteral("Unexpected unread count"));
        out.unreadCount = int(n);
    }
    return out;
}

void InAppNotificationService::keepLocalReadMarks(InAppNotificationsSummary &summary, const QSet<QString> &readHere)
{
    for (InAppNotificationRecord &entry : summary.notifications) {
        // Entries already read or not marked here leave the count alone; a count of 2 with both
        // unread ids in readHere ends at 0, and the check below keeps it from going under 0 when
        // the server's count is lower.
        if (entry.is_read || !readHere.contains(entry.id))
            continue;
        entry.is_read = true;
        if (summary.unreadCount > 0)
            --summary.unreadCount;
    }
}

QCoro::Task<InAppNotificationsSummary> InAppNotificationService::fetchNotifications()
{
    // Counted from the request's start to its end, whatever the end.
    struct Running {
        InAppNotificationService &service;
        // The guard's constructor and destructor raise and lower the counter and emit its new
        // value. As a local of the coroutine it is also destroyed when the request or parseSummary
        // throws, so the count always returns.
        explicit Running(InAppNotificationService &s) : service(s) { emit service.feedRequestsRunningChanged(++service.m_feedRequestsRunning); }
        ~Running() { emit service.feedRequestsRunningChanged(--service.m_feedRequestsRunning); }
    } running(*this);
    auto request = SupabaseService::instance().client().rpc(QStringLiteral("nud")).execute();
    const auto answer = co_await request;
    // parseSummary may throw, which ends the task with that error.
    co_return parseSummary(answer.data);
}

QCoro::Task<void> InAppNotificationService::markNotificationRead(QString notificationId)
{
    auto request = SupabaseService::instance()
                       .client()
                       .rpc(QStringLiteral("mark_notification_read"), QJsonObject{{QStringLiteral("p_notification_id"), notificationId}})
                       .execute();
    // Only a failure of the request matters; its data is dropped.
    co_await request;
}

} // namespace velmora::app
