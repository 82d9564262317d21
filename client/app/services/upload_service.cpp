/*
 * Uploads one picked file in two steps: getSignedUploadUrl asks the signed-url edge function for a
 * PUT address and a key, then uploadFileToR2 sends the bytes there, and uploadFile builds the
 * UploadResult from both answers. uploadFile rescales the PUT's progress into its own 0.1 to 1.0
 * scale and turns failures into velmora::Error. The static helpers derive storage keys from
 * sanitised names, classify names by extension, pick MIME types, format sizes and rates, and drop
 * query strings from addresses.
 */
#include "app/services/upload_service.h"

#include "platform/core/error.h"
#include "platform/core/json_read.h"
#include "platform/http/http_client.h"
#include "app/services/supabase_service.h"
#include "platform/backend/supabase_client.h"
#include "app/shell/app_shell.h"
#include "app/services/transfer_service_edge.h"
#include "platform/backend/functions.h"

#include <QCoro/QCoroSignal>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMimeDatabase>
#include <QPointer>
#include <QRegularExpression>

#include <algorithm>

namespace velmora::app {

namespace {

const QString kOctetStream = QStringLiteral("application/octet-stream");

// Index of the extension's dot, or -1 (no dot, or the only dot is the first character).
qsizetype extensionDot(const QString &name)
{
    // Taking the last dot makes "a.tar.gz" give ".gz"; a dot at index 0, as in ".env", counts as
    // no extension.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? dot : -1;
}

// Keeps ASCII letters, digits, '_', '-' and '.', turns every other character into '_', collapses
// runs of '_' and trims one at each end: "My File (1)" gives "My_File_1", and "(!)" becomes "_",
// then "", then "file".
QString sanitisedBaseName(QString base)
{
    base = edge::withoutControls(base);
    QString out;
    out.reserve(base.size());
    for (const QChar c : base) {
        const ushort u = c.unicode();
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-' || u == '.';
        const QChar next = keep ? c : QLatin1Char('_');
        if (next == QLatin1Char('_') && out.endsWith(QLatin1Char('_')))
            continue;
        out += next;
    }
    if (out.startsWith(QLatin1Char('_')))
        out.remove(0, 1);
    if (out.endsWith(QLatin1Char('_')))
        out.chop(1);
    return out.isEmpty() ? QStringLiteral("file") : out;
}

} // namespace

UploadResult UploadResult::of(const PickedFile &file, const QString &mimeType, const QString &key)
{
    UploadResult result;
    result.name = file.name;
    result.size = file.size;
    result.type = UploadService::getFileType(file.name);
    result.mimeType = mimeType;
    result.key = key.startsWith(QLatin1String("velmora/")) ? key : QStringLiteral("velmora/") + key;
    return result;
}

UploadService &UploadService::instance()
{
    // Built once on first use and never deleted, so the reference stays valid for the life of the
    // process.
    static UploadService *service = new UploadService(edge::functionsBase());
    return *service;
}

UploadService::UploadService(QString functionsBase)
    : m_base(std::move(functionsBase))
{
}

QString UploadService::extensionOf(const QString &fileName)
{
    const qsizetype dot = extensionDot(fileName);
    // Unlike the base name, the extension only loses control characters and keeps its case:
    // "Report.PDF" gives ".PDF".
    return dot < 0 ? QString() : edge::withoutControls(fileName.mid(dot));
}

QString UploadService::generateFileKey(const QString &fileName, const QString &userId, qint64 epochMs)
{
    const qsizetype dot = extensionDot(fileName);
    const QString base = dot < 0 ? fileName : fileName.left(dot);
    // For "My File (1).PDF", user "u1" and epochMs 1700000000000 this gives
    // "uploads/u1/1700000000000/My_File_1.PDF".
    return QStringLiteral("uploads/%1/%2/%3%4").arg(userId).arg(epochMs).arg(sanitisedBaseName(base), extensionOf(fileName));
}

QString UploadService::generateFileKey(const QString &fileName, const QString &userId)
{
    return generateFileKey(fileName, userId, QDateTime::currentMSecsSinceEpoch());
}

QString UploadService::getFileType(const QString &fileName)
{
    static const QList<std::pair<QStringList, QString>> kinds = {
        {{".jpg", ".jpeg", ".png", ".gif", ".bmp", ".webp"}, QStringLiteral("image")},
        {{".mp4", ".avi", ".mov", ".wmv", ".flv", ".webm"}, QStringLiteral("video")},
        {{".mp3", ".wav", ".flac", ".aac", ".ogg"}, QStringLiteral("audio")},
        {{".pdf"}, QStringLiteral("pdf")},
        {{".doc", ".docx", ".txt", ".rtf"}, QStringLiteral("document")},
        {{".zip", ".rar", ".7z"}, QStringLiteral("archive")},
    };
    // The last path component's extension.
    const QString name = fileName.mid(fileName.lastIndexOf(QLatin1Char('/')) + 1);
    // Cutting at the last '/' keeps a dot in a folder name from counting, and lower-casing makes
    // "dir/Photo.JPG" give ".jpg" and so "image".
    const QString ext = extensionOf(name).toLower();
    if (ext.isEmpty())
        return QStringLiteral("file");
    for (const auto &[extensions, kind] : kinds)
        if (extensions.contains(ext))
            return kind;
    return QStringLiteral("file");
}

QString UploadService::formatFileSize(qint64 bytes)
{
    // Binary thresholds, with GB tested before MB: 1536 gives "1.5 KB" and 3355443 gives "3.2 MB".
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes < 1048576)
        return edge::fixed(double(bytes) / 1024.0, 1) + QStringLiteral(" KB");
    if (bytes >= 1073741824)
        return edge::fixed(double(bytes) / 1073741824.0, 1) + QStringLiteral(" GB");
    return edge::fixed(double(bytes) / 1048576.0, 1) + QStringLiteral(" MB");
}

