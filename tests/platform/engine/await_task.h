#pragma once

// These tests give a task 20 s before the program ends.

#include "../../support/velmora_test/await_task.h"

namespace velmora::testing {

template <typename T>
T awaitTask(QCoro::Task<T> task, int timeoutMs = 20000)
{
    return velmora::test_support::awaitTask(std::move(task), timeoutMs);
}

} // namespace velmora::testing
