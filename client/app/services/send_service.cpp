/*
 * Runs one send. Each picked file is uploaded in order, by the single or the multipart uploader
 * according to its size, and its result is kept as an entry. Then one transfer is created with the
 * total size, the first file's media type, the joined names and keys, the trimmed text and the
 * targets. A text-only send creates its transfer directly. An exception from any upload or
 * creation leaves the task unchanged.
 */
#include "app/services/send_service.h"

#include "app/services/transfer_service.h"
#include "platform/core/error.h"

namespace velmora::app {

SendService &SendService::instance()
{
    // Created on first use and never deleted, so no destructor runs at exit.
    static SendService *service = new SendService;
    return *service;
}

UploadedFileEntry SendService::multipartEntry(const PickedFile &file, const QString &mimeType, const MultipartUploadResult &result)
{
    return UploadResult::of(file, mimeType, result.objectKey);
}

std::optional<QString> SendService::joinedNames(const QList<UploadedFileEntry> &entries)
{
    QStringList names;
    for (const auto &e : entries)
        if (!e.name.isEmpty())
            names.append(e.name);
    if (names.isEmpty())
        return std::nullopt;
    return names.join(QStringLiteral(" | "));
}

std::optional<QString> SendService::joinedKeys(const QList<UploadedFileEntry> &entries)
{
    // Every uploaded file has a key.
    QStringList keys;
    for (const auto &e : entries)
        keys.append(e.key);
    // Empty keys are joined too, so the count always matches the entries; the result is empty only
    // when there are no entries.
    if (keys.isEmpty())
        return std::nullopt;
    return keys.join(QLatin1Char(','));
}

QCoro::Task<QJsonObject> SendService::sendText(QString text, QStringList targetDeviceIds)
{
    auto create = TransferService::instance().createTransfer(0, QStringLiteral("text"), QStringLiteral("text/plain"),
                                                             targetDeviceIds, text.trimmed());
    const QJsonObject answer = co_await create;
    if (answer.isEmpty())
        throw Error(QStringLiteral("Failed to create text transfer"));
    co_return answer;
}

QCoro::Task<QJsonObject> SendService::sendFiles(QList<PickedFile> files, QStringList targetDeviceIds, std::optional<QString> text,
                                                FileStarted onFileStarted, UploadProgress onProgress)
{
    QList<UploadedFileEntry> entries;
    const int n = int(files.size());
    for (int i = 0; i < n; ++i) {
        const PickedFile &file = files[i];
        const QString mimeType = UploadService::mimeTypeFor(file.name);
        // Reported before each upload starts, counting from 1: three files give (1,3), (2,3) and
        // (3,3).
        if (onFileStarted)
            onFileStarted(i + 1, n);
        // A file of exactly 100 MiB goes in parts; one byte less goes as a single upload.
        if (file.size < kMultipartThreshold) {
            auto upload = UploadService::instance().uploadFile(file, onProgress);
            entries.append(co_await upload);
        } else {
            auto upload = MultipartUploadService::instance().uploadLargeFile(file, mimeType, onProgress);
            const MultipartUploadResult result = co_await upload;
            // A multipart upload returns only an object key, so the entry is built from the picked
            // file and that key.
            entries.append(multipartEntry(file, mimeType, result));
        }
    }
    qint64 total = 0;
    for (const auto &e : entries)
        total += e.size;
    std::optional<QString> payload;
    if (text && !text->trimmed().isEmpty())
        payload = text->trimmed();
    std::optional<QString> mimeType;
    if (!entries.isEmpty())
        mimeType = entries.first().mimeType;
    auto create = TransferService::instance().createTransfer(total, QStringLiteral("file"), mimeType, targetDeviceIds, payload,
                                                             joinedNames(entries), joinedKeys(entries));
    const QJsonObject answer = co_await create;
    if (answer.isEmpty())
        throw Error(QStringLiteral("Upload failed"));
    co_return answer;
}

} // namespace velmora::app
