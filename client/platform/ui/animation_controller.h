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
    void rewind();       // back to 0 at once, without a signal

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
    int nextFrameMs() const;

    int m_durationMs;
    QEasingCurve m_curve;
    Clock &m_clock;
    double m_progress = 0.0;
    double m_startProgress = 0.0;
    qint64 m_startTime = 0;
    bool m_running = false;
    quint64 m_generation = 0;
};

// The ease-out curve of the pages' entrances (cubic Bezier 0, 0, 0.58, 1).
QEasingCurve easeOut();

// A value that moves to each new target over a fixed duration (linear), from
// wherever it stands when the target changes: a look that follows a state
// (chosen, outlined, current) and fades between its two ends.
class Tween : public QObject {
    Q_OBJECT
public:
    Tween(int durationMs, double initial, Clock &clock = Clock::system(), QObject *parent = nullptr);

    void setTarget(double target);
    double target() const { return m_to; }
    double value() const;
    bool isAnimating() const { return m_controller->isAnimating(); }
    void complete() { m_controller->complete(); }

signals:
    void valueChanged(double value);

private:
    AnimationController *m_controller;
    double m_from;
    double m_to;
};

} // namespace velmora::ui
