#include "platform/ui/rise_in_effect.h"

#include "platform/ui/animation_controller.h"

#include <QPainter>

namespace velmora::ui {

RiseInEffect::RiseInEffect(qreal distance, int durationMs, Clock &clock, qreal restingOpacity, QObject *parent)
    : QGraphicsEffect(parent), m_controller(new AnimationController(durationMs, easeOut(), clock, this)), m_distance(distance),
      m_resting(restingOpacity)
{
    connect(m_controller, &AnimationController::valueChanged, this, [this] { update(); });
    // Qt keeps the last frame's pixmap and draws it again while the source
    // has not changed; at rest the widget is drawn itself, as without the
    // effect, so the last frame is let go.
    connect(m_controller, &AnimationController::completed, this, [this] { updateBoundingRect(); });
}

void RiseInEffect::start()
{
    m_controller->rewind();
    m_controller->forward();
    update();
}

double RiseInEffect::progress() const { return m_controller->value(); }

bool RiseInEffect::isRunning() const { return m_controller->isAnimating(); }

QRectF RiseInEffect::boundingRectFor(const QRectF &rect) const
{
    return rect.adjusted(0, 0, 0, m_distance);
}

void RiseInEffect::draw(QPainter *painter)
{
    if (progress() >= 1.0 && m_resting >= 1.0) {
        drawSource(painter);
        return;
    }
    QPoint at;
    const QPixmap pixmap = sourcePixmap(Qt::LogicalCoordinates, &at, QGraphicsEffect::PadToEffectiveBoundingRect);
    painter->save();
    painter->setOpacity(painter->opacity() * opacity());
    painter->drawPixmap(QPointF(at) + QPointF(0, offset()), pixmap);
    painter->restore();
}

} // namespace velmora::ui
