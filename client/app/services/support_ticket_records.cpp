#include "app/services/support_ticket_records.h"

#include "platform/core/bidi_text.h"
#include "platform/core/json_read.h"

#include <QVariant>

namespace velmora::app {

namespace {

QString idText(const QJsonValue &value)
{
    return value.toVariant().toString();
}

// A ticket's texts, written by the user or the staff, are shown without
// control and direction characters; line breaks stay.
QString shownText(const QJsonValue &value)
{
    return bidi::withoutControls(value.toString(), bidi::LineBreaks::Kept);
}

} // namespace

SupportTicketRecord SupportTicketRecord::fromJson(const QJsonObject &row)
{
    SupportTicketRecord ticket;
    ticket.id = idText(row.contains(QStringLiteral("ticket_id")) ? row.value(QStringLiteral("ticket_id")) : row.value(QStringLiteral("id")));
    ticket.user_id = idText(row.value(QStringLiteral("user_id")));
    ticket.subject = bidi::withoutControls(row.value(QStringLiteral("subject")).toString());
    ticket.description = shownText(row.value(QStringLiteral("description")));
    ticket.priority = row.value(QStringLiteral("priority")).toString();
    ticket.category = row.value(QStringLiteral("category")).toString(ticket.category);
    ticket.status = row.value(QStringLiteral("status")).toString();
    ticket.attached_files = json::readStringList(row, u"attached_files");
    ticket.created_at = backendTime(row.value(QStringLiteral("created_at")));
    ticket.updated_at = backendTime(row.value(QStringLiteral("updated_at")));
    ticket.resolved_at = backendTime(row.value(QStringLiteral("resolved_at")));
    return ticket;
}

TicketReplyRecord TicketReplyRecord::fromJson(const QJsonObject &row)
{
    TicketReplyRecord reply;
    reply.id = row.value(QStringLiteral("id")).toString();
    reply.ticket_id = idText(row.value(QStringLiteral("ticket_id")));
    reply.user_id = idText(row.value(QStringLiteral("user_id")));
    reply.message = shownText(row.value(QStringLiteral("message")));
    // Staff replies carry true, or the text "true" where a row was written
    // by hand.
    const QJsonValue admin = row.value(QStringLiteral("is_admin"));
    reply.is_admin = admin.toBool(false) || admin.toString() == QLatin1String("true");
    reply.created_at = backendTime(row.value(QStringLiteral("created_at")));
    reply.updated_at = backendTime(row.value(QStringLiteral("updated_at")));
    reply.user_email = row.value(QStringLiteral("user_email")).toString();
    const QJsonValue name = row.value(QStringLiteral("user_name"));
    if (name.isString())
        reply.user_name = bidi::withoutControls(name.toString());
    reply.attached_files = json::readStringList(row, u"attached_files");
    return reply;
}

TicketReplyRecord TicketReplyRecord::fromStreamRow(const QJsonObject &row)
{
    TicketReplyRecord reply = fromJson(row);
    if (!reply.user_name)
        reply.user_name = QStringLiteral("Support");
    return reply;
}

TicketReplyRecord TicketReplyRecord::openingMessage(const SupportTicketRecord &ticket)
{
    TicketReplyRecord message;
    message.id = QStringLiteral("original-ticket-") + ticket.id;
    message.ticket_id = ticket.id;
    message.user_id = ticket.user_id;
    message.message = ticket.description;
    message.created_at = ticket.created_at;
    message.updated_at = ticket.created_at;
    message.user_name = QStringLiteral("You");
    message.attached_files = ticket.attached_files;
    message.is_original_ticket = true;
    return message;
}

} // namespace velmora::app
