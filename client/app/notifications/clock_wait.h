#pragma once

// Awaiting a pause on an injectable clock (tests move a ManualClock on).

#include "platform/core/clock.h"

#include <QObject>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

namespace velmora::app {

class ClockWaker : public QObject {
    Q_OBJECT
signals:
    void fired();
};

inline QCoro::Task<void> waitFor(Clock &clock, int delayMs)
{
    ClockWaker waker;
    clock.callAfter(delayMs, &waker, [&waker] { emit waker.fired(); });
    co_await qCoro(&waker, &ClockWaker::fired);
}

} // namespace velmora::app
