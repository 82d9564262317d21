#pragma once

// How long the client tests wait for something to happen. Qt's QTRY_* wait
// 5 s when not told otherwise, which a loaded machine passes while it hashes
// a password, starts a process or an X server; a wait ends as soon as its
// condition holds, so the bound only decides how late a real fault is
// reported. This header is put before every source of a test
// (tests/support/CMakeLists.txt), so the QTRY_* without a limit wait
// kWaitMs instead.

#include <QtTest/qtestcase.h>

namespace velmora::test_support {

// The limit of a wait for an event that is bound to come (a reply, a signal,
// a process that started): far beyond what it takes on a busy machine (a
// sign-up there has taken 9 s). A QTRY_* that fails goes on waiting twice
// its limit to tell how late the event came, so a failure costs three times
// this; the tests' CTest limits leave room for that.
inline constexpr int kWaitMs = 20000;

} // namespace velmora::test_support

#undef QTRY_VERIFY
#undef QTRY_VERIFY2
#undef QTRY_COMPARE
#undef QTRY_COMPARE_EQ
#undef QTRY_COMPARE_NE
#undef QTRY_COMPARE_LT
#undef QTRY_COMPARE_LE
#undef QTRY_COMPARE_GT
#undef QTRY_COMPARE_GE
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, ::velmora::test_support::kWaitMs)
#define QTRY_VERIFY2(expr, messageExpression) QTRY_VERIFY2_WITH_TIMEOUT(expr, messageExpression, ::velmora::test_support::kWaitMs)
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT(expr, expected, ::velmora::test_support::kWaitMs)
#define QTRY_COMPARE_EQ(left, right) QTRY_COMPARE_EQ_WITH_TIMEOUT(left, right, ::velmora::test_support::kWaitMs)
#define QTRY_COMPARE_NE(left, right) QTRY_COMPARE_NE_WITH_TIMEOUT(left, right, ::velmora::test_support::kWaitMs)
#define QTRY_COMPARE_LT(left, right) QTRY_COMPARE_LT_WITH_TIMEOUT(left, right, ::velmora::test_support::kWaitMs)
#define QTRY_COMPARE_LE(left, right) QTRY_COMPARE_LE_WITH_TIMEOUT(left, right, ::velmora::test_support::kWaitMs)
#define QTRY_COMPARE_GT(left, right) QTRY_COMPARE_GT_WITH_TIMEOUT(left, right, ::velmora::test_support::kWaitMs)
#define QTRY_COMPARE_GE(left, right) QTRY_COMPARE_GE_WITH_TIMEOUT(left, right, ::velmora::test_support::kWaitMs)
