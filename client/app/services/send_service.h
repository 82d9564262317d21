#pragma once

// One send of the send page: the files uploaded one after another (a single
// upload below 100 MiB, a multipart upload from there on), then one transfer
// for all files, the text and all target devices; or a text transfer alone.
// Files stream from their paths: nothing of a file is held in memory whole.
//
//   auto t = SendService::instance().sendFiles(files, targets, text, onFile, onProgress);
//   QJsonObject answer = co_await t;   // holds `transfer_id`
//
// The files and the target ids are taken by value: what the caller's lists
// do after the call starts does not reach the send.

#include "app/services/multipart_upload_service.h"
#include "app/services/upload_service.h"

#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace velmora::app {

// One uploaded file: the single upload's UploadResult, or for a multipart
// upload the same record without `url` and `fileName`.
using UploadedFileEntry = UploadResult;

class SendService {
public:
    static SendService &instance();

    // Files of this many bytes or more go in parts.
    static constexpr qint64 kMultipartThreshold = 104857600;

    // Called before file k (from 1) of n starts uploading.
    using FileStarted = std::function<void(int fileNumber, int fileCount)>;

    // A text transfer to the targets; fails with "Failed to create text
    // transfer" when the backend answers with an empty map.
    QCoro::Task<QJsonObject> sendText(QString text, QStringList targetDeviceIds);

    // Uploads every file in order, then creates the file transfer; fails
    // with the failing upload's message, or "Upload failed" when the backend
    // answers the creation with an empty map. A failing file ends the send:
    // later files are not uploaded and no transfer is created.
    QCoro::Task<QJsonObject> sendFiles(QList<PickedFile> files, QStringList targetDeviceIds, std::optional<QString> text,
                                       FileStarted onFileStarted, UploadProgress onProgress);

    // The entry of a multipart upload.
    static UploadedFileEntry multipartEntry(const PickedFile &file, const QString &mimeType, const MultipartUploadResult &result);
    // Non-empty names joined by " | "; none when there is none.
    static std::optional<QString> joinedNames(const QList<UploadedFileEntry> &entries);
    // The keys joined by ","; none when there is no entry.
    static std::optional<QString> joinedKeys(const QList<UploadedFileEntry> &entries);

private:
    SendService() = default;
};

} // namespace velmora::app
