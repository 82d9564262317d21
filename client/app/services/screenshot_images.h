#pragma once

// The screenshots of a bug report: pictures only, re-encoded before they
// leave the computer (JPEG of quality 80, at most 4096 pixels on the longer
// side) so that every upload is a small image the "bug-reports" bucket
// takes (images only, at most 10 MiB).

#include <QString>
#include <QStringList>

namespace velmora::app::screenshot_images {

constexpr int kQuality = 80;
constexpr int kMaxSide = 4096;
constexpr qint64 kMaxBytes = 10LL * 1024 * 1024;

// The name filters of the picker's file dialog: the picture formats this
// program reads.
QStringList pickerNameFilters();

// Reads the picture at `path` and writes it into `folder` as
// "<stem>_<n>.jpg" (n counts up until the name is free): quality kQuality,
// the longer side at most kMaxSide (scaled down keeping its proportions, and
// further while the file would exceed kMaxBytes), transparency on white.
// Answers the new file's path. Throws velmora::Error "Not an image: <name>"
// when the file holds no picture this program reads, and "Could not save
// <name>" when the copy cannot be written.
QString reencode(const QString &path, const QString &folder);

// The media type of a file that may go to the bucket: a JPEG, PNG, WebP, GIF
// or BMP picture (by its content, not its name) of at most kMaxBytes; empty
// for any other file.
QString uploadableImageType(const QString &path);

} // namespace velmora::app::screenshot_images
