/*
 * Draws each LineIcon with painter strokes on a 24-unit grid scaled to the box, and wraps the
 * drawing in a QIcon. paintLineIcon maps grid coordinates through the p and r helpers and strokes
 * with a round-capped pen two units wide. It restores the painter afterwards, so the caller's
 * state is unchanged. lineIcon paints the same drawing into pixmaps at device ratios 1 and 2.
 */
#include "app/ui/widgets/line_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>

namespace velmora::app {

void paintLineIcon(QPainter &painter, const QRectF &box, LineIcon icon, const QColor &color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // One grid unit is the box's shorter side over 24, and every point is measured from the box's
    // top-left corner: a 48 x 32 box gives u = 32/24 ≈ 1.33, and the icon fills its left 32 x 32
    // square.
    const qreal u = qMin(box.width(), box.height()) / 24.0;
    auto p = [&](qreal x, qreal y) { return QPointF(box.left() + x * u, box.top() + y * u); };
    auto r = [&](qreal x, qreal y, qreal w, qreal h) { return QRectF(box.left() + x * u, box.top() + y * u, w * u, h * u); };
    // The stroke width scales with u (2.67 px in that box), so small and large icons keep the same
    // proportions.
    painter.setPen(QPen(color, 2 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    auto person = [&](qreal dx) {
        painter.drawEllipse(r(5 + dx, 3, 8, 8));
        // Qt arc angles are in sixteenths of a degree, counter-clockwise from three o'clock, so 0
        // to 180 * 16 is the upper half: the shoulders under the head.
        painter.drawArc(r(2 + dx, 13, 14, 14), 0, 180 * 16);
    };
    auto star = [&](bool filled) {
        QPainterPath path;
        // Ten points alternate between an outer radius of 10 and an inner one of 4.2 units, 36
        // degrees apart. Starting at -90 degrees puts the first tip straight up, since y grows
        // downward.
        for (int i = 0; i < 10; ++i) {
            const qreal radius = (i % 2 == 0 ? 10 : 4.2) * u;
            const qreal angle = -M_PI / 2 + i * M_PI / 5;
            const QPointF pt(box.left() + 12 * u + radius * std::cos(angle), box.top() + 12.5 * u + radius * std::sin(angle));
            i == 0 ? path.moveTo(pt) : path.lineTo(pt);
        }
        path.closeSubpath();
        // The brush set here lasts only for the rest of this call; the restore at the end resets
        // it.
        if (filled)
            painter.setBrush(color);
        painter.drawPath(path);
    };
    switch (icon) {
    case LineIcon::Search:
        painter.drawEllipse(r(3, 3, 13, 13));
        painter.drawLine(p(14, 14), p(21, 21));
        break;
    case LineIcon::Close:
        painter.drawLine(p(6, 6), p(18, 18));
        painter.drawLine(p(18, 6), p(6, 18));
        break;
    case LineIcon::Refresh:
        // A 300-degree arc starting at 60 degrees leaves a gap at the upper right, where the two
        // short lines add the arrow head.
        painter.drawArc(r(4, 4, 16, 16), 60 * 16, 300 * 16);
        painter.drawLine(p(16, 3), p(16.5, 6.5));
        painter.drawLine(p(16.5, 6.5), p(13, 7.5));
        break;
    case LineIcon::Bell:
    case LineIcon::BellOff: {
        QPainterPath path(p(5, 17));
        path.lineTo(p(6, 10));
        path.cubicTo(p(6, 3), p(18, 3), p(18, 10));
        path.lineTo(p(19, 17));
        path.closeSubpath();
        painter.drawPath(path);
        painter.drawLine(p(10.5, 20), p(13.5, 20));
        if (icon == LineIcon::BellOff)
            painter.drawLine(p(3, 3), p(21, 21));
        break;
    }
    case LineIcon::AddCircle:
    case LineIcon::RemoveCircle:
        painter.drawEllipse(r(2.5, 2.5, 19, 19));
        painter.drawLine(p(7.5, 12), p(16.5, 12));
        if (icon == LineIcon::AddCircle)
            painter.drawLine(p(12, 7.5), p(12, 16.5));
        break;
    case LineIcon::Settings:
        painter.drawEllipse(r(8.5, 8.5, 7, 7));
        // Eight spokes, 45 degrees apart, run from radius 6.5 to 9.5 around the centre.
        for (int i = 0; i < 8; ++i) {
            const qreal a = i * M_PI / 4;
            painter.drawLine(QPointF(box.left() + (12 + 6.5 * std::cos(a)) * u, box.top() + (12 + 6.5 * std::sin(a)) * u),
                             QPointF(box.left() + (12 + 9.5 * std::cos(a)) * u, box.top() + (12 + 9.5 * std::sin(a)) * u));
        }
        break;
    case LineIcon::Check:
        painter.drawPolyline(QPolygonF({p(5, 12.5), p(10, 17.5), p(19.5, 7)}));
        break;
    case LineIcon::Star:
        star(true);
        break;
    case LineIcon::StarOutline:
        star(false);
        break;
    case LineIcon::PersonAdd:
    case LineIcon::PersonRemove:
        person(-1);
        painter.drawLine(p(16, 10), p(22, 10));
        if (icon == LineIcon::PersonAdd)
            painter.drawLine(p(19, 7), p(19, 13));
        break;
    case LineIcon::People:
        person(-2);
        painter.drawEllipse(r(13, 4, 6, 6));
        painter.drawArc(r(12, 13, 11, 11), 0, 120 * 16);
        break;
    case LineIcon::Send: {
        QPainterPath path(p(3, 4));
        path.lineTo(p(21, 12));
        path.lineTo(p(3, 20));
        path.lineTo(p(5.5, 12));
        path.closeSubpath();
        painter.drawPath(path);
        painter.drawLine(p(5.5, 12), p(13, 12));
        break;
    }
    case LineIcon::Clock:
        painter.drawEllipse(r(3, 3, 18, 18));
        painter.drawPolyline(QPolygonF({p(12, 7), p(12, 12), p(15.5, 14)}));
        break;
    case LineIcon::Email:
        painter.drawRoundedRect(r(3, 5, 18, 14), 2 * u, 2 * u);
        painter.drawPolyline(QPolygonF({p(3.5, 6), p(12, 13), p(20.5, 6)}));
        break;
    case LineIcon::MoreVert:
        // The dots are filled discs, so the pen is switched off and the brush carries the colour;
        // each dot has a radius of 2 units, at y 5, 12 and 19.
        painter.setBrush(color);
        painter.setPen(Qt::NoPen);
        for (qreal y : {5.0, 12.0, 19.0})
            painter.drawEllipse(p(12, y), 2 * u, 2 * u);
        break;
    case LineIcon::Info:
        painter.drawEllipse(r(2.5, 2.5, 19, 19));
        painter.drawLine(p(12, 11), p(12, 17));
        painter.drawPoint(p(12, 7.5));
        break;
    }
    painter.restore();
}

QIcon lineIcon(LineIcon icon, const QColor &color, int size)
{
    QIcon out;
    // Pixmaps at device ratios 1 and 2 let QIcon pick the sharp one on high-density screens.
    // Painting in logical size x size coordinates still fills the whole 2x pixmap.
    for (int scale : {1, 2}) {
        QPixmap pixmap(size * scale, size * scale);
        pixmap.setDevicePixelRatio(scale);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paintLineIcon(painter, QRectF(0, 0, size, size), icon, color);
        // The painter ends before the pixmap is handed to the icon, so the drawing is complete
        // when it is added.
        painter.end();
        out.addPixmap(pixmap);
    }
    return out;
}

} // namespace velmora::app
