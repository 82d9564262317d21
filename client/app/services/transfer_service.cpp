/*
 * Creates transfers, sends their notifications and marks their targets, reads the transfer history
 * with its usage data through a cached `tud` RPC, and looks up single transfers and their signed
 * download addresses. Creation runs in order: token check, origin device id, `create-transfer`,
 * history invalidation, notifications, then one status update per target. History reads go through
 * getTudRpcResponse, which joins a request already under way for the same key, serves one stored
 * answer for up to an hour within the same local month, and stores a new answer only if no clear
 * happened meanwhile. The device id source, the clock, the cache and the history events are
 * process-wide statics shared by every caller.
 */
#include "app/services/transfer_service.h"

#include "platform/core/bidi_text.h"
#include "platform/core/error.h"
#include "platform/core/json_read.h"
#include "app/services/device_service.h"
#include "app/services/supabase_service.h"
#include "platform/backend/supabase_client.h"
#include "platform/core/shared_flight.h"
#include "app/services/transfer_service_edge.h"
#include "platform/backend/functions.h"
#include "app/services/upload_service.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <algorithm>
#include <vector>

Q_LOGGING_CATEGORY(lcTransfers, "velmora.transfers")

namespace velmora::app {

namespace {

// ---------------------------------------------------------------- device id

TransferService::DeviceIdSource &deviceIdSource()
{
    // Empty until setOriginDeviceIdSource sets it; while empty, createTransfer and originOf ask
    // DeviceService for the id instead.
    static TransferService::DeviceIdSource source;
    return source;
}

// ---------------------------------------------------------------- history cache

// A stored answer serves only the same month, limit and offset.
struct HistoryKey {
    // An unset month is its own key, distinct from every given month.
    std::optional<QDate> month;
    int limit = 0;
    int offset = 0;
    bool operator==(const HistoryKey &) const = default;
};

using HistoryFlight = Flight<std::optional<QJsonObject>>;

// One stored answer at most: a lookup under another key, or a stale answer, drops it before a new
// request.
struct HistoryCache {
    std::optional<QJsonObject> answer;
    std::optional<QDateTime> fetchedAt;
    // Compared with the current local year and month, so an answer fetched before a month boundary
    // is stale after it.
    std::optional<QDate> fetchMonth;   // first day of the local month of fetchedAt
    std::optional<HistoryKey> key;
    // Requests under way, one per key; callers for the same key join.
    std::vector<std::pair<HistoryKey, std::shared_ptr<HistoryFlight>>> inFlight;
    // Moves on at every clear: an answer of an older generation is not stored.
    quint64 generation = 0;

    void dropAnswer()
    {
        // Resets all four together, so `answer` is never present without `fetchedAt`.
        answer.reset();
        fetchedAt.reset();
        fetchMonth.reset();
        key.reset();
    }
    std::shared_ptr<HistoryFlight> flightFor(const HistoryKey &k) const
    {
        // Linear search; at most one flight per key is registered, since a second caller joins
        // instead of adding one.
        for (const auto &[fk, flight] : inFlight)
            if (fk == k)
                return flight;
        return nullptr;
    }
    void finish(const std::shared_ptr<HistoryFlight> &flight)
    {
        // Removes by pointer identity, so a flight already dropped by a clear is simply not found.
        std::erase_if(inFlight, [&](const auto &entry) { return entry.second == flight; });
    }
};

HistoryCache &historyCache()
{
    // Function-local static, built on first use and shared by every TransferService call.
    static HistoryCache cache;
    return cache;
}

Clock *&historyClock()
{
    // Null means Clock::system(); setClock replaces it for the history's freshness checks and the
    // fallback times of entries.
    static Clock *clock = nullptr;
    return clock;
}

QDateTime localNow()
{
    // Every "now" of the cache and of the entries goes through here, so one injected clock
    // controls both.
    return (historyClock() ? *historyClock() : Clock::system()).currentDateTime();
}

// ---------------------------------------------------------------- item reading

struct BadItem {};

// The rule of one item: missing or null is absent; any other type than the
// one asked for makes the item unreadable.
std::optional<QString> text(const QJsonObject &o, const QString &k)
{
    // The rule: missing or null is none, a string is its text, anything else throws BadItem, which
    // TransactionView::fromJson turns into an error entry.
    const QJsonValue v = o.value(k);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isString())
        throw BadItem{};
    return v.toString();
}

std::optional<qint64> integer(const QJsonObject &o, const QString &k)
{
    // Same rule as text(), with json::asInt deciding what counts as an integer.
    const QJsonValue v = o.value(k);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    const auto i = json::asInt(v);
    if (!i)
        throw BadItem{};
    return i;
}

void setDateAndTime(TransactionView &view, const QDateTime &when)
{
    view.date = when.toString(QStringLiteral("yyyy-MM-dd"));
    view.time = when.toString(QStringLiteral("HH:mm"));
}

QString displayStatus(const QString &overall)
{
    // "opened" shows as Completed too; any status not listed here, "pending" and unknown texts
    // alike, shows as Pending.
    if (overall == QLatin1String("completed") || overall == QLatin1String("opened"))
        return QStringLiteral("Completed");
    if (overall == QLatin1String("delivered"))
        return QStringLiteral("Delivered");
    if (overall == QLatin1String("declined"))
        return QStringLiteral("Declined");
    if (overall == QLatin1String("expired"))
        return QStringLiteral("Expired");
    return QStringLiteral("Pending");
}

QString currentUserId()
{
    const auto user = SupabaseService::instance().currentUser();
    // Empty when no one is signed in; getTransferById treats that as not authenticated.
    return user ? user->id() : QString();
}

} // namespace

