#pragma once

// The history the history benches load: n rows of mixed kinds, statuses and
// targets, newest first, and the page of them a loader answers.

#include "app/services/transfer_records.h"

#include <QDateTime>
#include <QJsonObject>

#include <algorithm>

namespace velmora::bench {

inline QList<app::TransactionView> historyRows(int n)
{
    static const char *const statuses[] = {"completed", "pending", "delivered", "declined", "expired"};
    QList<app::TransactionView> rows;
    const QDateTime base = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < n; ++i) {
        QJsonObject item{{"id", QStringLiteral("%1-4c55-9d0b-7e21c0a4f00d").arg(i, 8, 16, QLatin1Char('0'))},
                         {"kind", i % 3 ? "file" : "text"},
                         {"created_at", base.addSecs(-qint64(i) * 600).toString(Qt::ISODateWithMs)},
                         {"overall_status", statuses[i % 5]},
                         {"target_device_name", i % 2 ? "Laptop" : "Phone, Desk"},
                         {"file_size", qint64(i) * 1234}};
        if (i % 3)
            item.insert("file_name", QStringLiteral("report-%1.pdf | photo-%1.jpg | notes %1.txt").arg(i));
        else
            item.insert("text_payload", QStringLiteral("meeting notes number %1 for the team").arg(i));
        rows.append(app::TransactionView::fromJson(item));
    }
    return rows;
}

// The rows from `offset`, at most `limit`, with the whole count.
inline app::HistoryPage historyPageOf(const QList<app::TransactionView> &rows, int limit, int offset)
{
    app::HistoryPage page;
    for (int i = offset; i < std::min<int>(rows.size(), offset + limit); ++i)
        page.transactions.append(rows.at(i));
    app::HistoryPagination pagination;
    pagination.total_count = rows.size();
    page.pagination = pagination;
    return page;
}

} // namespace velmora::bench
