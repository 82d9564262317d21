#pragma once

// The GoogleTest side of the backend fixture: a test case with a backend of
// its own, people signed up on it, and answers read with their status checked.

#include "backend_fixture.h"

#include <gtest/gtest.h>

namespace velmora::server::testing {

// A signed-in account: its address, user id and access token.
using Person = BackendFixture::Account;

// The body of an answer as JSON, after checking it came with `status` (the
// test fails with the body shown when it did not).
inline nlohmann::json expectJson(const HttpResult &r, int status = 200)
{
    EXPECT_EQ(r.status, status) << r.body;
    return r.json();
}

// A test case whose backend starts (with the fixture's options) before each
// test; a case that needs other options overrides SetUp.
class BackendTest : public ::testing::Test {
protected:
    void SetUp() override { backend.start(); }

    BackendFixture backend;
};

} // namespace velmora::server::testing
