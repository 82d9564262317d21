#pragma once

// Small pieces the session service and the refresh guard share: a pending
// operation that several callers await together (each with its own time
// limit, on an injectable clock).

#include "platform/ui/clock.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QObject>

#include <exception>
#include <memory>
#include <optional>

namespace velmora::app {

class FlightNotifier : public QObject {
    Q_OBJECT
signals:
    void finished();
};

// One pending operation; `done` is set and `finished` emitted exactly once.
template <typename T>
struct Flight {
    FlightNotifier notifier;
    bool done = false;
    std::optional<T> result;
    std::exception_ptr error;

    void complete(T value)
    {
        result = std::move(value);
        done = true;
        emit notifier.finished();
    }
    void fail(std::exception_ptr e)
    {
        error = std::move(e);
        done = true;
        emit notifier.finished();
    }
};

// Waits for the flight to end, or until `timeoutMs` pass on `clock` when
// timeoutMs is not negative. Answers whether the flight ended.
template <typename T>
QCoro::Task<bool> awaitFlight(std::shared_ptr<Flight<T>> flight, ui::Clock &clock, int timeoutMs = -1)
{
    if (flight->done)
        co_return true;
    FlightNotifier either;
    QObject::connect(&flight->notifier, &FlightNotifier::finished, &either, &FlightNotifier::finished);
    if (timeoutMs >= 0)
        clock.callAfter(timeoutMs, &either, [&either] { emit either.finished(); });
    // Awaited by name: GCC 12 may destroy a temporary of a co_await
    // expression twice.
    auto finished = qCoro(&either, &FlightNotifier::finished);
    co_await finished;
    const bool done = flight->done;
    co_return done;
}

} // namespace velmora::app
