#pragma once

// The weight a text is drawn in, read from the pixels: a picture of a widget
// holds as much of its text's colour as the same text painted in one weight,
// and not as much as in another. What a widget's font() says can differ from
// what it draws (the application stylesheet decides the font of the widgets
// it styles), so tests of a weight read the drawing.
//
// Needs Qt Gui.

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QString>

#include <algorithm>
#include <cmath>

namespace velmora::test_support {

// How much of `ink` the picture holds: each pixel's share of the way from the
// background (the top left corner's colour) to `ink`, summed.
inline double inkCoverage(const QImage &image, const QColor &ink)
{
    const QColor background = image.pixelColor(0, 0);
    const double dr = ink.redF() - background.redF(), dg = ink.greenF() - background.greenF(), db = ink.blueF() - background.blueF();
    const double length = dr * dr + dg * dg + db * db;
    if (length <= 0)
        return 0;
    double sum = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            const double share = ((c.redF() - background.redF()) * dr + (c.greenF() - background.greenF()) * dg
                                  + (c.blueF() - background.blueF()) * db)
                / length;
            sum += std::clamp(share, 0.0, 1.0);
        }
    return sum;
}

// The coverage of `text` painted in `font` (its family and pixel size) at
// `weight`.
inline double textCoverage(const QString &text, QFont font, QFont::Weight weight)
{
    font.setWeight(weight);
    const QFontMetrics metrics(font);
    QImage image(metrics.horizontalAdvance(text) + 16, metrics.height() + 8, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(image.rect(), Qt::AlignCenter, text);
    p.end();
    return inkCoverage(image, Qt::black);
}

// Whether `drawn`, a picture of `text` in `ink` drawn with `font`'s family
// and size, shows it in `weight`: its coverage lies nearer to that of
// `weight` than to that of normal and of bold, wherever those are drawn
// apart from it. `why` tells the figures when not.
inline bool drawnInWeight(const QImage &drawn, const QColor &ink, const QString &text, const QFont &font, QFont::Weight weight,
                          QString *why)
{
    const double coverage = inkCoverage(drawn, ink);
    const double wanted = textCoverage(text, font, weight);
    for (QFont::Weight other : {QFont::Normal, QFont::Bold}) {
        const double otherCoverage = textCoverage(text, font, other);
        if (std::abs(otherCoverage - wanted) < 0.05 * wanted)
            continue;   // the same face
        if (std::abs(coverage - wanted) >= std::abs(coverage - otherCoverage)) {
            *why = QStringLiteral("\"%1\" drawn with coverage %2; weight %3 gives %4, weight %5 gives %6")
                       .arg(text)
                       .arg(coverage)
                       .arg(int(weight))
                       .arg(wanted)
                       .arg(int(other))
                       .arg(otherCoverage);
            return false;
        }
    }
    return true;
}

} // namespace velmora::test_support
