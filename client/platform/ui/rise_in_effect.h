#pragma once

#include "platform/core/clock.h"

#include <QGraphicsEffect>

namespace velmora::ui {

class AnimationController;

// Brings a widget in: it fades in while it rises by `distance` into its
// place, over `durationMs` with the ease-out curve. The widget's layout
// place never moves, only its drawing. A resting opacity below 1 stays
// after the entrance (a dimmed entry keeps its dimming).
class RiseInEffect : public QGraphicsEffect {
    Q_OBJECT
public:
    RiseInEffect(qreal distance, int durationMs, Clock &clock = Clock::system(), qreal restingOpacity = 1.0,
                 QObject *parent = nullptr);

    void start();
    // Eased progress, 0 to 1.
    double progress() const;
    qreal offset() const { return m_distance * (1.0 - progress()); }
    qreal opacity() const { return m_resting * progress(); }
    bool isRunning() const;

protected:
    QRectF boundingRectFor(const QRectF &rect) const override;
    void draw(QPainter *painter) override;

private:
    AnimationController *m_controller;
    qreal m_distance;
    qreal m_resting;
};

} // namespace velmora::ui
