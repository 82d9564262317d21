#pragma once

#include "app/services/upload_service.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>

namespace velmora::app {

// One part the storage took: its number (from 1) and the entity tag as the
// storage answered it, quotes included.
struct CompletedPart {
    qint64 PartNumber = 0;
    QString ETag;

    // {"PartNumber": n, "ETag": "..."}, as `multipart-complete` takes it.
    QJsonObject toJson() const;
};

struct MultipartUploadResult {
    QString objectKey;              // as `multipart-init` named it, without "velmora/"
    QString uploadId;
    QList<CompletedPart> parts;     // in part order
};

// One large file into the transfer storage in parts, up to the number of
// parts in flight that the backend allows. Each part is read from the
// file's path when the bytes are not in memory, so memory stays flat.
class MultipartUploadService {
public:
    static MultipartUploadService &instance();

    explicit MultipartUploadService(QString functionsBase);
    const QString &functionsBase() const { return m_base; }

    // The whole upload; progress after each finished part.
    QCoro::Task<MultipartUploadResult> uploadLargeFile(PickedFile file, QString contentType, UploadProgress onProgress);

private:
    QCoro::Task<QJsonObject> initMultipart(QString fileName, QString contentType, qint64 sizeBytes);
    QCoro::Task<QString> signPart(QString objectKey, qint64 partNumber, QString uploadId);
    QCoro::Task<void> completeMultipart(QString objectKey, QJsonArray parts, QString uploadId);

    struct Upload;
    QCoro::Task<void> worker(std::shared_ptr<Upload> upload);

    QString m_base;
};

} // namespace velmora::app