QString UploadService::mimeTypeFor(const QString &fileName)
{
    static const QMimeDatabase db;
    // MatchExtension reads only the name, so the file need not exist; an invalid or default type
    // falls back to kOctetStream.
    const QMimeType type = db.mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
    if (!type.isValid() || type.isDefault() || type.name().isEmpty())
        return kOctetStream;
    return type.name();
}

QString UploadService::keptKey(const QString &key)
{
    const QString clean = edge::withoutControls(key);
    return clean.startsWith(QStringLiteral("velmora/")) ? clean : QStringLiteral("velmora/") + clean;
}

QString UploadService::strippedUrl(const QUrl &url)
{
    // Only scheme, host and encoded path survive; port, user info, query and fragment are dropped.
    QString path = url.path(QUrl::FullyEncoded);
    path.remove(QChar(u'\0'));
    path.remove(QStringLiteral("%00"));
    return url.scheme() + QStringLiteral("://") + url.host() + path;
}

double UploadService::rateMiBps(qint64 bytes, qint64 elapsedMs)
{
    // The 1 ms floor avoids dividing by zero: 2097152 bytes in 0 ms gives 2000, in 1000 ms gives
    // 2.0.
    const double seconds = std::max(double(elapsedMs) / 1000.0, 0.001);
    return double(bytes) / seconds / 1024.0 / 1024.0;
}