// ================================================================ service

TransferService &TransferService::instance()
{
    // Built once on first call with the edge functions base and never deleted.
    static TransferService *service = new TransferService(edge::functionsBase());
    return *service;
}

TransferService::TransferService(QString functionsBase)
    : m_base(std::move(functionsBase))
{
}

void TransferService::setOriginDeviceIdSource(DeviceIdSource source)
{
    // Process-wide: the source is shared by every call of createTransfer and originOf, not kept
    // per instance.
    deviceIdSource() = std::move(source);
}

void TransferService::setClock(Clock *clock)
{
    // Stores the pointer only; the caller keeps the clock alive for as long as history calls may
    // use it.
    historyClock() = clock;
}

// ---------------------------------------------------------------- creation

QCoro::Task<QJsonObject> TransferService::createTransfer(std::optional<qint64> fileSize, QString kind, std::optional<QString> mimeType,
                                                         QStringList targetDeviceIds, std::optional<QString> textPayload,
                                                         std::optional<QString> fileName, std::optional<QString> r2Key)
{
    // Checked before the device id read so a signed-out call fails at once; the token is read
    // again below because the read may suspend.
    if (!SupabaseService::instance().currentAccessToken())
        throw velmora::Error(QStringLiteral("User not authenticated"));
    QString originDeviceId;
    if (deviceIdSource()) {
        // The injected source may suspend; its answer is used as read, without clearing any cache.
        auto reading = deviceIdSource()();
        originDeviceId = co_await reading;
    } else {
        // Read afresh before every transfer.
        DeviceService::instance().clearDeviceIdCache();
        // The cache is cleared first, so the id comes from refreshDeviceId and not from a value
        // kept since an earlier transfer.
        originDeviceId = DeviceService::instance().refreshDeviceId();
    }
    // The same cleaned name goes to the backend and to the notifications, so both show one text.
    const std::optional<QString> cleanName = fileName ? std::optional(edge::withoutControls(*fileName)) : std::nullopt;

    // Turns an absent value into JSON null, so each key is always present in the body.
    const auto nullable = [](const std::optional<QString> &v) { return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null); };
    const QByteArray body = edge::orderedObject({
        {QStringLiteral("kind"), kind},
        {QStringLiteral("text_payload"), nullable(textPayload)},
        {QStringLiteral("file_name"), nullable(cleanName)},
        {QStringLiteral("file_url"), QJsonValue(QJsonValue::Null)},
        {QStringLiteral("file_size"), fileSize ? QJsonValue(*fileSize) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("mime_type"), nullable(mimeType)},
        {QStringLiteral("r2_key"), nullable(r2Key)},
        {QStringLiteral("target_device_ids"), QJsonArray::fromStringList(targetDeviceIds)},
        {QStringLiteral("origin_device_id"), originDeviceId},
    });
    // The token as it stands now (it may have been refreshed meanwhile).
    const auto token = SupabaseService::instance().currentAccessToken();
    if (!token)
        throw velmora::Error(QStringLiteral("User not authenticated"));
    // The edge function gets only the bearer token; m_base is the functions base given at
    // construction.
    auto posting = backend::postBearerOnly(m_base, QStringLiteral("create-transfer"), body, *token);
    const http::Response response = co_await posting;
    // The registration check runs and then the call still fails below, since 403 is not 200.
    if (response.status == 403) {
        // A refusal of what is not the account's own: this computer itself
        // may have been removed from the account on another computer.
        auto checking = DeviceService::instance().checkCurrentDeviceStillRegistered();
        co_await checking;
    }
    // refusalMessage takes the backend's own text when it can, else the first default or the
    // status text, e.g. "Failed to create transfer: 500".
    if (response.status != 200)
        throw velmora::Error(backend::refusalMessage(response.body, QStringLiteral("Failed to create transfer"),
                                                     QStringLiteral("Failed to create transfer: %1").arg(response.status)));
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(response.body, &parseError);
    // Malformed JSON fails with the parser's own message, before any history change or
    // notification.
    if (parseError.error != QJsonParseError::NoError)
        throw velmora::Error(parseError.errorString());
    if (!doc.isObject())
        throw velmora::Error(QStringLiteral("Failed to create transfer: Invalid response format"));
    const QJsonObject answer = doc.object();
    // Without an id there is no transfer to notify about or mark.
    const auto transferId = json::optString(answer, u"transfer_id");
    if (!transferId || transferId->isEmpty())
        throw velmora::Error(QStringLiteral("Failed to create transfer: no transfer_id in the answer"));

    // Clears the cache and emits historyChanged before notifying, so screens reload a history that
    // already holds the new row.
    noteHistoryChanged();
    auto notifying = sendTransferNotifications(cleanName, kind, originDeviceId, targetDeviceIds, textPayload, *transferId);
    // Never throws: sendTransferNotifications logs and drops its own failures, so the status
    // marking below always runs.
    co_await notifying;

    // Each target is marked completed; when that fails it is marked
    // declined, so that no target stays "pending" for ever. A second failure
    // is left to the server.
    for (const QString &device : targetDeviceIds) {
        // Targets are marked one after another; a failure for one target does not stop the loop
        // for the next.
        std::optional<QString> failure;
        try {
            // On success updateTransferStatus clears the history cache again, so every marked
            // target invalidates the stored answer.
            auto marking = updateTransferStatus(QStringLiteral("completed"), device, *transferId);
            co_await marking;
        } catch (const std::exception &e) {
            failure = QString::fromUtf8(e.what());
        }
        if (!failure)
            continue;
        qCWarning(lcTransfers) << "Marking a target completed failed:" << *failure;
        try {
            auto declining = updateTransferStatus(QStringLiteral("declined"), device, *transferId);
            co_await declining;
        } catch (const std::exception &e) {
            qCWarning(lcTransfers) << "Marking a target declined failed too:" << e.what();
        }
    }
    // The answer holds at least a non-empty `transfer_id`; its other fields are passed on as the
    // backend sent them.
    co_return answer;
}

