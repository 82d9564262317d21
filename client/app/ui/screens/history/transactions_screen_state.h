#pragma once

#include "app/services/transfer_service.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace velmora::app {

// The history page's state: the rows of the last load, newest first, the
// search text and the filters, and the pager's counters. Filters run on the
// rows in memory; without a filter, a history of at most 50 rows is shown as
// the backend's page and larger ones are paged here.
class TransactionsScreenState : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kPageSize = 50;
    static constexpr int kFullLimit = 10000;

    explicit TransactionsScreenState(QObject *parent = nullptr);

    // Where rows come from (limit, offset); the transfer service's history
    // query unless replaced (tests, benches).
    using Loader = std::function<QCoro::Task<HistoryPage>(int limit, int offset)>;
    void setLoader(Loader loader) { m_loader = std::move(loader); }

    // ---- fields
    const QList<TransactionView> &transactions() const { return m_rows; }
    bool isLoading() const { return m_isLoading; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    const QString &searchQuery() const { return m_searchQuery; }
    const QString &statusFilter() const { return m_statusFilter; }
    const QString &targetFilter() const { return m_targetFilter; }
    const std::optional<QDate> &fromDate() const { return m_fromDate; }
    const std::optional<QDate> &toDate() const { return m_toDate; }
    qint64 currentPage() const { return m_currentPage; }
    qint64 pageSize() const { return kPageSize; }
    qint64 totalCount() const { return m_totalCount; }
    qint64 totalPages() const { return m_totalPages; }
    bool hasNextPage() const { return m_hasNextPage; }
    bool hasPrevPage() const { return m_hasPrevPage; }

    // ---- derived
    bool hasActiveTxFilters() const;
    bool localPaging() const { return !hasActiveTxFilters() && m_rows.size() > kPageSize; }
    QList<TransactionView> filteredTransactions() const;
    QList<TransactionView> pagedTransactions() const;
    static QString normalizeStatus(const QString &status);

    // ---- operations
    // Writes the page-open log entry and starts the first load.
    void initState();
    // Loads rows and sets the counters; never fails (a failure lands in
    // errorMessage). Only the latest load's answer is applied.
    QCoro::Task<void> loadData(bool forceRefresh = false);

    void setSearchQuery(const QString &text);
    void applyFilters(const QString &status, const QString &target, std::optional<QDate> from, std::optional<QDate> to);
    void resetFilters();
    void clearFilters();
    void nextPage();
    void previousPage();
    void goToPage(qint64 number);   // counted from 1
    void reload();
    void retry();

    // The rows as they sort, newest first (rows without a time last).
    static void sortNewestFirst(QList<TransactionView> &rows);

signals:
    // Redraw.
    void changed();
    // The search text was emptied by Clear filters or Reset.
    void searchCleared();

private:
    struct RowIndex {
        QString text;       // lower-cased search text
        QString status;     // normalised
        bool device = false;
        QDate date;
    };
    void setRows(QList<TransactionView> rows);
    bool passes(qsizetype i) const;
    void countOnClient();
    // Shown: the page shown (the whole history on the first page, or with
    // filters; else the backend's page). Fresh: the whole history, from the
    // first page (the reload button). Again: the whole history, the page
    // shown kept (a transfer arrived).
    enum class Load { Shown, Fresh, Again };
    QCoro::Task<void> load(Load kind);
    void startLoad(Load kind = Load::Shown);
    // A page move or a filter change: the page goes to `page` and the
    // counters are worked out again, from the rows in memory when they are
    // the whole history, else by a load.
    void recountOrLoad();
    QCoro::Task<HistoryPage> fetch(int limit, int offset);

    Loader m_loader;
    QList<TransactionView> m_rows;
    QList<RowIndex> m_index;
    bool m_isLoading = true;
    std::optional<QString> m_errorMessage;
    QString m_searchQuery;
    QString m_searchLower;
    QString m_statusFilter = QStringLiteral("All");
    QString m_statusNorm = QStringLiteral("all");   // normalizeStatus(m_statusFilter)
    QString m_targetFilter = QStringLiteral("All");
    std::optional<QDate> m_fromDate;
    std::optional<QDate> m_toDate;
    qint64 m_currentPage = 0;
    qint64 m_totalCount = 0;
    qint64 m_totalPages = 1;
    bool m_hasNextPage = false;
    bool m_hasPrevPage = false;
    // The rows are the whole history (not one backend page of it).
    bool m_wholeHistory = false;
    quint64 m_loadSeq = 0;
};

} // namespace velmora::app
