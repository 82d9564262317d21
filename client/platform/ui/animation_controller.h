#pragma once

#include "platform/core/clock.h"

#include <QEasingCurve>
#include <QObject>

namespace velmora::ui {

// Drives a value from 0 to 1 over a fixed duration on a Clock, one frame
// every 16 ms, through an easing curve. value() is the eased value.
class AnimationController : public QObject {
    Q_OBJECT
public:
    AnimationController(int durationMs, QEasingCurve curve, Clock &clock = Clock::system(),
                        QObject *parent = nullptr);

    void forward();      // runs from the present value to 1
    void stop();         // stays at the present value
    void complete();     // jumps to 1 at once

    double value() const;            // eased
    double progress() const { return m_progress; } // linear 0..1
    bool isAnimating() const { return m_running; }
    int durationMs() const { return m_durationMs; }

    static constexpr int kFrameMs = 16;

signals:
    void valueChanged(double value);
    void completed();

private:
    void tick();
    void setProgress(double progress);

    int m_durationMs;
    QEasingCurve m_curve;
    Clock &m_clock;
    double m_progress = 0.0;
    double m_startProgress = 0.0;
    qint64 m_startTime = 0;
    bool m_running = false;
    quint64 m_generation = 0;
};

} // namespace velmora::ui
