/*
 * Turns a picked picture into a bounded JPEG copy, and judges whether a file may be uploaded.
 * reencode decodes the picture already scaled to fit kMaxSide, paints any transparency onto white,
 * and encodes at kQuality. It then shrinks the picture by quarters until the bytes fit kMaxBytes,
 * and writes it under the first free numbered name. uploadableImageType checks the size and the
 * media type sniffed from the content. pickerNameFilters builds one dialog filter from the formats
 * the image reader supports.
 */
#include "app/services/screenshot_images.h"

#include "platform/core/error.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeDatabase>
#include <QPainter>
#include <QSaveFile>

#include <algorithm>

namespace velmora::app::screenshot_images {

namespace {

QSize bounded(QSize size, int maxSide)
{
    if (size.width() <= maxSide && size.height() <= maxSide)
        return size;
    // For example, 8000x6000 with maxSide 4096 becomes 4096x3072; expandedTo keeps a very thin
    // picture from rounding to zero, so 10000x1 becomes 4096x1.
    return size.scaled(maxSide, maxSide, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

QByteArray encodeJpeg(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(kQuality);
    // An empty array marks a failed encode: the caller stops shrinking and throws "Could not
    // save".
    if (!writer.write(image))
        return {};
    return bytes;
}

} // namespace

QStringList pickerNameFilters()
{
    QStringList patterns;
    for (const QByteArray &format : QImageReader::supportedImageFormats())
        patterns << QStringLiteral("*.") + QString::fromLatin1(format);
    // A single filter, such as "Images (*.png *.jpg ...)", with one pattern per supported format.
    return {QStringLiteral("Images (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')')};
}

QString reencode(const QString &path, const QString &folder)
{
    const QFileInfo source(path);
    const QString name = source.fileName();
    QImageReader reader(path);
    reader.setAutoTransform(true);
    // A picture's size is read from its header; a large one is decoded
    // straight at the bounded size, never whole.
    const QSize full = reader.size();
    if (!reader.canRead() || !full.isValid())
        throw Error(QStringLiteral("Not an image: ") + name);
    reader.setScaledSize(bounded(full, kMaxSide));
    QImage image = reader.read();
    if (image.isNull())
        throw Error(QStringLiteral("Not an image: ") + name);
    if (image.hasAlphaChannel()) {
        // JPEG holds no transparency, so transparent areas are painted onto a white canvas first.
        QImage flat(image.size(), QImage::Format_RGB32);
        flat.fill(Qt::white);
        QPainter painter(&flat);
        painter.drawImage(0, 0, image);
        painter.end();
        image = flat;
    }
    QByteArray bytes = encodeJpeg(image);
    // A picture full of fine detail can still be large: smaller steps until it fits.
    while (!bytes.isEmpty() && bytes.size() > kMaxBytes && std::max(image.width(), image.height()) > 64) {
        // Each step keeps three quarters of each side, which roughly halves the pixel count:
        // 4096x3072 becomes 3072x2304, then 2304x1728. Steps end once the longer side is 64 or
        // less, and a result that is still too large throws below.
        image = image.scaled(image.size() * 3 / 4, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        bytes = encodeJpeg(image);
    }
    if (bytes.isEmpty() || bytes.size() > kMaxBytes)
        throw Error(QStringLiteral("Could not save ") + name);

    const QString stem = source.completeBaseName().isEmpty() ? QStringLiteral("screenshot") : source.completeBaseName();
    QDir dir(folder);
    QString target;
    for (int n = 0;; ++n) {
        // Names start at "<stem>_0.jpg", and the first number with no existing file is taken.
        target = dir.filePath(stem + QLatin1Char('_') + QString::number(n) + QStringLiteral(".jpg"));
        if (!QFileInfo::exists(target))
            break;
    }
    QSaveFile file(target);
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves no partial file behind.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw Error(QStringLiteral("Could not save ") + name);
    return target;
}

QString uploadableImageType(const QString &path)
{
    const QFileInfo info(path);
    // Missing files, folders, empty files and oversized files are refused before any content is
    // read.
    if (!info.isFile() || info.size() <= 0 || info.size() > kMaxBytes)
        return {};
    // Pictures made of pixels only (no drawing that could carry a script).
    static const QStringList raster{QStringLiteral("image/jpeg"), QStringLiteral("image/png"), QStringLiteral("image/webp"),
                                    QStringLiteral("image/gif"), QStringLiteral("image/bmp")};
    // MatchContent sniffs the bytes, so a renamed file is judged by its real type.
    const QString type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchContent).name();
    return raster.contains(type) ? type : QString();
}

} // namespace velmora::app::screenshot_images