std::pair<QString, QString> TransferService::notificationText(const QString &kind, const QString &s, const std::optional<QString> &fileName,
                                                              const std::optional<QString> &textPayload)
{
    // `s` is the sender's name; every body starts with "From <s>", e.g. "From Ana: report.pdf".
    const QString from = QStringLiteral("From ") + s;
    const bool hasText = textPayload && !textPayload->isEmpty();
    const bool hasName = fileName && !fileName->isEmpty();
    if (kind == QLatin1String("text")) {
        if (!hasText)
            return {QStringLiteral("New Text Message"), from + QStringLiteral(": Text message")};
        // A 60-character text shows its first 50 characters plus "..."; one of exactly 50 is shown
        // whole.
        const QString shown = textPayload->size() > 50 ? textPayload->left(50) + QStringLiteral("...") : *textPayload;
        return {QStringLiteral("New Text Message"), from + QStringLiteral(": ") + shown};
    }
    // The title is one fixed text whatever the number of files; the body names
    // them all, joined by " | ".
    if (kind == QLatin1String("image"))
        return {QStringLiteral("New Image"), from + QStringLiteral(": ") + (hasName ? *fileName : QStringLiteral("Image"))};
    if (kind == QLatin1String("file"))
        return {QStringLiteral("New File"), from + QStringLiteral(": ") + (hasName ? *fileName : QStringLiteral("File"))};
    if (kind == QLatin1String("link"))
        return {QStringLiteral("New Link"), from + QStringLiteral(": ") + (hasText ? *textPayload : QStringLiteral("Link"))};
    // Any kind other than text, image, file or link gets the generic title and only the sender in
    // the body.
    return {QStringLiteral("New Transfer"), from};
}

