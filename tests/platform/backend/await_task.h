#pragma once

#include "../../support/velmora_test/await_task.h"

namespace velmora::testing {

using velmora::test_support::awaitTask;

} // namespace velmora::testing
