#pragma once

// The conversation of one support ticket: its replies (RPC
// `get_ticket_replies`), a reply of the signed-in user (table
// `support_ticket_replies`, never a staff reply) and the live stream of the
// ticket's reply rows over the realtime channel.
//
//   const QList<TicketReplyRecord> replies = co_await SupportTicketReplyService::instance().getTicketReplies(id);
//   const QString replyId = co_await SupportTicketReplyService::instance().addReply(urls, text, id);
//   SupportReplyStream *live = SupportTicketReplyService::instance().streamTicketReplies(id, this);

#include "app/services/support_ticket_records.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <optional>

namespace velmora::backend {
class TableStream;
}

namespace velmora::app {

class SupabaseService;

// The rows of one ticket's replies as they change, oldest first: the whole
// set once the stream has joined, again after every change. Ends (and
// leaves its channel) when deleted.
class SupportReplyStream : public QObject {
    Q_OBJECT
public:
    ~SupportReplyStream() override;

signals:
    void repliesChanged(const QList<TicketReplyRecord> &rows);
    void failed(const QString &message);

private:
    friend class SupportTicketReplyService;
    explicit SupportReplyStream(QObject *parent);
    backend::TableStream *m_stream = nullptr;
};

struct SupportTicketReplyServiceOptions {
    SupabaseService *session = nullptr;   // SupabaseService::instance() when unset
};

class SupportTicketReplyService : public QObject {
    Q_OBJECT

public:
    static SupportTicketReplyService &instance();
    void configure(SupportTicketReplyServiceOptions options);

    // `is_admin` false and `attached_files` empty when missing. Failures
    // (also an answer that is not a list) reach the caller.
    QCoro::Task<QList<TicketReplyRecord>> getTicketReplies(QString ticketId);
    // The new reply's id. `attachedFiles` none or empty stores an empty list.
    QCoro::Task<QString> addReply(std::optional<QStringList> attachedFiles, QString message, QString ticketId);
    // Starts the live stream of the ticket's reply rows; owned by `parent`.
    // Throws like the session service's client() before initialisation.
    SupportReplyStream *streamTicketReplies(const QString &ticketId, QObject *parent);

private:
    SupportTicketReplyService() = default;
    SupabaseService &session() const;

    SupportTicketReplyServiceOptions m_options;
};

} // namespace velmora::app