QCoro::Task<void> TransferService::sendTransferNotifications(std::optional<QString> fileName, QString kind, QString originDeviceId,
                                                             QStringList targetDeviceIds, std::optional<QString> textPayload,
                                                             QString transferId)
{
    try {
        // Falls back to "Someone" when no one is signed in or the metadata has no first name.
        QString sender = QStringLiteral("Someone");
        if (const auto user = SupabaseService::instance().currentUser()) {
            const QJsonValue first = user->userMetadata().value(QStringLiteral("first_name"));
            if (!first.isUndefined() && !first.isNull()) {
                // A non-text first name aborts the whole notification: the throw lands in the
                // catch below and nothing is posted.
                if (!first.isString())
                    throw velmora::Error(QStringLiteral("first_name is not a text"));
                sender = first.toString();
            }
        }
        const auto [title, body] = notificationText(kind, sender, fileName, textPayload);
        // The notification's content prefers the text, then the file name, then the word
        // "Transfer".
        const QString content = textPayload && !textPayload->isEmpty() ? *textPayload
                                : fileName && !fileName->isEmpty()     ? *fileName
                                                                       : QStringLiteral("Transfer");
        // Title and body are built first, but nothing is posted for an empty target list.
        if (targetDeviceIds.isEmpty())
            co_return;
        const auto token = SupabaseService::instance().currentAccessToken();
        // Without a token the notification is skipped silently, not logged.
        if (!token)
            co_return;
        const auto nullable = [](const std::optional<QString> &v) { return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null); };
        const QByteArray payload = edge::orderedObject({
            {QStringLiteral("target_device_ids"), QJsonArray::fromStringList(targetDeviceIds)},
            {QStringLiteral("transfer_id"), transferId},
            {QStringLiteral("sender_name"), sender},
            {QStringLiteral("kind"), kind},
            {QStringLiteral("content"), content},
            {QStringLiteral("file_name"), nullable(fileName)},
            {QStringLiteral("text_payload"), nullable(textPayload)},
            {QStringLiteral("origin_device_id"), originDeviceId},
            {QStringLiteral("title"), title},
            {QStringLiteral("body"), body},
        });
        auto posting = backend::postBearerOnly(m_base, QStringLiteral("notifications"), payload, *token);
        // The response is not inspected: a refused notification counts as sent, only a thrown
        // failure is logged.
        co_await posting;
    } catch (const std::exception &e) {
        qCWarning(lcTransfers) << "Transfer notification not sent:" << e.what();
    }
}

QCoro::Task<void> TransferService::updateTransferStatus(QString status, QString targetDeviceId, QString transferId)
{
    const auto token = SupabaseService::instance().currentAccessToken();
    // Its own message, "Not authenticated", unlike the other calls' "User not authenticated".
    if (!token)
        throw velmora::Error(QStringLiteral("Not authenticated"));
    const QByteArray body = edge::orderedObject({{QStringLiteral("transfer_id"), transferId},
                                                 {QStringLiteral("target_device_id"), targetDeviceId},
                                                 {QStringLiteral("status"), status}});
    auto posting = backend::postBearerOnly(m_base, QStringLiteral("update-status"), body, *token);
    const http::Response response = co_await posting;
    if (response.status != 200)
        throw velmora::Error(backend::refusalMessage(response.body, QStringLiteral("Failed to update transfer status")));
    // Only after a 200 answer; a failed update leaves the stored history in place.
    clearHistoryCache();
}

// ---------------------------------------------------------------- history

HistoryEvents &TransferService::historyEvents()
{
    // Allocated once and never destroyed, so connections to it stay valid for the whole process.
    static HistoryEvents *events = new HistoryEvents;   // process-wide, never destroyed
    return *events;
}

void TransferService::noteHistoryChanged()
{
    clearHistoryCache();
    emit historyEvents().historyChanged();
}

void TransferService::clearHistoryCache()
{
    // Callers already waiting on a forgotten flight keep their shared pointer and still get its
    // result; only new callers start a fresh request.
    HistoryCache &cache = historyCache();
    cache.dropAnswer();
    cache.inFlight.clear();
    // The generation change makes requests started before this clear finish without storing their
    // answer.
    ++cache.generation;
}

QCoro::Task<std::optional<QJsonObject>> TransferService::getTudRpcResponse(int limit, int offset, std::optional<QDate> month)
{
    HistoryCache &cache = historyCache();
    const HistoryKey key{month, limit, offset};

    // A joining caller never sees the request's exception: a failure or an absent answer both read
    // as none here, while the caller that started it rethrows.
    if (auto flight = cache.flightFor(key)) {
        co_await awaitFlight(flight, velmora::Clock::system());
        if (flight->error || !flight->result)
            co_return std::nullopt;
        co_return *flight->result;
    }

    if (cache.answer && cache.fetchedAt) {
        const QDateTime now = localNow();
        // No recorded month counts as the same month.
        const bool sameMonth = !cache.fetchMonth || (cache.fetchMonth->year() == now.date().year() && cache.fetchMonth->month() == now.date().month());
        // Whole hours elapsed; a clock set back counts as fresh.
        const bool fresh = sameMonth && cache.fetchedAt->secsTo(now) / 3600 < 1;
        if (fresh && cache.key == key) {
            // A copy: co_return would move out of the stored answer.
            const std::optional<QJsonObject> stored = cache.answer;
            co_return stored;
        }
        // A stale answer, or one stored under another key, is dropped so it cannot be served
        // later.
        cache.dropAnswer();
    }

    // Signed out: no request and no flight, so a later signed-in call starts its own.
    if (!SupabaseService::instance().currentUser())
        co_return std::nullopt;

    auto flight = std::make_shared<HistoryFlight>();
    // Registered before the first suspension, so a caller arriving during the request joins it
    // instead of sending a second one.
    cache.inFlight.emplace_back(key, flight);
    // Captured now; compared after the request to see whether a clear happened in between.
    const quint64 generation = cache.generation;
    QJsonObject params{{QStringLiteral("p_limit"), limit}, {QStringLiteral("p_offset"), offset}};
    if (month)
        params.insert(QStringLiteral("p_month"), month->toString(QStringLiteral("yyyy-MM-dd")));
    backend::PostgrestResponse response;
    try {
        auto requesting = SupabaseService::instance().client().rpc(QStringLiteral("tud"), params).execute();
        response = co_await requesting;
    } catch (...) {
        // The flight leaves the registry before it fails, so waiters woken by fail() cannot find
        // and rejoin it.
        cache.finish(flight);
        flight->fail(std::current_exception());
        throw;
    }
    cache.finish(flight);
    // A non-object answer is shared as none with the joiners and is not stored.
    if (!response.data.isObject()) {
        flight->complete(std::nullopt);
        co_return std::nullopt;
    }
    const QJsonObject answer = response.data.toObject();
    // Stores only if no clear ran while waiting; the answer is returned to every caller either
    // way.
    if (cache.generation == generation) {
        const QDateTime now = localNow();
        cache.answer = answer;
        cache.fetchedAt = now;
        // The first day of the local month of the fetch, the value the freshness check compares by
        // year and month.
        cache.fetchMonth = QDate(now.date().year(), now.date().month(), 1);
        cache.key = key;
    }
    flight->complete(answer);
    co_return answer;
}

