#include "platform/ui/animation_controller.h"

namespace velmora::ui {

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
    m_clock.callAfter(kFrameMs, this, [this, generation] {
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

double AnimationController::value() const
{
    return m_curve.valueForProgress(m_progress);
}

void AnimationController::tick()
{
    if (!m_running)
        return;
    const double elapsed = double(m_clock.now() - m_startTime) / m_durationMs;
    setProgress(qMin(1.0, m_startProgress + elapsed));
    if (m_progress >= 1.0)
        return;
    const quint64 generation = m_generation;
    m_clock.callAfter(kFrameMs, this, [this, generation] {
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

} // namespace velmora::ui
