#pragma once

#include "platform/core/error.h"

#include "../../../support/velmora_test/await_task.h"

#include <QString>

namespace velmora::transfers_test {

using velmora::test_support::awaitTask;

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
