#pragma once

// Screens never reach this layer: App's own sources compile with
// VELMORA_SCREENS_WITHOUT_CLIENT_LIBRARY (client/app/CMakeLists.txt), so a screen that includes the
// client library (platform/backend), also through a service header, does not build.
#ifdef VELMORA_SCREENS_WITHOUT_CLIENT_LIBRARY
#error "A screen includes the client library (platform/backend): go through a service of app/services"
#endif

// Object storage (/storage/v1): upload (streamed from a file, or bytes),
// public address, download (streamed to a file) and signed addresses.
//
//   auto res = co_await client.storage().from("bug-reports")
//                  .upload("uid/123_0.png", "/tmp/shot.png", {.contentType = "image/png"});
//   QUrl url = client.storage().from("bug-reports").getPublicUrl(res.path);

#include "platform/core/error.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

namespace velmora::backend {

class ClientContext;

// A failure of the storage service. statusCode() is the status the service
// means (it sends most failures as HTTP 400 with the real status as text in
// the body); httpStatus() is what the wire carried (0 for transport failures).
class StorageError : public velmora::Error {
public:
    StorageError(QString message, QString statusCode, QString code, QString error, int httpStatus);

    const QString &statusCode() const { return m_statusCode; }
    const QString &code() const { return m_code; }
    const QString &error() const { return m_error; }
    int httpStatus() const { return m_httpStatus; }

    static StorageError fromResponse(int httpStatus, const QByteArray &body);

private:
    QString m_statusCode;
    QString m_code;
    QString m_error;
    int m_httpStatus;
};

struct FileOptions {
    // Empty: application/octet-stream.
    QString contentType;
    // Replace an existing object (x-upsert); off by default.
    bool upsert = false;
    // Seconds for cache-control max-age.
    QString cacheControl = QStringLiteral("3600");
    std::function<void(qint64, qint64)> onProgress;
};

struct StorageUploadResult {
    QString id;        // the object's id
    QString path;      // key within the bucket
    QString fullPath;  // "<bucket>/<key>"
};

class StorageFileApi {
public:
    StorageFileApi(std::shared_ptr<ClientContext> context, QString bucket);

    // Streams the file at `localFile` to <bucket>/<path>.
    QCoro::Task<StorageUploadResult> upload(QString path, QString localFile, FileOptions options = {}) const;
    // Uploads bytes held in memory (small payloads).
    QCoro::Task<StorageUploadResult> uploadBinary(QString path, QByteArray data, FileOptions options = {}) const;
    // <project>/storage/v1/object/public/<bucket>/<path>; no request.
    QUrl getPublicUrl(const QString &path, bool download = false) const;
    // Streams the object (authenticated read) into `destinationFile`.
    QCoro::Task<void> download(QString path, QString destinationFile) const;
    // A signed download address valid for `expiresIn` seconds.
    QCoro::Task<QUrl> createSignedUrl(QString path, int expiresIn) const;

    const QString &bucket() const { return m_bucket; }

private:
    QCoro::Task<StorageUploadResult> send(QString path, QString localFile, QByteArray data, FileOptions options) const;
    QString objectKey(const QString &path) const;

    std::shared_ptr<ClientContext> m_context;
    QString m_bucket;
};

class StorageClient {
public:
    explicit StorageClient(std::shared_ptr<ClientContext> context);
    StorageFileApi from(const QString &bucket) const;

private:
    std::shared_ptr<ClientContext> m_context;
};

} // namespace velmora::backend
