#include "app/services/support_ticket_reply_service.h"

#include "app/services/supabase_service.h"
#include "platform/backend/supabase_client.h"
#include "platform/backend/table_stream.h"
#include "platform/core/error.h"

#include <QJsonArray>

namespace velmora::app {

namespace {

const QString kReplies = QStringLiteral("support_ticket_replies");

} // namespace

SupportReplyStream::SupportReplyStream(QObject *parent) : QObject(parent) {}
SupportReplyStream::~SupportReplyStream() = default;

SupportTicketReplyService &SupportTicketReplyService::instance()
{
    static SupportTicketReplyService *service = new SupportTicketReplyService();
    return *service;
}

void SupportTicketReplyService::configure(SupportTicketReplyServiceOptions options)
{
    m_options = options;
}

SupabaseService &SupportTicketReplyService::session() const
{
    return m_options.session ? *m_options.session : SupabaseService::instance();
}

QCoro::Task<QList<TicketReplyRecord>> SupportTicketReplyService::getTicketReplies(QString ticketId)
{
    QJsonObject params;
    params.insert(QStringLiteral("p_ticket_id"), ticketId);
    auto call = session().client().rpc(QStringLiteral("get_ticket_replies"), params).execute();
    const backend::PostgrestResponse answer = co_await call;
    if (!answer.data.isArray())
        throw velmora::Error(QStringLiteral("Unexpected answer for the ticket's replies"));
    QList<TicketReplyRecord> replies;
    for (const auto &value : answer.rows())
        replies.append(TicketReplyRecord::fromJson(value.toObject()));
    co_return replies;
}

QCoro::Task<QString> SupportTicketReplyService::addReply(std::optional<QStringList> attachedFiles, QString message, QString ticketId)
{
    const auto user = session().currentUser();
    if (!user)
        throw velmora::Error(QStringLiteral("User not authenticated"));
    QJsonObject row;
    row.insert(QStringLiteral("ticket_id"), ticketId);
    row.insert(QStringLiteral("user_id"), user->id());
    row.insert(QStringLiteral("message"), message);
    row.insert(QStringLiteral("is_admin"), false);
    row.insert(QStringLiteral("attached_files"), QJsonArray::fromStringList(attachedFiles.value_or(QStringList())));
    backend::PostgrestBuilder insert = session().client().from(kReplies);
    insert.insert(row).select(QStringLiteral("id")).single();
    auto call = insert.execute();
    const backend::PostgrestResponse answer = co_await call;
    co_return answer.row().value(QStringLiteral("id")).toVariant().toString();
}

SupportReplyStream *SupportTicketReplyService::streamTicketReplies(const QString &ticketId, QObject *parent)
{
    auto *stream = new SupportReplyStream(parent);
    stream->m_stream = new backend::TableStream(session().client(), {kReplies, QStringLiteral("id"), QStringLiteral("ticket_id"), ticketId, QStringLiteral("created_at")},
                                                stream);
    QObject::connect(stream->m_stream, &backend::TableStream::rowsChanged, stream, [stream](const QList<QJsonObject> &rows) {
        QList<TicketReplyRecord> replies;
        for (const QJsonObject &row : rows)
            replies.append(TicketReplyRecord::fromStreamRow(row));
        emit stream->repliesChanged(replies);
    });
    QObject::connect(stream->m_stream, &backend::TableStream::failed, stream, &SupportReplyStream::failed);
    stream->m_stream->start();
    return stream;
}

} // namespace velmora::app
