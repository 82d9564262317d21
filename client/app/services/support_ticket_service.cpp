#include "app/services/support_ticket_service.h"

#include "app/services/supabase_service.h"
#include "platform/core/bidi_text.h"
#include "platform/backend/supabase_client.h"
#include "platform/backend/storage.h"
#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/http/http_client.h"

#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QMimeDatabase>
#include <QRegularExpression>

#include <exception>

namespace velmora::app {

namespace {

const QString kBucket = QStringLiteral("support-attachments");

struct Category {
    QString name;
    QString icon;
    QColor color;
};

// Material palette, shade 500.
const QHash<QString, Category> &categories()
{
    static const QHash<QString, Category> table = {
        {QStringLiteral("support"), {QStringLiteral("Support"), QStringLiteral("support_agent"), QColor(0xFF2196F3)}},
        {QStringLiteral("billing"), {QStringLiteral("Billing"), QStringLiteral("payment"), QColor(0xFF4CAF50)}},
        {QStringLiteral("development_issue"), {QStringLiteral("Development Issue"), QStringLiteral("code"), QColor(0xFFFF9800)}},
        {QStringLiteral("bug_report"), {QStringLiteral("Bug Report"), QStringLiteral("bug_report"), QColor(0xFFF44336)}},
        {QStringLiteral("feature_request"), {QStringLiteral("Feature Request / Addition"), QStringLiteral("lightbulb"), QColor(0xFF9C27B0)}},
        {QStringLiteral("performance_problem"), {QStringLiteral("Performance Problem"), QStringLiteral("speed"), QColor(0xFFFF5722)}},
        {QStringLiteral("compatibility_issue"), {QStringLiteral("Compatibility Issue"), QStringLiteral("devices"), QColor(0xFF009688)}},
        // Older keys that stored tickets still carry.
        {QStringLiteral("general"), {QStringLiteral("Support"), QStringLiteral("support_agent"), QColor(0xFF2196F3)}},
        {QStringLiteral("technical"), {QStringLiteral("Development Issue"), QStringLiteral("code"), QColor(0xFFFF9800)}},
        {QStringLiteral("feature"), {QStringLiteral("Feature Request / Addition"), QStringLiteral("lightbulb"), QColor(0xFF9C27B0)}},
    };
    return table;
}

} // namespace

SupportTicketService &SupportTicketService::instance()
{
    static SupportTicketService *service = new SupportTicketService();
    return *service;
}

void SupportTicketService::configure(SupportTicketServiceOptions options)
{
    m_options = options;
}

SupabaseService &SupportTicketService::session() const
{
    return m_options.session ? *m_options.session : SupabaseService::instance();
}

qint64 SupportTicketService::epochMs() const
{
    return m_options.clock ? m_options.clock->epochMs() : session().epochMs();
}

QCoro::Task<QList<SupportTicketRecord>> SupportTicketService::getUserTickets()
{
    QList<SupportTicketRecord> tickets;
    try {
        const auto user = session().currentUser();
        if (!user)
            co_return tickets;
        QJsonObject params;
        params.insert(QStringLiteral("p_user_id"), user->id());
        auto call = session().client().rpc(QStringLiteral("get_user_support_tickets"), params).execute();
        const backend::PostgrestResponse answer = co_await call;
        if (!answer.data.isArray())
            co_return QList<SupportTicketRecord>();
        for (const auto &value : answer.rows())
            tickets.append(SupportTicketRecord::fromJson(value.toObject()));
    } catch (const std::exception &) {
        tickets.clear();
    }
    co_return tickets;
}

QCoro::Task<SupportTicketRecord> SupportTicketService::submitTicket(QStringList attachedFiles, QString category, QString description, QString subject)
{
    const auto user = session().currentUser();
    if (!user)
        throw velmora::Error(notAuthenticatedMessage());
    QJsonObject row;
    row.insert(QStringLiteral("user_id"), user->id());
    row.insert(QStringLiteral("subject"), subject);
    row.insert(QStringLiteral("description"), description);
    row.insert(QStringLiteral("priority"), QStringLiteral("medium"));
    row.insert(QStringLiteral("category"), category);
    row.insert(QStringLiteral("status"), QStringLiteral("open"));
    row.insert(QStringLiteral("attached_files"), QJsonArray::fromStringList(attachedFiles));
    backend::PostgrestBuilder insert = session().client().from(QStringLiteral("support_tickets"));
    insert.insert(row).select().single();
    auto call = insert.execute();
    const backend::PostgrestResponse answer = co_await call;
    co_return SupportTicketRecord::fromJson(answer.row());
}

QCoro::Task<int> SupportTicketService::getUnreadAdminRepliesCount(QString ticketId)
{
    try {
        QJsonObject params;
        params.insert(QStringLiteral("p_ticket_id"), ticketId);
        auto call = session().client().rpc(QStringLiteral("get_unread_admin_replies_count"), params).execute();
        const backend::PostgrestResponse answer = co_await call;
        const double count = answer.data.toDouble(-1);
        if (answer.data.isDouble() && count >= 0 && count == static_cast<double>(static_cast<int>(count)))
            co_return static_cast<int>(count);
    } catch (const std::exception &) {
    }
    co_return 0;
}

QCoro::Task<int> SupportTicketService::getUnreadSupportTicketsCount()
{
    if (!session().currentUser())
        co_return 0;
    auto listing = getUserTickets();
    const QList<SupportTicketRecord> tickets = co_await listing;
    int count = 0;
    for (const SupportTicketRecord &ticket : tickets) {
        if (ticket.status != QLatin1String("open") && ticket.status != QLatin1String("in_progress"))
            continue;
        auto counting = getUnreadAdminRepliesCount(ticket.id);
        const int unread = co_await counting;
        if (unread > 0)
            ++count;
    }
    co_return count;
}

QCoro::Task<bool> SupportTicketService::markTicketAsViewed(QString ticketId)
{
    try {
        QJsonObject params;
        params.insert(QStringLiteral("p_ticket_id"), ticketId);
        auto call = session().client().rpc(QStringLiteral("mark_ticket_as_viewed"), params).execute();
        co_await call;
        co_return true;
    } catch (const std::exception &) {
        co_return false;
    }
}

QString SupportTicketService::attachmentTooLargeMessage()
{
    return QStringLiteral("File is larger than %1 MB").arg(kMaxAttachmentBytes / (1024 * 1024));
}

QCoro::Task<QString> SupportTicketService::uploadAttachment(QString localPath, bool chat)
{
    const auto user = session().currentUser();
    if (!user)
        throw velmora::Error(notAuthenticatedMessage());
    const QFileInfo file(localPath);
    if (!file.isFile())
        throw velmora::Error(QStringLiteral("File not found: ") + localPath);
    if (file.size() > kMaxAttachmentBytes)
        throw velmora::Error(attachmentTooLargeMessage());
    const QString key = user->id() + QLatin1Char('/') + (chat ? QStringLiteral("chat_") : QString()) + QString::number(epochMs()) + QLatin1Char('_')
        + cleanFileName(file.fileName());
    backend::FileOptions options;
    options.contentType = QMimeDatabase().mimeTypeForFile(file, QMimeDatabase::MatchExtension).name();
    const backend::StorageFileApi bucket = session().client().storage().from(kBucket);
    auto upload = bucket.upload(key, localPath, options);
    co_await upload;
    co_return attachmentsPublicPrefix() + key;
}

QCoro::Task<QByteArray> SupportTicketService::loadAttachmentImage(QString url, std::function<void(qint64, qint64)> onProgress)
{
    const QUrl address(url);
    if (!isOwnAttachmentUrl(address))
        throw velmora::Error(QStringLiteral("Image not available"));
    http::Request request;
    request.method = "GET";
    request.url = address;
    request.totalTimeoutMs = 60000;
    request.onDownloadProgress = std::move(onProgress);
    auto fetch = http::HttpClient::instance().send(request);
    const http::Response answer = co_await fetch;
    if (!answer.isSuccess() || answer.body.size() > kMaxAttachmentBytes)
        throw velmora::Error(QStringLiteral("Image not available"));
    co_return answer.body;
}

QString SupportTicketService::currentUserId() const
{
    const auto user = session().currentUser();
    return user ? user->id() : QString();
}

QString SupportTicketService::currentUserName() const
{
    const auto user = session().currentUser();
    if (!user)
        return QStringLiteral("You");
    const QJsonObject meta = user->userMetadata();
    const QString name = (meta.value(QStringLiteral("first_name")).toString() + QLatin1Char(' ') + meta.value(QStringLiteral("last_name")).toString()).trimmed();
    if (!name.isEmpty())
        return name;
    const QString email = user->email();
    return email.isEmpty() ? QStringLiteral("You") : email.section(QLatin1Char('@'), 0, 0);
}

QString SupportTicketService::attachmentsPublicPrefix() const
{
    return session().client().projectUrl().toString(QUrl::StripTrailingSlash) + QStringLiteral("/storage/v1/object/public/") + kBucket + QLatin1Char('/');
}

bool SupportTicketService::isOwnAttachmentUrl(const QUrl &url) const
{
    if (!url.isValid() || url.hasQuery() || url.hasFragment())
        return false;
    if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
        return false;
    QString prefix;
    try {
        prefix = attachmentsPublicPrefix();
    } catch (const std::exception &) {
        return false;
    }
    const QString text = url.toString(QUrl::FullyEncoded);
    // No way out of the bucket's folder by dot segments.
    return text.startsWith(prefix) && text.size() > prefix.size() && !url.path().contains(QStringLiteral("/../"))
        && !url.path().contains(QStringLiteral("/./"));
}

QString SupportTicketService::cleanFileName(const QString &name)
{
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9_\\s\\-\\.]"));
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    QString clean = name;
    clean.replace(unsafe, QStringLiteral("_"));
    clean.replace(blanks, QStringLiteral("_"));
    return clean;
}

