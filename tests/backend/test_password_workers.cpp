// Password hashing and checks run on workers of their own: while sign-ins
// wait there, the connections' threads go on answering everything else.

#include "backend_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace velmora::server;
using namespace velmora::server::testing;

namespace {

TEST(PasswordWorkers, OtherRequestsAreAnsweredWhileHashesAreInFlight)
{
    BackendFixture backend;
    backend.start([](ServerOptions &o) {
        o.threads = 1;           // one connection thread: a hash on it would stop everything
        o.passwordThreads = 2;
    });
    const auto email = backend.uniqueEmail();
    const auto token = backend.signUp(email)["access_token"].get<std::string>();

    auto &control = backend.server().testControl();
    control.holdPasswordWork(true);
    std::vector<std::future<HttpResult>> signIns;
    for (int i = 0; i < 4; ++i)
        signIns.push_back(std::async(std::launch::async, [&backend, &email, i] {
            return backend.http().postJson("/auth/v1/token?grant_type=password",
                                           {{"email", email}, {"password", i % 2 ? "correct-horse-1" : "a-wrong-guess"}}, backend.headers());
        }));
    ASSERT_TRUE(eventually([&] { return control.passwordWorkWaiting() == 2; })) << control.passwordWorkWaiting();

    // Both workers are taken and two more sign-ins queue behind them; the
    // connection thread still answers a key lookup, a table read and a
    // token refresh.
    EXPECT_EQ(backend.http().get("/auth/v1/.well-known/jwks.json", backend.headers()).status, 200);
    EXPECT_EQ(backend.http().get("/rest/v1/users?select=id", backend.headers(token)).status, 200);
    EXPECT_EQ(backend.http().get("/auth/v1/user", backend.headers(token)).status, 200);
    EXPECT_LE(control.passwordWorkWaiting(), 2);   // the pool is bounded
    for (auto &f : signIns)
        EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    control.holdPasswordWork(false);
    int accepted = 0, refused = 0;
    for (auto &f : signIns) {
        const auto r = f.get();
        accepted += r.status == 200;
        refused += r.status == 400;
    }
    EXPECT_EQ(accepted, 2);
    EXPECT_EQ(refused, 2);
}

TEST(PasswordWorkers, EveryPasswordRouteGoesThroughTheWorkers)
{
    BackendFixture backend;
    backend.start([](ServerOptions &o) { o.passwordThreads = 1; });
    const auto email = backend.uniqueEmail();
    const auto token = backend.signUp(email)["access_token"].get<std::string>();
    auto &control = backend.server().testControl();

    struct Route {
        const char *name;
        std::function<HttpResult()> send;
    };
    const Route routes[] = {
        {"sign-up", [&] { return backend.http().postJson("/auth/v1/signup", {{"email", backend.uniqueEmail()}, {"password", "correct-horse-1"}}, backend.headers()); }},
        {"sign-in", [&] { return backend.http().postJson("/auth/v1/token?grant_type=password", {{"email", email}, {"password", "correct-horse-1"}}, backend.headers()); }},
        {"password change", [&] { return backend.http().putJson("/auth/v1/user", {{"password", "correct-horse-1"}}, backend.headers(token)); }},
        {"delete-account", [&] { return backend.http().postJson("/functions/v1/delete-account", {{"confirmation", "nope"}}, backend.headers(token)); }},
    };
    for (const auto &route : routes) {
        control.holdPasswordWork(true);
        auto answer = std::async(std::launch::async, route.send);
        EXPECT_TRUE(eventually([&] { return control.passwordWorkWaiting() == 1; })) << route.name;
        control.holdPasswordWork(false);
        EXPECT_NE(answer.get().status, 0) << route.name;
    }
}

} // namespace
