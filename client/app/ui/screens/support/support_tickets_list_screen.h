#pragma once

// The support page (dashboard page 4): the user's tickets with the number
// of unread staff replies of each, narrowed by status tabs, as cards; a card
// opens the ticket's conversation in place of the list; the new-ticket form
// lies over the page, with attachments uploaded as soon as they are picked or
// dropped.

#include "app/services/support_ticket_records.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class QScrollArea;
class QVBoxLayout;

namespace velmora::ui {
class BusyButton;
class ProgressIndicator;
}

namespace velmora::app {

class SupportTicketDetailScreen;

class SupportTicketsListScreen : public QWidget {
    Q_OBJECT

public:
    explicit SupportTicketsListScreen(QWidget *parent = nullptr);
    ~SupportTicketsListScreen() override;

    // ---- state
    const QList<SupportTicketRecord> &tickets() const { return m_tickets; }
    bool isLoading() const { return m_isLoading; }
    const QString &selectedFilter() const { return m_selectedFilter; }
    bool showsNewTicketForm() const { return m_showNewTicketForm; }
    const QStringList &attachedFileUrls() const { return m_attachedFileUrls; }
    bool isBusy() const { return m_activeBatches > 0 || m_isSubmitting; }
    // The open conversation, none while the list shows.
    SupportTicketDetailScreen *detail() const;

    // Tickets of the selected tab, newest first (unreadable dates last).
    QList<SupportTicketRecord> filteredTickets() const;
    static QList<SupportTicketRecord> newestFirst(QList<SupportTicketRecord> tickets);

    QCoro::Task<void> loadTickets();
    void setFilter(const QString &value);
    void openTicket(const QString &id);
    void setShowNewTicketForm(bool show);
    // Uploads files (picked or dropped) into the form's attachments.
    QCoro::Task<void> addFiles(QStringList paths);
    QCoro::Task<void> pickFiles();
    QCoro::Task<void> submitTicket();

    static QStringList filterValues();

    // The tabs stand in one centred row when the width available to them is
    // above kTabRowMinWidth, else in a strip that scrolls sideways.
    static constexpr int kTabRowMinWidth = 800;
    bool tabsInRow() const { return m_tabsInRow; }
    // Scrolls the tab strip so that the tab of `value` sits under the middle
    // of the window; nothing while the tabs stand in a row.
    void scrollFilterToCenter(const QString &value);

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildList();
    void buildForm();
    void rebuildTabs();
    void layoutTabs();
    void rebuildTickets();
    void rebuildAttachments();
    void refreshFormBusy();
    void closeTicket();
    QWidget *ticketCard(const SupportTicketRecord &ticket);

    QList<SupportTicketRecord> m_tickets;
    bool m_isLoading = true;
    QString m_selectedFilter = QStringLiteral("all");
    bool m_showNewTicketForm = false;
    QString m_selectedCategory = QStringLiteral("support");
    QStringList m_attachedFileUrls;
    int m_activeBatches = 0;
    bool m_isSubmitting = false;
    // A successful submission starts a new form: uploads still running for
    // the old one never land in it.
    quint64 m_formGeneration = 0;
    quint64 m_loads = 0;

    QWidget *m_listView = nullptr;
    QToolButton *m_reloadButton = nullptr;
    ui::ProgressIndicator *m_reloadRing = nullptr;
    QWidget *m_tabs = nullptr;
    QScrollArea *m_tabStrip = nullptr;
    bool m_tabsInRow = true;
    QVBoxLayout *m_ticketsLayout = nullptr;
    QScrollArea *m_ticketScroll = nullptr;
    QPointer<SupportTicketDetailScreen> m_detail;

    QWidget *m_overlay = nullptr;
    QWidget *m_panel = nullptr;
    QLineEdit *m_subject = nullptr;
    QLabel *m_subjectError = nullptr;
    QComboBox *m_category = nullptr;
    QVBoxLayout *m_attachmentsLayout = nullptr;
    QPlainTextEdit *m_description = nullptr;
    QLabel *m_descriptionError = nullptr;
    ui::BusyButton *m_submit = nullptr;
};

} // namespace velmora::app