QCoro::Task<UploadResult> UploadService::uploadFile(PickedFile file, UploadProgress onProgress)
{
    const auto report = [&onProgress](double progress, double rate) {
        if (onProgress)
            onProgress(progress, rate);
    };
    try {
        report(0.1, 0.0);
        const QString mimeType = mimeTypeFor(file.name);
        auto signing = getSignedUploadUrl(file.name, mimeType);
        const SignedUpload signedUpload = co_await signing;
        report(0.3, 0.0);
        double lastRate = 0.0;
        // The PUT's 0 to 1 progress maps to 0.3 to 0.9; lastRate keeps the latest rate so the
        // final 1.0 report still shows a speed. These captures are locals of this coroutine, alive
        // while putting is awaited.
        auto putting = uploadFileToR2(file, [&](double progress, double rate) {
            lastRate = rate;
            report(0.3 + 0.6 * progress, rate);
        }, signedUpload.signed_url);
        const QString url = co_await putting;
        report(1.0, lastRate);
        UploadResult result = UploadResult::of(file, mimeType, signedUpload.key);
        result.url = url;
        result.fileName = edge::withoutControls(file.name);
        co_return result;
    } catch (const velmora::Error &) {
        throw;
    } catch (const std::exception &e) {
        throw velmora::Error(QStringLiteral("Upload failed: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<UploadService::SignedUpload> UploadService::getSignedUploadUrl(QString fileName, QString contentType)
{
    if (fileName.isEmpty())
        throw velmora::Error(QStringLiteral("File name cannot be empty"));
    const auto token = SupabaseService::instance().currentAccessToken();
    const auto user = SupabaseService::instance().currentUser();
    if (!token || !user)
        throw velmora::Error(QStringLiteral("User not authenticated"));
    // Uses the current time, so each call signs a fresh key even for the same file.
    const QString key = generateFileKey(fileName, user->id());
    const QByteArray body = edge::orderedObject({{QStringLiteral("key"), key}, {QStringLiteral("contentType"), contentType}});
    auto pending = backend::postBearerOnly(m_base, QStringLiteral("signed-url"), body, *token);
    const http::Response response = co_await pending;
    // Only 200 is accepted; the message comes from backend::refusalMessage given the body and the
    // two fallback texts.
    if (response.status != 200)
        throw velmora::Error(backend::refusalMessage(response.body, QStringLiteral("Failed to get signed URL"),
                                                     QStringLiteral("Failed to get signed URL: ") + backend::refusalStatusText(response.status)));
    const auto answer = edge::bodyObject(response.body);
    const auto signedUrl = answer ? json::optString(*answer, u"signed_url") : std::nullopt;
    if (!signedUrl)
        throw velmora::Error(QStringLiteral("Failed to get signed URL: Invalid response format"));
    // upload.key is optional; without it the locally generated key is kept, and keptKey adds
    // "velmora/" either way.
    const auto answeredKey = json::optString(json::readObject(*answer, u"upload"), u"key");
    co_return SignedUpload{*signedUrl, keptKey(answeredKey.value_or(key))};
}

QCoro::Task<QString> UploadService::uploadFileToR2(PickedFile file, UploadProgress onProgress, QString signedUrl)
{
    http::Request request;
    request.method = "PUT";
    request.url = QUrl(signedUrl);
    request.headers = {{"Content-Type", mimeTypeFor(file.name).toUtf8()}};
    qint64 length = 0;
    // In-memory bytes take precedence over the path; length is what progress fractions are
    // measured against.
    if (file.bytes) {
        request.body = *file.bytes;
        length = file.bytes->size();
    } else {
        // Streamed from disk: the file is never held whole in memory.
        const QFileInfo info(file.path);
        // Checked up front so a missing file or a directory fails with its path in the message.
        if (file.path.isEmpty() || !info.exists() || !info.isFile())
            throw velmora::Error(QStringLiteral("File not found: ") + file.path);
        request.bodyFile = file.path;
        length = info.size();
    }
    request.totalTimeoutMs = 0;

    http::Response response;
    // The stopwatch is shared with the progress reports, which the HTTP
    // layer makes while the body goes out: share and rate follow the bytes.
    auto stopwatch = std::make_shared<QElapsedTimer>();
    if (onProgress)
        request.onUploadProgress = [onProgress, stopwatch, length](qint64 sent, qint64) {
            if (length > 0 && sent < length)
                onProgress(double(sent) / double(length), rateMiBps(sent, stopwatch->elapsed()));
        };
    try {
        stopwatch->start();
        auto pending = http::HttpClient::instance().send(std::move(request));
        response = co_await pending;
    } catch (const std::exception &e) {
        // Only transport exceptions land here; an HTTP error status arrives as a response and is
        // handled below.
        throw velmora::Error(QStringLiteral("Upload failed: ") + QString::fromUtf8(e.what()));
    }
    // Reported once a response arrives, before its status is checked.
    if (onProgress)
        onProgress(1.0, rateMiBps(length, stopwatch->elapsed()));
    if (!response.isSuccess()) {
        const QString reason = response.status == 403 ? QStringLiteral("Access denied")
                               : response.status == 404 ? QStringLiteral("Upload endpoint not found")
                                                        : QStringLiteral("Server error");
        throw velmora::Error(QStringLiteral("Upload failed: ") + reason);
    }
    co_return strippedUrl(QUrl(signedUrl));
}

QCoro::Task<std::optional<QList<PickedFile>>> UploadService::pickFiles()
{
    auto picking = AppShell::pickFiles();
    const std::optional<QStringList> paths = co_await picking;
    // No paths means a cancelled dialog or no installed shell surface; either gives nullopt, not
    // an empty list.
    if (!paths)
        co_return std::nullopt;
    QList<PickedFile> files;
    for (const QString &path : *paths) {
        if (path.isEmpty())
            continue;
        const QFileInfo info(path);
        // No bytes are held, so an upload streams from path; a path that does not exist gets size
        // 0 here, and uploadFileToR2 rejects it if it is still missing.
        files.append(PickedFile{path, info.fileName(), info.exists() ? info.size() : 0, std::nullopt});
    }
    co_return files;
}

} // namespace velmora::app
