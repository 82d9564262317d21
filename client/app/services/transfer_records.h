#pragma once

// The records the transfer service hands to screens: a history entry, a page
// of the history and one stored transfer. Each is read from the backend's
// JSON by one function here, which says what a missing or mistyped field
// becomes; screens read fields.

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace velmora::app {

// One transfer as the history shows it, or the entry made from a clicked
// notification. Texts left empty read as absent on screen.
struct TransactionView {
    QString id;
    QString type;           // "File Transfer", "Text Transfer", "Error Transfer", ...
    QString display_info;   // "To: <devices>" for a history row, "From: <sender>" for a notification
    QString files;
    // The total size as shown ("1.00 KB", "\u2014" for a text); none when
    // unknown (a clicked file notification carries no size).
    std::optional<QString> size;
    QString status;         // "Completed", "Delivered", "Declined", "Expired", "Pending", "Error"
    QString date;           // local "yyyy-MM-dd" (a notification's entry: "dd/MM/yyyy")
    QString time;           // local "HH:mm"
    double progress = 0.0;
    bool is_text = false;
    QString text_payload;
    // One line per stored file name (a file's position is its key's), or
    // the text of a text transfer.
    QStringList content_lines;
    std::optional<qint64> target_count;
    QString target_device_name;
    std::optional<QString> created_at;
    std::optional<QString> expires_at;
    // Only in the entry of a clicked notification.
    std::optional<QString> kind;
    std::optional<QString> file_name;

    // One item of the `tud` answer's `items`. Missing or null fields take
    // their defaults; a field of another type makes the whole item an error
    // entry (`status` "Error").
    static TransactionView fromJson(const QJsonObject &item);

    // Whether `name` (trimmed) is one of the names a file transfer stored
    // its files under (`files`, " | "-joined as stored). Each of them has a
    // storage key, so it is a file whatever it looks like ("README",
    // "Makefile"). Never for a text transfer.
    bool isStoredFileName(const QString &name) const;

    bool operator==(const TransactionView &) const = default;
};

// The paging of one history answer.
struct HistoryPagination {
    qint64 total_count = 0;
    qint64 page_size = 0;
    qint64 current_page = 1;
    qint64 total_pages = 1;
    bool has_next_page = false;
    bool has_prev_page = false;

    bool operator==(const HistoryPagination &) const = default;
};

// One page of the history: its entries and, unless the request or its
// answer failed, its paging.
struct HistoryPage {
    QList<TransactionView> transactions;
    std::optional<HistoryPagination> pagination;
    // Why the request failed (the server could not be reached, or it
    // refused): none for an answer, also an empty one.
    std::optional<QString> error;

    // The page of a `tud` answer asked for with `limit` rows from `offset`.
    // An empty answer is an empty first page; `items` or `pagination` of
    // another shape (or a `limit` below 1) give a failed page (no entries,
    // no paging).
    static HistoryPage fromJson(const QJsonObject &answer, int limit, int offset);
    // No entries and no paging: what a failed request shows.
    static HistoryPage failed() { return {}; }
    // No entries: the request failed with `reason`.
    static HistoryPage unreachable(const QString &reason) { return {{}, std::nullopt, reason}; }
    // No entries on one empty page of `limit` rows.
    static HistoryPage empty(int limit);

    bool operator==(const HistoryPage &) const = default;
};

// One `transfers` row as the lookup reads it. Texts that are missing, null
// or of another type are empty; a size that is not an integer is none.
struct TransferRecord {
    QString id;
    QString r2_key;          // the storage keys, joined by "," for several files
    QString file_name;       // the names, joined by " | " for several files
    std::optional<qint64> file_size;
    QString kind;
    std::optional<QString> text_payload;
    QString origin_device_id;

    static TransferRecord fromJson(const QJsonObject &row);

    bool operator==(const TransferRecord &) const = default;
};

} // namespace velmora::app
