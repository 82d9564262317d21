/*
 * Advances a linear progress toward 1 by reading the Clock's time at each frame scheduled through
 * callAfter, and maps that progress through an easing curve for value(). A generation counter
 * makes already-scheduled frames do nothing whenever the animation stops, completes or restarts.
 * Tween wraps a linear controller and blends its from and to values by the controller's value.
 */
#include "platform/ui/animation_controller.h"

#include <QPointF>

#include <cmath>

namespace velmora::ui {

// The duration is clamped to at least 1 ms, so the divisions in tick() and nextFrameMs() never use
// zero.
AnimationController::AnimationController(int durationMs, QEasingCurve curve, Clock &clock, QObject *parent)
    : QObject(parent), m_durationMs(qMax(1, durationMs)), m_curve(std::move(curve)), m_clock(clock)
{
}

void AnimationController::forward()
{
    if (m_progress >= 1.0)
        return;
    m_running = true;
    m_startProgress = m_progress;
    m_startTime = m_clock.now();
    const quint64 generation = ++m_generation;
    m_clock.callAfter(nextFrameMs(), this, [this, generation] {
        if (generation == m_generation)
            tick();
    });
}

void AnimationController::stop()
{
    m_running = false;
    ++m_generation;
}

void AnimationController::complete()
{
    stop();
    setProgress(1.0);
}

void AnimationController::rewind()
{
    stop();
    m_progress = 0.0;
}

int AnimationController::nextFrameMs() const
{
    // The last frame lands on the end itself, not up to a frame after it.
    const int remaining = int(std::ceil((1.0 - m_progress) * m_durationMs - 1e-6));
    // For 300 ms at progress 0.9, ceil(30 − 1e-6) = 30 is clamped to 16; at 0.98 the frame is 6
    // ms. The epsilon stops float error from turning 6 into 7.
    return qBound(1, remaining, kFrameMs);
}

double AnimationController::value() const
{
    return m_curve.valueForProgress(m_progress);
}

void AnimationController::tick()
{
    if (!m_running)
        return;
    // Elapsed time as a fraction of the duration is added to where this run began, so forward()
    // from 0.5 reaches 1 in half the duration.
    const double elapsed = double(m_clock.now() - m_startTime) / m_durationMs;
    setProgress(qMin(1.0, m_startProgress + elapsed));
    if (m_progress >= 1.0)
        return;
    const quint64 generation = m_generation;
    m_clock.callAfter(nextFrameMs(), this, [this, generation] {
        if (generation == m_generation)
            tick();
    });
}

void AnimationController::setProgress(double progress)
{
    if (progress == m_progress)
        return;
    m_progress = progress;
    emit valueChanged(value());
    if (m_progress >= 1.0) {
        m_running = false;
        ++m_generation;
        emit completed();
    }
}

QEasingCurve easeOut()
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    return curve;
}

Tween::Tween(int durationMs, double initial, Clock &clock, QObject *parent)
    : QObject(parent), m_controller(new AnimationController(durationMs, QEasingCurve::Linear, clock, this)), m_from(initial), m_to(initial)
{
    // Starts completed, so value() is m_from + (m_to − m_from) × 1, which is the initial value.
    m_controller->complete();
    connect(m_controller, &AnimationController::valueChanged, this, [this] { emit valueChanged(value()); });
}

void Tween::setTarget(double target)
{
    if (target == m_to)
        return;
    // Starting from the current value lets a reversal mid-way continue from where the value
    // stands; each new run then takes the whole duration.
    m_from = value();
    m_to = target;
    m_controller->rewind();
    m_controller->forward();
}

double Tween::value() const
{
    return m_from + (m_to - m_from) * m_controller->value();
}

} // namespace velmora::ui
