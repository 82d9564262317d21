#pragma once

// The signed-in user's support tickets: the list (RPC
// `get_user_support_tickets`), a new ticket (table `support_tickets`), the
// staff replies not yet seen (RPC `get_unread_admin_replies_count`, per
// ticket and over the active tickets for the dashboard's dot), the viewed
// mark (RPC `mark_ticket_as_viewed`), the attachments of tickets and replies
// (public bucket `support-attachments`) and the display of the categories.
//
//   const QList<SupportTicketRecord> tickets = co_await SupportTicketService::instance().getUserTickets();
//   const SupportTicketRecord row = co_await SupportTicketService::instance().submitTicket(urls, "billing", text, subject);
//
// Tickets are SupportTicketRecord (support_ticket_records.h), parsed here
// (a ticket's `id` is the RPC row's `ticket_id`). Reads and counts never
// fail (empty list, 0); writes fail with "User not authenticated" or the
// backend's failure.

#include "app/services/support_ticket_records.h"

#include <QColor>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <qcoro/qcorotask.h>

namespace velmora {
class Clock;
}

namespace velmora::app {

class SupabaseService;

struct SupportTicketServiceOptions {
    // The session service (SupabaseService::instance() when unset).
    SupabaseService *session = nullptr;
    // The wall clock of attachment keys (the session service's when unset).
    Clock *clock = nullptr;
};

class SupportTicketService : public QObject {
    Q_OBJECT

public:
    static SupportTicketService &instance();
    void configure(SupportTicketServiceOptions options);

    // Largest attachment the forms upload (files stream from disk).
    static constexpr qint64 kMaxAttachmentBytes = 25LL * 1024 * 1024;

    QCoro::Task<QList<SupportTicketRecord>> getUserTickets();
    // A new ticket ("open", priority "medium"); the inserted row.
    QCoro::Task<SupportTicketRecord> submitTicket(QStringList attachedFiles, QString category, QString description, QString subject);
    QCoro::Task<int> getUnreadAdminRepliesCount(QString ticketId);
    // Active ("open" or "in_progress") tickets with at least one unread staff reply.
    QCoro::Task<int> getUnreadSupportTicketsCount();
    // Whether the backend stored the mark; never throws.
    QCoro::Task<bool> markTicketAsViewed(QString ticketId);

    // Uploads the file at `localPath` (streamed) under
    // "<user id>/<epoch ms>_<clean name>", or "<user id>/chat_<epoch ms>_<clean name>"
    // for a chat file, never over an existing object; answers its public
    // address. Fails with "User not authenticated", "File not found: " and the
    // path, the size limit's text, or the storage's failure.
    QCoro::Task<QString> uploadAttachment(QString localPath, bool chat = false);
    // <backend>/storage/v1/object/public/support-attachments/
    QString attachmentsPublicPrefix() const;
    // Whether `url` is an object of the project's own support bucket (the only
    // addresses images are loaded from).
    bool isOwnAttachmentUrl(const QUrl &url) const;

    // The bytes of an image attachment for its thumbnail and preview: only
    // an address of the project's own bucket (isOwnAttachmentUrl) is
    // fetched, and at most kMaxAttachmentBytes of it. Fails with "Image not
    // available" otherwise. `onProgress` hears the bytes loaded and the total
    // (-1 while unknown).
    QCoro::Task<QByteArray> loadAttachmentImage(QString url, std::function<void(qint64, qint64)> onProgress = {});

    // The signed-in user as the conversation names them: the id ("" when
    // signed out), and the metadata's first and last name, else the e-mail
    // address before its "@", else "You".
    QString currentUserId() const;
    QString currentUserName() const;

    static QString attachmentTooLargeMessage();
    // Every character other than ASCII letters, digits, "_", white space, "-"
    // and "." becomes "_", then every run of white space "_".
    static QString cleanFileName(const QString &name);
    // The name an attachment is shown under: the last path segment, without
    // the time prefix of the new-ticket form's uploads; "Unknown file" when
    // the address has no path.
    static QString fileNameFromUrl(const QString &url);

    static QString getCategoryDisplayName(const QString &key);
    // A Material icon name.
    static QString getCategoryIcon(const QString &key);
    static QColor getCategoryColor(const QString &key);
    // The seven keys a new ticket offers, in the form's order.
    static QStringList categoryKeys();

    static QString notAuthenticatedMessage() { return QStringLiteral("User not authenticated"); }

private:
    SupportTicketService() = default;
    SupabaseService &session() const;
    qint64 epochMs() const;

    SupportTicketServiceOptions m_options;
};

} // namespace velmora::app
