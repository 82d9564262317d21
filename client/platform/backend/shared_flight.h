#pragma once

// One asynchronous operation that several callers await together: the first
// caller starts it, later callers join, and all see the same result or the
// same failure. Internal to the backend client; everything runs on one
// thread (the Qt event loop).

#include <QCoro/QCoroTask>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::backend::detail {

template <typename T>
class SharedFlight {
public:
    bool running() const { return static_cast<bool>(m_state); }

    // Runs `start()` unless a run is in flight; otherwise waits for that run.
    template <typename Start>
    QCoro::Task<T> join(Start start)
    {
        std::shared_ptr<State> state = m_state;
        if (!state) {
            state = std::make_shared<State>();
            m_state = state;
            try {
                // Awaited by name (see AuthClient::refreshSession on GCC 12
                // and co_await temporaries).
                QCoro::Task<T> run = start();
                state->result = co_await std::move(run);
            } catch (...) {
                state->error = std::current_exception();
            }
            state->done = true;
            if (m_state == state)
                m_state.reset();
            // Wake the joiners; each holds the state, so it outlives them.
            const std::vector<std::coroutine_handle<>> waiters = std::move(state->waiters);
            for (auto handle : waiters)
                handle.resume();
        } else if (!state->done) {
            co_await Wait{state.get()};
        }
        if (state->error)
            std::rethrow_exception(state->error);
        // Every caller gets its own copy (GCC 12 moves from an lvalue named
        // in co_return, which would empty the result for the others).
        T copy = *state->result;
        co_return copy;
    }

private:
    struct State {
        bool done = false;
        std::optional<T> result;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
    };
    struct Wait {
        State *state;
        bool await_ready() const noexcept { return state->done; }
        void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
        void await_resume() const noexcept {}
    };
    std::shared_ptr<State> m_state;
};

} // namespace velmora::backend::detail
