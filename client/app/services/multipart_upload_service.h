#pragma once

#include "platform/http/http_client.h"
#include "app/services/upload_service.h"

#include <QJsonArray>

#include <QJsonObject>
#include <QString>
#include <QVariantMap>

#include <QCoro/QCoroTask>

#include <memory>

namespace velmora::app {

// `objectKey` (as `multipart-init` named it, without "velmora/"),
// `uploadId`, `parts` (list of {`PartNumber`, `ETag`} in part order).
using MultipartUploadResult = QVariantMap;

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
    QCoro::Task<http::Response> call(QString name, QByteArray body);

    struct Upload;
    QCoro::Task<void> worker(std::shared_ptr<Upload> upload);

    QString m_base;
};

} // namespace velmora::app
