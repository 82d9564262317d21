#pragma once

// Runs a task to its end in a nested event loop; answers its result or
// rethrows its failure (QCoro::waitFor of QCoro 0.8 never returns when the
// task throws).

#include "core/error.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QEventLoop>

#include <exception>
#include <optional>
#include <type_traits>

namespace velmora::transfers_test {

template <typename T>
T awaitTask(QCoro::Task<T> &&task)
{
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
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
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

// The message of the failure the task ends with; empty when it succeeds.
template <typename T>
QString failureOf(QCoro::Task<T> &&task)
{
    try {
        awaitTask(std::move(task));
    } catch (const velmora::Error &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QStringLiteral("<other> ") + QString::fromUtf8(e.what());
    }
    return {};
}

} // namespace velmora::transfers_test