QCoro::Task<HistoryPage> TransferService::fetchTransactionsWithUsage(int limit, int offset, std::optional<QDate> month)
{
    std::optional<QJsonObject> answer;
    try {
        auto requesting = getTudRpcResponse(limit, offset, month);
        // Only failures thrown by the request reach the catch; a signed-out call or a non-object
        // answer gives none, which becomes an empty first page below.
        answer = co_await requesting;
    } catch (const std::exception &e) {
        qCWarning(lcTransfers) << "History request failed:" << e.what();
        // The request's own message becomes the page's error text, with no entries and no paging.
        co_return HistoryPage::unreachable(QString::fromUtf8(e.what()));
    }
    co_return HistoryPage::fromJson(answer.value_or(QJsonObject()), limit, offset);
}

HistoryPage HistoryPage::empty(int limit)
{
    HistoryPagination pagination;
    pagination.page_size = limit;
    // Paging with its defaults: zero rows, page 1 of 1, no next or previous page.
    return HistoryPage{{}, pagination};
}

HistoryPage HistoryPage::fromJson(const QJsonObject &answer, int limit, int offset)
{
    // Checked before the limit, so an empty answer gives an empty page even for a limit below 1.
    if (answer.isEmpty())
        return empty(limit);
    if (limit < 1)
        return failed();

    const auto absent = [](const QJsonValue &v) { return v.isUndefined() || v.isNull(); };
    const QJsonValue itemsValue = answer.value(QStringLiteral("items"));
    // A missing or null `items` gives a page without entries; any other non-array shape fails the
    // whole page.
    if (!absent(itemsValue) && !itemsValue.isArray())
        return failed();
    HistoryPage page;
    for (const QJsonValue &item : itemsValue.toArray()) {
        // One non-object item fails the whole page, while an object with bad fields becomes an
        // error entry instead.
        if (!item.isObject())
            return failed();
        page.transactions.append(TransactionView::fromJson(item.toObject()));
    }

    const QJsonValue paginationValue = answer.value(QStringLiteral("pagination"));
    if (!absent(paginationValue) && !paginationValue.isObject())
        return failed();
    const QJsonObject source = paginationValue.toObject();
    const QJsonValue hasMoreValue = source.value(QStringLiteral("has_more"));
    const QJsonValue offsetValue = source.value(QStringLiteral("offset"));
    // `has_more` must be a boolean and `offset` an integer when present; a missing `pagination`
    // object makes both absent.
    if ((!absent(hasMoreValue) && !hasMoreValue.isBool()) || (!absent(offsetValue) && !json::asInt(offsetValue)))
        return failed();
    const bool hasMore = hasMoreValue.toBool(false);
    // The backend's offset wins over the requested one; without it the request's offset is used.
    const qint64 offsetUsed = json::asInt(offsetValue).value_or(offset);
    // Floor division, also for negative offsets: offset 20 with limit 10 gives page index 2;
    // offset -1 gives (-1-10+1)/10 = -1.
    const qint64 pageIndex = offsetUsed >= 0 ? offsetUsed / limit : (offsetUsed - limit + 1) / limit;
    // The backend's count of all rows when it tells one; else the rows of
    // this answer.
    const std::optional<qint64> total = json::asInt(source.value(QStringLiteral("total_count")));
    HistoryPagination pagination;
    // A missing, non-integer or negative count falls back to the number of entries on this page.
    pagination.total_count = total && *total >= 0 ? *total : page.transactions.size();
    pagination.page_size = limit;
    pagination.current_page = pageIndex + 1;
    // With a count: 23 rows at 10 per page give (23+9)/10 = 3 pages, at least 1; without a count
    // the pages so far, plus one more when `has_more` is set.
    pagination.total_pages = total && *total >= 0 ? std::max<qint64>(1, (*total + limit - 1) / limit) : pageIndex + 1 + (hasMore ? 1 : 0);
    pagination.has_next_page = hasMore;
    // A previous page exists only for an offset above zero, so page 1 and negative offsets have
    // none.
    pagination.has_prev_page = offsetUsed > 0;
    page.pagination = pagination;
    return page;
}

