/*
 * Shows a pixmap scaled to fit the widget, and lets the user zoom it with the wheel or a pinch
 * between 1 and kMaxZoom and pan it by dragging. The drawn rectangle is never stored. pictureRect
 * works it out on each paint from the fit scale for the current widget size, from m_zoom, and from
 * m_pan (the offset of the picture's centre from the widget's centre). zoomBy and the drag
 * handlers change m_zoom or m_pan, call keepInside to clamp the pan, and then call update to
 * repaint.
 */
#include "app/ui/screens/support/zoomable_picture.h"

#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace velmora::app {

ZoomablePicture::ZoomablePicture(const QPixmap &picture, QWidget *parent) : QWidget(parent), m_picture(picture)
{
    setObjectName(QStringLiteral("previewPicture"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumSize(300, 300);
}

QSize ZoomablePicture::sizeHint() const
{
    // The hint is the picture's own logical size, capped at 960x720 and raised to the 300x300
    // minimum; for example, a 2000x500 picture hints 960x500.
    return m_picture.deviceIndependentSize().toSize().boundedTo(QSize(960, 720)).expandedTo(QSize(300, 300));
}

qreal ZoomablePicture::fitScale() const
{
    const QSizeF size = m_picture.deviceIndependentSize();
    // An empty picture or a widget not yet laid out falls back to scale 1, so nothing divides by
    // zero.
    if (size.isEmpty() || width() <= 0 || height() <= 0)
        return 1.0;
    // The smaller ratio fits the whole picture: a 1000x500 picture in a 400x400 widget gets 0.4
    // and is drawn at 400x200.
    return std::min(width() / size.width(), height() / size.height());
}

QRectF ZoomablePicture::pictureRect() const
{
    const QSizeF size = m_picture.deviceIndependentSize() * (fitScale() * m_zoom);
    const QPointF centre = QRectF(rect()).center() + m_pan;
    return {centre - QPointF(size.width() / 2, size.height() / 2), size};
}

// The picture may move only as far as it overhangs the widget: it never
// leaves a gap on a side where it is larger than the view.
void ZoomablePicture::keepInside()
{
    const QSizeF size = m_picture.deviceIndependentSize() * (fitScale() * m_zoom);
    // The slack is half the overhang on each axis, and zero where the scaled picture is narrower
    // than the widget, so a fitted picture stays centred; at 800 wide in a 400-wide widget, the
    // pan may run from -200 to 200.
    const qreal slackX = std::max<qreal>(0, (size.width() - width()) / 2);
    const qreal slackY = std::max<qreal>(0, (size.height() - height()) / 2);
    m_pan.setX(std::clamp(m_pan.x(), -slackX, slackX));
    m_pan.setY(std::clamp(m_pan.y(), -slackY, slackY));
}

void ZoomablePicture::zoomBy(qreal factor, QPointF anchor)
{
    // A factor that pushes the zoom against a bound it already sits at changes nothing and skips
    // the repaint.
    const qreal zoom = std::clamp(m_zoom * factor, 1.0, kMaxZoom);
    if (zoom == m_zoom)
        return;
    // The point under the anchor stays under it.
    const QPointF centre = QRectF(rect()).center() + m_pan;
    const qreal applied = zoom / m_zoom;
    // Scaling about the anchor moves the centre away from it by the applied ratio: with the centre
    // 100 px right of the anchor and the zoom doubling, the pan grows by 100, so the centre lands
    // 200 px right.
    m_pan += (centre - anchor) * (applied - 1.0);
    m_zoom = zoom;
    // Runs after the zoom changes, because zooming out shrinks the allowed slack and may pull the
    // pan back towards the centre.
    keepInside();
    update();
}

void ZoomablePicture::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(pictureRect(), m_picture, QRectF(m_picture.rect()));
}

void ZoomablePicture::wheelEvent(QWheelEvent *event)
{
    const int steps = event->angleDelta().y();
    // A purely horizontal scroll has no y delta and goes to the base class.
    if (steps == 0)
        return QWidget::wheelEvent(event);
    // One wheel notch reports 120, so each notch multiplies the zoom by 1.2 and a notch back
    // divides by it; smaller deltas give fractional powers.
    zoomBy(std::pow(1.2, steps / 120.0), event->position());
    event->accept();
}

void ZoomablePicture::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    // Only the left button starts a drag; a set m_dragFrom is what makes mouse moves pan.
    m_dragFrom = event->position();
    setCursor(Qt::ClosedHandCursor);
}

void ZoomablePicture::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_dragFrom)
        return QWidget::mouseMoveEvent(event);
    // The pan moves by the step since the previous event, and the start point follows the cursor,
    // so movement lost to clamping is not made up later.
    m_pan += event->position() - *m_dragFrom;
    m_dragFrom = event->position();
    keepInside();
    update();
}

void ZoomablePicture::mouseReleaseEvent(QMouseEvent *event)
{
    // Any button release ends the drag and restores the cursor.
    m_dragFrom.reset();
    unsetCursor();
    QWidget::mouseReleaseEvent(event);
}

bool ZoomablePicture::event(QEvent *event)
{
    if (event->type() == QEvent::NativeGesture) {
        auto *gesture = static_cast<QNativeGestureEvent *>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            // The gesture's value is a change of scale, so a value of 0.1 zooms by 1.1 about the
            // gesture's position.
            zoomBy(1.0 + gesture->value(), gesture->position());
            return true;
        }
    }
    return QWidget::event(event);
}

} // namespace velmora::app
