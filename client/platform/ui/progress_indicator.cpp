/*
 * Draws a round progress widget that either spins an open arc or fills a share of a circle.
 * showEvent starts a chain of clock callbacks through turn(), each of which advances the angle,
 * repaints and books the next frame. hideEvent and every later showEvent bump m_turning, so
 * callbacks left from an earlier showing see an old generation and stop. The setters only store a
 * value and repaint; paintEvent works out the colour again on each paint.
 */
#include "platform/ui/progress_indicator.h"

#include "platform/ui/style.h"
#include "platform/ui/look.h"

#include <QPainter>

#include <algorithm>

namespace velmora::ui {

ProgressIndicator::ProgressIndicator(int diameter, qreal stroke, QWidget *parent)
    : ProgressIndicator(diameter, stroke, parent, Clock::system())
{
}

ProgressIndicator::ProgressIndicator(int diameter, qreal stroke, QWidget *parent, Clock &clock)
    : QWidget(parent), m_clock(clock), m_diameter(diameter), m_stroke(stroke)
{
    setFixedSize(diameter, diameter);
    followLook(this);
}

void ProgressIndicator::turn(quint64 generation)
{
    if (generation != m_turning)
        return;
    m_angle = (m_angle + 6) % 360;
    update();
    m_clock.callAfter(kFrameMs, this, [this, generation] { turn(generation); });
}

void ProgressIndicator::setColorRole(ColorRole role)
{
    m_role = role;
    m_color = QColor();
    update();
}

void ProgressIndicator::setColor(const QColor &color)
{
    m_color = color;
    update();
}

void ProgressIndicator::setValue(qreal fraction)
{
    // Any negative fraction becomes -1, the spinning mode, and values above 1 are cut to 1, so
    // setValue(1.5) draws a full circle.
    m_value = fraction < 0 ? -1.0 : std::min<qreal>(fraction, 1.0);
    update();
}

QColor ProgressIndicator::effectiveColor() const
{
    if (m_color.isValid())
        return m_color;
    const QColor themed = Style::instance().color(m_role);
    return themed.isValid() ? themed : palette().color(QPalette::Highlight);
}

void ProgressIndicator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(effectiveColor(), m_stroke);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // Half the pen width stays inside the widget so the stroke is not clipped: a 20 px widget with
    // a stroke of 2 draws on an 18 px box inset by 1.
    const qreal inset = m_stroke / 2.0;
    const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    if (m_value >= 0)
        painter.drawArc(box, 90 * 16, -int(m_value * 360 * 16));   // clockwise from the top
    else
        painter.drawArc(box, -m_angle * 16, 270 * 16);
}

void ProgressIndicator::showEvent(QShowEvent *event)
{
    const quint64 generation = ++m_turning;
    m_clock.callAfter(kFrameMs, this, [this, generation] { turn(generation); });
    QWidget::showEvent(event);
}

void ProgressIndicator::hideEvent(QHideEvent *event)
{
    ++m_turning;
    QWidget::hideEvent(event);
}

} // namespace velmora::ui
