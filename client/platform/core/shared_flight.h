#pragma once

// One asynchronous operation that several callers await together: the first
// caller starts it, later callers join, and all see the same result or the
// same failure. A joiner may wait with a time limit on a Clock. Everything
// runs on one thread (the Qt event loop).
//
//   Flight<T> + awaitFlight: the caller keeps the pending flight itself (in a
//   cache, keyed by user or query) and completes or fails it.
//   SharedFlight<T>::join: the common case of one operation at a time.

#include "platform/core/clock.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QObject>

#include <exception>
#include <memory>
#include <optional>

namespace velmora {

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
QCoro::Task<bool> awaitFlight(std::shared_ptr<Flight<T>> flight, Clock &clock, int timeoutMs = -1)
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

template <typename T>
class SharedFlight {
public:
    bool running() const { return static_cast<bool>(m_flight); }

    // Runs `start()` unless a run is in flight; otherwise waits for that run
    // and answers its result (or rethrows its failure).
    template <typename Start>
    QCoro::Task<T> join(Start start)
    {
        std::shared_ptr<Flight<T>> flight = m_flight;
        if (!flight) {
            flight = std::make_shared<Flight<T>>();
            m_flight = flight;
            std::optional<T> result;
            std::exception_ptr error;
            try {
                // Awaited by name (see AuthClient::refreshSession on GCC 12
                // and co_await temporaries).
                QCoro::Task<T> run = start();
                result = co_await std::move(run);
            } catch (...) {
                error = std::current_exception();
            }
            if (m_flight == flight)
                m_flight.reset();
            // Wakes the joiners; each holds the flight, so it outlives them.
            if (error)
                flight->fail(error);
            else
                flight->complete(std::move(*result));
        } else {
            auto waiting = awaitFlight(flight, Clock::system());
            co_await waiting;
        }
        if (flight->error)
            std::rethrow_exception(flight->error);
        // Every caller gets its own copy (GCC 12 moves from an lvalue named
        // in co_return, which would empty the result for the others).
        T copy = *flight->result;
        co_return copy;
    }

private:
    std::shared_ptr<Flight<T>> m_flight;
};

} // namespace velmora
