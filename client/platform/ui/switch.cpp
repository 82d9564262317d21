/*
 * Paints the switch itself: a 44×24 rounded track centred in the widget, with an 18 px knob at its
 * left when off and at its right when on, in colours read from Style's applied theme at each
 * paint. The size hint adds 4 px so a focus ring drawn 2 px outside the track fits, and hitButton
 * lets a click anywhere in the widget toggle it.
 */
#include "platform/ui/switch.h"

#include "platform/ui/style.h"
#include "platform/ui/look.h"

#include <QPainter>

namespace velmora::ui {

namespace {
constexpr int kTrackWidth = 44;
constexpr int kTrackHeight = 24;
constexpr int kKnobInset = 3;
} // namespace

Switch::Switch(QWidget *parent)
    : QCheckBox(parent)
{
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    followLook(this);
}

QSize Switch::sizeHint() const
{
    return {kTrackWidth + 4, kTrackHeight + 4};
}

QSize Switch::minimumSizeHint() const
{
    return sizeHint();
}

bool Switch::hitButton(const QPoint &pos) const
{
    return rect().contains(pos);
}

void Switch::paintEvent(QPaintEvent *)
{
    const Style &style = Style::instance();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track(QPointF((width() - kTrackWidth) / 2.0, (height() - kTrackHeight) / 2.0),
                       QSizeF(kTrackWidth, kTrackHeight));
    const bool on = isChecked();
    QColor fill = on ? style.color(ColorRole::Primary) : style.color(ColorRole::SurfaceContainerHighest);
    // Off: knob and rim in the muted text colour, which stands out from the
    // track and the surface around it (the outline colour did not).
    const QColor offMark = style.color(ColorRole::OnSurfaceVariant);
    QColor knob = on ? style.color(ColorRole::OnPrimary) : offMark;
    if (!isEnabled()) {
        // Disabled: the track and knob fade, but the off rim pen keeps its full colour.
        fill.setAlphaF(0.38);
        knob.setAlphaF(0.6);
    }
    p.setPen(on ? Qt::NoPen : QPen(offMark, 1.5));
    p.setBrush(fill);
    const qreal radius = kTrackHeight / 2.0;
    // Inset by half the 1.5 px rim pen so the stroke stays inside the track rectangle.
    p.drawRoundedRect(track.adjusted(0.75, 0.75, -0.75, -0.75), radius, radius);

    // Knob diameter is 24 − 2×3 = 18; when on, its left edge is track.right() − 3 − 18, so it sits
    // 3 px from the right end.
    const qreal d = kTrackHeight - 2 * kKnobInset;
    const qreal x = on ? track.right() - kKnobInset - d : track.left() + kKnobInset;
    p.setPen(Qt::NoPen);
    p.setBrush(knob);
    p.drawEllipse(QRectF(x, track.top() + kKnobInset, d, d));

    if (hasFocus() && focusPolicy() != Qt::NoFocus) {
        QColor ring = style.color(ColorRole::Primary);
        ring.setAlphaF(0.45);
        p.setPen(QPen(ring, 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(track.adjusted(-2, -2, 2, 2), radius + 2, radius + 2);
    }
}

} // namespace velmora::ui
