#pragma once

// The records of the support conversation as the screens read them: a
// ticket and one message of its chat. Each is built from the backend's JSON
// by its one fromJson, which says what a missing or mistyped field becomes.

#include "app/services/backend_time.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace velmora::app {

// One ticket of the signed-in user.
struct SupportTicketRecord {
    QString id;            // the list's `ticket_id`; an inserted row's `id`
    QString user_id;       // only on an inserted row
    QString subject;       // "" when missing
    QString description;   // "" when missing
    QString priority;      // "" when missing
    QString category = QStringLiteral("support");   // when missing or not a text
    QString status;        // as stored ("" when missing)
    QStringList attached_files;
    std::optional<QDateTime> created_at;
    std::optional<QDateTime> updated_at;
    std::optional<QDateTime> resolved_at;
    // The staff replies not yet seen; the support page counts them.
    int unread_count = 0;

    // A row of RPC `get_user_support_tickets` (id from `ticket_id`) or of
    // table `support_tickets` (id from `id`); a number id reads as its digits.
    static SupportTicketRecord fromJson(const QJsonObject &row);
};

// One message of a ticket's chat.
struct TicketReplyRecord {
    QString id;            // "" when missing or not a text
    QString ticket_id;
    QString user_id;
    QString message;       // "" when missing
    bool is_admin = false;   // true or the text "true"; false when missing or anything else
    std::optional<QDateTime> created_at;
    std::optional<QDateTime> updated_at;
    QString user_email;    // "" when missing
    // None when missing or not a text (the conversation then names the staff
    // itself).
    std::optional<QString> user_name;
    QStringList attached_files;
    // The ticket itself, shown as the conversation's opening message.
    bool is_original_ticket = false;

    // A row of RPC `get_ticket_replies`.
    static TicketReplyRecord fromJson(const QJsonObject &row);
    // A row of the live stream of table `support_ticket_replies`: as
    // fromJson, and the names the stream's rows lack: `user_email` "" and
    // `user_name` "Support".
    static TicketReplyRecord fromStreamRow(const QJsonObject &row);
    // The ticket as the opening message: written by "You" at the ticket's
    // time, with the ticket's description and attachments.
    static TicketReplyRecord openingMessage(const SupportTicketRecord &ticket);
};

} // namespace velmora::app
