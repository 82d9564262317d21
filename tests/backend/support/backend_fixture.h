#pragma once

// Starts the local backend in-process on port 0, on threads of its own, with
// a temporary data folder and the test control on. Free of any test
// framework so GoogleTest and QtTest suites can both use it.

#include "http_client.h"
#include "server/server.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora::server::testing {

class BackendFixture {
public:
    BackendFixture();
    ~BackendFixture();   // stops the server and removes the data folder

    // `configure` may change the options before the server is built
    // (access token lifetime, issuer key, ...). The fixture turns the rate
    // limits off; `o.rateLimits = RateLimits{}` turns the defaults back on.
    void start(const std::function<void(ServerOptions &)> &configure = {});
    void stop();

    std::string url() const;
    std::string anonKey() const;
    Server &server();
    HttpClient http() const;
    const std::filesystem::path &dataDir() const { return dataDir_; }

    // Headers the official clients send: apikey, bearer (the anon key when
    // no token is given) and X-Supabase-Api-Version.
    Headers headers(const std::string &accessToken = {}) const;

    // A fresh address on every call, so tests never collide.
    std::string uniqueEmail(const std::string &prefix = "user");

    // POST /auth/v1/signup; the session answer. Throws when it fails.
    nlohmann::json signUp(const std::string &email, const std::string &password = "correct-horse-1",
                          const nlohmann::json &data = nlohmann::json::object());
    // A new account under a fresh address, signed in.
    struct Account {
        std::string email;
        std::string id;
        std::string token;
    };
    Account newAccount(const std::string &prefix = "user");
    // POST /auth/v1/token?grant_type=password; the session answer. Throws when it fails.
    nlohmann::json signIn(const std::string &email, const std::string &password = "correct-horse-1");

    std::vector<MailMessage> outbox();
    // The first link in the newest mail to `to`.
    std::optional<std::string> lastMailLink(const std::string &to);
    void advanceClock(std::chrono::seconds by);

private:
    std::filesystem::path dataDir_;
    std::unique_ptr<Server> server_;
    unsigned counter_ = 0;
};

} // namespace velmora::server::testing
