#pragma once

#include <QDate>
#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include "app/services/transfer_records.h"
#include "platform/core/clock.h"

#include <functional>
#include <optional>

namespace velmora::app {


// Tells open screens that the account's history changed (a transfer arrived
// or was sent): the history cache was emptied, and a page that shows the
// history loads it again.
class HistoryEvents : public QObject {
    Q_OBJECT
signals:
    void historyChanged();
};

// Transfers: creation with its notifications and target statuses, the
// history (RPC `tud`) behind the process-wide `historyCache`, the lookup of
// one transfer and the download address of a stored object.
class TransferService {
public:
    static TransferService &instance();

    explicit TransferService(QString functionsBase);
    const QString &functionsBase() const { return m_base; }

    // ---- creation

    // Stores the transfer, notifies the targets and marks each "completed".
    // Answers the `create-transfer` answer (it holds `transfer_id`).
    QCoro::Task<QJsonObject> createTransfer(std::optional<qint64> fileSize, QString kind, std::optional<QString> mimeType,
                                            QStringList targetDeviceIds, std::optional<QString> textPayload,
                                            std::optional<QString> fileName = std::nullopt,
                                            std::optional<QString> r2Key = std::nullopt);

    // One `update-status` call; clears the history cache on success.
    QCoro::Task<void> updateTransferStatus(QString status, QString targetDeviceId, QString transferId);

    // Where this computer's hardware id comes from (read before every
    // transfer); unset, the device service's id is cleared and read afresh.
    using DeviceIdSource = std::function<QCoro::Task<QString>()>;
    static void setOriginDeviceIdSource(DeviceIdSource source);

    // Where a transfer was sent from: this computer, or another device of
    // the account by its name (empty when the account has no such device
    // now). None when the transfer or its origin cannot be read.
    struct TransferOrigin {
        bool thisDevice = false;
        QString deviceName;
    };
    QCoro::Task<std::optional<TransferOrigin>> originOf(QString transferId);

    // Title and body of the notification of one transfer.
    static std::pair<QString, QString> notificationText(const QString &kind, const QString &senderName,
                                                        const std::optional<QString> &fileName,
                                                        const std::optional<QString> &textPayload);

    // ---- history

    // Never fails: a request that could not be made or answered gives
    // HistoryPage::unreachable() with the failure's text; an answer of
    // another shape HistoryPage::failed(); see HistoryPage::fromJson.
    static QCoro::Task<HistoryPage> fetchTransactionsWithUsage(int limit, int offset = 0, std::optional<QDate> month = std::nullopt);

    // The `usage` map of the history answer (50 rows from 0, no month),
    // through the cache. None without a user or a map answer; a failure of
    // the request reaches the caller.
    static QCoro::Task<std::optional<QJsonObject>> getSharedTudUsageData();

    // The retention in days a `usage` map tells (`history_days`): 3 without
    // a map or the key; none when the key holds no integer.
    static std::optional<int> historyDaysOf(const std::optional<QJsonObject> &usage);

    // Empties `historyCache`; answers of requests already under way are not
    // stored, and a later caller starts a request of its own.
    static void clearHistoryCache();
    // A transfer arrived or was sent: empties the cache and tells the open
    // screens (historyEvents()).
    static void noteHistoryChanged();
    static HistoryEvents &historyEvents();

    // The local wall clock of the cache's one-hour / same-month rule and of
    // entries without a readable time (tests move it).
    static void setClock(Clock *clock);

    // "0 B", "5.00 B", "10.0 KB", "100 KB", "1024 TB".
    static QString formatBytes(qint64 bytes);

    // ---- lookup and download address

    // A transfer the caller sent or received, by id (the backend's row rules
    // decide); none on any failure.
    QCoro::Task<std::optional<TransferRecord>> getTransferById(QString transferId);

    // A short-lived http(s) address of the stored object.
    QCoro::Task<QString> getDownloadUrl(QString objectKey);

    // The names of `file_name`, split only at " | ", trimmed, empty ones
    // dropped: the n-th name is the file of the n-th stored key.
    static QStringList storedFileNames(const QString &fileName);
    // The same names as shown: without control and direction characters,
    // each in its stored position.
    static QStringList shownFileNames(const QString &fileName);
    // The storage key of one file of a transfer: the only key when there is
    // one; else the key at the file's position in the stored names (when the
    // name there is the one asked for), else at the first name equal to it.
    // None when no key belongs to the name.
    static std::optional<QString> storageKeyFor(const TransferRecord &record, const QString &name, int position = -1);

    // The key as `download-url` takes it: from the first "uploads/" on, no
    // leading "/".
    static QString downloadObjectKey(const QString &key);

private:
    QCoro::Task<void> sendTransferNotifications(std::optional<QString> fileName, QString kind, QString originDeviceId,
                                                QStringList targetDeviceIds, std::optional<QString> textPayload,
                                                QString transferId);
    static QCoro::Task<std::optional<QJsonObject>> getTudRpcResponse(int limit, int offset, std::optional<QDate> month);

    QString m_base;
};

} // namespace velmora::app
