/*
 * Paints one device icon as outline strokes on a 24 x 24 design grid scaled into the given box, in
 * a single pen colour with no fill. The shape is chosen from the icon name: by prefix for the
 * phone, tablet, laptop and desktop families, and by exact name for the rest. Any other name gets
 * a plain rounded square.
 */
#include "app/ui/screens/device_setup_screen_glyphs.h"

#include <QPainter>
#include <QPainterPath>

namespace velmora::app {

void paintDeviceGlyph(QPainter &painter, const QRectF &box, const QString &name, const QColor &color)
{
    // Saved here and restored at the end, so the caller's pen, brush and render hints are as they
    // were once the glyph is drawn.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // One grid unit in pixels. A 48-pixel box gives u = 2, so r(7, 2, 10, 20) becomes a 20 x 40
    // rectangle, 14 px in and 4 px down. Only the width sets the scale, so the drawing keeps its
    // proportions in a box that is not square.
    const qreal u = box.width() / 24.0;   // drawn on a 24 x 24 grid
    auto r = [&](qreal x, qreal y, qreal w, qreal h) { return QRectF(box.left() + x * u, box.top() + y * u, w * u, h * u); };
    auto p = [&](qreal x, qreal y) { return QPointF(box.left() + x * u, box.top() + y * u); };
    QPen pen(color, 1.8 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);

    // Prefix match, so phone_iphone and phone_android both take this phone outline.
    if (name.startsWith(QLatin1String("phone"))) {
        painter.drawRoundedRect(r(7, 2, 10, 20), 2 * u, 2 * u);
        painter.drawLine(p(11, 19), p(13, 19));
    } else if (name.startsWith(QLatin1String("tablet"))) {
        painter.drawRoundedRect(r(4, 3, 16, 18), 2 * u, 2 * u);
        painter.drawLine(p(11, 18.5), p(13, 18.5));
    } else if (name.startsWith(QLatin1String("laptop"))) {
        painter.drawRoundedRect(r(4, 5, 16, 11), 1 * u, 1 * u);
        painter.drawLine(p(1.5, 19), p(22.5, 19));
    } else if (name.startsWith(QLatin1String("desktop")) || name == QLatin1String("computer") || name == QLatin1String("tv")) {
        painter.drawRoundedRect(r(2, 3, 20, 13), 1 * u, 1 * u);
        if (name == QLatin1String("tv")) {
            painter.drawLine(p(7, 20), p(17, 20));
        } else {
            painter.drawLine(p(12, 16), p(12, 20));
            painter.drawLine(p(8, 20.5), p(16, 20.5));
        }
    } else if (name == QLatin1String("watch")) {
        painter.drawEllipse(r(6, 6, 12, 12));
        painter.drawLine(p(9, 6), p(10, 2));
        painter.drawLine(p(15, 6), p(14, 2));
        painter.drawLine(p(9, 18), p(10, 22));
        painter.drawLine(p(15, 18), p(14, 22));
        painter.drawLine(p(12, 12), p(12, 9));
    } else if (name == QLatin1String("language")) {
        painter.drawEllipse(r(2, 2, 20, 20));
        painter.drawEllipse(r(7.5, 2, 9, 20));
        painter.drawLine(p(2, 12), p(22, 12));
    } else if (name == QLatin1String("videogame_asset")) {
        painter.drawRoundedRect(r(2, 6, 20, 12), 4 * u, 4 * u);
        painter.drawLine(p(6, 12), p(10, 12));
        painter.drawLine(p(8, 10), p(8, 14));
        painter.drawPoint(p(16, 11));
        painter.drawPoint(p(18, 13));
    } else if (name == QLatin1String("speaker")) {
        painter.drawRoundedRect(r(5, 2, 14, 20), 2 * u, 2 * u);
        painter.drawEllipse(r(8.5, 11, 7, 7));
        painter.drawPoint(p(12, 6));
    } else {
        painter.drawRoundedRect(r(3, 3, 18, 18), 3 * u, 3 * u);
    }
    painter.restore();
}

} // namespace velmora::app