QCoro::Task<std::optional<QJsonObject>> TransferService::getSharedTudUsageData()
{
    if (!SupabaseService::instance().currentUser())
        co_return std::nullopt;
    // The same key as a history request of 50 rows from 0 without a month, so both share one
    // stored answer and one request under way.
    auto requesting = getTudRpcResponse(50, 0, std::nullopt);
    const std::optional<QJsonObject> answer = co_await requesting;
    if (!answer)
        co_return std::nullopt;
    // The answer's `usage` object as json::readObject reads it.
    co_return json::readObject(*answer, u"usage");
}

std::optional<int> TransferService::historyDaysOf(const std::optional<QJsonObject> &usage)
{
    // No usage data, or no `history_days` key, means the 3-day default.
    if (!usage || !usage->contains(QStringLiteral("history_days")))
        return 3;
    const auto value = json::asInt(usage->value(QStringLiteral("history_days")));
    // A key present with a value json::asInt cannot read gives none rather than the default.
    if (!value)
        return std::nullopt;
    return int(*value);
}

QString TransferService::formatBytes(qint64 bytes)
{
    // Zero and negative sizes both show as "0 B".
    if (bytes < 1)
        return QStringLiteral("0 B");
    static const char *const units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = double(bytes);
    int unit = 0;
    // Divides by 1024 until under 1024 or at TB, the last unit; larger sizes stay in TB.
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    // Fewer decimals for larger values: 1024 bytes give 1.0 KB with two, "1.00 KB"; 150 KiB gives
    // "150 KB".
    const int decimals = value >= 100 ? 0 : value >= 10 ? 1 : 2;
    return edge::fixed(value, decimals) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

TransactionView TransactionView::fromJson(const QJsonObject &item)
{
    try {
        // Every field read by text() or integer() may throw BadItem, which sends the whole item to
        // the error entry below.
        const QString id = text(item, QStringLiteral("id")).value_or(QString());
        const auto createdAt = text(item, QStringLiteral("created_at"));
        // A missing kind counts as a file transfer, and a missing status as pending.
        const QString kind = text(item, QStringLiteral("kind")).value_or(QStringLiteral("file"));
        const qint64 fileSize = integer(item, QStringLiteral("file_size")).value_or(0);
        // Outside texts are shown without control and direction characters.
        const QString payload = bidi::withoutControls(text(item, QStringLiteral("text_payload")).value_or(QString()), bidi::LineBreaks::Kept);
        const QString fileName = text(item, QStringLiteral("file_name")).value_or(QString());
        const QString overall = text(item, QStringLiteral("overall_status")).value_or(QStringLiteral("pending"));
        const auto expiresAt = text(item, QStringLiteral("expires_at"));
        const auto targetCount = integer(item, QStringLiteral("target_count"));
        QString targetName = bidi::withoutControls(text(item, QStringLiteral("target_device_name")).value_or(QString()));
        const QJsonValue devicesValue = item.value(QStringLiteral("target_devices"));
        // Missing or null devices are an empty list; any other non-array type makes the item
        // unreadable.
        if (!devicesValue.isUndefined() && !devicesValue.isNull() && !devicesValue.isArray())
            throw BadItem{};
        const QJsonArray devices = devicesValue.toArray();
        QStringList names;
        for (const QJsonValue &device : devices) {
            if (!device.isObject())
                throw BadItem{};
            // A present `name` wins even when it is empty, in which case the device adds no name
            // rather than falling back to `device_name`.
            const auto name = text(device.toObject(), QStringLiteral("name"));
            const auto deviceName = text(device.toObject(), QStringLiteral("device_name"));
            const QString shown = bidi::withoutControls(name ? *name : deviceName.value_or(QString()));
            if (!shown.isEmpty())
                names.append(shown);
        }
        // Each name keeps its own direction: an override in one name must
        // not reverse the others, nor the text around the list.
        if (!names.isEmpty())
            targetName = bidi::joinIsolated(names, QStringLiteral(", "));
        else
            targetName = bidi::isolated(targetName);
        const bool isText = kind == QLatin1String("text");

        // A zoned time is shown in local time; one without a zone as written.
        QDateTime when = createdAt ? QDateTime::fromString(*createdAt, Qt::ISODateWithMs) : QDateTime();
        // A missing or unreadable time shows as the current local time.
        if (!when.isValid())
            when = localNow();
        else if (when.timeSpec() != Qt::LocalTime)
            when = when.toLocalTime();

        QStringList lines;
        if (isText) {
            if (!payload.isEmpty())
                lines.append(payload);
        } else if (fileName.isEmpty()) {
            // A file transfer without a name still gets one line, "1 file".
            lines.append(QStringLiteral("1 file"));
        } else {
            // One line per stored name, so that a line's position is its
            // file's position among the stored keys.
            lines = TransferService::shownFileNames(fileName);
        }

        TransactionView view;
        setDateAndTime(view, when);
        view.id = id;
        view.type = isText ? QStringLiteral("Text Transfer") : QStringLiteral("File Transfer");
        view.display_info = QStringLiteral("To: ") + (targetName.isEmpty() ? QStringLiteral("Device") : targetName);
        view.files = isText ? (payload.isEmpty() ? QStringLiteral("text") : payload)
                            : (fileName.isEmpty() ? QStringLiteral("1 file") : bidi::withoutControls(fileName));
        // A text transfer shows a dash for its size; a file transfer without a size shows "0 B".
        view.size = isText ? QStringLiteral("\u2014") : TransferService::formatBytes(fileSize);
        view.status = displayStatus(overall);
        // Every readable row shows as finished, whatever its status.
        view.progress = 1.0;
        view.is_text = isText;
        view.text_payload = payload;
        view.content_lines = lines;
        // Without a count, the number of device objects, named or not, and 1 when there are none.
        view.target_count = targetCount ? *targetCount : (devices.isEmpty() ? 1 : devices.size());
        view.target_device_name = targetName;
        view.created_at = createdAt;
        view.expires_at = expiresAt;
        return view;
    } catch (const BadItem &) {
        const QDateTime now = localNow();
        TransactionView view;
        setDateAndTime(view, now);
        // The id comes from the current time in milliseconds, as the item has no readable id of
        // its own.
        view.id = QStringLiteral("error-%1").arg(now.toMSecsSinceEpoch());
        view.type = QStringLiteral("Error Transfer");
        view.display_info = QStringLiteral("Error");
        view.files = QStringLiteral("Error");
        view.size = QStringLiteral("0 B");
        // Its own state: an unreadable item is not a declined transfer.
        view.status = QStringLiteral("Error");
        view.progress = 0.0;
        view.is_text = false;
        view.content_lines = QStringList{QStringLiteral("Error processing transfer")};
        return view;
    }
}

bool TransactionView::isStoredFileName(const QString &name) const
{
    // `files` holds the name list with controls removed, split again here on " | " into its
    // trimmed parts.
    return !is_text && !name.isEmpty() && TransferService::storedFileNames(files).contains(name);
}

TransferRecord TransferRecord::fromJson(const QJsonObject &row)
{
    TransferRecord record;
    // The json helpers give the defaults the header names: empty texts, and none for a size that
    // is not an integer.
    record.id = json::readString(row, u"id");
    record.r2_key = json::readString(row, u"r2_key");
    record.file_name = json::readString(row, u"file_name");
    record.file_size = json::optInt(row, u"file_size");
    record.kind = json::readString(row, u"kind");
    record.text_payload = json::optString(row, u"text_payload");
    record.origin_device_id = json::readString(row, u"origin_device_id");
    return record;
}

// ---------------------------------------------------------------- lookup and download address

QCoro::Task<std::optional<TransferRecord>> TransferService::getTransferById(QString transferId)
{
    const QString uid = currentUserId();
    // A signed-out lookup is logged and gives none without any request.
    if (uid.isEmpty()) {
        qCWarning(lcTransfers) << "Transfer lookup: Not authenticated";
        co_return std::nullopt;
    }
    try {
        auto requesting = SupabaseService::instance().client()
                              .from(QStringLiteral("transfers"))
                              .select(QStringLiteral("id, r2_key, file_name, file_size, kind, text_payload, origin_device_id"))
                              .eq(QStringLiteral("id"), transferId)
                              .single()
                              .execute();
        const backend::PostgrestResponse response = co_await requesting;
        // A non-object answer gives none instead of an empty record.
        if (!response.data.isObject())
            co_return std::nullopt;
        co_return TransferRecord::fromJson(response.data.toObject());
    } catch (const std::exception &e) {
        qCWarning(lcTransfers) << "Transfer lookup failed:" << e.what();
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<TransferService::TransferOrigin>> TransferService::originOf(QString transferId)
{
    auto reading = getTransferById(transferId);
    const std::optional<TransferRecord> record = co_await reading;
    const QString origin = record ? record->origin_device_id : QString();
    // No record, or one without an origin device, gives none rather than an unknown origin.
    if (origin.isEmpty())
        co_return std::nullopt;
    QString here;
    // The same device id source as createTransfer, so both compare against one id.
    if (deviceIdSource()) {
        auto asking = deviceIdSource()();
        here = co_await asking;
    } else {
        here = DeviceService::instance().getDeviceId();
    }
    // This computer sent it: the first field is true and the name is left empty.
    if (origin == here)
        co_return TransferOrigin{true, QString()};
    auto listing = DeviceService::instance().getUserDevices();
    const DeviceList devices = co_await listing;
    // The first device with the same id supplies the name; a device without a name gives an empty
    // one.
    for (const DeviceRecord &device : devices)
        if (device.device_id == origin)
            co_return TransferOrigin{false, device.name.value_or(QString())};
    // The origin is not among the user's devices: not this computer, with no name.
    co_return TransferOrigin{false, QString()};
}

QStringList TransferService::storedFileNames(const QString &fileName)
{
    QStringList names;
    // Empty parts are dropped, so "a.txt | b.png " gives two names, "a.txt" and "b.png".
    for (const QString &part : fileName.split(QStringLiteral(" | "))) {
        const QString trimmed = part.trimmed();
        if (!trimmed.isEmpty())
            names.append(trimmed);
    }
    return names;
}

QStringList TransferService::shownFileNames(const QString &fileName)
{
    QStringList names = storedFileNames(fileName);
    // Controls are removed after the split, so the names compare with the history's shown lines.
    for (QString &name : names)
        name = bidi::withoutControls(name);
    return names;
}

std::optional<QString> TransferService::storageKeyFor(const TransferRecord &record, const QString &name, int position)
{
    const QString stored = record.r2_key;
    // No stored key means nothing to download, for any name.
    if (stored.isEmpty())
        return std::nullopt;
    // A single key serves whatever name is asked for.
    if (!stored.contains(QLatin1Char(',')))
        return stored;
    QStringList keys = stored.split(QLatin1Char(','));
    for (QString &key : keys)
        key = key.trimmed();
    // `name` is a name as shown (the history's and the details' lines).
    const QStringList names = shownFileNames(record.file_name);
    qsizetype at = -1;
    // The position wins when its name matches, so duplicate names still reach their own keys:
    // names "a.png", "a.png" with keys "k1,k2" and position 1 give "k2", where indexOf would give
    // "k1".
    if (position >= 0 && position < names.size() && names.at(position) == name)
        at = position;
    else
        at = names.indexOf(name);
    // A name not found, a position beyond the keys or an empty key gives none.
    if (at < 0 || at >= keys.size() || keys.at(at).isEmpty())
        return std::nullopt;
    return keys.at(at);
}

QString TransferService::downloadObjectKey(const QString &key)
{
    QString out = key;
    const qsizetype at = out.indexOf(QStringLiteral("uploads/"));
    // Only a match after the start cuts the prefix: "bucket/uploads/u1/f.bin" becomes
    // "uploads/u1/f.bin"; a key starting with "uploads/" is kept.
    if (at > 0)
        out = out.mid(at);
    // Removes every leading slash, so "//a/b" becomes "a/b".
    while (out.startsWith(QLatin1Char('/')))
        out.remove(0, 1);
    return out;
}

QCoro::Task<QString> TransferService::getDownloadUrl(QString objectKey)
{
    const QString key = downloadObjectKey(objectKey);
    const auto token = SupabaseService::instance().currentAccessToken();
    if (!token)
        throw velmora::Error(QStringLiteral("User not authenticated"));
    // The signed address is asked for with a lifetime of 900 seconds, fifteen minutes.
    const QByteArray body = edge::orderedObject({{QStringLiteral("object_key"), key}, {QStringLiteral("ttl_seconds"), 900}});
    auto posting = backend::postBearerOnly(m_base, QStringLiteral("download-url"), body, *token);
    const http::Response response = co_await posting;
    if (response.status != 200)
        throw velmora::Error(backend::refusalMessage(response.body, QStringLiteral("Failed to get download URL")));
    const auto answer = edge::bodyObject(response.body);
    // An answer that is not an object, or has no `url` text, fails the same way as a missing url.
    const auto url = answer ? json::optString(*answer, u"url") : std::nullopt;
    if (!url)
        throw velmora::Error(QStringLiteral("Download URL not found in response"));
    // Only web addresses are fetched.
    const QUrl parsed(*url);
    const QString scheme = parsed.scheme().toLower();
    // The scheme is compared in lowercase, so "HTTPS" passes; an address without a host fails.
    if (!parsed.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || parsed.host().isEmpty())
        throw velmora::Error(QStringLiteral("Invalid download URL"));
    co_return *url;
}

} // namespace velmora::app
