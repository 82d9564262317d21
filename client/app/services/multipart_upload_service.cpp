/*
 * Sends one file to transfer storage as a multipart upload. uploadLargeFile asks multipart-init
 * for an upload id, object key, part size and allowed concurrency, then starts up to that many
 * worker coroutines over one shared Upload record. It waits for them and posts the collected
 * entity tags to multipart-complete. Each worker claims the next part, gets a signed URL from
 * multipart-sign-part and PUTs the part there, from memory or as a slice of the file on disk.
 * Progress reaches the caller through Upload::report, from per-part send callbacks and from
 * finished parts. All three backend calls go through one bearer-token helper and fail unless the
 * answer is 200.
 */
#include "app/services/multipart_upload_service.h"

#include "platform/core/error.h"
#include "platform/core/json_read.h"
#include "platform/http/http_client.h"
#include "app/services/supabase_service.h"
#include "platform/core/shared_flight.h"
#include "app/services/transfer_service_edge.h"
#include "platform/backend/functions.h"

#include <QCoro/QCoroSignal>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <map>
#include <vector>

namespace velmora::app {

// The state the workers of one upload share. Everything runs on the one
// event loop: a worker takes the next part index in one step before its
// first wait, so parts are handed out once each, in increasing order.
struct MultipartUploadService::Upload {
    QString uploadId;
    QString objectKey;
    QString contentType;
    // Replaced by the backend's part_size, which is checked to be at least 1 before use.
    qint64 partSize = 1;
    qint64 totalSize = 0;
    qint64 totalParts = 0;
    std::optional<QByteArray> bytes;   // else the parts are read from `path`
    QString path;
    // The next 0-based part index to claim; the part number sent to storage is one more.
    qint64 nextPart = 0;
    qint64 completedBytes = 0;
    // One slot per part, filled with its number and tag once its PUT succeeds; index i holds part
    // number i + 1.
    std::vector<std::optional<CompletedPart>> partSlots;
    QElapsedTimer stopwatch;
    UploadProgress onProgress;
    // Bytes sent so far of each part in flight, by part index.
    std::map<qint64, qint64> inFlight;
    double lastShare = 0;
    // Only the first error any worker hits is kept; later ones are dropped.
    std::exception_ptr firstFailure;
    // Workers still running; the one that brings this to 0 queues allDone.finished.
    int running = 0;
    FlightNotifier allDone;