QString SupportTicketService::fileNameFromUrl(const QString &url)
{
    const QUrl parsed(url);
    if (!parsed.isValid())
        return QStringLiteral("Unknown file");
    const QStringList segments = parsed.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (segments.isEmpty())
        return QStringLiteral("Unknown file");
    // A name as shown: without control and direction characters.
    const QString last = bidi::withoutControls(segments.last());
    const QStringList parts = last.split(QLatin1Char('_'));
    if (parts.size() >= 2 && parts.first().size() > 10)
        return parts.mid(1).join(QLatin1Char('_'));
    return last;
}

QString SupportTicketService::getCategoryDisplayName(const QString &key)
{
    const auto it = categories().constFind(key);
    if (it != categories().constEnd())
        return it->name;
    QStringList words = QString(key).replace(QLatin1Char('_'), QLatin1Char(' ')).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (QString &word : words)
        word[0] = word[0].toUpper();
    return words.join(QLatin1Char(' '));
}

QString SupportTicketService::getCategoryIcon(const QString &key)
{
    const auto it = categories().constFind(key.toLower());
    return it != categories().constEnd() ? it->icon : QStringLiteral("category");
}

QColor SupportTicketService::getCategoryColor(const QString &key)
{
    const auto it = categories().constFind(key.toLower());
    return it != categories().constEnd() ? it->color : QColor(0xFF9E9E9E);
}

QStringList SupportTicketService::categoryKeys()
{
    return {QStringLiteral("support"),           QStringLiteral("billing"),           QStringLiteral("development_issue"), QStringLiteral("bug_report"),
            QStringLiteral("feature_request"),   QStringLiteral("performance_problem"), QStringLiteral("compatibility_issue")};
}

} // namespace velmora::app
