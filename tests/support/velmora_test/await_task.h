#pragma once

// Runs a task to its end in a nested event loop; answers its result or
// rethrows its failure (QCoro::waitFor of QCoro 0.8 never returns when the
// task throws). With a `timeoutMs` above 0, a task that has not ended by then
// ends the test program, since its coroutine still refers to this frame.

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <QtGlobal>

#include <exception>
#include <optional>
#include <type_traits>

namespace velmora::test_support {

template <typename T>
T awaitTask(QCoro::Task<T> task, int timeoutMs = 0)
{
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    auto runner = [&]() -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>)
                co_await std::move(task);
            else
                result.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = runner();
    if (!done) {
        if (timeoutMs > 0)
            QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!done && timeoutMs > 0)
        qFatal("awaitTask: the task did not end within %d ms", timeoutMs);
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

} // namespace velmora::test_support