    // The share of the file's bytes sent (finished parts and the parts in
    // flight) and the rate since the start; never going down.
    void report()
    {
        if (!onProgress)
            return;
        qint64 sent = completedBytes;
        for (const auto &[index, bytes] : inFlight)
            sent += bytes;
        // An empty file counts as fully sent. With 10 bytes in total, 4 completed and 3 in flight,
        // the share is 0.7.
        const double share = totalSize > 0 ? std::min(1.0, double(sent) / double(totalSize)) : 1.0;
        lastShare = std::max(lastShare, share);
        onProgress(lastShare, UploadService::rateMiBps(sent, stopwatch.elapsed()));
    }
};

MultipartUploadService &MultipartUploadService::instance()
{
    // Built once with the edge functions base and never deleted.
    static MultipartUploadService *service = new MultipartUploadService(edge::functionsBase());
    return *service;
}

MultipartUploadService::MultipartUploadService(QString functionsBase)
    : m_base(std::move(functionsBase))
{
}

namespace {

// One multipart function with the session's access token.
QCoro::Task<http::Response> call(QString functionsBase, QString name, QByteArray body)
{
    const auto token = SupabaseService::instance().currentAccessToken();
    // Without an access token this throws before any request is made.
    if (!token)
        throw velmora::Error(QStringLiteral("User not authenticated"));
    auto pending = backend::postBearerOnly(functionsBase, name, std::move(body), *token);
    http::Response response = co_await pending;
    co_return response;
}

} // namespace

QJsonObject CompletedPart::toJson() const
{
    return QJsonObject{{QStringLiteral("PartNumber"), PartNumber}, {QStringLiteral("ETag"), ETag}};
}

QCoro::Task<MultipartUploadResult> MultipartUploadService::uploadLargeFile(PickedFile file, QString contentType, UploadProgress onProgress)
{
    // Held by shared_ptr because every worker and every progress callback captures it, so the
    // state outlives whichever of them ends last.
    auto upload = std::make_shared<Upload>();
    if (file.bytes) {
        upload->totalSize = file.bytes->size();
        upload->bytes = std::move(file.bytes);
    } else {
        // Read part by part from the path: no file is held whole in memory.
        const QFileInfo info(file.path);
        // An empty path, a missing one or a directory is refused before the backend is asked for
        // anything.
        if (file.path.isEmpty() || !info.exists() || !info.isFile())
            throw velmora::Error(QStringLiteral("File not found: ") + file.path);
        upload->path = file.path;
        upload->totalSize = info.size();
    }
    upload->contentType = contentType;
    upload->onProgress = std::move(onProgress);

    auto opening = initMultipart(file.name, contentType, upload->totalSize);
    const QJsonObject init = co_await opening;
    const auto uploadId = json::optString(init, u"upload_id");
    const auto objectKey = json::optString(init, u"object_key");
    const auto partSize = json::optInt(init, u"part_size");
    const auto concurrency = json::optInt(init, u"max_concurrency");
    // All four fields must be present; a missing one gives the same message as an unreadable body.
    if (!uploadId || !objectKey || !partSize || !concurrency)
        throw velmora::Error(QStringLiteral("Failed to initialize multipart upload: Invalid response format"));
    // A part_size below 1 would break the part count below, and a max_concurrency below 1 would
    // start no worker for a non-empty file.
    if (*partSize < 1)
        throw velmora::Error(QStringLiteral("Failed to initialize multipart upload: part_size must be at least 1"));
    if (*concurrency < 1)
        throw velmora::Error(QStringLiteral("Failed to initialize multipart upload: max_concurrency must be at least 1"));
    upload->uploadId = *uploadId;
    upload->objectKey = *objectKey;
    upload->partSize = *partSize;
    // Ceiling division: 10 bytes with part_size 4 give 2 + 1 = 3 parts of 4, 4 and 2 bytes. An
    // empty file gives 0 parts, so no worker starts, nothing is awaited and multipart-complete
    // gets an empty parts list.
    upload->totalParts = upload->totalSize / *partSize + (upload->totalSize % *partSize ? 1 : 0);
    upload->partSlots.resize(std::size_t(upload->totalParts));

    // Workers beyond the number of parts would finish at once: not started.
    const int workers = int(std::min<qint64>(*concurrency, upload->totalParts));
    upload->running = workers;
    upload->stopwatch.start();
    // The worker tasks stay in this vector until uploadLargeFile ends; each runs as soon as
    // worker() is called, up to its first wait.
    std::vector<QCoro::Task<void>> running;
    running.reserve(std::size_t(workers));
    for (int i = 0; i < workers; ++i)
        running.push_back(worker(upload));
    // A worker can end before this point, for example when its first call throws at once. If all
    // of them have ended, running is already 0 and there is nothing to wait for.
    if (upload->running > 0)
        co_await qCoro(&upload->allDone, &FlightNotifier::finished);

    // Other workers keep taking parts after one fails. The first failure is raised only once all
    // have stopped, and multipart-complete is then not called.
    if (upload->firstFailure)
        std::rethrow_exception(upload->firstFailure);

    // Every slot is filled once no worker failed.
    MultipartUploadResult result{upload->objectKey, upload->uploadId, {}};
    QJsonArray parts;
    for (const auto &slot : upload->partSlots) {
        parts.append(slot ? slot->toJson() : QJsonObject());
        result.parts.append(slot.value_or(CompletedPart{}));
    }
    auto completing = completeMultipart(upload->objectKey, parts, upload->uploadId);
    co_await completing;
    co_return result;
}

QCoro::Task<void> MultipartUploadService::worker(std::shared_ptr<Upload> upload)
{
    try {
        while (true) {
            // Read and advanced in one step with no wait in between, so two workers never share an
            // index.
            const qint64 index = upload->nextPart;
            if (index >= upload->totalParts)
                break;
            upload->nextPart = index + 1;
            const qint64 number = index + 1;
            const qint64 offset = index * upload->partSize;
            // The last part takes what is left: index 2 in the 10-byte, 4-byte-part example starts
            // at offset 8 with length 2.
            const qint64 length = std::min(upload->partSize, upload->totalSize - offset);

            auto signing = signPart(upload->objectKey, number, upload->uploadId);
            const QString url = co_await signing;

            http::Request put;
            put.method = "PUT";
            put.url = QUrl(url);
            put.headers = {{"Content-Type", upload->contentType.toUtf8()}};
            // Bytes in memory are sliced; otherwise the request names a range of the file, so only
            // this part is read from disk.
            if (upload->bytes) {
                put.body = upload->bytes->mid(offset, length);
            } else {
                put.bodyFile = upload->path;
                put.bodyFileOffset = offset;
                put.bodyFileLength = length;
            }
            // The bytes of a part in flight count as they go out.
            if (upload->onProgress)
                put.onUploadProgress = [upload, index](qint64 sent, qint64) {
                    // Keyed by index, so concurrent parts each overwrite only their own running
                    // total.
                    upload->inFlight[index] = sent;
                    upload->report();
                };
            auto sending = http::HttpClient::instance().send(std::move(put));
            const http::Response response = co_await sending;
            // Removed from the in-flight map before its full length joins completedBytes below, so
            // the part is not counted twice.
            upload->inFlight.erase(index);
            // Any non-success status stops this worker with an error naming the part number and
            // the status.
            if (!response.isSuccess())
                throw velmora::Error(QStringLiteral("Upload part %1 failed with status %2").arg(number).arg(response.status));

            QByteArray etag = response.header("etag");
            // A missing ETag header is stored as a pair of double quotes.
            if (etag.isEmpty())
                etag = "\"\"";
            upload->partSlots[std::size_t(index)] = CompletedPart{number, QString::fromUtf8(etag)};
            upload->completedBytes += length;
            upload->report();
        }
    } catch (...) {
        if (!upload->firstFailure)
            upload->firstFailure = std::current_exception();
    }
    // Announced from the event loop, after this worker has ended.
    if (--upload->running == 0)
        QMetaObject::invokeMethod(&upload->allDone, [upload] { emit upload->allDone.finished(); }, Qt::QueuedConnection);
}

QCoro::Task<QJsonObject> MultipartUploadService::initMultipart(QString fileName, QString contentType, qint64 sizeBytes)
{
    // The body is built from these pairs in this order, and kind is always "file".
    const QByteArray body = edge::orderedObject({{QStringLiteral("filename"), fileName},
                                                 {QStringLiteral("mime_type"), contentType},
                                                 {QStringLiteral("size_bytes"), sizeBytes},
                                                 {QStringLiteral("kind"), QStringLiteral("file")}});
    auto calling = call(m_base, QStringLiteral("multipart-init"), body);
    const http::Response response = co_await calling;
    // Only status 200 counts; for any other answer the body becomes the error message, with this
    // text as the fallback.
    if (response.status != 200)
        throw velmora::Error(backend::refusalMessage(response.body, QStringLiteral("Failed to initialize multipart upload")));
    const auto answer = edge::bodyObject(response.body);
    if (!answer)
        throw velmora::Error(QStringLiteral("Failed to initialize multipart upload: Invalid response format"));
    co_return *answer;
}

QCoro::Task<QString> MultipartUploadService::signPart(QString objectKey, qint64 partNumber, QString uploadId)
{
    const QByteArray body = edge::orderedObject({{QStringLiteral("object_key"), objectKey},
                                                 {QStringLiteral("upload_id"), uploadId},
                                                 {QStringLiteral("part_number"), partNumber}});
    auto calling = call(m_base, QStringLiteral("multipart-sign-part"), body);
    const http::Response response = co_await calling;
    if (response.status != 200)
        throw velmora::Error(backend::refusalMessage(response.body, QStringLiteral("Failed to sign upload part")));
    const auto answer = edge::bodyObject(response.body);
    // A body that is not an object and one without a text url end in the same format error.
    const auto url = answer ? json::optString(*answer, u"url") : std::nullopt;
    if (!url)
        throw velmora::Error(QStringLiteral("Failed to sign upload part: Invalid response format"));
    co_return *url;
}

QCoro::Task<void> MultipartUploadService::completeMultipart(QString objectKey, QJsonArray parts, QString uploadId)
{
    const QByteArray body = edge::orderedObject({{QStringLiteral("object_key"), objectKey},
                                                 {QStringLiteral("upload_id"), uploadId},
                                                 {QStringLiteral("parts"), parts}});
    auto calling = call(m_base, QStringLiteral("multipart-complete"), body);
    const http::Response response = co_await calling;
    // The body of a 200 answer is not read.
    if (response.status != 200)
        throw velmora::Error(backend::refusalMessage(response.body, QStringLiteral("Failed to complete multipart upload")));
}

} // namespace velmora::app
