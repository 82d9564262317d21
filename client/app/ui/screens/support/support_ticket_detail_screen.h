#pragma once

// The conversation of one support ticket: the ticket as its opening message,
// then the replies of the user and of the staff in time order, kept up to
// date by the live stream of the ticket's replies. Attachments show under
// each message (images as thumbnails with a preview, other files as tiles).
// A banner tells of unread staff replies. The user writes while the ticket is
// in progress; a resolved or closed ticket is read-only; in any other state
// the chat is not offered.

#include "app/services/support_ticket_records.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <functional>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace velmora::ui {
class BusyButton;
}

namespace velmora::app {

class SupportReplyStream;

class SupportTicketDetailScreen : public QWidget {
    Q_OBJECT

public:
    SupportTicketDetailScreen(SupportTicketRecord ticket, std::function<void()> onBack, QWidget *parent = nullptr);
    ~SupportTicketDetailScreen() override;

    const QList<TicketReplyRecord> &replies() const { return m_replies; }
    bool isLoading() const { return m_isLoading; }
    int unreadCount() const { return m_unreadCount; }
    bool isSending() const { return m_isSending; }
    const QStringList &pendingAttachments() const { return m_pendingAttachments; }

    QCoro::Task<void> loadReplies();
    QCoro::Task<void> checkUnreadCount();
    QCoro::Task<void> markTicketAsRead();
    QCoro::Task<void> sendReply();
    QCoro::Task<void> pickFiles();

private:
    void setReplies(QList<TicketReplyRecord> rows);
    void rebuildMessages();
    void rebuildBanner();
    void rebuildPending();
    void refreshSendButton();
    QWidget *bubble(const TicketReplyRecord &message);
    QWidget *attachmentBlock(const QStringList &urls);
    QWidget *attachmentTile(const QString &url);
    void downloadFile(const QString &url);
    void showImagePreview(const QString &url);
    QString ownName(const TicketReplyRecord &message) const;

    SupportTicketRecord m_ticket;
    QString m_status;
    std::function<void()> m_onBack;
    QList<TicketReplyRecord> m_replies;
    bool m_isLoading = true;
    int m_unreadCount = 0;
    bool m_isMarkingRead = false;
    bool m_isSending = false;
    bool m_followNewest = true;   // the list stays at its newest message
    int m_uploads = 0;
    QStringList m_pendingAttachments;

    SupportReplyStream *m_stream = nullptr;
    QWidget *m_banner = nullptr;
    QScrollArea *m_scroll = nullptr;
    QVBoxLayout *m_messages = nullptr;
    QPlainTextEdit *m_input = nullptr;
    QVBoxLayout *m_pendingLayout = nullptr;
    ui::BusyButton *m_send = nullptr;
};

} // namespace velmora::app
