#pragma once

// The GoogleTest side of the backend fixture: a test case with a backend of
// its own, people signed up on it, and answers read with their status checked.

#include "backend_fixture.h"

#include "auth/totp.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace velmora::server::testing {

// What threads of a test saw that they must not have (the first 20), for
// one check after they are joined.
struct Violations {
    std::mutex mutex;
    std::vector<std::string> list;
    void add(std::string what)
    {
        std::lock_guard lock(mutex);
        if (list.size() < 20)
            list.push_back(std::move(what));
    }
};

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

    // Challenges the authenticator factor `factorId` as the holder of
    // `accessToken` and verifies it with the code of `secret` on the server
    // clock now (given back in `usedCode`); the verify answer, an aal2
    // session when it is 200.
    HttpResult verifyFactor(const std::string &accessToken, const std::string &factorId, const std::string &secret,
                            std::string *usedCode = nullptr)
    {
        const auto challenge = backend.http().postJson("/auth/v1/factors/" + factorId + "/challenge", nlohmann::json::object(),
                                                       backend.headers(accessToken));
        EXPECT_EQ(challenge.status, 200) << challenge.body;
        const auto code = *totpCode(secret, backend.server().now());
        if (usedCode)
            *usedCode = code;
        return backend.http().postJson("/auth/v1/factors/" + factorId + "/verify", {{"challenge_id", challenge.json()["id"]}, {"code", code}},
                                       backend.headers(accessToken));
    }

    BackendFixture backend;
};

} // namespace velmora::server::testing
