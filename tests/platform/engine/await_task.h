#pragma once

// Test helper: runs a QCoro task to its end on a local event loop and answers
// its value, or rethrows its exception. (QCoro::waitFor does not return when
// the awaited task throws.) A task that has not ended after `timeoutMs` ends
// the test program, since its coroutine still refers to this frame.

#include <QEventLoop>
#include <QTimer>
#include <QtGlobal>
#include <exception>
#include <optional>
#include <qcoro/qcorotask.h>
#include <type_traits>

namespace velmora::testing {

template <typename T>
T awaitTask(QCoro::Task<T> task, int timeoutMs = 20000)
{
    using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
    std::optional<Stored> result;
    std::exception_ptr error;
    bool done = false;
    QEventLoop loop;
    auto runner = [&]() -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task;
                result = true;
            } else {
                result = co_await task;
            }
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = runner();
    if (!done) {
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!done)
        qFatal("awaitTask: the task did not end within %d ms", timeoutMs);
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

} // namespace velmora::testing
