/*
 * Holds the rows, search, filters and paging behind the history page, and loads them through the
 * replaceable `m_loader`. A load either reads the whole history in chunks or a single backend
 * page, then `setRows` sorts the rows and builds one `RowIndex` per row. `passes` matches the rows
 * against that index for filtering, counting and paging on the client. Each load takes a sequence
 * number, and only the newest one may write its rows, error or loading flag. `changed()` tells the
 * view to redraw. Filter setters either recount in memory, when the whole history is held, or
 * start a new load.
 */
#include "app/ui/screens/history/transactions_screen_state.h"

#include "app/utils/explanation_log.h"
#include "platform/core/error.h"

#include <QPointer>

#include <algorithm>

namespace velmora::app {

namespace {

// The row's `date` ("2024-01-01" when absent) as a calendar day; a part
// that is not a number counts as 1.
QDate rowDate(const TransactionView &row)
{
    const QString text = !row.date.isEmpty() ? row.date : QStringLiteral("2024-01-01");
    const QStringList parts = text.split(QLatin1Char('-'));
    // Missing or unreadable parts stay 1, so "2024-03" becomes 1 March 2024 and "2024-xx-05"
    // becomes 5 January 2024.
    int fields[3] = {1, 1, 1};
    for (int i = 0; i < 3 && i < parts.size(); ++i) {
        bool ok = false;
        const int value = parts.at(i).trimmed().toInt(&ok);
        fields[i] = ok ? value : 1;
    }
    return QDate(fields[0], fields[1], fields[2]);
}

} // namespace

TransactionsScreenState::TransactionsScreenState(QObject *parent) : QObject(parent)
{
    // Default loader; tests replace `m_loader` before the first load starts.
    m_loader = [](int limit, int offset) { return TransferService::fetchTransactionsWithUsage(limit, offset); };
    // A transfer that arrives while the page is open shows in it: the cache
    // is already empty, the page loads again as it loaded first (the whole
    // history), and the page shown stays.
    connect(&TransferService::historyEvents(), &HistoryEvents::historyChanged, this, [this] { startLoad(Load::Again); });
}

// Lowercases the status and merges synonyms, so a "Failed" filter matches rows whose status is
// "declined", and "In Progress" matches "pending".
QString TransactionsScreenState::normalizeStatus(const QString &status)
{
    const QString lower = status.toLower();
    if (lower == QLatin1String("in progress"))
        return QStringLiteral("pending");
    if (lower == QLatin1String("failed"))
        return QStringLiteral("declined");
    return lower;
}

bool TransactionsScreenState::hasActiveTxFilters() const
{
    // The comparison with "All" is case-sensitive; a date bound alone counts as a filter.
    return !m_searchQuery.isEmpty() || m_statusFilter != QLatin1String("All") || m_targetFilter != QLatin1String("All") || m_fromDate || m_toDate;
}

void TransactionsScreenState::sortNewestFirst(QList<TransactionView> &rows)
{
    // Each row's time is read once: none for an absent `created_at`, the
    // epoch (local) for one that cannot be read.
    const qint64 epochLocal = QDateTime(QDate(1970, 1, 1), QTime(0, 0)).toMSecsSinceEpoch();
    // Pairs each row's optional time with its original position, so the sort never parses a date
    // twice and `stable_sort` keeps rows with equal times in their received order.
    QList<std::pair<std::optional<qint64>, qsizetype>> keys;
    keys.reserve(rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const std::optional<QString> &value = rows.at(i).created_at;
        std::optional<qint64> when;
        if (value) {
            const QDateTime parsed = QDateTime::fromString(*value, Qt::ISODateWithMs);
            when = parsed.isValid() ? parsed.toMSecsSinceEpoch() : epochLocal;
        }
        keys.append({when, i});
    }
    // Rows with a time come before rows without one; rows without a time compare equal to each
    // other and keep their order.
    std::stable_sort(keys.begin(), keys.end(), [](const auto &a, const auto &b) {
        if (!a.first || !b.first)
            return a.first.has_value() && !b.first.has_value();
        return *a.first > *b.first;
    });
    QList<TransactionView> sorted;
    sorted.reserve(rows.size());
    // Each index appears exactly once in `keys`, so each row is moved from exactly once.
    for (const auto &key : keys)
        sorted.append(std::move(rows[key.second]));
    rows = std::move(sorted);
}

void TransactionsScreenState::setRows(QList<TransactionView> rows)
{
    sortNewestFirst(rows);
    m_rows = std::move(rows);
    // The search text and the filter fields of every row, built once per
    // load rather than at every keystroke.
    m_index.clear();
    m_index.reserve(m_rows.size());
    for (const TransactionView &row : m_rows) {
        QStringList parts{row.id, row.type, row.status, row.size.value_or(QString()), row.date, row.time, row.display_info, row.files, row.text_payload};
        parts.append(row.content_lines);
        RowIndex index;
        // Fields are joined with spaces and lowercased, so a search (compared with
        // `m_searchLower`) can match text that spans two neighbouring fields.
        index.text = parts.join(QLatin1Char(' ')).toLower();
        index.status = normalizeStatus(!row.status.isEmpty() ? row.status : QStringLiteral("Unknown"));
        const QString info = row.display_info.toLower();
        // A row is a device transfer when its display info begins with "to:" or "from:" in any
        // case, e.g. "To: Laptop".
        index.device = info.startsWith(QLatin1String("to:")) || info.startsWith(QLatin1String("from:"));
        index.date = rowDate(row);
        m_index.append(std::move(index));
    }
}

bool TransactionsScreenState::passes(qsizetype i) const
{
    const RowIndex &row = m_index.at(i);
    if (!m_searchLower.isEmpty() && !row.text.contains(m_searchLower))
        return false;
    if (m_statusFilter != QLatin1String("All") && row.status != m_statusNorm)
        return false;
    if (m_targetFilter == QLatin1String("Devices") && !row.device)
        return false;
    // Any target other than "All" and "Devices" keeps only the rows that are not device transfers.
    if (m_targetFilter != QLatin1String("All") && m_targetFilter != QLatin1String("Devices") && row.device)
        return false;
    if (m_fromDate && row.date < *m_fromDate)
        return false;
    if (m_toDate && row.date > *m_toDate)
        return false;
    return true;
}

QList<TransactionView> TransactionsScreenState::filteredTransactions() const
{
    if (!hasActiveTxFilters())
        return m_rows;
    QList<TransactionView> out;
    for (qsizetype i = 0; i < m_rows.size(); ++i)
        if (passes(i))
            out.append(m_rows.at(i));
    return out;
}

QList<TransactionView> TransactionsScreenState::pagedTransactions() const
{
    // Without filters and outside local paging, `m_rows` already is what is shown and is returned
    // whole.
    if (!hasActiveTxFilters() && !localPaging())
        return m_rows;
    // Only the rows of the page shown are copied.
    const qint64 start = std::max<qint64>(0, m_currentPage * kPageSize);
    QList<TransactionView> out;
    qint64 seen = 0;
    for (qsizetype i = 0; i < m_rows.size() && out.size() < kPageSize; ++i) {
        if (!passes(i))
            continue;
        if (seen++ >= start)
            out.append(m_rows.at(i));
    }
    return out;
}

void TransactionsScreenState::countOnClient()
{
    qint64 n = 0;
    if (!hasActiveTxFilters())
        n = m_rows.size();
    else
        for (qsizetype i = 0; i < m_rows.size(); ++i)
            n += passes(i) ? 1 : 0;
    m_totalCount = n;
    // Rounds up, so 0 rows still give 1 page and kPageSize + 1 rows give 2. A page now out of
    // range falls back to the first.
    m_totalPages = std::clamp<qint64>((n + kPageSize - 1) / kPageSize, 1, 999999);
    if (m_currentPage >= m_totalPages || m_currentPage < 0)
        m_currentPage = 0;
    m_hasPrevPage = m_currentPage > 0;
    m_hasNextPage = m_currentPage < m_totalPages - 1;
}

QCoro::Task<HistoryPage> TransactionsScreenState::fetch(int limit, int offset)
{
    Loader loader = m_loader;   // the state may go while the request runs
    auto loading = loader(limit, offset);
    HistoryPage page = co_await loading;
    // A request that failed is no empty history: its text is the load's
    // failure, and the rows shown stay.
    if (page.error)
        throw velmora::Error(*page.error);
    co_return page;
}

QCoro::Task<void> TransactionsScreenState::loadData(bool forceRefresh)
{
    return load(forceRefresh ? Load::Fresh : Load::Shown);
}

QCoro::Task<void> TransactionsScreenState::load(Load kind)
{
    const bool forceRefresh = kind == Load::Fresh;
    QPointer<TransactionsScreenState> self(this);
    // Any later load bumps `m_loadSeq`; after each await this load checks it and the `self`
    // pointer, and quits if superseded or destroyed.
    const quint64 seq = ++m_loadSeq;
    m_isLoading = true;
    m_errorMessage.reset();
    emit changed();
    if (forceRefresh) {
        TransferService::clearHistoryCache();
        m_currentPage = 0;
    }
    const bool filters = hasActiveTxFilters();
    // The whole history is read for Fresh and Again loads, under any filter, and on the first
    // page. Only a plain Shown load of a later page asks the backend for that page alone.
    const bool whole = kind != Load::Shown || filters || m_currentPage == 0;
    try {
        QList<TransactionView> rows;
        HistoryPagination pagination;
        if (whole) {
            // The whole history, in pieces of the largest page the backend
            // answers, so that nothing is cut.
            int offset = 0;
            for (bool first = true;; first = false) {
                auto fetching = fetch(kFullLimit, offset);
                const HistoryPage page = co_await fetching;
                if (!self || seq != m_loadSeq)
                    co_return;   // a newer load decides what is shown
                const QList<TransactionView> &chunk = page.transactions;
                rows.append(chunk);
                const HistoryPagination piece = page.pagination.value_or(HistoryPagination{});
                // The pagination of the first chunk is kept.
                if (first)
                    pagination = piece;
                // A chunk shorter than the limit is also taken as the end, in case the backend's
                // flag is not reliable.
                if (!piece.has_next_page || chunk.size() < kFullLimit)
                    break;
                offset += int(chunk.size());
            }
        } else {
            auto fetching = fetch(int(kPageSize), int(m_currentPage * kPageSize));
            const HistoryPage page = co_await fetching;
            if (!self || seq != m_loadSeq)
                co_return;
            rows = page.transactions;
            pagination = page.pagination.value_or(HistoryPagination{});
        }
        setRows(std::move(rows));
        m_wholeHistory = whole;
        // Backend pagination is trusted only when nothing is filtered, nothing was forced, and the
        // rows fit one page. Otherwise the pages are counted from the rows held.
        if (!filters && !forceRefresh && m_rows.size() <= kPageSize) {
            // One page holds the whole history that was read.
            if (whole)
                m_currentPage = 0;
            m_totalCount = pagination.total_count;
            m_totalPages = pagination.total_pages;
            m_hasNextPage = pagination.has_next_page;
            m_hasPrevPage = pagination.has_prev_page;
        } else {
            countOnClient();
        }
    } catch (const std::exception &e) {
        if (!self || seq != m_loadSeq)
            co_return;
        // The error replaces nothing else: rows, counts and page stay as they were.
        m_errorMessage = QString::fromUtf8(e.what());
    }
    if (!self || seq != m_loadSeq)
        co_return;
    // Only the newest load reaches this point, so an older load finishing late cannot clear the
    // spinner of a newer one.
    m_isLoading = false;
    emit changed();
}

void TransactionsScreenState::startLoad(Load kind)
{
    // The caller does not wait; the load reports back only through `changed()`.
    auto task = load(kind);
    Q_UNUSED(task);
}

void TransactionsScreenState::initState()
{
    writeLogToFileAsync(QStringLiteral("TRANSACTIONS PAGE ACCESSED - Screen initialized at ") + QDateTime::currentDateTime().toString(Qt::ISODateWithMs));
    startLoad();
}

void TransactionsScreenState::recountOrLoad()
{
    // The first signal shows the new filter state at once; a recount in memory then signals again
    // with the new totals.
    emit changed();
    if (m_wholeHistory) {
        countOnClient();
        emit changed();
    } else {
        startLoad();
    }
}

void TransactionsScreenState::setSearchQuery(const QString &text)
{
    // Retyping the same text keeps the current page instead of jumping back to the first.
    if (text == m_searchQuery)
        return;
    m_searchQuery = text;
    m_searchLower = text.toLower();
    m_currentPage = 0;
    recountOrLoad();
}

void TransactionsScreenState::applyFilters(const QString &status, const QString &target, std::optional<QDate> from, std::optional<QDate> to)
{
    m_statusFilter = status;
    m_statusNorm = normalizeStatus(status);
    m_targetFilter = target;
    m_fromDate = from;
    m_toDate = to;
    m_currentPage = 0;
    emit changed();
    // New filters always fetch again, even when the whole history is already in memory.
    startLoad();
}

void TransactionsScreenState::resetFilters()
{
    m_searchQuery.clear();
    m_searchLower.clear();
    m_statusFilter = m_targetFilter = QStringLiteral("All");
    m_statusNorm = QStringLiteral("all");
    m_fromDate.reset();
    m_toDate.reset();
    m_currentPage = 0;
    // `searchCleared` lets the view empty its search field. Unlike `clearFilters`, a reset always
    // reloads.
    emit searchCleared();
    emit changed();
    startLoad();
}

void TransactionsScreenState::clearFilters()
{
    m_searchQuery.clear();
    m_searchLower.clear();
    m_statusFilter = m_targetFilter = QStringLiteral("All");
    m_statusNorm = QStringLiteral("all");
    m_fromDate.reset();
    m_toDate.reset();
    m_currentPage = 0;
    emit searchCleared();
    recountOrLoad();
}

void TransactionsScreenState::goToPage(qint64 number)
{
    // The rows in memory serve every page when they are the whole history.
    const bool local = m_wholeHistory && (localPaging() || hasActiveTxFilters());
    // `number` is 1-based and `m_currentPage` 0-based: `goToPage(3)` shows page index 2.
    m_currentPage = number - 1;
    if (local) {
        m_hasPrevPage = m_currentPage > 0;
        m_hasNextPage = m_currentPage < m_totalPages - 1;
        emit changed();
        return;
    }
    emit changed();
    startLoad();
}

void TransactionsScreenState::nextPage()
{
    // Index + 2 is the next page in 1-based numbering (index 2 → number 4 → index 3).
    goToPage(m_currentPage + 2);
}

void TransactionsScreenState::previousPage()
{
    // The current index equals the previous page's 1-based number (index 2 → number 2 → index 1).
    goToPage(m_currentPage);
}

void TransactionsScreenState::reload()
{
    // Fresh empties the history cache and returns to the first page.
    startLoad(Load::Fresh);
}

void TransactionsScreenState::retry()
{
    // Shown keeps the current page, so a failed load is retried for the same page and filters.
    startLoad(Load::Shown);
}

} // namespace velmora::app
