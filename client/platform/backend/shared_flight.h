#pragma once

// One asynchronous operation that several callers await together: the first
// caller starts it, later callers join, and all see the same result or the
// same failure. Internal to the backend client.

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QObject>

#include <exception>
#include <memory>
#include <optional>

namespace velmora::backend::detail {

class FlightSignal : public QObject {
    Q_OBJECT
signals:
    void finished();
};

template <typename T>
class SharedFlight {
public:
    bool running() const { return static_cast<bool>(m_state); }

    // Starts `task` unless one is running; awaits the running one.
    template <typename Start>
    QCoro::Task<T> join(Start start)
    {
        std::shared_ptr<State> state = m_state;
        if (!state) {
            state = std::make_shared<State>();
            m_state = state;
            try {
                state->result = co_await start();
            } catch (...) {
                state->error = std::current_exception();
            }
            state->done = true;
            if (m_state == state)
                m_state.reset();
            emit state->signal.finished();
        } else if (!state->done) {
            co_await qCoro(&state->signal, &FlightSignal::finished);
        }
        if (state->error)
            std::rethrow_exception(state->error);
        co_return *state->result;
    }

private:
    struct State {
        FlightSignal signal;
        bool done = false;
        std::optional<T> result;
        std::exception_ptr error;
    };
    std::shared_ptr<State> m_state;
};

} // namespace velmora::backend::detail
