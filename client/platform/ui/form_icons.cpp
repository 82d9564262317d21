/*
 * Draws each form icon as strokes on a transparent square pixmap at twice the requested size. The
 * pixmap has a device pixel ratio of 2, so it shows at size logical pixels. Every shape is given
 * in fractions of size, so one drawing serves any size. An invalid colour falls back to the
 * theme's muted role, or to a fixed colour when no theme is set.
 */
#include "platform/ui/form_icons.h"

#include "platform/ui/style.h"

#include <QPainter>
#include <QPainterPath>

namespace velmora::ui {

QIcon formIcon(FormIcon icon, const QColor &requested, int size)
{
    const qreal ratio = 2.0;
    // Example: size 20 gives a 40 by 40 pixel pixmap that lays out as 20 by 20.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QColor color = requested;
    if (!color.isValid())
        color = Style::instance().hasTheme() ? Style::instance().color(ColorRole::OnSurfaceVariant)
                                                 : QColor(0x64, 0x74, 0x8B);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    // The stroke width grows with the icon. Example: size 18 gives a 1.5 px pen with round caps
    // and joins.
    QPen pen(color, s / 12.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    // No brush, so closed shapes such as the send arrow and the warning triangle are outlines
    // only.
    p.setBrush(Qt::NoBrush);
    auto eye = [&] {
        QPainterPath path;
        path.moveTo(s * 0.1, s * 0.5);
        path.quadTo(s * 0.5, s * 0.1, s * 0.9, s * 0.5);
        path.quadTo(s * 0.5, s * 0.9, s * 0.1, s * 0.5);
        p.drawPath(path);
        p.drawEllipse(QPointF(s * 0.5, s * 0.5), s * 0.12, s * 0.12);
    };
    auto lock = [&](bool open) {
        p.drawRoundedRect(QRectF(s * 0.22, s * 0.45, s * 0.56, s * 0.42), s * 0.06, s * 0.06);
        QPainterPath shackle;
        shackle.moveTo(s * 0.34, s * 0.45);
        shackle.lineTo(s * 0.34, s * 0.3);
        // Half an ellipse from its left point over the top to its right point, joining the two
        // legs of the shackle.
        shackle.arcTo(QRectF(s * 0.34, s * 0.12, s * 0.32, s * 0.32), 180, -180);
        // An open lock's right leg stops at 0.3 of size instead of reaching the body at 0.45,
        // leaving a gap. Example: size 20 stops at 6 instead of 9.
        shackle.lineTo(s * 0.66, open ? s * 0.3 : s * 0.45);
        p.drawPath(shackle);
    };
    switch (icon) {
    case FormIcon::Mail:
    // Both cases draw the envelope; OpenMail adds a raised flap above it.
    case FormIcon::OpenMail:
        p.drawRoundedRect(QRectF(s * 0.12, s * 0.25, s * 0.76, s * 0.52), s * 0.06, s * 0.06);
        p.drawPolyline(QPolygonF({QPointF(s * 0.14, s * 0.3), QPointF(s * 0.5, s * 0.55), QPointF(s * 0.86, s * 0.3)}));
        if (icon == FormIcon::OpenMail)
            p.drawPolyline(QPolygonF({QPointF(s * 0.12, s * 0.28), QPointF(s * 0.5, s * 0.08), QPointF(s * 0.88, s * 0.28)}));
        break;
    case FormIcon::Lock:
        lock(false);
        break;
    case FormIcon::LockOpen:
        lock(true);
        break;
    case FormIcon::Eye:
        eye();
        break;
    case FormIcon::EyeOff:
        eye();
        // The crossed-out eye is the plain eye with a diagonal stroke through it.
        p.drawLine(QPointF(s * 0.18, s * 0.82), QPointF(s * 0.82, s * 0.18));
        break;
    case FormIcon::Person:
        p.drawEllipse(QPointF(s * 0.5, s * 0.34), s * 0.16, s * 0.16);
        // Arc angles are in sixteenths of a degree, so 0 to 180*16 is the upper half of the
        // ellipse, drawn as shoulders under the head.
        p.drawArc(QRectF(s * 0.18, s * 0.56, s * 0.64, s * 0.5), 0, 180 * 16);
        break;
    case FormIcon::Pin: {
        QPainterPath pin;
        pin.moveTo(s * 0.5, s * 0.9);
        pin.cubicTo(s * 0.1, s * 0.5, s * 0.2, s * 0.1, s * 0.5, s * 0.1);
        pin.cubicTo(s * 0.8, s * 0.1, s * 0.9, s * 0.5, s * 0.5, s * 0.9);
        p.drawPath(pin);
        p.drawEllipse(QPointF(s * 0.5, s * 0.4), s * 0.1, s * 0.1);
        break;
    }
    case FormIcon::Search:
        p.drawEllipse(QPointF(s * 0.42, s * 0.42), s * 0.24, s * 0.24);
        p.drawLine(QPointF(s * 0.6, s * 0.6), QPointF(s * 0.85, s * 0.85));
        break;
    case FormIcon::Clear:
        p.drawLine(QPointF(s * 0.25, s * 0.25), QPointF(s * 0.75, s * 0.75));
        p.drawLine(QPointF(s * 0.75, s * 0.25), QPointF(s * 0.25, s * 0.75));
        break;
    case FormIcon::ArrowUp:
        p.drawPolyline(QPolygonF({QPointF(s * 0.25, s * 0.62), QPointF(s * 0.5, s * 0.38), QPointF(s * 0.75, s * 0.62)}));
        break;
    case FormIcon::ArrowDown:
        p.drawPolyline(QPolygonF({QPointF(s * 0.25, s * 0.38), QPointF(s * 0.5, s * 0.62), QPointF(s * 0.75, s * 0.38)}));
        break;
    case FormIcon::Check:
        p.drawPolyline(QPolygonF({QPointF(s * 0.2, s * 0.52), QPointF(s * 0.42, s * 0.74), QPointF(s * 0.82, s * 0.28)}));
        break;
    case FormIcon::Send: {
        QPolygonF plane({QPointF(s * 0.12, s * 0.2), QPointF(s * 0.88, s * 0.5), QPointF(s * 0.12, s * 0.8), QPointF(s * 0.24, s * 0.5)});
        p.drawPolygon(plane);
        break;
    }
    case FormIcon::Refresh:
        // The arc starts at 60 degrees and spans 300, leaving a 60 degree gap near the top where
        // the arrowhead sits.
        p.drawArc(QRectF(s * 0.2, s * 0.2, s * 0.6, s * 0.6), 60 * 16, 300 * 16);
        p.drawPolyline(QPolygonF({QPointF(s * 0.62, s * 0.12), QPointF(s * 0.66, s * 0.26), QPointF(s * 0.52, s * 0.3)}));
        break;
    case FormIcon::Back:
        p.drawLine(QPointF(s * 0.2, s * 0.5), QPointF(s * 0.82, s * 0.5));
        p.drawPolyline(QPolygonF({QPointF(s * 0.45, s * 0.25), QPointF(s * 0.2, s * 0.5), QPointF(s * 0.45, s * 0.75)}));
        break;
    case FormIcon::Sun:
        p.drawEllipse(QPointF(s * 0.5, s * 0.5), s * 0.17, s * 0.17);
        for (int i = 0; i < 8; ++i) {
            // Eight rays 45 degrees apart, each drawn along the same line in a rotated frame from
            // 0.28 to 0.4 of size out from the centre. save and restore keep the rotations from
            // piling up.
            p.save();
            p.translate(s * 0.5, s * 0.5);
            p.rotate(45 * i);
            p.drawLine(QPointF(0, s * 0.28), QPointF(0, s * 0.4));
            p.restore();
        }
        break;
    case FormIcon::Moon: {
        QPainterPath moon;
        moon.addEllipse(QPointF(s * 0.5, s * 0.5), s * 0.32, s * 0.32);
        QPainterPath bite;
        bite.addEllipse(QPointF(s * 0.66, s * 0.36), s * 0.26, s * 0.26);
        // The crescent is the full disc minus an offset circle, so only its outline is stroked.
        p.drawPath(moon.subtracted(bite));
        break;
    }
    case FormIcon::SystemTheme:
        // A screen on its stand: the look follows the system's.
        p.drawRoundedRect(QRectF(s * 0.12, s * 0.18, s * 0.76, s * 0.5), s * 0.06, s * 0.06);
        p.drawLine(QPointF(s * 0.5, s * 0.68), QPointF(s * 0.5, s * 0.82));
        p.drawLine(QPointF(s * 0.32, s * 0.84), QPointF(s * 0.68, s * 0.84));
        break;
    case FormIcon::ImageMissing:
        p.drawRoundedRect(QRectF(s * 0.15, s * 0.15, s * 0.7, s * 0.7), s * 0.06, s * 0.06);
        p.drawLine(QPointF(s * 0.15, s * 0.85), QPointF(s * 0.85, s * 0.15));
        break;
    case FormIcon::Info:
        p.drawEllipse(QPointF(s * 0.5, s * 0.5), s * 0.38, s * 0.38);
        p.drawLine(QPointF(s * 0.5, s * 0.46), QPointF(s * 0.5, s * 0.7));
        // Drawn with the round-capped pen, the point becomes a dot as wide as the stroke.
        p.drawPoint(QPointF(s * 0.5, s * 0.32));
        break;
    case FormIcon::Warning:
        p.drawPolygon(QPolygonF({QPointF(s * 0.5, s * 0.14), QPointF(s * 0.9, s * 0.84), QPointF(s * 0.1, s * 0.84)}));
        p.drawLine(QPointF(s * 0.5, s * 0.4), QPointF(s * 0.5, s * 0.6));
        p.drawPoint(QPointF(s * 0.5, s * 0.72));
        break;
    }
    // The painter is ended before the pixmap is turned into an icon, so the drawing is complete
    // when the icon is made.
    p.end();
    return QIcon(pixmap);
}

} // namespace velmora::ui
