#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace velmora::app {

// A file chosen by the user: the picker's (path, name, size, no bytes) or a
// dropped file's (with its bytes in memory).
struct PickedFile {
    QString path;                     // absolute; may be empty
    QString name;                     // base name shown to the user
    qint64 size = 0;                  // bytes
    std::optional<QByteArray> bytes;  // the content, when held in memory
};

// Progress of an upload: fraction done (0.0 to 1.0) and rate in MiB/s (0.0
// until a rate is known).
using UploadProgress = std::function<void(double progress, double rateMiBps)>;

// One uploaded file as the transfer names it. A single upload fills every
// field; a file sent in parts has no `url` and no `fileName`.
struct UploadResult {
    QString name;                       // the picked file's name, unchanged
    qint64 size = 0;                    // bytes
    QString type;                       // getFileType of the name
    QString mimeType;
    std::optional<QString> url;         // the upload address without its query
    QString key;                        // begins "velmora/"
    std::optional<QString> fileName;    // the name without control characters

    // The one builder of an uploaded file: name, size and kind of `file`,
    // the MIME type it went up with, and `key` with "velmora/" put in front
    // unless it is there.
    static UploadResult of(const PickedFile &file, const QString &mimeType, const QString &key);
};

// One file into the transfer storage with a single signed PUT, streamed from
// disk when the bytes are not in memory; and the small helpers the send page
// uses around a file.
class UploadService {
public:
    static UploadService &instance();

    // The edge-function base address: the backend URL followed by "/functions/v1".
    explicit UploadService(QString functionsBase);
    const QString &functionsBase() const { return m_base; }

    // The whole single upload: progress 0.1, 0.3, 0.9 and 1.0.
    QCoro::Task<UploadResult> uploadFile(PickedFile file, UploadProgress onProgress);

    // One `signed-url` call: the address to PUT to and the kept key.
    struct SignedUpload {
        QString signed_url;
        QString key;   // begins "velmora/"
    };
    QCoro::Task<SignedUpload> getSignedUploadUrl(QString fileName, QString contentType);

    // One PUT of the file to the signed address; the address without its query.
    QCoro::Task<QString> uploadFileToR2(PickedFile file, UploadProgress onProgress, QString signedUrl);

    // "uploads/<userId>/<epoch ms>/<sanitised base name><extension>".
    static QString generateFileKey(const QString &fileName, const QString &userId, qint64 epochMs);
    static QString generateFileKey(const QString &fileName, const QString &userId);

    // "image", "video", "audio", "pdf", "document", "archive" or "file".
    static QString getFileType(const QString &fileName);

    // The open-file dialog, several files of any type; none when cancelled.
    // Failures: "Failed to pick files: " + reason.
    static QCoro::Task<std::optional<QList<PickedFile>>> pickFiles();

    // "512 B", "1.5 KB", "3.2 MB", "1.0 GB".
    static QString formatFileSize(qint64 bytes);

    // The MIME type by the name's extension, else "application/octet-stream".
    static QString mimeTypeFor(const QString &fileName);

    // The extension from the last "." (dot included; none for ".env"),
    // control characters removed.
    static QString extensionOf(const QString &fileName);

    // The key that a transfer stores: control characters removed and
    // "velmora/" put in front unless it is there.
    static QString keptKey(const QString &key);

    // scheme "://" host path (no port, no query), NUL and "%00" removed.
    static QString strippedUrl(const QUrl &url);

    // MiB/s of `bytes` moved in `elapsedMs`, over at least 0.001 s.
    static double rateMiBps(qint64 bytes, qint64 elapsedMs);

private:
    QString m_base;
};

} // namespace velmora::app
